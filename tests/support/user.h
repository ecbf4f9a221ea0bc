// What a user does with the generator, in this process on the simulated board: power on, keys in, and
// the outputs and picture checked against the documented behaviour.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "generator_settings.h"
#include "sim/firmware/harness.h"
#include "sim/firmware/glyphs.h"
#include "wave.h"

namespace user {

using namespace sim;

constexpr Tick kScan = ms(20);

// Powers on and runs until the first picture is complete.
inline void boot() {
    power_on();
    run_for(ms(1500));
}

// Runs to 1 ms after the next key scan, so that a key held for n scan periods gives exactly n
// pressed samples.
inline void align_to_scan() {
    const Tick next = board().tim17.next_overflow();
    machine().cpu().run_to(next + ms(1));
}

// Holds a key for exactly `samples` scans, then lets the engine see the release.
inline void hold(Key k, int samples) {
    align_to_scan();
    key_down(k);
    run_for(static_cast<Tick>(samples) * kScan);
    key_up(k);
    run_for(3 * kScan);
}

// A short press (5 scans), then long enough for the double-press window to close.
inline void click(Key k) {
    hold(k, 5);
    run_for(ms(340));
}

inline void clicks(Key k, int n) {
    for (int i = 0; i < n; ++i)
        click(k);
}

// A long press that raises exactly `events` long-press events.
inline void long_press(Key k, int events) {
    hold(k, 49 + events);
    run_for(ms(340));
}

// The DAC codes the fill gives for the current settings, by the documented rule.
inline std::array<uint16_t, 100> expected_codes() {
    const std::array<uint16_t, 100>* tables[] = {&Sine12bit, &PWM12bit, &zigzag_H_L_12bit, &zigzag_L_H_12bit,
                                                 &triangle12bit};
    const double base = 2110.0 - ((static_cast<double>(excursion) / 2.429) / 3.3) * 4096.0;
    const double gain = static_cast<double>(amplitude) * 0.125;
    std::array<uint16_t, 100> out{};
    for (size_t i = 0; i < 100; ++i) {
        const double v = base + gain * static_cast<double>(static_cast<int>((*tables[Wave_type])[i]) - 2047);
        out[i] = v >= 4095.0 ? 4095 : v <= 0.0 ? 0 : static_cast<uint16_t>(v);
    }
    return out;
}

// The sample rate the retime gives for an output of f Hz.
inline double expected_sample_rate(uint32_t f) {
    return f >= 1000 ? 24e6 / (240000 / f) : 4.8e6 / (48000 / f);
}

// The DAC plays the buffer of the current settings at the rate of frequency1: the last two periods
// of samples are the expected codes in order, from some phase.
inline void expect_dds_output(const char* what) {
    SCOPED_TRACE(what);
    const auto want = expected_codes();
    const double rate = expected_sample_rate(frequency1);
    const Tick period = static_cast<Tick>(std::llround(100.0 * kTicksPerSecond / rate));
    auto s = board().dac_probe().samples(now() - 2 * period - ms(1), now());
    ASSERT_GE(s.size(), 200u);
    s.erase(s.begin(), s.end() - 200);
    size_t phase = 0;
    for (; phase < 100; ++phase) {
        bool all = true;
        for (size_t i = 0; i < s.size() && all; ++i)
            all = s[i].code == want[(phase + i) % 100];
        if (all) break;
    }
    if (phase == 100) {
        std::string got;
        for (size_t i = 0; i < 100; ++i)
            got += std::to_string(s[i].code) + " ";
        FAIL() << "the DAC does not play the expected buffer; it plays: " << got;
    }
    const auto m = board().dac_probe().measure(s.front().t, s.back().t + 1);
    EXPECT_NEAR(m.sample_rate, rate, rate * 1e-9);
}

// The PWM pin runs at the retimed frequency of frequency2 with duty percent high time.
inline void expect_pwm_output(const char* what) {
    SCOPED_TRACE(what);
    const uint32_t f = frequency2;
    const double hz = f >= 8 && f <= 480000 ? 480000.0 / (480000 / f) : f > 480000 ? 480000.0 : f;
    const Tick window = static_cast<Tick>(3.0 * kTicksPerSecond / hz) + ms(1);
    const auto m = board().pwm_probe().measure(now() - window, now());
    EXPECT_NEAR(m.frequency, hz, hz * 1e-9);
    EXPECT_NEAR(m.duty, static_cast<double>(duty), 1e-6);
}

inline PanelReader reader() {
    return firmware_text(board().panel);
}

} // namespace user
