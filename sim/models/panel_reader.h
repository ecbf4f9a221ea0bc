// Reads text back from the panel's glass by matching glyph cells against glyph tables (the firmware's:
// sim/firmware/glyphs.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/panel.h"

namespace sim {

// A glyph table as records in memory: each record starts with the cell's bitmap (32 rows from the top,
// each row from the left, bit 7 of a byte the leftmost pixel, a set bit ink) and holds the character's
// text (UTF-8, 0-terminated) at key_offset.
struct GlyphTable {
    const unsigned char* first = nullptr; // the first record
    std::size_t count = 0, stride = 0;    // records, and bytes from one to the next
    std::size_t mask_bytes = 0;           // of each bitmap: 64 (16 x 32) or 128 (32 x 32)
    std::size_t key_offset = 0;
    const unsigned char* record(std::size_t i) const { return first + i * stride; }
};
// The 16 x 32 cells (ASCII) and the 32 x 32 cells (Chinese) the panel shows.
struct Glyphs {
    GlyphTable narrow, wide;
};

struct Cell {
    std::string text; // the character (UTF-8); " " for a blank cell
    int x, y, width;  // width 16 or 32
    uint16_t fg, bg;  // RGB565; a blank cell's fg is its bg
};

struct TextRun {
    int x, y;
    std::string text;
    uint16_t fg, bg;
};

class PanelReader {
  public:
    PanelReader(const Panel& panel, const Glyphs& glyphs) : glass_(panel.glass()), glyphs_(glyphs) {}
    PanelReader(const Panel::Glass& glass, const Glyphs& glyphs) : glass_(glass), glyphs_(glyphs) {}

    uint16_t pixel565(int x, int y) const;

    // The glyph cell whose top-left corner is (x, y), if the pixels there are exactly one glyph in two
    // colours (a uniform cell reads as a space). Chinese cells are tried before ASCII ones.
    std::optional<Cell> cell_at(int x, int y) const;

    // The cells from (x, y) rightwards over `width` pixels, one after another; an unreadable cell
    // ends the text. Returns the text and the colours of its first non-blank cell.
    TextRun read(int x, int y, int width) const;

    // Every run of same-coloured text on the 32-pixel band at y, found without knowing where it starts;
    // blank cells at the ends of a run are dropped (they cannot be told from the background).
    std::vector<TextRun> row(int y) const;

  private:
    const Panel::Glass& glass_;
    const Glyphs& glyphs_;
};

std::string rgb565_hex(uint16_t c); // "#F800"

} // namespace sim
