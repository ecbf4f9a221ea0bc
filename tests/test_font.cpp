// Glyph tables: keys, bit layout and where the ink sits in each cell.
#include "font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {

struct Ink {
    int left = 99, right = -1, top = 99, bottom = -1;
    bool empty() const { return right < 0; }
};

// Pixel (x, y) of a bitmap `w` pixels wide: rows top to bottom, bit 7 leftmost.
bool pixel(const unsigned char* msk, int w, int x, int y) {
    return (msk[y * (w / 8) + x / 8] >> (7 - x % 8)) & 1;
}

Ink ink(const unsigned char* msk, int w) {
    Ink r;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < w; ++x)
            if (pixel(msk, w, x, y)) {
                r.left = std::min(r.left, x);
                r.right = std::max(r.right, x);
                r.top = std::min(r.top, y);
                r.bottom = std::max(r.bottom, y);
            }
    return r;
}

const typFNT_GB32_16& ascii(char ch) {
    for (const auto& g : tfont3216)
        if (g.Index[0] == static_cast<unsigned char>(ch)) return g;
    ADD_FAILURE() << "no glyph for '" << ch << "'";
    return tfont3216[0];
}

constexpr std::string_view kAsciiOrder = " 0123456789:.-DSPWMHzV";
constexpr std::string_view kCjkOrder = "函数发生器波形类型正弦上升下降锯齿三角方频率占空比峰值偏置";

} // namespace

// The order lists hold distinct characters, so matching them also proves the keys unique.
TEST(Font, KeysFollowTheTableOrder) {
    ASSERT_EQ(kAsciiOrder.size(), std::size(tfont3216));
    for (size_t i = 0; i < kAsciiOrder.size(); ++i) {
        EXPECT_EQ(tfont3216[i].Index[0], static_cast<unsigned char>(kAsciiOrder[i])) << "record " << i;
        EXPECT_EQ(tfont3216[i].Index[1], 0) << "record " << i;
    }
    ASSERT_EQ(kCjkOrder.size(), 3 * std::size(tfont3232));
    for (size_t i = 0; i < std::size(tfont3232); ++i) {
        EXPECT_EQ(std::memcmp(tfont3232[i].Index, kCjkOrder.data() + 3 * i, 3), 0)
            << "record " << i << " should be " << kCjkOrder.substr(3 * i, 3);
        EXPECT_EQ(tfont3232[i].Index[3], 0) << "record " << i;
    }
    // The first key spelled out, as the panel code compares it byte by byte.
    const unsigned char han[4] = {0xE5, 0x87, 0xBD, 0x00};
    EXPECT_EQ(std::memcmp(tfont3232[0].Index, han, 4), 0);
}

TEST(Font, MinusIsOnePixelRuleOnRow16) {
    const auto& g = ascii('-');
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(pixel(g.Msk, 16, x, y), y == 16 && x >= 1 && x <= 14) << "x " << x << " y " << y;
    // Bit 7 is the leftmost pixel: columns 1..14 are 0x7F 0xFE.
    EXPECT_EQ(g.Msk[32], 0x7F);
    EXPECT_EQ(g.Msk[33], 0xFE);
}

TEST(Font, SpaceIsBlank) {
    EXPECT_TRUE(ink(ascii(' ').Msk, 16).empty());
}

TEST(Font, AsciiInkRowsAndCentring) {
    struct Case {
        std::string_view chars;
        int top, bottom;
    };
    const Case cases[] = {
        {"DSPWMHV", 6, 27}, // capitals on the baseline
        {"0123456789", 1, 30}, {"z", 13, 27}, {":", 6, 23}, {".", 24, 27},
    };
    for (const Case& c : cases)
        for (char ch : c.chars) {
            const Ink r = ink(ascii(ch).Msk, 16);
            EXPECT_EQ(r.top, c.top) << "'" << ch << "'";
            EXPECT_EQ(r.bottom, c.bottom) << "'" << ch << "'";
            // Centred: as many clear columns on the left as on the right, and at least one each side.
            EXPECT_EQ(r.left, 15 - r.right) << "'" << ch << "'";
            EXPECT_GE(r.left, 1) << "'" << ch << "'";
        }
}

TEST(Font, ChineseGlyphsFillTheirBox) {
    Ink all;
    for (size_t i = 0; i < std::size(tfont3232); ++i) {
        const Ink r = ink(tfont3232[i].Msk, 32);
        const std::string name(kCjkOrder.substr(3 * i, 3));
        ASSERT_FALSE(r.empty()) << name;
        EXPECT_GE(r.top, 2) << name;
        EXPECT_LE(r.bottom, 30) << name;
        EXPECT_GE(r.left, 1) << name;
        EXPECT_LE(r.right, 28) << name;
        // A real character of this set is at least two thirds of the box high and wide.
        EXPECT_GE(r.bottom - r.top + 1, 20) << name;
        EXPECT_GE(r.right - r.left + 1, 18) << name;
        all = {std::min(all.left, r.left), std::max(all.right, r.right), std::min(all.top, r.top),
               std::max(all.bottom, r.bottom)};
    }
    // Together they reach the edges of the box.
    EXPECT_EQ(all.top, 2);
    EXPECT_EQ(all.bottom, 30);
    EXPECT_EQ(all.left, 1);
    EXPECT_EQ(all.right, 28);
}

// A missing character rendered as the face's placeholder box would repeat the same bitmap.
TEST(Font, EveryGlyphIsDistinct) {
    for (size_t i = 0; i < std::size(tfont3216); ++i)
        for (size_t j = i + 1; j < std::size(tfont3216); ++j)
            EXPECT_NE(std::memcmp(tfont3216[i].Msk, tfont3216[j].Msk, 64), 0) << i << " vs " << j;
    for (size_t i = 0; i < std::size(tfont3232); ++i)
        for (size_t j = i + 1; j < std::size(tfont3232); ++j)
            EXPECT_NE(std::memcmp(tfont3232[i].Msk, tfont3232[j].Msk, 128), 0) << i << " vs " << j;
}
