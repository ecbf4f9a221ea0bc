// What a capture costs on top of the same run: the firmware's main loop redrawing flat out and the DAC
// at 1 000 000 samples per second (reached as a user would: MENU2, then R held until 10000 Hz), then
// the same stretch of virtual time without a capture, captured to a VCD and captured to a CSV, in
// turn, several rounds. Prints each round's wall times and the capture's cost over the run without it:
// the median of the rounds' ratios (each capture against the run just before it, under the same load)
// with their spread, and the ratio of the best times. Pinned to one CPU (`taskset -c N`) the board,
// the writer and the kernel's file writes share that CPU, and the cost is all the work a capture adds.
//
// Then the writers alone: the conversions and PWM edges of the last virtual second replayed into a
// capture stream of each kind with no board running, the process's CPU time (every thread, the
// kernel's part included) per virtual second, beside what writing that many bytes to a new file the
// same way costs by itself.
//
//   bench_capture_cost [SECONDS] [ROUNDS] [core=host|cm0]
//                            virtual seconds per run (default 1), rounds (default 11); core=cm0 runs the
//                            chip image on our Cortex-M0 core (siggen-emu) instead of the host firmware
//   bench_capture_cost SECONDS 1 plain|vcd|csv [core=...]
//                            only the boot and one run of that kind, for callgrind, which counts the run
//                            alone (the boot goes uninstrumented):
//   valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes bench_capture_cost 1 1 vcd
// gives the instructions of each thread (on the host firmware 1 the harness, 2 the CPU thread, 3 and
// up a capture's writer, helpers and I/O thread); the difference to the same with `plain` is what the
// capture adds to each.
//   bench_capture_cost SECONDS ROUNDS writer-vcd|writer-csv|writer-none [core=...]
//                            the boot, then only the writer alone on the last SECONDS (at most 2),
//                            ROUNDS times (none: the recording of the conversions alone).
// scripts/bench-capture runs all of it for this tree and a base commit side by side.
// The machine's load average is printed before and after the rounds: the wall times depend on it.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/capture_stream.h"
#include "app/measure.h"
#include "app/outfile.h"
#include "app/script.h"
#include "app/step_runner.h"
#include "emu/chip_cpu.h"
#include "sim/firmware/harness.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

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

// User and system CPU time of the whole process, ended threads included.
struct ProcessTimes {
    double user_s = 0, sys_s = 0;
};
ProcessTimes process_times() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + v.tv_usec * 1e-6; };
    return {s(u.ru_utime), s(u.ru_stime)};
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

// The CPUs this process may run on.
int allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// Page faults and context switches of the whole process so far.
struct Events {
    long faults = 0, switches = 0;
};
Events events() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw + u.ru_nivcsw};
}

struct Run {
    double wall_s, cpu_s, wait_s;
    long faults, switches;
};

Run run(StepRunner& runner, const std::string& steps) {
    const ThreadTimes t0 = thread_times();
    const Events e0 = events();
    const auto w0 = std::chrono::steady_clock::now();
    for (const Step& s : parse_steps(steps, true))
        runner.run(s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const ThreadTimes t1 = thread_times();
    const Events e1 = events();
    return {wall, t1.cpu_s - t0.cpu_s, t1.wait_s - t0.wait_s, e1.faults - e0.faults,
            e1.switches - e0.switches};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

double worst(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// The writer of one kind alone: a stream on a probe of its own, fed the conversions and PWM edges of
// [from, to) as a run feeds them: each 50 ms slice of conversions recorded into the probe, then handed
// over. Kind::None: the recording alone, whose time the figures subtract.
struct WriterCost {
    double wall_s = 0, user_s = 0, sys_s = 0;
    uintmax_t bytes = 0;
};

enum class Kind { None, Vcd, Csv };

WriterCost writer_alone(const Board& board, Tick from, Tick to, Kind kind,
                        const std::filesystem::path& path) {
    constexpr Tick kSlice = 50 * 48'000;
    struct Slice {
        Tick to;
        std::vector<DacProbe::Sample> samples;
        std::vector<PwmProbe::Edge> edges;
    };
    std::vector<Slice> slices;
    for (Tick at = from; at < to; at += kSlice) {
        const Tick end = std::min(to, at + kSlice);
        slices.push_back({end, board.dac_probe().samples(at, end), board.pwm_probe().edges(at, end)});
    }
    // A probe whose ring has been written all over once, as the board's has.
    DacProbe probe;
    for (std::size_t i = 0; i < probe.capacity(); ++i)
        probe.record(0, 0);
    std::unique_ptr<CaptureStream> stream;
    if (kind == Kind::Vcd) {
        std::vector<VcdStream::Signal> signals = {{"board", "PB10_PWM", 1}, {"board", "DAC_code", 0}};
        auto s = std::make_unique<VcdStream>(path, "10ns", from, std::move(signals), 0, probe, 1);
        s->record(from, 0, board.pwm_probe().level(from - 1));
        s->record(from, 1, board.dac_probe().last().code & 0xFFFu);
        stream = std::move(s);
    } else if (kind == Kind::Csv) {
        stream = std::make_unique<CsvStream>(path, from, board.pwm_probe().level(from - 1), probe);
    }
    CALLGRIND_START_INSTRUMENTATION;
    const ProcessTimes p0 = process_times();
    const auto w0 = std::chrono::steady_clock::now();
    for (Slice& s : slices) {
        for (const DacProbe::Sample& x : s.samples)
            probe.record(x.t, x.code);
        if (!stream) continue;
        if (&s == &slices.back())
            stream->close(s.to, std::move(s.edges));
        else
            stream->slice(s.to, std::move(s.edges));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const ProcessTimes p1 = process_times();
    CALLGRIND_STOP_INSTRUMENTATION;
    stream.reset();
    WriterCost c{wall, p1.user_s - p0.user_s, p1.sys_s - p0.sys_s, 0};
    if (kind != Kind::None) {
        c.bytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    return c;
}

// What writing `bytes` to a new file costs the process as the captures write their files (an
// OutputFile, in whole blocks of 256 KiB): the kernel's part, the floor under any capture of that size.
double file_write_s(std::size_t bytes, const std::filesystem::path& path) {
    const std::string block(std::size_t{1} << 18, '7');
    const ProcessTimes p0 = process_times();
    {
        OutputFile f(path);
        for (std::size_t done = 0; done < bytes; done += block.size())
            f.write_through(std::string_view(block).substr(0, std::min(block.size(), bytes - done)));
        f.commit();
    }
    const ProcessTimes p1 = process_times();
    std::filesystem::remove(path);
    return p1.user_s - p0.user_s + p1.sys_s - p0.sys_s;
}

void print_writers(const Board& board, Tick end, double seconds_back, int repeats,
                   const std::filesystem::path& out) {
    const Tick from = end - ms(seconds_back * 1000);
    std::printf("the writers alone on the last %.3f virtual s (%d runs each; ms per virtual s over the "
                "recording of the conversions alone, median and range):\n",
                seconds_back, repeats);
    for (const Kind kind : {Kind::Vcd, Kind::Csv}) {
        std::vector<double> cpu, wall, floor;
        uintmax_t bytes = 0;
        for (int i = 0; i < repeats; ++i) {
            const WriterCost none = writer_alone(board, from, end, Kind::None, out / "none");
            const WriterCost c =
                writer_alone(board, from, end, kind, out / (kind == Kind::Vcd ? "alone.vcd" : "alone.csv"));
            cpu.push_back((c.user_s + c.sys_s - none.user_s - none.sys_s) * 1e3 / seconds_back);
            wall.push_back((c.wall_s - none.wall_s) * 1e3 / seconds_back);
            bytes = c.bytes;
            floor.push_back(file_write_s(bytes, out / "plain-write") * 1e3 / seconds_back);
        }
        std::printf(
            "  %s (%.1f MB per virtual s): CPU of every thread %.2f (%.2f to %.2f), wall %.2f (%.2f to "
            "%.2f); of which writing as many bytes to a new file as they do takes %.2f (%.2f to %.2f)\n",
            kind == Kind::Vcd ? "VCD" : "CSV", static_cast<double>(bytes) / 1e6 / seconds_back, median(cpu),
            best(cpu), worst(cpu), median(wall), best(wall), worst(wall), median(floor), best(floor),
            worst(floor));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string core = "host";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("core=", 0) == 0)
            core = a.substr(5);
        else
            args.push_back(a);
    }
    const double measure_s = args.size() > 0 ? std::atof(args[0].c_str()) : 1.0;
    const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 11;
    const std::string only = args.size() > 2 ? args[2] : "";
    if (measure_s <= 0 || rounds < 1 || (core != "host" && core != "cm0")) {
        std::fprintf(
            stderr,
            "usage: bench_capture_cost [SECONDS] [ROUNDS] [plain|vcd|csv|writer-vcd|writer-csv|writer-none] "
            "[core=host|cm0]\n");
        return 2;
    }
    const auto out =
        std::filesystem::temp_directory_path() / ("bench-capture-cost-" + std::to_string(getpid()));
    std::unique_ptr<emu::ChipCpu> chip;
    if (core == "cm0") chip = emu::make_chip_cpu("cm0", SIGGEN_CHIP_ELF);
    CpuBackend& cpu = chip ? static_cast<CpuBackend&>(*chip) : sim::host_cpu();
    StepRunnerOptions o;
    o.out_dir = out;
    StepRunner runner(o, cpu);
    cpu.power_on();

    run(runner, "wait 1500ms; press MENU2; wait 400ms; down R; wait 20s; up R; wait 500ms");
    const OutputFigures f = measure_outputs(cpu.board(), cpu.now());
    const unsigned frequency = cpu.settings() ? cpu.settings()->frequency1 : 0;
    std::printf("%s: frequency1 = %u Hz; measured: %.1f samples/s, output %.3f Hz\n",
                chip ? "chip image on our core" : "host firmware", frequency, f.dds.sample_rate,
                f.dds.frequency);
    if (frequency != 10000 || f.dds.sample_rate < 999999.0) {
        std::printf("the run did not reach 1 000 000 samples per second\n");
        return 1;
    }
    std::filesystem::create_directories(out);
    char wait[64], vcd[64], csv[64];
    std::snprintf(wait, sizeof wait, "wait %.3fs", measure_s);
    if (!only.empty()) {
        if (only.starts_with("writer-")) {
            const double back = std::min(measure_s, 2.0);
            const Tick end = cpu.now();
            const Kind kind = only == "writer-vcd"   ? Kind::Vcd
                              : only == "writer-csv" ? Kind::Csv
                                                     : Kind::None;
            for (int i = 0; i < rounds; ++i) {
                const WriterCost c =
                    writer_alone(cpu.board(), end - ms(back * 1000), end, kind, out / "alone");
                std::printf("%s: %.3f s wall, %.3f s CPU, %ju bytes\n", only.c_str(), c.wall_s,
                            c.user_s + c.sys_s, c.bytes);
            }
        } else {
            std::snprintf(vcd, sizeof vcd, "capture %.3fs cost.vcd", measure_s);
            std::snprintf(csv, sizeof csv, "capture %.3fs cost.csv", measure_s);
            CALLGRIND_START_INSTRUMENTATION;
            const Run r = run(runner, only == "vcd" ? vcd : only == "csv" ? csv : wait);
            CALLGRIND_STOP_INSTRUMENTATION;
            std::printf("%s: %.3f s (x%.2f), harness+CPU threads' CPU %.3f s, %ld page faults, %ld context "
                        "switches\n",
                        only.c_str(), r.wall_s, measure_s / r.wall_s, r.cpu_s, r.faults, r.switches);
        }
        std::filesystem::remove_all(out);
        return 0;
    }
    std::vector<double> plain, vcd_t, csv_t, vcd_ratio, csv_ratio;
    uintmax_t vcd_bytes = 0, csv_bytes = 0;
    std::printf("%.3f virtual s each, DAC at 1 MS/s, main loop redrawing (wall s, real-time factor); load "
                "average %s; %d of %u CPUs allowed%s:\n",
                measure_s, load_average().c_str(), allowed_cpus(), std::thread::hardware_concurrency(),
                allowed_cpus() == 1 ? " (pinned: board, writers and file writes share one CPU)" : "");
    std::vector<double> plain_cpu, vcd_cpu, csv_cpu;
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
            "   harness+CPU threads' CPU s %.3f / %.3f / %.3f, run-queue wait %.3f / %.3f / %.3f,"
            " page faults %ld / %ld / %ld, context switches %ld / %ld / %ld\n",
            r, p.wall_s, measure_s / p.wall_s, v.wall_s, measure_s / v.wall_s,
            (v.wall_s / p.wall_s - 1) * 100, c.wall_s, measure_s / c.wall_s, (c.wall_s / p.wall_s - 1) * 100,
            p.cpu_s, v.cpu_s, c.cpu_s, p.wait_s, v.wait_s, c.wait_s, p.faults, v.faults, c.faults, p.switches,
            v.switches, c.switches);
        plain.push_back(p.wall_s);
        vcd_t.push_back(v.wall_s);
        csv_t.push_back(c.wall_s);
        vcd_ratio.push_back((v.wall_s / p.wall_s - 1) * 100);
        csv_ratio.push_back((c.wall_s / p.wall_s - 1) * 100);
        plain_cpu.push_back(p.cpu_s);
        vcd_cpu.push_back(v.cpu_s);
        csv_cpu.push_back(c.cpu_s);
    }
    std::printf("median of %d rounds: no capture x%.2f real time, VCD x%.2f (%+.1f %%, rounds %+.1f to %+.1f "
                "%%), CSV x%.2f (%+.1f %%, rounds %+.1f to %+.1f %%)\n",
                rounds, measure_s / median(plain), measure_s / median(vcd_t), median(vcd_ratio),
                best(vcd_ratio), worst(vcd_ratio), measure_s / median(csv_t), median(csv_ratio),
                best(csv_ratio), worst(csv_ratio));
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
    print_writers(cpu.board(), cpu.now(), std::min(measure_s, 2.0), std::max(3, rounds / 2), out);
    std::filesystem::remove_all(out);
    return 0;
}
