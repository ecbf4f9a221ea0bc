// The run engine of siggen-sim and siggen-emu: a session with the simulated generator that carries out steps
// in virtual time and writes their files (screenshots, snapshots, captures), the snapshot document, and the
// output figures measured from the simulated outputs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/app/scope.h"
#include "sim/app/script.h"
#include "sim/firmware/cpu_backend.h"
#include "sim/probes.h"
#include "sim/time.h"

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
};
OutputFigures measure_outputs(const Board& board, Tick end);

// Two lines for pictures: "DDS ..." (frequency, peak-to-peak, offset, sample rate) and "PWM ..."
// (frequency, duty).
std::vector<std::string> figure_lines(const OutputFigures& f);

// The board as it is now, with the firmware's state read through `cpu`: time (to the microsecond),
// settings, DAC buffer and measured outputs, panel text, fatal stop.
nlohmann::ordered_json snapshot_json(const CpuBackend& cpu);
// snapshot_json() as text, with amplitude and excursion in their shortest exact float form.
std::string snapshot_text(const CpuBackend& cpu);

// The panel glass as a PNG, every pixel repeated scale x scale times.
bool write_screenshot(const Board& board, const std::string& path, int scale, std::string* error);

// A scope picture of the DAC output and the PWM pin over [t0, t1) from the probes' history, with the
// figures measured at t1. Used by the window (a capture builds its own data as it records).
ScopeData scope_from_history(const Board& board, Tick t0, Tick t1);

// A step could not write its file.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SessionOptions {
    std::filesystem::path out_dir = "sim-out"; // created if missing
    int scale = 1;                             // of screenshots
    // How key steps press and release keys; by default the board's key lines directly (the window
    // turns them into its own keyboard events).
    std::function<void(Key, bool down)> drive_key;
};

// Steps on the board, in virtual time, with the firmware running on `cpu` (the host build by default).
// The caller powers the board on first (cpu().power_on()), then for each step:
// begin(), advance_to() up to the step's end (in one go or in pieces, as the window does), finish().
// Steps follow each other on the script's own clock: a step starts where the one before it ended, so
// the board running an instruction past a step's end (up to a few ticks) does not add up over a run.
class Session {
  public:
    Session(SessionOptions options, CpuBackend& cpu);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The CPU the firmware runs on.
    CpuBackend& cpu() const { return cpu_; }

    // Starts `step`; returns the tick at which it ends (its start for screenshot, snapshot, down, up).
    // Throws RunError when a file cannot be written.
    Tick begin(const Step& step);
    // Runs virtual time up to t, never past the end of the step in progress; a capture in progress
    // records what happens.
    void advance_to(Tick t);
    // Ends the step in progress once its end is reached: releases a pressed key, closes a capture.
    void finish();
    // begin, advance to the end, finish.
    void run(const Step& step);

    bool busy() const { return busy_; }
    Tick step_end() const { return end_; }
    // The path of a step's file inside the output directory; its parent directories are created.
    std::filesystem::path output_path(const std::string& file) const;
    // Every file written so far, in order.
    const std::vector<std::filesystem::path>& written() const { return written_; }

    class Capture; // a recording in progress (VCD, CSV or scope picture)

  private:
    void drive(Key k, bool down);

    SessionOptions options_;
    CpuBackend& cpu_;
    bool busy_ = false;
    Step step_;
    Tick end_ = 0;
    Tick clock_ = 0; // where the last step ended on the script's clock
    std::unique_ptr<Capture> capture_;
    std::vector<std::filesystem::path> written_;
};

} // namespace sim::app
