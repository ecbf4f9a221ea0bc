// The front end of siggen-sim and siggen-emu: options, steps, the scripted run or the window, the
// files written, interruption and the exit status. Each program's small main says which CPU runs the
// firmware and adds the options only it has.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/run_outcome.h"
#include "sim/board/cpu_backend.h"

namespace sim::app {

class StepRunner;

// The front end's own options, for the program's CPU.
struct FrontEndRun {
    std::filesystem::path out_dir; // --out
    int scale = 1;                 // --scale
    bool window = false;           // --window
};

struct FrontEndProgram {
    const char* name = "siggen-sim";
    const char* summary = ""; // the first line of --help
    // Adds the program's own options (and their help) to the parser.
    std::function<void(CLI::App&)> add_options;
    // After parsing, before anything is simulated: what is wrong with the program's own options, if
    // anything (exit status 2).
    std::function<std::optional<std::string>()> check_options;
    // True when the program has a run to do without steps or a window (a debugger session).
    std::function<bool()> runs_without_steps;
    // The CPU the firmware runs on, made once the options are good. May throw std::exception naming
    // what is wrong with the image or the program's own options (exit status 2).
    std::function<CpuBackend&(const FrontEndRun&)> make_cpu;
    // The scripted run's step runner, once made, before the board is powered on.
    std::function<void(StepRunner&)> scripted_run;
    // After the scripted run's last step: the board may run on (while a debugger is attached), until
    // `stop` says so (SIGINT, SIGTERM).
    std::function<void(const std::function<bool()>& stop)> run_on;
    // At the end of a run (scripted or window, interrupted or not), after the files are listed, with
    // the wall seconds the run took: the program's own report (--stats, --fail that never failed).
    std::function<void(double wall_seconds)> report;
    // Appended to the fatal-stop message, e.g. ", pc 0x08000F12".
    std::function<std::string()> fatal_detail;
};

// Parses the command line and runs; returns the exit status.
int run_front_end(int argc, char** argv, const FrontEndProgram& program);

} // namespace sim::app
