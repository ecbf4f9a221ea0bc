// The panel's glass inside a picture (a screenshot, a window shot) and its text as the snapshot gives it.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/glyphs.h"
#include "sim/models/panel.h"
#include "png_file.h"

namespace support {

// The panel glass shown in `img` from (x, y), `scale` image pixels per glass pixel (the top-left one of
// each block is taken).
inline sim::Panel::Glass glass_from(const Image& img, int x, int y, int scale) {
    sim::Panel::Glass g{};
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 240; ++c) {
            const uint8_t* p = img.at(x + c * scale, y + r * scale);
            std::copy(p, p + 3, &g[static_cast<std::size_t>(r * 240 + c) * 3]);
        }
    return g;
}

// The text rows of a glass, in the snapshot's form.
inline nlohmann::json rows_of(const sim::Panel::Glass& g) {
    nlohmann::json rows = nlohmann::json::array();
    const sim::PanelReader reader = sim::firmware_text(g);
    for (const int y : {10, 50, 90, 130, 170})
        for (const auto& run : reader.row(y))
            rows.push_back({{"x", run.x},
                            {"y", run.y},
                            {"text", run.text},
                            {"fg", sim::rgb565_hex(run.fg)},
                            {"bg", sim::rgb565_hex(run.bg)}});
    return rows;
}

} // namespace support
