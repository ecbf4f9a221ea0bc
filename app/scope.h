// A scope picture of a capture: the DAC output (volts at the socket) over a 10 x 8 division
// graticule, the PWM pin in a lane of its own below, time and volt labels, and measurement lines.
// Text is drawn with FreeType from DejaVu Sans Mono, at the same sizes whatever the picture's size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/time.h"

namespace sim::app {

constexpr int kScopeWidth = 960;
constexpr int kScopeHeight = 540;
constexpr const char* kScopeFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

struct ScopeData {
    Tick t0 = 0, t1 = 0; // the window [t0, t1) spans the ten time divisions
    // Socket volts in time order; each value holds until the next sample. The last sample at or
    // before t0 gives the level at t0; before the first sample there is no trace.
    std::vector<std::pair<Tick, double>> dac_volts;
    // PWM level changes in time order: the level from that tick on. Changes before t0 are ignored;
    // pwm_initial is the level at t0.
    std::vector<std::pair<Tick, bool>> pwm_edges;
    bool pwm_initial = false;
    // Up to four lines under the plot; lines starting "DDS" or "PWM" take the trace colours.
    std::vector<std::string> figures;
    std::string title;        // top left, e.g. the file name
    double volts_per_div = 0; // 0: the smallest 1-2-5 step that fits the trace in the window
    double volts_center = 0;  // the level of the centre line, when volts_per_div is given
    int width = kScopeWidth, height = kScopeHeight; // of the picture, at least 320 x 240
};

// Where things are in the picture, for callers that draw on it or check it.
struct ScopeLayout {
    int plot_x = 0, plot_y = 0, plot_w = 0, plot_h = 0; // DAC graticule, 10 x 8 divisions
    int lane_y = 0, lane_h = 0;                         // PWM lane, same columns as the graticule
    double volts_per_div = 0, volts_center = 0;
    Tick t0 = 0, t1 = 0;

    int x_of(Tick t) const;       // column of tick t (t in [t0, t1))
    int y_of(double volts) const; // row of a level (may lie outside the graticule)
    int lane_row(bool level) const;
};

struct ScopeImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // RGB888, top row first
    ScopeLayout layout;
};

// Renders `data` into `image`. Returns false with a message on an empty window or a missing font.
bool render_scope(const ScopeData& data, ScopeImage& image, std::string* error);

// render_scope, then write_png_rgb to `path`.
bool render_scope_png(const std::string& path, const ScopeData& data, std::string* error);

} // namespace sim::app
