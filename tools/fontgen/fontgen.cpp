// fontgen: renders the firmware's glyph tables with FreeType and writes them as Core/Inc/font.h,
// together with a proof sheet (PNG) of every glyph, enlarged, for a person to check.
//
//   fontgen --out-header PATH --out-sheet PATH [--latin-font PATH] [--cjk-font PATH]
//
// ASCII glyphs (16 x 32 cells) come from a serif face. Each one is fitted to a fixed ink box per
// character class (capitals on the baseline row 27 up to row 6, digits rows 1 to 30, and so on):
// the outline's exact bounding box is mapped onto the box, rendered anti-aliased and thresholded,
// and the mapping is widened in 1/32 px steps until the thresholded ink reaches every edge of the
// box (thin tips and round overshoots otherwise fall short of the outer row or column).
// Chinese glyphs (32 x 32 cells) come from a Song/Ming face with one common scale and position for
// all of them, so their relative sizes stay as the type designer drew them. They are hinted and
// rendered monochrome: that keeps the one-pixel horizontal strokes of the Ming face whole, where
// anti-aliasing and a threshold break strokes that straddle two rows.
//
// Nothing depends on time, locale or memory addresses, and the outlines are placed with integer
// 26.6 arithmetic, so the output is the same bytes on every run with the same fonts and FreeType.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_BITMAP_H
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCellH = 32;
constexpr int kAsciiW = 16;
constexpr int kCjkW = 32;

// A rendered cell: one byte per pixel, 1 = ink.
struct Cell {
    int w = 0;
    std::array<uint8_t, kCjkW * kCellH> px{};
    uint8_t at(int x, int y) const { return px[static_cast<size_t>(y * w + x)]; }
    void set(int x, int y) { px[static_cast<size_t>(y * w + x)] = 1; }
};

// Inclusive pixel box: columns left..right, rows top..bottom (row 0 at the top).
struct Box {
    int left, right, top, bottom;
    bool operator==(const Box&) const = default;
};

// Ink extent of a cell; empty cells give left > right.
Box ink_box(const Cell& c) {
    Box b{c.w, -1, kCellH, -1};
    for (int y = 0; y < kCellH; ++y)
        for (int x = 0; x < c.w; ++x)
            if (c.at(x, y)) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "fontgen: %s\n", msg.c_str());
    std::exit(1);
}

void check(FT_Error err, const char* what) {
    if (err) fail(std::string(what) + " failed (FreeType error " + std::to_string(err) + ")");
}

// ---------------------------------------------------------------------------------------------
// ASCII glyphs

enum class Kind { Blank, Rule, Capital, Digit, Small, Colon, Stop };

struct AsciiGlyph {
    char ch;
    Kind kind;
};

// Table order of tfont3216.
constexpr std::array<AsciiGlyph, 22> kAscii{{
    {' ', Kind::Blank},   {'0', Kind::Digit},   {'1', Kind::Digit},   {'2', Kind::Digit},
    {'3', Kind::Digit},   {'4', Kind::Digit},   {'5', Kind::Digit},   {'6', Kind::Digit},
    {'7', Kind::Digit},   {'8', Kind::Digit},   {'9', Kind::Digit},   {':', Kind::Colon},
    {'.', Kind::Stop},    {'-', Kind::Rule},    {'D', Kind::Capital}, {'S', Kind::Capital},
    {'P', Kind::Capital}, {'W', Kind::Capital}, {'M', Kind::Capital}, {'H', Kind::Capital},
    {'z', Kind::Small},   {'V', Kind::Capital},
}};

// Placement of one character class in the 16 x 32 cell: ink rows, the horizontal squeeze applied
// to the face's proportions (the face is far wider than a 16-pixel cell allows), and the widest
// ink allowed, leaving a clear column on each side so neighbouring cells do not touch.
struct Placement {
    int top, bottom;
    double squeeze;
    int max_width;
    long embolden; // extra horizontal stroke width, 1/64 px, so squeezed hairlines survive the threshold
};

Placement placement(Kind k) {
    switch (k) {
    case Kind::Capital:
        return {6, 27, 0.62, 14, 40};
    case Kind::Digit:
        return {1, 30, 0.66, 14, 0};
    case Kind::Small:
        return {13, 27, 0.75, 14, 40};
    case Kind::Colon:
        return {6, 23, 1.0, 14, 0};
    case Kind::Stop:
        return {24, 27, 1.0, 14, 0};
    default:
        return {0, 0, 1.0, 0, 0};
    }
}

// v * num / den rounded to nearest (den > 0), in integers so every platform gives the same result.
// Off-curve control points may lie outside the bounding box, so v can be negative.
long scale_round(long v, long num, long den) {
    const long n = v * num * 2 + den;
    const long d = 2 * den;
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// Renders the outline of `ch` so that its thresholded ink fills exactly `target`.
Cell fit_outline(FT_Library lib, FT_Face face, char ch, Box target, long embolden) {
    check(FT_Load_Char(face, static_cast<unsigned char>(ch), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING),
          "FT_Load_Char");
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) fail(std::string("no outline for '") + ch + "'");
    FT_BBox bb;
    check(FT_Outline_Get_BBox(&face->glyph->outline, &bb), "FT_Outline_Get_BBox");
    if (bb.xMax <= bb.xMin || bb.yMax <= bb.yMin) fail(std::string("empty outline for '") + ch + "'");

    // Edges of the target box in 26.6 pixels, y up from the cell's bottom edge.
    const long x0 = target.left * 64L, x1 = (target.right + 1) * 64L;
    const long y0 = (kCellH - 1 - target.bottom) * 64L, y1 = (kCellH - target.top) * 64L;
    // How far each edge of the mapping reaches beyond the box, in 1/64 px: left, right, bottom, top.
    std::array<long, 4> grow{};

    for (int iter = 0; iter < 400; ++iter) {
        const long ax0 = x0 - grow[0], ax1 = x1 + grow[1], ay0 = y0 - grow[2], ay1 = y1 + grow[3];
        // Copy the unscaled outline and map its bounding box onto [ax0, ax1] x [ay0, ay1].
        FT_Outline ol;
        check(FT_Outline_New(lib, face->glyph->outline.n_points, face->glyph->outline.n_contours, &ol),
              "FT_Outline_New");
        check(FT_Outline_Copy(&face->glyph->outline, &ol), "FT_Outline_Copy");
        for (int i = 0; i < ol.n_points; ++i) {
            FT_Vector& p = ol.points[i];
            p.x = ax0 + scale_round(p.x - bb.xMin, ax1 - ax0, bb.xMax - bb.xMin);
            p.y = ay0 + scale_round(p.y - bb.yMin, ay1 - ay0, bb.yMax - bb.yMin);
        }
        if (embolden) check(FT_Outline_EmboldenXY(&ol, embolden, 0), "FT_Outline_EmboldenXY");
        std::array<unsigned char, kAsciiW * kCellH> gray{};
        FT_Bitmap bm;
        FT_Bitmap_Init(&bm);
        bm.rows = kCellH;
        bm.width = kAsciiW;
        bm.pitch = kAsciiW;
        bm.buffer = gray.data();
        bm.num_grays = 256;
        bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        check(FT_Outline_Get_Bitmap(lib, &ol, &bm), "FT_Outline_Get_Bitmap");
        FT_Outline_Done(lib, &ol);

        Cell c;
        c.w = kAsciiW;
        for (int y = 0; y < kCellH; ++y)
            for (int x = 0; x < kAsciiW; ++x)
                if (gray[static_cast<size_t>(y * kAsciiW + x)] >= 128) c.set(x, y);

        const Box got = ink_box(c);
        if (got == target) return c;
        // Widen the mapping on each side the ink does not yet reach; shrink where it overshoots.
        auto step = [](long& g, int reach) { g += reach > 0 ? 2 : (reach < 0 ? -2 : 0); };
        step(grow[0], got.left - target.left);
        step(grow[1], target.right - got.right);
        step(grow[2], got.bottom - target.bottom);
        step(grow[3], target.top - got.top);
    }
    fail(std::string("could not fit '") + ch + "' into its box");
}

Cell render_ascii(FT_Library lib, FT_Face face, AsciiGlyph g) {
    Cell c;
    c.w = kAsciiW;
    if (g.kind == Kind::Blank) return c;
    if (g.kind == Kind::Rule) {
        // The face's hyphen is a short bar several pixels thick; the minus sign of the value fields
        // is a one-pixel rule on row 16, columns 1 to 14, drawn directly.
        for (int x = 1; x <= 14; ++x)
            c.set(x, 16);
        return c;
    }
    const Placement pl = placement(g.kind);
    check(FT_Load_Char(face, static_cast<unsigned char>(g.ch), FT_LOAD_NO_SCALE), "FT_Load_Char");
    FT_BBox bb;
    check(FT_Outline_Get_BBox(&face->glyph->outline, &bb), "FT_Outline_Get_BBox");
    // Width follows from the height of the box, the face's proportions and the squeeze.
    const double scale = static_cast<double>(pl.bottom - pl.top + 1) / static_cast<double>(bb.yMax - bb.yMin);
    const double natural = static_cast<double>(bb.xMax - bb.xMin) * scale * pl.squeeze;
    // Even widths, so the ink sits exactly in the middle of the 16 columns.
    const int width = std::clamp(2 * static_cast<int>(std::lround(natural / 2)), 2, pl.max_width);
    const int left = (kAsciiW - width) / 2;
    return fit_outline(lib, face, g.ch, {left, left + width - 1, pl.top, pl.bottom}, pl.embolden);
}

// ---------------------------------------------------------------------------------------------
// Chinese glyphs

struct CjkGlyph {
    const char* utf8;
    uint32_t code;
};

// Table order of tfont3232.
const std::array<CjkGlyph, 29> kCjk{{
    {"函", 0x51FD}, {"数", 0x6570}, {"发", 0x53D1}, {"生", 0x751F}, {"器", 0x5668}, {"波", 0x6CE2},
    {"形", 0x5F62}, {"类", 0x7C7B}, {"型", 0x578B}, {"正", 0x6B63}, {"弦", 0x5F26}, {"上", 0x4E0A},
    {"升", 0x5347}, {"下", 0x4E0B}, {"降", 0x964D}, {"锯", 0x952F}, {"齿", 0x9F7F}, {"三", 0x4E09},
    {"角", 0x89D2}, {"方", 0x65B9}, {"频", 0x9891}, {"率", 0x7387}, {"占", 0x5360}, {"空", 0x7A7A},
    {"比", 0x6BD4}, {"峰", 0x5CF0}, {"值", 0x503C}, {"偏", 0x504F}, {"置", 0x7F6E},
}};

// The box the union of all Chinese glyphs is fitted into.
constexpr Box kCjkBox{1, 28, 2, 30};

// A glyph rendered at the current size, with its bitmap and its position relative to the pen.
struct Raster {
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<uint8_t> ink;
};

Raster raster_cjk(FT_Face face, uint32_t code) {
    const FT_UInt gi = FT_Get_Char_Index(face, code);
    if (gi == 0) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
        fail(std::string("Chinese face has no glyph for ") + name);
    }
    check(FT_Load_Glyph(face, gi, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO), "FT_Load_Glyph");
    check(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO), "FT_Render_Glyph");
    const FT_Bitmap& bm = face->glyph->bitmap;
    Raster r;
    r.left = face->glyph->bitmap_left;
    r.top = face->glyph->bitmap_top;
    r.width = static_cast<int>(bm.width);
    r.rows = static_cast<int>(bm.rows);
    r.ink.resize(static_cast<size_t>(r.width * r.rows));
    for (int y = 0; y < r.rows; ++y)
        for (int x = 0; x < r.width; ++x) {
            const unsigned char byte = bm.buffer[y * bm.pitch + x / 8];
            r.ink[static_cast<size_t>(y * r.width + x)] = (byte >> (7 - x % 8)) & 1;
        }
    return r;
}

std::vector<Cell> render_cjk(FT_Face face) {
    // Largest size (em in pixels, 1/4 px steps) whose union of ink fits the box, width first and
    // then height, so the box is filled both ways.
    struct Fit {
        std::vector<Raster> glyphs;
        Box uni; // union of the ink, relative to the pen, rows counted downwards
    };
    auto try_size = [&](long xs, long ys) {
        check(FT_Set_Char_Size(face, xs * 16, ys * 16, 72, 72), "FT_Set_Char_Size");
        Fit f{{}, {1 << 20, -(1 << 20), 1 << 20, -(1 << 20)}};
        for (const CjkGlyph& g : kCjk) {
            Raster r = raster_cjk(face, g.code);
            f.uni.left = std::min(f.uni.left, r.left);
            f.uni.right = std::max(f.uni.right, r.left + r.width - 1);
            f.uni.top = std::min(f.uni.top, -r.top);
            f.uni.bottom = std::max(f.uni.bottom, -r.top + r.rows - 1);
            f.glyphs.push_back(std::move(r));
        }
        return f;
    };
    const int box_w = kCjkBox.right - kCjkBox.left + 1, box_h = kCjkBox.bottom - kCjkBox.top + 1;
    auto fits_w = [&](const Fit& f) { return f.uni.right - f.uni.left + 1 <= box_w; };
    auto fits_h = [&](const Fit& f) { return f.uni.bottom - f.uni.top + 1 <= box_h; };
    long xs = 40 * 4, ys = 40 * 4;
    while (!fits_w(try_size(xs, ys)) && xs > 16 * 4)
        --xs;
    while (!fits_h(try_size(xs, ys)) && ys > 16 * 4)
        --ys;
    Fit f = try_size(xs, ys);
    if (!fits_w(f) || !fits_h(f)) fail("no size fits the Chinese glyphs into their box");

    // Centre the union in the box (whole pixels, so the hinted strokes stay on the grid).
    const int spare_x = box_w - (f.uni.right - f.uni.left + 1);
    const int spare_y = box_h - (f.uni.bottom - f.uni.top + 1);
    const int dx = kCjkBox.left + spare_x / 2 - f.uni.left;
    const int dy = kCjkBox.top + spare_y / 2 - f.uni.top;
    std::fprintf(stderr, "fontgen: Chinese size %.2f x %.2f px, ink union %dx%d\n", xs / 4.0, ys / 4.0,
                 f.uni.right - f.uni.left + 1, f.uni.bottom - f.uni.top + 1);

    std::vector<Cell> cells;
    for (const Raster& r : f.glyphs) {
        Cell c;
        c.w = kCjkW;
        for (int y = 0; y < r.rows; ++y)
            for (int x = 0; x < r.width; ++x)
                if (r.ink[static_cast<size_t>(y * r.width + x)]) {
                    const int cx = r.left + x + dx, cy = -r.top + y + dy;
                    if (cx < 0 || cx >= kCjkW || cy < 0 || cy >= kCellH) fail("Chinese glyph off its cell");
                    c.set(cx, cy);
                }
        cells.push_back(c);
    }
    return cells;
}

// ---------------------------------------------------------------------------------------------
// Output

std::vector<uint8_t> pack(const Cell& c) {
    std::vector<uint8_t> out;
    for (int y = 0; y < kCellH; ++y)
        for (int xb = 0; xb < c.w; xb += 8) {
            uint8_t byte = 0;
            for (int b = 0; b < 8; ++b)
                if (c.at(xb + b, y)) byte |= static_cast<uint8_t>(0x80 >> b);
            out.push_back(byte);
        }
    return out;
}

std::string hex(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

void write_record(std::ostream& os, const Cell& c, const std::string& name,
                  const std::vector<unsigned>& key) {
    const std::vector<uint8_t> bytes = pack(c);
    const int per_row = c.w / 8;
    os << "    // " << name << "\n";
    os << "    {{\n";
    for (int y = 0; y < kCellH; ++y) {
        os << "         ";
        for (int i = 0; i < per_row; ++i)
            os << hex(bytes[static_cast<size_t>(y * per_row + i)]) << ", ";
        os << "// ";
        for (int x = 0; x < c.w; ++x)
            os << (c.at(x, y) ? '#' : '.');
        os << "\n";
    }
    os << "     },\n     {";
    for (size_t i = 0; i < key.size(); ++i)
        os << (i ? ", " : "") << hex(key[i]);
    os << "}},\n";
}

std::string header_text(const std::vector<Cell>& ascii, const std::vector<Cell>& cjk,
                        const std::string& latin_name, const std::string& cjk_name) {
    std::ostringstream os;
    os << "// Glyph tables of the display: 16 x 32 ASCII cells and 32 x 32 Chinese cells.\n"
          "// Generated by tools/fontgen from "
       << latin_name << " and " << cjk_name
       << ".\n"
          "// Do not edit by hand: change the generator and rerun it.\n"
          "//\n"
          "// Bitmaps: 32 rows from the top, each row from the left; bit 7 of a byte is its\n"
          "// leftmost pixel, a set bit is ink. Keys: the character's bytes (the ASCII code,\n"
          "// or the three UTF-8 bytes), then 0.\n"
          "#pragma once\n"
          "\n"
          "typedef struct {\n"
          "    unsigned char Msk[64];\n"
          "    unsigned char Index[2];\n"
          "} typFNT_GB32_16;\n"
          "\n"
          "typedef struct {\n"
          "    unsigned char Msk[128];\n"
          "    unsigned char Index[4];\n"
          "} typFNT_GB32_32;\n"
          "\n"
          "static_assert(sizeof(typFNT_GB32_16) == 66, \"16 x 32 glyph record is bitmap then key\");\n"
          "static_assert(sizeof(typFNT_GB32_32) == 132, \"32 x 32 glyph record is bitmap then key\");\n"
          "\n"
          "// clang-format off\n"
          "inline constexpr typFNT_GB32_16 tfont3216[22] = {\n";
    for (size_t i = 0; i < kAscii.size(); ++i) {
        const char ch = kAscii[i].ch;
        std::string name = ch == ' ' ? "space" : std::string("'") + ch + "'";
        write_record(os, ascii[i], name, {static_cast<unsigned char>(ch), 0});
    }
    os << "};\n\ninline constexpr typFNT_GB32_32 tfont3232[29] = {\n";
    for (size_t i = 0; i < kCjk.size(); ++i) {
        const std::string_view u = kCjk[i].utf8;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(kCjk[i].code));
        write_record(os, cjk[i], std::string(u) + " " + code,
                     {static_cast<unsigned char>(u[0]), static_cast<unsigned char>(u[1]),
                      static_cast<unsigned char>(u[2]), 0});
    }
    os << "};\n// clang-format on\n";
    return os.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) fail("cannot write " + path);
}

// Proof sheet: every cell enlarged, ink black, background white with a faint grid per pixel and
// a grey border round each cell; ASCII cells on the first rows, Chinese cells below.
void write_sheet(const std::string& path, const std::vector<Cell>& ascii, const std::vector<Cell>& cjk) {
    constexpr int kZoom = 4, kGap = 12, kPerRowCjk = 10, kPerRowAscii = 11;
    const int cjk_pitch = kCjkW * kZoom + kGap, ascii_pitch = kAsciiW * kZoom + kGap;
    const int row_pitch = kCellH * kZoom + kGap;
    const int width = std::max(kPerRowCjk * cjk_pitch, kPerRowAscii * ascii_pitch) + kGap;
    const int ascii_rows = (static_cast<int>(ascii.size()) + kPerRowAscii - 1) / kPerRowAscii;
    const int cjk_rows = (static_cast<int>(cjk.size()) + kPerRowCjk - 1) / kPerRowCjk;
    const int height = (ascii_rows + cjk_rows) * row_pitch + 2 * kGap;
    std::vector<uint8_t> img(static_cast<size_t>(width * height), 255);
    auto put = [&](int x, int y, uint8_t v) { img[static_cast<size_t>(y * width + x)] = v; };

    auto draw = [&](const Cell& c, int ox, int oy) {
        for (int y = 0; y < kCellH; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int sy = 0; sy < kZoom; ++sy)
                    for (int sx = 0; sx < kZoom; ++sx) {
                        uint8_t v = 255;
                        if (c.at(x, y))
                            v = 0;
                        else if (sx == 0 || sy == 0)
                            v = 236;
                        put(ox + x * kZoom + sx, oy + y * kZoom + sy, v);
                    }
        // Cell border, just outside the cell.
        const int w = c.w * kZoom, h = kCellH * kZoom;
        for (int x = -1; x <= w; ++x)
            put(ox + x, oy - 1, 160), put(ox + x, oy + h, 160);
        for (int y = -1; y <= h; ++y)
            put(ox - 1, oy + y, 160), put(ox + w, oy + y, 160);
    };
    for (size_t i = 0; i < ascii.size(); ++i) {
        const int col = static_cast<int>(i) % kPerRowAscii, row = static_cast<int>(i) / kPerRowAscii;
        draw(ascii[i], kGap + col * ascii_pitch, kGap + row * row_pitch);
    }
    for (size_t i = 0; i < cjk.size(); ++i) {
        const int col = static_cast<int>(i) % kPerRowCjk, row = static_cast<int>(i) / kPerRowCjk;
        draw(cjk[i], kGap + col * cjk_pitch, kGap + kGap + (ascii_rows + row) * row_pitch);
    }

    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) fail("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) fail("libpng initialisation failed");
    if (setjmp(png_jmpbuf(png))) fail("libpng failed writing " + path);
    png_init_io(png, fp);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, &img[static_cast<size_t>(y * width)]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(fp) != 0) fail("cannot write " + path);
}

} // namespace

int main(int argc, char** argv) {
    std::string out_header, out_sheet;
    std::string latin_font = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
    std::string cjk_font = "/usr/share/fonts/truetype/arphic/uming.ttc";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) fail("missing value after " + std::string(arg));
        const std::string value = argv[++i];
        if (arg == "--out-header")
            out_header = value;
        else if (arg == "--out-sheet")
            out_sheet = value;
        else if (arg == "--latin-font")
            latin_font = value;
        else if (arg == "--cjk-font")
            cjk_font = value;
        else
            fail("unknown option " + std::string(arg));
    }
    if (out_header.empty() || out_sheet.empty())
        fail("usage: fontgen --out-header PATH --out-sheet PATH [--latin-font PATH] [--cjk-font PATH]");

    FT_Library lib;
    check(FT_Init_FreeType(&lib), "FT_Init_FreeType");
    FT_Face latin, cjk;
    if (FT_New_Face(lib, latin_font.c_str(), 0, &latin)) fail("cannot open " + latin_font);
    // Face 0 of the collection carries the mainland (simplified) forms.
    if (FT_New_Face(lib, cjk_font.c_str(), 0, &cjk)) fail("cannot open " + cjk_font);

    std::vector<Cell> ascii;
    for (const AsciiGlyph& g : kAscii)
        ascii.push_back(render_ascii(lib, latin, g));
    const std::vector<Cell> chinese = render_cjk(cjk);

    const std::string latin_name = std::string(latin->family_name) + " " + latin->style_name;
    const std::string cjk_name = std::string(cjk->family_name) + " " + cjk->style_name;
    write_file(out_header, header_text(ascii, chinese, latin_name, cjk_name));
    write_sheet(out_sheet, ascii, chinese);

    FT_Done_Face(cjk);
    FT_Done_Face(latin);
    FT_Done_FreeType(lib);
    return 0;
}
