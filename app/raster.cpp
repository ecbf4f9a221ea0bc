#include "app/raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::app {

// ---- canvas ----

Canvas::Canvas(int width, int height, Rgb background)
    : w_(width), h_(height), px_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    if (width < 0 || height < 0) throw std::invalid_argument("Canvas: negative size");
    fill(0, 0, width, height, background);
}

void Canvas::set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    uint8_t* p = &px_[offset(x, y)];
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

void Canvas::blend(int x, int y, Rgb c, unsigned a) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_ || a == 0) return;
    uint8_t* p = &px_[offset(x, y)];
    const auto mix = [a](uint8_t dst, uint8_t src) {
        return static_cast<uint8_t>((src * a + dst * (255 - a) + 127) / 255);
    };
    p[0] = mix(p[0], c.r), p[1] = mix(p[1], c.g), p[2] = mix(p[2], c.b);
}

void Canvas::fill(int x, int y, int w, int h, Rgb c) {
    for (int j = std::max(y, 0); j < std::min(y + h, h_); ++j)
        for (int i = std::max(x, 0); i < std::min(x + w, w_); ++i) {
            uint8_t* p = &px_[offset(i, j)];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
}

void Canvas::frame_rect(int x, int y, int w, int h, Rgb c) {
    fill(x, y, w, 1, c), fill(x, y + h - 1, w, 1, c), fill(x, y, 1, h, c), fill(x + w - 1, y, 1, h, c);
}

void Canvas::blit(int x, int y, int w, int h, const uint8_t* rgb, int scale) {
    for (int j = 0; j < h * scale; ++j) {
        const int dy = y + j;
        if (dy < 0 || dy >= h_) continue;
        const uint8_t* src = rgb + static_cast<std::size_t>(j / scale) * static_cast<std::size_t>(w) * 3;
        for (int i = 0; i < w * scale; ++i) {
            const int dx = x + i;
            if (dx < 0 || dx >= w_) continue;
            const uint8_t* s = src + static_cast<std::size_t>(i / scale) * 3;
            uint8_t* d = &px_[offset(dx, dy)];
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
        }
    }
}

// ---- text ----

TextRenderer::~TextRenderer() {
    if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
    if (lib_) FT_Done_FreeType(static_cast<FT_Library>(lib_));
}

bool TextRenderer::open(const char* path, std::string* error) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
        if (error) *error = "cannot start FreeType";
        return false;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(lib, path, 0, &face) != 0) {
        FT_Done_FreeType(lib);
        if (error) *error = std::string("cannot load the font ") + path;
        return false;
    }
    lib_ = lib;
    face_ = face;
    return true;
}

const TextRenderer::Glyph& TextRenderer::glyph(char32_t cp, int px) {
    const auto key = std::make_pair(cp, px);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    Glyph g;
    const auto face = static_cast<FT_Face>(face_);
    if (face && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) == 0 &&
        FT_Load_Char(face, cp, FT_LOAD_RENDER) == 0) {
        const FT_GlyphSlot slot = face->glyph;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.advance = static_cast<int>(slot->advance.x >> 6);
        g.w = static_cast<int>(slot->bitmap.width);
        g.h = static_cast<int>(slot->bitmap.rows);
        g.alpha.resize(static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h));
        for (int r = 0; r < g.h; ++r)
            for (int q = 0; q < g.w; ++q)
                g.alpha[static_cast<std::size_t>(r * g.w + q)] =
                    slot->bitmap.buffer[r * slot->bitmap.pitch + q];
    }
    return cache_.emplace(key, std::move(g)).first->second;
}

int TextRenderer::draw(Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int px) {
    for (std::size_t i = 0; i < text.size();) {
        const Glyph& g = glyph(next_code_point(text, i), px);
        for (int r = 0; r < g.h; ++r)
            for (int q = 0; q < g.w; ++q)
                canvas.blend(x + g.left + q, y - g.top + r, colour,
                             g.alpha[static_cast<std::size_t>(r * g.w + q)]);
        x += g.advance;
    }
    return x;
}

int TextRenderer::width(std::string_view text, int px) {
    int w = 0;
    for (std::size_t i = 0; i < text.size();)
        w += glyph(next_code_point(text, i), px).advance;
    return w;
}

// ---- reduction ----

namespace {

// For each of n output cells over m source cells (n <= m): the source cells it covers and their weights.
struct Span {
    int first = 0;
    std::vector<double> weight;
};

std::vector<Span> spans(int m, int n) {
    std::vector<Span> out(static_cast<std::size_t>(n));
    const double ratio = static_cast<double>(m) / n;
    for (int k = 0; k < n; ++k) {
        const double a = k * ratio, b = (k + 1) * ratio;
        Span& s = out[static_cast<std::size_t>(k)];
        s.first = static_cast<int>(std::floor(a));
        const int last = std::min(m - 1, static_cast<int>(std::ceil(b)) - 1);
        for (int j = s.first; j <= last; ++j)
            s.weight.push_back((std::min<double>(b, j + 1) - std::max<double>(a, j)) / ratio);
    }
    return out;
}

} // namespace

std::vector<uint8_t> reduce_area(const uint8_t* rgb, int w, int h, int out_w, int out_h) {
    if (out_w < 1 || out_h < 1 || out_w > w || out_h > h)
        throw std::invalid_argument("reduce_area: the output must be between 1 x 1 and the source's size");
    const auto xs = spans(w, out_w), ys = spans(h, out_h);
    // Columns first, into doubles, then rows.
    std::vector<double> mid(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < out_w; ++x) {
            const Span& s = xs[static_cast<std::size_t>(x)];
            double acc[3] = {0, 0, 0};
            for (std::size_t k = 0; k < s.weight.size(); ++k) {
                const uint8_t* p = rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                          static_cast<std::size_t>(s.first) + k) *
                                             3;
                for (int c = 0; c < 3; ++c)
                    acc[c] += s.weight[k] * p[c];
            }
            double* d = &mid[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) +
                              static_cast<std::size_t>(x)) *
                             3];
            d[0] = acc[0], d[1] = acc[1], d[2] = acc[2];
        }
    std::vector<uint8_t> out(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 3);
    for (int y = 0; y < out_h; ++y) {
        const Span& s = ys[static_cast<std::size_t>(y)];
        for (int x = 0; x < out_w; ++x)
            for (int c = 0; c < 3; ++c) {
                double acc = 0;
                for (std::size_t k = 0; k < s.weight.size(); ++k)
                    acc += s.weight[k] *
                           mid[((static_cast<std::size_t>(s.first) + k) * static_cast<std::size_t>(out_w) +
                                static_cast<std::size_t>(x)) *
                                   3 +
                               static_cast<std::size_t>(c)];
                out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) +
                     static_cast<std::size_t>(x)) *
                        3 +
                    static_cast<std::size_t>(c)] =
                    static_cast<uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
            }
    }
    return out;
}

} // namespace sim::app
