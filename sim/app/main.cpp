// siggen-sim: the signal generator's firmware on the simulated board, driven by a script of steps
// (scripted runs with files people can open) or interactively in a window.
// Built a second time with SIGGEN_EMU defined, this is siggen-emu: the same front end on the chip
// image (--elf), run on the emulated Cortex-M0, with --stats instead of --fail.
//
// Exit status: 0 done; 1 a file could not be written; 2 a bad option, step, key, duration or image, or
// no display for --window (nothing is simulated then); 3 the firmware ended in its fatal stop; 130/143
// interrupted by SIGINT/SIGTERM (the capture in progress closed whole where the run stopped).
#include <CLI/CLI.hpp>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "sim/app/runner.h"
#include "sim/app/script.h"
#include "sim/app/vcd.h"
#include "sim/app/window.h"
#ifdef SIGGEN_EMU
#include "emu/arm_cpu.h"
#else
#include "sim/firmware/faults.h"
#include "sim/firmware/host_cpu.h"
#endif

namespace {

constexpr int kOk = 0, kWriteFailed = 1, kUsage = 2, kFatalStop = 3;

#ifdef SIGGEN_EMU
constexpr const char* kProgram = "siggen-emu";
#else
constexpr const char* kProgram = "siggen-sim";
#endif

// Returns the status as well as printing, so a check in main can report and leave in one
// statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kUsage;
}

// SIGINT and SIGTERM stop the run at the next slice; the steps' files are closed whole. A second one
// ends the process at once, as without the handler.
void on_stop_signal(int sig) {
    // The flag is shared by both signals, so SIGTERM after SIGINT also counts as the second one.
    // The raised signal stays blocked while this handler runs and takes its default action once
    // the handler returns.
    if (sim::app::Session::stop_requested() != 0) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    sim::app::Session::request_stop(sig);
}

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // System calls cut short by a signal are resumed where the platform allows it, so an
    // interruption does not show up as a failed read or write.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

// Options, steps and the output directory are checked first, each failure returning 2 before the
// CPU is powered on. Then either the window takes over the whole run and its status, or the steps
// run here in order, followed by the list of files and the choice of exit status.
int main(int argc, char** argv) {
    using namespace sim::app;

    CLI::App app{
#ifdef SIGGEN_EMU
        "The signal generator's chip image on an emulated Cortex-M0, on the simulated board, in "
        "virtual time.\n"
#else
        "The signal generator's firmware on the simulated board, in virtual time.\n"
#endif
        "Steps (separated by ';' in --do, one a line in --script, '#' starts a comment):\n"
        "  wait D             let D pass (D: 800us, 250ms, 1.5s, 1e3s; one tick is 1/48 us)\n"
        "  press KEY [D]      hold KEY for D (default 100ms), then release it\n"
        "  down KEY, up KEY   press or release KEY and keep it so\n"
        "  screenshot F.png   the panel as it is now (240 x 240 times --scale)\n"
        "  snapshot F.json    settings, measured outputs and panel text, now\n"
        "  capture D F        record the outputs for D into F: .vcd, .csv or .png (scope)\n"
        "KEY: MENU1 (screen), MENU2 (field), R (increase), L (decrease), EN (no function).",
        kProgram};
    app.footer(
        "Exit status: 0 done; 1 a file could not be written; 2 a bad option, step, key or duration, or no\n"
        "display for --window (nothing is simulated then); 3 the firmware ended in its fatal stop;\n"
        "130/143 interrupted by SIGINT/SIGTERM (the files written so far are whole and listed).");
    std::string do_text, script_file, out_dir = "sim-out", window_shot, fail, vcd_timescale = "10ns";
    int scale = 1;
    bool window = false;
#ifdef SIGGEN_EMU
    // The default path is a string literal macro that the build has to define.
    std::string elf = SIGGEN_CHIP_ELF;
    bool stats = false;
    app.add_option("--elf", elf, "the chip image (ELF)")->check(CLI::ExistingFile)->capture_default_str();
#endif
    auto* do_opt = app.add_option("--do", do_text, "steps separated by ';'");
    auto* script_opt =
        app.add_option("--script", script_file, "a file of steps, one a line")->check(CLI::ExistingFile);
    // Giving both options is a parse error, so the code that reads the steps below never has to
    // choose between them.
    do_opt->excludes(script_opt);
    app.add_option("--out", out_dir, "directory for the files the steps write (created)")
        ->capture_default_str();
    app.add_option("--vcd-timescale", vcd_timescale,
                   "timescale of VCD captures: 10ns keeps every tick of 1/48 us apart and opens in sigrok "
                   "at 100 MHz; 1ps puts each tick within 0.5 ps of its true time")
        ->capture_default_str();
    app.add_option("--scale", scale, "screenshot pixels per panel pixel")
        ->check(CLI::Range(1, 16))
        ->capture_default_str();
    app.add_flag("--window", window,
                 "open the interactive window (with steps: replay them in it, then close)");
    app.add_option("--window-shot", window_shot,
                   "with --window: save the window's picture to this PNG before it closes");
#ifdef SIGGEN_EMU
    app.add_flag("--stats", stats, "print instructions, MIPS and the real-time factor at the end");
#else
    // The failures are made by the host build's platform layer; the chip image has its own.
    app.add_option("--fail", fail,
                   "make a set-up call of the platform layer fail, to try the firmware's fatal stop: "
                   "CALL (its first call) or CALL:N (its Nth), e.g. HAL_DAC_Init or HAL_TIM_Base_Init:4");
#endif
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would
    // end with status 2 instead of 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit() prints the message; the library's own error code is dropped in favour of the
        // documented 2.
        app.exit(e);
        return kUsage;
    }

    // Every step is checked before anything is simulated.
    std::vector<Step> steps;
    try {
        if (!script_file.empty()) {
            std::string text;
            if (const auto bad = read_script_file(script_file, text))
                return usage_error("--script " + script_file + ": " + *bad);
            steps = parse_steps(text, false);
        } else if (!do_text.empty()) {
            steps = parse_steps(do_text, true);
        }
    } catch (const ScriptError& e) {
        // The prefix tells the user which source the bad step came from, the option or the script
        // file.
        return usage_error((script_file.empty() ? "--do: " : script_file + ": ") + e.message);
    }
    if (!window_shot.empty()) {
        if (!window) return usage_error("--window-shot needs --window");
        if (const auto bad = check_output_path(window_shot)) return usage_error("--window-shot: " + *bad);
        // The first call makes sure there is a format at all before the second one is
        // dereferenced.
        if (!capture_format(window_shot) || *capture_format(window_shot) != CaptureFormat::Png)
            return usage_error("--window-shot: the file name must end in .png");
    }
    // Stays empty when no failure was asked for; the note after the run depends on that.
    std::string fail_call;
    if (!fail.empty()) {
        // HAL_TIM_Base_Init:4 splits into that name and nth = 4. Without a colon, find() gives
        // npos, so substr() takes the whole text and nth stays 1.
        const std::size_t colon = fail.find(':');
        fail_call = fail.substr(0, colon);
        int nth = 1;
        if (colon != std::string::npos) {
            const std::string n = fail.substr(colon + 1);
            // The order matters: stoi() runs only on one to six digits, so it can neither throw
            // nor overflow an int (999999 at most). A count of 0 is then refused by the last test.
            if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos ||
                (nth = std::stoi(n)) < 1)
                return usage_error("--fail " + fail + ": expected CALL or CALL:N with N a count from 1");
        }
        // Only the prefix is checked. A name that is never called is accepted here and shows up in
        // the note after the run.
        if (!fail_call.starts_with("HAL_"))
            return usage_error("--fail " + fail +
                               ": expected a set-up call of the platform layer, e.g. HAL_DAC_Init");
#ifndef SIGGEN_EMU
        // Armed before the CPU is powered on, so calls made during start-up count too.
        sim::fail_next(fail_call.c_str(), nth);
#endif
    }
    // An empty step list is accepted with --window, which can be used interactively.
    if (steps.empty() && !window)
        return usage_error(
            "nothing to do: give steps with --do or --script, or open the window with --window "
            "(see --help)");
    // A throwaway writer tests the timescale, so a bad one is refused now and not when the first
    // VCD capture starts. It is tested even if no step writes a VCD.
    try {
        std::string probe;
        VcdWriter check(probe, vcd_timescale);
    } catch (const std::invalid_argument& e) {
        return usage_error(std::string("--vcd-timescale: ") + e.what());
    }
    std::error_code ec;
    // The return value is no test of success, as it is false for a directory that already exists.
    // The error code and the directory check decide instead, and the error code form reports
    // failures without throwing.
    std::filesystem::create_directories(out_dir, ec);
    if (ec || !std::filesystem::is_directory(out_dir))
        return usage_error("--out: cannot create the directory " + out_dir + (ec ? ": " + ec.message() : ""));

#ifdef SIGGEN_EMU
    // Declared outside the try block because cpu refers to the object until main returns.
    std::unique_ptr<emu::ArmCpu> arm;
    try {
        arm = std::make_unique<emu::ArmCpu>(elf);
    } catch (const std::exception& e) {
        // An image that cannot be loaded counts as a usage error, status 2.
        return usage_error(e.what());
    }
    sim::CpuBackend& cpu = *arm;
#else
    sim::CpuBackend& cpu = sim::host_cpu();
#endif

    // The window gets the steps to replay and its result is returned directly, so the signal
    // handlers, file list and status rules below apply to scripted runs only.
    if (window) {
        WindowOptions o;
        o.out_dir = out_dir;
        o.scale = scale;
        o.steps = std::move(steps);
        o.shot = window_shot;
        o.program = kProgram;
        return run_window(o, cpu);
    }

    SessionOptions so;
    so.out_dir = out_dir;
    so.scale = scale;
    so.vcd_timescale = vcd_timescale;
    Session session(so, cpu);
    catch_stop_signals();
    // Only the emulator build reads this, hence the attribute.
    [[maybe_unused]] const auto wall0 = std::chrono::steady_clock::now();
    // The board has to be powered on before the first step runs.
    cpu.power_on();
    int status = kOk;
    try {
        for (const Step& s : steps) {
            session.run(s);
            // Tested after each step, so a stop request keeps the next step from starting.
            if (Session::stop_requested()) break;
        }
    } catch (const RunError& e) {
        // A failed write abandons the remaining steps but not the report: the files finished
        // earlier are still listed below.
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        status = kWriteFailed;
    }
#ifdef SIGGEN_EMU
    // Taken before anything is printed, so the rates cover the run alone.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
#endif
    for (const auto& p : session.written())
        std::printf("wrote %s\n", p.string().c_str());
#ifdef SIGGEN_EMU
    if (stats) {
        // The real-time factor is virtual time over wall time: 10 s simulated in 4 s gives 2.50.
        // Cycles per instruction falls back to 0 when no instruction ran.
        const emu::RunCounters& c = arm->counters();
        const double virt = sim::seconds(cpu.now());
        std::printf("%.3f s virtual in %.3f s: real-time factor %.2f; %llu instructions (%.2f cycles each), "
                    "%.1f MIPS; %llu exceptions, %llu peripheral accesses\n",
                    virt, wall, virt / wall, static_cast<unsigned long long>(c.instructions),
                    c.instructions ? static_cast<double>(c.cycles) / static_cast<double>(c.instructions)
                                   : 0.0,
                    static_cast<double>(c.instructions) / wall / 1e6,
                    static_cast<unsigned long long>(c.exceptions), static_cast<unsigned long long>(c.mmio));
        std::printf("core at pc 0x%08X, %d exception(s) active\n", arm->pc(), arm->exception_depth());
    }
#endif
    // stdout may be buffered while stderr is not; flushing puts the file list ahead of the closing
    // messages when both go to the same place.
    std::fflush(stdout);
    // An interruption is tested first, so it outranks a fatal stop and a failed write in the exit
    // status.
    if (const int sig = Session::stop_requested(); sig > 0) {
        std::fprintf(stderr, "%s: interrupted by %s at %.6f s virtual time; the files listed are whole\n",
                     kProgram,
                     sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                                      : "a signal",
                     sim::seconds(cpu.now()));
        // The shell's convention for a signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
        return 128 + sig;
    }
#ifndef SIGGEN_EMU
    // Tells a run that passed from one where the requested call count was never reached. It is
    // only a note and leaves the exit status alone.
    if (!fail_call.empty() && sim::faults_injected() == 0)
        std::fprintf(stderr, "siggen-sim: --fail %s: the call was not made that often; nothing failed\n",
                     fail.c_str());
#endif
    // Outranks a failed write: a run with both returns 3, though the write error has already been
    // printed.
    if (cpu.fatal_stop()) {
#ifdef SIGGEN_EMU
        std::fprintf(stderr,
                     "siggen-emu: the firmware ended in its fatal stop (at %.6f s virtual time, pc 0x%08X)\n",
                     sim::seconds(cpu.now()), arm->pc());
#else
        std::fprintf(stderr, "siggen-sim: the firmware ended in its fatal stop (at %.6f s virtual time)\n",
                     sim::seconds(cpu.now()));
#endif
        return kFatalStop;
    }
    // Either 0, or 1 if a step raised RunError.
    return status;
}
