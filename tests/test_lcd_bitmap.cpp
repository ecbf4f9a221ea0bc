// The panel driver's bitmap stream against one Lcd_WriteData_16Bit per bit: the same bytes under the
// same data/command levels, in the same order, with no protocol violation.
#include "gpio.h"
#include "lcd.h"
#include "spi.h"
#include "support/user.h"

namespace {

using namespace user;
using Entry = Panel::LogEntry;

void driver_ready() {
    board();
    install_firmware_vectors();
    run_on_cpu([] {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_SPI1_Init();
        LCD_Init();
        LCD_direction(0); // window addresses are memory addresses
    });
}

// Commands, their data byte counts and their stored data bytes, in order.
std::vector<std::vector<uint64_t>> log_of(const std::function<void()>& draw) {
    board().panel.clear_log();
    run_on_cpu(draw);
    run_for(us(200)); // the last bytes reach the panel
    std::vector<std::vector<uint64_t>> out;
    for (const Entry& e : board().panel.log()) {
        std::vector<uint64_t> row{static_cast<uint64_t>(e.kind), e.command, e.data_bytes};
        for (uint8_t b : e.bytes())
            row.push_back(b);
        out.push_back(row);
    }
    return out;
}

TEST(PanelDriver, BitmapStreamIsOnePixelWritePerBit) {
    driver_ready();
    // Colours whose two bytes differ, so that a swapped byte order shows; bit patterns with the ink at
    // either end of a byte.
    const uint16_t fc = 0x12AB, bc = 0xCD34;
    std::vector<uint8_t> msk = {0x00, 0xFF, 0x80, 0x01, 0xA5, 0x5A, 0x3C, 0xC3};
    for (int i = 0; i < 56; ++i)
        msk.push_back(static_cast<uint8_t>(i * 37 + 11));
    Panel& p = board().panel;
    for (uint32_t bytes : {0u, 1u, 8u, 64u}) {
        // A 16 x 32 window each, side by side; after the window's memory write command the
        // data/command line is low, so both wait for that byte before driving it high.
        const auto want = log_of([&] {
            LCD_SetWindows(0, 0, 15, 31);
            for (uint32_t i = 0; i < bytes; i++)
                for (uint8_t mask = 0x80; mask != 0; mask = static_cast<uint8_t>(mask >> 1))
                    Lcd_WriteData_16Bit((msk[i] & mask) ? fc : bc);
        });
        const auto got = log_of([&] {
            LCD_SetWindows(16, 0, 31, 31);
            LCD_WriteBitmap(msk.data(), bytes, fc, bc);
        });
        ASSERT_EQ(got.size(), 3u) << bytes << " bytes";
        ASSERT_EQ(want.size(), 3u) << bytes << " bytes";
        EXPECT_EQ(got[2], want[2]) << bytes << " bytes"; // memory write: its pixel byte count
        EXPECT_EQ(got[2][2], 16u * bytes);
        for (int row = 0; row < 32; ++row)
            for (int col = 0; col < 16; ++col) {
                const uint32_t i = static_cast<uint32_t>(row * 16 + col);
                const uint16_t expect = i < 8 * bytes ? ((msk[i / 8] & (0x80 >> (i % 8))) ? fc : bc) : 0x0000;
                ASSERT_EQ(p.memory_pixel(col, row), expect) << "reference, pixel " << i;
                ASSERT_EQ(p.memory_pixel(16 + col, row), expect) << "bitmap, pixel " << i;
            }
    }
    EXPECT_EQ(p.violations(), 0u);
}

} // namespace
