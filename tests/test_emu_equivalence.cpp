// The chip image on the emulated Cortex-M0 against the firmware compiled for the host: the same user
// session run by siggen-emu and by siggen-sim must leave the same settings, DAC buffer, measured
// outputs and panel picture, pixel for pixel, with no panel protocol violation on either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/png_file.h"
#include "support/program.h"

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY and SIGGEN_CHIP_ELF come from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;

struct EquivalenceCase {
    const char* name;
    const char* steps; // siggen-sim steps; every `snapshot N.json` / `screenshot N.png` is compared
    std::vector<std::string> files;
};

// Every DDS field is edited (wave type, frequency, amplitude, offset), both screens are shown and
// edited, and both keys are held past the long-press threshold. Key holds and the gaps between
// presses are whole numbers of 20 ms scans, clear of the engine's 300 ms double-press window and 1 s
// long-press threshold, so the sampled key levels are the same whatever the phase of the scan (which
// differs between the two CPUs: their boots take different times).
const EquivalenceCase kCases[] = {
    {"PowerOn", "wait 1.6s; snapshot on.json; screenshot on.png", {"on.json", "on.png"}},
    {"DdsWaveAndFrequency",
     "wait 1.6s;"
     "press R; wait 400ms; press R; wait 400ms; snapshot wave.json; screenshot wave.png;"
     "press MENU2; wait 400ms; press R; wait 400ms; press R; wait 400ms; press L; wait 400ms;"
     "snapshot freq.json; screenshot freq.png",
     {"wave.json", "wave.png", "freq.json", "freq.png"}},
    {"DdsAmplitudeAndOffset",
     "wait 1.6s; press MENU2; wait 400ms; press MENU2; wait 400ms;"
     "press R; wait 400ms; press R; wait 400ms; snapshot amp.json; screenshot amp.png;"
     "press MENU2; wait 400ms; press L; wait 400ms; press L; wait 400ms; press L; wait 400ms;"
     "snapshot offset.json; screenshot offset.png",
     {"amp.json", "amp.png", "offset.json", "offset.png"}},
    {"BothScreens",
     "wait 1.6s; press MENU1; wait 600ms; snapshot pwm.json; screenshot pwm.png;"
     "press R; wait 400ms; press MENU2; wait 400ms; press L; wait 400ms; press L; wait 400ms;"
     "snapshot pwm_edit.json; screenshot pwm_edit.png;"
     "press MENU1; wait 600ms; snapshot dds.json; screenshot dds.png",
     {"pwm.json", "pwm.png", "pwm_edit.json", "pwm_edit.png", "dds.json", "dds.png"}},
    {"LongPress",
     "wait 1.6s; press MENU2; wait 400ms; press R 1500ms; wait 600ms; snapshot long.json; screenshot "
     "long.png;"
     "press L 1200ms; wait 600ms; snapshot back.json; screenshot back.png",
     {"long.json", "long.png", "back.json", "back.png"}},
};

// Parameters print as their names in the test list.
void PrintTo(const EquivalenceCase& s, std::ostream* os) {
    *os << s.name;
}

// Each session on each of siggen-emu's cores: our own and unicorn.
class EmuEquivalence : public testing::TestWithParam<std::tuple<EquivalenceCase, std::string>> {};

TEST_P(EmuEquivalence, ChipImageMatchesTheHostBuild) {
    const EquivalenceCase& s = std::get<0>(GetParam());
    const std::string& core = std::get<1>(GetParam());
    const fs::path dir = fs::temp_directory_path() / ("siggen-emu-eq-" + std::string(s.name) + "-" + core +
                                                      "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path host = dir / "host", arm = dir / "arm";
    fs::create_directories(host);
    fs::create_directories(arm);

    // Each CPU in a process of its own (a firmware boots once per process), both at once.
    support::Result host_run, arm_run;
    std::thread host_thread([&] {
        host_run = support::run_program({SIGGEN_SIM_BINARY, "--out", host.string(), "--do", s.steps}, dir,
                                        std::chrono::seconds(300), "host");
    });
    arm_run = support::run_program(
        {SIGGEN_EMU_BINARY, "--core", core, "--elf", SIGGEN_CHIP_ELF, "--out", arm.string(), "--do", s.steps},
        dir, std::chrono::seconds(300), "arm");
    host_thread.join();
    ASSERT_EQ(host_run.status, 0) << host_run.err;
    ASSERT_EQ(arm_run.status, 0) << arm_run.err;

    for (const std::string& f : s.files) {
        SCOPED_TRACE(f);
        if (fs::path(f).extension() == ".json") {
            auto h = nlohmann::json::parse(support::read_text(host / f)),
                 a = nlohmann::json::parse(support::read_text(arm / f));
            // The two CPUs boot in different times; everything else must agree.
            h.erase("time_s");
            a.erase("time_s");
            EXPECT_EQ(h["panel"]["violations"], 0);
            EXPECT_EQ(a["panel"]["violations"], 0);
            EXPECT_EQ(h["fatal"], false);
            for (const char* part : {"settings", "dds", "pwm", "panel", "fatal"})
                EXPECT_EQ(a[part], h[part])
                    << part << " differs: arm " << a[part].dump() << "\nhost " << h[part].dump();
        } else {
            std::string error;
            const auto hi = support::read_png(host / f, &error);
            ASSERT_TRUE(hi) << error;
            const auto ai = support::read_png(arm / f, &error);
            ASSERT_TRUE(ai) << error;
            const int hw = hi->width;
            ASSERT_EQ(ai->width, hi->width);
            ASSERT_EQ(ai->height, hi->height);
            const std::vector<uint8_t>&hp = hi->rgb, &ap = ai->rgb;
            std::size_t differing = 0, first = 0;
            for (std::size_t i = 0; i < hp.size(); i += 3)
                if (hp[i] != ap[i] || hp[i + 1] != ap[i + 1] || hp[i + 2] != ap[i + 2])
                    if (differing++ == 0) first = i / 3;
            EXPECT_EQ(differing, 0u) << "first differing pixel at (" << first % static_cast<std::size_t>(hw)
                                     << ", " << first / static_cast<std::size_t>(hw) << ")";
        }
    }
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Sessions, EmuEquivalence,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values("cm0", "unicorn")),
                         [](const testing::TestParamInfo<std::tuple<EquivalenceCase, std::string>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                         });

} // namespace
