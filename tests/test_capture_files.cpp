// The files the simulator writes, as the field's tools and ordinary accidents meet them: captures
// opened by sigrok-cli and by GTKWave's own converters, the streamed writer against the plain one,
// bad inputs, Ctrl-C and SIGTERM during a capture, two runs on one directory, and a full disk.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include "app/capture_stream.h"
#include "app/csv.h"
#include "app/outfile.h"
#include "app/step_runner.h"
#include "app/vcd.h"
#include "sim/board/board_facts.h"
#include "sim/firmware/harness.h"
#include "support/panel_picture.h"
#include "support/png_file.h"
#include "support/program.h"

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY and SIGGEN_CHIP_ELF come from emu/CMakeLists.txt"
#endif

namespace {

using namespace support;
using nlohmann::json;
using namespace std::chrono_literals;

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command line (stderr included).
std::string shell(const std::string& cmd, int* status = nullptr) {
    std::string text;
    std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int raw = pclose(p);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// Every file below `dir` (a temporary file left behind shows here too).
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- reading VCD text -----------------------------------------------------------------------

// Value changes by signal path ("board.keys.R_PF1"), with their times in timescale units; values as
// text (reals as the number they read as).
struct VcdText {
    std::string timescale;
    std::map<std::string, std::string> type; // path -> wire or real
    std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> changes;
    uint64_t last_time = 0;
    bool ok = true;
};

VcdText parse_vcd_text(const std::string& text) {
    VcdText v;
    std::istringstream in(text);
    std::string tok;
    std::vector<std::string> scope;
    std::map<std::string, std::string> path_of; // identifier code -> path
    uint64_t time = 0;
    bool defs = true;
    while (in >> tok) {
        if (defs) {
            if (tok == "$timescale") {
                in >> v.timescale;
                if (v.timescale == "$end") v.ok = false;
            } else if (tok == "$scope") {
                std::string kind, name;
                in >> kind >> name;
                scope.push_back(name);
            } else if (tok == "$upscope") {
                if (!scope.empty()) scope.pop_back();
            } else if (tok == "$var") {
                std::string type, width, code, name;
                in >> type >> width >> code >> name;
                std::string path;
                for (const std::string& s : scope)
                    path += s + ".";
                path += name;
                path_of[code] = path;
                v.type[path] = type;
            } else if (tok == "$enddefinitions") {
                defs = false;
            }
            continue;
        }
        if (tok == "$end" || tok == "$dumpvars") continue;
        if (tok[0] == '#') {
            time = std::stoull(tok.substr(1));
            v.last_time = time;
            continue;
        }
        std::string value, code;
        if (tok[0] == 'b' || tok[0] == 'r') {
            in >> code;
            value = tok[0] == 'r' ? std::to_string(std::stod(tok.substr(1))) : tok.substr(1);
        } else if (tok.size() >= 2 && (tok[0] == '0' || tok[0] == '1')) {
            value = tok.substr(0, 1);
            code = tok.substr(1);
        } else {
            v.ok = false;
            continue;
        }
        if (!path_of.count(code)) v.ok = false;
        v.changes[path_of[code]].emplace_back(time, value);
    }
    return v;
}

// ---- sigrok ---------------------------------------------------------------------------------

// The PWM decoder's annotations: duty cycles in percent and periods in seconds.
struct PwmDecode {
    std::vector<double> duty, period_s;
    std::string text;
};

PwmDecode sigrok_pwm(const fs::path& vcd) {
    PwmDecode d;
    d.text = shell("sigrok-cli -I vcd -i " + shell_quote(vcd.string()) + " -P pwm:data=PB10_PWM -A pwm");
    std::istringstream in(d.text);
    std::string line;
    static const std::regex duty_re(R"(^pwm-1: ([0-9.]+)%$)");
    static const std::regex period_re(R"(^pwm-1: ([0-9.]+) (s|ms|μs|ns)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, duty_re)) {
            d.duty.push_back(std::stod(m[1]));
        } else if (std::regex_match(line, m, period_re)) {
            const double scale = m[2] == "s" ? 1 : m[2] == "ms" ? 1e-3 : m[2] == "μs" ? 1e-6 : 1e-9;
            d.period_s.push_back(std::stod(m[1]) * scale);
        }
    }
    return d;
}

// ---- the tests --------------------------------------------------------------------------------

// sigrok-cli reads the capture without options and its PWM decoder measures what the snapshot says:
// the period to the decoder's printed digit (and the 10 ns of the timescale), the duty to the two
// samples' rounding of its edges.
TEST(CaptureFiles, SigrokDecodesThePwmAsTheSnapshotMeasuresIt) {
    if (!have_tool("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup installs it)";
    const fs::path dir = fresh_dir("sigrok");
    const struct {
        const char* name;
        const char* steps;
        const char* capture;
        int frequency2, duty; // the settings the keys reach
    } cases[] = {
        {"power-on, 1000 Hz at 50 %", "wait 1200ms", "20ms", 1000, 50},
        {"1001 Hz", "wait 1200ms; press MENU1; wait 400ms; press R; wait 400ms", "20ms", 1001, 50},
        {"duty 10 %",
         "wait 1200ms; press MENU1; wait 400ms; press MENU2; wait 400ms; press L 1500ms; wait 400ms", "20ms",
         1000, 10},
        {"5 Hz",
         "wait 1200ms; press MENU1; wait 400ms; press L 4s; wait 400ms; press R; wait 400ms; press R; wait "
         "400ms;"
         "press R; wait 400ms; press R; wait 1500ms",
         "700ms", 5, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        const Result r =
            run_program({SIGGEN_SIM_BINARY, "--out", out.string(), "--do",
                         std::string(c.steps) + "; snapshot s.json; capture " + c.capture + " pwm.vcd"},
                        dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const json snap = json::parse(read_text(out / "s.json"));
        ASSERT_EQ(snap["settings"]["frequency2"], c.frequency2);
        ASSERT_EQ(snap["settings"]["duty"], c.duty);
        const double f = snap["pwm"]["frequency_hz"].get<double>(),
                     duty = snap["pwm"]["duty_percent"].get<double>();
        ASSERT_GT(f, 0);

        const auto t0 = std::chrono::steady_clock::now();
        const PwmDecode d = sigrok_pwm(out / "pwm.vcd");
        const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_GE(d.period_s.size(), 2u) << d.text;
        ASSERT_GE(d.duty.size(), 2u) << d.text;
        const double period = 1 / f;
        // "%.1f" of the period in s, ms, us or ns: half a digit of the unit, plus two 10 ns roundings.
        const double unit = period >= 1 ? 1 : period >= 1e-3 ? 1e-3 : period >= 1e-6 ? 1e-6 : 1e-9;
        for (const double p : d.period_s)
            EXPECT_NEAR(p, period, 0.05 * unit + 2e-8) << d.text;
        for (const double x : d.duty)
            EXPECT_NEAR(x, duty, 100 * 2e-8 * f + 1e-6) << d.text;
        std::printf(
            "%s: snapshot %.6f Hz %.4f %%; sigrok %zu periods of %.7g s, duty %.6f %% (decoded in %.2f s)\n",
            c.name, f, duty, d.period_s.size(), d.period_s.front(), d.duty.front(), decode_s);
    }
    // The logic lines are sigrok channels; the DAC (a real) is not one.
    const std::string show =
        shell("sigrok-cli -I vcd -i " + shell_quote((dir / "out/pwm.vcd").string()) + " --show");
    for (const char* ch :
         {"PB10_PWM", "DC_PA15", "RESET_PB4", "MENU1_PC13", "MENU2_PC14", "R_PF1", "EN_PF0", "L_PC15"})
        EXPECT_NE(show.find(std::string("- ") + ch + ": logic"), std::string::npos) << ch << " in " << show;
    EXPECT_NE(show.find("Samplerate: 100000000"), std::string::npos) << show;
}

// GTKWave's converters take the capture to FST and back without losing a value or a time.
TEST(CaptureFiles, GtkwaveToolsRoundTripTheVcdLosslessly) {
    if (!have_tool("vcd2fst") || !have_tool("fst2vcd"))
        GTEST_SKIP() << "GTKWave's vcd2fst/fst2vcd are not installed (scripts/setup installs gtkwave)";
    const fs::path dir = fresh_dir("gtkwave");
    const fs::path out = dir / "out";
    for (const char* timescale : {"10ns", "1ps"}) {
        SCOPED_TRACE(timescale);
        fs::remove_all(out);
        const Result r =
            run_program({SIGGEN_SIM_BINARY, "--out", out.string(), "--vcd-timescale", timescale, "--do",
                         "wait 1200ms; press MENU1; wait 400ms; down R; capture 50ms w.vcd; up R"},
                        dir);
        ASSERT_EQ(r.status, 0) << r.err;
        int status = 0;
        const std::string conv = shell("vcd2fst " + shell_quote((out / "w.vcd").string()) + " " +
                                           shell_quote((dir / "w.fst").string()),
                                       &status);
        ASSERT_EQ(status, 0) << conv;
        const std::string back = shell("fst2vcd " + shell_quote((dir / "w.fst").string()), &status);
        ASSERT_EQ(status, 0) << back.substr(0, 2000);
        const VcdText a = parse_vcd_text(read_text(out / "w.vcd")), b = parse_vcd_text(back);
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(b.ok) << back.substr(0, 2000);
        EXPECT_EQ(a.timescale, timescale);
        EXPECT_EQ(b.timescale, a.timescale);
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(a.type.at("board.DAC_code"), "real");
        EXPECT_EQ(a.changes.size(), 9u);
        EXPECT_GT(a.changes.at("board.DAC_code").size(), 4000u);
        EXPECT_GT(a.changes.at("board.panel.DC_PA15").size(), 10u);
        EXPECT_EQ(a.changes.at("board.keys.R_PF1").front().second, "1"); // held: the line is high
        for (const auto& [path, changes] : a.changes) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(b.changes.count(path));
            EXPECT_EQ(b.changes.at(path), changes);
        }
    }
}

// The streamed capture (board thread, writer thread, slices) writes the bytes the plain writers give
// for the same signals: VcdWriter fed with every change in time order, CsvWriter with every
// conversion and the PWM level at its tick.
TEST(CaptureFiles, StreamedCapturesEqualThePlainWriters) {
    using namespace sim;
    using namespace sim::app;
    const fs::path dir = fresh_dir("stream");
    host_cpu().power_on();
    StepRunnerOptions o;
    o.out_dir = dir;
    StepRunner runner(o, host_cpu());
    // PWM screen at 1001 Hz, the main loop redrawing: PWM edges, DAC conversions and D/C toggles.
    for (const Step& s : parse_steps("wait 1200ms; press MENU1; wait 400ms; press R; wait 300ms", true))
        runner.run(s);

    struct Event {
        Tick t;
        uint32_t signal;
        uint64_t value;
    };
    enum : uint32_t { kPwm, kDac, kDc, kReset, kKey0 };
    std::vector<Event> events;
    board().dac_probe().sink = [&](Tick t, uint16_t code) { events.push_back({t, kDac, code & 0xFFFu}); };
    const int trace = board().add_pin_trace([&](char port, int pin, bool level, Tick t) {
        if (port == 'A' && pin == 15) events.push_back({t, kDc, level});
        if (port == 'B' && pin == 4) events.push_back({t, kReset, level});
        for (const Key k : kAllKeys)
            if (facts::key(k).pin.port == port && facts::key(k).pin.pin == pin)
                events.push_back({t, kKey0 + static_cast<uint32_t>(k), level});
    });

    const struct {
        const char* file;
        const char* timescale;
        const char* duration;
    } cases[] = {{"a.vcd", "10ns", "95ms"}, {"b.vcd", "1ps", "33ms"}, {"c.csv", "", "95ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        o.vcd_timescale = c.timescale;
        StepRunner capture_runner(o, host_cpu());
        events.clear();
        const uint16_t dac0 = board().dac_probe().last().code & 0xFFFu;
        const std::vector<Event> initial = {
            {0, kPwm, 0}, // filled in below, once t0 is known
            {0, kDac, dac0},
            {0, kDc, board().gpioa.level(15)},
            {0, kReset, board().gpiob.level(4)},
        };
        std::vector<Event> keys0;
        for (const Key k : kAllKeys)
            keys0.push_back({0, kKey0 + static_cast<uint32_t>(k), key_is_down(k)});
        const Step step = parse_steps(std::string("capture ") + c.duration + " " + c.file, true).at(0);
        const Tick t1 = capture_runner.begin(step);
        const Tick t0 = t1 - step.duration;
        capture_runner.advance_to(t1);
        capture_runner.finish();
        const std::string got = read_text(dir / c.file);

        std::vector<Event> recs = events;
        std::stable_sort(recs.begin(), recs.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
        std::erase_if(recs, [&](const Event& e) { return e.t >= t1; });
        const auto edges = board().pwm_probe().edges(t0, t1);
        std::string want;
        if (std::string(c.file).ends_with(".vcd")) {
            VcdWriter vcd(want, c.timescale, t0);
            std::vector<int> id(kKey0 + 5);
            id[kPwm] = vcd.add_wire("board", "PB10_PWM", 1);
            id[kDac] = vcd.add_real("board", "DAC_code");
            id[kDc] = vcd.add_wire("board.panel", "DC_PA15", 1);
            id[kReset] = vcd.add_wire("board.panel", "RESET_PB4", 1);
            for (const Key k : kAllKeys)
                id[kKey0 + static_cast<uint32_t>(k)] =
                    vcd.add_wire("board.keys",
                                 std::string(facts::key(k).name) + "_P" + facts::key(k).pin.port +
                                     std::to_string(facts::key(k).pin.pin),
                                 1);
            vcd.header();
            vcd.change(t0, id[kPwm], t0 > 0 && board().pwm_probe().level(t0 - 1));
            vcd.change(t0, id[kDac], initial[1].value);
            for (const Event& e : keys0)
                vcd.change(t0, id[e.signal], e.value);
            vcd.change(t0, id[kDc], initial[2].value);
            vcd.change(t0, id[kReset], initial[3].value);
            std::size_t i = 0;
            for (const Event& e : recs) {
                for (; i < edges.size() && edges[i].t < e.t; ++i)
                    vcd.change(edges[i].t, id[kPwm], edges[i].level);
                vcd.change(std::max(e.t, t0), id[e.signal], e.value);
            }
            for (; i < edges.size(); ++i)
                vcd.change(edges[i].t, id[kPwm], edges[i].level);
            vcd.finish(t1);
        } else {
            CsvWriter csv(want);
            csv.header();
            for (const Event& e : recs)
                if (e.signal == kDac && e.t >= t0)
                    csv.row(e.t, static_cast<uint16_t>(e.value), board().pwm_probe().level(e.t));
        }
        EXPECT_GT(got.size(), 10000u);
        EXPECT_TRUE(got == want) << "the streamed file differs from the plain writer's (" << got.size()
                                 << " and " << want.size() << " bytes)";
        EXPECT_EQ(files_below(dir), std::vector<std::string>{c.file}) << "a temporary file was left";
        fs::remove(dir / c.file);
    }
    board().remove_pin_trace(trace);
}

// The streamed writers against the plain ones on timing the board rarely makes: conversions and pin
// records at the same ticks in both arrival orders, repeated codes, conversions a tick apart and
// hours apart (beyond 64-bit timestamps at 1 ps), slices of more than one piece, records and
// conversions past a slice's end, and timescales coarse enough that several ticks share a timestamp;
// written on their threads and on the caller's (as where there are no threads).
TEST(CaptureFiles, StreamsEqualThePlainWritersOnAwkwardTiming) {
    using namespace sim;
    using namespace sim::app;
    const fs::path dir = fresh_dir("awkward");
    struct Event {
        Tick t;
        uint32_t signal; // 1: a conversion
        uint64_t value;
    };
    enum : uint32_t { kPwm, kDac, kPin, kBus };
    const struct {
        const char* timescale;
        Tick origin;
        Tick far; // where the last conversions jump to (0: none)
    } cases[] = {{"10ns", 0, 0},
                 {"10ns", 3 * kTicksPerSecond + 7, 90 * kTicksPerSecond},
                 {"1ps", 5, Tick{1} << 48},
                 {"1us", 100, 0},
                 {"100ms", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.timescale) + " from tick " + std::to_string(c.origin));
        // Conversions, pin records and edges, each in time order; arrival interleaves them.
        uint64_t seed = 12345;
        const auto rnd = [&](uint64_t n) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            return (seed >> 33) % n;
        };
        std::vector<Event> dac, pins;
        std::vector<PwmProbe::Edge> edges;
        Tick t = c.origin > 5 ? c.origin - 5 : c.origin;
        for (int i = 0; i < 30'000; ++i) {
            const uint64_t r = rnd(100);
            t += r < 5 ? 0 : r < 10 ? 1 : r < 12 ? 5'000 + rnd(3) * kTicksPerSecond / 2 : 48;
            if (c.far && i == 29'990) t = std::max(t, c.origin + c.far);
            dac.push_back({t, kDac, r < 20 ? 2110 : rnd(4096)});
            if (r < 8) pins.push_back({t, r < 4 ? kPin : kBus, r < 4 ? rnd(2) : rnd(256)});
            if (r >= 95)
                edges.push_back({std::max(t + rnd(2), edges.empty() ? 0 : edges.back().t + 1),
                                 !edges.empty() && !edges.back().level});
        }
        // The order the board would make them in, and after each the earliest tick still to come (a
        // slice may end there).
        std::vector<Event> arrival;
        std::vector<Tick> settled;
        std::size_t d = 0, q = 0;
        while (d < dac.size() || q < pins.size()) {
            arrival.push_back(q == pins.size() || (d < dac.size() && rnd(3) != 0) ? dac[d++] : pins[q++]);
            settled.push_back(
                std::min(d < dac.size() ? dac[d].t : ~Tick{0}, q < pins.size() ? pins[q].t : ~Tick{0}));
        }
        const Tick end = dac[dac.size() - 3].t; // the last conversions are dropped
        const bool level0 = true;

        for (const auto& [file, writing] :
             {std::pair{"a.vcd", CaptureWriting::Threads}, std::pair{"a.csv", CaptureWriting::Threads},
              std::pair{"a.vcd", CaptureWriting::CallerThread},
              std::pair{"a.csv", CaptureWriting::CallerThread}}) {
            SCOPED_TRACE(std::string(file) +
                         (writing == CaptureWriting::Threads ? " (threads)" : " (caller)"));
            const bool vcd = std::string(file).ends_with(".vcd");
            DacProbe probe(16);
            std::unique_ptr<CaptureStream> stream;
            if (vcd)
                stream = std::make_unique<VcdStream>(
                    dir / file, c.timescale, c.origin,
                    std::vector<VcdStream::Signal>{
                        {"board", "pwm", 1}, {"board", "dac", 0}, {"board.x", "pin", 1}, {"", "bus", 8}},
                    kPwm, probe, kDac, writing);
            else
                stream = std::make_unique<CsvStream>(dir / file, c.origin, level0, probe, writing);
            std::vector<Event> got_order; // records first at the origin, as the captures make them
            if (vcd) {
                const Event initial[] = {
                    {c.origin, kPwm, level0}, {c.origin, kDac, 7}, {c.origin, kPin, 0}, {c.origin, kBus, 0}};
                for (const Event& e : initial) {
                    stream->record(e.t, e.signal, static_cast<uint32_t>(e.value));
                    got_order.push_back(e);
                }
            }
            // Slices of 1 to 20 000 events, each ending at or before the next tick to come.
            Tick from = c.origin;
            std::size_t e = 0;
            for (std::size_t k = 0; k < arrival.size(); ++k) {
                const Event& ev = arrival[k];
                if (ev.signal == kDac)
                    probe.record(ev.t, static_cast<uint16_t>(ev.value));
                else if (vcd)
                    stream->record(ev.t, ev.signal, static_cast<uint32_t>(ev.value));
                got_order.push_back(ev);
                const Tick to = std::min(settled[k], ev.t + 3);
                if (rnd(k < 10'000 ? 100 : 20'000) == 0 && to > from && to < end) {
                    std::vector<PwmProbe::Edge> slice;
                    for (; e < edges.size() && edges[e].t < to; ++e)
                        slice.push_back(edges[e]);
                    stream->slice(to, std::move(slice));
                    from = to;
                }
            }
            std::vector<PwmProbe::Edge> rest;
            for (; e < edges.size() && edges[e].t < end; ++e)
                rest.push_back(edges[e]);
            stream->slice(end, std::move(rest));
            stream->close(end);
            const std::string got = read_text(dir / file);

            std::vector<Event> recs = got_order;
            std::stable_sort(recs.begin(), recs.end(),
                             [](const Event& x, const Event& y) { return x.t < y.t; });
            std::erase_if(recs, [&](const Event& x) { return x.t >= end; });
            std::string want;
            if (vcd) {
                VcdWriter w(want, c.timescale, c.origin);
                w.add_wire("board", "pwm", 1);
                w.add_real("board", "dac");
                w.add_wire("board.x", "pin", 1);
                w.add_wire("", "bus", 8);
                w.header();
                std::size_t i = 0;
                for (const Event& x : recs) {
                    for (; i < edges.size() && edges[i].t < x.t; ++i)
                        w.change(edges[i].t, kPwm, edges[i].level);
                    w.change(std::max(x.t, c.origin), static_cast<int>(x.signal), x.value);
                }
                for (; i < edges.size() && edges[i].t < end; ++i)
                    w.change(edges[i].t, kPwm, edges[i].level);
                w.finish(end);
            } else {
                CsvWriter w(want);
                w.header();
                bool level = level0;
                std::size_t i = 0;
                for (const Event& x : recs) {
                    for (; i < edges.size() && edges[i].t <= x.t; ++i)
                        level = edges[i].level;
                    if (x.signal == kDac && x.t >= c.origin)
                        w.row(x.t, static_cast<uint16_t>(x.value), level);
                }
                // The times as format_time_s() writes them (digits of its own), row by row.
                std::istringstream rows(got);
                std::string line;
                std::getline(rows, line);
                std::size_t checked = 0;
                for (const Event& x : recs)
                    if (x.signal == kDac && x.t >= c.origin) {
                        ASSERT_TRUE(std::getline(rows, line));
                        ASSERT_EQ(line.substr(0, line.find(',')), format_time_s(x.t)) << "row " << checked;
                        ++checked;
                    }
                EXPECT_GT(checked, 10'000u);
            }
            ASSERT_GT(want.size(), 50'000u);
            EXPECT_TRUE(got == want) << "the streamed file differs from the plain writer's (" << got.size()
                                     << " and " << want.size() << " bytes)";
            if (got != want) {
                std::size_t at = 0;
                while (at < got.size() && at < want.size() && got[at] == want[at])
                    ++at;
                ADD_FAILURE() << "first difference at byte " << at << ": got \""
                              << got.substr(at > 40 ? at - 40 : 0, 80) << "\", want \""
                              << want.substr(at > 40 ? at - 40 : 0, 80) << "\"";
            }
            fs::remove(dir / file);
        }
    }
}

// A writer that falls behind holds the board back: the probe's ring holds fewer conversions than a few
// slices, the harness slices far faster than a writer formats (it has to start and make its tables
// first), and the writer reads the conversions in the ring, where a batch also wraps around its end.
TEST(CaptureFiles, AWriterBehindHoldsTheProbeBack) {
    using namespace sim;
    using namespace sim::app;
    const fs::path dir = fresh_dir("behind");
    constexpr Tick kStep = 48;
    constexpr uint64_t kPerSlice = 700, kSlices = 120; // a ring of 1024
    std::vector<uint16_t> codes;
    uint64_t seed = 99;
    for (uint64_t i = 0; i < kPerSlice * kSlices; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        codes.push_back(static_cast<uint16_t>((seed >> 33) % 4096));
    }
    const Tick origin = 1000, end = origin + kPerSlice * kSlices * kStep;
    for (const auto& [file, writing] :
         {std::pair{"a.vcd", CaptureWriting::Threads}, std::pair{"a.csv", CaptureWriting::Threads},
          std::pair{"a.vcd", CaptureWriting::CallerThread},
          std::pair{"a.csv", CaptureWriting::CallerThread}}) {
        SCOPED_TRACE(std::string(file) + (writing == CaptureWriting::Threads ? " (threads)" : " (caller)"));
        const bool vcd = std::string(file).ends_with(".vcd");
        DacProbe probe(10);
        probe.record(origin - 1, 7);
        std::unique_ptr<CaptureStream> stream;
        if (vcd) {
            stream = std::make_unique<VcdStream>(
                dir / file, "10ns", origin,
                std::vector<VcdStream::Signal>{{"board", "pwm", 1}, {"board", "dac", 0}}, 0, probe, 1,
                writing);
            stream->record(origin, 0, 1);
            stream->record(origin, 1, 7);
        } else {
            stream = std::make_unique<CsvStream>(dir / file, origin, true, probe, writing);
        }
        for (uint64_t k = 0; k < kSlices; ++k) {
            const Tick t = origin + k * kPerSlice * kStep;
            probe.record_run(t, kStep, kPerSlice, [&](uint64_t i) { return codes[k * kPerSlice + i]; });
            stream->slice(t + kPerSlice * kStep, {});
        }
        stream->close(end);
        // The board goes on after the capture, past the ring's end, with no reader to ask.
        stream.reset();
        probe.record_run(end, kStep, 2048, [](uint64_t i) { return static_cast<uint16_t>(i); });
        EXPECT_EQ(probe.last().code, 2047);
        std::string want;
        if (vcd) {
            VcdWriter w(want, "10ns", origin);
            w.add_wire("board", "pwm", 1);
            w.add_real("board", "dac");
            w.header();
            w.change(origin, 0, 1);
            w.change(origin, 1, 7);
            for (uint64_t i = 0; i < codes.size(); ++i)
                w.change(origin + i * kStep, 1, codes[i]);
            w.finish(end);
        } else {
            CsvWriter w(want);
            w.header();
            for (uint64_t i = 0; i < codes.size(); ++i)
                w.row(origin + i * kStep, codes[i], true);
        }
        const std::string got = read_text(dir / file);
        EXPECT_TRUE(got == want) << "the streamed file differs from the plain writer's (" << got.size()
                                 << " and " << want.size() << " bytes)";
        fs::remove(dir / file);
    }
}

// The streamed captures (and CsvWriter) against a formatting as plain as it gets, snprintf and 128-bit
// arithmetic, on what a table-driven formatter can get wrong: times crossing every count of digits
// (10^1 to 10^19 units, whole seconds from 9 to 10^7 and their nanoseconds' blocks), runs at steps
// of whole and of fractional units (from a hundredth of a unit to more than 10^4) broken by ticks off
// the step, gaps of one tick to many hours, every code, repeated codes inside runs, conversions,
// records and PWM edges at the same tick in either order, and the end of the capture just after and
// well after the last change.
TEST(CaptureFiles, StreamsEqualAPlainFormatting) {
    using namespace sim;
    using namespace sim::app;
    using U128 = unsigned __int128;
    const fs::path dir = fresh_dir("plain");
    struct Event {
        Tick t;
        uint32_t signal; // kDac: a conversion
        uint64_t value;
    };
    enum : uint32_t { kPwm, kDac, kPin, kBus };
    const Tick origin = 7;
    std::vector<Event> arrival; // conversions and records in the order the board makes them
    std::vector<PwmProbe::Edge> edges;
    uint64_t seed = 0;
    const auto rnd = [&](uint64_t n) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return (seed >> 33) % n;
    };
    Tick last = 0;
    // The events up to tick `limit`.
    const auto make_events = [&](Tick limit) {
        arrival.clear();
        edges.clear();
        seed = 99;
        last = 0;
        const auto convert = [&](Tick t, uint64_t code) {
            arrival.push_back({t, kDac, code});
            last = t;
        };
        uint64_t code = 0;
        // n conversions from tick `from` at `step` ticks, every seventh a tick off it, codes running on
        // (a repeat now and then), now and then a record before or after one and a PWM edge at its tick.
        const auto run = [&](Tick from, Tick step, int n) {
            Tick t = std::max(from, last);
            for (int i = 0; i < n; ++i, t += step) {
                const Tick at = t + (rnd(7) == 0 ? 1 : 0);
                if (rnd(5) != 0) code = (code + 1 + rnd(3)) % 4096;
                const uint32_t signal = rnd(2) ? kPin : kBus;
                const Event record{at, signal, rnd(signal == kPin ? 2 : 256)};
                const uint64_t r = rnd(80);
                if (r == 0) arrival.push_back(record);
                convert(at, code);
                if (r == 1) arrival.push_back(record);
                if (rnd(30) == 0 && (edges.empty() || edges.back().t < at))
                    edges.push_back({at, edges.empty() || !edges.back().level});
            }
        };
        // Every code, at the rate of the fastest stream and at a tenth of it.
        run(origin, 48, 2'100);
        for (unsigned c = 0; c < 4096; ++c) {
            const Tick t = last + (c % 2 ? 48 : 480);
            convert(t, (c * 1'597) % 4096);
            if (c % 97 == 0) convert(t, (c * 1'597) % 4096); // the same code again, at the same tick
        }
        // Slower streams (100 and 50 kS/s), steps of fractional units (10 ns: 25/12 units a tick) and
        // gaps around the step tables' ends.
        run(last + 1, 480, 300);
        run(last + 1, 960, 300);
        run(last + 1, 5, 300);
        run(last + 1023, 1, 50);
        run(last + 1025, 47, 300);
        // Around the ticks where the times at 10 ns and at 1 ps gain a digit, and the whole seconds.
        std::vector<Tick> marks;
        for (U128 units = 10; units <= 10'000'000'000'000'000'000u; units *= 10) {
            marks.push_back(static_cast<Tick>(units * 12 / 25));    // 10 ns
            marks.push_back(static_cast<Tick>(units * 3 / 62'500)); // 1 ps
        }
        for (uint64_t sec : {1ull, 9ull, 10ull, 99ull, 100ull, 999ull, 1'000ull, 10'000'000ull})
            marks.push_back(sec * kTicksPerSecond);
        std::sort(marks.begin(), marks.end());
        for (const Tick m : marks) {
            if (m < last + 5'000 || m > limit) continue;
            run(m - 40 * 48, 48, 80);
            run(last + 1, 1, 30); // a tick apart across the mark's nanoseconds block
        }
    };

    // The plain text of a VCD's changes (after its definitions).
    const auto plain_vcd = [&](const std::string& ts, Tick end) {
        const uint64_t mult = ts.starts_with("100") ? 100 : ts.starts_with("10") ? 10 : 1;
        const std::string unit = ts.substr(mult == 100 ? 3 : mult == 10 ? 2 : 1);
        const uint64_t per_second = unit == "fs"   ? 1'000'000'000'000'000
                                    : unit == "ps" ? 1'000'000'000'000
                                    : unit == "ns" ? 1'000'000'000
                                    : unit == "us" ? 1'000'000
                                    : unit == "ms" ? 1'000
                                                   : 1;
        // Ticks of 1/48 us to the nearest unit, halves up.
        const auto time = [&](Tick t) {
            const U128 x =
                static_cast<U128>(std::max(t, origin) - origin) * per_second * 2 + mult * kTicksPerSecond;
            return static_cast<uint64_t>(x / (U128{2} * mult * kTicksPerSecond));
        };
        std::string out;
        bool stamped = false;
        uint64_t last_time = 0;
        std::map<uint32_t, uint64_t> value;
        const auto change = [&](Tick t, uint32_t signal, uint64_t v) {
            if (value.count(signal) && value[signal] == v) return;
            value[signal] = v;
            char buf[96];
            if (!stamped || time(t) != last_time) {
                std::snprintf(buf, sizeof buf, "#%llu\n", static_cast<unsigned long long>(time(t)));
                out += buf;
            }
            stamped = true;
            last_time = time(t);
            const char id = static_cast<char>('!' + signal);
            if (signal == kDac) {
                std::snprintf(buf, sizeof buf, "r%llu %c\n", static_cast<unsigned long long>(v), id);
            } else if (signal == kBus) {
                std::string bits;
                for (uint64_t x = v; x > 0; x >>= 1)
                    bits.insert(bits.begin(), static_cast<char>('0' + (x & 1)));
                std::snprintf(buf, sizeof buf, "b%s %c\n", bits.empty() ? "0" : bits.c_str(), id);
            } else {
                std::snprintf(buf, sizeof buf, "%llu%c\n", static_cast<unsigned long long>(v), id);
            }
            out += buf;
        };
        for (const uint32_t signal : {kPwm, kDac, kPin, kBus})
            change(origin, signal, signal == kPwm ? 1 : signal == kDac ? 7 : 0);
        // In the order they came; a PWM edge after everything else at its tick.
        std::size_t e = 0;
        for (const Event& x : arrival) {
            if (x.t >= end) break;
            for (; e < edges.size() && edges[e].t < x.t; ++e)
                change(edges[e].t, kPwm, edges[e].level);
            change(x.t, x.signal, x.value);
        }
        for (; e < edges.size() && edges[e].t < end; ++e)
            change(edges[e].t, kPwm, edges[e].level);
        if (!stamped || time(end) != last_time) out += "#" + std::to_string(time(end)) + "\n";
        return out;
    };
    // The rows of a CSV, and the same from CsvWriter.
    const auto plain_csv = [&](Tick end, std::string* writer) {
        std::string out = "time_s,dac_code,socket_volts,pwm_level\n";
        CsvWriter w(*writer);
        w.header();
        bool level = true;
        std::size_t e = 0;
        for (const Event& x : arrival) {
            if (x.t >= end) break;
            if (x.signal != kDac) continue;
            for (; e < edges.size() && edges[e].t <= x.t; ++e)
                level = edges[e].level;
            const uint64_t rest = x.t % kTicksPerSecond;
            const auto nanos = static_cast<unsigned long long>(
                (U128{rest} * 2'000'000'000 + kTicksPerSecond) / (2 * kTicksPerSecond));
            char buf[96];
            std::snprintf(buf, sizeof buf, "%llu.%09llu,%u,%.6f,%d\n",
                          static_cast<unsigned long long>(x.t / kTicksPerSecond), nanos,
                          static_cast<unsigned>(x.value), socket_volts(static_cast<double>(x.value)),
                          level ? 1 : 0);
            out += buf;
            w.row(x.t, static_cast<uint16_t>(x.value), level);
        }
        return out;
    };

    for (const std::string timescale : {"10ns", "1ps", "10ps", "100fs", "1us", "100ms", ""}) {
        // Below the tick where the times run out of 64 bits (less an hour).
        make_events(timescale == "1ps"     ? Tick{800'000'000'000'000}
                    : timescale == "10ps"  ? Tick{8'000'000'000'000'000}
                    : timescale == "100fs" ? Tick{80'000'000'000'000}
                                           : ~Tick{0});
        for (const Tick end : {last + 1, last + 2, last + kTicksPerSecond * 3600}) {
            const bool vcd = !timescale.empty();
            SCOPED_TRACE((vcd ? timescale : "CSV") + ", end " + std::to_string(end - last) + " after");
            DacProbe probe(16);
            std::unique_ptr<CaptureStream> stream;
            const fs::path file = dir / (vcd ? "a.vcd" : "a.csv");
            if (vcd) {
                stream = std::make_unique<VcdStream>(
                    file, timescale, origin,
                    std::vector<VcdStream::Signal>{
                        {"board", "pwm", 1}, {"board", "dac", 0}, {"board", "pin", 1}, {"board", "bus", 8}},
                    kPwm, probe, kDac);
                for (const uint32_t signal : {kPwm, kDac, kPin, kBus})
                    stream->record(origin, signal, signal == kPwm ? 1 : signal == kDac ? 7 : 0);
            } else {
                stream = std::make_unique<CsvStream>(file, origin, true, probe);
            }
            // Slices at most a few thousand conversions apart (the probe holds 65536), each a tick after
            // a conversion.
            std::size_t e = 0, n = 0;
            for (std::size_t i = 0; i < arrival.size() && arrival[i].t < end; ++i) {
                const Event& x = arrival[i];
                if (x.signal != kDac) {
                    if (vcd) stream->record(x.t, x.signal, static_cast<uint32_t>(x.value));
                    continue;
                }
                probe.record(x.t, static_cast<uint16_t>(x.value));
                const Tick to = x.t + 1;
                if ((++n % 3'000 == 0 || rnd(400) == 0) && to < end &&
                    (i + 1 == arrival.size() || arrival[i + 1].t >= to)) {
                    std::vector<PwmProbe::Edge> part;
                    for (; e < edges.size() && edges[e].t < to; ++e)
                        part.push_back(edges[e]);
                    stream->slice(to, std::move(part));
                }
            }
            std::vector<PwmProbe::Edge> rest;
            for (; e < edges.size() && edges[e].t < end; ++e)
                rest.push_back(edges[e]);
            stream->close(end, std::move(rest));
            std::string got = read_text(file);
            fs::remove(file);
            std::string want;
            if (vcd) {
                const std::string defs = "$enddefinitions $end\n";
                const std::size_t at = got.find(defs);
                ASSERT_NE(at, std::string::npos);
                got.erase(0, at + defs.size());
                want = plain_vcd(timescale, end);
            } else {
                std::string writer;
                want = plain_csv(end, &writer);
                EXPECT_TRUE(writer == want) << "CsvWriter differs from the plain formatting";
            }
            ASSERT_GT(want.size(), 50'000u);
            if (got != want) {
                std::size_t at = 0;
                while (at < got.size() && at < want.size() && got[at] == want[at])
                    ++at;
                ADD_FAILURE() << "the streamed file differs from the plain formatting (" << got.size()
                              << " and " << want.size() << " bytes) first at byte " << at << ": got \""
                              << got.substr(at > 60 ? at - 60 : 0, 120) << "\", want \""
                              << want.substr(at > 60 ? at - 60 : 0, 120) << "\"";
            }
        }
    }
}

// A copy of the chip image whose vector table holds stack pointer 0 and reset entry 0.
fs::path image_with_zero_vectors(const fs::path& dir) {
    std::string elf = read_text(SIGGEN_CHIP_ELF);
    const auto u32 = [&](std::size_t off) {
        uint32_t v = 0;
        std::memcpy(&v, elf.data() + off, 4);
        return v;
    };
    const auto u16 = [&](std::size_t off) {
        uint16_t v = 0;
        std::memcpy(&v, elf.data() + off, 2);
        return v;
    };
    const uint32_t phoff = u32(28);
    bool patched = false;
    for (uint32_t i = 0; i < u16(44); ++i) {
        const std::size_t ph = phoff + std::size_t{i} * u16(42);
        if (u32(ph) == 1 && u32(ph + 12) == 0x08000000u && u32(ph + 16) >= 8) {
            std::memset(elf.data() + u32(ph + 4), 0, 8);
            patched = true;
        }
    }
    EXPECT_TRUE(patched) << "no segment at the start of flash";
    const fs::path p = dir / "zero-vectors.elf";
    std::ofstream(p, std::ios::binary) << elf;
    return p;
}

// Each bad input ends at once with its status and a message naming the problem, in bounded memory,
// with no partial file.
TEST(CaptureFiles, BadInputsEndAtOnceNamingTheProblem) {
    const fs::path dir = fresh_dir("badinput");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir / "big.bin";
    std::ofstream(big).put('x');
    fs::resize_file(big, 5u << 20); // sparse, 5 MiB
    const fs::path zero_vectors = image_with_zero_vectors(dir);
    const std::string sim = SIGGEN_SIM_BINARY, emu = SIGGEN_EMU_BINARY;
    const struct {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> message;
    } cases[] = {
        {emu, {"--elf", "/dev/zero", "--do", "wait 1s"}, 2, {"/dev/zero", "not a regular file"}},
        {emu, {"--elf", "/dev/urandom", "--do", "wait 1s"}, 2, {"/dev/urandom", "not a regular file"}},
        {emu, {"--elf", fifo.string(), "--do", "wait 1s"}, 2, {"fifo", "not a regular file"}},
        {emu,
         {"--elf", big.string(), "--do", "wait 1s"},
         2,
         {"big.bin", "larger than the limit of 1024 KiB"}},
        {sim, {"--script", "/dev/zero"}, 2, {"--script /dev/zero", "not a regular file"}},
        {sim, {"--script", fifo.string()}, 2, {"fifo", "not a regular file"}},
        {sim, {"--script", big.string()}, 2, {"big.bin", "larger than the limit of 4 MiB"}},
        {sim, {"--do", "wait 1e30s"}, 2, {"step 1", "\"1e30s\"", "too long"}},
        {sim, {"--do", "wait 1s; wait 1.5.5s"}, 2, {"step 2", "\"1.5.5\" has more than one decimal point"}},
        {sim, {"--do", "wait 0x10ms"}, 2, {"hexadecimal numbers are not allowed"}},
        {sim, {"--do", "wait 1,5s"}, 2, {"a comma is not a decimal point"}},
        {sim, {"--do", "capture 0.001us a.vcd"}, 2, {"\"0.001us\"", "rounds to zero ticks", "1/48 us"}},
        {sim, {"--do", "wait 5 min"}, 2, {"unexpected \"min\""}},
        {sim, {"--vcd-timescale", "2ns", "--do", "wait 1s"}, 2, {"--vcd-timescale", "\"2ns\""}},
        {emu,
         {"--core", "unicorn", "--elf", zero_vectors.string(), "--do",
          "wait 100ms; capture 10ms c.vcd; snapshot s.json"},
         3,
         {"cannot be stacked", "stack pointer 0x00000000", "locks up", "fatal stop"}},
        {emu,
         {"--core", "cm0", "--elf", zero_vectors.string(), "--do",
          "wait 100ms; capture 10ms c.vcd; snapshot s.json"},
         3,
         {"cannot be stacked", "stack pointer 0x00000000", "locks up", "fatal stop"}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += (line.empty() ? "" : " ") + a;
        SCOPED_TRACE(line);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--out", out.string()});
        const Result r = run_program(argv, dir, 30s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& part : c.message)
            EXPECT_NE(r.err.find(part), std::string::npos) << "missing \"" << part << "\" in: " << r.err;
        EXPECT_LT(r.wall_s, 10.0);
        EXPECT_LT(r.max_rss_kb, 1L << 20) << "KiB"; // a run of its own stays far below 1 GiB
        if (c.status == 2) {
            EXPECT_EQ(files_below(out), std::vector<std::string>{}) << "files were written";
        } else {
            // The lock-up is the chip's end: the steps go on and their files are whole.
            EXPECT_EQ(files_below(out), (std::vector<std::string>{"c.vcd", "s.json"}));
            EXPECT_EQ(json::parse(read_text(out / "s.json"))["fatal"], true);
        }
    }
    // A byte-order mark before the first step is not part of it.
    std::ofstream(dir / "bom.steps") << "\xEF\xBB\xBFwait 10ms\nsnapshot s.json\n";
    const Result r =
        run_program({sim, "--script", (dir / "bom.steps").string(), "--out", (dir / "bom").string()}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(read_text(dir / "bom/s.json"))["time_s"], 0.01);
}

// Whole-file checks: a VCD's every line is a declaration, a timestamp or a value, and it ends with the
// closing timestamp; a CSV's every row has its four fields.
void expect_whole_vcd(const std::string& text, uint64_t* end_time = nullptr) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    const VcdText v = parse_vcd_text(text);
    EXPECT_TRUE(v.ok);
    const std::size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text[last + 1], '#') << text.substr(last);
    if (end_time) *end_time = v.last_time;
}

void expect_whole_csv(const std::string& text) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_s,dac_code,socket_volts,pwm_level");
    static const std::regex row(R"(^[0-9]+\.[0-9]{9},[0-9]+,-?[0-9]+\.[0-9]{6},[01]$)");
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, row)) << line;
        ++rows;
    }
    EXPECT_GT(rows, 1000u);
}

// Ctrl-C (SIGINT) or SIGTERM during a long capture: the run stops at once, the capture is closed at a
// whole record, the files are listed and the status says why.
TEST(CaptureFiles, InterruptedCaptureLeavesWholeFiles) {
    const fs::path dir = fresh_dir("interrupt");
    const struct {
        int sig;
        const char* name;
        const char* file;
    } cases[] = {{SIGINT, "SIGINT", "long.vcd"}, {SIGTERM, "SIGTERM", "long.csv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        Program child({SIGGEN_SIM_BINARY, "--out", out.string(), "--do",
                       std::string("wait 300ms; snapshot a.json; capture 60s ") + c.file},
                      dir, c.name);
        // Until the capture's temporary file has data on disk.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool streaming = false;
        while (!streaming && std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : fs::directory_iterator(out))
                if (e.path().filename().string().starts_with(std::string(".") + c.file + ".tmp-") &&
                    e.file_size() > 0)
                    streaming = true;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(streaming) << "the capture never reached the disk";
        const auto sent = std::chrono::steady_clock::now();
        child.signal(c.sig);
        const Result r = child.wait(60s);
        const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_LT(stop_s, 5.0) << "the run did not stop at once";
        EXPECT_NE(r.err.find(std::string("interrupted by ") + c.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the files listed are whole"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("wrote " + (out / "a.json").string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("wrote " + (out / c.file).string()), std::string::npos) << r.out;
        EXPECT_EQ(files_below(out), (std::vector<std::string>{"a.json", c.file}));
        const std::string text = read_text(out / c.file);
        if (c.sig == SIGINT) {
            uint64_t end = 0;
            expect_whole_vcd(text, &end);
            EXPECT_GT(end, 0u);
            EXPECT_LT(end, 6'000'000'000u); // before the 60 s in 10 ns units
        } else {
            expect_whole_csv(text);
        }
        std::printf("%s: stopped %.2f s after the signal; %s is whole (%zu bytes)\n", c.name, stop_s, c.file,
                    text.size());
    }
}

// Two runs writing the same file at once: the file is one run's whole file, and no temporary file stays.
TEST(CaptureFiles, TwoRunsOnOneOutLeaveAWholeFile) {
    const fs::path dir = fresh_dir("tworuns");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Program a({SIGGEN_SIM_BINARY, "--out", out.string(), "--do", "wait 100ms; capture 2s same.vcd"}, dir,
              "a");
    Program b({SIGGEN_SIM_BINARY, "--out", out.string(), "--do", "wait 100ms; capture 3s same.vcd"}, dir,
              "b");
    const Result ra = a.wait(), rb = b.wait();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    uint64_t end = 0;
    expect_whole_vcd(read_text(out / "same.vcd"), &end);
    EXPECT_TRUE(end == 200'000'000u || end == 300'000'000u) << end;
    EXPECT_EQ(files_below(out), std::vector<std::string>{"same.vcd"});
}

// Written on the caller's thread (as where there are no threads), a full disk is a RunError from the
// slice that met it, naming the file and the cause; the close says so again, and nothing is left.
TEST(CaptureFiles, CallerThreadWritingStopsAtAFullDisk) {
    using namespace sim;
    using namespace sim::app;
    const fs::path dir = fresh_dir("caller-fulldisk");
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    int status = 0;
    const std::string why =
        shell("mount -t tmpfs -o size=256k siggen-test " + shell_quote(mnt.string()), &status);
    if (status != 0) GTEST_SKIP() << "cannot mount a tmpfs here, so no full disk to try: " << why;
    struct Unmount {
        fs::path p;
        ~Unmount() { shell("umount -l " + shell_quote(p.string())); }
    } unmount{mnt};

    DacProbe probe(16);
    VcdStream s(mnt / "big.vcd", "10ns", 0, {{"board", "pwm", 1}, {"board", "dac", 0}}, 0, probe, 1,
                CaptureWriting::CallerThread);
    Tick t = 0;
    std::string error;
    int slices = 0;
    for (; slices < 1000 && error.empty(); ++slices) {
        for (int i = 0; i < 20'000; ++i)
            probe.record(t += 48, static_cast<uint16_t>((i * 7) & 0xFFF));
        try {
            s.slice(t + 1, {});
        } catch (const RunError& e) {
            error = e.what();
        }
    }
    EXPECT_NE(error.find("cannot write " + (mnt / "big.vcd").string() + ": No space left on device"),
              std::string::npos)
        << error;
    EXPECT_LT(slices, 100) << "the write error was seen late";
    EXPECT_THROW(s.close(t + 1), RunError);
    EXPECT_EQ(files_below(mnt), std::vector<std::string>{});
}

// A full disk (a small tmpfs): the write error is seen when it happens, the run stops, the message
// names the file and the cause, and the partial file is removed.
// A long file is written to disk blocks reserved ahead of it; once committed it holds its bytes and
// no block past its end.
TEST(CaptureFiles, LongFilesKeepNoBlockPastTheirEnd) {
    using sim::app::OutputFile;
    const fs::path dir = fresh_dir("reserve");
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    for (const std::size_t size : {3 * kMiB + 123, 9 * kMiB, 20 * kMiB + 1}) {
        SCOPED_TRACE(size);
        std::string want(size, 0);
        for (std::size_t i = 0; i < size; ++i)
            want[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        const fs::path path = dir / "long.txt";
        {
            OutputFile f(path);
            for (std::size_t at = 0; at < size; at += kMiB)
                f.write_through(std::string_view(want).substr(at, kMiB));
            f.commit();
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
        EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, (size + 4095) / 4096 * 4096 + 64 * 1024);
        EXPECT_TRUE(read_text(path) == want);
        EXPECT_EQ(files_below(dir), std::vector<std::string>{"long.txt"});
        fs::remove(path);
    }
}

TEST(CaptureFiles, FullDiskLeavesNoPartialFile) {
    const fs::path dir = fresh_dir("fulldisk");
    const fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    int status = 0;
    const std::string why =
        shell("mount -t tmpfs -o size=2m siggen-test " + shell_quote(mnt.string()), &status);
    if (status != 0) GTEST_SKIP() << "cannot mount a tmpfs here, so no full disk to try: " << why;
    struct Unmount {
        fs::path p;
        ~Unmount() { shell("umount -l " + shell_quote(p.string())); }
    } unmount{mnt};

    // A capture far longer than the disk holds: it fails within the first virtual seconds.
    const Result r = run_program({SIGGEN_SIM_BINARY, "--out", mnt.string(), "--do",
                                  "wait 100ms; snapshot a.json; capture 300s big.vcd; snapshot b.json"},
                                 dir, 120s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + (mnt / "big.vcd").string() + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.wall_s, 30.0) << "the run went on after the write error";
    EXPECT_EQ(files_below(mnt), std::vector<std::string>{"a.json"});
    EXPECT_NO_THROW(json::parse(read_text(mnt / "a.json")));
    std::printf("capture on a full disk: exit %d after %.2f s: %s", r.status, r.wall_s, r.err.c_str());

    // The disk already full: a snapshot and a screenshot are refused whole.
    {
        std::ofstream fill(mnt / "filler", std::ios::binary);
        const std::string block(65536, 'x');
        for (int i = 0; i < 64 && fill; ++i)
            fill.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (const char* step : {"snapshot s.json", "screenshot p.png"}) {
        SCOPED_TRACE(step);
        const std::string file = std::string(step).substr(std::string(step).find(' ') + 1);
        const Result w = run_program(
            {SIGGEN_SIM_BINARY, "--out", mnt.string(), "--do", std::string("wait 10ms; ") + step}, dir);
        EXPECT_EQ(w.status, 1) << w.err;
        EXPECT_NE(w.err.find((mnt / file).string()), std::string::npos) << w.err;
        EXPECT_NE(w.err.find("No space left on device"), std::string::npos) << w.err;
        EXPECT_EQ(w.err.find(".tmp-"), std::string::npos)
            << "the message names the temporary file: " << w.err;
        EXPECT_EQ(files_below(mnt), (std::vector<std::string>{"a.json", "filler"}));
    }
}

} // namespace
