// The generator's outputs as measured from the board's probes: the figures over the last whole periods
// (snapshots, scope pictures, the window) and the traces of a stretch of history (the window's scope).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/scope.h"
#include "sim/board/board.h"
#include "sim/models/probes.h"
#include "sim/machine/time.h"

namespace sim::app {

// The two outputs measured over their last full periods before `end`:
// - DDS: the trailing run of DAC samples at one spacing (at most the last 4096 samples, so a 1 Hz
//   output looks back 40 s); in it the shortest period with which the latest samples repeat at least
//   twice, over as long a stretch as any period gives; the window is the whole periods of that stretch.
//   Without a repetition (a buffer rewritten within the last two periods) the window is the last 200
//   samples of the run and the frequency is 0; so it is for a constant output.
// - PWM: from the latest timing segment of the pin (the last retime) on, a window ending at `end`
//   that holds at least three rising edges if the segment is long enough; frequency and duty come
//   from the whole periods between its first and last rising edge.
struct OutputFigures {
    Tick dds_from = 0, dds_to = 0; // [from, to) of the DAC window; to is one tick past its last sample
    DacProbe::Measurement dds;
    Tick pwm_from = 0, pwm_to = 0;
    PwmProbe::Measurement pwm;

    // The PWM duty in percent over whole periods; nothing while the window holds no whole period (the
    // probe's duty is then only the share of high time).
    std::optional<double> pwm_duty() const;
};
OutputFigures measure_outputs(const Board& board, Tick end);
// A pin's signal measured as the PWM output is: from its latest segment on, whole periods before `end`
// (from: where the window starts).
void measure_pin(const PwmProbe& probe, Tick end, Tick& from, PwmProbe::Measurement& m);

// Two lines for pictures: "DDS ..." (frequency, peak-to-peak, offset, sample rate) and "PWM ..."
// (frequency, duty).
std::vector<std::string> figure_lines(const OutputFigures& f);

// A scope picture's data for the DAC output and the PWM pin over [t0, t1) from the probes' history,
// with the figures measured at t1 (the window's live scope; a capture builds its own as it records).
ScopeData scope_from_history(const Board& board, Tick t0, Tick t1);

} // namespace sim::app
