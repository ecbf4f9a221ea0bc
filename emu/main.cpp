// siggen-emu: siggen-sim's front end (options, steps, captures, window, exit status) on the chip image,
// run instruction by instruction on an emulated Cortex-M0 (our own core, or unicorn's with --core
// unicorn), plus --elf, --core and --stats.
#include <cstdio>
#include <memory>
#include <string>

#include "emu/chip_cpu.h"
#include "sim/app/front_end.h"

int main(int argc, char** argv) {
    using namespace sim::app;
    std::string elf = SIGGEN_CHIP_ELF, core = emu::kCoreNames[0];
    bool stats = false;
    std::unique_ptr<emu::ChipCpu> arm;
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
    };
    p.make_cpu = [&]() -> sim::CpuBackend& {
        arm = emu::make_chip_cpu(core, elf);
        return *arm;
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
