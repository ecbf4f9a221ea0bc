// Probes of the two signal outputs: the DAC channel 1 output (time-stamped codes and the socket
// voltage behind the analog stage) and the PWM pin (timing segments from which its edges follow).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "sim/machine/time.h"

namespace sim {

// DAC output pin for a 12-bit code, with the output buffer on and VDDA = 3.3 V.
constexpr double dac_pin_volts(uint32_t code) {
    return static_cast<double>(code) * 3.3 / 4096.0;
}

// Voltage at the output socket: the analog stage inverts around code 2110 and amplifies by 2.429.
constexpr double socket_volts(double code) {
    return (2110.0 - code) * 3.3 / 4096.0 * 2.429;
}

// The codes DAC channel 1 converted, with the tick of each conversion. Keeps the last 2^capacity_log2
// samples in a ring; older ones are dropped (count() still counts them).
class DacProbe {
  public:
    struct Sample {
        Tick t;
        uint16_t code;
        bool operator==(const Sample&) const = default;
    };

    // Over a window of samples. The output frequency is measured from the codes themselves: the
    // shortest repetition of the code sequence (at least two repetitions in the window), divided into
    // the measured sample rate. A constant output, or one whose codes do not repeat, has frequency 0.
    struct Measurement {
        std::size_t samples = 0;
        double sample_rate = 0;                // samples per second, first to last sample of the window
        Tick min_spacing = 0, max_spacing = 0; // ticks between consecutive samples
        std::size_t pattern = 0;               // samples per repetition of the code sequence (0: none)
        double frequency = 0;                  // sample_rate / pattern
        uint16_t code_min = 0, code_max = 0;
        double volts_min = 0, volts_max = 0;   // socket volts (the highest code gives the lowest volts)
        double volts_pp = 0, volts_offset = 0; // peak to peak, and the mean of min and max
    };

    explicit DacProbe(unsigned capacity_log2 = 21);

    // One conversion at tick t (ticks never decrease).
    void record(Tick t, uint16_t code) {
        if (count_ >= room_until_) [[unlikely]]
            make_room(count_ + 1);
        if (!ticks_) allocate();
        const std::size_t i = static_cast<std::size_t>(count_) & mask_;
        ticks_[i] = t;
        codes_[i] = code;
        ++count_;
        if (sink) sink(t, code);
    }

    // n conversions at t, t + period, ...: the k-th of code_at(k). (The DAC's stream of samples, in one
    // loop without a call per sample while no sink is set.)
    template <class F> void record_run(Tick t, Tick period, uint64_t n, F code_at) {
        if (sink) {
            for (uint64_t k = 0; k < n; ++k, t += period)
                record(t, code_at(k));
            return;
        }
        if (count_ + n > room_until_) [[unlikely]]
            make_room(count_ + n);
        if (!ticks_) allocate();
        Tick* const ticks = ticks_.get();
        uint16_t* const codes = codes_.get();
        const std::size_t mask = mask_;
        std::size_t i = static_cast<std::size_t>(count_);
        for (uint64_t k = 0; k < n; ++k, t += period, ++i) {
            ticks[i & mask] = t;
            codes[i & mask] = code_at(k);
        }
        count_ += n;
    }

    uint64_t count() const { return count_; } // conversions recorded since the start
    std::size_t capacity() const { return mask_ + 1; }
    bool empty() const { return count_ == 0; }
    Sample last() const; // the latest conversion ({0, 0} before the first)
    // The samples still held whose tick lies in [from, to), in time order.
    std::vector<Sample> samples(Tick from, Tick to) const;
    Measurement measure(Tick from, Tick to) const;
    void clear() {
        count_ = 0;
        room_until_ = 0; // (a reader is asked again)
    }
    // Conversions number `first` to `last` - 1 (counted from the start, as count()), all still held
    // (count() - first <= capacity()), copied out in order.
    Tick tick_at(uint64_t n) const { return ticks_[static_cast<std::size_t>(n) & mask_]; }
    void copy(uint64_t first, uint64_t last, Tick* ticks, uint16_t* codes) const {
        while (first < last) {
            const std::size_t i = static_cast<std::size_t>(first) & mask_;
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(last - first), mask_ + 1 - i);
            std::memcpy(ticks, &ticks_[i], n * sizeof(Tick));
            std::memcpy(codes, &codes_[i], n * sizeof(uint16_t));
            ticks += n;
            codes += n;
            first += n;
        }
    }

    // Conversions from number `first` on, as far as they lie in one piece of the ring (at least one,
    // while `first` is held).
    const Tick* ticks_from(uint64_t first) const { return &ticks_[static_cast<std::size_t>(first) & mask_]; }
    const uint16_t* codes_from(uint64_t first) const {
        return &codes_[static_cast<std::size_t>(first) & mask_];
    }
    std::size_t contiguous_from(uint64_t first) const {
        return mask_ + 1 - (static_cast<std::size_t>(first) & mask_);
    }

    // Every conversion as it happens, for captures of any length (VCD, CSV, scope plots).
    std::function<void(Tick, uint16_t)> sink;

    // A reader on another thread that reads the conversions in the ring where they are (a capture's
    // writer): before recording conversion number n - 1, which takes the place of number
    // n - 1 - capacity(), the probe calls room(n). It returns once the reader is done with the
    // conversions that would be overwritten, or holds none it will let go of, with the count up to which
    // the probe may record without asking again. One reader at a time; none: no one is asked.
    void set_reader(std::function<uint64_t(uint64_t)> room) {
        room_ = std::move(room);
        room_until_ = 0;
    }

  private:
    void allocate();
    void make_room(uint64_t n) { room_until_ = room_ ? room_(n) : ~uint64_t{0}; }
    // Index range [first, last) of the held samples with ticks in [from, to), as absolute counts.
    std::pair<uint64_t, uint64_t> range(Tick from, Tick to) const;

    std::size_t mask_;
    std::unique_ptr<Tick[]> ticks_;
    std::unique_ptr<uint16_t[]> codes_;
    uint64_t count_ = 0;
    uint64_t room_until_ = ~uint64_t{0}; // recording up to this count needs no word with the reader
    std::function<uint64_t(uint64_t)> room_;
};

// The PWM pin as a list of timing segments. A segment holds from its start until the next one:
// the counter is `phase` ticks into its period at `start`, counts one step every `tpc` ticks, wraps
// after `period` counts, and the pin is high while the count is below `compare` (PWM mode 1). A
// constant level is a segment with compare 0 (low) or compare >= period (high).
class PwmProbe {
  public:
    struct Segment {
        Tick start = 0;
        Tick phase = 0;      // ticks since the counter was last 0, at `start`
        Tick tpc = 1;        // ticks per count
        uint64_t period = 1; // counts per period
        uint64_t compare = 0;
        bool operator==(const Segment&) const = default;
    };
    struct Edge {
        Tick t;
        bool level; // the level from t on
        bool operator==(const Edge&) const = default;
    };
    // Over a window [from, to). Frequency and duty come from the rising edges: n periods between the
    // first and the last rising edge in the window. With fewer than two rising edges the frequency is
    // 0 and the duty is the share of the window spent high.
    struct Measurement {
        uint64_t rising = 0, falling = 0;
        double frequency = 0;                // Hz
        double duty = 0;                     // percent of the time high
        double high_s = 0, low_s = 0;        // mean high and low pulse lengths (complete pulses), seconds
        Tick period_min = 0, period_max = 0; // ticks between consecutive rising edges
        int min_level = 0, max_level = 0;
    };

    static Segment constant(Tick start, bool level) { return {start, 0, 1, 1, level ? 1u : 0u}; }

    // Appends the timing from seg.start on. A segment that continues the current waveform unchanged is
    // dropped; one at the same start as the last replaces it.
    void append(const Segment& seg);
    const std::vector<Segment>& segments() const { return segments_; }

    bool level(Tick t) const;
    std::vector<Edge> edges(Tick from, Tick to) const;
    Measurement measure(Tick from, Tick to) const;

    // Told of every segment appended, before it is taken (or dropped as continuing the last): the board
    // hands a timer channel's segments on to the pins that carry it.
    std::function<void(const Segment&)> on_append;
    // The segment holding t continued as one that starts at t (t not before its start).
    static Segment continued(const Segment& s, Tick t);

  private:
    // Calls f(t, level) for every level change in (from, to), in time order.
    template <class F> void for_each_edge(Tick from, Tick to, F&& f) const;
    static bool seg_level(const Segment& s, Tick t);
    std::size_t segment_at(Tick t) const; // index of the segment holding t; size() if before the first

    std::vector<Segment> segments_;
};

} // namespace sim
