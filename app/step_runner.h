// Carries out the steps of a script on the board, in virtual time, and writes their files
// (screenshots, snapshots, captures). The scripted run and the window both drive it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/capture.h"
#include "app/outfile.h"
#include "app/script.h"
#include "sim/board/cpu_backend.h"
#include "sim/machine/time.h"

namespace sim::app {

struct StepRunnerOptions {
    std::filesystem::path out_dir = "sim-out"; // created if missing
    int scale = 1;                             // of screenshots
    // How key steps press and release keys; by default the board's key lines directly (the window
    // turns them into its own keyboard events).
    std::function<void(Key, bool down)> drive_key;
    // Asked between slices of virtual time: true stops advance_to() at once (a signal, a closed window).
    std::function<bool()> stop_requested;
    // Timescale of VCD captures (VcdWriter: "10ns" keeps every tick, "1ps" is within 0.5 ps of it).
    std::string vcd_timescale = "10ns";
    // Called with each file as soon as it is whole (the front end lists it at once, for a pipe too).
    std::function<void(const std::filesystem::path&)> on_written;
    // How VCD and CSV captures write their files (on threads of their own where there are threads).
    CaptureWriting capture_writing = kDefaultCaptureWriting;
    // The bytes USART1 sends, from power-on: into this file below out_dir (empty: none), and to
    // stderr as they arrive.
    std::string uart_file;
    bool uart_stderr = false;
};

// Steps on the board, in virtual time, with the firmware running on `cpu`.
// The caller powers the board on first (cpu().power_on()), then for each step:
// begin(), advance_to() up to the step's end (in one go or in pieces, as the window does), finish().
// Steps follow each other on the script's own clock: a step starts where the one before it ended, so
// the board running an instruction past a step's end (up to a few ticks) does not add up over a run.
class StepRunner {
  public:
    StepRunner(StepRunnerOptions options, CpuBackend& cpu);
    ~StepRunner();
    StepRunner(const StepRunner&) = delete;
    StepRunner& operator=(const StepRunner&) = delete;

    // The CPU the firmware runs on.
    CpuBackend& cpu() const { return cpu_; }

    // Starts `step`; returns the tick at which it ends (its start for screenshot, snapshot, down, up).
    // Throws RunError when a file cannot be written.
    Tick begin(const Step& step);
    // Runs virtual time up to t, never past the end of the step in progress, in slices of at most
    // 50 ms; a capture in progress streams what happens to its file. Returns false, at the end of a
    // slice, when stop_requested() says so. Returns true before t while a debugger holds the core
    // (cpu().halted(): the window goes on drawing, a stop request is seen).
    bool advance_to(Tick t);
    // Ends the step in progress once its end is reached: releases a pressed key, closes a capture.
    void finish();
    // begin, advance to the end, finish; false when stopped on the way (the step is left in progress).
    bool run(const Step& step);
    // Ends the step in progress now, before its end (the run was interrupted, or the window closed): a
    // capture is closed with whole records up to the current virtual time and listed as written; the
    // key of a press step is released. Throws RunError if that file cannot be written. Nothing
    // without a step in progress.
    void stop_now();

    bool busy() const { return busy_; }
    // A capture step is in progress (it records from the board's probes).
    bool capturing() const { return capture_ != nullptr; }
    Tick step_end() const { return end_; }
    // The path of a step's file inside the output directory; its parent directories are created.
    std::filesystem::path output_path(const std::string& file) const;
    // Every file written so far, in order.
    const std::vector<std::filesystem::path>& written() const { return written_; }
    // Lists a file written by the caller (the window's pictures) with the steps' files.
    void add_written(const std::filesystem::path& path);

  private:
    void drive(Key k, bool down);
    // Opens a file the UART's bytes go to from now on (the uart step, --uart).
    void add_uart_file(const std::string& file);
    void listen_uart();

  public:
    // Closes the UART's files and lists them (at the end of the run; the destructor does it too).
    // Throws RunError when one could not be written.
    void end_uart();

  private:
    void check_uart() const;

    StepRunnerOptions options_;
    CpuBackend& cpu_;
    bool busy_ = false;
    Step step_;
    Tick end_ = 0;
    Tick clock_ = 0; // where the last step ended on the script's clock
    std::unique_ptr<Capture> capture_;
    std::vector<std::filesystem::path> written_;
    // The UART's bytes: the files they go to, and whether writing one failed.
    struct UartFile {
        std::filesystem::path path;
        std::FILE* f;
    };
    std::vector<UartFile> uart_files_;
    int uart_listener_ = 0;
    std::string uart_error_;
};

} // namespace sim::app
