// Building blocks of the simulator application: the step language, VCD/CSV/JSON writers and the
// scope picture.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <variant>
#include <sstream>

#include "app/csv.h"
#include "app/exit_status.h"
#include "app/fail_option.h"
#include "app/json.h"
#include "app/raster.h"
#include "app/scope.h"
#include "app/script.h"
#include "app/vcd.h"
#include "sim/machine/model.h"
#include "sim/models/probes.h"
#include "support/png_file.h"

namespace {

using namespace sim;
using namespace sim::app;
using Kind = Step::Kind;

TEST(AppScript, Durations) {
    const struct {
        const char* text;
        std::optional<Tick> ticks;
    } cases[] = {
        {"250ms", 12'000'000},
        {"2s", 96'000'000},
        {"1.5s", 72'000'000},
        {"800us", 38'400},
        {"1ms", 48'000},
        {"0.1s", 4'800'000},
        {"1.1s", 52'800'000},
        {"68844205959.7174ms", 3'304'521'886'066'435}, // a double product rounds to ...436
        {"0.7s", 33'600'000},
        {"2.0000001s", 96'000'005}, // 96000004.8 ticks, rounded to the nearer tick
        {"0.02us", 1},              // 0.96 ticks
        {"0.01us", std::nullopt},   // 0.48 ticks: rounds to zero
        {"1e3s", 48'000'000'000},
        {"1E3ms", 48'000'000},
        {"1.5e-3s", 72'000},
        {"2.5E+2us", 12'000},
        {"15e-1ms", 72'000},
        {"0e5s", 0},
        {"1e-9s", std::nullopt}, // 0.048 ticks
        {"1e30s", std::nullopt},
        {"1e999s", std::nullopt},
        {"0.5US", 24},
        {"10MS", 480'000},
        {"0ms", 0},
        {"007s", 336'000'000},
        {"0.123456789012345678s", 5'925'926},           // 18 decimals
        {"384307168202s", 18'446'744'073'696'000'000u}, // the longest whole number of seconds
        {"384307168203s", std::nullopt},
        {"99999999999999999999999s", std::nullopt},
        {"0.1234567890123456789s", std::nullopt}, // 19 decimals
        {"", std::nullopt},
        {"-5ms", std::nullopt},
        {"+5ms", std::nullopt},
        {"5", std::nullopt},
        {"5.5", std::nullopt},
        {"ms", std::nullopt},
        {"5 ms", std::nullopt},
        {"5min", std::nullopt},
        {"5h", std::nullopt},
        {"5msx", std::nullopt},
        {"1.s", std::nullopt},
        {".5s", std::nullopt},
        {"1,5s", std::nullopt},
        {"1.5.5s", std::nullopt},
        {"0x10ms", std::nullopt},
        {"1es", std::nullopt},
        {"1e+s", std::nullopt},
        {"e3s", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_duration(c.text), c.ticks) << '"' << c.text << '"';
    // What is wrong, with the number or with the unit.
    const struct {
        const char* text;
        const char* reason;
    } reasons[] = {
        {"1.5.5s", "\"1.5.5\" has more than one decimal point"},
        {"0x10ms", "hexadecimal numbers are not allowed"},
        {"1,5s", "a comma is not a decimal point; write 1.5s"},
        {"1e30s", "too long (at most 384307168202 s)"},
        {"0.001us", "rounds to zero ticks; one tick is 1/48 us"},
        {"1es", "the exponent of \"1\" needs digits"},
        {"5min", "unknown unit \"min\" after \"5\": expected us, ms or s"},
        {"5", "missing unit after \"5\""},
        {"-5ms", "negative"},
        {"ms", "expected a number"},
        {"0.1234567890123456789s", "more than 18 decimals"},
        {"1234567890123456789012345s", "too many digits"},
    };
    for (const auto& r : reasons) {
        std::string why;
        EXPECT_EQ(parse_duration(r.text, &why), std::nullopt) << r.text;
        EXPECT_NE(why.find(r.reason), std::string::npos) << r.text << ": " << why;
    }
}

TEST(AppScript, Keys) {
    const struct {
        const char* text;
        std::optional<Key> key;
    } cases[] = {
        {"MENU1", Key::MENU1}, {"menu2", Key::MENU2},   {"r", Key::R},          {"En", Key::EN},
        {"L", Key::L},         {"", std::nullopt},      {"MENU", std::nullopt}, {"MENU3", std::nullopt},
        {"X", std::nullopt},   {"ENTER", std::nullopt}, {" R", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_key(c.text), c.key) << '"' << c.text << '"';
    for (const Key k : {Key::MENU1, Key::MENU2, Key::R, Key::EN, Key::L})
        EXPECT_EQ(parse_key(key_name(k)), k);
}

Step step(Kind kind, int line, Tick duration = 0, Key key = Key::MENU1, std::string file = {}) {
    return Step{kind, duration, key, std::move(file), line};
}

TEST(AppScript, FileWithCommentsAndBlankLines) {
    const char* text = "# power-on screen\n"
                       "screenshot boot.png\n"
                       "\n"
                       "  press MENU2   # to the frequency field\r\n"
                       "press r 2s\n"
                       "\t\n"
                       "DOWN l\n"
                       "wait 1.5s\n"
                       "up L\n"
                       "snapshot out/state.json\n"
                       "capture 20ms wave.VCD\n"
                       "capture 1ms scope.png";
    const std::vector<Step> expected = {
        step(Kind::Screenshot, 2, 0, Key::MENU1, "boot.png"),
        step(Kind::Press, 4, ms(100), Key::MENU2),
        step(Kind::Press, 5, ms(2000), Key::R),
        step(Kind::Down, 7, 0, Key::L),
        step(Kind::Wait, 8, ms(1500)),
        step(Kind::Up, 9, 0, Key::L),
        step(Kind::Snapshot, 10, 0, Key::MENU1, "out/state.json"),
        step(Kind::Capture, 11, ms(20), Key::MENU1, "wave.VCD"),
        step(Kind::Capture, 12, ms(1), Key::MENU1, "scope.png"),
    };
    EXPECT_EQ(parse_steps(text, false), expected);
    EXPECT_EQ(capture_format("wave.VCD"), CaptureFormat::Vcd);
    EXPECT_EQ(capture_format("a/b.csv"), CaptureFormat::Csv);
    EXPECT_EQ(capture_format("scope.png"), CaptureFormat::Png);
    EXPECT_EQ(capture_format("x.txt"), std::nullopt);
}

TEST(AppScript, CommandLineForm) {
    const std::vector<Step> expected = {
        step(Kind::Wait, 1, ms(1000)),
        step(Kind::Press, 2, ms(100), Key::R),
        step(Kind::Press, 3, ms(2000), Key::L),
        step(Kind::Screenshot, 5, 0, Key::MENU1, "a.png"),
    };
    EXPECT_EQ(parse_steps("wait 1s; press R;press L 2s ;; screenshot a.png;", true), expected);
    try {
        parse_steps("wait 1s; press X", true);
        FAIL() << "no error";
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.line, 2);
        EXPECT_STREQ(e.what(), "step 2: press: unknown key \"X\" (expected MENU1, MENU2, R, EN or L)");
        EXPECT_EQ(e.detail, "press: unknown key \"X\" (expected MENU1, MENU2, R, EN or L)");
    }
}

TEST(AppScript, ErrorsNameTheLineAndWhatWasExpected) {
    const struct {
        const char* step;
        const char* message; // after "line 3: "
    } cases[] = {
        {"press X", "press: unknown key \"X\" (expected MENU1, MENU2, R, EN or L)"},
        {"jump 1s",
         "unknown step \"jump\" (expected wait, press, down, up, screenshot, snapshot, capture or uart)"},
        {"wait", "wait: expected a duration, e.g. \"wait 250ms\""},
        {"wait 5", "wait: bad duration \"5\" (missing unit after \"5\": us, ms or s)"},
        {"wait -5ms", "wait: bad duration \"-5ms\" (negative durations are not allowed)"},
        {"wait 5min", "wait: bad duration \"5min\" (unknown unit \"min\" after \"5\": expected us, ms or s)"},
        {"capture 0.001us x.vcd",
         "capture: bad duration \"0.001us\" (rounds to zero ticks; one tick is 1/48 us, about 20.8 ns)"},
        {"wait 1s 2s", "wait: unexpected \"2s\" (expected a duration, e.g. \"wait 250ms\")"},
        {"press R 0ms", "press: the duration must be longer than 0 (\"0ms\")"},
        {"down", "down: expected a key (MENU1, MENU2, R, EN or L)"},
        {"screenshot a.bmp", "screenshot: file \"a.bmp\" must end in .png"},
        {"snapshot s.png", "snapshot: file \"s.png\" must end in .json"},
        {"capture 1s x.txt", "capture: file \"x.txt\" must end in .vcd, .csv or .png"},
        {"capture x.vcd", "capture: expected a duration and a file name, e.g. \"capture 20ms wave.vcd\""},
        {"screenshot shots/.png", "screenshot: file \"shots/.png\" needs a name before .png"},
        {"screenshot /tmp/a.png",
         "screenshot: file \"/tmp/a.png\": absolute paths are not allowed (files are written to the output "
         "directory)"},
        {"screenshot ../a.png",
         "screenshot: file \"../a.png\": \"..\" is not allowed (files are written to the output directory)"},
        {"capture 1s a/../../b.vcd", "capture: file \"a/../../b.vcd\": \"..\" is not allowed (files are "
                                     "written to the output directory)"},
        {"snapshot a\\b.json", "snapshot: file \"a\\b.json\": backslashes are not allowed; use '/' between "
                               "directories"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("wait 1s\n# comment\n") + c.step + "\nwait 1s\n";
        try {
            parse_steps(text, false);
            ADD_FAILURE() << c.step << ": no error";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.line, 3) << c.step;
            EXPECT_EQ(e.message, std::string("line 3: ") + c.message);
        }
    }
    // Names that stay below the output directory pass.
    for (const char* ok : {"a.png", "shots/a.png", "./a.png", "a..b.png", "..a.png", "dir.../x.png"})
        EXPECT_EQ(check_output_path(ok), std::nullopt) << ok;
    EXPECT_NE(check_output_path("dir/"), std::nullopt);
    EXPECT_NE(check_output_path(".."), std::nullopt);
}

TEST(AppVcd, ExactText) {
    std::string out;
    const Tick origin = kTicksPerSecond;
    VcdWriter vcd(out, "1ps", origin);
    const int pwm = vcd.add_wire("board", "pwm pin", 1);
    const int code = vcd.add_wire("board.dac", "code", 12);
    const int key = vcd.add_wire("", "key_r", 1);
    const int level = vcd.add_real("board", "level");
    vcd.header();
    vcd.change(origin, pwm, 1);
    vcd.change(origin, code, 2110);
    vcd.change(origin, key, 0);
    vcd.change(origin, level, 2110);
    vcd.change(origin + 1, pwm, 0);
    vcd.change(origin + 2, pwm, 0); // unchanged: not written
    vcd.change(origin + 2, code, 0);
    vcd.change(origin + 2, level, 0);
    vcd.change(origin + 48, code, 4095);
    vcd.change(origin + 48, level, 4095);
    EXPECT_THROW(vcd.change(origin + 47, pwm, 1), std::logic_error);
    EXPECT_THROW(vcd.change(origin + 47, pwm, 0), std::logic_error); // a repeated value is still checked
    EXPECT_THROW(vcd.change(origin + 48, code, 4096), std::invalid_argument);
    EXPECT_THROW(vcd.change(origin + 48, 4, 0), std::invalid_argument);
    EXPECT_THROW(vcd.add_wire("", "late", 1), std::logic_error);
    vcd.finish(origin + 96);
    EXPECT_EQ(out, "$version siggen-sim $end\n"
                   "$comment time 0 is 1.000000000 s of virtual time; ticks of 1/48 us are rounded to "
                   "the nearest 1ps, each to a time of its own $end\n"
                   "$timescale 1ps $end\n"
                   "$var wire 1 # key_r $end\n"
                   "$scope module board $end\n"
                   "$var wire 1 ! pwm_pin $end\n"
                   "$var real 64 $ level $end\n"
                   "$scope module dac $end\n"
                   "$var wire 12 \" code [11:0] $end\n"
                   "$upscope $end\n"
                   "$upscope $end\n"
                   "$enddefinitions $end\n"
                   "#0\n1!\nb100000111110 \"\n0#\nr2110 $\n"
                   "#20833\n0!\n"
                   "#41667\nb0 \"\nr0 $\n"
                   "#1000000\nb111111111111 \"\nr4095 $\n"
                   "#2000000\n");
}

// The capture format: 10 ns, the DAC as a real, and times that name their ticks.
TEST(AppVcd, DefaultTimescaleKeepsEveryTick) {
    std::string out;
    VcdWriter vcd(out);
    EXPECT_EQ(vcd.timescale(), "10ns");
    const int dac = vcd.add_real("board", "DAC_code");
    vcd.header();
    EXPECT_NE(out.find("$timescale 10ns $end"), std::string::npos);
    EXPECT_NE(out.find("each to a time of its own"), std::string::npos);
    // Every tick has its own time, and the nearest tick to time * 0.48 is the tick again.
    for (Tick t = 0; t < 200'000; ++t) {
        const uint64_t u = vcd.time_of(t);
        ASSERT_EQ((u * 48 + 50) / 100, t) << t;
        if (t > 0) {
            ASSERT_GT(u, vcd.time_of(t - 1));
        }
    }
    for (const Tick t : {kTicksPerSecond * 3600, kTicksPerSecond * 100'000'000 + 7}) {
        const uint64_t u = vcd.time_of(t);
        EXPECT_EQ((static_cast<unsigned __int128>(u) * 48 + 50) / 100, t) << t;
    }
    vcd.change(kTicksPerSecond, dac, 4095);
    EXPECT_TRUE(out.ends_with("#100000000\nr4095 !\n")) << out;
    // A coarse timescale shares times; it is not said to keep every tick.
    std::string coarse;
    VcdWriter us(coarse, "1us");
    us.header();
    EXPECT_EQ(coarse.find("of its own"), std::string::npos);
}

TEST(AppVcd, TimescalesAndLimits) {
    std::string out;
    const VcdWriter ps(out, "1ps");
    EXPECT_EQ(ps.time_of(3), 62'500u);
    EXPECT_EQ(ps.time_of(kTicksPerSecond * 3600), 3'600'000'000'000'000u);
    EXPECT_THROW(ps.time_of(~Tick{0} - 1), std::logic_error); // beyond 2^64 ps
    const VcdWriter ns10(out, "10 ns");
    EXPECT_EQ(ns10.time_of(1), 2u); // 20.83 ns
    EXPECT_EQ(ns10.time_of(3), 6u); // 62.5 ns, halves up
    for (const char* bad : {"", "1", "2ns", "1 ks", "1000ps", "ps"})
        EXPECT_THROW(VcdWriter(out, bad), std::invalid_argument) << bad;
    VcdWriter v(out);
    EXPECT_THROW(v.add_wire("", "w", 0), std::invalid_argument);
    EXPECT_THROW(v.add_wire("", "w", 65), std::invalid_argument);
    const int w = v.add_wire("", "w", 64);
    EXPECT_THROW(v.change(0, w, 1), std::logic_error); // before the header
    v.header();
    v.change(0, w, ~uint64_t{0});
    EXPECT_NE(out.find("b" + std::string(64, '1') + " !\n"), std::string::npos);
    // Decimal text of every length, as to_string gives it.
    std::string reals;
    VcdWriter r(reals);
    const int x = r.add_real("", "x");
    r.header();
    Tick t = 0;
    for (uint64_t p = 1; p != 0 && p <= 10'000'000'000'000'000'000u; p = p <= ~uint64_t{0} / 10 ? p * 10 : 0)
        for (const uint64_t value : {p - 1, p, p + 1, p * 3 + 7}) {
            reals.clear();
            r.change(++t, x, value);
            const std::size_t at = reals.find('r');
            ASSERT_NE(at, std::string::npos);
            std::string want = "r";
            want += std::to_string(value);
            want += " !\n";
            EXPECT_EQ(reals.substr(at), want);
        }
    reals.clear();
    r.change(++t, x, ~uint64_t{0});
    EXPECT_NE(reals.find("r18446744073709551615 !\n"), std::string::npos) << reals;
}

TEST(AppCsv, TimesAndRows) {
    EXPECT_EQ(format_time_s(0), "0.000000000");
    EXPECT_EQ(format_time_s(1), "0.000000021");
    EXPECT_EQ(format_time_s(kTicksPerSecond + 24), "1.000000500");
    EXPECT_EQ(format_time_s(kTicksPerSecond - 1), "0.999999979");
    EXPECT_EQ(format_time_s(kTicksPerSecond * 100'000 + 47'999'999), "100000.999999979");
    // Every tick reads back as itself.
    for (const Tick base : {Tick{0}, kTicksPerSecond * 7 + 12'345, kTicksPerSecond * 90'000})
        for (Tick t = base; t < base + 50'000; ++t) {
            const std::string s = format_time_s(t);
            const std::size_t dot = s.find('.');
            const uint64_t nanos = std::stoull(s.substr(dot + 1));
            const uint64_t back = std::stoull(s.substr(0, dot)) * kTicksPerSecond + (nanos * 6 + 62) / 125;
            ASSERT_EQ(back, t) << s;
        }
    std::string out;
    CsvWriter csv(out);
    csv.header();
    csv.row(kTicksPerSecond / 1000, 1854, true);
    csv.row(kTicksPerSecond / 1000 + 480, 4095, false);
    csv.row(kTicksPerSecond * 2, 2110, false);
    EXPECT_EQ(out, "time_s,dac_code,socket_volts,pwm_level\n"
                   "0.001000000,1854,0.500981,1\n"
                   "0.001010000,4095,-3.884562,0\n"
                   "2.000000000,2110,0.000000,0\n");
    // The volts are the socket's for every code, as printf writes them.
    for (unsigned code = 0; code < 4096; ++code) {
        std::string row;
        CsvWriter one(row);
        one.row(0, static_cast<uint16_t>(code), true);
        char want[64];
        std::snprintf(want, sizeof want, "0.000000000,%u,%.6f,1\n", code, socket_volts(code));
        ASSERT_EQ(row, want);
    }
}

// Reads back as the same float, bit for bit (so -0.0 keeps its sign), and as the JSON reader sees it.
void expect_round_trip(float v) {
    const std::string s = float_shortest(v);
    float back = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_TRUE(ec == std::errc{} && end == s.data() + s.size()) << s;
    EXPECT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << s;
    const auto parsed = nlohmann::json::parse(s);
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(parsed.get<double>())), std::bit_cast<uint32_t>(v))
        << s;
}

TEST(AppJson, FloatShortest) {
    const struct {
        float v;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {5.9999967f, "5.9999967"},
        {1.5e-9f, "1.5e-09"},
        {-0.0f, "-0.0"},
        {6.0f, "6.0"},
        {1.0f, "1.0"},
        {-3.0f, "-3.0"},
        {0.0f, "0.0"},
        {2.9999993f, "2.9999993"},
        {1e20f, "1e+20"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_shortest(c.v), c.text);
        expect_round_trip(c.v);
    }
    // The values a setting passes through in steps of 0.1 up and down, in single and in double steps.
    float single = 0.0f, widened = 0.0f;
    for (int i = 0; i < 200; ++i) {
        const double step = i < 80 ? 0.1 : -0.1;
        single += static_cast<float>(step);
        widened = static_cast<float>(static_cast<double>(widened) + step);
        expect_round_trip(single);
        expect_round_trip(widened);
    }
}

// Without floating-point to_chars (the browser build's C++ library), the same text from printf and
// strtof: against to_chars over floats of every exponent (a stride through all bit patterns,
// subnormals included), and at each power of two and its neighbours, where the rounding interval is
// lopsided and halfway cases fall.
TEST(AppJson, FloatTextByPrintfIsToCharsText) {
    const auto expect_same = [](float v) {
        char buf[32];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        ASSERT_TRUE(ec == std::errc{});
        EXPECT_EQ(float_to_chars_by_printf(v), std::string(buf, end)) << std::bit_cast<uint32_t>(v);
    };
    for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 9973)
        expect_same(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    for (int e = -149; e < 128; ++e) {
        const float p = std::ldexp(1.0f, e);
        for (const float v : {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY), -p})
            expect_same(v);
    }
    for (const float v :
         {0.0f, -0.0f, 19.0234375f, 33564672.0f, 1e20f, 0.1f, 5.9999967f, INFINITY, -INFINITY})
        expect_same(v);
}

TEST(AppJson, DumpWithSinglePrecisionFields) {
    nlohmann::ordered_json j;
    j["time_s"] = 1.25;
    j["settings"]["wave"] = 0;
    j["settings"]["amplitude"] = 0.1f;
    j["settings"]["excursion"] = -0.0f;
    j["settings"]["name"] = "sine \"1\"";
    j["dds"]["codes"] = {1854, 2366};
    j["dds"]["empty"] = nlohmann::ordered_json::array();
    j["panel"] = nlohmann::ordered_json::object();
    j["fatal"] = false;
    // Without float fields the text is nlohmann's own, indented and compact.
    EXPECT_EQ(dump_json(j, {}), j.dump(2));
    EXPECT_EQ(dump_json(j, {}, -1), j.dump());
    const std::vector<std::string> floats = {"/settings/amplitude", "/settings/excursion"};
    EXPECT_EQ(dump_json(j, floats, -1), "{\"time_s\":1.25,\"settings\":{\"wave\":0,\"amplitude\":0.1,"
                                        "\"excursion\":-0.0,\"name\":\"sine \\\"1\\\"\"},\"dds\":{\"codes\":"
                                        "[1854,2366],\"empty\":[]},\"panel\":{},\"fatal\":false}");
    const auto back = nlohmann::ordered_json::parse(dump_json(j, floats));
    EXPECT_EQ(static_cast<float>(back["settings"]["amplitude"].get<double>()), 0.1f);
    EXPECT_EQ(back["dds"], j["dds"]);
    EXPECT_THROW(dump_json(j, {"/settings/nothing"}), std::invalid_argument);
    EXPECT_THROW(dump_json(j, {"/settings/name"}), std::invalid_argument);
    EXPECT_THROW(dump_json(j, {"/time_s/x"}), std::invalid_argument);
    j["settings"]["amplitude"] = 0.1; // a double that is no float
    EXPECT_THROW(dump_json(j, floats), std::invalid_argument);
}

struct Pixels {
    const std::vector<uint8_t>& rgb;
    int w;
    const uint8_t* at(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                     static_cast<std::size_t>(x)) *
                    3];
    }
    bool yellow(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[0] > 200 && p[1] > 170 && p[2] < 100;
    }
    bool cyan(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[0] < 120 && p[1] > 160 && p[2] > 200;
    }
};

TEST(AppScope, LevelsLandInTheirRowsAndColumns) {
    ScopeData d;
    d.t0 = kTicksPerSecond;
    d.t1 = d.t0 + ms(10);
    d.volts_per_div = 1.0;
    const Tick mid = d.t0 + ms(5);
    d.dac_volts = {{d.t0 - 100, 1.0}, {mid, -2.0}}; // the first sample, before t0, holds into the window
    d.pwm_initial = false;
    d.pwm_edges = {{d.t0 - 50, true}, {d.t0 + ms(7.5), true}}; // before t0: ignored
    d.figures = {"DDS  f 1000.000 Hz", "PWM  f 1000.000 Hz  duty 50.0 %"};
    const std::string path = (std::filesystem::temp_directory_path() / "siggen_app_scope_test.png").string();
    std::string error;
    ASSERT_TRUE(render_scope_png(path, d, &error)) << error;
    ScopeImage image;
    ASSERT_TRUE(render_scope(d, image, &error)) << error;
    const ScopeLayout& L = image.layout;

    const auto png = support::read_png(path, &error);
    std::filesystem::remove(path);
    ASSERT_TRUE(png) << error;
    const std::vector<uint8_t>& rgb = png->rgb;
    const int w = png->width, h = png->height;
    ASSERT_EQ(w, kScopeWidth);
    ASSERT_EQ(h, kScopeHeight);
    EXPECT_EQ(rgb, image.rgb);
    const Pixels px{rgb, w};
    const int up = L.y_of(1.0), down = L.y_of(-2.0);
    EXPECT_EQ(up, L.plot_y + L.plot_h / 2 - 40);   // one division above the centre line
    EXPECT_EQ(down, L.plot_y + L.plot_h / 2 + 80); // two below
    const int x_mid = L.x_of(mid), x_rise = L.x_of(d.t0 + ms(7.5));
    for (int x = L.plot_x + 2; x < L.plot_x + L.plot_w - 2; ++x) {
        EXPECT_EQ(px.yellow(x, up), x <= x_mid) << x;
        EXPECT_EQ(px.yellow(x, down), x >= x_mid) << x;
        EXPECT_EQ(px.yellow(x, L.y_of(0.0) + 20), x == x_mid) << x; // only the step's edge crosses
        EXPECT_EQ(px.cyan(x, L.lane_row(true)), x >= x_rise) << x;
        EXPECT_EQ(px.cyan(x, L.lane_row(false)), x <= x_rise) << x;
    }
    for (int y = up; y <= down; ++y)
        EXPECT_TRUE(px.yellow(x_mid, y)) << y; // the step's vertical edge

    EXPECT_FALSE(render_scope({}, image, &error));
    EXPECT_EQ(error, "scope: empty time window");
}

TEST(AppScope, DenseSamplesKeepTheirExtremesAndScaleFits) {
    // 140 000 samples alternating between +0.3 V and -0.3 V: about 170 per pixel column. Every column
    // must show the full swing, as a scope shows a band, not one sample per column.
    ScopeData d;
    d.t0 = 0;
    d.t1 = 7 * 140'000;
    for (Tick t = 0; t < d.t1; t += 7)
        d.dac_volts.push_back({t, (t / 7) % 2 ? -0.3 : 0.3});
    ScopeImage image;
    std::string error;
    ASSERT_TRUE(render_scope(d, image, &error)) << error;
    const ScopeLayout& L = image.layout;
    EXPECT_EQ(L.volts_per_div, 0.1); // 0.6 V peak to peak in the fewest divisions of the 1-2-5 steps
    EXPECT_EQ(L.volts_center, 0.0);
    const Pixels px{image.rgb, image.width};
    for (int x = L.plot_x + 1; x < L.plot_x + L.plot_w - 1; ++x)
        for (const double v : {0.3, 0.0, -0.3})
            ASSERT_TRUE(px.yellow(x, L.y_of(v))) << x << " " << v;
}

} // namespace

namespace {

using sim::app::decode_utf8;

// One rule for every picture's text: a byte that does not begin a well-formed sequence reads as U+FFFD
// on its own, and decoding goes on at the next byte (so a bad byte never swallows good text after it).
TEST(AppRaster, Utf8DecodingOfWellFormedAndMalformedBytes) {
    constexpr char32_t X = sim::app::kReplacementCharacter;
    const struct {
        const char* what;
        std::string bytes;
        std::u32string want;
    } cases[] = {
        {"ASCII", "-0.4 V", U"-0.4 V"},
        {"two, three and four bytes", "\xC2\xB5s \xE6\xB3\xA2 \xF0\x9F\x98\x80",
         U"\u00B5s \u6CE2 \U0001F600"},
        {"arrows of the key labels", "3 / \xE2\x86\x90 \xE2\x86\x93", U"3 / \u2190 \u2193"},
        {"stray continuation byte",
         "a\x80"
         "b",
         {U'a', X, U'b'}},
        {"lead byte without continuation",
         "\xE6"
         "ab",
         {X, U'a', U'b'}},
        {"truncated at the end", "ok\xE6\xB3", {U'o', U'k', X, X}},
        {"overlong two-byte form", "\xC0\xAF", {X, X}},
        {"overlong three-byte form", "\xE0\x80\xAF", {X, X, X}},
        {"surrogate", "\xED\xA0\x80", {X, X, X}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {X, X, X, X}},
        {"invalid lead bytes", "\xF8\xFF-", {X, X, U'-'}},
        {"continuation replaced by ASCII", "\xE2\x86-1", {X, X, U'-', U'1'}},
        {"empty", "", U""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_utf8(c.bytes), c.want) << c.what;
}

// Reducing a picture keeps every one-pixel line (a minus sign, a grid line) at any scale down to a
// half: in the output row or column that covers most of it, at least half of out/in of its contrast.
TEST(AppRaster, AreaReductionKeepsOnePixelLines) {
    constexpr int W = 96, H = 60;
    for (const int out_w : {95, 80, 72, 64, 57, 48})
        for (int line = 0; line < H; ++line) {
            const int out_h = out_w * H / W;
            sim::app::Canvas c(W, H, {0, 0, 0});
            c.fill(0, line, W, 1, {255, 255, 255}); // a horizontal line
            c.fill(line, 0, 1, H, {255, 255, 255}); // and a vertical one
            const auto small = sim::app::reduce_area(c.pixels().data(), W, H, out_w, out_h);
            const double want = 0.5 * out_h / H * 255 - 1;
            // The output row covering most of the source row, away from the vertical line.
            const int row = std::min(out_h - 1, static_cast<int>((line + 0.5) * out_h / H));
            const int col = std::min(out_w - 1, static_cast<int>((line + 0.5) * out_w / W));
            const int probe_x = col < out_w / 2 ? out_w - 1 : 0, probe_y = row < out_h / 2 ? out_h - 1 : 0;
            const auto px = [&](int x, int y) {
                return small[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) +
                              static_cast<std::size_t>(x)) *
                             3];
            };
            ASSERT_GE(px(probe_x, row), want) << out_w << " x " << out_h << ", row " << line;
            ASSERT_GE(px(col, probe_y), 0.5 * out_w / W * 255 - 1)
                << out_w << " x " << out_h << ", column " << line;
        }
    // Uniform areas stay exactly what they were; the full size is a copy.
    sim::app::Canvas flat(W, H, {12, 200, 77});
    const auto same = sim::app::reduce_area(flat.pixels().data(), W, H, 61, 37);
    for (std::size_t i = 0; i < same.size(); i += 3)
        ASSERT_TRUE(same[i] == 12 && same[i + 1] == 200 && same[i + 2] == 77) << i;
    EXPECT_EQ(sim::app::reduce_area(flat.pixels().data(), W, H, W, H), flat.pixels());
    EXPECT_THROW(sim::app::reduce_area(flat.pixels().data(), W, H, W + 1, H), std::invalid_argument);
}

// --fail knows exactly the platform layer's fault points (HAL_FAULT_POINT("...") in Drivers/HAL).
TEST(AppFailOption, KnowsEveryFaultPointOfThePlatformLayer) {
    std::set<std::string> in_sources;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(SIGGEN_SOURCE_DIR) + "/Drivers/HAL")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string mark = "HAL_FAULT_POINT(\"";
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const std::size_t from = at + mark.size();
            in_sources.insert(text.substr(from, text.find('"', from) - from));
        }
    }
    const std::set<std::string> known(sim::app::kFaultPoints.begin(), sim::app::kFaultPoints.end());
    EXPECT_EQ(known, in_sources);

    const auto ok = sim::app::parse_fail_option("HAL_TIM_Base_Init:4");
    ASSERT_TRUE(std::holds_alternative<sim::app::FailRequest>(ok));
    EXPECT_EQ(std::get<sim::app::FailRequest>(ok).call, "HAL_TIM_Base_Init");
    EXPECT_EQ(std::get<sim::app::FailRequest>(ok).nth, 4);
    EXPECT_EQ(std::get<sim::app::FailRequest>(sim::app::parse_fail_option("HAL_DAC_Init")).nth, 1);
    for (const char* bad :
         {"HAL_Bogus", "hal_dac_init", "", "HAL_DAC_Init:0", "HAL_DAC_Init:x", "HAL_DAC_Init:"}) {
        const auto r = sim::app::parse_fail_option(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
        EXPECT_NE(std::get<std::string>(r).find(std::string("--fail ") + bad + ":"), std::string::npos)
            << std::get<std::string>(r);
    }
    EXPECT_NE(
        std::get<std::string>(sim::app::parse_fail_option("HAL_Bogus")).find(sim::app::fault_point_list()),
        std::string::npos);
}

// A register use the board does not model ends the process with the documented status.
TEST(AppExitStatus, UnmodelledRegisterUseExitsWithSeventy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sim::fatal("SPI1 CR2: NSSP (not modelled)"),
                testing::ExitedWithCode(sim::app::code(sim::app::ExitStatus::Unmodelled)), "SPI1 CR2: NSSP");
}

} // namespace
