// The chip image on the emulated Cortex-M0 against the firmware compiled for the host: the same user
// session run by siggen-emu and by siggen-sim must leave the same settings, DAC buffer, measured
// outputs and panel picture, pixel for pixel, with no panel protocol violation on either.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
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

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY and SIGGEN_CHIP_ELF come from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;

struct Session {
    const char* name;
    const char* steps; // siggen-sim steps; every `snapshot N.json` / `screenshot N.png` is compared
    std::vector<std::string> files;
};

// Every DDS field is edited (wave type, frequency, amplitude, offset), both screens are shown and
// edited, and both keys are held past the long-press threshold. Key holds and the gaps between
// presses are whole numbers of 20 ms scans, clear of the engine's 300 ms double-press window and 1 s
// long-press threshold, so the sampled key levels are the same whatever the phase of the scan (which
// differs between the two CPUs: their boots take different times).
const Session kSessions[] = {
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

std::string quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

// Runs a program; returns its exit status (-1 if it did not exit normally).
int run(const std::vector<std::string>& argv, const fs::path& log) {
    std::string cmd;
    for (const auto& a : argv)
        cmd.append(quote(a)).append(" ");
    cmd.append(">").append(quote(log.string())).append(" 2>&1");
    const int raw = std::system(cmd.c_str());
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool read_rgb(const fs::path& p, int& w, int& h, std::vector<uint8_t>& rgb) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.string().c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    rgb.assign(PNG_IMAGE_SIZE(img), 0);
    const bool ok = png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// Parameters print as their names in the test list.
void PrintTo(const Session& s, std::ostream* os) {
    *os << s.name;
}

// Each session on each of siggen-emu's cores: our own and unicorn.
class EmuEquivalence : public testing::TestWithParam<std::tuple<Session, const char*>> {};

TEST_P(EmuEquivalence, ChipImageMatchesTheHostBuild) {
    const Session& s = std::get<0>(GetParam());
    const std::string core = std::get<1>(GetParam());
    const fs::path dir = fs::temp_directory_path() / ("siggen-emu-eq-" + std::string(s.name) + "-" + core +
                                                      "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path host = dir / "host", arm = dir / "arm";
    fs::create_directories(host);
    fs::create_directories(arm);

    // Each CPU in a process of its own (a firmware boots once per process), both at once.
    int host_status = -1;
    std::thread host_run([&] {
        host_status = run({SIGGEN_SIM_BINARY, "--out", host.string(), "--do", s.steps}, dir / "host.log");
    });
    const int arm_status = run(
        {SIGGEN_EMU_BINARY, "--core", core, "--elf", SIGGEN_CHIP_ELF, "--out", arm.string(), "--do", s.steps},
        dir / "arm.log");
    host_run.join();
    ASSERT_EQ(host_status, 0) << text_of(dir / "host.log");
    ASSERT_EQ(arm_status, 0) << text_of(dir / "arm.log");

    for (const std::string& f : s.files) {
        SCOPED_TRACE(f);
        if (fs::path(f).extension() == ".json") {
            auto h = nlohmann::json::parse(text_of(host / f)), a = nlohmann::json::parse(text_of(arm / f));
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
            int hw = 0, hh = 0, aw = 0, ah = 0;
            std::vector<uint8_t> hp, ap;
            ASSERT_TRUE(read_rgb(host / f, hw, hh, hp));
            ASSERT_TRUE(read_rgb(arm / f, aw, ah, ap));
            ASSERT_EQ(aw, hw);
            ASSERT_EQ(ah, hh);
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
                         testing::Combine(testing::ValuesIn(kSessions), testing::Values("cm0", "unicorn")),
                         [](const testing::TestParamInfo<std::tuple<Session, const char*>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                         });

} // namespace
