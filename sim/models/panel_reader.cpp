#include "sim/models/panel_reader.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr int kW = Panel::kGlassWidth, kH = Panel::kGlassHeight;

std::string key_text(const GlyphTable& table, const unsigned char* record) {
    return std::string(reinterpret_cast<const char*>(record + table.key_offset));
}

// A cell of `width` x 32 as a bitmap of colour A (the colour of its top-left pixel) against at most one
// other colour B, in the glyph tables' bit order. False when the cell holds three or more colours.
bool two_colour_bitmap(const PanelReader& r, int x, int y, int width, uint8_t* bits, uint16_t& a, uint16_t& b,
                       bool& uniform) {
    a = r.pixel565(x, y);
    uniform = true;
    b = a;
    std::memset(bits, 0, static_cast<size_t>(width / 8 * 32));
    for (int row = 0; row < 32; ++row)
        for (int col = 0; col < width; ++col) {
            uint16_t c = r.pixel565(x + col, y + row);
            if (c == a) {
                bits[row * (width / 8) + col / 8] |= static_cast<uint8_t>(0x80u >> (col % 8));
            } else if (uniform) {
                uniform = false;
                b = c;
            } else if (c != b) {
                return false;
            }
        }
    return true;
}

// The glyph record whose ink is the set bits of `bits` (ink in colour A) or their complement (ink in B).
const unsigned char* match(const GlyphTable& table, const uint8_t* bits, bool& ink_is_a) {
    for (std::size_t k = 0; k < table.count; ++k) {
        const unsigned char* g = table.record(k);
        bool direct = true, inverse = true;
        for (size_t i = 0; i < table.mask_bytes && (direct || inverse); ++i) {
            direct = direct && g[i] == bits[i];
            inverse = inverse && g[i] == static_cast<uint8_t>(~bits[i]);
        }
        if (direct || inverse) {
            ink_is_a = direct;
            return g;
        }
    }
    return nullptr;
}

} // namespace

std::string rgb565_hex(uint16_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%04X", c);
    return buf;
}

uint16_t PanelReader::pixel565(int x, int y) const {
    const uint8_t* p = &glass_[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 3];
    return static_cast<uint16_t>(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
}

std::optional<Cell> PanelReader::cell_at(int x, int y) const {
    if (x < 0 || y < 0 || y + 32 > kH) return std::nullopt;
    uint8_t bits[128];
    uint16_t a, b;
    bool uniform, ink_is_a;
    if (x + 32 <= kW && two_colour_bitmap(*this, x, y, 32, bits, a, b, uniform) && !uniform) {
        if (const unsigned char* g = match(glyphs_.wide, bits, ink_is_a))
            return Cell{key_text(glyphs_.wide, g), x, y, 32, ink_is_a ? a : b, ink_is_a ? b : a};
    }
    if (x + 16 > kW || !two_colour_bitmap(*this, x, y, 16, bits, a, b, uniform)) return std::nullopt;
    if (uniform) return Cell{" ", x, y, 16, a, a};
    if (const unsigned char* g = match(glyphs_.narrow, bits, ink_is_a)) {
        if (g[glyphs_.narrow.key_offset] != ' ')
            return Cell{key_text(glyphs_.narrow, g), x, y, 16, ink_is_a ? a : b, ink_is_a ? b : a};
    }
    return std::nullopt;
}

TextRun PanelReader::read(int x, int y, int width) const {
    TextRun run{x, y, "", 0, 0};
    bool coloured = false;
    for (int p = x; p < x + width;) {
        auto c = cell_at(p, y);
        if (!c || p + c->width > x + width) break;
        run.text += c->text;
        if (!coloured && c->text != " ") {
            run.fg = c->fg;
            run.bg = c->bg;
            coloured = true;
        } else if (!coloured) {
            run.fg = run.bg = c->bg;
        }
        p += c->width;
    }
    return run;
}

std::vector<TextRun> PanelReader::row(int y) const {
    std::vector<TextRun> runs;
    if (y < 0 || y + 32 > kH) return runs;
    // The band's background: its most common colour.
    std::vector<uint32_t> counts(65536, 0);
    for (int r = y; r < y + 32; ++r)
        for (int x = 0; x < kW; ++x)
            ++counts[pixel565(x, r)];
    uint16_t band_bg = 0;
    for (uint32_t c = 0; c < counts.size(); ++c)
        if (counts[c] > counts[band_bg]) band_bg = static_cast<uint16_t>(c);

    int p = 0;
    while (p + 16 <= kW) {
        auto c = cell_at(p, y);
        // A run starts at a glyph, or at a blank cell of a colour of its own (a highlighted field's
        // padding), where that colour begins.
        const bool start =
            c && (c->text != " " || (c->bg != band_bg && (p == 0 || pixel565(p - 1, y) != c->bg)));
        if (!start) {
            ++p;
            continue;
        }
        TextRun run{p, y, "", c->bg, c->bg};
        bool has_glyph = false;
        std::string blanks;
        int end = p, q = p;
        while (q + 16 <= kW) {
            auto d = cell_at(q, y);
            if (!d || d->bg != run.bg) break;
            if (d->text == " ") {
                blanks += ' ';
            } else {
                if (has_glyph && d->fg != run.fg) break;
                run.fg = d->fg;
                has_glyph = true;
                run.text += blanks + d->text;
                blanks.clear();
                end = q + d->width;
            }
            q += d->width;
        }
        // Blanks on the band's background cannot be told from it; on a colour of their own they show.
        if (run.bg != band_bg && !blanks.empty()) {
            run.text += blanks;
            end = q;
        }
        if (end == p) end = p + 16;
        if (!run.text.empty()) runs.push_back(run);
        p = end;
    }
    return runs;
}

} // namespace sim
