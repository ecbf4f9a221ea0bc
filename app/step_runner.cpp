#include "app/step_runner.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/snapshot.h"

namespace sim::app {

namespace {

// Virtual time runs in slices of at most this: a capture hands its records to its writer after each,
// and a stop request is seen after each (few enough hand-offs between the harness and the CPU thread).
constexpr Tick kSlice = 50 * 48'000; // 50 ms
// The last 50 ms of a capture go in slices of 10 ms: the harness waits for the file's end, and so for
// the writer to finish the last slice, which is then short.
constexpr Tick kLastCaptureSlice = 10 * 48'000;
constexpr Tick kStepSlack = 48; // 1 us: the most the board runs past a step's end

} // namespace

StepRunner::StepRunner(StepRunnerOptions options, CpuBackend& cpu) : options_(std::move(options)), cpu_(cpu) {
    if (!options_.uart_file.empty()) add_uart_file(options_.uart_file);
    if (options_.uart_stderr) listen_uart();
}

StepRunner::~StepRunner() {
    try {
        end_uart();
    } catch (const RunError&) {
        // (a file that could not be finished is not listed)
    }
}

// The UART's files are whole at the end of the run: closed, and listed then. Throws RunError when
// writing one failed.
void StepRunner::end_uart() {
    if (uart_listener_) cpu_.board().remove_uart_listener(uart_listener_);
    uart_listener_ = 0;
    std::vector<UartFile> files;
    files.swap(uart_files_);
    for (UartFile& u : files)
        if (std::fclose(u.f) != 0 && uart_error_.empty()) uart_error_ = "cannot write " + u.path.string();
    check_uart();
    for (UartFile& u : files)
        add_written(u.path);
}

// The file is written as the bytes come (each one as its last stop bit leaves).
void StepRunner::add_uart_file(const std::string& file) {
    const auto path = output_path(file);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw RunError("cannot create " + path.string() + ": " + std::strerror(errno));
    uart_files_.push_back({path, f});
    listen_uart();
}

// Each byte as its last stop bit leaves: to stderr when asked, and into every file opened so far.
void StepRunner::listen_uart() {
    if (uart_listener_) return;
    uart_listener_ = cpu_.board().add_uart_listener([this](uint16_t data, Tick) {
        const int byte = data & 0xFF;
        if (options_.uart_stderr) std::fputc(byte, stderr);
        for (UartFile& u : uart_files_)
            if (std::fputc(byte, u.f) == EOF && uart_error_.empty())
                uart_error_ = "cannot write " + u.path.string();
    });
}

void StepRunner::check_uart() const {
    if (!uart_error_.empty()) throw RunError(uart_error_);
}

std::filesystem::path StepRunner::output_path(const std::string& file) const {
    const std::filesystem::path p = options_.out_dir / file;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) throw RunError("cannot create " + p.parent_path().string() + ": " + ec.message());
    return p;
}

Tick StepRunner::begin(const Step& step) {
    if (busy_) throw std::logic_error("StepRunner::begin: a step is still in progress");
    step_ = step;
    busy_ = true;
    // On the script's clock, unless time has run on since the last step (the window between steps).
    const Tick now = cpu_.now();
    const Tick t = now >= clock_ && now - clock_ <= kStepSlack ? clock_ : now;
    end_ = t;
    switch (step.kind) {
    case Step::Kind::Wait:
        end_ = t + step.duration;
        break;
    case Step::Kind::Press:
        drive(step.key, true);
        end_ = t + step.duration;
        break;
    case Step::Kind::Down:
        drive(step.key, true);
        break;
    case Step::Kind::Up:
        drive(step.key, false);
        break;
    case Step::Kind::Screenshot: {
        const auto path = output_path(step.file);
        std::string error;
        if (!write_screenshot(cpu_.board(), path.string(), options_.scale, &error)) throw RunError(error);
        add_written(path);
        break;
    }
    case Step::Kind::Snapshot: {
        const auto path = output_path(step.file);
        write_text_atomically(path, snapshot_text(cpu_));
        add_written(path);
        break;
    }
    case Step::Kind::Capture: {
        const auto path = output_path(step.file);
        end_ = t + step.duration;
        capture_ = start_capture(cpu_.board(), capture_format(step.file).value_or(CaptureFormat::Vcd), t,
                                 end_, path, options_.vcd_timescale, options_.capture_writing);
        break;
    }
    case Step::Kind::Uart:
        add_uart_file(step.file);
        break;
    }
    return end_;
}

bool StepRunner::advance_to(Tick t) {
    if (busy_ && t > end_) t = end_;
    while (cpu_.now() < t) {
        const Tick slice = capture_ && capture_->end() - cpu_.now() <= kSlice ? kLastCaptureSlice : kSlice;
        const Tick next = std::min(t, cpu_.now() + slice);
        cpu_.run_to(next);
        const bool held = cpu_.halted() && cpu_.now() < next; // a debugger holds the core
        if (capture_) capture_->slice(held ? cpu_.now() : next);
        check_uart();
        if (options_.stop_requested && options_.stop_requested()) return false;
        if (held) return true;
    }
    return true;
}

void StepRunner::finish() {
    if (!busy_) return;
    if (cpu_.now() < end_) throw std::logic_error("StepRunner::finish: the step has not reached its end");
    if (step_.kind == Step::Kind::Press) drive(step_.key, false);
    if (capture_) {
        auto capture = std::move(capture_);
        capture->close();
        add_written(capture->path());
    }
    clock_ = end_;
    busy_ = false;
}

void StepRunner::stop_now() {
    if (!busy_) return;
    busy_ = false;
    const Tick t = std::min(cpu_.now(), end_);
    clock_ = t;
    if (step_.kind == Step::Kind::Press) drive(step_.key, false);
    if (capture_) {
        auto capture = std::move(capture_);
        capture->close_at(t);
        add_written(capture->path());
    }
}

void StepRunner::drive(Key k, bool down) {
    if (options_.drive_key)
        options_.drive_key(k, down);
    else if (down)
        cpu_.board().key_down(k);
    else
        cpu_.board().key_up(k);
}

bool StepRunner::run(const Step& step) {
    begin(step);
    while (cpu_.now() < end_)
        if (!advance_to(end_)) return false;
    finish();
    return true;
}

void StepRunner::add_written(const std::filesystem::path& path) {
    written_.push_back(path);
    if (options_.on_written) options_.on_written(path);
}

} // namespace sim::app
