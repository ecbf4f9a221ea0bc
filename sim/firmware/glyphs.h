// The firmware's glyph tables (Core/Inc/font.h), as the panel reader matches cells against them.
#pragma once
#include "sim/models/panel_reader.h"

namespace sim {

const Glyphs& firmware_glyphs();

// A reader of the panel's text in the firmware's glyphs.
inline PanelReader firmware_text(const Panel& panel) {
    return PanelReader(panel, firmware_glyphs());
}
inline PanelReader firmware_text(const Panel::Glass& glass) {
    return PanelReader(glass, firmware_glyphs());
}

} // namespace sim
