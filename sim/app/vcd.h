// Value change dump (IEEE 1364 VCD) of board signals, for GTKWave or PulseView.
//
// Virtual time counts ticks of 1/48 us (20.833... ns), which no VCD timescale expresses exactly. The
// default timescale is 1 ps: every tick is written as the nearest whole picosecond (halves up), at
// most 0.5 ps from the true time, and distinct ticks stay distinct (they are 20833 ps or more apart).
// Coarser timescales are accepted; ticks that round to the same time then share a timestamp.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/time.h"

namespace sim::app {

class VcdWriter {
  public:
    // timescale: 1, 10 or 100 followed by s, ms, us, ns, ps or fs ("1ps", "10 ns"); anything else
    // throws std::invalid_argument. Times are written relative to `origin` (VCD time 0 is that tick).
    explicit VcdWriter(std::ostream& out, std::string_view timescale = "1ps", Tick origin = 0);

    // Declares a signal of `width` bits (1 to 64) and returns its id for change(). `scope` is a
    // dot-separated module path ("board.keys"; empty for the top level). Spaces in names become '_'.
    // Only before header().
    int add_wire(std::string scope, std::string name, int width);

    // Writes the declarations. Once, after the last add_wire().
    void header();

    // Value of signal `id` from tick t on. Calls come in time order (a tick earlier than the previous
    // call's, or than the origin, throws std::logic_error); a value equal to the signal's last one is
    // not written again. Scalars are written as 0/1, vectors as b<binary>. A value wider than the
    // signal throws std::invalid_argument.
    void change(Tick t, int id, uint64_t value);

    // Writes a closing timestamp at t so that viewers show the signals up to the end of the capture,
    // and flushes the stream.
    void finish(Tick t);

    // The VCD timestamp written for tick t.
    uint64_t time_of(Tick t) const;

  private:
    struct Wire {
        std::string scope, name, code;
        int width;
        uint64_t last = 0;
        bool written = false;
    };
    void stamp(Tick t);

    std::ostream& out_;
    std::string timescale_;
    uint64_t units_per_second_num_; // VCD units per second = num / den
    uint64_t units_per_second_den_;
    Tick origin_;
    std::vector<Wire> wires_;
    bool header_done_ = false;
    bool stamped_ = false;
    Tick last_tick_ = 0;
    uint64_t last_time_ = 0;
    std::string line_;
};

} // namespace sim::app
