#include "app/step_runner.h"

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

StepRunner::StepRunner(StepRunnerOptions options, CpuBackend& cpu)
    : options_(std::move(options)), cpu_(cpu) {}

StepRunner::~StepRunner() = default;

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
