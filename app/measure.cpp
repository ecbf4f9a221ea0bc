#include "app/measure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace sim::app {

namespace {

constexpr std::size_t kDdsLookback = 4096; // samples at most in the DDS window
constexpr std::size_t kDdsFallback = 200;  // samples in the window when nothing repeats
constexpr uint64_t kPwmRisingWanted = 3;   // two whole periods

void measure_dds(const Board& board, Tick end, OutputFigures& f) {
    const DacProbe& probe = board.dac_probe();
    f.dds_from = f.dds_to = end;
    if (probe.empty()) return;
    // The latest samples: a window doubling back from `end` until it holds enough or reaches time 0.
    std::vector<DacProbe::Sample> s;
    for (Tick w = ms(1);; w *= 2) {
        const Tick from = end > w ? end - w : 0;
        s = probe.samples(from, end + 1);
        if (s.size() >= kDdsLookback || from == 0) break;
    }
    if (s.empty()) return;
    if (s.size() > kDdsLookback) s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(kDdsLookback));

    // The trailing run at the last sample spacing: one setting of the sample clock.
    std::size_t first = s.size() - 1;
    if (s.size() >= 2) {
        const Tick spacing = s.back().t - s[s.size() - 2].t;
        first = s.size() - 2;
        while (first > 0 && s[first].t - s[first - 1].t == spacing)
            --first;
    }
    const std::size_t n = s.size() - first;
    const auto code = [&](std::size_t i) { return s[first + i].code; }; // i in [0, n)
    // For each candidate period p, the length of the longest suffix that repeats with period p. The
    // period is the shortest p that repeats at least twice and whose suffix is as long as any (within p):
    // a constant stretch repeats with any small p, but only for its own length.
    std::vector<std::size_t> suffix(n / 2 + 1, 0);
    std::size_t longest = 0;
    for (std::size_t p = 2; 2 * p <= n; ++p) {
        std::size_t i = n - p;
        while (i > 0 && code(i - 1) == code(i - 1 + p))
            --i;
        suffix[p] = n - i;
        if (suffix[p] >= 2 * p) longest = std::max(longest, suffix[p]);
    }
    std::size_t period = 0;
    for (std::size_t p = 2; 2 * p <= n && !period; ++p)
        if (suffix[p] >= 2 * p && suffix[p] + p > longest) period = p;
    std::size_t start = n - std::min(n, kDdsFallback);
    if (period) start = n - suffix[period] / period * period;
    f.dds_from = s[first + start].t;
    f.dds_to = s.back().t + 1;
    f.dds = probe.measure(f.dds_from, f.dds_to);
}

} // namespace

void measure_pin(const PwmProbe& probe, Tick end, Tick& from_out, PwmProbe::Measurement& m) {
    // The latest segment that has begun by `end`: the pin's timing since the last retime.
    Tick seg_start = 0;
    const auto& segs = probe.segments();
    for (auto it = segs.rbegin(); it != segs.rend(); ++it)
        if (it->start <= end) {
            seg_start = it->start;
            break;
        }
    for (Tick w = ms(1);; w *= 2) {
        Tick from = end > w ? end - w : 0;
        if (from < seg_start) from = seg_start;
        m = probe.measure(from, end);
        from_out = from;
        if (m.rising >= kPwmRisingWanted || from == seg_start) break;
    }
}

namespace {

void measure_pwm(const Board& board, Tick end, OutputFigures& f) {
    measure_pin(board.pwm_probe(), end, f.pwm_from, f.pwm);
    f.pwm_to = end;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

std::string rate_text(double r) {
    if (r >= 1e6) return format("%.3f MS/s", r / 1e6);
    if (r >= 1e3) return format("%.3f kS/s", r / 1e3);
    return format("%.3f S/s", r);
}

} // namespace

std::optional<double> OutputFigures::pwm_duty() const {
    if (pwm.frequency > 0) return pwm.duty;
    return std::nullopt;
}

OutputFigures measure_outputs(const Board& board, Tick end) {
    OutputFigures f;
    measure_dds(board, end, f);
    measure_pwm(board, end, f);
    return f;
}

std::vector<std::string> figure_lines(const OutputFigures& f) {
    std::vector<std::string> lines;
    const DacProbe::Measurement& d = f.dds;
    if (d.samples == 0) {
        lines.push_back("DDS  no DAC samples");
    } else {
        const std::string freq = d.frequency > 0 ? format("%.3f Hz", d.frequency) : std::string("no period");
        lines.push_back(format("DDS  %s   %.3f Vpp   offset %+.3f V   %s", freq.c_str(), d.volts_pp,
                               d.volts_offset, rate_text(d.sample_rate).c_str()));
    }
    const PwmProbe::Measurement& p = f.pwm;
    if (const auto duty = f.pwm_duty())
        lines.push_back(format("PWM  %.3f Hz   duty %.2f %%", p.frequency, *duty));
    else
        lines.push_back(format("PWM  no period   high %.1f %% of the time", p.duty));
    return lines;
}

ScopeData scope_from_history(const Board& board, Tick t0, Tick t1) {
    ScopeData d;
    d.t0 = t0;
    d.t1 = t1;
    const DacProbe& dac = board.dac_probe();
    // From the last sample before t0, which gives the level at t0.
    Tick back = ms(1);
    std::vector<DacProbe::Sample> s;
    for (;;) {
        const Tick from = t0 > back ? t0 - back : 0;
        s = dac.samples(from, t1);
        if (from == 0 || (!s.empty() && s.front().t <= t0)) break;
        back *= 4;
    }
    d.dac_volts.reserve(s.size());
    for (const auto& x : s)
        d.dac_volts.emplace_back(x.t, socket_volts(x.code));
    const PwmProbe& pwm = board.pwm_probe();
    d.pwm_initial = pwm.level(t0);
    for (const auto& e : pwm.edges(t0, t1))
        d.pwm_edges.emplace_back(e.t, e.level);
    d.figures = figure_lines(measure_outputs(board, t1));
    return d;
}

} // namespace sim::app
