// siggen-sim run as a user runs it: scripts of key presses in, snapshot JSON, screenshots and captures
// out, and the exit status of a bad script.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/scope.h"
#include "sim/models/probes.h"
#include "support/panel_picture.h"
#include "support/png_file.h"
#include "support/program.h"

namespace {

using namespace support;
using nlohmann::json;

const json* find_row(const json& snap, int y, const std::string& part) {
    for (const json& r : snap["panel"]["rows"])
        if (r["y"] == y && r["text"].get<std::string>().find(part) != std::string::npos) return &r;
    return nullptr;
}

// The DAC figures of a snapshot agree with its buffer: the codes played are the buffer's, at 100 samples
// per period.
void expect_dds_matches_buffer(const json& snap, double sample_rate) {
    const auto buffer = snap["dds"]["buffer"].get<std::vector<int>>();
    ASSERT_EQ(buffer.size(), 100u);
    const auto [lo, hi] = std::minmax_element(buffer.begin(), buffer.end());
    const json& d = snap["dds"];
    EXPECT_EQ(d["code_min"], *lo);
    EXPECT_EQ(d["code_max"], *hi);
    EXPECT_DOUBLE_EQ(d["sample_rate_hz"].get<double>(), sample_rate);
    EXPECT_DOUBLE_EQ(d["output_hz"].get<double>(), sample_rate / 100);
    EXPECT_NEAR(d["vpp_volts"].get<double>(), sim::socket_volts(*lo) - sim::socket_volts(*hi), 1e-9);
    EXPECT_NEAR(d["offset_volts"].get<double>(), (sim::socket_volts(*lo) + sim::socket_volts(*hi)) / 2, 1e-9);
}

TEST(SimApp, ScriptVisitsBothScreensAndChangesAValueOnEach) {
    const fs::path dir = fresh_dir("screens");
    const fs::path script = dir / "visit.txt";
    std::ofstream(script) << "# DDS screen: the waveform field is selected at power-on\n"
                             "wait 1500ms\n"
                             "press R          # sine -> square\n"
                             "wait 400ms\n"
                             "press MENU2      # frequency\n"
                             "wait 400ms\n"
                             "press menu2      # amplitude\n"
                             "wait 400ms\n"
                             "press R          # 1.0 V -> 1.1 V\n"
                             "wait 400ms\n"
                             "snapshot dds.json\n"
                             "screenshot shots/dds.png\n"
                             "\n"
                             "press MENU1      # PWM screen, frequency field\n"
                             "wait 400ms\n"
                             "press MENU2      # duty\n"
                             "wait 400ms\n"
                             "press L 60ms     # 50 % -> 49 %\n"
                             "wait 440ms\n"
                             "snapshot pwm.json\n"
                             "screenshot shots/pwm.png\n";
    const fs::path out = dir / "out";
    const Result r = run_sim({"--script", script.string(), "--out", out.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find((out / "shots/pwm.png").string()), std::string::npos) << r.out;

    const std::string dds_text = read_text(out / "dds.json");
    const json dds = json::parse(dds_text);
    EXPECT_EQ(dds["time_s"], 3.5);
    const json& s = dds["settings"];
    EXPECT_EQ(s["mune_1"], 0);
    EXPECT_EQ(s["set_index"], 2);
    EXPECT_EQ(s["Wave_type"], 1);
    EXPECT_EQ(s["frequency1"], 1000);
    // The stored float, in its shortest form: 1.0f + 0.1 rounded to float reads back as "1.1".
    EXPECT_EQ(static_cast<float>(s["amplitude"].get<double>()), static_cast<float>(1.0 + 0.1));
    EXPECT_NE(dds_text.find("\"amplitude\": 1.1,"), std::string::npos);
    EXPECT_NE(dds_text.find("\"excursion\": 0.0,"), std::string::npos);
    expect_dds_matches_buffer(dds, 100000.0);
    EXPECT_NEAR(dds["dds"]["vpp_volts"].get<double>(), 1.1, 0.005);
    EXPECT_EQ(dds["pwm"]["frequency_hz"], 1000.0);
    EXPECT_EQ(dds["pwm"]["duty_percent"], 50.0);
    const json* amp = find_row(dds, 130, "1.1V");
    ASSERT_NE(amp, nullptr) << dds["panel"].dump();
    EXPECT_EQ((*amp)["fg"], "#001F"); // the selected field: blue on red
    EXPECT_EQ((*amp)["bg"], "#F800");
    EXPECT_NE(find_row(dds, 50, "方波"), nullptr) << dds["panel"].dump();
    EXPECT_EQ(dds["panel"]["violations"], 0);
    EXPECT_EQ(dds["fatal"], false);

    const json pwm = json::parse(read_text(out / "pwm.json"));
    EXPECT_EQ(pwm["time_s"], 5.0);
    EXPECT_EQ(pwm["settings"]["mune_1"], 1);
    EXPECT_EQ(pwm["settings"]["set_index"], 1);
    EXPECT_EQ(pwm["settings"]["duty"], 49);
    EXPECT_EQ(pwm["settings"]["amplitude"], dds["settings"]["amplitude"]);
    EXPECT_EQ(pwm["dds"]["buffer"], dds["dds"]["buffer"]);
    EXPECT_NEAR(pwm["pwm"]["duty_percent"].get<double>(), 49.0, 1e-9);
    EXPECT_EQ(pwm["pwm"]["frequency_hz"], 1000.0);
    ASSERT_FALSE(pwm["panel"]["rows"].empty());
    EXPECT_EQ(pwm["panel"]["rows"][0]["text"], "PWM方波发生器");
    const json* d = find_row(pwm, 90, "49");
    ASSERT_NE(d, nullptr) << pwm["panel"].dump();
    EXPECT_EQ((*d)["bg"], "#F800");

    // Each screenshot is the panel the snapshot describes: read back, it gives the same rows.
    for (const auto& [png, snap] : {std::pair{"shots/dds.png", &dds}, std::pair{"shots/pwm.png", &pwm}}) {
        SCOPED_TRACE(png);
        std::string error;
        const auto read = read_png(out / png, &error);
        ASSERT_TRUE(read) << error;
        const Image& img = *read;
        ASSERT_EQ(img.width, 240);
        ASSERT_EQ(img.height, 240);
        EXPECT_EQ(rows_of(glass_from(img, 0, 0, 1)), (*snap)["panel"]["rows"]);
    }
}

TEST(SimApp, BadInputStopsBeforeAnythingIsSimulated) {
    const fs::path dir = fresh_dir("bad");
    std::ofstream(dir / "bad.txt") << "wait 1s\n# a comment\npress X 2s\nscreenshot a.png\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> message; // parts of the error
    } cases[] = {
        {{"--script", (dir / "bad.txt").string()},
         {"bad.txt", "line 3", "unknown key \"X\"", "MENU1, MENU2, R, EN or L"}},
        {{"--do", "wait 1s; wait 5min; screenshot a.png"},
         {"step 2", "bad duration \"5min\"", "us, ms or s"}},
        {{"--do", "wait 1s; capture 10ms wave.txt"}, {"step 2", ".vcd, .csv or .png"}},
        {{"--do", "wait 1s; press"}, {"step 2", "expected a key"}},
        {{"--do", "wait 1s; jump 2s"}, {"step 2", "unknown step \"jump\""}},
        {{"--scale", "0", "--do", "screenshot a.png"}, {"--scale"}},
        {{"--frobnicate"}, {"frobnicate"}},
        {{"--fail", "HAL_Bogus", "--do", "wait 1s"},
         {"--fail HAL_Bogus", "unknown call \"HAL_Bogus\"", "HAL_DAC_Init", "HAL_TIM_PWM_ConfigChannel"}},
        {{"--fail", "HAL_DAC_Init:0", "--do", "wait 1s"}, {"CALL:N with N a count from 1"}},
        {{}, {"nothing to do"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.back());
        const fs::path out = dir / "out";
        fs::remove_all(out);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out.string()});
        const Result r = run_sim(args, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        for (const auto& part : c.message)
            EXPECT_NE(r.err.find(part), std::string::npos) << "missing \"" << part << "\" in: " << r.err;
        EXPECT_FALSE(fs::exists(out)) << "files were written";
    }
}

TEST(SimApp, RunEndingInTheFatalStopExitsWithThree) {
    const fs::path dir = fresh_dir("fatal");
    const struct {
        const char* fail;
        const char* steps;
    } cases[] = {
        {"HAL_DAC_Init", "wait 500ms; snapshot s.json"}, // at start-up
        // The fourth timer set-up is the retime of the DDS frequency edit, in the key scan.
        {"HAL_TIM_Base_Init:4", "wait 1500ms; press MENU2; wait 400ms; press R; wait 400ms; snapshot s.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        const Result r = run_sim({"--out", out.string(), "--fail", c.fail, "--do", c.steps}, dir);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("fatal stop"), std::string::npos) << r.err;
        EXPECT_EQ(json::parse(read_text(out / "s.json"))["fatal"], true); // the steps still ran to the end
    }
}

// A VCD as a viewer reads it: the declared wires and every value change with its time in timescale units.
struct Vcd {
    std::map<std::string, std::string> id;                                     // wire name -> identifier code
    std::map<std::string, int> width;                                          // wire name -> bits
    std::map<std::string, std::string> type;                                   // wire name -> wire or real
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> changes; // id -> (time, value)
    std::string timescale;
};

Vcd parse_vcd(const std::string& text) {
    Vcd v;
    std::istringstream in(text);
    std::string tok;
    uint64_t time = 0;
    bool defs = true;
    while (in >> tok) {
        if (defs) {
            if (tok == "$timescale") in >> v.timescale;
            if (tok == "$var") {
                std::string type, code, name;
                int w = 0;
                in >> type >> w >> code >> name;
                v.id[name] = code;
                v.width[name] = w;
                v.type[name] = type;
            }
            if (tok == "$enddefinitions") {
                in >> tok; // $end
                defs = false;
            }
            continue;
        }
        if (tok[0] == '#') {
            time = std::stoull(tok.substr(1));
        } else if (tok[0] == 'r') {
            std::string code;
            in >> code;
            v.changes[code].emplace_back(time, std::stoull(tok.substr(1)));
        } else if (tok[0] == 'b') {
            std::string code;
            in >> code;
            v.changes[code].emplace_back(time, std::stoull(tok.substr(1), nullptr, 2));
        } else if (tok[0] == '0' || tok[0] == '1') {
            v.changes[tok.substr(1)].emplace_back(time, tok[0] - '0');
        } else {
            ADD_FAILURE() << "unexpected VCD token " << tok;
        }
    }
    return v;
}

TEST(SimApp, CapturesOpenAsVcdCsvAndScopePicture) {
    const fs::path dir = fresh_dir("capture");
    const fs::path out = dir / "out";
    // PWM screen, frequency field: R makes 1001 Hz, which the timer gives as 480000 / 479 Hz.
    const Result r = run_sim({"--out", out.string(), "--do",
                              "wait 1200ms; press MENU1; wait 400ms; press R; wait 400ms; snapshot s.json;"
                              "capture 20ms pwm.vcd; capture 5ms wave.csv; capture 5ms scope.png"},
                             dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const json snap = json::parse(read_text(out / "s.json"));
    ASSERT_EQ(snap["settings"]["frequency2"], 1001);
    const double pwm_hz = 480000.0 / 479.0;
    EXPECT_NEAR(snap["pwm"]["frequency_hz"].get<double>(), pwm_hz, 1e-9);

    const Vcd v = parse_vcd(read_text(out / "pwm.vcd"));
    ASSERT_EQ(v.timescale, "10ns");
    for (const char* w : {"PB10_PWM", "DAC_code", "MENU1_PC13", "MENU2_PC14", "R_PF1", "EN_PF0", "L_PC15",
                          "DC_PA15", "RESET_PB4"})
        EXPECT_TRUE(v.id.count(w)) << "no wire " << w;
    EXPECT_EQ(v.type.at("DAC_code"), "real"); // an analog trace in GTKWave; sigrok skips it
    std::vector<uint64_t> rising, falling;
    for (const auto& [t, value] : v.changes.at(v.id.at("PB10_PWM")))
        (value ? rising : falling).push_back(t);
    ASSERT_GE(rising.size(), 19u);
    const double span_s = static_cast<double>(rising.back() - rising.front()) * 1e-8;
    // Each time is within 5 ns of its tick.
    EXPECT_NEAR(static_cast<double>(rising.size() - 1) / span_s, pwm_hz, pwm_hz * 1e-8 / span_s);
    // Duty from the edges: 50 %.
    const uint64_t first_fall = *std::upper_bound(falling.begin(), falling.end(), rising.front());
    EXPECT_NEAR(static_cast<double>(first_fall - rising.front()) * 1e-8 * pwm_hz, 0.5, 1e-8 * pwm_hz);
    // The DAC code plays the snapshot's buffer, a code every 10 us.
    const auto buffer = snap["dds"]["buffer"].get<std::vector<uint64_t>>();
    const std::set<uint64_t> codes(buffer.begin(), buffer.end());
    const auto& dac = v.changes.at(v.id.at("DAC_code"));
    EXPECT_GE(dac.size(), 1900u);
    for (const auto& [t, code] : dac)
        ASSERT_TRUE(codes.count(code)) << "code " << code << " at " << t;
    // The main loop keeps drawing: the data/command line toggles; reset stays released; no key is held.
    EXPECT_GT(v.changes.at(v.id.at("DC_PA15")).size(), 10u);
    EXPECT_EQ(v.changes.at(v.id.at("RESET_PB4")).size(), 1u);
    EXPECT_EQ(v.changes.at(v.id.at("R_PF1")), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));

    // CSV: one row per conversion, 10 us apart, volts through the analog stage, both PWM levels.
    std::istringstream csv(read_text(out / "wave.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "time_s,dac_code,socket_volts,pwm_level");
    std::vector<double> times;
    std::set<int> levels;
    while (std::getline(csv, line)) {
        double t = 0, volts = 0;
        int code = 0, level = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d,%lf,%d", &t, &code, &volts, &level), 4) << line;
        EXPECT_TRUE(codes.count(static_cast<uint64_t>(code))) << line;
        EXPECT_NEAR(volts, sim::socket_volts(code), 1e-6) << line;
        times.push_back(t);
        levels.insert(level);
    }
    ASSERT_EQ(times.size(), 500u);
    EXPECT_NEAR(times.back() - times.front(), 499 * 10e-6, 1e-9);
    EXPECT_EQ(levels, (std::set<int>{0, 1}));

    std::string error;
    const auto scope = read_png(out / "scope.png", &error);
    ASSERT_TRUE(scope) << error;
    EXPECT_EQ(scope->width, sim::app::kScopeWidth);
    EXPECT_EQ(scope->height, sim::app::kScopeHeight);
}

} // namespace

namespace {

// Waits (up to 60 s) until `file` exists and holds at least `bytes`.
bool wait_for_file(const fs::path& file, std::uintmax_t bytes) {
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        if (fs::exists(file, ec) && fs::file_size(file, ec) >= bytes) return true;
        usleep(10'000);
    }
    return false;
}

// The virtual time an interrupted run reports: "... at 12.345678 s virtual time ...".
double interrupted_at(const std::string& err) {
    const std::size_t at = err.find(" at ");
    return at == std::string::npos ? -1 : std::stod(err.substr(at + 4));
}

TEST(SimApp, SignalStopsTheRunAndClosesTheCaptureAtThatTime) {
    const struct {
        const char* program;
        int signal;
        int status;
        const char* name;
        const char* file;
    } cases[] = {
        {SIGGEN_SIM_BINARY, SIGINT, 130, "SIGINT", "long.vcd"},
        {SIGGEN_SIM_BINARY, SIGTERM, 143, "SIGTERM", "long.csv"},
        {SIGGEN_SIM_BINARY, SIGINT, 130, "SIGINT", "long.png"},
#ifdef SIGGEN_EMU_BINARY
        {SIGGEN_EMU_BINARY, SIGTERM, 143, "SIGTERM", "long.vcd"}, // the chip image on the ARM CPU
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.name + " " + c.file);
        const fs::path dir = fresh_dir(std::string("signal-") + c.name + "-" + c.file);
        const fs::path out = dir / "out";
        // stdout goes to a file, not a terminal: the list of files must still be there.
        Program sim(
            {c.program, "--out", out.string(), "--do",
             std::string("wait 1s; snapshot before.json; capture 60s ") + c.file + "; snapshot never.json"},
            dir);
        ASSERT_TRUE(wait_for_file(out / "before.json", 1));
        usleep(300'000); // into the capture
        sim.signal(c.signal);
        const Result r = sim.wait();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(std::string("interrupted by ") + c.name), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("wrote " + (out / "before.json").string() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("wrote " + (out / c.file).string() + "\n"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out / "never.json"));
        const double stop_s = interrupted_at(r.err);
        ASSERT_GT(stop_s, 1.0) << r.err;
        ASSERT_LT(stop_s, 61.0) << r.err;

        const std::string text = read_text(out / c.file);
        const std::string ext = fs::path(c.file).extension().string();
        if (ext == ".vcd") {
            // Whole records, and the file ends at the time the run stopped (time 0 is the capture's start).
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            const Vcd v = parse_vcd(text);
            const std::size_t last = text.rfind('#');
            const uint64_t end = std::stoull(text.substr(last + 1));
            ASSERT_EQ(v.timescale, "10ns");
            EXPECT_NEAR(static_cast<double>(end) * 10e-9, stop_s - 1.0, 1e-6);
            for (const auto& [code, changes] : v.changes)
                EXPECT_LE(changes.back().first, end) << code;
            EXPECT_GT(v.changes.at(v.id.at("DAC_code")).size(), 1000u);
        } else if (ext == ".csv") {
            // One whole row per conversion, 100 000 a second, up to the stop.
            std::istringstream csv(text);
            std::string line;
            std::getline(csv, line);
            EXPECT_EQ(line, "time_s,dac_code,socket_volts,pwm_level");
            std::size_t rows = 0;
            double t = 0, last_t = 0, volts = 0;
            int code = 0, level = 0;
            while (std::getline(csv, line)) {
                ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d,%lf,%d", &t, &code, &volts, &level), 4) << line;
                last_t = t;
                ++rows;
            }
            EXPECT_EQ(text.back(), '\n');
            EXPECT_NEAR(static_cast<double>(rows), (stop_s - 1.0) * 1e5, 2.0);
            EXPECT_LT(last_t, stop_s);
            EXPECT_GT(last_t, stop_s - 20e-6);
        } else {
            std::string error;
            const auto png = read_png(out / c.file, &error);
            ASSERT_TRUE(png) << error;
            EXPECT_EQ(png->width, sim::app::kScopeWidth);
        }
    }
}

} // namespace

namespace {

// At 1 Hz, just after the change, the PWM pin has no whole period yet: no frequency and no duty (null,
// not the share of high time); three seconds later both are there.
TEST(SimApp, SnapshotPwmDutyIsNullWithoutAWholePeriod) {
    const fs::path dir = fresh_dir("duty-null");
    const fs::path out = dir / "out";
    // PWM screen, frequency field: L held lowers it by 10 every 20 ms after the first second, to 1 Hz.
    const Result r =
        run_sim({"--out", out.string(), "--do",
                 "wait 1200ms; press MENU1; wait 400ms; press L 3200ms; wait 300ms; snapshot just.json;"
                 "wait 3s; snapshot later.json"},
                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string just_text = read_text(out / "just.json");
    const json just = json::parse(just_text), later = json::parse(read_text(out / "later.json"));
    ASSERT_EQ(just["settings"]["frequency2"], 1);
    ASSERT_EQ(just["settings"]["duty"], 50);
    EXPECT_EQ(just["pwm"]["frequency_hz"], 0.0);
    EXPECT_TRUE(just["pwm"]["duty_percent"].is_null()) << just["pwm"].dump();
    EXPECT_NE(just_text.find("\"duty_percent\": null"), std::string::npos);
    EXPECT_EQ(later["pwm"]["frequency_hz"], 1.0);
    EXPECT_EQ(later["pwm"]["duty_percent"], 50.0);
}

} // namespace
