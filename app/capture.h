// Recordings of the outputs over a stretch of virtual time (the capture step): a VCD of the logic
// lines and the DAC code, a CSV of the DAC conversions, or a scope picture. DAC channel 2 (PA5) is in
// the VCD and the CSV when it is enabled at the capture's start. The capture step's code is
// here; the streamed file formats are in capture_stream.h.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/capture_stream.h"
#include "app/outfile.h"
#include "app/script.h"
#include "sim/board/board.h"
#include "sim/machine/time.h"

namespace sim::app {

// A recording of [t0, t1), hooked to the DAC stream and the pin levels while it lasts.
class Capture {
  public:
    Capture(Board& board, Tick t0, Tick t1, std::filesystem::path path)
        : board_(board), t0_(t0), t1_(t1), path_(std::move(path)) {}
    virtual ~Capture() { detach(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Everything up to tick `to` has happened.
    void slice(Tick to) {
        if (to <= done_) return;
        on_slice(done_, to);
        done_ = to;
    }
    // At the end of the capture; throws RunError if the file cannot be written.
    void close() { close_at(t1_); }
    // Cut short at `end` (an interrupted run; at most t1): the file holds whole records of [t0, end)
    // and ends there. Throws RunError if the file cannot be written.
    void close_at(Tick end) {
        end = std::clamp(end, t0_, t1_);
        detach();
        const Tick from = std::min(done_, end);
        done_ = std::max(done_, end);
        on_close(from, end);
    }
    const std::filesystem::path& path() const { return path_; }
    Tick end() const { return t1_; }

  protected:
    void attach(bool dac, bool pins);
    // DAC channel 2's conversions to on_dac2().
    void attach_dac2();
    void detach();
    virtual void on_dac(Tick, uint16_t) {}
    virtual void on_dac2(Tick, uint16_t) {}
    virtual void on_pin(char, int, bool, Tick) {}
    virtual void on_slice(Tick, Tick) {}
    // The last slice, [from, end) (empty when the capture had reached its end), and the file's end.
    virtual void on_close(Tick from, Tick end) = 0;

    Board& board_;
    Tick t0_, t1_, done_ = t0_;
    std::filesystem::path path_;

  private:
    std::function<void(Tick, uint16_t)> prev_sink_, prev_sink2_;
    bool dac_hooked_ = false, dac2_hooked_ = false;
    int trace_id_ = 0;
};

// Starts recording [t0, t1) of `board` into `path` in `format` (VCDs with `vcd_timescale`, see
// VcdWriter). The file streams to a temporary name beside `path` (a VCD or CSV written as `writing`
// says, see CaptureStream) and is renamed into place when the capture is closed. Throws RunError if
// the file cannot be created.
std::unique_ptr<Capture> start_capture(Board& board, CaptureFormat format, Tick t0, Tick t1,
                                       std::filesystem::path path, const std::string& vcd_timescale = "10ns",
                                       CaptureWriting writing = kDefaultCaptureWriting);

} // namespace sim::app
