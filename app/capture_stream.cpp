#include "app/capture_stream.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace sim::app {

namespace {

// Batches waiting for the writer at most (0.8 s of virtual time in 50 ms slices).
constexpr std::size_t kMaxQueued = 16;

// Room in the text buffer past the hand-off point, for the piece that crosses it.
constexpr std::size_t kStageSpare = std::size_t{1} << 18;

// The CPUs the process may run on.
unsigned cpu_count() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                       : std::thread::hardware_concurrency();
#else
    return std::thread::hardware_concurrency();
#endif
}

// Threads that format pieces besides the writer: a VCD at 1 000 000 conversions per second from a
// board at 30 times real time is 30 million changes per wall second, a core's worth of formatting. On
// one CPU none: they could not run beside the writer, and would take the pieces out of its cache.
unsigned helper_count() {
    const unsigned cores = cpu_count();
    return cores <= 1 ? 0 : std::clamp(cores / 4, 1u, 3u);
}

// On one CPU the writer cannot run beside the board, so a long queue buys nothing: the board would
// run ahead until it fills, and the writer then find the batches out of its cache.
std::size_t max_queued_batches() {
    return cpu_count() > 1 ? kMaxQueued : 2;
}

// Below the simulation's threads: on a busy machine the writer waits for a core, not the board (the
// bounded queue holds it back if it falls behind).
void lower_priority() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

} // namespace

CaptureStream::CaptureStream(std::filesystem::path path, Tick origin, DacProbe& dac, CaptureWriting writing)
    : origin_(origin), dac_(dac), file_(std::move(path)), threaded_(writing == CaptureWriting::Threads),
      next_dac_(dac.count()), pushed_(next_dac_), released_(next_dac_) {
    records_.reserve(4096);
}

CaptureStream::~CaptureStream() {
    stop();
}

void CaptureStream::start() {
    if (threaded_) {
        thread_ = std::thread([this] { run(); });
        dac_.set_reader([this](uint64_t n) { return room(n); });
        return;
    }
    try {
        stage_.reserve(kHandOff + kStageSpare);
        std::string head;
        begin(head);
        write_out(head);
    } catch (const std::exception& e) {
        file_.discard();
        error_ = e.what();
        failed_ = true; // the first slice() or close() throws
    }
}

void CaptureStream::Text::reserve(std::size_t n) {
    if (n <= cap) return;
    std::unique_ptr<char[]> q(new char[n]);
    if (size > 0) std::memcpy(q.get(), p.get(), size);
    p = std::move(q);
    cap = n;
}

void CaptureStream::stop() noexcept {
    if (thread_.joinable()) {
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
        dac_.set_reader({});
    }
    stop_helpers();
    stop_io();
}

uint64_t CaptureStream::room(uint64_t n) {
    // The writer reads the conversions from released_ on; those below pushed_ are its to read.
    const uint64_t capacity = dac_.capacity();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done_ || n <= released_ + capacity || released_ == pushed_; });
    return done_ ? ~uint64_t{0} : released_ + capacity;
}

void CaptureStream::stop_helpers() noexcept {
    {
        std::lock_guard lk(pm_);
        stop_helpers_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : helpers_)
        t.join();
    helpers_.clear();
}

void CaptureStream::push(Batch b) {
    if (!threaded_) {
        write_batch(std::move(b));
        return;
    }
    std::unique_lock lk(m_);
    static const std::size_t max_queued = max_queued_batches();
    cv_.wait(lk, [&] { return queue_.size() < max_queued || done_; });
    if (done_ && !error_.empty()) throw RunError(error_);
    pushed_ = b.dac_first + b.dac_t.size;
    queue_.push_back(std::move(b));
    cv_.notify_all();
}

// The writer's work on one batch, done by the caller: formatted and written before slice() returns.
void CaptureStream::write_batch(Batch b) {
    if (failed_) throw RunError(error_);
    try {
        format_all(b);
        if (b.last) {
            std::string tail;
            end(b.to, tail);
            write_out(tail);
            hand_off(stage_.size);
        }
    } catch (const std::exception& e) {
        fail_now(e.what());
    }
    if (!b.last && spare_.size() < 2) spare_.push_back(std::move(b));
}

void CaptureStream::fail_now(const std::string& error) {
    file_.discard();
    error_ = error;
    failed_ = true;
    throw RunError(error_);
}

CaptureStream::Batch CaptureStream::spare() {
    std::lock_guard lk(m_);
    if (spare_.empty()) return {};
    Batch b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

// The conversions since the last slice with ticks below `to`, copied out of the probe's ring.
void CaptureStream::take_dac(Batch& b, Tick to) {
    const uint64_t count = dac_.count();
    if (count < next_dac_) next_dac_ = count; // the probe was cleared
    if (count - next_dac_ > dac_.capacity())
        throw RunError("cannot write " + path().string() + ": " + std::to_string(count - next_dac_) +
                       " DAC conversions in one slice, more than the probe holds");
    uint64_t end = count;
    while (end > next_dac_ && dac_.tick_at(end - 1) >= to)
        --end;
    const auto n = static_cast<std::size_t>(end - next_dac_);
    b.dac_first = next_dac_;
    b.dac_t.size = b.dac_code.size = n;
    if (n == 0) {
        b.dac_t.p = nullptr;
        b.dac_code.p = nullptr;
    } else if (n <= dac_.contiguous_from(next_dac_)) {
        // Where they are: the writer reads them before the probe records over them.
        b.dac_t.p = dac_.ticks_from(next_dac_);
        b.dac_code.p = dac_.codes_from(next_dac_);
    } else {
        b.dac_t.own.resize(n);
        b.dac_code.own.resize(n);
        dac_.copy(next_dac_, end, b.dac_t.own.data(), b.dac_code.own.data());
        b.dac_t.p = b.dac_t.own.data();
        b.dac_code.p = b.dac_code.own.data();
    }
    next_dac_ = end;
}

// The other pins' edges among the records, by time (a record keeps its place before an edge of its tick).
void CaptureStream::merge_edges(std::vector<Record>& records) {
    if (edges_.empty()) return;
    records.insert(records.end(), edges_.begin(), edges_.end());
    edges_.clear();
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& x, const Record& y) { return x.t < y.t; });
}

void CaptureStream::slice(Tick to, std::vector<Edge> pwm_edges) {
    if (failed_) {
        std::lock_guard lk(m_);
        throw RunError(error_);
    }
    Batch b = spare();
    take_dac(b, to);
    // The board may have run a few ticks past the previous slice's end and this one's: the records
    // carried over from the previous slice come first in this one, and those at `to` or later wait
    // for the next.
    b.records.assign(carry_.begin(), carry_.end());
    b.records.insert(b.records.end(), records_.begin(), records_.end());
    records_.clear();
    merge_edges(b.records);
    std::size_t keep = b.records.size();
    while (keep > 0 && b.records[keep - 1].t >= to)
        --keep;
    carry_.assign(b.records.begin() + static_cast<std::ptrdiff_t>(keep), b.records.end());
    b.records.resize(keep);
    b.edges = std::move(pwm_edges);
    b.to = to;
    b.last = false;
    push(std::move(b));
}

void CaptureStream::close(Tick end, std::vector<Edge> pwm_edges) {
    if (closed_) return;
    Batch b = spare();
    take_dac(b, end);
    b.records.swap(carry_);
    b.records.insert(b.records.end(), records_.begin(), records_.end());
    records_ = {};
    merge_edges(b.records);
    std::erase_if(b.records, [end](const Record& r) { return r.t >= end; });
    b.edges = std::move(pwm_edges);
    b.to = end;
    b.last = true;
    push(std::move(b));
    if (!threaded_) {
        closed_ = true;
        try {
            file_.commit();
        } catch (const RunError& e) {
            fail_now(e.what());
        }
        return;
    }
    // The harness has nothing else to do until the file is whole: it formats pieces beside the writer
    // and the helpers (the writer hands them out once it sees this batch waiting).
    {
        std::unique_lock lk(pm_);
        const auto can_take = [&] { return work_ && next_piece_ < pieces_.size(); };
        for (;;) {
            work_cv_.wait(lk, [&] { return writer_ended_ || can_take(); });
            if (!can_take()) break;
            const Batch& batch = *work_;
            const std::size_t i = next_piece_++;
            lk.unlock();
            run_piece(batch, i);
            lk.lock();
            piece_done_[i] = 1;
            done_cv_.notify_all();
        }
    }
    // The file is renamed into place as soon as the writer is done; its threads end meanwhile.
    std::string error;
    {
        std::unique_lock lk(m_);
        closed_ = true;
        cv_.wait(lk, [&] { return done_; });
        error = error_;
    }
    const bool failed = failed_;
    if (!failed) file_.commit();
    thread_.join();
    dac_.set_reader({});
    stop_helpers();
    stop_io();
    if (failed) throw RunError(error);
}

void CaptureStream::hand_off(std::size_t n) {
    const std::size_t rest = stage_.size - n;
    if (!threaded_) {
        file_.write_through(std::string_view(stage_.p.get(), n));
        std::memmove(stage_.p.get(), stage_.p.get() + n, rest);
        stage_.size = rest;
        return;
    }
    wait_io();
    io_buf_.size = 0;
    io_buf_.reserve(std::max(rest, stage_.cap));
    if (rest > 0) std::memcpy(io_buf_.p.get(), stage_.p.get() + n, rest);
    io_buf_.size = rest;
    {
        std::lock_guard lk(io_m_);
        std::swap(io_buf_, stage_);
        io_buf_.size = n;
        io_busy_ = true;
    }
    io_cv_.notify_all();
}

void CaptureStream::wait_io() {
    std::unique_lock lk(io_m_);
    io_cv_.wait(lk, [&] { return !io_busy_; });
    if (!io_error_.empty()) throw RunError(io_error_);
}

void CaptureStream::io() noexcept {
    lower_priority();
    std::unique_lock lk(io_m_);
    for (;;) {
        io_cv_.wait(lk, [&] { return io_busy_ || io_stop_; });
        if (!io_busy_) return;
        lk.unlock();
        std::string error;
        try {
            if (io_error_.empty()) file_.write_through(std::string_view(io_buf_.p.get(), io_buf_.size));
        } catch (const std::exception& e) {
            error = e.what(); // the file is removed already
        }
        lk.lock();
        if (!error.empty()) io_error_ = error;
        io_busy_ = false;
        io_cv_.notify_all();
    }
}

void CaptureStream::stop_io() noexcept {
    {
        std::lock_guard lk(io_m_);
        io_stop_ = true;
    }
    io_cv_.notify_all();
    if (io_thread_.joinable()) io_thread_.join();
}

void CaptureStream::run() {
    lower_priority();
    // The helpers and the I/O thread are started here, off the harness's path; they are joined after
    // this thread.
    for (unsigned i = helper_count(); i > 0; --i)
        helpers_.emplace_back([this] { help(); });
    stage_.reserve(kHandOff + kStageSpare);
    io_buf_.reserve(stage_.cap);
    io_thread_ = std::thread([this] { io(); });
    bool ok = true;
    try {
        std::string head;
        begin(head);
        write_out(head);
    } catch (const std::exception& e) {
        ok = false;
        file_.discard(); // (nothing was handed to the I/O thread)
        std::lock_guard lk(m_);
        error_ = e.what();
        failed_ = true;
    }
    Batch last; // freed once the harness has been told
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
                format_all(b);
                if (b.last) {
                    std::string tail;
                    end(b.to, tail);
                    write_out(tail);
                    hand_off(stage_.size);
                    wait_io();
                }
            } catch (const std::exception& e) {
                // A write error, or a record the format refuses: the file is removed (once the I/O
                // thread is done with it).
                try {
                    wait_io();
                } catch (const RunError&) {
                }
                file_.discard();
                ok = false;
                std::lock_guard lk(m_);
                error_ = e.what();
                failed_ = true;
                done_ = true;
                cv_.notify_all();
            }
        }
        {
            // Done with its conversions: the probe may record over them.
            std::lock_guard lk(m_);
            released_ = b.dac_first + b.dac_t.size;
        }
        cv_.notify_all();
        if (b.last) {
            last = std::move(b);
            break;
        }
        // Kept for the harness's next slices (new memory costs a page fault per page on first use).
        std::lock_guard lk(m_);
        if (spare_.size() < kMaxQueued + 2) spare_.push_back(std::move(b));
    }
    {
        std::lock_guard lk(m_);
        done_ = true;
    }
    cv_.notify_all();
    {
        std::lock_guard lk(pm_);
        writer_ended_ = true;
    }
    work_cv_.notify_all();
}

// Plans the batch, formats its pieces and writes them in order. The writer formats alone, straight
// into the buffer, while it keeps up (helpers running beside the board slow it down a little); when
// there are helpers and another batch is waiting (the board is ahead) or this is the last one (the
// harness waits for the file and helps), the helpers take the remaining pieces too. Without helpers
// (one CPU, or no threads) the writer always formats alone: no one could run beside it.
void CaptureStream::format_all(Batch& b) {
    plan(b, pieces_);
    const std::size_t n = pieces_.size();
    {
        std::lock_guard lk(pm_);
        work_ = nullptr;
        next_piece_ = 0;
        piece_done_.assign(n, 0);
    }
    bool shared = false;
    std::exception_ptr error;
    for (std::size_t k = 0; k < n; ++k) {
        if (!shared && n - k > 1 && !helpers_.empty() && (b.last || behind())) {
            shared = true;
            {
                std::lock_guard lk(pm_);
                work_ = &b;
            }
            work_cv_.notify_all();
        }
        if (!shared) {
            {
                std::lock_guard lk(pm_);
                next_piece_ = k + 1;
                piece_done_[k] = 1;
            }
            if (error) continue;
            try {
                Piece& p = pieces_[k];
                char* const out = reserve_out(text_bound(b, p));
                const std::size_t size = static_cast<std::size_t>(format(b, p, out) - out);
                const std::size_t skip = emit(p);
                if (skip > 0) std::memmove(out, out + skip, size - skip);
                commit_out(out + size - skip);
            } catch (...) {
                error = std::current_exception();
            }
            continue;
        }
        {
            std::unique_lock lk(pm_);
            while (!piece_done_[k]) {
                if (next_piece_ < n) {
                    const std::size_t i = next_piece_++;
                    lk.unlock();
                    run_piece(b, i);
                    lk.lock();
                    piece_done_[i] = 1;
                } else {
                    done_cv_.wait(lk);
                }
            }
        }
        if (error) continue;
        try {
            Piece& p = pieces_[k];
            if (p.error) std::rethrow_exception(p.error);
            const std::size_t skip = emit(p);
            write_out(std::string_view(p.text.data() + skip, p.text.size - skip));
        } catch (...) {
            error = std::current_exception(); // once every piece is done with the batch
        }
    }
    {
        std::lock_guard lk(pm_);
        work_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

bool CaptureStream::behind() {
    std::lock_guard lk(m_);
    return !queue_.empty();
}

void CaptureStream::run_piece(const Batch& b, std::size_t i) noexcept {
    Piece& p = pieces_[i];
    p.error = nullptr;
    try {
        p.text.resize(text_bound(b, p));
        p.text.size = static_cast<std::size_t>(format(b, p, p.text.data()) - p.text.data());
    } catch (...) {
        p.error = std::current_exception();
    }
}

void CaptureStream::help() {
    // At the simulation's priority: helpers run only when the writer is behind or the harness waits.
    std::unique_lock lk(pm_);
    for (;;) {
        work_cv_.wait(lk, [&] { return stop_helpers_ || (work_ && next_piece_ < pieces_.size()); });
        if (stop_helpers_) return;
        const Batch& b = *work_;
        const std::size_t i = next_piece_++;
        lk.unlock();
        run_piece(b, i);
        lk.lock();
        piece_done_[i] = 1;
        done_cv_.notify_all();
    }
}

// ---- VCD ----

VcdStream::VcdStream(std::filesystem::path path, const std::string& timescale, Tick origin,
                     std::vector<Signal> signals, uint32_t pwm_signal, DacProbe& dac, uint32_t dac_signal,
                     CaptureWriting writing)
    : CaptureStream(std::move(path), origin, dac, writing), signals_(std::move(signals)), pwm_(pwm_signal),
      dac_signal_(dac_signal) {
    // The timescale and the signals are checked here, on the caller's thread.
    vcd_ = std::make_unique<VcdWriter>(header_, timescale, origin);
    for (const Signal& s : signals_) {
        const int id =
            s.width == 0 ? vcd_->add_real(s.scope, s.name) : vcd_->add_wire(s.scope, s.name, s.width);
        const std::string& code = vcd_->code(id);
        Code c{};
        std::memcpy(c.text, code.data(), code.size());
        c.size = static_cast<uint8_t>(code.size());
        codes_.push_back(c);
    }
    vcd_->header();
    if (pwm_ >= signals_.size() || dac_signal_ >= signals_.size())
        throw std::invalid_argument("VcdStream: no such signal for the PWM pin or the DAC");
    const int dac_width = signals_[dac_signal_].width;
    if (dac_width != 0 && dac_width < 12)
        throw std::invalid_argument("VcdStream: the DAC signal needs 12 bits");
    last_.assign(signals_.size(), 0);
    written_.assign(signals_.size(), 0);
    start();
}

VcdStream::~VcdStream() {
    stop();
}

void VcdStream::begin(std::string& out) {
    out += header_;
    const int dac_width = signals_[dac_signal_].width;
    constexpr std::size_t kCodes = 4096;
    std::vector<std::string> texts(kCodes);
    std::size_t longest = 0;
    for (uint64_t code = 0; code < kCodes; ++code) {
        char buf[96];
        char* p = VcdWriter::put_value(buf, dac_width, code, signals_[dac_signal_].name);
        const Code& c = codes_[dac_signal_];
        std::memcpy(p, c.text, c.size);
        p += c.size;
        *p++ = '\n';
        texts[code].assign(buf, p);
        longest = std::max(longest, texts[code].size());
    }
    // Each entry ends in the size of its text (at most 1 + 12 + 1 + 4 + 1 bytes).
    dac_width_ = longest < 16 ? 16 : 32;
    dac_text_.assign(kCodes * dac_width_, 0);
    for (std::size_t code = 0; code < kCodes; ++code) {
        char* const entry = &dac_text_[code * dac_width_];
        std::memcpy(entry, texts[code].data(), texts[code].size());
        entry[dac_width_ - 1] = static_cast<char>(texts[code].size());
    }
    const uint64_t num2 = vcd_->units_num() * 2, den2 = vcd_->units_den() * 2;
    for (uint64_t d = 0; d < kSteps; ++d) {
        step_q_.push_back(d * num2 / den2);
        step_r_.push_back(d * num2 % den2);
    }
}

void VcdStream::apply(const Record& r) {
    last_[r.signal] = r.value;
    written_[r.signal] = 1;
}

void VcdStream::plan(Batch& b, std::vector<Piece>& pieces) {
    // The records in arrival order, stable by time; each PWM edge after the records of its tick.
    const auto by_time = [](const Record& x, const Record& y) { return x.t < y.t; };
    if (!std::is_sorted(b.records.begin(), b.records.end(), by_time))
        std::stable_sort(b.records.begin(), b.records.end(), by_time);
    for (const Record& r : b.records)
        if (r.signal >= signals_.size())
            throw std::invalid_argument("VCD: unknown wire id " + std::to_string(r.signal));
    b.others.clear();
    std::size_t e = 0;
    for (const Record& r : b.records) {
        for (; e < b.edges.size() && b.edges[e].t < r.t; ++e)
            b.others.push_back({b.edges[e].t, ~uint64_t{0}, b.edges[e].level, pwm_});
        b.others.push_back(r);
    }
    for (; e < b.edges.size(); ++e)
        b.others.push_back({b.edges[e].t, ~uint64_t{0}, b.edges[e].level, pwm_});

    // A record or edge comes before conversion i when its tick is earlier, or the same and it was
    // recorded after fewer conversions than i.
    const Tick* dac_t = b.dac_t.data();
    const auto before = [&](const Record& o, std::size_t i) {
        return o.t < dac_t[i] || (o.t == dac_t[i] && o.order <= b.dac_first + i);
    };
    const std::size_t n = b.dac_t.size;
    const std::size_t count = std::max<std::size_t>(1, (n + kPiece - 1) / kPiece);
    pieces.resize(count);
    std::size_t o = 0;
    for (std::size_t k = 0; k < count; ++k) {
        Piece& p = pieces[k];
        p.a = k * kPiece;
        p.b = std::min(n, p.a + kPiece);
        p.oa = o;
        if (k + 1 == count)
            o = b.others.size();
        else
            while (o < b.others.size() && before(b.others[o], p.b))
                ++o;
        p.ob = o;
        p.last = last_;
        p.written = written_;
        // The state after the piece: its records and edges and its last conversion, in their order.
        std::size_t j = p.oa;
        if (p.b > p.a) {
            for (; j < p.ob && before(b.others[j], p.b - 1); ++j)
                apply(b.others[j]);
            last_[dac_signal_] = b.dac_code.data()[p.b - 1] & 0xFFFu;
            written_[dac_signal_] = 1;
        }
        for (; j < p.ob; ++j)
            apply(b.others[j]);
    }
}

// Writes "#TIME\n" for tick t when its time differs from the last one's (runs of conversions have a
// faster path of their own). Ticks before the origin are written at the origin. Times by steps from the
// last one (the remainder r of floor((d * num2 + den) / den2) for d ticks after the origin kept), or
// by time_of() where 64 bits do not hold them.
char* VcdStream::stamp(Cursor& c, char* p, Tick t) const {
    t = std::max(t, origin_);
    if (c.have && t == c.cur_t) return p;
    const bool had = c.have;
    const uint64_t prev = c.cur_time;
    uint64_t time;
    if (c.slow) {
        time = vcd_->time_of(t);
    } else if (!had) {
        const uint64_t x = (t - origin_) * c.num2 + c.den;
        time = x / c.den2;
        c.r = x % c.den2;
    } else {
        // d * num2 fits 64 bits: t - origin is below fast_limit().
        const Tick d = t - c.cur_t;
        const uint64_t dq = d < kSteps ? c.step_q[d] : d * c.num2 / c.den2;
        const uint64_t dr = d < kSteps ? c.step_r[d] : d * c.num2 % c.den2;
        time = prev + dq;
        c.r += dr;
        if (c.r >= c.den2) {
            c.r -= c.den2;
            ++time;
        }
    }
    c.have = true;
    c.cur_t = t;
    if (had && time == prev) return p;
    c.cur_time = time;
    if (c.have_prefix && time - c.base4 < 10'000) {
        std::memcpy(p, c.prefix, 24); // whole, for a fixed-size copy; only prefix_size counts
        p += c.prefix_size;
        std::memcpy(p, &kDigits4[time - c.base4], 8);
        p += 5;
    } else {
        p = time_text(c, p, time, had, prev);
    }
    if (!had) {
        c.lead = static_cast<std::size_t>(p - c.start);
        c.first_time = time;
    }
    return p;
}

// "#TIME\n" for a time whose digits above the last four are not at hand. Times that come less than a
// quarter of 10^4 units apart share them for a while: they are kept (as text) for the next times.
// Others are written whole, the digits below 10^8 from digits8(), those above from the text of the
// last time with the same high part.
char* VcdStream::time_text(Cursor& c, char* p, uint64_t time, bool had, uint64_t prev) {
    if (time >= 10'000 && had && time - prev < 2'500) {
        c.have_prefix = true;
        c.base4 = time - time % 10'000;
        c.prefix[0] = '#';
        c.prefix_size = static_cast<std::size_t>(put_decimal(c.prefix + 1, time / 10'000) - c.prefix);
        std::memcpy(p, c.prefix, 24);
        p += c.prefix_size;
        std::memcpy(p, &kDigits4[time - c.base4], 8);
        return p + 5;
    }
    *p++ = '#';
    if (!c.have_base || time < c.base || time - c.base >= 100'000'000) {
        c.have_base = true;
        c.base = time - time % 100'000'000;
        c.high_size = high_text(c.high, time / 100'000'000);
    }
    uint64_t word = digits8(static_cast<uint32_t>(time - c.base));
    if (c.high_size > 0) {
        std::memcpy(p, c.high, 16);
        p += c.high_size;
        std::memcpy(p, &word, 8);
        p += 8;
    } else {
        // Without the leading zeros ('0' bytes, low bytes first); 0 keeps one digit.
        const uint64_t x = word ^ 0x3030303030303030u;
        const int zeros = x == 0 ? 7 : std::min(std::countr_zero(x) / 8, 7);
        word >>= 8 * zeros;
        std::memcpy(p, &word, 8);
        p += 8 - zeros;
    }
    *p++ = '\n';
    return p;
}

std::size_t VcdStream::high_text(char* out, uint64_t high) {
    return high == 0 ? 0 : static_cast<std::size_t>(put_decimal(out, high) - out);
}

// A record or an edge (rare, next to the conversions).
char* VcdStream::other(Cursor& c, char* p, const Record& o) const {
    const Signal& s = signals_[o.signal];
    if (s.width > 0 && s.width < 64 && (o.value >> s.width) != 0)
        VcdWriter::put_value(p, s.width, o.value, s.name); // throws
    if (c.written[o.signal] && c.last[o.signal] == o.value) return p;
    p = stamp(c, p, o.t);
    p = VcdWriter::put_value(p, s.width, o.value, s.name);
    const Code& code = codes_[o.signal];
    std::memcpy(p, code.text, sizeof code.text);
    p += code.size;
    *p++ = '\n';
    c.last[o.signal] = o.value;
    c.written[o.signal] = 1;
    return p;
}

// The conversions i to stop - 1 as long as each comes `step` ticks after the one before, the first
// after the last timestamp (the time of which is cur_time, written): their times written as the
// digits above the last K (kept as text with its '#') and the last K from the table. Leaves i at the
// first conversion not taken, dac_last the last code written (K = 4: the prefix stays the cursor's).
template <std::size_t W, int K>
char* VcdStream::run(Cursor& c, char* p, const Tick* dac_t, const uint16_t* dac_code, std::size_t& first,
                     std::size_t stop, Tick step, uint64_t& last_code) const {
    constexpr uint64_t kUnits = K == 4 ? 10'000 : 100'000'000;
    const uint64_t dq = step_q_[step]; // (a whole number of units, below kUnits)
    if (c.cur_time < kUnits) return p; // (fewer digits than the table writes)
    // The prefix of the last time: the cursor's when it has it.
    uint64_t base = c.cur_time - c.cur_time % kUnits;
    char pre[24];
    std::size_t pre_size;
    if (K == 4 && c.have_prefix && c.base4 == base) {
        std::memcpy(pre, c.prefix, sizeof pre);
        pre_size = c.prefix_size;
    } else {
        pre[0] = '#';
        pre_size = static_cast<std::size_t>(put_decimal(pre + 1, base / kUnits) - pre);
    }
    uint64_t low = c.cur_time - base;
    // In registers (the text written through p could alias what the references name).
    std::size_t i = first;
    uint64_t dac_last = last_code;
    const char* const dac_text = dac_text_.data();
    const Tick t = c.cur_t;
    Tick expect = t + step;
    std::size_t last = 0; // the run's last conversion written, plus one
    for (; i < stop && dac_t[i] == expect; ++i, expect += step) {
        low += dq;
        if (low >= kUnits) [[unlikely]] {
            low -= kUnits;
            base += kUnits;
            pre_size = static_cast<std::size_t>(put_decimal(pre + 1, base / kUnits) - pre);
        }
        const unsigned x = dac_code[i] & 0xFFFu;
        if (x == dac_last) continue;
        dac_last = x;
        std::memcpy(p, pre, sizeof pre); // whole arrays and entries, for fixed-size copies
        p += pre_size;
        if constexpr (K == 8) {
            const auto high = static_cast<uint32_t>(low / 10'000);
            std::memcpy(p, &kDigits4[high], 8);
            p += 4;
            std::memcpy(p, &kDigits4[low - uint64_t{high} * 10'000], 8);
        } else {
            std::memcpy(p, &kDigits4[low], 8);
        }
        p += 5;
        std::memcpy(p, dac_text + x * W, W);
        p += static_cast<uint8_t>(dac_text[x * W + W - 1]);
        last = i + 1;
    }
    if constexpr (K == 4) {
        c.have_prefix = true;
        c.base4 = base;
        std::memcpy(c.prefix, pre, sizeof pre);
        c.prefix_size = pre_size;
    }
    if (last != 0) {
        // The last timestamp is the run's last written (the remainder stays: whole units a step).
        const Tick written = dac_t[last - 1];
        c.cur_time += (written - t) / step * dq;
        c.cur_t = written;
    }
    first = i;
    last_code = dac_last;
    return p;
}

// The same run when its step of units divides 10^K as step_digits() takes it, and the timestamps fit a
// word ('#', up to 14 digits, '\n'): each timestamp is a word of its block's and its position's text.
// Stops where the time gains a digit; nullptr where it does not apply.
template <std::size_t W>
char* VcdStream::stepped(Cursor& c, char* p, const Tick* dac_t, const uint16_t* dac_code, std::size_t& first,
                         std::size_t stop, Tick step, uint64_t& last_code) const {
    const uint64_t dq = step_q_[step];
    const int k = step_digits_k(dq);
    if (k == 0) return nullptr;
    uint64_t unit = 1;
    for (int n = 0; n < k; ++n)
        unit *= 10;
    if (c.cur_time < unit) return nullptr; // (fewer digits than the table writes)
    uint64_t high = c.cur_time / unit;
    std::size_t high_size = 0;
    uint64_t next_digit = 1; // the first high part with one more digit
    for (; next_digit <= high; next_digit *= 10)
        ++high_size;
    if (1 + high_size + static_cast<std::size_t>(k) + 1 > sizeof(TextWord)) return nullptr;
    const uint64_t low = c.cur_time % unit;
    const StepDigits& s = step_digits(dq, low % dq, k, 1 + high_size, '\n');
    const std::size_t advance = high_size + static_cast<std::size_t>(k) + 2;
    // In registers (the text written through p could alias what the references name).
    std::size_t i = first;
    uint64_t dac_last = last_code;
    const char* const dac_text = dac_text_.data();
    const Tick t = c.cur_t;
    Tick expect = t + step;
    auto j = static_cast<uint32_t>(low / dq + 1); // the next conversion's position
    std::size_t last = 0;                         // the last conversion written, plus one
    while (i < stop) {
        if (j == s.count) {
            j = 0;
            if (++high == next_digit) break; // a digit more: the word's layout changes
        }
        char text[16] = {};
        text[0] = '#';
        uint64_t h = high;
        for (std::size_t n = high_size; n > 0; --n, h /= 10)
            text[n] = static_cast<char>('0' + h % 10);
        TextWord pre;
        std::memcpy(&pre, text, sizeof text);
        const TextWord* const pos = s.pos + j;
        const Tick* const tk = dac_t + i;
        const uint16_t* const cd = dac_code + i;
        const std::size_t m = std::min<std::size_t>(stop - i, s.count - j);
        const auto change = [&](std::size_t r) {
            const unsigned x = cd[r] & 0xFFFu;
            if (x == dac_last) return;
            dac_last = x;
            const TextWord w = pre | pos[r];
            std::memcpy(p, &w, sizeof w);
            p += advance;
            std::memcpy(p, dac_text + x * W, W); // whole entries, for fixed-size copies
            p += static_cast<uint8_t>(dac_text[x * W + W - 1]);
            last = i + r + 1;
        };
        std::size_t r = 0;
        // Two conversions a pass while both come on time.
        for (; r + 2 <= m && tk[r] == expect && tk[r + 1] == expect + step; r += 2, expect += 2 * step) {
            change(r);
            change(r + 1);
        }
        for (; r < m && tk[r] == expect; ++r, expect += step)
            change(r);
        i += r;
        j += static_cast<uint32_t>(r);
        if (r < m) break;
    }
    if (last != 0) {
        const Tick written = dac_t[last - 1];
        c.cur_time += (written - t) / step * dq;
        c.cur_t = written;
    }
    first = i;
    last_code = dac_last;
    return p;
}

std::size_t VcdStream::text_bound(const Batch&, const Piece& pc) const {
    return (pc.b - pc.a) * 64 + (pc.ob - pc.oa) * 96 + 64;
}

char* VcdStream::format(const Batch& b, Piece& pc, char* out) const {
    if (dac_width_ == 16) return format_as<16>(b, pc, out);
    return format_as<32>(b, pc, out);
}

// W: bytes per entry of the conversions' texts.
template <std::size_t W> char* VcdStream::format_as(const Batch& b, Piece& pc, char* out) const {
    const Tick* const dac_t = b.dac_t.data();
    const uint16_t* const dac_code = b.dac_code.data();
    const Record* const others = b.others.data();
    const char* const dac_text = dac_text_.data();
    const uint64_t dac_first = b.dac_first;
    const std::size_t ob = pc.ob, end = pc.b;
    char* p = out;

    char high[24] = {}, prefix[24] = {};
    Cursor c; // the state between timestamps, for the rare paths (its address is passed on)
    c.start = p;
    c.high = high;
    c.prefix = prefix;
    c.num2 = vcd_->units_num() * 2;
    c.den = vcd_->units_den();
    c.den2 = c.den * 2;
    c.step_q = step_q_.data();
    c.step_r = step_r_.data();
    Tick top = 0;
    if (pc.b > pc.a) top = dac_t[pc.b - 1];
    if (pc.ob > pc.oa) top = std::max(top, others[pc.ob - 1].t);
    c.slow = top > origin_ && top - origin_ >= vcd_->fast_limit();
    c.last = pc.last.data();
    c.written = pc.written.data();

    // The DAC signal's last value as the loops compare it: a value no code has when there is none (or
    // it is wider than a code).
    constexpr uint64_t kNoCode = 0x1000;
    const auto dac_in = [&] {
        return c.written[dac_signal_] && c.last[dac_signal_] <= 0xFFFu ? c.last[dac_signal_] : kNoCode;
    };
    const auto dac_out = [&](uint64_t last) {
        if (last == kNoCode) return; // no conversion written since dac_in()
        c.last[dac_signal_] = last;
        c.written[dac_signal_] = 1;
    };

    std::size_t j = pc.oa;
    uint64_t dac_last = dac_in();
    Tick next_t = j < ob ? others[j].t : ~Tick{0};
    for (std::size_t i = pc.a; i < end;) {
        const Tick t = dac_t[i];
        if (t >= next_t) [[unlikely]] {
            // Records and edges before this conversion; they may change the DAC signal too.
            dac_out(dac_last);
            while (j < ob && (others[j].t < t || (others[j].t == t && others[j].order <= dac_first + i)))
                p = other(c, p, others[j++]);
            next_t = j < ob ? others[j].t : ~Tick{0};
            dac_last = dac_in();
        }
        const unsigned code = dac_code[i++] & 0xFFFu;
        if (code == dac_last) continue;
        dac_last = code;
        p = stamp(c, p, t);
        std::memcpy(p, dac_text + code * W, W); // whole entries, for fixed-size copies
        p += static_cast<uint8_t>(dac_text[code * W + W - 1]);

        // The conversions after it as a run while each comes a step of whole units (below 10^8) after
        // the one before and no record or edge comes before them: their times are a prefix and the
        // last four (steps below 10^4) or eight digits from a table, the prefix written anew every
        // 10^4 or 10^8 units. (A repeated code within the run writes nothing but moves the time on.)
        if (i == end || c.slow || t != c.cur_t) continue;
        const Tick step = dac_t[i] - t;
        if (step == 0 || step >= kSteps || step_r_[step] != 0 || step_q_[step] == 0 ||
            step_q_[step] >= 100'000'000)
            continue;
        std::size_t count = end - i;
        if (next_t != ~Tick{0})
            count = std::min<std::size_t>(count, next_t > t ? (next_t - t - 1) / step : 0);
        if (count == 0) continue;
        if (char* const q = stepped<W>(c, p, dac_t, dac_code, i, i + count, step, dac_last))
            p = q;
        else if (step_q_[step] < 10'000)
            p = run<W, 4>(c, p, dac_t, dac_code, i, i + count, step, dac_last);
        else
            p = run<W, 8>(c, p, dac_t, dac_code, i, i + count, step, dac_last);
    }
    dac_out(dac_last);
    for (; j < ob; ++j)
        p = other(c, p, others[j]);
    pc.any = c.have;
    pc.lead = c.lead;
    pc.first_time = c.first_time;
    pc.last_time = c.cur_time;
    return p;
}

std::size_t VcdStream::emit(Piece& p) {
    if (!p.any) return 0; // (no text)
    // The piece's first timestamp is already written when the text before ended at that time.
    const std::size_t skip = stamped_ && p.first_time == last_time_ ? p.lead : 0;
    stamped_ = true;
    last_time_ = p.last_time;
    return skip;
}

void VcdStream::end(Tick t, std::string& out) {
    // A closing timestamp, so that viewers show the signals up to the end.
    const uint64_t time = vcd_->time_of(t);
    if (stamped_ && time == last_time_) return;
    char buf[32];
    char* p = buf;
    *p++ = '#';
    p = put_decimal(p, time);
    *p++ = '\n';
    out.append(buf, p);
}

// ---- CSV ----

CsvStream::CsvStream(std::filesystem::path path, Tick origin, bool pwm_level, DacProbe& dac,
                     CaptureWriting writing)
    : CaptureStream(std::move(path), origin, dac, writing), level_(pwm_level) {
    start();
}

CsvStream::CsvStream(std::filesystem::path path, Tick origin, bool pwm_level, DacProbe& dac, Dac2 dac2,
                     CaptureWriting writing)
    : CaptureStream(std::move(path), origin, dac, writing), level_(pwm_level), has_dac2_(true), codes_(dac2) {
    start();
}

CsvStream::~CsvStream() {
    stop();
}

void CsvStream::begin(std::string& out) {
    out += has_dac2_ ? CsvWriter::kHeaderDac2 : CsvWriter::kHeader;
}

void CsvStream::plan(Batch& b, std::vector<Piece>& pieces) {
    if (has_dac2_) return plan_dac2(b, pieces);
    // Each row has the level of the last edge at or before it.
    const Tick* dac_t = b.dac_t.data();
    const std::size_t n = b.dac_t.size;
    const std::size_t count = std::max<std::size_t>(1, (n + kPiece - 1) / kPiece);
    pieces.resize(count);
    std::size_t e = 0;
    for (std::size_t k = 0; k < count; ++k) {
        Piece& p = pieces[k];
        p.a = k * kPiece;
        p.b = std::min(n, p.a + kPiece);
        p.level = level_;
        p.ea = e;
        if (p.b > p.a && dac_t[p.b - 1] >= origin_)
            for (; e < b.edges.size() && b.edges[e].t <= dac_t[p.b - 1]; ++e)
                level_ = b.edges[e].level;
    }
    if (!b.edges.empty()) level_ = b.edges.back().level;
}

std::size_t CsvStream::text_bound(const Batch&, const Piece& pc) const {
    constexpr std::size_t kDac2Columns = 24; // ",4095,3.299194\n"
    if (has_dac2_) return (pc.b - pc.a + pc.ob - pc.oa) * (CsvRows::kMaxRow + kDac2Columns);
    return (pc.b - pc.a) * CsvRows::kMaxRow;
}

char* CsvStream::format(const Batch& b, Piece& pc, char* out) const {
    if (has_dac2_) return format_dac2(b, pc, out);
    const Tick* const dac_t = b.dac_t.data();
    const uint16_t* const dac_code = b.dac_code.data();
    char* p = out;
    CsvRows rows;
    bool level = pc.level;
    std::size_t e = pc.ea;
    // Conversions before the origin have no row.
    std::size_t i = static_cast<std::size_t>(std::lower_bound(dac_t + pc.a, dac_t + pc.b, origin_) - dac_t);
    // The rows up to the next edge in one go: a row has the level of the last edge at or before it.
    while (i < pc.b) {
        for (; e < b.edges.size() && b.edges[e].t <= dac_t[i]; ++e)
            level = b.edges[e].level;
        if (e < b.edges.size())
            p = rows.put_rows(p, dac_t, dac_code, i, pc.b, b.edges[e].t, level);
        else
            p = rows.put_rows(p, dac_t, dac_code, i, pc.b, level);
    }
    return p;
}

// With channel 2 (never the firmware's): the batch as one piece, channel 1's conversions and channel 2's
// records merged in time order as the VCD orders them.
void CsvStream::plan_dac2(Batch& b, std::vector<Piece>& pieces) {
    const auto by_time = [](const Record& x, const Record& y) { return x.t < y.t; };
    if (!std::is_sorted(b.records.begin(), b.records.end(), by_time))
        std::stable_sort(b.records.begin(), b.records.end(), by_time);
    pieces.resize(1);
    Piece& p = pieces[0];
    p.a = 0;
    p.b = b.dac_t.size;
    p.oa = 0;
    p.ob = b.records.size();
    p.ea = 0;
    p.level = level_;
    p.last = {codes_.code1, codes_.code2};
    if (p.b > 0) codes_.code1 = b.dac_code.data()[p.b - 1] & 0xFFFu;
    if (p.ob > 0) codes_.code2 = static_cast<uint16_t>(b.records.back().value & 0xFFFu);
    if (!b.edges.empty()) level_ = b.edges.back().level;
}

char* CsvStream::format_dac2(const Batch& b, Piece& pc, char* out) const {
    const Tick* const dac_t = b.dac_t.data();
    const uint16_t* const dac_code = b.dac_code.data();
    const Record* const recs = b.records.data();
    char* p = out;
    CsvRows rows;
    bool level = pc.level;
    auto code1 = static_cast<uint16_t>(pc.last[0]), code2 = static_cast<uint16_t>(pc.last[1]);
    std::size_t e = pc.ea, i = pc.a, j = pc.oa;
    while (i < pc.b || j < pc.ob) {
        // A record comes before conversion i when its tick is earlier, or the same and it was recorded
        // after fewer conversions than i.
        const bool record = j < pc.ob && (i == pc.b || recs[j].t < dac_t[i] ||
                                          (recs[j].t == dac_t[i] && recs[j].order <= b.dac_first + i));
        Tick t;
        if (record) {
            t = recs[j].t;
            code2 = static_cast<uint16_t>(recs[j++].value & 0xFFFu);
        } else {
            t = dac_t[i];
            code1 = dac_code[i++] & 0xFFFu;
        }
        for (; e < b.edges.size() && b.edges[e].t <= t; ++e)
            level = b.edges[e].level;
        if (t < origin_) continue; // conversions before the origin have no row
        p = rows.put_row(p, t, code1, level);
        p = put_dac2_columns(p - 1, code2); // in place of the row's newline
    }
    return p;
}

std::size_t CsvStream::emit(Piece&) {
    return 0;
}

void CsvStream::end(Tick, std::string&) {}

} // namespace sim::app
