// Pictures the front end draws (the scope, the window): an RGB888 canvas, UTF-8 text drawn with
// FreeType, and an area-averaging reduction that keeps thin lines (a minus sign, a grid line) visible
// at any smaller size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utf8.h"

namespace sim::app {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// RGB888 pixels, top row first. Every drawing call clips to the canvas.
class Canvas {
  public:
    Canvas(int width, int height, Rgb background = {});

    int width() const { return w_; }
    int height() const { return h_; }
    const std::vector<uint8_t>& pixels() const { return px_; }
    std::vector<uint8_t> take() { return std::move(px_); }
    const uint8_t* at(int x, int y) const { return &px_[offset(x, y)]; }

    void set(int x, int y, Rgb c);
    // Mixes c over the pixel with coverage a (0 to 255).
    void blend(int x, int y, Rgb c, unsigned a);
    void fill(int x, int y, int w, int h, Rgb c);
    void frame_rect(int x, int y, int w, int h, Rgb c);
    // An RGB888 image of w x h pixels with its top left at (x, y), every pixel drawn scale x scale.
    void blit(int x, int y, int w, int h, const uint8_t* rgb, int scale = 1);

  private:
    std::size_t offset(int x, int y) const {
        return (static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x)) * 3;
    }
    int w_, h_;
    std::vector<uint8_t> px_;
};

// Text in one FreeType face, glyph bitmaps cached by code point and pixel size. A code point the face
// has no glyph for takes no room.
class TextRenderer {
  public:
    TextRenderer() = default;
    ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    // Loads the face; false with a message naming the file when it cannot. Until then (or after a
    // failure) text draws nothing and has no width.
    bool open(const char* path, std::string* error = nullptr);
    bool is_open() const { return face_ != nullptr; }

    // Draws with the baseline at y, starting at x; returns the x after the text.
    int draw(Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int px);
    int width(std::string_view text, int px);

  private:
    struct Glyph {
        int left = 0, top = 0, advance = 0, w = 0, h = 0;
        std::vector<uint8_t> alpha;
    };
    const Glyph& glyph(char32_t cp, int px);

    void* lib_ = nullptr;  // FT_Library
    void* face_ = nullptr; // FT_Face
    std::map<std::pair<char32_t, int>, Glyph> cache_;
};

// `rgb` (w x h) reduced to out_w x out_h (each at most the source's), every output pixel the mean of
// the source area it covers, weighted by coverage. A one-pixel line of the source keeps, in the output
// row (or column) that covers most of it, at least half of out/in of its contrast against a uniform
// background, so nothing thin disappears.
std::vector<uint8_t> reduce_area(const uint8_t* rgb, int w, int h, int out_w, int out_h);

} // namespace sim::app
