// Bare chip images (tests/chip_images/) on both cores, each doing what firmware could do with the chip's
// registers: byte and half-word accesses, SPI frames exchanged in full duplex, the accesses the model
// refuses, a system reset from a configured chip, USART1's bytes through siggen-emu's outputs; and a
// system reset of the firmware on both cores.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "emu/core_debug.h"
#include "support/program.h"

#ifndef SIGGEN_TEST_IMAGES
#error "SIGGEN_TEST_IMAGES comes from tests/CMakeLists.txt"
#endif

namespace {

using namespace sim;

std::string image_path(const char* name) {
    return std::string(SIGGEN_TEST_IMAGES) + "/" + name + ".elf";
}

uint32_t word(const emu::ChipCpu& c, const char* symbol, unsigned i = 0) {
    return c.read32(c.symbol(symbol) + 4 * i);
}

class ChipImageOnCore : public testing::TestWithParam<std::string> {
  protected:
    std::unique_ptr<emu::ChipCpu> load(const char* name) {
        return emu::make_chip_cpu(GetParam(), image_path(name));
    }
};

TEST_P(ChipImageOnCore, BytesAndHalfWordsReachTheirLanesAndRegisters) {
    auto held = load("accesses");
    emu::ChipCpu& cpu = *held;
    cpu.board().key_down(Key::MENU1); // PC13
    std::vector<uint8_t> wire;
    cpu.board().spi1.on_byte = [&](uint8_t v, Tick, Tick) { wire.push_back(v); };
    cpu.power_on();
    cpu.run_to(ms(1));
    ASSERT_EQ(word(cpu, "g_out", 11), 0xD0Eu) << "the image did not finish";
    EXPECT_EQ(word(cpu, "g_out", 0), 0x20u) << "IDR's second byte: pins 8 to 15";
    EXPECT_EQ(word(cpu, "g_out", 1), 0u);
    EXPECT_EQ(word(cpu, "g_out", 2), 0x5u) << "BSRR's low half sets";
    EXPECT_EQ(word(cpu, "g_out", 3), 0x4u) << "BSRR's high half resets";
    EXPECT_EQ(word(cpu, "g_out", 4), 0x0Au) << "an ODR byte";
    EXPECT_EQ(word(cpu, "g_out", 5), 0x01u) << "a MODER byte";
    EXPECT_EQ(word(cpu, "g_out", 6), 1234u) << "a half-word ARR";
    const uint32_t cnt = word(cpu, "g_out", 7);
    EXPECT_GT(cnt, 0u);
    EXPECT_LT(cnt, 100u);
    EXPECT_EQ(word(cpu, "g_out", 8), TIM_CR1_CEN);
    EXPECT_EQ(word(cpu, "g_out", 9), 0xABCu) << "a half-word DHR12R1, in DOR1 an APB cycle later";
    EXPECT_EQ(word(cpu, "g_out", 10), 0xABC0u);
    EXPECT_EQ(cpu.board().dac_probe().last().code, 0xABCu);
    EXPECT_EQ(wire, (std::vector<uint8_t>{0xEF, 0xBE}))
        << "a half-word DR store: two frames, the low byte first";
}

// Full duplex with MOSI wired back to MISO: each byte read back as sent, a packed half-word read taking
// two frames (the older low), a 16-bit frame read whole; on the wire the frames' bytes back to back,
// a 16-bit frame high byte first.
TEST_P(ChipImageOnCore, FullDuplexFramesReadBackFromDr) {
    auto held = load("spi_duplex");
    emu::ChipCpu& cpu = *held;
    std::vector<uint8_t> wire;
    std::vector<Tick> last_bits;
    cpu.board().spi1.on_byte = [&](uint8_t v, Tick, Tick last) {
        wire.push_back(v);
        last_bits.push_back(last);
    };
    cpu.board().spi1.miso = [](uint32_t sent, unsigned) { return sent; };
    cpu.power_on();
    cpu.run_to(ms(1));
    ASSERT_EQ(word(cpu, "g_out", 5), 0xD0Eu) << "the image did not finish";
    EXPECT_EQ(word(cpu, "g_out", 0), 0x12u);
    EXPECT_EQ(word(cpu, "g_out", 1), 0x34u);
    EXPECT_EQ(word(cpu, "g_out", 2), 0x56u);
    EXPECT_EQ(word(cpu, "g_out", 3), 0x5678u) << "a packed half-word read";
    EXPECT_EQ(word(cpu, "g_out", 4), 0xBEEFu) << "a 16-bit frame";
    ASSERT_EQ(wire, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x56, 0xBE, 0xEF}));
    const Tick byte_time = 8 * 12; // PCLK 8 MHz, divider 2
    EXPECT_EQ(last_bits[4] - last_bits[3], byte_time) << "the packed frames back to back";
    EXPECT_EQ(last_bits[6] - last_bits[5], byte_time) << "the 16-bit frame's two bytes";
}

TEST_P(ChipImageOnCore, AccessesTheModelDoesNotTakeStopTheRunNamingTheRegister) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t selector;
        const char* message;
    };
    const Case cases[] = {
        {1, "TIM3 at 0x40000400.*byte write"},
        {2, "TIM2 at 0x4000002C.*half-word write of a 32-bit register"},
        {3, "DAC at 0x4000742C.*byte read"},
        {4, "DAC at 0x40007400.*half-word write of a register whose upper half holds bits"},
        {5, "GPIOA at 0x4800001C.*word writes"},
        {6, "DMA1 at 0x4002000C.*16-bit write is not modelled"},
        {7, "USART1 at 0x4001380C.*byte or half-word write"},
        {8, "SPI1 at 0x4001300C.*half-word read with one frame"},
        {9, "SPI1 at 0x4001300C.*byte store with frames of more than 8 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EXIT(
            {
                auto cpu = load("refused");
                cpu->power_on();
                const uint32_t v = c.selector;
                uint8_t bytes[4];
                std::memcpy(bytes, &v, 4);
                cpu->make_debug()->debug_write(cpu->symbol("g_case"), bytes, 4);
                cpu->run_to(ms(1));
                std::exit(0);
            },
            testing::ExitedWithCode(70), c.message);
    }
}

// NVIC_SystemReset: the second boot finds every register as after a power-on reset (the clocks back on
// HSI, the flags saying a software reset), RAM as it was, and the key held through it still down.
TEST_P(ChipImageOnCore, SystemResetFromAConfiguredChipBootsItAsAfterPowerOn) {
    auto held = load("reset");
    emu::ChipCpu& cpu = *held;
    cpu.board().key_down(Key::MENU1);
    cpu.power_on();
    cpu.run_to(ms(5));
    EXPECT_EQ(word(cpu, "g_boots"), 2u);
    EXPECT_EQ(cpu.counters().resets, 1u);
    EXPECT_EQ(word(cpu, "g_seen", 0), 0u) << "APB1ENR";
    EXPECT_EQ(word(cpu, "g_seen", 1), 0u) << "CFGR: HSI, no prescaler";
    EXPECT_EQ(word(cpu, "g_seen", 2), (1u << 28) | (1u << 27) | (1u << 26))
        << "CSR: SFTRSTF, with power-on's";
    EXPECT_EQ(word(cpu, "g_seen", 3), FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS) << "FLASH ACR: no wait state";
    EXPECT_EQ(word(cpu, "g_seen", 4), 0u) << "TIM3 CR1";
    EXPECT_EQ(word(cpu, "g_seen", 5), 0xFFFFu) << "TIM3 ARR";
    EXPECT_EQ(word(cpu, "g_seen", 6), 0u) << "SysTick CTRL";
    EXPECT_EQ(word(cpu, "g_seen", 7), 0u) << "NVIC ISER";
    EXPECT_EQ(word(cpu, "g_seen", 8), 0u) << "GPIOB MODER";
    EXPECT_EQ(word(cpu, "g_seen", 9) & (1u << 13), 1u << 13) << "the key on PC13";
    EXPECT_EQ(cpu.board().machine().cycle_ticks(), 6u);
    EXPECT_FALSE(cpu.board().tim3.running());
}

INSTANTIATE_TEST_SUITE_P(Cores, ChipImageOnCore, testing::Values("cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// A system reset of the firmware on either core (requested by a write of AIRCR, as a debugger makes it):
// the firmware starts again from its reset vector and comes back to its power-on state, with the setting
// a key changed before the reset back at its default and the same picture on the panel.
class FirmwareReset : public testing::TestWithParam<std::string> {};

TEST_P(FirmwareReset, TheFirmwareBootsAgainToItsPowerOnState) {
    auto cpu = emu::make_chip_cpu(GetParam(), SIGGEN_CHIP_ELF);
    Board& b = cpu->board();
    cpu->power_on();
    cpu->run_to(ms(1500));
    const FirmwareSettings fresh = cpu->settings().value();
    const Panel::Glass glass = b.panel.glass();
    cpu->press(Key::R, ms(100)); // the first field (the wave type) changes
    cpu->run_for(ms(400));
    ASSERT_NE(cpu->settings()->Wave_type, fresh.Wave_type);
    b.machine().bus().poke32(SCB_BASE + 0x0C, (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | SCB_AIRCR_SYSRESETREQ_Msk);
    const Tick t_reset = cpu->now();
    cpu->run_for(ms(1500));
    EXPECT_EQ(cpu->counters().resets, 1u);
    EXPECT_EQ(cpu->settings()->Wave_type, fresh.Wave_type);
    EXPECT_EQ(cpu->settings()->frequency1, fresh.frequency1);
    EXPECT_EQ(b.panel.glass(), glass);
    EXPECT_EQ(b.panel.violations(), 0u);
    EXPECT_FALSE(cpu->fatal_stop());
    EXPECT_TRUE(b.tim3.running()) << "the DAC's sample clock started again";
    EXPECT_GT(b.dac_probe().measure(t_reset + ms(1000), cpu->now()).frequency, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cores, FirmwareReset, testing::Values("cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// The image's USART1 bytes through siggen-emu: into --uart's file and to stderr as they leave, into
// nothing for a uart step opened after them, and as PA9's line in a capture begun while PA9 carries it.
TEST(ChipUart, BytesReachTheFilesStderrAndTheCapture) {
    const auto dir = support::fresh_dir("chip-uart");
    const auto r = support::run_program({SIGGEN_EMU_BINARY, "--elf", image_path("uart_hello"), "--out",
                                         (dir / "out").string(), "--uart", "console.txt", "--uart-stderr",
                                         "--do", "wait 50us; capture 3ms line.vcd; uart late.txt; wait 1ms"},
                                        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = "hello, board\n";
    EXPECT_EQ(support::read_text(dir / "out" / "console.txt"), text);
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(support::read_text(dir / "out" / "late.txt"), "");
    // The line: idle high, then per byte a start bit, eight data bits LSB first and a stop bit.
    unsigned want = 0;
    bool level = true;
    for (const char ch : text) {
        const auto byte = static_cast<uint8_t>(ch);
        bool bits[10] = {false};
        for (int i = 0; i < 8; ++i)
            bits[1 + i] = (byte >> i) & 1u;
        bits[9] = true;
        for (const bool bit : bits) {
            want += bit != level;
            level = bit;
        }
    }
    const std::string vcd = support::read_text(dir / "out" / "line.vcd");
    const std::size_t var = vcd.find(" PA9_USART1_TX $end");
    ASSERT_NE(var, std::string::npos) << "no PA9 line in the capture";
    const std::size_t id_end = vcd.rfind(' ', var - 1);
    const std::string id = vcd.substr(id_end + 1, var - id_end - 1);
    unsigned changes = 0;
    std::istringstream lines(vcd.substr(vcd.find("$enddefinitions")));
    for (std::string line; std::getline(lines, line);)
        if (line == "0" + id || line == "1" + id) ++changes;
    EXPECT_EQ(changes, want + 1) << "its value at the start, then every edge";
}

} // namespace
