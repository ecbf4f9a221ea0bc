// What a capture costs on top of the same run: the firmware's main loop redrawing flat out and the DAC
// at 1 000 000 samples per second (reached as a user would: MENU2, then R held until 10000 Hz), then
// the same stretch of virtual time without a capture, captured to a VCD and captured to a CSV, in
// turn, several rounds. Prints each round's wall times and the capture's cost over the run without it:
// the median of the rounds' ratios (each capture against the run just before it, under the same load)
// and the ratio of the best times.
//
//   bench_capture_cost [SECONDS] [ROUNDS]   virtual seconds per run (default 1), rounds (default 11)
//   bench_capture_cost SECONDS 1 plain|vcd|csv
//                                           only the boot and one run of that kind, for callgrind:
//   valgrind --tool=callgrind --separate-threads=yes bench_capture_cost 0.5 1 vcd
// gives the instructions of each thread (1 the harness, 2 the CPU thread, 3 and up a capture's
// writer, helpers and I/O thread); the difference to the same with `plain` is what the capture adds
// to each.
// The machine's load average is printed before and after the rounds: the wall times depend on it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "generator_settings.h"
#include "app/measure.h"
#include "app/step_runner.h"
#include "app/script.h"
#include "sim/firmware/harness.h"

namespace {

using namespace sim;
using namespace sim::app;

// CPU time and run-queue wait of the process's live threads (the harness and the board's CPU thread;
// a capture's writer thread has ended by the time its step returns), from /proc/self/task/*/schedstat.
struct ThreadTimes {
    double cpu_s = 0, wait_s = 0;
};
ThreadTimes thread_times() {
    ThreadTimes t;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long cpu = 0, wait = 0;
        if (std::fscanf(f, "%llu %llu", &cpu, &wait) == 2) {
            t.cpu_s += static_cast<double>(cpu) * 1e-9;
            t.wait_s += static_cast<double>(wait) * 1e-9;
        }
        std::fclose(f);
    }
    return t;
}

// "0.52 0.61 0.70" from /proc/loadavg.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    double a = 0, b = 0, c = 0;
    const int n = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    if (n != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    return buf;
}

struct Run {
    double wall_s, cpu_s, wait_s;
};

Run run(StepRunner& runner, const std::string& steps) {
    const ThreadTimes t0 = thread_times();
    const auto w0 = std::chrono::steady_clock::now();
    for (const Step& s : parse_steps(steps, true))
        runner.run(s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const ThreadTimes t1 = thread_times();
    return {wall, t1.cpu_s - t0.cpu_s, t1.wait_s - t0.wait_s};
}

} // namespace

int main(int argc, char** argv) {
    const double measure_s = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
    const std::string only = argc > 3 ? argv[3] : "";
    const auto out =
        std::filesystem::temp_directory_path() / ("bench-capture-cost-" + std::to_string(getpid()));
    StepRunnerOptions o;
    o.out_dir = out;
    StepRunner runner(o, sim::host_cpu());
    sim::host_cpu().power_on();

    run(runner, "wait 1500ms; press MENU2; wait 400ms; down R; wait 20s; up R; wait 500ms");
    const OutputFigures f = measure_outputs(board(), now());
    std::printf("frequency1 = %u Hz; measured: %.1f samples/s, output %.3f Hz\n",
                static_cast<unsigned>(frequency1), f.dds.sample_rate, f.dds.frequency);
    if (frequency1 != 10000 || f.dds.sample_rate < 999999.0) {
        std::printf("the run did not reach 1 000 000 samples per second\n");
        return 1;
    }
    char wait[64], vcd[64], csv[64];
    std::snprintf(wait, sizeof wait, "wait %.3fs", measure_s);
    std::vector<double> plain, vcd_t, csv_t, vcd_ratio, csv_ratio;
    uintmax_t vcd_bytes = 0, csv_bytes = 0;
    std::printf("%.3f virtual s each, DAC at 1 MS/s, main loop redrawing (wall s, real-time factor); load "
                "average %s on %u cores:\n",
                measure_s, load_average().c_str(), std::thread::hardware_concurrency());
    std::vector<double> plain_cpu, vcd_cpu, csv_cpu;
    if (!only.empty()) {
        std::snprintf(vcd, sizeof vcd, "capture %.3fs cost.vcd", measure_s);
        std::snprintf(csv, sizeof csv, "capture %.3fs cost.csv", measure_s);
        const Run r = run(runner, only == "vcd" ? vcd : only == "csv" ? csv : wait);
        std::printf("%s: %.3f s (x%.2f), harness+CPU threads' CPU %.3f s\n", only.c_str(), r.wall_s,
                    measure_s / r.wall_s, r.cpu_s);
        std::filesystem::remove_all(out);
        return 0;
    }
    for (int r = 1; r <= rounds; ++r) {
        // The three runs back to back, so that they see the same load on the machine. Each capture is a
        // new file, as a user's usually is (ext4 starts writing a file back when it replaces another).
        std::snprintf(vcd, sizeof vcd, "capture %.3fs cost-%d.vcd", measure_s, r);
        std::snprintf(csv, sizeof csv, "capture %.3fs cost-%d.csv", measure_s, r);
        const Run p = run(runner, wait);
        const Run v = run(runner, vcd);
        vcd_bytes = std::filesystem::file_size(out / ("cost-" + std::to_string(r) + ".vcd"));
        const Run c = run(runner, csv);
        csv_bytes = std::filesystem::file_size(out / ("cost-" + std::to_string(r) + ".csv"));
        std::filesystem::remove(out / ("cost-" + std::to_string(r) + ".vcd"));
        std::filesystem::remove(out / ("cost-" + std::to_string(r) + ".csv"));
        std::printf(
            "  round %2d: no capture %.3f (x%.2f)   VCD %.3f (x%.2f, %+.1f %%)   CSV %.3f (x%.2f, %+.1f %%)"
            "   harness+CPU threads' CPU s %.3f / %.3f / %.3f, run-queue wait %.3f / %.3f / %.3f\n",
            r, p.wall_s, measure_s / p.wall_s, v.wall_s, measure_s / v.wall_s,
            (v.wall_s / p.wall_s - 1) * 100, c.wall_s, measure_s / c.wall_s, (c.wall_s / p.wall_s - 1) * 100,
            p.cpu_s, v.cpu_s, c.cpu_s, p.wait_s, v.wait_s, c.wait_s);
        plain.push_back(p.wall_s);
        vcd_t.push_back(v.wall_s);
        csv_t.push_back(c.wall_s);
        vcd_ratio.push_back(v.wall_s / p.wall_s);
        csv_ratio.push_back(c.wall_s / p.wall_s);
        plain_cpu.push_back(p.cpu_s);
        vcd_cpu.push_back(v.cpu_s);
        csv_cpu.push_back(c.cpu_s);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf(
        "median of %d rounds: no capture x%.2f real time, VCD x%.2f (%+.1f %%), CSV x%.2f (%+.1f %%)\n",
        rounds, measure_s / median(plain), measure_s / median(vcd_t), (median(vcd_ratio) - 1) * 100,
        measure_s / median(csv_t), (median(csv_ratio) - 1) * 100);
    std::printf(
        "best of %d rounds:   no capture x%.2f real time, VCD x%.2f (%+.1f %%), CSV x%.2f (%+.1f %%)\n",
        rounds, measure_s / best(plain), measure_s / best(vcd_t), (best(vcd_t) / best(plain) - 1) * 100,
        measure_s / best(csv_t), (best(csv_t) / best(plain) - 1) * 100);
    std::printf("harness+CPU threads' CPU time, median: no capture %.3f s, VCD %.3f s (%+.1f %%), CSV %.3f s "
                "(%+.1f %%)\n",
                median(plain_cpu), median(vcd_cpu), (median(vcd_cpu) / median(plain_cpu) - 1) * 100,
                median(csv_cpu), (median(csv_cpu) / median(plain_cpu) - 1) * 100);
    std::printf("load average after the rounds: %s\n", load_average().c_str());
    std::printf("files: VCD %.1f MB, CSV %.1f MB per virtual second\n",
                static_cast<double>(vcd_bytes) / 1e6 / measure_s,
                static_cast<double>(csv_bytes) / 1e6 / measure_s);
    std::filesystem::remove_all(out);
    return 0;
}
