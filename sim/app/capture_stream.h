// Capture files written as the run goes, off the board's critical path.
//
// The board's thread only appends raw records (tick, signal, value) to a vector. At each slice the
// harness hands the vector and the PWM pin's edges over the slice to a writer thread, which merges
// them in time order, formats them (VcdWriter, CsvWriter) and streams the text to an OutputFile (a
// temporary file beside the capture's name). close() finishes the file at a given virtual time and
// renames it into place; a stream destroyed without close() leaves nothing. A write error stops the
// writer at once; the next slice() or close() throws RunError naming the file and the cause, and the
// temporary file is already gone. The queue between the two threads is bounded: a harness that gets
// ahead of the writer waits for it.
//
//   VcdStream s(path, "10ns", t0, {{"board", "DAC_code", 0}, {"board", "PB10_PWM", 1}}, 1);
//   s.record(t, 0, code);                    // board thread, any number of times
//   s.slice(to, pwm.edges(from, to));       // harness, records and edges up to `to`
//   s.close(t1);                            // harness, at the end (or when the run is interrupted)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/app/csv.h"
#include "sim/app/outfile.h"
#include "sim/app/vcd.h"
#include "sim/probes.h"
#include "sim/time.h"

namespace sim::app {

class CaptureStream {
  public:
    struct Record {
        Tick t;
        uint32_t signal;
        uint32_t value;
    };
    using Edge = PwmProbe::Edge;

    virtual ~CaptureStream(); // stops the writer; removes the file unless closed
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // A value of a signal from tick t on, in the order they happen (board thread).
    void record(Tick t, uint32_t signal, uint32_t value) { records_.push_back({t, signal, value}); }

    // Everything up to `to` has happened: hands the records before `to` and the PWM edges in
    // [previous to, to) to the writer. Throws RunError if the writer has failed.
    void slice(Tick to, std::vector<Edge> pwm_edges);
    // Writes what is left before `end` (a record at `end` or later is dropped) and the file's end,
    // waits for the writer, and renames the file into place. Throws RunError on a write error (the
    // file is then removed).
    void close(Tick end);

    const std::filesystem::path& path() const { return file_.path(); }

  protected:
    // origin: ticks before it are written at the origin.
    CaptureStream(std::filesystem::path path, Tick origin);
    // The writer thread's side, called in order: begin() once, batch() per slice, end() once.
    struct Batch {
        std::vector<Record> records; // time order, ticks below `to`
        std::vector<Edge> edges;
        Tick to = 0;
        bool last = false;
    };
    virtual void begin(std::string& out) = 0;
    virtual void batch(const Batch& b, std::string& out) = 0;
    virtual void end(Tick t, std::string& out) = 0;
    // Starts the writer thread; the constructor of the format calls it last.
    void start();
    // Stops the writer thread (its destructor calls it first, while the format still exists).
    void stop() noexcept;
    // Writes the text so far to the file (writer thread; throws RunError on a write error).
    void flush_out() { file_.flush(); }

    Tick origin_;

  private:
    void push(Batch b);
    void run();
    std::vector<Record> spare(); // an empty vector the writer has finished with, if any

    OutputFile file_;
    std::vector<Record> records_; // since the last slice (board thread)
    std::vector<Record> carry_;   // records at or after the last slice's end

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Batch> queue_;
    std::vector<std::vector<Record>> spare_;
    bool done_ = false; // the writer has finished (after the last batch, or on an error)
    std::string error_; // the writer's RunError
    std::atomic<bool> failed_{false};
    bool closed_ = false;
    std::thread thread_;
};

// A VCD: every signal a wire (width 1 to 64) or a real (width 0); the PWM edges go to `pwm_signal`.
class VcdStream final : public CaptureStream {
  public:
    struct Signal {
        std::string scope, name;
        int width;
    };
    VcdStream(std::filesystem::path path, const std::string& timescale, Tick origin,
              std::vector<Signal> signals, uint32_t pwm_signal);
    ~VcdStream() override;

  private:
    void begin(std::string& out) override;
    void batch(const Batch& b, std::string& out) override;
    void end(Tick t, std::string& out) override;

    std::string timescale_;
    std::vector<Signal> signals_;
    uint32_t pwm_;
    std::unique_ptr<VcdWriter> vcd_;
    std::vector<int> ids_;
};

// A CSV of DAC conversions (records of signal 0, value the code) with the PWM level at each.
class CsvStream final : public CaptureStream {
  public:
    // pwm_level: the pin's level just before `origin`.
    CsvStream(std::filesystem::path path, Tick origin, bool pwm_level);
    ~CsvStream() override;

  private:
    void begin(std::string& out) override;
    void batch(const Batch& b, std::string& out) override;
    void end(Tick t, std::string& out) override;

    bool level_;
    std::unique_ptr<CsvWriter> csv_;
};

} // namespace sim::app
