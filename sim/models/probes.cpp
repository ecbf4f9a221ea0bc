#include "sim/models/probes.h"

#include <algorithm>

#include "sim/machine/machine.h"

namespace sim {

// ---- DAC output ----
DacProbe::DacProbe(unsigned capacity_log2) : mask_((std::size_t{1} << capacity_log2) - 1) {
    if (capacity_log2 == 0 || capacity_log2 > 30) fatal("DacProbe: capacity must be 2^1 to 2^30 samples");
}

void DacProbe::allocate() {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
    ticks_ = std::make_unique_for_overwrite<Tick[]>(mask_ + 1);
    codes_ = std::make_unique_for_overwrite<uint16_t[]>(mask_ + 1);
#else // (a C++ library without it, the browser build's: the same uninitialised arrays)
    ticks_.reset(new Tick[mask_ + 1]);
    codes_.reset(new uint16_t[mask_ + 1]);
#endif
}

DacProbe::Sample DacProbe::last() const {
    if (count_ == 0) return {0, 0};
    const std::size_t i = static_cast<std::size_t>(count_ - 1) & mask_;
    return {ticks_[i], codes_[i]};
}

std::pair<uint64_t, uint64_t> DacProbe::range(Tick from, Tick to) const {
    const uint64_t held = std::min<uint64_t>(count_, mask_ + 1);
    const uint64_t first = count_ - held;
    auto tick = [&](uint64_t n) { return ticks_[static_cast<std::size_t>(n) & mask_]; };
    // The first held sample at or after t (ticks are in order).
    auto lower = [&](Tick t) {
        uint64_t lo = first, hi = count_;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (tick(mid) < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    if (held == 0 || to <= from) return {first, first};
    return {lower(from), lower(to)};
}

std::vector<DacProbe::Sample> DacProbe::samples(Tick from, Tick to) const {
    auto [a, b] = range(from, to);
    std::vector<Sample> out;
    out.reserve(static_cast<std::size_t>(b - a));
    for (uint64_t n = a; n < b; ++n) {
        const std::size_t i = static_cast<std::size_t>(n) & mask_;
        out.push_back({ticks_[i], codes_[i]});
    }
    return out;
}

DacProbe::Measurement DacProbe::measure(Tick from, Tick to) const {
    Measurement m;
    auto [a, b] = range(from, to);
    const std::size_t n = static_cast<std::size_t>(b - a);
    m.samples = n;
    if (n == 0) return m;
    std::vector<uint16_t> codes(n);
    Tick prev = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(a + k) & mask_;
        codes[k] = codes_[i];
        if (k > 0) {
            const Tick d = ticks_[i] - prev;
            m.min_spacing = k == 1 ? d : std::min(m.min_spacing, d);
            m.max_spacing = std::max(m.max_spacing, d);
        }
        prev = ticks_[i];
    }
    const Tick t0 = ticks_[static_cast<std::size_t>(a) & mask_];
    if (n >= 2 && prev > t0)
        m.sample_rate = static_cast<double>(n - 1) * static_cast<double>(kTicksPerSecond) /
                        static_cast<double>(prev - t0);
    auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
    m.code_min = *lo;
    m.code_max = *hi;
    m.volts_min = socket_volts(m.code_max);
    m.volts_max = socket_volts(m.code_min);
    m.volts_pp = m.volts_max - m.volts_min;
    m.volts_offset = (m.volts_max + m.volts_min) / 2.0;
    if (m.code_min != m.code_max) {
        for (std::size_t p = 2; p <= n / 2; ++p) {
            if (std::equal(codes.begin() + static_cast<std::ptrdiff_t>(p), codes.end(), codes.begin())) {
                m.pattern = p;
                m.frequency = m.sample_rate / static_cast<double>(p);
                break;
            }
        }
    }
    return m;
}

// ---- PWM pin ----
namespace {
bool is_constant(const PwmProbe::Segment& s) {
    return s.compare == 0 || s.compare >= s.period;
}

// The second segment describes the same waveform as the first, continued.
bool continues(const PwmProbe::Segment& a, const PwmProbe::Segment& b) {
    if (is_constant(a) || is_constant(b))
        return is_constant(a) && is_constant(b) && (a.compare != 0) == (b.compare != 0);
    if (a.tpc != b.tpc || a.period != b.period || a.compare != b.compare) return false;
    const Tick p = a.period * a.tpc;
    return (a.phase + (b.start - a.start)) % p == b.phase % p;
}
} // namespace

void PwmProbe::append(const Segment& seg) {
    if (seg.period == 0 || seg.tpc == 0) fatal("PwmProbe: a segment needs a period and ticks per count");
    if (on_append) on_append(seg);
    if (!segments_.empty()) {
        if (seg.start < segments_.back().start) fatal("PwmProbe: segments must be appended in time order");
        if (seg.start == segments_.back().start) {
            segments_.pop_back();
            if (!segments_.empty() && continues(segments_.back(), seg)) return;
        } else if (continues(segments_.back(), seg)) {
            return;
        }
    }
    segments_.push_back(seg);
}

PwmProbe::Segment PwmProbe::continued(const Segment& s, Tick t) {
    Segment c = s;
    if (t > s.start) {
        c.phase = (s.phase + (t - s.start)) % (s.period * s.tpc);
        c.start = t;
    }
    return c;
}

bool PwmProbe::seg_level(const Segment& s, Tick t) {
    if (s.compare == 0) return false;
    if (s.compare >= s.period) return true;
    const Tick x = (s.phase + (t - s.start)) % (s.period * s.tpc);
    return x < s.compare * s.tpc;
}

std::size_t PwmProbe::segment_at(Tick t) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                               [](Tick v, const Segment& s) { return v < s.start; });
    if (it == segments_.begin()) return segments_.size();
    return static_cast<std::size_t>(it - segments_.begin()) - 1;
}

bool PwmProbe::level(Tick t) const {
    const std::size_t i = segment_at(t);
    return i < segments_.size() && seg_level(segments_[i], t);
}

template <class F> void PwmProbe::for_each_edge(Tick from, Tick to, F&& f) const {
    if (to <= from || segments_.empty()) return;
    bool prev = from > 0 && level(from - 1);
    std::size_t i = segment_at(from);
    if (i == segments_.size()) i = 0; // the window starts before the first segment (pin low until then)
    for (; i < segments_.size(); ++i) {
        const Segment& s = segments_[i];
        const Tick end = i + 1 < segments_.size() ? segments_[i + 1].start : kNever;
        const Tick lo = std::max(s.start, from), hi = std::min(end, to);
        if (lo >= hi) {
            if (s.start >= to) break;
            continue;
        }
        const bool at_lo = seg_level(s, lo);
        if (at_lo != prev) f(lo, at_lo);
        prev = at_lo;
        if (!is_constant(s)) {
            const Tick p = s.period * s.tpc, h = s.compare * s.tpc;
            Tick t = lo, pos = (s.phase + (lo - s.start)) % p;
            for (;;) {
                const bool high = pos < h;
                const Tick next = t + (high ? h - pos : p - pos);
                if (next >= hi) break;
                f(next, !high);
                t = next;
                pos = high ? h : 0;
            }
            prev = seg_level(s, hi - 1);
        }
        if (end >= to) break;
    }
}

std::vector<PwmProbe::Edge> PwmProbe::edges(Tick from, Tick to) const {
    std::vector<Edge> out;
    for_each_edge(from, to, [&](Tick t, bool l) { out.push_back({t, l}); });
    return out;
}

PwmProbe::Measurement PwmProbe::measure(Tick from, Tick to) const {
    Measurement m;
    if (to <= from) return m;
    bool cur = level(from);
    m.min_level = m.max_level = cur ? 1 : 0;
    Tick cur_t = from, high_window = 0;
    Tick first_rise = kNever, last_rise = kNever, last_fall = kNever;
    Tick high_since_first = 0, high_at_last_rise = 0;
    Tick high_pulses = 0, low_pulses = 0;
    uint64_t n_high = 0, n_low = 0;
    for_each_edge(from, to, [&](Tick t, bool l) {
        if (cur) {
            high_window += t - cur_t;
            if (first_rise != kNever) high_since_first += t - cur_t;
        }
        if (l) {
            ++m.rising;
            if (last_rise != kNever) {
                const Tick d = t - last_rise;
                m.period_min = m.rising == 2 ? d : std::min(m.period_min, d);
                m.period_max = std::max(m.period_max, d);
            }
            if (last_fall != kNever) low_pulses += t - last_fall, ++n_low;
            if (first_rise == kNever) first_rise = t;
            last_rise = t;
            high_at_last_rise = high_since_first;
        } else {
            ++m.falling;
            if (last_rise != kNever) high_pulses += t - last_rise, ++n_high;
            last_fall = t;
        }
        m.min_level = std::min(m.min_level, l ? 1 : 0);
        m.max_level = std::max(m.max_level, l ? 1 : 0);
        cur = l;
        cur_t = t;
    });
    if (cur) high_window += to - cur_t;
    const double tps = static_cast<double>(kTicksPerSecond);
    if (n_high) m.high_s = static_cast<double>(high_pulses) / static_cast<double>(n_high) / tps;
    if (n_low) m.low_s = static_cast<double>(low_pulses) / static_cast<double>(n_low) / tps;
    if (m.rising >= 2) {
        const double span = static_cast<double>(last_rise - first_rise);
        m.frequency = static_cast<double>(m.rising - 1) * tps / span;
        m.duty = 100.0 * static_cast<double>(high_at_last_rise) / span;
    } else {
        m.duty = 100.0 * static_cast<double>(high_window) / static_cast<double>(to - from);
    }
    return m;
}

} // namespace sim
