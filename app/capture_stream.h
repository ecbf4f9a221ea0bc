// Capture files written as the run goes, off the board's critical path.
//
// The board's thread does next to nothing for a capture. The DAC conversions are not handed over one
// by one: the DAC probe keeps them in its ring anyway, and the writer reads each slice's where they
// are (the probe waits for a writer behind it before it records over them; a slice that wraps around
// the ring's end is copied out). The few other changes (pin lines) are appended to a vector, each with
// the number of conversions recorded before it, which places it among the conversions exactly as it
// happened. The harness hands the conversions, the records and the PWM pin's edges over the slice to
// a writer thread.
//
// The writer cuts each slice into pieces of a few thousand conversions and works out each piece's
// starting state (the last value of each signal, which does not need the text before it). Alone, it
// formats the pieces in order straight into the end of a buffer that an I/O thread writes to an
// OutputFile (a temporary file beside the capture's name) while the writer goes on. When the writer
// falls behind, or the harness waits for the file's end, helper threads (and the waiting harness)
// format the remaining pieces of the slice in parallel, each into memory of its own, and the writer
// appends them to the buffer in order. A VCD piece
// always starts with the timestamp of its first change; the writer leaves it out when the text before
// ended at the same time. The text is byte for byte what VcdWriter and CsvWriter give for the same
// calls.
//
// Where there are no threads (the browser build), or when asked (CaptureWriting::CallerThread), the
// same work is done on the caller's thread: slice() formats and writes its batch before it returns.
// The text is the same byte for byte.
//
// close() finishes the file at a given virtual time and renames it into place; a stream destroyed
// without close() leaves nothing. A write error stops the writer at once; the next slice() or close()
// throws RunError naming the file and the cause, and the temporary file is already gone. The queue
// between the harness and the writer is bounded: a harness that gets ahead of the writer waits for it.
//
//   VcdStream s(path, "10ns", t0, {{"board", "PB10_PWM", 1}, {"board", "DAC_code", 0}}, 0, dac, 1);
//   s.record(t, 0, level);                  // board thread, any number of times
//   s.slice(to, pwm.edges(from, to));       // harness: conversions, records and edges up to `to`
//   s.close(t1, pwm.edges(to, t1));         // harness, at the end (or when the run is interrupted)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/csv.h"
#include "app/outfile.h"
#include "app/vcd.h"
#include "sim/models/probes.h"
#include "sim/machine/time.h"

namespace sim::app {

// How a capture stream writes its file: on threads of its own beside the board, or on the caller's
// thread within slice() and close().
enum class CaptureWriting : uint8_t { Threads, CallerThread };
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr CaptureWriting kDefaultCaptureWriting = CaptureWriting::CallerThread;
#else
constexpr CaptureWriting kDefaultCaptureWriting = CaptureWriting::Threads;
#endif

class CaptureStream {
  public:
    using Edge = PwmProbe::Edge;

    virtual ~CaptureStream(); // stops the writer; removes the file unless closed
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // A value of a signal from tick t on, in the order they happen (board thread). It comes after the
    // DAC conversions recorded so far.
    void record(Tick t, uint32_t signal, uint32_t value) {
        records_.push_back({t, dac_.count(), value, signal});
    }
    // An edge of another pin worked out from its probe (harness, before the slice that holds it): it
    // comes after every conversion of its tick, as the PWM pin's edges do.
    void record_edge(Tick t, uint32_t signal, uint32_t value) {
        edges_.push_back({t, ~uint64_t{0}, value, signal});
    }

    // Everything up to `to` has happened: hands the conversions and records before `to` and the PWM
    // edges in [previous to, to) to the writer. Throws RunError if the writer has failed.
    void slice(Tick to, std::vector<Edge> pwm_edges);
    // The last slice: writes what is left before `end` (a conversion or record at `end` or later is
    // dropped), the PWM edges in [previous to, end) and the file's end, waits for the writer, and
    // renames the file into place. Throws RunError on a write error (the file is then removed).
    void close(Tick end, std::vector<Edge> pwm_edges = {});

    const std::filesystem::path& path() const { return file_.path(); }

  protected:
    // origin: ticks before it are written at the origin. The conversions `dac` records from now on are
    // captured; the writer reads them in the probe's ring (the probe waits for it before it records
    // over conversions the writer has yet to read).
    CaptureStream(std::filesystem::path path, Tick origin, DacProbe& dac, CaptureWriting writing);

    // Memory that is not cleared when it grows (it is written before it is read).
    template <class T> struct Array {
        std::unique_ptr<T[]> p;
        std::size_t size = 0, cap = 0;
        void resize(std::size_t n) {
            if (n > cap) {
                p.reset(new T[n]);
                cap = n;
            }
            size = n;
        }
        T* data() { return p.get(); }
        const T* data() const { return p.get(); }
    };
    struct Record {
        Tick t;
        uint64_t order; // conversions recorded before it; a PWM edge: after every conversion of its tick
        uint64_t value;
        uint32_t signal;
    };
    // Conversions where the probe's ring holds them, or in memory of the batch's own where they wrap
    // around the ring's end.
    template <class T> struct Span {
        const T* p = nullptr;
        std::size_t size = 0;
        Array<T> own;
        const T* data() const { return p; }
    };
    struct Batch {
        Span<Tick> dac_t; // the conversions, in order
        Span<uint16_t> dac_code;
        uint64_t dac_first = 0;      // the probe's number of dac_t[0]
        std::vector<Record> records; // ticks below `to`
        std::vector<Edge> edges;
        std::vector<Record> others; // records and edges in time order (VCD, filled by plan())
        Tick to = 0;
        bool last = false;
    };
    // A piece of a batch: conversions [a, b) and others [oa, ob) among them, the state before it, and
    // its text once formatted.
    struct Piece {
        std::size_t a = 0, b = 0, oa = 0, ob = 0;
        std::vector<uint64_t> last; // VCD: each signal's value before the piece
        std::vector<uint8_t> written;
        bool level = false; // CSV: the PWM level before the piece
        std::size_t ea = 0; // CSV: the first edge not yet applied
        Array<char> text;
        std::size_t lead = 0; // VCD: bytes of the timestamp the text starts with
        bool any = false;     // VCD: the text holds a change
        uint64_t first_time = 0, last_time = 0;
        std::exception_ptr error;
    };
    // The writer thread's side: begin() once (it may build the format's tables), then per batch plan()
    // (cuts it into pieces, in order), format() of each piece (any thread, in any order) into at least
    // text_bound() bytes at `out` (it returns the text's end), emit() of each piece in order (it
    // returns how many bytes of the piece's text to leave out at its start); end() once.
    virtual void begin(std::string& out) = 0;
    virtual void plan(Batch& b, std::vector<Piece>& pieces) = 0;
    virtual std::size_t text_bound(const Batch& b, const Piece& p) const = 0;
    virtual char* format(const Batch& b, Piece& p, char* out) const = 0;
    virtual std::size_t emit(Piece& p) = 0;
    virtual void end(Tick t, std::string& out) = 0;
    // Starts the threads (or, on the caller's thread, begins the text); the constructor of the format
    // calls it last.
    void start();
    // Stops the threads (the format's destructor calls it first, while the format still exists).
    void stop() noexcept;
    // Text to the file (writer thread; throws RunError on a write error). The text gathers in a
    // buffer, which a thread of its own writes to the file while the writer fills the other one:
    // formatting and writing overlap. The buffers go at kHandOff bytes; what the last text took past
    // that moves to the front of the other buffer. Every write but the last is of whole blocks of
    // 256 KiB at a multiple of 256 KiB in the file: the kernel takes those at about two thirds of the
    // cost of writes that end inside a block (a large page of the page cache, which the next write then
    // starts in again).
    //   char* out = reserve_out(n); ...at most n bytes from out...; commit_out(end);
    char* reserve_out(std::size_t n) {
        if (n > stage_.cap - stage_.size) stage_.reserve(stage_.size + n);
        return stage_.p.get() + stage_.size;
    }
    void commit_out(const char* end) {
        stage_.size = static_cast<std::size_t>(end - stage_.p.get());
        if (stage_.size >= kHandOff) hand_off(kHandOff);
    }
    void write_out(std::string_view s) {
        char* const out = reserve_out(s.size());
        std::memcpy(out, s.data(), s.size());
        commit_out(out + s.size());
    }
    static constexpr std::size_t kBlock = std::size_t{1} << 18;
    static constexpr std::size_t kHandOff = 4 * kBlock;

    static constexpr std::size_t kPiece = 2048; // conversions per piece

    Tick origin_;
    DacProbe& dac_;

  private:
    void push(Batch b);
    void write_batch(Batch b);               // on the caller's thread
    void fail_now(const std::string& error); // on the caller's thread: the file removed, then RunError
    void take_dac(Batch& b, Tick to);
    uint64_t room(uint64_t n); // the probe's reader (board thread): see DacProbe::set_reader
    Batch spare();             // a batch the writer has finished with (its memory kept), if any
    void run();
    void format_all(Batch& b);
    bool behind(); // another batch is waiting
    void run_piece(const Batch& b, std::size_t i) noexcept;
    void help();
    void stop_helpers() noexcept;
    // Gives the first n bytes of stage_ to the I/O thread (once the previous buffer is written); the
    // rest starts the next buffer.
    void hand_off(std::size_t n);
    void wait_io(); // until the I/O thread has written what it has; throws its RunError
    void merge_edges(std::vector<Record>& records);
    void io() noexcept; // the I/O thread
    void stop_io() noexcept;

    OutputFile file_;
    const bool threaded_;
    uint64_t next_dac_;           // the probe's number of the next conversion to take (harness)
    std::vector<Record> records_; // since the last slice (board thread)
    std::vector<Record> carry_;   // records at or after the last slice's end
    std::vector<Record> edges_;   // other pins' edges since the last slice (harness, record_edge)

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Batch> queue_;
    std::vector<Batch> spare_;
    bool done_ = false;     // the writer has finished (after the last batch, or on an error)
    uint64_t pushed_ = 0;   // the probe's number of the conversion after those handed to the writer
    uint64_t released_ = 0; // the probe's number of the first conversion the writer has yet to read
    std::string error_;     // the writer's RunError
    std::atomic<bool> failed_{false};
    bool closed_ = false;
    std::thread thread_;

    // The pieces of the batch being formatted, shared with the helpers.
    std::vector<Piece> pieces_;
    std::mutex pm_;
    std::condition_variable work_cv_, done_cv_;
    const Batch* work_ = nullptr;     // the batch whose pieces are handed out
    std::size_t next_piece_ = 0;      // the first piece no thread has taken
    std::vector<uint8_t> piece_done_; // per piece
    bool stop_helpers_ = false;
    bool writer_ended_ = false; // the writer has left its loop (the harness stops helping)

    // Memory for text that keeps its bytes when it grows.
    struct Text {
        std::unique_ptr<char[]> p;
        std::size_t size = 0, cap = 0;
        void reserve(std::size_t n);
    };
    // The text being gathered (writer thread), and the buffer the I/O thread writes.
    Text stage_, io_buf_;
    std::mutex io_m_;
    std::condition_variable io_cv_;
    bool io_busy_ = false, io_stop_ = false;
    std::string io_error_;
    std::thread io_thread_;
    std::vector<std::thread> helpers_;
};

// A VCD: every signal a wire (width 1 to 64) or a real (width 0); the PWM edges go to `pwm_signal`, the
// DAC conversions (12-bit codes) to `dac_signal`, a real or a wire of at least 12 bits.
class VcdStream final : public CaptureStream {
  public:
    struct Signal {
        std::string scope, name;
        int width;
    };
    VcdStream(std::filesystem::path path, const std::string& timescale, Tick origin,
              std::vector<Signal> signals, uint32_t pwm_signal, DacProbe& dac, uint32_t dac_signal,
              CaptureWriting writing = kDefaultCaptureWriting);
    ~VcdStream() override;

  private:
    void begin(std::string& out) override;
    void plan(Batch& b, std::vector<Piece>& pieces) override;
    std::size_t text_bound(const Batch& b, const Piece& p) const override;
    char* format(const Batch& b, Piece& p, char* out) const override;
    std::size_t emit(Piece& p) override;
    void end(Tick t, std::string& out) override;
    void apply(const Record& r);

    // Where a piece's text stands (scalars only, so that the conversions' loop keeps it in registers).
    struct Cursor {
        char* start = nullptr;
        bool have = false; // a timestamp is written; the last one is cur_time, of tick cur_t
        Tick cur_t = 0;
        uint64_t cur_time = 0, r = 0; // r: the remainder of cur_time's division (below den2)
        bool slow = false;            // times beyond 64 bits: each from time_of()
        uint64_t num2 = 0, den = 0, den2 = 0;
        const uint64_t *step_q = nullptr, *step_r = nullptr;
        bool have_base = false; // the text of the digits above 10^8 of the times from base on
        uint64_t base = 0;
        char* high = nullptr; // 24 bytes
        std::size_t high_size = 0;
        // '#' and the digits above the last four of the times from base4 to base4 + 9999.
        bool have_prefix = false;
        uint64_t base4 = 0;
        char* prefix = nullptr; // 24 bytes
        std::size_t prefix_size = 0;
        std::size_t lead = 0;
        uint64_t first_time = 0;
        uint64_t* last = nullptr; // each signal's last value
        uint8_t* written = nullptr;
    };
    char* stamp(Cursor& c, char* p, Tick t) const;
    static char* time_text(Cursor& c, char* p, uint64_t time, bool had, uint64_t prev);
    static std::size_t high_text(char* out, uint64_t high);
    char* other(Cursor& c, char* p, const Record& o) const;
    template <std::size_t W> char* format_as(const Batch& b, Piece& p, char* out) const;
    template <std::size_t W>
    char* stepped(Cursor& c, char* p, const Tick* dac_t, const uint16_t* dac_code, std::size_t& first,
                  std::size_t stop, Tick step, uint64_t& last_code) const;
    template <std::size_t W, int K>
    char* run(Cursor& c, char* p, const Tick* dac_t, const uint16_t* dac_code, std::size_t& first,
              std::size_t stop, Tick step, uint64_t& last_code) const;

    struct Code {
        char text[4]; // the identifier code (1 to 4 characters)
        uint8_t size;
    };
    std::string header_;
    std::unique_ptr<VcdWriter> vcd_; // the declarations and the time base
    std::vector<Signal> signals_;
    std::vector<Code> codes_;
    uint32_t pwm_, dac_signal_;
    // The text of a conversion's change per code (value, identifier code and newline), in entries of
    // dac_width_ bytes (16 when every text fits, else 32) whose last byte is the text's size.
    std::vector<char> dac_text_;
    std::size_t dac_width_ = 32;
    // Timestamps by steps: a step of d ticks adds step_q_[d] units and step_r_[d] to the remainder.
    static constexpr std::size_t kSteps = 1024;
    std::vector<uint64_t> step_q_, step_r_;
    // The state after the pieces planned so far (plan()), and after those written (emit()).
    std::vector<uint64_t> last_;
    std::vector<uint8_t> written_;
    bool stamped_ = false;
    uint64_t last_time_ = 0;
};

// A CSV of the DAC conversions with the PWM level at each. With DAC channel 2, its conversions come as
// records (any signal number, value the code) and each has a row of its own: every row then ends in
// channel 2's code and pin volts (CsvWriter::kHeaderDac2), and shows both channels' last codes.
class CsvStream final : public CaptureStream {
  public:
    // The channels' codes just before `origin`.
    struct Dac2 {
        uint16_t code1 = 0, code2 = 0;
    };
    // pwm_level: the pin's level just before `origin`.
    CsvStream(std::filesystem::path path, Tick origin, bool pwm_level, DacProbe& dac,
              CaptureWriting writing = kDefaultCaptureWriting);
    CsvStream(std::filesystem::path path, Tick origin, bool pwm_level, DacProbe& dac, Dac2 dac2,
              CaptureWriting writing = kDefaultCaptureWriting);
    ~CsvStream() override;

  private:
    void begin(std::string& out) override;
    void plan(Batch& b, std::vector<Piece>& pieces) override;
    std::size_t text_bound(const Batch& b, const Piece& p) const override;
    char* format(const Batch& b, Piece& p, char* out) const override;
    std::size_t emit(Piece& p) override;
    void end(Tick t, std::string& out) override;
    void plan_dac2(Batch& b, std::vector<Piece>& pieces);
    char* format_dac2(const Batch& b, Piece& p, char* out) const;

    bool level_;
    bool has_dac2_ = false;
    Dac2 codes_; // with channel 2: the codes after the pieces planned so far
};

} // namespace sim::app
