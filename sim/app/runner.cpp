#include "sim/app/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <system_error>

#include "sim/app/csv.h"
#include "sim/app/json.h"
#include "sim/app/vcd.h"
#include "sim/board.h"
#include "sim/firmware/glyphs.h"
#include "sim/png.h"

namespace sim::app {

namespace {

using U128 = unsigned __int128;

constexpr std::size_t kDdsLookback = 4096; // samples at most in the DDS window
constexpr std::size_t kDdsFallback = 200;  // samples in the window when nothing repeats
constexpr uint64_t kPwmRisingWanted = 3;   // two whole periods
constexpr int kTextRows[] = {10, 50, 90, 130, 170};
constexpr Tick kCaptureSlice = 10 * 48'000; // captures sort and write their events every 10 ms
constexpr Tick kStepSlack = 48;             // 1 us: the most the board runs past a step's end

void measure_dds(const Board& board, Tick end, OutputFigures& f) {
    const DacProbe& probe = board.dac_probe();
    f.dds_from = f.dds_to = end;
    if (probe.empty()) return;
    // The latest samples: a window doubling back from `end` until it holds enough or reaches time 0.
    std::vector<DacProbe::Sample> s;
    for (Tick w = ms(1);; w *= 2) {
        const Tick from = end > w ? end - w : 0;
        s = probe.samples(from, end + 1);
        if (s.size() >= kDdsLookback || from == 0) break;
    }
    if (s.empty()) return;
    if (s.size() > kDdsLookback) s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(kDdsLookback));

    // The trailing run at the last sample spacing: one setting of the sample clock.
    std::size_t first = s.size() - 1;
    if (s.size() >= 2) {
        const Tick spacing = s.back().t - s[s.size() - 2].t;
        first = s.size() - 2;
        while (first > 0 && s[first].t - s[first - 1].t == spacing)
            --first;
    }
    const std::size_t n = s.size() - first;
    const auto code = [&](std::size_t i) { return s[first + i].code; }; // i in [0, n)
    // For each candidate period p, the length of the longest suffix that repeats with period p. The
    // period is the shortest p that repeats at least twice and whose suffix is as long as any (within p):
    // a constant stretch repeats with any small p, but only for its own length.
    std::vector<std::size_t> suffix(n / 2 + 1, 0);
    std::size_t longest = 0;
    for (std::size_t p = 2; 2 * p <= n; ++p) {
        std::size_t i = n - p;
        while (i > 0 && code(i - 1) == code(i - 1 + p))
            --i;
        suffix[p] = n - i;
        if (suffix[p] >= 2 * p) longest = std::max(longest, suffix[p]);
    }
    std::size_t period = 0;
    for (std::size_t p = 2; 2 * p <= n && !period; ++p)
        if (suffix[p] >= 2 * p && suffix[p] + p > longest) period = p;
    std::size_t start = n - std::min(n, kDdsFallback);
    if (period) start = n - suffix[period] / period * period;
    f.dds_from = s[first + start].t;
    f.dds_to = s.back().t + 1;
    f.dds = probe.measure(f.dds_from, f.dds_to);
}

void measure_pwm(const Board& board, Tick end, OutputFigures& f) {
    const PwmProbe& probe = board.pwm_probe();
    // The latest segment that has begun by `end`: the pin's timing since the last retime.
    Tick seg_start = 0;
    const auto& segs = probe.segments();
    for (auto it = segs.rbegin(); it != segs.rend(); ++it)
        if (it->start <= end) {
            seg_start = it->start;
            break;
        }
    for (Tick w = ms(1);; w *= 2) {
        Tick from = end > w ? end - w : 0;
        if (from < seg_start) from = seg_start;
        f.pwm = probe.measure(from, end);
        f.pwm_from = from;
        f.pwm_to = end;
        if (f.pwm.rising >= kPwmRisingWanted || from == seg_start) break;
    }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

std::string rate_text(double r) {
    if (r >= 1e6) return format("%.3f MS/s", r / 1e6);
    if (r >= 1e3) return format("%.3f kS/s", r / 1e3);
    return format("%.3f S/s", r);
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) throw RunError("cannot write " + path.string());
}

} // namespace

OutputFigures measure_outputs(const Board& board, Tick end) {
    OutputFigures f;
    measure_dds(board, end, f);
    measure_pwm(board, end, f);
    return f;
}

std::vector<std::string> figure_lines(const OutputFigures& f) {
    std::vector<std::string> lines;
    const DacProbe::Measurement& d = f.dds;
    if (d.samples == 0) {
        lines.push_back("DDS  no DAC samples");
    } else {
        const std::string freq = d.frequency > 0 ? format("%.3f Hz", d.frequency) : std::string("no period");
        lines.push_back(format("DDS  %s   %.3f Vpp   offset %+.3f V   %s", freq.c_str(), d.volts_pp,
                               d.volts_offset, rate_text(d.sample_rate).c_str()));
    }
    const PwmProbe::Measurement& p = f.pwm;
    if (p.frequency > 0)
        lines.push_back(format("PWM  %.3f Hz   duty %.2f %%", p.frequency, p.duty));
    else
        lines.push_back(format("PWM  no period   high %.1f %% of the time", p.duty));
    return lines;
}

nlohmann::ordered_json snapshot_json(const CpuBackend& cpu) {
    using nlohmann::ordered_json;
    const Board& board = cpu.board();
    const Tick t = cpu.now();
    const FirmwareSettings fw = cpu.settings();
    ordered_json j;
    // To the microsecond: the board stops up to an instruction (a few ticks) past a step's end.
    j["time_s"] = std::round(seconds(t) * 1e6) / 1e6;
    ordered_json& st = j["settings"];
    for (const Setting& s : kSettings) {
        const double v = s.number(fw);
        if (s.type == SettingType::F32)
            st[s.name] = v;
        else if (s.type == SettingType::I8)
            st[s.name] = static_cast<int>(v);
        else
            st[s.name] = static_cast<unsigned>(v);
    }

    const OutputFigures f = measure_outputs(board, t);
    ordered_json& dds = j["dds"];
    ordered_json buffer = ordered_json::array();
    for (const uint16_t c : cpu.dac_buffer())
        buffer.push_back(c);
    dds["buffer"] = std::move(buffer);
    dds["sample_rate_hz"] = f.dds.sample_rate;
    dds["output_hz"] = f.dds.frequency;
    dds["code_min"] = f.dds.code_min;
    dds["code_max"] = f.dds.code_max;
    dds["vpp_volts"] = f.dds.volts_pp;
    dds["offset_volts"] = f.dds.volts_offset;
    ordered_json& pwm = j["pwm"];
    pwm["frequency_hz"] = f.pwm.frequency;
    pwm["duty_percent"] = f.pwm.duty;

    ordered_json rows = ordered_json::array();
    const PanelReader reader = firmware_text(board.panel);
    for (const int y : kTextRows)
        for (const TextRun& run : reader.row(y)) {
            ordered_json r;
            r["x"] = run.x;
            r["y"] = run.y;
            r["text"] = run.text;
            r["fg"] = rgb565_hex(run.fg);
            r["bg"] = rgb565_hex(run.bg);
            rows.push_back(std::move(r));
        }
    j["panel"]["rows"] = std::move(rows);
    j["panel"]["violations"] = board.panel.violations();
    j["fatal"] = cpu.fatal_stop();
    return j;
}

std::string snapshot_text(const CpuBackend& cpu) {
    return dump_json(snapshot_json(cpu), {"/settings/amplitude", "/settings/excursion"}) + "\n";
}

bool write_screenshot(const Board& board, const std::string& path, int scale, std::string* error) {
    const Panel::Glass& g = board.panel.glass();
    return write_png_rgb(path, Panel::kGlassWidth, Panel::kGlassHeight, g.data(), scale, error);
}

ScopeData scope_from_history(const Board& board, Tick t0, Tick t1) {
    ScopeData d;
    d.t0 = t0;
    d.t1 = t1;
    const DacProbe& dac = board.dac_probe();
    // From the last sample before t0, which gives the level at t0.
    Tick back = ms(1);
    std::vector<DacProbe::Sample> s;
    for (;;) {
        const Tick from = t0 > back ? t0 - back : 0;
        s = dac.samples(from, t1);
        if (from == 0 || (!s.empty() && s.front().t <= t0)) break;
        back *= 4;
    }
    d.dac_volts.reserve(s.size());
    for (const auto& x : s)
        d.dac_volts.emplace_back(x.t, socket_volts(x.code));
    const PwmProbe& pwm = board.pwm_probe();
    d.pwm_initial = pwm.level(t0);
    for (const auto& e : pwm.edges(t0, t1))
        d.pwm_edges.emplace_back(e.t, e.level);
    d.figures = figure_lines(measure_outputs(board, t1));
    return d;
}

// ---- captures ----

// Hooks the DAC stream and the pin levels for the length of a capture; subclasses record them.
class Session::Capture {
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
    // At the end of the capture (after slice(t1)); throws RunError if the file cannot be written.
    void close() {
        slice(t1_);
        detach();
        on_close();
    }
    const std::filesystem::path& path() const { return path_; }

  protected:
    void attach(bool dac, bool pins) {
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
    void detach() {
        if (dac_hooked_) board_.dac_probe().sink = std::move(prev_sink_);
        dac_hooked_ = false;
        if (trace_id_) board_.remove_pin_trace(trace_id_);
        trace_id_ = 0;
    }
    virtual void on_dac(Tick, uint16_t) {}
    virtual void on_pin(char, int, bool, Tick) {}
    virtual void on_slice(Tick, Tick) {}
    virtual void on_close() = 0;

    Board& board_;
    Tick t0_, t1_, done_ = t0_;
    std::filesystem::path path_;

  private:
    std::function<void(Tick, uint16_t)> prev_sink_;
    bool dac_hooked_ = false;
    int trace_id_ = 0;
};

namespace {

// "PC13"
std::string pin_name(facts::Pin p) {
    return std::string("P") + p.port + std::to_string(p.pin);
}

std::ofstream open_output(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw RunError("cannot write " + path.string());
    return out;
}

// PB10, the DAC code, the five key lines and the panel's data/command and reset lines.
class VcdCapture final : public Session::Capture {
  public:
    VcdCapture(Board& board, Tick t0, Tick t1, std::filesystem::path path)
        : Capture(board, t0, t1, std::move(path)), out_(open_output(path_)), vcd_(out_, "1ps", t0) {
        pwm_ = vcd_.add_wire("board", pin_name(facts::kPwmPin) + "_PWM", 1);
        dac_ = vcd_.add_wire("board", "DAC_code", 12);
        for (const facts::KeyWiring& k : facts::kKeys)
            keys_[static_cast<std::size_t>(k.key)] =
                vcd_.add_wire("board.keys", std::string(k.name) + "_" + pin_name(k.pin), 1);
        dc_ = vcd_.add_wire("board.panel", "DC_" + pin_name(facts::kPanelDc), 1);
        reset_ = vcd_.add_wire("board.panel", "RESET_" + pin_name(facts::kPanelReset), 1);
        vcd_.header();
        Board& c = board_;
        vcd_.change(t0, pwm_, t0 > 0 && c.pwm_probe().level(t0 - 1));
        vcd_.change(t0, dac_, c.dac_probe().last().code & 0xFFFu);
        for (const Key k : kAllKeys)
            vcd_.change(t0, keys_[static_cast<std::size_t>(k)], c.key_is_down(k));
        vcd_.change(t0, dc_, c.port(facts::kPanelDc.port).level(facts::kPanelDc.pin));
        vcd_.change(t0, reset_, c.port(facts::kPanelReset.port).level(facts::kPanelReset.pin));
        attach(true, true);
    }

  private:
    struct Event {
        Tick t;
        int wire;
        uint32_t value;
    };
    void on_dac(Tick t, uint16_t code) override { events_.push_back({t, dac_, code & 0xFFFu}); }
    void on_pin(char port, int pin, bool level, Tick t) override {
        if (port == facts::kPanelDc.port && pin == facts::kPanelDc.pin) events_.push_back({t, dc_, level});
        if (port == facts::kPanelReset.port && pin == facts::kPanelReset.pin)
            events_.push_back({t, reset_, level});
        for (const facts::KeyWiring& k : facts::kKeys)
            if (k.pin.port == port && k.pin.pin == pin)
                events_.push_back({t, keys_[static_cast<std::size_t>(k.key)], level});
    }
    void on_slice(Tick from, Tick to) override {
        for (const auto& e : board_.pwm_probe().edges(from, to))
            events_.push_back({e.t, pwm_, e.level});
        std::stable_sort(events_.begin(), events_.end(),
                         [](const Event& a, const Event& b) { return a.t < b.t; });
        for (const Event& e : events_)
            vcd_.change(std::max(e.t, t0_), e.wire, e.value);
        events_.clear();
    }
    void on_close() override {
        vcd_.finish(t1_);
        out_.close();
        if (!out_) throw RunError("cannot write " + path_.string());
    }

    std::ofstream out_;
    VcdWriter vcd_;
    int pwm_ = 0, dac_ = 0, dc_ = 0, reset_ = 0;
    int keys_[5] = {};
    std::vector<Event> events_;
};

// One row per DAC conversion: time, code, socket volts, PWM level.
class CsvCapture final : public Session::Capture {
  public:
    CsvCapture(Board& board, Tick t0, Tick t1, std::filesystem::path path)
        : Capture(board, t0, t1, std::move(path)), out_(open_output(path_)), csv_(out_) {
        csv_.header();
        attach(true, false);
    }

  private:
    void on_dac(Tick t, uint16_t code) override {
        if (t >= t1_) return;
        csv_.row(t, code, socket_volts(code), board_.pwm_probe().level(t));
    }
    void on_close() override {
        out_.close();
        if (!out_) throw RunError("cannot write " + path_.string());
    }

    std::ofstream out_;
    CsvWriter csv_;
};

// A scope picture. The samples and edges are thinned as they arrive to what the plot can show: per
// time bucket the first, lowest, highest and last DAC sample and the first two and the last PWM edge.
// The bucket count is a multiple of the plot's 840 columns, so the picture is the one the full data
// would give; a long capture at 1 000 000 samples per second stays small.
class ScopeCapture final : public Session::Capture {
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
    void on_close() override {
        flush_dac();
        flush_edge();
        data_.t0 = t0_;
        data_.t1 = t1_;
        data_.title = path_.filename().string();
        data_.figures = figure_lines(measure_outputs(board_, t1_));
        std::string error;
        if (!render_scope_png(path_.string(), data_, &error)) throw RunError(error);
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

// ---- session ----

Session::Session(SessionOptions options, CpuBackend& cpu) : options_(std::move(options)), cpu_(cpu) {}

Session::~Session() = default;

std::filesystem::path Session::output_path(const std::string& file) const {
    const std::filesystem::path p = options_.out_dir / file;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) throw RunError("cannot create " + p.parent_path().string() + ": " + ec.message());
    return p;
}

Tick Session::begin(const Step& step) {
    if (busy_) throw std::logic_error("Session::begin: a step is still in progress");
    step_ = step;
    busy_ = true;
    // On the script's clock, unless time has run on since the last step (the window between steps).
    const Tick t = cpu_.now() >= clock_ && cpu_.now() - clock_ <= kStepSlack ? clock_ : cpu_.now();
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
        written_.push_back(path);
        break;
    }
    case Step::Kind::Snapshot: {
        const auto path = output_path(step.file);
        write_text_file(path, snapshot_text(cpu_));
        written_.push_back(path);
        break;
    }
    case Step::Kind::Capture: {
        const auto path = output_path(step.file);
        end_ = t + step.duration;
        switch (capture_format(step.file).value_or(CaptureFormat::Vcd)) {
        case CaptureFormat::Vcd:
            capture_ = std::make_unique<VcdCapture>(cpu_.board(), t, end_, path);
            break;
        case CaptureFormat::Csv:
            capture_ = std::make_unique<CsvCapture>(cpu_.board(), t, end_, path);
            break;
        case CaptureFormat::Png:
            capture_ = std::make_unique<ScopeCapture>(cpu_.board(), t, end_, path);
            break;
        }
        break;
    }
    }
    return end_;
}

void Session::advance_to(Tick t) {
    if (busy_ && t > end_) t = end_;
    while (cpu_.now() < t) {
        const Tick next = capture_ ? std::min(t, cpu_.now() + kCaptureSlice) : t;
        cpu_.run_to(next);
        if (capture_) capture_->slice(next);
    }
}

void Session::finish() {
    if (!busy_) return;
    if (cpu_.now() < end_) throw std::logic_error("Session::finish: the step has not reached its end");
    if (step_.kind == Step::Kind::Press) drive(step_.key, false);
    if (capture_) {
        auto capture = std::move(capture_);
        capture->close();
        written_.push_back(capture->path());
    }
    clock_ = end_;
    busy_ = false;
}

void Session::drive(Key k, bool down) {
    if (options_.drive_key)
        options_.drive_key(k, down);
    else if (down)
        cpu_.board().key_down(k);
    else
        cpu_.board().key_up(k);
}

void Session::run(const Step& step) {
    begin(step);
    advance_to(end_);
    finish();
}

} // namespace sim::app
