#include "app/front_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>

#include "app/quote.h"
#include "app/step_runner.h"
#include "app/vcd.h"
#include "app/stop_signal.h"
#include "app/window.h"

namespace sim::app {

namespace {

constexpr const char* kStepHelp =
    "Steps (separated by ';' in --do, one a line in --script, '#' starts a comment):\n"
    "  wait D             let D pass (D: 800us, 250ms, 1.5s, 1e3s; one tick is 1/48 us)\n"
    "  press KEY [D]      hold KEY for D (default 100ms), then release it\n"
    "  down KEY, up KEY   press or release KEY and keep it so\n"
    "  screenshot F.png   the panel as it is now (240 x 240 times --scale)\n"
    "  snapshot F.json    settings, measured outputs and panel text, now\n"
    "  capture D F        record the outputs for D into F: .vcd, .csv or .png (scope)\n"
    "  uart F             from now on, write the bytes USART1 sends into F\n"
    "KEY: MENU1 (screen), MENU2 (field), R (increase), L (decrease), EN (no function).";

// True when a step writes a file below --out.
bool writes_files(const std::vector<Step>& steps) {
    for (const Step& s : steps)
        if (s.kind == Step::Kind::Screenshot || s.kind == Step::Kind::Snapshot ||
            s.kind == Step::Kind::Capture || s.kind == Step::Kind::Uart)
            return true;
    return false;
}

// Whether a file can be made in `dir`: one is made and removed again (permissions, a read-only file
// system, a full inode table: whatever would stop the first write).
std::optional<std::string> check_writable_dir(const std::string& dir) {
    const std::string probe = dir + "/.write-test-" + std::to_string(getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("cannot write files in it: ") + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

// A file the run wrote, listed on stdout as soon as it is whole (flushed: a pipe or a file gets it then).
void print_written(const std::filesystem::path& p) {
    std::printf("wrote %s\n", p.string().c_str());
    std::fflush(stdout);
}

// The scripted run: every step in order, stopped early by SIGINT or SIGTERM; then the program's own
// run on, if it has one.
struct UartOptions {
    std::string file;
    bool to_stderr = false;
};

RunOutcome run_steps(const std::vector<Step>& steps, const std::filesystem::path& out_dir, int scale,
                     const std::string& vcd_timescale, const UartOptions& uart, CpuBackend& cpu,
                     const FrontEndProgram& program) {
    StepRunnerOptions o;
    o.out_dir = out_dir;
    o.scale = scale;
    o.vcd_timescale = vcd_timescale;
    o.uart_file = uart.file;
    o.uart_stderr = uart.to_stderr;
    o.stop_requested = [] { return stop_signal() != 0; };
    o.on_written = print_written;
    RunOutcome outcome;
    std::unique_ptr<StepRunner> made;
    try {
        made = std::make_unique<StepRunner>(o, cpu);
    } catch (const RunError& e) {
        outcome.status = ExitStatus::WriteFailed;
        outcome.error = e.what();
        return outcome;
    }
    StepRunner& runner = *made;
    if (program.scripted_run) program.scripted_run(runner);
    cpu.power_on();
    try {
        for (const Step& s : steps)
            if (stop_signal() || !runner.run(s)) break;
        if (!stop_signal() && program.run_on) program.run_on([] { return stop_signal() != 0; });
        if (stop_signal()) {
            outcome.signal = stop_signal();
            runner.stop_now();
        }
    } catch (const RunError& e) {
        outcome.status = ExitStatus::WriteFailed;
        outcome.error = e.what();
    } catch (const RunEnded& e) {
        outcome.ended = e.what();
        outcome.ended_status = e.status;
        runner.stop_now();
    }
    try {
        runner.end_uart();
    } catch (const RunError& e) {
        outcome.status = ExitStatus::WriteFailed;
        outcome.error = e.what();
    }
    outcome.written = runner.written();
    return outcome;
}

} // namespace

int run_front_end(int argc, char** argv, const FrontEndProgram& program) {
    const std::string name = program.name;
    set_vcd_program(name);
    // Every usage message may hold what the user typed (a path, an option's value): it is shown escaped.
    const auto usage_error = [&](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program.name, printable_message(message).c_str());
        return code(ExitStatus::Usage);
    };

    CLI::App app{std::string(program.summary) + "\n" + kStepHelp, name};
    app.footer(exit_status_help());
    // The parser's own messages quote the value it refused as given: shown escaped, like ours.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return printable_message(e.what()) + "\nRun with --help for more information.\n";
    });
    std::string do_text, script_file, out_dir = "sim-out", window_shot, vcd_timescale = "10ns";
    int scale = 1;
    bool window = false;
    UartOptions uart;
    auto* do_opt = app.add_option("--do", do_text, "steps separated by ';'");
    auto* script_opt =
        app.add_option("--script", script_file, "a file of steps, one a line")->check(CLI::ExistingFile);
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
    app.add_option("--uart", uart.file, "write the bytes USART1 sends into this file (below --out)");
    app.add_flag("--uart-stderr", uart.to_stderr, "write the bytes USART1 sends to stderr as they leave");
    app.add_flag("--window", window,
                 "open the interactive window (with steps: replay them in it, then close)");
    app.add_option("--window-shot", window_shot,
                   "with --window: save the window's picture to this PNG before it closes");
    if (program.add_options) program.add_options(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return code(ExitStatus::Usage);
    }

    // Every step and option is checked before anything is simulated.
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
        return usage_error((script_file.empty() ? "--do: " : script_file + ": ") + e.message);
    }
    if (!window_shot.empty()) {
        if (!window) return usage_error("--window-shot needs --window");
        if (const auto bad = check_output_path(window_shot)) return usage_error("--window-shot: " + *bad);
        if (!capture_format(window_shot) || *capture_format(window_shot) != CaptureFormat::Png)
            return usage_error("--window-shot: the file name must end in .png");
    }
    if (!uart.file.empty())
        if (const auto bad = check_output_path(uart.file)) return usage_error("--uart: " + *bad);
    if (program.check_options)
        if (const auto bad = program.check_options()) return usage_error(*bad);
    if (steps.empty() && !window && !(program.runs_without_steps && program.runs_without_steps()))
        return usage_error(
            "nothing to do: give steps with --do or --script, or open the window with --window "
            "(see --help)");
    try {
        std::string probe;
        VcdWriter check(probe, vcd_timescale);
    } catch (const std::invalid_argument& e) {
        return usage_error(std::string("--vcd-timescale: ") + e.what());
    }
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec || !std::filesystem::is_directory(out_dir))
        return usage_error("--out: cannot create the directory " + out_dir + (ec ? ": " + ec.message() : ""));
    // A directory the files cannot be written to is found now, before anything is simulated, with the
    // same status as one that cannot be created.
    if (writes_files(steps) || window || !uart.file.empty())
        if (const auto bad = check_writable_dir(out_dir))
            return usage_error("--out " + out_dir + ": " + *bad);

    CpuBackend* cpu = nullptr;
    try {
        cpu = &program.make_cpu(FrontEndRun{out_dir, scale, window});
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    install_stop_handlers();
    const auto wall0 = std::chrono::steady_clock::now();
    RunOutcome outcome;
    if (window) {
        WindowOptions o;
        o.out_dir = out_dir;
        o.scale = scale;
        o.steps = std::move(steps);
        o.shot = window_shot;
        o.program = name;
        o.vcd_timescale = vcd_timescale;
        o.uart_file = uart.file;
        o.uart_stderr = uart.to_stderr;
        o.on_written = print_written;
        outcome = run_window(o, *cpu);
        if (outcome.status == ExitStatus::Usage) return code(outcome.status); // no display: said already
    } else {
        outcome = run_steps(steps, out_dir, scale, vcd_timescale, uart, *cpu, program);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    // The files were listed on stdout as each was written, before any message.
    if (outcome.status == ExitStatus::WriteFailed)
        std::fprintf(stderr, "%s: %s\n", program.name, outcome.error.c_str());
    if (program.report) program.report(wall);
    std::fflush(stdout);
    const double virt = seconds(cpu->now());
    if (!outcome.ended.empty()) {
        std::fprintf(stderr, "%s: %s at %.6f s virtual time\n", program.name, outcome.ended.c_str(), virt);
        if (outcome.status == ExitStatus::Done) return code(outcome.ended_status);
    }
    if (outcome.signal) {
        std::fprintf(stderr,
                     "%s: interrupted by %s at %.6f s virtual time: the run stopped there; the files listed "
                     "are whole, and every capture ends at that time\n",
                     program.name, signal_name(outcome.signal), virt);
        return code(status_for_signal(outcome.signal));
    }
    if (outcome.window_closed) {
        std::fprintf(stderr,
                     "%s: interrupted: the window was closed before the last step, at %.6f s virtual time; "
                     "every capture ends at that time\n",
                     program.name, virt);
        return code(ExitStatus::WindowClosed);
    }
    if (cpu->fatal_stop()) {
        const std::string detail = program.fatal_detail ? program.fatal_detail() : std::string();
        std::fprintf(stderr, "%s: the firmware ended in its fatal stop (at %.6f s virtual time%s)\n",
                     program.name, virt, detail.c_str());
        return code(ExitStatus::FatalStop);
    }
    return code(outcome.status);
}

} // namespace sim::app
