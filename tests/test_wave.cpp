// Waveform tables and the fill of the DAC sample buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "generator_settings.h"
#include "wave.h"

namespace {

TEST(WaveTables, FollowTheirRules) {
    for (uint32_t i = 0; i < WAVE_SAMPLES; ++i) {
        const double s = 2048.0 + 2047.0 * std::sin(2.0 * M_PI * i / 100.0);
        EXPECT_EQ(Sine12bit[i], static_cast<uint16_t>(std::lround(s))) << "sine " << i;
        EXPECT_EQ(PWM12bit[i], i < 50 ? 0 : 4095) << "square " << i;
        const uint16_t ramp = i == 99 ? 4095 : static_cast<uint16_t>(std::floor(4096.0 * i / 99.0));
        EXPECT_EQ(zigzag_H_L_12bit[i], ramp) << "rising ramp " << i;
        EXPECT_EQ(zigzag_L_H_12bit[i], zigzag_H_L_12bit[99 - i]) << "falling ramp " << i;
        EXPECT_EQ(zigzag_L_H_12bit[i], 4095 - zigzag_H_L_12bit[i]) << "falling ramp " << i;
        const double tri = i <= 50 ? 4095.0 * i / 50.0 : 4095.0 * (100 - i) / 50.0;
        EXPECT_EQ(triangle12bit[i], static_cast<uint16_t>(std::floor(tri))) << "triangle " << i;
        if (i > 0 && i < 99) {
            const int step = zigzag_H_L_12bit[i] - zigzag_H_L_12bit[i - 1];
            EXPECT_TRUE(step == 41 || step == 42) << "ramp step at " << i;
        }
    }
    EXPECT_EQ(Sine12bit[25], 4095);
    EXPECT_EQ(Sine12bit[75], 1);
    EXPECT_EQ(Sine12bit[99], 1919);
}

struct FillCase {
    std::string name;
    int8_t wave;
    float amplitude, excursion;
    std::vector<std::pair<int, uint16_t>> entries; // index, code
    int clamped_high, clamped_low;
    uint16_t min, max; // 0, 0: not checked
};

TEST(WaveBufferFill, ProducesTheDocumentedCodes) {
    const std::vector<FillCase> cases = {
        {"power-on sine", 0, 1.0f, 0.0f, {{0, 2110}, {25, 2366}, {50, 2110}, {75, 1854}}, 0, 0, 1854, 2366},
        {"square", 1, 1.0f, 0.0f, {{0, 1854}, {49, 1854}, {50, 2366}, {99, 2366}}, 0, 0, 1854, 2366},
        {"sine 6 V", 0, 6.0f, 0.0f, {{0, 2110}, {25, 3646}, {75, 575}}, 0, 0, 0, 0},
        {"sine 1 V, +3 V", 0, 1.0f, 3.0f, {{0, 577}, {25, 833}, {50, 577}, {75, 321}}, 0, 0, 0, 0},
        {"sine 6 V, -3 V", 0, 6.0f, -3.0f, {{0, 3643}, {25, 4095}}, 41, 0, 0, 0},
        {"sine 6 V, +3 V", 0, 6.0f, 3.0f, {{25, 2113}, {75, 0}}, 0, 37, 0, 0},
    };
    for (const FillCase& c : cases) {
        Wave_type = c.wave;
        amplitude = c.amplitude;
        excursion = c.excursion;
        Idx = 0;
        std::fill(std::begin(DualSine12bit), std::end(DualSine12bit), uint16_t{0xFFFF});
        Wave_Buffer_Fill();
        EXPECT_EQ(Idx, 100u) << c.name;
        for (auto [i, code] : c.entries)
            EXPECT_EQ(DualSine12bit[i], code) << c.name << " entry " << i;
        EXPECT_EQ(std::count(std::begin(DualSine12bit), std::end(DualSine12bit), 4095), c.clamped_high)
            << c.name;
        EXPECT_EQ(std::count(std::begin(DualSine12bit), std::end(DualSine12bit), 0), c.clamped_low) << c.name;
        if (c.max) {
            EXPECT_EQ(*std::min_element(std::begin(DualSine12bit), std::end(DualSine12bit)), c.min) << c.name;
            EXPECT_EQ(*std::max_element(std::begin(DualSine12bit), std::end(DualSine12bit)), c.max) << c.name;
        }
    }
}

TEST(WaveBufferFill, BoundsAreTestedOnTheDoubleBeforeTruncation) {
    // With no gain the value is the base itself.
    EXPECT_EQ(Wave_Code(4095.0, 0.0, 2047), 4095);
    EXPECT_EQ(Wave_Code(4094.99, 0.0, 2047), 4094);
    EXPECT_EQ(Wave_Code(5000.0, 0.0, 2047), 4095);
    EXPECT_EQ(Wave_Code(0.0, 0.0, 2047), 0);
    EXPECT_EQ(Wave_Code(0.99, 0.0, 2047), 0);
    EXPECT_EQ(Wave_Code(-7.0, 0.0, 2047), 0);
    EXPECT_EQ(Wave_Code(2366.9, 0.0, 2047), 2366);
    // The sample counts from 2047: 2048 is one step up.
    EXPECT_EQ(Wave_Code(2110.0, 8.0, 2048), 2118);
}

TEST(WaveBufferFill, UnknownWaveformWritesNothing) {
    for (int8_t wave : {int8_t{5}, int8_t{-1}, int8_t{127}}) {
        Wave_type = wave;
        Idx = 42;
        std::fill(std::begin(DualSine12bit), std::end(DualSine12bit), uint16_t{1234});
        Wave_Buffer_Fill();
        EXPECT_EQ(Idx, 42u);
        EXPECT_TRUE(std::all_of(std::begin(DualSine12bit), std::end(DualSine12bit),
                                [](uint16_t v) { return v == 1234; }));
    }
}

TEST(WaveBufferFill, SinglePrecisionWouldChangeCodes) {
    // The rule runs in double precision; the same rule in float gives other codes for some settings,
    // so this guards the precision of the fill.
    int differing = 0;
    for (int a = 1; a <= 60; ++a)
        for (int e = -30; e <= 30; ++e) {
            Wave_type = 0;
            amplitude = static_cast<float>(a) / 10.0f;
            excursion = static_cast<float>(e) / 10.0f;
            Wave_Buffer_Fill();
            const float base = 2110.0f - ((excursion / 2.429f) / 3.3f) * 4096.0f;
            const float gain = amplitude * 0.125f;
            for (uint32_t i = 0; i < WAVE_SAMPLES; ++i) {
                const float v = base + gain * static_cast<float>(Sine12bit[i] - 2047);
                const uint16_t f = v >= 4095.0f ? 4095 : v <= 0.0f ? 0 : static_cast<uint16_t>(v);
                differing += f != DualSine12bit[i];
            }
        }
    EXPECT_GT(differing, 0);
}

} // namespace
