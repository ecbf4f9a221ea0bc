#include "app/scope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <tuple>

#include "app/csv.h"
#include "app/raster.h"
#include "sim/models/png.h"

namespace sim::app {

namespace {

constexpr Rgb kBackground{10, 12, 16};
constexpr Rgb kPlotBackground{17, 21, 28};
constexpr Rgb kGrid{70, 78, 92};
constexpr Rgb kAxis{110, 120, 136};
constexpr Rgb kFrame{150, 158, 170};
constexpr Rgb kText{215, 220, 226};
constexpr Rgb kDim{140, 148, 160};
constexpr Rgb kDac{255, 214, 40};
constexpr Rgb kPwm{64, 200, 255};

constexpr int kDivX = 10, kDivY = 8;
constexpr int kLabelPx = 13, kFigurePx = 14;

// Smallest 1-2-5 volts per division (10 mV to 5 V) and a centre on a division line that keep
// [lo, hi] inside the graticule, a little clear of its edges. A flat trace gets 200 mV/div.
std::pair<double, double> fit_volts(double lo, double hi) {
    if (hi - lo < 0.02) {
        const double mid = (lo + hi) / 2;
        lo = mid - 0.5, hi = mid + 0.5;
    }
    constexpr double kSteps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
    constexpr double kHalf = kDivY / 2 - 0.2; // usable divisions either side of the centre
    for (const double step : kSteps) {
        const double centre = std::round((lo + hi) / 2 / step) * step;
        if (hi <= centre + kHalf * step && lo >= centre - kHalf * step) return {step, centre};
    }
    return {5.0, std::round((lo + hi) / 2 / 5.0) * 5.0};
}

// Decimals that show every multiple of step exactly (up to 6).
int decimals_for(double step) {
    for (int d = 0; d < 6; ++d) {
        const double scaled = step * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * scaled) return d;
    }
    return 6;
}

std::string fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct TimeUnit {
    const char* name;
    double ticks; // ticks per unit
};

TimeUnit time_unit(Tick span) {
    const double s = seconds(span);
    if (s >= 1.0) return {"s", 48e6};
    if (s >= 1e-3) return {"ms", 48e3};
    if (s >= 1e-6) return {"us", 48.0};
    return {"ns", 0.048};
}

using U128 = unsigned __int128;

// Column index in [0, w) of tick t in the window [t0, t1).
int column(Tick t, Tick t0, Tick t1, int w) {
    return static_cast<int>(static_cast<U128>(t - t0) * static_cast<unsigned>(w) / (t1 - t0));
}

void draw_grid(Canvas& c, int x, int y, int w, int h, int divs_y, bool centre_ticks) {
    c.fill(x, y, w, h, kPlotBackground);
    for (int i = 1; i < kDivX; ++i) {
        const int gx = x + i * w / kDivX;
        for (int gy = y + 1; gy < y + h; gy += 3)
            c.set(gx, gy, kGrid);
    }
    for (int j = 1; j < divs_y; ++j) {
        const int gy = y + j * h / divs_y;
        for (int gx = x + 1; gx < x + w; gx += 3)
            c.set(gx, gy, kGrid);
    }
    if (centre_ticks) { // minor ticks every fifth of a division on the centre lines
        const int cx = x + w / 2, cy = y + h / 2;
        for (int k = 1; k < kDivX * 5; ++k) {
            const int tx = x + k * w / (kDivX * 5);
            for (int d = -2; d <= 2; ++d)
                c.set(tx, cy + d, kAxis);
        }
        for (int k = 1; k < divs_y * 5; ++k) {
            const int ty = y + k * h / (divs_y * 5);
            for (int d = -2; d <= 2; ++d)
                c.set(cx + d, ty, kAxis);
        }
    }
    for (int gx = x; gx < x + w; ++gx)
        c.set(gx, y, kFrame), c.set(gx, y + h - 1, kFrame);
    for (int gy = y; gy < y + h; ++gy)
        c.set(x, gy, kFrame), c.set(x + w - 1, gy, kFrame);
}

// A vertical run of the trace in column x from row a to row b (either order), two pixels thick,
// clipped to rows [top, bottom).
void trace_span(Canvas& c, int x, int a, int b, int top, int bottom, Rgb colour) {
    if (a > b) std::swap(a, b);
    a = std::clamp(a, top, bottom - 1);
    b = std::clamp(b + 1, top, bottom - 1);
    for (int y = a; y <= b; ++y)
        c.set(x, y, colour);
}

void draw_dac(Canvas& c, const ScopeLayout& L, const std::vector<std::pair<Tick, double>>& samples) {
    const int w = L.plot_w;
    std::vector<double> lo(static_cast<std::size_t>(w), std::numeric_limits<double>::infinity());
    std::vector<double> hi(static_cast<std::size_t>(w), -std::numeric_limits<double>::infinity());
    const auto add = [&](int col, double v) {
        auto& l = lo[static_cast<std::size_t>(col)];
        auto& h = hi[static_cast<std::size_t>(col)];
        l = std::min(l, v), h = std::max(h, v);
    };
    auto it = std::upper_bound(samples.begin(), samples.end(), L.t0,
                               [](Tick t, const std::pair<Tick, double>& s) { return t < s.first; });
    bool held = it != samples.begin();
    double value = held ? std::prev(it)->second : 0.0;
    int col = 0;
    if (held) add(0, value);
    for (; it != samples.end() && it->first < L.t1; ++it) {
        if (std::isnan(it->second)) continue;
        const int next = column(it->first, L.t0, L.t1, w);
        if (held)
            for (int k = col + 1; k <= next; ++k)
                add(k, value);
        add(next, it->second);
        value = it->second;
        held = true;
        col = next;
    }
    if (held)
        for (int k = col + 1; k < w; ++k)
            add(k, value);
    for (int k = 0; k < w; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (lo[i] > hi[i]) continue;
        trace_span(c, L.plot_x + k, L.y_of(hi[i]), L.y_of(lo[i]), L.plot_y + 1, L.plot_y + L.plot_h - 1,
                   kDac);
    }
}

void draw_pwm(Canvas& c, const ScopeLayout& L, const std::vector<std::pair<Tick, bool>>& edges,
              bool initial) {
    const int w = L.plot_w;
    std::vector<uint8_t> seen(static_cast<std::size_t>(w), 0); // bit 0: low seen, bit 1: high seen
    bool level = initial;
    int col = 0;
    seen[0] = level ? 2 : 1;
    auto it = std::lower_bound(edges.begin(), edges.end(), L.t0,
                               [](const std::pair<Tick, bool>& e, Tick t) { return e.first < t; });
    for (; it != edges.end() && it->first < L.t1; ++it) {
        const int next = column(it->first, L.t0, L.t1, w);
        for (int k = col + 1; k <= next; ++k)
            seen[static_cast<std::size_t>(k)] |= level ? 2 : 1;
        level = it->second;
        seen[static_cast<std::size_t>(next)] |= level ? 2 : 1;
        col = next;
    }
    for (int k = col + 1; k < w; ++k)
        seen[static_cast<std::size_t>(k)] |= level ? 2 : 1;
    const int high = L.lane_row(true), low = L.lane_row(false);
    for (int k = 0; k < w; ++k) {
        const uint8_t s = seen[static_cast<std::size_t>(k)];
        trace_span(c, L.plot_x + k, (s & 2) ? high : low, (s & 1) ? low : high, L.lane_y + 1,
                   L.lane_y + L.lane_h - 1, kPwm);
    }
}

} // namespace

int ScopeLayout::x_of(Tick t) const {
    return plot_x + column(t, t0, t1, plot_w);
}

int ScopeLayout::y_of(double volts) const {
    const double div = (volts - volts_center) / volts_per_div;
    const double y = plot_y + plot_h / 2.0 - std::clamp(div, -1e4, 1e4) * plot_h / kDivY;
    return static_cast<int>(std::lround(y));
}

int ScopeLayout::lane_row(bool level) const {
    return level ? lane_y + 10 : lane_y + lane_h - 11;
}

bool render_scope(const ScopeData& data, ScopeImage& image, std::string* error) {
    if (data.t1 <= data.t0) {
        if (error) *error = "scope: empty time window";
        return false;
    }
    if (data.width < 320 || data.height < 240) {
        if (error) *error = "scope: the picture must be at least 320 x 240";
        return false;
    }
    // One face for every picture of the process: its glyphs stay cached.
    static TextRenderer font;
    static std::string font_error;
    if (!font.is_open() && font_error.empty()) font.open(kScopeFont, &font_error);
    if (!font.is_open()) {
        if (error) *error = font_error;
        return false;
    }
    const int W = data.width, H = data.height;

    ScopeLayout L;
    L.t0 = data.t0, L.t1 = data.t1;
    // The labels keep their sizes; the plot takes what they leave (840 x 320 and a 56-pixel lane in
    // the 960 x 540 picture), whole pixels per division.
    L.plot_x = 78, L.plot_y = 34;
    L.plot_w = (W - 120) / kDivX * kDivX;
    L.lane_h = static_cast<int>(std::lround(56.0 * H / 540));
    L.plot_h = (H - 164 - L.lane_h) / kDivY * kDivY;
    L.lane_y = L.plot_y + L.plot_h + 10;
    if (data.volts_per_div > 0) {
        L.volts_per_div = data.volts_per_div, L.volts_center = data.volts_center;
    } else {
        // Range of the levels shown: the one held at t0 and every sample inside the window.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = 0; i < data.dac_volts.size(); ++i) {
            const auto& [t, v] = data.dac_volts[i];
            const bool held_at_t0 =
                t <= data.t0 && (i + 1 == data.dac_volts.size() || data.dac_volts[i + 1].first > data.t0);
            if ((held_at_t0 || (t > data.t0 && t < data.t1)) && !std::isnan(v))
                lo = std::min(lo, v), hi = std::max(hi, v);
        }
        if (lo > hi) lo = hi = 0;
        std::tie(L.volts_per_div, L.volts_center) = fit_volts(lo, hi);
    }

    Canvas c(W, H, kBackground);
    draw_grid(c, L.plot_x, L.plot_y, L.plot_w, L.plot_h, kDivY, true);
    draw_grid(c, L.plot_x, L.lane_y, L.plot_w, L.lane_h, 1, false);
    draw_dac(c, L, data.dac_volts);
    draw_pwm(c, L, data.pwm_edges, data.pwm_initial);

    // Header: title, channel names, start time.
    const int head = 22;
    int x = 12;
    if (!data.title.empty()) x = font.draw(c, x, head, data.title, kText, kFigurePx) + 24;
    x = font.draw(c, x, head, "CH1 DAC socket [V]", kDac, kLabelPx) + 18;
    font.draw(c, x, head, "PWM pin [0/1]", kPwm, kLabelPx);
    const std::string start = "t0 = " + format_time_s(data.t0) + " s";
    font.draw(c, L.plot_x + L.plot_w - font.width(start, kLabelPx), head, start, kDim, kLabelPx);

    // Volt labels on the division lines.
    const int vdec = decimals_for(L.volts_per_div);
    for (int j = 0; j <= kDivY; ++j) {
        double v = L.volts_center + (kDivY / 2 - j) * L.volts_per_div;
        if (std::fabs(v) < L.volts_per_div * 1e-6) v = 0;
        const std::string label = fixed(v, vdec);
        const int y = L.plot_y + j * L.plot_h / kDivY;
        font.draw(c, L.plot_x - 8 - font.width(label, kLabelPx), y + 5, label, kDac, kLabelPx);
    }
    // Lane labels.
    font.draw(c, L.plot_x - 8 - font.width("1", kLabelPx), L.lane_row(true) + 5, "1", kPwm, kLabelPx);
    font.draw(c, L.plot_x - 8 - font.width("0", kLabelPx), L.lane_row(false) + 5, "0", kPwm, kLabelPx);
    font.draw(c, 12, L.lane_y + L.lane_h / 2 + 5, "PWM", kPwm, kLabelPx);

    // Time labels under the lane, relative to t0.
    const Tick span = data.t1 - data.t0;
    const TimeUnit unit = time_unit(span);
    const double div_units = static_cast<double>(span) / unit.ticks / kDivX;
    const int tdec = decimals_for(div_units);
    const int ty = L.lane_y + L.lane_h + 16;
    for (int i = 0; i <= kDivX; ++i) {
        const std::string label = fixed(i * div_units, tdec);
        const int gx = L.plot_x + i * L.plot_w / kDivX;
        int lx = gx - font.width(label, kLabelPx) / 2;
        if (i == kDivX) lx = std::min(lx, W - 4 - font.width(label, kLabelPx));
        font.draw(c, lx, ty, label, kDim, kLabelPx);
    }
    // Scale line.
    const int sy = ty + 20;
    const std::string vscale = "CH1 " + fixed(L.volts_per_div, vdec) + " V/div";
    const std::string tscale = fixed(div_units, tdec) + " " + unit.name + "/div";
    const std::string taxis = std::string("time since t0 [") + unit.name + "]";
    font.draw(c, L.plot_x, sy, vscale, kDac, kLabelPx);
    font.draw(c, L.plot_x + L.plot_w / 2 - font.width(tscale, kLabelPx) / 2, sy, tscale, kText, kLabelPx);
    font.draw(c, L.plot_x + L.plot_w - font.width(taxis, kLabelPx), sy, taxis, kDim, kLabelPx);

    // Measurement lines.
    int fy = sy + 22;
    for (const std::string& line : data.figures) {
        if (fy > H - 4) break;
        const Rgb colour = line.starts_with("DDS") ? kDac : line.starts_with("PWM") ? kPwm : kText;
        font.draw(c, 12, fy, line, colour, kFigurePx);
        fy += 18;
    }

    image.width = W;
    image.height = H;
    image.rgb = c.take();
    image.layout = L;
    return true;
}

bool render_scope_png(const std::string& path, const ScopeData& data, std::string* error) {
    ScopeImage image;
    if (!render_scope(data, image, error)) return false;
    return write_png_rgb(path, image.width, image.height, image.rgb.data(), 1, error);
}

} // namespace sim::app
