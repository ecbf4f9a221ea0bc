// siggen-emu: siggen-sim's front end (options, steps, captures, window, exit status) on the chip image,
// run instruction by instruction on an emulated Cortex-M0 (our own core, or unicorn's with --core
// unicorn), plus --elf, --core, --stats and --gdb.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "emu/chip_cpu.h"
#include "app/chip_debug.h"
#include "app/front_end.h"
#include "app/step_runner.h"

int main(int argc, char** argv) {
    using namespace sim::app;
    std::string elf = SIGGEN_CHIP_ELF, core = emu::kCoreNames[0], gdb_at;
    bool stats = false, unlimited_points = false;
    std::optional<gdb::Endpoint> gdb_where;
    std::unique_ptr<emu::ChipCpu> arm;
    std::unique_ptr<emu::DebuggedCpu> debugged;
    FrontEndProgram p;
    p.name = "siggen-emu";
    p.summary = "The signal generator's chip image on an emulated Cortex-M0, on the simulated board, in "
                "virtual time.";
    p.add_options = [&](CLI::App& app) {
        app.add_option("--elf", elf, "the chip image (ELF)")->check(CLI::ExistingFile)->capture_default_str();
        app.add_option("--core", core, "the Cortex-M0 core: cm0 (our own) or unicorn (the reference)")
            ->check(CLI::IsMember({emu::kCoreNames[0], emu::kCoreNames[1]}))
            ->capture_default_str();
        app.add_flag("--stats", stats, "print instructions, MIPS and the real-time factor at the end");
        app.add_option("--gdb", gdb_at,
                       "be a GDB remote target on PORT (loopback) or HOST:PORT: the core waits at the reset "
                       "vector until the debugger continues; the run goes on past the last step while it is "
                       "attached");
        app.add_flag(
            "--gdb-unlimited-points", unlimited_points,
            "with --gdb: take any number of breakpoints and watchpoints (the Cortex-M0 has 4 and 2, "
            "and the limit is kept by default so that a session that works here works on the board)");
    };
    p.check_options = [&]() -> std::optional<std::string> {
        if (gdb_at.empty()) return std::nullopt;
        std::string why;
        gdb_where = gdb::parse_endpoint(gdb_at, &why);
        if (!gdb_where) return "--gdb " + gdb_at + ": " + why;
        return std::nullopt;
    };
    p.runs_without_steps = [&] { return gdb_where.has_value(); };
    p.make_cpu = [&](const FrontEndRun& run) -> sim::CpuBackend& {
        arm = emu::make_chip_cpu(core, elf);
        if (!gdb_where) return *arm;
        emu::DebugOptions o;
        o.where = *gdb_where;
        o.out_dir = run.out_dir;
        o.scale = run.scale;
        o.point_limits = !unlimited_points;
        debugged = std::make_unique<emu::DebuggedCpu>(*arm, o); // listens now: a port in use is a usage error
        // While the core is halted, run_to comes back now and then: the window draws, a signal is seen.
        debugged->set_halted_budget(std::chrono::milliseconds(run.window ? 15 : 100));
        return *debugged;
    };
    // monitor reset makes the board afresh, in a scripted run (the window holds on to its board).
    p.scripted_run = [&](StepRunner& runner) {
        if (!debugged) return;
        debugged->enable_reset(
            [&]() -> emu::ChipCpu& {
                arm.reset(); // the old board goes first: the new machine is the current one
                try {
                    arm = emu::make_chip_cpu(core, elf);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "siggen-emu: monitor reset: %s\n", e.what());
                    std::_Exit(code(ExitStatus::Usage));
                }
                return *arm;
            },
            [&runner]() -> std::optional<std::string> {
                if (runner.capturing()) return "a capture step is in progress";
                return std::nullopt;
            });
    };
    // With a debugger attached the board runs on past the last step, until it detaches or kills the run.
    p.run_on = [&](const std::function<bool()>& stop) {
        if (debugged) debugged->run_on(stop);
    };
    p.report = [&](double wall) {
        if (!stats) return;
        const emu::RunCounters& c = arm->counters();
        const double virt = sim::seconds(arm->now());
        std::printf("%.3f s virtual in %.3f s: real-time factor %.2f; %llu instructions (%.2f cycles each), "
                    "%.1f MIPS; %llu exceptions, %llu peripheral accesses\n",
                    virt, wall, virt / wall, static_cast<unsigned long long>(c.instructions),
                    c.instructions ? static_cast<double>(c.cycles) / static_cast<double>(c.instructions)
                                   : 0.0,
                    static_cast<double>(c.instructions) / wall / 1e6,
                    static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.mmio));
        std::printf("core at pc 0x%08X, %d exception(s) active\n", arm->pc(), arm->exception_depth());
    };
    p.fatal_detail = [&] {
        char s[32];
        std::snprintf(s, sizeof s, ", pc 0x%08X", arm->pc());
        return std::string(s);
    };
    return run_front_end(argc, argv, p);
}
