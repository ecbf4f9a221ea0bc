// The embedding (app/embed/siggen.h) as its callers use it: the chip image from its bytes, run by
// steps, keys and times, gives what siggen-emu gives for the same steps (the snapshot's bytes, the
// capture files, the glass, the instruction count); a bad image, bad steps and a stop of the simulator
// are statuses with their messages, and a new board runs after a stopped one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/embed/siggen.h"
#include "sim/models/probes.h"
#include "support/chip_elf.h"
#include "support/png_file.h"
#include "support/program.h"

#ifndef SIGGEN_EMU_BINARY
#error "SIGGEN_EMU_BINARY and SIGGEN_CHIP_ELF come from emu/CMakeLists.txt"
#endif

namespace {

namespace fs = std::filesystem;
using support::read_text;

constexpr double kTicksPerMs = 48'000;

struct BoardDeleter {
    void operator()(siggen_board* b) const { siggen_destroy(b); }
};
using BoardPtr = std::unique_ptr<siggen_board, BoardDeleter>;

std::vector<uint8_t> bytes_of(const fs::path& p) {
    const std::string s = read_text(p);
    return {s.begin(), s.end()};
}

BoardPtr chip_board(const fs::path& out_dir = {}) {
    const std::vector<uint8_t> elf = bytes_of(SIGGEN_CHIP_ELF);
    BoardPtr b(
        siggen_create(elf.data(), elf.size(), "siggen.elf", out_dir.empty() ? nullptr : out_dir.c_str()));
    EXPECT_EQ(siggen_status(b.get()), SIGGEN_OK) << siggen_message(b.get());
    return b;
}

// A chip image of SP, the reset vector and Thumb code from 0x100 (where the reset vector points).
std::vector<uint8_t> bare_image(const std::vector<uint16_t>& code) {
    std::vector<uint8_t> flash(0x100 + 2 * code.size(), 0);
    const auto put = [&](std::size_t off, uint32_t x, int n) {
        for (int i = 0; i < n; ++i)
            flash[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
    };
    put(0, 0x20004000u, 4);
    put(4, 0x08000101u, 4);
    for (std::size_t i = 0; i < code.size(); ++i)
        put(0x100 + 2 * i, code[i], 2);
    return support::chip_elf(flash, {});
}

// The steps' runs, siggen-emu's and the embedding's: power-on boot, the square wave with the
// frequency held up, and the PWM screen with the duty held down and both kinds of streamed capture.
const char* const kScripts[] = {
    "wait 1500ms",
    "wait 1s; press R; wait 300ms; press MENU2; wait 200ms; press R 1200ms; wait 300ms",
    "wait 1s; press MENU1; wait 300ms; press MENU2; wait 200ms; press L 1500ms; wait 400ms; "
    "capture 20ms out.vcd; capture 10ms out.csv",
};

class EmbedSteps : public testing::TestWithParam<int> {};

TEST_P(EmbedSteps, GiveWhatSiggenEmuGives) {
    const std::string steps = kScripts[GetParam()];
    const fs::path dir = support::fresh_dir("embed-steps-" + std::to_string(GetParam()));
    const support::Result r =
        support::run_program({SIGGEN_EMU_BINARY, "--stats", "--out", (dir / "emu").string(), "--do",
                              steps + "; snapshot s.json; screenshot g.png"},
                             dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find(" instructions (");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double emu_instructions = std::stod(r.out.substr(r.out.rfind(' ', at - 1) + 1));

    BoardPtr b = chip_board(dir / "embed");
    ASSERT_EQ(siggen_power_on(b.get()), SIGGEN_OK) << siggen_message(b.get());
    ASSERT_EQ(siggen_run_steps(b.get(), (steps + "; snapshot s.json").c_str(), 1), SIGGEN_OK)
        << siggen_message(b.get());
    EXPECT_EQ(siggen_instructions(b.get()), emu_instructions);
    const std::string snapshot = read_text(dir / "emu" / "s.json");
    EXPECT_EQ(read_text(dir / "embed" / "s.json"), snapshot);
    EXPECT_EQ(std::string(siggen_snapshot_json(b.get())), snapshot);
    for (const char* f : {"out.vcd", "out.csv"})
        if (fs::exists(dir / "emu" / f)) {
            EXPECT_EQ(read_text(dir / "embed" / f), read_text(dir / "emu" / f)) << f;
        }

    const auto shot = support::read_png(dir / "emu" / "g.png");
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, siggen_glass_width());
    ASSERT_EQ(shot->height, siggen_glass_height());
    const uint8_t* rgba = siggen_glass_rgba(b.get());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < shot->rgb.size() / 3; ++i)
        differ += std::memcmp(&shot->rgb[3 * i], &rgba[4 * i], 3) != 0 || rgba[4 * i + 3] != 255;
    EXPECT_EQ(differ, 0u) << "pixels of the glass differ from siggen-emu's screenshot";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Scripts, EmbedSteps, testing::Range(0, static_cast<int>(std::size(kScripts))));

// The samples since the last take: every DAC conversion once, in order, at the DDS's 100 kS/s, with the
// socket volts of its code; the PWM pin's edges at 1 kHz and 50 %, continuous from take to take.
TEST(Embed, SamplesSinceTheLastTakeAreEveryConversionAndEdgeOnce) {
    BoardPtr b = chip_board();
    ASSERT_EQ(siggen_power_on(b.get()), SIGGEN_OK);
    ASSERT_EQ(siggen_run_to(b.get(), 1000 * kTicksPerMs), SIGGEN_OK);
    siggen_take_samples(b.get(), 1u << 20, 1u << 20);
    double last_dac = -1, last_edge = -1;
    int last_level = -1;
    for (int take = 0; take < 4; ++take) {
        ASSERT_EQ(siggen_run_for(b.get(), (7 + 3 * take) * kTicksPerMs), SIGGEN_OK);
        const std::size_t n = siggen_take_samples(b.get(), 1u << 20, 1u << 20);
        ASSERT_EQ(n, siggen_dac_count(b.get()));
        EXPECT_EQ(siggen_dac_dropped(b.get()), 0);
        // 100 kS/s: one conversion every 480 ticks.
        EXPECT_NEAR(static_cast<double>(n), (7 + 3 * take) * 100.0, 1.0);
        const double* t = siggen_dac_ticks(b.get());
        const uint16_t* code = siggen_dac_codes(b.get());
        const float* volts = siggen_dac_volts(b.get());
        for (std::size_t i = 0; i < n; ++i) {
            if (last_dac >= 0) {
                EXPECT_EQ(t[i] - last_dac, 480) << "take " << take << " sample " << i;
            }
            last_dac = t[i];
            EXPECT_EQ(volts[i], static_cast<float>(sim::socket_volts(code[i])));
        }
        const std::size_t e = siggen_pwm_count(b.get());
        EXPECT_NEAR(static_cast<double>(e), 2.0 * (7 + 3 * take), 1.0);
        const double* et = siggen_pwm_ticks(b.get());
        const uint8_t* level = siggen_pwm_levels(b.get());
        if (last_level >= 0) {
            EXPECT_EQ(siggen_pwm_level_before(b.get()), last_level);
        }
        for (std::size_t i = 0; i < e; ++i) {
            if (last_edge >= 0) {
                EXPECT_EQ(et[i] - last_edge, 24'000) << "take " << take << " edge " << i;
            }
            EXPECT_NE(level[i], last_level);
            last_edge = et[i];
            last_level = level[i];
        }
    }
    // At most the latest of them, the older counted as dropped.
    ASSERT_EQ(siggen_run_for(b.get(), 10 * kTicksPerMs), SIGGEN_OK);
    EXPECT_EQ(siggen_take_samples(b.get(), 100, 4), 100u);
    EXPECT_EQ(siggen_dac_dropped(b.get()), 900);
    EXPECT_EQ(siggen_pwm_count(b.get()), 4u);
    EXPECT_EQ(siggen_pwm_dropped(b.get()), 16);
    EXPECT_EQ(siggen_dac_ticks(b.get())[99] - siggen_dac_ticks(b.get())[0], 99 * 480);
}

// Keys and time from the caller: R on the DDS screen makes the square wave, as the outputs say.
TEST(Embed, KeysAndTimeFromTheCallerChangeTheOutputs) {
    BoardPtr b = chip_board();
    ASSERT_EQ(siggen_power_on(b.get()), SIGGEN_OK);
    ASSERT_EQ(siggen_run_to(b.get(), 1000 * kTicksPerMs), SIGGEN_OK);
    const std::string before = siggen_outputs_json(b.get());
    EXPECT_NE(before.find("\"Wave_type\":0"), std::string::npos) << before;
    EXPECT_EQ(siggen_key(b.get(), SIGGEN_KEY_R, 1), SIGGEN_OK);
    ASSERT_EQ(siggen_run_for(b.get(), 100 * kTicksPerMs), SIGGEN_OK);
    EXPECT_EQ(siggen_key(b.get(), SIGGEN_KEY_R, 0), SIGGEN_OK);
    ASSERT_EQ(siggen_run_for(b.get(), 300 * kTicksPerMs), SIGGEN_OK);
    EXPECT_GE(siggen_now(b.get()), 1400 * kTicksPerMs); // the board stops at an instruction's end
    EXPECT_LT(siggen_now(b.get()), 1400 * kTicksPerMs + 48);
    const std::string after = siggen_outputs_json(b.get());
    EXPECT_NE(after.find("\"Wave_type\":1"), std::string::npos) << after;
    EXPECT_NE(after.find("\"output_hz\":1000.0"), std::string::npos) << after;
    // A square wave has two levels only.
    siggen_take_samples(b.get(), 4096, 0);
    const uint16_t* c = siggen_dac_codes(b.get());
    std::vector<uint16_t> levels(c, c + siggen_dac_count(b.get()));
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    EXPECT_EQ(levels.size(), 2u);
    EXPECT_EQ(siggen_key(b.get(), 7, 1), SIGGEN_MISUSE);
    EXPECT_NE(std::string(siggen_message(b.get())).find("no key 7"), std::string::npos);
    EXPECT_EQ(siggen_run_to(b.get(), 0), SIGGEN_OK); // a time past: nothing
}

// A bad image, bad steps and calls out of order: each a status with its message; nothing runs.
TEST(Embed, BadImagesStepsAndCallsAreStatusesWithTheirMessages) {
    const uint8_t junk[] = {0x7F, 'E', 'L', 'F', 2};
    BoardPtr bad(siggen_create(junk, sizeof junk, "mine.elf", nullptr));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(siggen_status(bad.get()), SIGGEN_BAD_IMAGE);
    const std::string why = siggen_message(bad.get());
    EXPECT_EQ(why.rfind("mine.elf: ", 0), 0u) << why; // named as the caller named it, no temporary path
    EXPECT_EQ(siggen_power_on(bad.get()), SIGGEN_BAD_IMAGE);
    EXPECT_EQ(siggen_run_to(bad.get(), 1000), SIGGEN_BAD_IMAGE);

    BoardPtr b = chip_board();
    EXPECT_EQ(siggen_run_to(b.get(), 1000), SIGGEN_MISUSE);
    EXPECT_NE(std::string(siggen_message(b.get())).find("not powered on"), std::string::npos);
    ASSERT_EQ(siggen_power_on(b.get()), SIGGEN_OK);
    EXPECT_EQ(siggen_power_on(b.get()), SIGGEN_MISUSE);
    EXPECT_EQ(siggen_run_steps(b.get(), "wait 1s; press Q", 1), SIGGEN_BAD_STEPS);
    EXPECT_EQ(std::string(siggen_message(b.get())).rfind("step 2: press: ", 0), 0u)
        << siggen_message(b.get());
    EXPECT_EQ(siggen_now(b.get()), 0); // checked before any ran
    EXPECT_EQ(siggen_run_steps(b.get(), "wait 10ms\nsnapshot ../s.json", 0), SIGGEN_BAD_STEPS);
    EXPECT_EQ(std::string(siggen_message(b.get())).rfind("line 2: ", 0), 0u) << siggen_message(b.get());
    EXPECT_EQ(siggen_run_steps(b.get(), "wait 10ms; snapshot a/s.json", 1), SIGGEN_OK);
    EXPECT_EQ(std::string(siggen_written_json(b.get())), "[\"a/s.json\"]");
    EXPECT_NE(siggen_file(b.get(), "a/s.json"), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(siggen_file(b.get(), "a/s.json")),
                          siggen_file_size(b.get())),
              siggen_snapshot_json(b.get()));
    EXPECT_EQ(siggen_file(b.get(), "other.json"), nullptr);
}

// An access the board does not model stops the run: a status, not the end of the process; the
// board does nothing more, and a new one runs the chip image as ever.
TEST(Embed, AStopOfTheSimulatorIsAStatusAndANewBoardRuns) {
    // ldr r0, [pc, #4]; strh r1, [r0]; b .; (pad); .word 0x40021000 (RCC): a halfword write.
    const std::vector<uint8_t> elf = bare_image({0x4801, 0x8001, 0xE7FE, 0xBF00, 0x1000, 0x4002});
    BoardPtr b(siggen_create(elf.data(), elf.size(), "halfword.elf", nullptr));
    ASSERT_EQ(siggen_status(b.get()), SIGGEN_OK) << siggen_message(b.get());
    ASSERT_EQ(siggen_power_on(b.get()), SIGGEN_OK);
    EXPECT_EQ(siggen_run_to(b.get(), 10 * kTicksPerMs), SIGGEN_STOPPED);
    const std::string why = siggen_message(b.get());
    EXPECT_NE(why.find("RCC at 0x40021000 (offset 0x000): CR: 16-bit write is not modelled"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("s virtual)"), std::string::npos) << why;
    EXPECT_EQ(siggen_run_to(b.get(), 20 * kTicksPerMs), SIGGEN_STOPPED);
    EXPECT_EQ(siggen_run_steps(b.get(), "wait 1ms", 1), SIGGEN_STOPPED);
    b.reset();

    BoardPtr again = chip_board();
    ASSERT_EQ(siggen_power_on(again.get()), SIGGEN_OK);
    ASSERT_EQ(siggen_run_to(again.get(), 1500 * kTicksPerMs), SIGGEN_OK) << siggen_message(again.get());
    EXPECT_NE(std::string(siggen_snapshot_json(again.get())).find("DDS"), std::string::npos);
    EXPECT_FALSE(siggen_fatal_stop(again.get()));
}

} // namespace
