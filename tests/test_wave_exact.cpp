// The fill's fixed-point arithmetic against the double-precision rule it replaces: every setting the
// keys can reach, the inputs next to every integer where the rounding of the sum decides the code,
// and millions of random settings within the ranges. Zero differences are allowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "generator_settings.h"
#include "wave.h"

namespace {

const std::array<uint16_t, WAVE_SAMPLES>* const kTables[5] = {&Sine12bit, &PWM12bit, &zigzag_H_L_12bit,
                                                              &zigzag_L_H_12bit, &triangle12bit};

uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float float_of(uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

double base_of(float e) {
    return 2110.0 - ((static_cast<double>(e) / 2.429) / 3.3) * 4096.0;
}

// The key actions' arithmetic on a voltage: the float widened, the double 0.1 added or taken off, the
// sum rounded back to float, then the field's clamp.
float amplitude_step(float a, bool up) {
    float v = static_cast<float>(static_cast<double>(a) + (up ? 0.1 : -0.1));
    if (up && v >= 6.0f) v = 6.0f;
    if (!up && v <= 0.0f) v = 0.1f;
    return v;
}

float offset_step(float e, bool up) {
    float v = static_cast<float>(static_cast<double>(e) + (up ? 0.1 : -0.1));
    if (up && v >= 3.0f) v = 3.0f;
    if (!up && v <= -3.0f) v = -3.0f;
    return v;
}

// Every value reached from `start` by up to `steps` increases and decreases, breadth first.
template <typename Step> std::vector<float> reachable(float start, Step step, int steps) {
    std::set<uint32_t> seen{bits_of(start)};
    std::vector<float> frontier{start};
    for (int depth = 0; depth < steps && !frontier.empty(); ++depth) {
        std::vector<float> next;
        for (float v : frontier)
            for (bool up : {true, false}) {
                const float w = step(v, up);
                if (seen.insert(bits_of(w)).second) next.push_back(w);
            }
        frontier = std::move(next);
    }
    std::vector<float> out;
    for (uint32_t b : seen)
        out.push_back(float_of(b));
    return out;
}

constexpr int kKeySteps = 300; // key presses on one field, short or long (both step by 0.1 V)

struct Fill {
    uint16_t codes[WAVE_SAMPLES];
    uint32_t idx;
};

Fill run_fill(void (*fill)(), int8_t wave, float a, float e) {
    Wave_type = wave;
    amplitude = a;
    excursion = e;
    Idx = 7;
    std::fill(std::begin(DualSine12bit), std::end(DualSine12bit), uint16_t{0xBEEF});
    fill();
    Fill f;
    std::copy(std::begin(DualSine12bit), std::end(DualSine12bit), f.codes);
    f.idx = Idx;
    return f;
}

// Compares the fill with the reference for one setting; counts the entries that differ.
int fill_differences(int8_t wave, float a, float e) {
    const Fill want = run_fill(Wave_Buffer_Fill_Reference, wave, a, e);
    const Fill got = run_fill(Wave_Buffer_Fill, wave, a, e);
    int diff = got.idx != want.idx;
    for (uint32_t i = 0; i < WAVE_SAMPLES; ++i)
        diff += got.codes[i] != want.codes[i];
    return diff;
}

TEST(WaveFillExact, EveryKeyReachableSettingGivesTheDoubleRulesCodes) {
    const std::vector<float> amps = reachable(1.0f, amplitude_step, kKeySteps);
    const std::vector<float> offs = reachable(0.0f, offset_step, kKeySteps);
    // The walk finds the bounds and the drifted values, not only the tenths.
    auto has = [](const std::vector<float>& v, float x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    EXPECT_TRUE(has(amps, 6.0f) && has(amps, 0.1f) && has(amps, 5.9999967f));
    EXPECT_TRUE(std::any_of(amps.begin(), amps.end(), [](float a) { return a > 0.0f && a < 1e-8f; }));
    EXPECT_TRUE(has(offs, 3.0f) && has(offs, -3.0f) && has(offs, 0.0f));
    EXPECT_TRUE(
        std::any_of(offs.begin(), offs.end(), [](float e) { return e != 0.0f && std::fabs(e) < 1e-8f; }));
    EXPECT_GT(amps.size(), 150u);
    EXPECT_GT(offs.size(), 250u);

    long settings = 0, entries = 0, differing = 0, double_rule = 0;
    for (float e : offs)
        for (float a : amps) {
            double_rule += !Wave_Code_Fixed_Applies(base_of(e), a);
            for (int8_t wave = 0; wave < 5; ++wave) {
                const int d = fill_differences(wave, a, e);
                if (d && differing < 20)
                    ADD_FAILURE() << "wave " << int{wave} << " amplitude " << a << " offset " << e;
                differing += d;
                ++settings;
                entries += WAVE_SAMPLES;
            }
        }
    EXPECT_EQ(differing, 0);
    // Every reachable setting is inside the fixed-point method's domain: none falls back to doubles.
    EXPECT_EQ(double_rule, 0);
    RecordProperty("settings", static_cast<int>(settings));
    std::printf("%zu amplitudes x %zu offsets x 5 waveforms = %ld fills, %ld codes, %ld differing\n",
                amps.size(), offs.size(), settings, entries, differing);
}

// For one integer n and one product p = gain * d, the bases around n - p: the exact sum then lies
// within a few units in the last place of n, where the rounding of the sum decides the code.
TEST(WaveFillExact, SumsNextToEveryIntegerGiveTheDoubleRulesCodes) {
    std::vector<float> amps = reachable(1.0f, amplitude_step, kKeySteps);
    // Amplitudes at the edges of the methods' domains: the smallest floats, around 2^-24 (where the
    // product's bits reach below 2^-50), just below 2^-10, and from 1/16 on.
    for (uint32_t b :
         {0x00000001u, 0x00400000u, 0x33800000u, 0x337FFFFFu, 0x3A7FFFFFu, 0x3D800000u, 0x3D800001u})
        amps.push_back(float_of(b));
    // One amplitude in every binade below 2^-10, where the fill splits the codes at one sample.
    std::mt19937 pick_amp(2);
    for (uint32_t exp = 0; exp < 117; ++exp)
        amps.push_back(float_of((exp << 23) | (pick_amp() & 0x7FFFFFu)));
    std::set<int32_t> ds_set;
    for (const auto* t : kTables)
        for (uint16_t s : *t)
            ds_set.insert(static_cast<int32_t>(s) - 2047);
    const std::vector<int32_t> ds(ds_set.begin(), ds_set.end());
    const double base_lo = base_of(3.0f), base_hi = base_of(-3.0f);

    std::mt19937 rng(17);
    long checked = 0, differing = 0, carried = 0, high = 0, low = 0;
    const bool exact_sums = std::numeric_limits<long double>::digits >= 64;
    for (float a : amps) {
        const double gain = static_cast<double>(a) * 0.125;
        for (int32_t n = 1; n <= 4096; ++n) {
            for (int pick = 0; pick < 3; ++pick) {
                const int32_t d = ds[rng() % ds.size()];
                const double p = gain * d;
                const double centre = static_cast<double>(n) - p;
                if (!(centre > base_lo - 1.0 && centre < base_hi + 1.0)) continue;
                double b = centre;
                for (int j = 0; j < 4; ++j)
                    b = std::nextafter(b, 0.0);
                for (int j = 0; j < 9; ++j, b = std::nextafter(b, 1e9)) {
                    const uint16_t s = static_cast<uint16_t>(d + 2047);
                    const uint16_t want = Wave_Code(b, gain, s);
                    const uint16_t got = Wave_Code_Fixed(b, a, s);
                    ++checked;
                    if (got != want) {
                        if (differing < 20)
                            ADD_FAILURE() << "base " << b << " amplitude " << a << " sample " << s << ": "
                                          << got << " instead of " << want;
                        ++differing;
                    }
                    high += want == 4095;
                    low += want == 0;
                    // Where the rounded sum reaches an integer the exact sum is below: truncating v
                    // differs from flooring base + gain * d (counted where long double holds it exactly).
                    if (exact_sums && a >= 0.0625f) {
                        const long double x = static_cast<long double>(b) + static_cast<long double>(p);
                        if (x > 0 && x < 4095 && want != static_cast<uint16_t>(std::floor(x))) ++carried;
                    }
                }
            }
        }
    }
    EXPECT_EQ(differing, 0);
    if (exact_sums) {
        EXPECT_GT(carried, 1000); // the inputs where the one rounding matters are covered
    }
    EXPECT_GT(high, 0); // and both bounds
    EXPECT_GT(low, 0);
    std::printf("%ld sums next to an integer checked, %ld where rounding carried past it, %ld differing\n",
                checked, carried, differing);
}

TEST(WaveFillExact, MillionsOfRandomSettingsGiveTheDoubleRulesCodes) {
    std::mt19937_64 rng(20261220);
    const uint32_t a_lo = bits_of(0.1f), a_hi = bits_of(6.0f), e_hi = bits_of(3.0f);
    std::uniform_real_distribution<float> amp(0.1f, 6.0f), off(-3.0f, 3.0f);
    constexpr long kSettings = 2'000'000;
    long differing = 0;
    for (long i = 0; i < kSettings; ++i) {
        float a, e;
        if (i & 1) { // uniform in value
            a = amp(rng);
            e = off(rng);
        } else { // uniform over the float encodings, so every binade is visited as often
            a = float_of(a_lo + static_cast<uint32_t>(rng() % (a_hi - a_lo + 1)));
            e = float_of(static_cast<uint32_t>(rng() % (e_hi + 1)) | (rng() & 1 ? 0x80000000u : 0u));
        }
        const int8_t wave = static_cast<int8_t>(rng() % 5);
        const int d = fill_differences(wave, a, e);
        if (d && differing < 20)
            ADD_FAILURE() << "wave " << int{wave} << " amplitude " << a << " offset " << e;
        differing += d;
    }
    EXPECT_EQ(differing, 0);
}

// Settings outside the fixed point's domain take the double rule, with the same codes.
TEST(WaveFillExact, SettingsOutsideTheMethodUseTheDoubleRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float a, e;
        bool fixed;
    } cases[] = {
        {1.0f, 0.0f, true},
        {7.99f, 0.0f, true},
        {8.0f, 0.0f, false},
        {-1.0f, 0.0f, false},
        {-0.0f, 0.0f, false},
        {nan, 0.0f, false},
        {inf, 0.0f, false},
        {0.0f, 0.0f, true},
        {1.0f, 20.0f, false},
        {1.0f, -20.0f, false},
        {1.0f, nan, false},
        {6.0f, 4.0f, true},
        {1.0f, 4.1f, false},
        {2.0f, 1e30f, false},
        // From 1/16 V up and below 2^-10 V the fixed point; in between (no key reaches it) doubles.
        {0.0625f, 0.0f, true},
        {0.0624f, 0.0f, false},
        {0.01f, 0.0f, false},
        {0.00097f, 0.0f, true},
        {1.5e-9f, 1e-6f, true},
        {1e-40f, 3.0f, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wave_Code_Fixed_Applies(base_of(c.e), c.a), c.fixed) << c.a << " " << c.e;
        for (int8_t wave = 0; wave < 5; ++wave)
            EXPECT_EQ(fill_differences(wave, c.a, c.e), 0) << c.a << " " << c.e;
    }
}

} // namespace
