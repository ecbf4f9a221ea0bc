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

#include "sim/app/exit_status.h"
#include "sim/app/run_outcome.h"
#include "sim/firmware/cpu_backend.h"

namespace sim::app {

struct FrontEndProgram {
    const char* name = "siggen-sim";
    const char* summary = ""; // the first line of --help
    // Adds the program's own options (and their help) to the parser.
    std::function<void(CLI::App&)> add_options;
    // After parsing, before anything is simulated: what is wrong with the program's own options, if
    // anything (exit status 2).
    std::function<std::optional<std::string>()> check_options;
    // The CPU the firmware runs on, made once the options are good. May throw std::exception naming
    // what is wrong with the image (exit status 2).
    std::function<CpuBackend&()> make_cpu;
    // At the end of a run (scripted or window, interrupted or not), after the files are listed, with
    // the wall seconds the run took: the program's own report (--stats, --fail that never failed).
    std::function<void(double wall_seconds)> report;
    // Appended to the fatal-stop message, e.g. ", pc 0x08000F12".
    std::function<std::string()> fatal_detail;
};

// Parses the command line and runs; returns the exit status.
int run_front_end(int argc, char** argv, const FrontEndProgram& program);

} // namespace sim::app
