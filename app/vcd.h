// Value change dump (IEEE 1364 VCD) of board signals, for GTKWave, PulseView and sigrok-cli.
//
// Virtual time counts ticks of 1/48 us (20.833... ns), which no VCD timescale expresses exactly. Each
// tick is written as the nearest whole unit of the timescale (halves up). The default, 10 ns, keeps
// every tick distinct and recoverable (tick = the nearest whole number to time * 0.48) while sigrok,
// which samples the file at one sample per unit, reads it at 100 MHz; 1 ps puts every tick within
// 0.5 ps of its true time. Coarser timescales are accepted; ticks that round to the same time then
// share a timestamp.
//
// Signals are 1-bit wires, vectors of up to 64 bits (GTKWave reads them; sigrok 0.5 refuses a file
// that has any), and real variables (GTKWave draws them as analog traces; sigrok skips them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/time.h"

namespace sim::app {

// The decimal digits of v at p (at most 20); returns the end.
char* put_decimal(char* p, uint64_t v);

// The program named in every VCD's $version: the front end sets its own name (siggen-sim, siggen-emu).
void set_vcd_program(std::string name);

class VcdWriter {
  public:
    // Text is appended to `out`; the caller drains it as it grows (clearing it is fine between calls).
    // timescale: 1, 10 or 100 followed by s, ms, us, ns, ps or fs ("1ps", "10 ns"); anything else
    // throws std::invalid_argument. Times are written relative to `origin` (VCD time 0 is that tick).
    explicit VcdWriter(std::string& out, std::string_view timescale = kDefaultTimescale, Tick origin = 0);

    static constexpr std::string_view kDefaultTimescale = "10ns";

    // Declares a signal of `width` bits (1 to 64) and returns its id for change(). `scope` is a
    // dot-separated module path ("board.keys"; empty for the top level). Spaces in names become '_'.
    // Only before header().
    int add_wire(std::string scope, std::string name, int width);
    // Declares a real variable whose values are whole numbers (written as "r2110"); any uint64_t.
    int add_real(std::string scope, std::string name);

    // Writes the declarations. Once, after the last add_wire().
    void header();

    // Value of signal `id` from tick t on. Calls come in time order (a tick earlier than the previous
    // call's, or than the origin, throws std::logic_error); a value equal to the signal's last one is
    // not written again. Scalars are written as 0/1, vectors as b<binary>, reals as r<decimal>. A
    // value wider than a wire throws std::invalid_argument.
    void change(Tick t, int id, uint64_t value);

    // Writes a closing timestamp at t so that viewers show the signals up to the end of the capture.
    void finish(Tick t);

    // The VCD timestamp written for tick t.
    uint64_t time_of(Tick t) const;
    const std::string& timescale() const { return timescale_; }

    // For writers that format changes themselves (the streamed captures), the same text:
    // the timestamp of tick t is floor(((t - origin) * 2 * num + den) / (2 * den)), computed in 64 bits
    // while t - origin is below fast_limit();
    uint64_t units_num() const { return num_; }
    uint64_t units_den() const { return den_; }
    Tick fast_limit() const { return fast_limit_; }
    Tick origin() const { return origin_; }
    // the identifier code and width of a signal;
    const std::string& code(int id) const { return wires_.at(static_cast<std::size_t>(id)).code; }
    int width(int id) const { return wires_.at(static_cast<std::size_t>(id)).width; }
    // the value text of a change of a signal of `width` ("1", "b101 ", "r2110 "; without the code), at
    // p, returning its end (at most 66 bytes); throws std::invalid_argument, as change() does, for a
    // value wider than the wire.
    static char* put_value(char* p, int width, uint64_t value, const std::string& name);

  private:
    struct Wire {
        std::string scope, name, code;
        int width; // 0: real
        uint64_t last = 0;
        bool written = false;
        char code_text[4] = {}; // the code, for the hot path (94^4 wires at most)
        uint8_t code_size = 0;
    };
    void stamp(Tick t);
    char* stamp(char* p, Tick t);
    int add(std::string scope, std::string name, int width);

    std::string& out_;
    std::string timescale_;
    uint64_t num_, den_; // VCD units per tick = num / den, reduced
    Tick fast_limit_;    // below this many ticks from the origin, time_of() fits 64 bits
    Tick origin_;
    std::vector<Wire> wires_;
    bool header_done_ = false;
    bool stamped_ = false;
    Tick last_tick_ = 0;
    uint64_t last_time_ = 0;
};

} // namespace sim::app
