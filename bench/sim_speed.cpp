// Real-time factor (virtual seconds per wall second) of a scripted siggen-sim run: the firmware's main
// loop redrawing the panel flat out and the DAC at 1 000 000 samples per second, reached as a user
// would: MENU2 to the frequency field, then R held until 10000 Hz.
//
//   bench_sim_speed [SECONDS]   virtual seconds to measure at 1 000 000 samples per second (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "generator_settings.h"
#include "app/measure.h"
#include "app/script.h"
#include "app/step_runner.h"
#include "sim/firmware/harness.h"

namespace {

using namespace sim;
using namespace sim::app;

struct Figure {
    double virtual_s, wall_s;
    uint64_t samples, commands;
};

Figure run(StepRunner& runner, const std::string& steps) {
    const Tick t0 = now();
    const uint64_t samples0 = board().dac_probe().count(), commands0 = board().panel.commands_total();
    const auto w0 = std::chrono::steady_clock::now();
    for (const Step& s : parse_steps(steps, true))
        runner.run(s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return {seconds(now() - t0), wall, board().dac_probe().count() - samples0,
            board().panel.commands_total() - commands0};
}

void print(const char* what, const Figure& f) {
    std::printf("%-46s x%6.2f real time  (%.2f virtual s in %.2f wall s; %.0f DAC samples and %.0f panel "
                "commands per virtual s)\n",
                what, f.virtual_s / f.wall_s, f.virtual_s, f.wall_s,
                static_cast<double>(f.samples) / f.virtual_s, static_cast<double>(f.commands) / f.virtual_s);
}

} // namespace

int main(int argc, char** argv) {
    const double measure_s = argc > 1 ? std::atof(argv[1]) : 3.0;
    const auto out = std::filesystem::temp_directory_path() / ("bench-sim-speed-" + std::to_string(getpid()));
    StepRunnerOptions o;
    o.out_dir = out;
    StepRunner runner(o, sim::host_cpu());
    runner.cpu().power_on();

    // R held: the long-press repeat adds 10 Hz every 20 ms after the first second; 19 s reach 10000 Hz.
    print("boot, MENU2, R held 20 s (1000 -> 10000 Hz):",
          run(runner, "wait 1500ms; press MENU2; wait 400ms; down R; wait 20s; up R; wait 500ms"));
    const OutputFigures f = measure_outputs(board(), now());
    std::printf("frequency1 = %u Hz; measured: %.1f samples/s, output %.3f Hz\n",
                static_cast<unsigned>(frequency1), f.dds.sample_rate, f.dds.frequency);
    if (frequency1 != 10000 || f.dds.sample_rate < 999999.0) {
        std::printf("the run did not reach 1 000 000 samples per second\n");
        return 1;
    }
    char steps[64];
    std::snprintf(steps, sizeof steps, "wait %.3fs", measure_s);
    print("DAC at 1000000 samples/s, main loop redrawing:", run(runner, steps));
    std::snprintf(steps, sizeof steps, "capture %.3fs speed.vcd", measure_s);
    print("the same while capturing a VCD:", run(runner, steps));
    std::filesystem::remove_all(out);
    return 0;
}
