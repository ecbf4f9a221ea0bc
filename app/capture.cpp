#include "app/capture.h"

#include <algorithm>

#include "app/capture_stream.h"
#include "app/csv.h"
#include "app/measure.h"
#include "app/scope.h"
#include "app/vcd.h"

namespace sim::app {

void Capture::attach(bool dac, bool pins) {
    if (dac) {
        DacProbe& probe = board_.dac_probe();
        prev_sink_ = probe.sink;
        dac_hooked_ = true;
        probe.sink = [this](Tick t, uint16_t code) {
            on_dac(t, code);
            if (prev_sink_) prev_sink_(t, code);
        };
    }
    if (pins)
        trace_id_ = board_.add_pin_trace(
            [this](char port, int pin, bool level, Tick t) { on_pin(port, pin, level, t); });
}

void Capture::attach_dac2() {
    DacProbe& probe = board_.dac.probe(2);
    prev_sink2_ = probe.sink;
    dac2_hooked_ = true;
    probe.sink = [this](Tick t, uint16_t code) {
        on_dac2(t, code);
        if (prev_sink2_) prev_sink2_(t, code);
    };
}

void Capture::detach() {
    if (dac_hooked_) board_.dac_probe().sink = std::move(prev_sink_);
    dac_hooked_ = false;
    if (dac2_hooked_) board_.dac.probe(2).sink = std::move(prev_sink2_);
    dac2_hooked_ = false;
    if (trace_id_) board_.remove_pin_trace(trace_id_);
    trace_id_ = 0;
}

namespace {

using U128 = unsigned __int128;

// "PC13"
std::string pin_name(facts::Pin p) {
    return std::string("P") + p.port + std::to_string(p.pin);
}

// A capture a CaptureStream writes: each slice hands it the PWM pin's edges over the slice.
template <class Stream> class StreamCapture : public Capture {
  protected:
    using Capture::Capture;
    std::unique_ptr<Stream> stream_;

    void on_slice(Tick from, Tick to) override { stream_->slice(to, board_.pwm_probe().edges(from, to)); }
    void on_close(Tick from, Tick end) override { stream_->close(end, board_.pwm_probe().edges(from, end)); }
};

// PB10, the DAC code (a real variable, drawn as an analog trace by GTKWave; sigrok reads the
// 1-bit wires only), the five key lines and the panel's data/command and reset lines; and the pins
// that carry another timer channel or USART1's TX line when the capture starts, and DAC channel 2's
// code (PA5_DAC_OUT2, a real as the DAC code is) when that channel is enabled then.
class VcdCapture final : public StreamCapture<VcdStream> {
  public:
    enum Signal : uint32_t { kPwm, kDac, kDc, kReset, kKey0 };

    VcdCapture(Board& board, Tick t0, Tick t1, std::filesystem::path path, const std::string& timescale,
               CaptureWriting writing)
        : StreamCapture(board, t0, t1, std::move(path)) {
        std::vector<VcdStream::Signal> signals = {
            {"board", pin_name(facts::kPwmPin) + "_PWM", 1},
            {"board", "DAC_code", 0},
            {"board.panel", "DC_" + pin_name(facts::kPanelDc), 1},
            {"board.panel", "RESET_" + pin_name(facts::kPanelReset), 1},
        };
        for (const facts::KeyWiring& w : facts::kKeys) // in Key order
            signals.push_back({"board.keys", std::string(w.name) + "_" + pin_name(w.pin), 1});
        for (const facts::Pin p : facts::kTimerPinSignals)
            if (const facts::TimerPin* t = board.pin_channel(p); t && !facts::same(p, facts::kPwmPin)) {
                timer_pins_.push_back({p, static_cast<uint32_t>(signals.size())});
                signals.push_back(
                    {"board", pin_name(p) + "_" + t->timer + "_CH" + std::to_string(t->channel), 1});
            }
        for (const facts::Pin p : {facts::kUsart1TxA, facts::kUsart1TxB}) {
            const Gpio& g = board.port(p.port);
            const uint32_t af = p.port == 'A' ? facts::kUsart1TxAfA : facts::kUsart1TxAfB;
            if (g.mode(p.pin) == Gpio::kAlternate && g.af(p.pin) == af) {
                uart_pins_.push_back({p, static_cast<uint32_t>(signals.size())});
                signals.push_back({"board", pin_name(p) + "_USART1_TX", 1});
            }
        }
        if (board.dac.enabled(2)) {
            dac2_signal_ = static_cast<uint32_t>(signals.size());
            signals.push_back({"board", pin_name(facts::kDacOut2) + "_DAC_OUT2", 0});
        }
        stream_ = std::make_unique<VcdStream>(path_, timescale, t0, std::move(signals), kPwm,
                                              board_.dac_probe(), kDac, writing);
        Board& c = board_;
        stream_->record(t0, kPwm, t0 > 0 && c.pwm_probe().level(t0 - 1));
        stream_->record(t0, kDac, c.dac_probe().last().code & 0xFFFu);
        for (const Key k : kAllKeys)
            stream_->record(t0, key_signal(k), c.key_is_down(k));
        stream_->record(t0, kDc, c.port(facts::kPanelDc.port).level(facts::kPanelDc.pin));
        stream_->record(t0, kReset, c.port(facts::kPanelReset.port).level(facts::kPanelReset.pin));
        for (const Wire& w : timer_pins_)
            stream_->record(t0, w.signal, t0 > 0 && c.pin_signal(w.pin).level(t0 - 1));
        for (const Wire& w : uart_pins_)
            stream_->record(t0, w.signal, c.port(w.pin.port).level(w.pin.pin));
        attach(false, true); // the stream takes the conversions from the DAC probe
        if (dac2_signal_ != kNone) {
            stream_->record(t0, dac2_signal_, c.dac.probe(2).last().code & 0xFFFu);
            attach_dac2(); // channel 2's conversions come as records
        }
    }

  private:
    struct Wire {
        facts::Pin pin;
        uint32_t signal;
    };
    void timer_edges(Tick from, Tick to) {
        for (const Wire& w : timer_pins_)
            for (const auto& e : board_.pin_signal(w.pin).edges(from, to))
                stream_->record_edge(e.t, w.signal, e.level);
    }
    void on_slice(Tick from, Tick to) override {
        timer_edges(from, to);
        StreamCapture::on_slice(from, to);
    }
    void on_close(Tick from, Tick end) override {
        timer_edges(from, end);
        StreamCapture::on_close(from, end);
    }
    static uint32_t key_signal(Key k) { return kKey0 + static_cast<uint32_t>(k); }
    void on_dac2(Tick t, uint16_t code) override { stream_->record(t, dac2_signal_, code & 0xFFFu); }
    void on_pin(char port, int pin, bool level, Tick t) override {
        if (port == facts::kPanelDc.port && pin == facts::kPanelDc.pin) stream_->record(t, kDc, level);
        if (port == facts::kPanelReset.port && pin == facts::kPanelReset.pin)
            stream_->record(t, kReset, level);
        for (const facts::KeyWiring& k : facts::kKeys)
            if (k.pin.port == port && k.pin.pin == pin) stream_->record(t, key_signal(k.key), level);
        for (const Wire& w : uart_pins_)
            if (w.pin.port == port && w.pin.pin == pin) stream_->record(t, w.signal, level);
    }
    static constexpr uint32_t kNone = ~uint32_t{0};
    std::vector<Wire> timer_pins_, uart_pins_;
    uint32_t dac2_signal_ = kNone;
};

// One row per DAC conversion: time, code, socket volts, PWM level; with DAC channel 2 enabled at the
// start, a row per conversion of either channel, with channel 2's code and pin volts besides.
class CsvCapture final : public StreamCapture<CsvStream> {
  public:
    CsvCapture(Board& board, Tick t0, Tick t1, std::filesystem::path path, CaptureWriting writing)
        : StreamCapture(board, t0, t1, std::move(path)) {
        // The stream takes the conversions from the DAC probe; without channel 2 nothing is hooked to
        // the board.
        const bool pwm = t0 > 0 && board_.pwm_probe().level(t0 - 1);
        if (!board.dac.enabled(2)) {
            stream_ = std::make_unique<CsvStream>(path_, t0, pwm, board_.dac_probe(), writing);
            return;
        }
        const CsvStream::Dac2 dac2{static_cast<uint16_t>(board_.dac_probe().last().code & 0xFFFu),
                                   static_cast<uint16_t>(board_.dac.probe(2).last().code & 0xFFFu)};
        stream_ = std::make_unique<CsvStream>(path_, t0, pwm, board_.dac_probe(), dac2, writing);
        attach_dac2();
    }

  private:
    void on_dac2(Tick t, uint16_t code) override { stream_->record(t, 0, code & 0xFFFu); }
};

// A scope picture. The samples and edges are thinned as they arrive to what the plot can show: per
// time bucket the first, lowest, highest and last DAC sample and the first two and the last PWM edge.
// The bucket count is a multiple of the plot's 840 columns, so the picture is the one the full data
// would give; a long capture at 1 000 000 samples per second stays small.
class ScopeCapture final : public Capture {
  public:
    ScopeCapture(Board& board, Tick t0, Tick t1, std::filesystem::path path)
        : Capture(board, t0, t1, std::move(path)) {
        const DacProbe& dac = board_.dac_probe();
        if (!dac.empty()) data_.dac_volts.emplace_back(dac.last().t, socket_volts(dac.last().code));
        data_.pwm_initial = board_.pwm_probe().level(t0);
        attach(true, false);
    }

  private:
    static constexpr uint64_t kBuckets = 840 * 4;
    using Point = std::pair<Tick, double>;

    uint64_t bucket(Tick t) const {
        return static_cast<uint64_t>(static_cast<U128>(t - t0_) * kBuckets / (t1_ - t0_));
    }
    void on_dac(Tick t, uint16_t code) override {
        if (t < t0_) return;
        const Point p{t, socket_volts(code)};
        const uint64_t b = bucket(t);
        if (!have_ || b != dac_bucket_) {
            flush_dac();
            have_ = true;
            dac_bucket_ = b;
            first_ = lo_ = hi_ = last_ = p;
            return;
        }
        if (p.second < lo_.second) lo_ = p;
        if (p.second > hi_.second) hi_ = p;
        last_ = p;
    }
    void flush_dac() {
        if (!have_) return;
        Point pts[4] = {first_, lo_, hi_, last_};
        std::sort(std::begin(pts), std::end(pts));
        for (std::size_t i = 0; i < 4; ++i)
            if (i == 0 || pts[i].first != pts[i - 1].first) data_.dac_volts.push_back(pts[i]);
        have_ = false;
    }
    void on_slice(Tick from, Tick to) override {
        for (const auto& e : board_.pwm_probe().edges(from, to)) {
            const uint64_t b = bucket(e.t);
            if (edges_in_bucket_ == 0 || b != edge_bucket_) {
                flush_edge();
                edge_bucket_ = b;
                edges_in_bucket_ = 0;
            }
            if (edges_in_bucket_ < 2)
                data_.pwm_edges.emplace_back(e.t, e.level);
            else
                pending_edge_ = {e.t, e.level}, has_pending_ = true;
            ++edges_in_bucket_;
        }
    }
    void flush_edge() {
        if (has_pending_) data_.pwm_edges.push_back(pending_edge_);
        has_pending_ = false;
    }
    void on_close(Tick from, Tick end) override {
        if (end > from) on_slice(from, end);
        flush_dac();
        flush_edge();
        data_.t0 = t0_;
        data_.t1 = end > t0_ ? end : t0_ + 1;
        data_.title = path_.filename().string();
        data_.figures = figure_lines(measure_outputs(board_, data_.t1));
        write_file_atomically(path_, [&](const std::string& temp, std::string* error) {
            return render_scope_png(temp, data_, error);
        });
    }

    ScopeData data_;
    bool have_ = false;
    uint64_t dac_bucket_ = 0;
    Point first_{}, lo_{}, hi_{}, last_{};
    uint64_t edge_bucket_ = 0, edges_in_bucket_ = 0;
    std::pair<Tick, bool> pending_edge_{};
    bool has_pending_ = false;
};

} // namespace

std::unique_ptr<Capture> start_capture(Board& board, CaptureFormat format, Tick t0, Tick t1,
                                       std::filesystem::path path, const std::string& vcd_timescale,
                                       CaptureWriting writing) {
    switch (format) {
    case CaptureFormat::Vcd:
        return std::make_unique<VcdCapture>(board, t0, t1, std::move(path), vcd_timescale, writing);
    case CaptureFormat::Csv:
        return std::make_unique<CsvCapture>(board, t0, t1, std::move(path), writing);
    case CaptureFormat::Png:
        return std::make_unique<ScopeCapture>(board, t0, t1, std::move(path));
    }
    throw std::logic_error("start_capture: unknown format");
}

} // namespace sim::app
