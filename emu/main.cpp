// siggen-emu: the chip image (the ELF a user flashes) on an emulated Cortex-M0, on the simulated board,
// driven by the same steps as siggen-sim.
//
// Exit status as siggen-sim: 0 done; 1 a file could not be written; 2 a bad option, step or image
// (nothing is simulated then); 3 the firmware ended in its fatal stop.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/arm_cpu.h"
#include "emu/front.h"
#include "sim/app/script.h"

namespace {

constexpr int kOk = 0, kWriteFailed = 1, kUsage = 2, kFatalStop = 3;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "siggen-emu: %s\n", message.c_str());
    return kUsage;
}

} // namespace

int main(int argc, char** argv) {
    using namespace sim::app;

    CLI::App app{"The signal generator's chip image on an emulated Cortex-M0, on the simulated board.\n"
                 "Steps as in siggen-sim (separated by ';' in --do, one a line in --script):\n"
                 "  wait D, press KEY [D], down KEY, up KEY, screenshot F.png, snapshot F.json,\n"
                 "  capture D F.png (scope picture)",
                 "siggen-emu"};
    std::string elf = SIGGEN_CHIP_ELF, do_text, script_file, out_dir = "sim-out";
    int scale = 1;
    bool stats = false;
    app.add_option("--elf", elf, "the chip image (ELF)")->check(CLI::ExistingFile)->capture_default_str();
    auto* do_opt = app.add_option("--do", do_text, "steps separated by ';'");
    auto* script_opt =
        app.add_option("--script", script_file, "a file of steps, one a line")->check(CLI::ExistingFile);
    do_opt->excludes(script_opt);
    app.add_option("--out", out_dir, "directory for the files the steps write (created)")
        ->capture_default_str();
    app.add_option("--scale", scale, "screenshot pixels per panel pixel")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    app.add_flag("--stats", stats, "print instructions, MIPS and the real-time factor at the end");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }

    std::vector<Step> steps;
    try {
        if (!script_file.empty()) {
            std::ifstream in(script_file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (!in) return usage_error("cannot read " + script_file);
            steps = parse_steps(text.str(), false);
        } else if (!do_text.empty()) {
            steps = parse_steps(do_text, true);
        }
    } catch (const ScriptError& e) {
        return usage_error((script_file.empty() ? "--do: " : script_file + ": ") + e.message);
    }
    if (steps.empty()) return usage_error("nothing to do: give steps with --do or --script (see --help)");
    for (const Step& s : steps)
        if (s.kind == Step::Kind::Capture && capture_format(s.file) != CaptureFormat::Png)
            return usage_error("capture " + s.file +
                               ": only scope pictures (.png) are written by siggen-emu");
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec || !std::filesystem::is_directory(out_dir))
        return usage_error("--out: cannot create the directory " + out_dir + (ec ? ": " + ec.message() : ""));

    std::unique_ptr<emu::ArmCpu> cpu;
    try {
        cpu = std::make_unique<emu::ArmCpu>(elf);
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    const auto wall0 = std::chrono::steady_clock::now();
    emu::Front front(*cpu, out_dir, scale);
    cpu->power_on();
    int status = kOk;
    try {
        for (const Step& s : steps)
            front.run(s);
    } catch (const emu::WriteError& e) {
        std::fprintf(stderr, "siggen-emu: %s\n", e.what());
        status = kWriteFailed;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    for (const auto& p : front.written())
        std::printf("wrote %s\n", p.string().c_str());
    if (stats) {
        const emu::RunCounters& c = cpu->counters();
        const double virt = sim::seconds(sim::board().now());
        std::printf("%.3f s virtual in %.3f s: real-time factor %.2f; %llu instructions, %.1f MIPS; "
                    "%llu exceptions, %llu peripheral accesses\n",
                    virt, wall, virt / wall, static_cast<unsigned long long>(c.instructions),
                    static_cast<double>(c.instructions) / wall / 1e6,
                    static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.mmio));
        std::printf("core at pc 0x%08X, %d exception(s) active\n", cpu->pc(), cpu->exception_depth());
    }
    std::fflush(stdout);
    if (cpu->fatal_stop()) {
        std::fprintf(stderr,
                     "siggen-emu: the firmware ended in its fatal stop (at %.6f s virtual time, pc 0x%08X)\n",
                     sim::seconds(sim::board().now()), cpu->pc());
        return kFatalStop;
    }
    return status;
}
