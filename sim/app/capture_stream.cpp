#include "sim/app/capture_stream.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace sim::app {

namespace {

// Batches waiting for the writer at most (0.8 s of virtual time in 50 ms slices).
constexpr std::size_t kMaxQueued = 16;

} // namespace

CaptureStream::CaptureStream(std::filesystem::path path, Tick origin)
    : origin_(origin), file_(std::move(path)) {
    records_.reserve(4096);
}

CaptureStream::~CaptureStream() {
    stop();
}

void CaptureStream::start() {
    thread_ = std::thread([this] { run(); });
}

void CaptureStream::stop() noexcept {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lk(m_);
        if (!closed_) {
            // Abandoned: the writer stops after what it is writing; the file is removed.
            queue_.clear();
            Batch b;
            b.last = true;
            b.to = origin_;
            queue_.push_back(std::move(b));
            failed_ = true;
        }
    }
    cv_.notify_all();
    thread_.join();
}

void CaptureStream::push(Batch b) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return queue_.size() < kMaxQueued || done_; });
    if (done_ && !error_.empty()) throw RunError(error_);
    queue_.push_back(std::move(b));
    cv_.notify_all();
}

void CaptureStream::slice(Tick to, std::vector<Edge> pwm_edges) {
    if (failed_) {
        std::lock_guard lk(m_);
        throw RunError(error_);
    }
    Batch b;
    // The board may have run a few ticks past the previous slice's end and this one's: the records
    // carried over from the previous slice come first in this one, and those at `to` or later wait
    // for the next. The batch's vector is one the writer has finished with (capacity kept).
    std::vector<Record> batch = spare();
    batch.assign(carry_.begin(), carry_.end());
    batch.insert(batch.end(), records_.begin(), records_.end());
    records_.clear();
    std::size_t keep = batch.size();
    while (keep > 0 && batch[keep - 1].t >= to)
        --keep;
    carry_.assign(batch.begin() + static_cast<std::ptrdiff_t>(keep), batch.end());
    batch.resize(keep);
    b.records.swap(batch);
    b.edges = std::move(pwm_edges);
    b.to = to;
    push(std::move(b));
}

std::vector<CaptureStream::Record> CaptureStream::spare() {
    std::lock_guard lk(m_);
    if (spare_.empty()) return {};
    std::vector<Record> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
}

void CaptureStream::close(Tick end) {
    if (closed_) return;
    Batch b;
    b.records.swap(carry_);
    b.records.insert(b.records.end(), records_.begin(), records_.end());
    records_ = {};
    std::erase_if(b.records, [end](const Record& r) { return r.t >= end; });
    b.to = end;
    b.last = true;
    push(std::move(b));
    {
        std::lock_guard lk(m_);
        closed_ = true;
    }
    thread_.join();
    if (failed_) throw RunError(error_);
    file_.commit();
}

void CaptureStream::run() {
    // Below the simulation's threads: on a busy machine the writer waits for a core, not the board
    // (the bounded queue holds it back if it falls behind).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    std::string& out = file_.buffer();
    bool ok = true;
    try {
        begin(out);
    } catch (const RunError& e) {
        ok = false;
        std::lock_guard lk(m_);
        error_ = e.what();
    }
    for (;;) {
        Batch b;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return !queue_.empty(); });
            b = std::move(queue_.front());
            queue_.pop_front();
            cv_.notify_all();
        }
        if (ok && !failed_) {
            try {
                batch(b, out);
                if (b.last) end(b.to, out);
                file_.flush_if_full();
            } catch (const std::exception& e) {
                // A write error, or a record the format refuses: the file is removed.
                file_.discard();
                ok = false;
                std::lock_guard lk(m_);
                error_ = e.what();
                failed_ = true;
                done_ = true;
                cv_.notify_all();
            }
        }
        if (b.last) break;
        b.records.clear();
        std::lock_guard lk(m_);
        if (spare_.size() < 4) spare_.push_back(std::move(b.records));
    }
    std::lock_guard lk(m_);
    done_ = true;
    cv_.notify_all();
}

// ---- VCD ----

VcdStream::VcdStream(std::filesystem::path path, const std::string& timescale, Tick origin,
                     std::vector<Signal> signals, uint32_t pwm_signal)
    : CaptureStream(std::move(path), origin), timescale_(timescale), signals_(std::move(signals)),
      pwm_(pwm_signal) {
    std::string probe; // the timescale is checked here, on the caller's thread
    VcdWriter check(probe, timescale_, origin);
    start();
}

VcdStream::~VcdStream() {
    stop();
}

void VcdStream::begin(std::string& out) {
    vcd_ = std::make_unique<VcdWriter>(out, timescale_, origin_);
    for (const Signal& s : signals_)
        ids_.push_back(s.width == 0 ? vcd_->add_real(s.scope, s.name)
                                    : vcd_->add_wire(s.scope, s.name, s.width));
    vcd_->header();
}

void VcdStream::batch(const Batch& b, std::string& out) {
    // Records in arrival order, stable by time, then each PWM edge after the records of its tick.
    const std::vector<Record>* recs = &b.records;
    std::vector<Record> sorted;
    const auto by_time = [](const Record& x, const Record& y) { return x.t < y.t; };
    if (!std::is_sorted(recs->begin(), recs->end(), by_time)) {
        sorted = *recs;
        std::stable_sort(sorted.begin(), sorted.end(), by_time);
        recs = &sorted;
    }
    const int pwm = ids_[pwm_];
    std::size_t e = 0;
    for (const Record& r : *recs) {
        while (e < b.edges.size() && b.edges[e].t < r.t) {
            vcd_->change(std::max(b.edges[e].t, origin_), pwm, b.edges[e].level);
            ++e;
        }
        vcd_->change(std::max(r.t, origin_), ids_[r.signal], r.value);
        if (out.size() >= OutputFile::kBufferSize) flush_out();
    }
    for (; e < b.edges.size(); ++e)
        vcd_->change(std::max(b.edges[e].t, origin_), pwm, b.edges[e].level);
}

void VcdStream::end(Tick t, std::string&) {
    vcd_->finish(t);
}

// ---- CSV ----

CsvStream::CsvStream(std::filesystem::path path, Tick origin, bool pwm_level)
    : CaptureStream(std::move(path), origin), level_(pwm_level) {
    start();
}

CsvStream::~CsvStream() {
    stop();
}

void CsvStream::begin(std::string& out) {
    csv_ = std::make_unique<CsvWriter>(out);
    csv_->header();
}

void CsvStream::batch(const Batch& b, std::string& out) {
    std::size_t e = 0;
    for (const Record& r : b.records) {
        if (r.t < origin_) continue;
        while (e < b.edges.size() && b.edges[e].t <= r.t)
            level_ = b.edges[e++].level;
        csv_->row(r.t, static_cast<uint16_t>(r.value), level_);
        if (out.size() >= OutputFile::kBufferSize) flush_out();
    }
    if (!b.edges.empty()) level_ = b.edges.back().level;
}

void CsvStream::end(Tick, std::string&) {}

} // namespace sim::app
