// Reads text back from the panel's glass by matching glyph cells against the firmware's glyph tables.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/panel.h"

namespace sim {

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
    explicit PanelReader(const Panel& panel) : glass_(panel.glass()) {}
    explicit PanelReader(const Panel::Glass& glass) : glass_(glass) {}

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
};

std::string rgb565_hex(uint16_t c); // "#F800"

} // namespace sim
