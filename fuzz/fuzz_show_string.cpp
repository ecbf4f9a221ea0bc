// Fuzz target: text drawing (show_string) with arbitrary bytes, lengths, colours and positions, most of
// them near the panel's edges.
//
// The panel driver is replaced by a recorder of address windows and pixels. Checked for every input:
// - every window lies on the 240 x 240 panel and is one glyph cell (16 or 32 wide, 32 high);
// - a window receives exactly as many pixels as it holds, and no pixel arrives outside a window;
// - every pixel is the ink or the background colour, and the cell shows a glyph of the table of its
//   width (ink where the bitmap has a set bit);
// - nothing is read outside the text: the text is copied into a buffer of exactly `length` bytes plus
//   the two bytes that a Chinese lead byte may read past the end (a character is always looked up
//   whole), so the address sanitizer reports any read further out.
// Input layout: [x mode][x a][x b][x c][x d][y mode][y a][y b][y c][y d][length: 4][fc: 2][bc: 2][text...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "font.h"
#include "gui.h"
#include "lcd.h"

namespace {

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

struct Recorder {
    bool open = false;
    uint16_t xs = 0, ys = 0, xe = 0, ye = 0;
    uint32_t expected = 0, received = 0;
    uint16_t fc = 0, bc = 0;
    uint8_t cell[32 * 32] = {}; // 1 where the pixel is the ink colour
};
Recorder rec;

// The drawn cell against the glyph table of its width: some glyph's bitmap equals it.
template <typename Glyph, size_t N> bool matches_a_glyph(const Glyph (&table)[N], int width) {
    for (const Glyph& g : table) {
        bool same = true;
        for (int i = 0; i < width * 32 && same; ++i) {
            const bool ink = (g.Msk[i / 8] & (0x80u >> (i % 8))) != 0;
            same = ink == (rec.cell[i] != 0);
        }
        if (same) return true;
    }
    return false;
}

void close_window() {
    if (!rec.open) return;
    FUZZ_CHECK(rec.received == rec.expected);
    const int width = rec.xe - rec.xs + 1;
    if (rec.fc != rec.bc) {
        if (width == 16)
            FUZZ_CHECK(matches_a_glyph(tfont3216, 16));
        else
            FUZZ_CHECK(matches_a_glyph(tfont3232, 32));
    }
    rec.open = false;
}

int32_t position(const uint8_t* p) {
    // Mode 0: anywhere in 32 bits. Otherwise an offset of -128..127 from a point near an edge.
    static constexpr int32_t anchors[] = {0, 112, 208, 224, 240, 256, 65536 - 16, 65536};
    if (p[0] % 4 == 0) {
        uint32_t v;
        std::memcpy(&v, p + 1, 4);
        return static_cast<int32_t>(v);
    }
    return anchors[p[1] % 8] + static_cast<int8_t>(p[2]);
}

} // namespace

// The panel driver, as the text drawing sees it.
void LCD_SetWindows(uint16_t xStar, uint16_t yStar, uint16_t xEnd, uint16_t yEnd) {
    close_window();
    FUZZ_CHECK(xStar <= xEnd && yStar <= yEnd);
    FUZZ_CHECK(xEnd < LCD_W && yEnd < LCD_H);
    const int width = xEnd - xStar + 1, height = yEnd - yStar + 1;
    FUZZ_CHECK((width == 16 || width == 32) && height == 32);
    rec.open = true;
    rec.xs = xStar;
    rec.ys = yStar;
    rec.xe = xEnd;
    rec.ye = yEnd;
    rec.expected = static_cast<uint32_t>(width * height);
    rec.received = 0;
}

void Lcd_WriteData_16Bit(uint16_t Data) {
    FUZZ_CHECK(rec.open);
    FUZZ_CHECK(rec.received < rec.expected);
    FUZZ_CHECK(Data == rec.fc || Data == rec.bc);
    rec.cell[rec.received] = Data == rec.fc;
    ++rec.received;
}

// The driver's bitmap stream, as documented: one Lcd_WriteData_16Bit per bit, 0x80 first.
void LCD_WriteBitmap(const uint8_t* msk, uint32_t bytes, uint16_t fc, uint16_t bc) {
    for (uint32_t i = 0; i < bytes; i++)
        for (uint8_t mask = 0x80; mask != 0; mask = static_cast<uint8_t>(mask >> 1))
            Lcd_WriteData_16Bit((msk[i] & mask) ? fc : bc);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 18;
    if (size < kHeader) return 0;
    const int32_t x = position(data);
    const int32_t y = position(data + 5);
    uint32_t length;
    std::memcpy(&length, data + 10, 4);
    uint16_t fc, bc;
    std::memcpy(&fc, data + 14, 2);
    std::memcpy(&bc, data + 16, 2);

    const size_t available = size - kHeader;
    length = available == 0 ? 0 : length % static_cast<uint32_t>(available + 1);
    // Exactly the text and its two bytes of look-up padding, on the heap, so a read past them is seen.
    // The padding holds the input's next bytes where there are any (what follows a text in memory).
    std::unique_ptr<uint8_t[]> text(new uint8_t[length + 2]());
    std::memcpy(text.get(), data + kHeader, available < length + 2 ? available : length + 2);

    rec = Recorder{};
    rec.fc = fc;
    rec.bc = bc;
    show_string(x, y, text.get(), length, fc, bc);
    close_window();
    return 0;
}
