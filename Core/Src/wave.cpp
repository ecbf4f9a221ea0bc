// The five base waveforms and the rule that turns them into DAC codes.
#include "wave.h"

#include <cstring>

#include "generator_settings.h"

namespace {

constexpr std::array<uint16_t, WAVE_SAMPLES> make_square() {
    std::array<uint16_t, WAVE_SAMPLES> t{};
    for (uint32_t i = 0; i < WAVE_SAMPLES; ++i)
        t[i] = i < 50 ? 0 : 4095;
    return t;
}

// floor(4096 * i / 99), the last entry capped at 4095.
constexpr std::array<uint16_t, WAVE_SAMPLES> make_rising_ramp() {
    std::array<uint16_t, WAVE_SAMPLES> t{};
    for (uint32_t i = 0; i < 99; ++i)
        t[i] = static_cast<uint16_t>(4096u * i / 99u);
    t[99] = 4095;
    return t;
}

constexpr std::array<uint16_t, WAVE_SAMPLES> make_falling_ramp() {
    std::array<uint16_t, WAVE_SAMPLES> t = make_rising_ramp();
    for (auto& v : t)
        v = static_cast<uint16_t>(4095u - v);
    return t;
}

constexpr std::array<uint16_t, WAVE_SAMPLES> make_triangle() {
    std::array<uint16_t, WAVE_SAMPLES> t{};
    for (uint32_t i = 0; i < WAVE_SAMPLES; ++i)
        t[i] = static_cast<uint16_t>(4095u * (i <= 50 ? i : 100u - i) / 50u);
    return t;
}

} // namespace

// 2048 + 2047 * sin(2 pi i / 100), rounded to the nearest integer (no entry lies on a half).
const std::array<uint16_t, WAVE_SAMPLES> Sine12bit = {
    2048, 2177, 2305, 2432, 2557, 2681, 2802, 2920, 3034, 3145, //
    3251, 3353, 3449, 3540, 3625, 3704, 3776, 3842, 3900, 3951, //
    3995, 4031, 4059, 4079, 4091, 4095, 4091, 4079, 4059, 4031, //
    3995, 3951, 3900, 3842, 3776, 3704, 3625, 3540, 3449, 3353, //
    3251, 3145, 3034, 2920, 2802, 2681, 2557, 2432, 2305, 2177, //
    2048, 1919, 1791, 1664, 1539, 1415, 1294, 1176, 1062, 951,  //
    845,  743,  647,  556,  471,  392,  320,  254,  196,  145,  //
    101,  65,   37,   17,   5,    1,    5,    17,   37,   65,   //
    101,  145,  196,  254,  320,  392,  471,  556,  647,  743,  //
    845,  951,  1062, 1176, 1294, 1415, 1539, 1664, 1791, 1919, //
};
constexpr std::array<uint16_t, WAVE_SAMPLES> PWM12bit = make_square();
constexpr std::array<uint16_t, WAVE_SAMPLES> zigzag_H_L_12bit = make_rising_ramp();
constexpr std::array<uint16_t, WAVE_SAMPLES> zigzag_L_H_12bit = make_falling_ramp();
constexpr std::array<uint16_t, WAVE_SAMPLES> triangle12bit = make_triangle();

static_assert(zigzag_H_L_12bit[49] == 2027 && zigzag_H_L_12bit[98] == 4054 && zigzag_L_H_12bit[99] == 0);
static_assert(triangle12bit[25] == 2047 && triangle12bit[50] == 4095 && triangle12bit[99] == 81);

uint16_t DualSine12bit[WAVE_SAMPLES];

// The bounds are tested on the double value before the conversion, which truncates toward zero.
uint16_t Wave_Code(double base, double gain, uint16_t sample) {
    const int32_t d = static_cast<int32_t>(sample) - 2047;
    const double v = base + gain * static_cast<double>(d);
    if (v >= 4095.0) return 4095;
    if (v <= 0.0) return 0;
    return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

// The same codes without floating point in the loop.
//
// With A = amplitude, a float, A = mA * 2^eA (mA < 2^24), the gain A * 0.125 = mA * 2^(eA-3) is exact
// in double, and so is gain * d = mA * d * 2^(eA-3) (|mA * d| < 2^35, well inside 53 bits). The double
// rule therefore rounds once only: v = RN(x), x = base + gain * d exactly, round to nearest even.
//
// For x > 0 in the binade [2^k, 2^(k+1)), k <= 11, the doubles are spaced 2^(k-52) apart and every
// integer n up to 2^(k+1) is one of them, with an even significand. Rounding carries x to the next
// integer n from the half-way point n - 2^(k-53) on (the tie goes to n, the even one), and otherwise
// leaves it below n and at or above floor(x), so
//     floor(v) = floor(x + 2^(k-53)).
// v >= 4095 exactly when that floor is >= 4095; v <= 0 exactly when x <= 0 (a sum of two doubles
// that is not zero never rounds to zero); in between the truncation of v is that floor.
//
// Both methods below hold base * 2^50, an integer B for base in [16, 4096) (the last bit of base is
// worth at least 2^-48) below 2^62.
//
// Amplitudes in [1/16, 8): gain * 2^50 = mA * 2^e, e = eA + 47 in [20, 26], is an integer, so
// X = x * 2^50 = B + gain * 2^50 * d is one exactly, |X| < (4096 + 2048) * 2^50 < 2^63, kept as a
// high word (x in units of 2^-18) and a low word. The half spacing is a = 2^(k-3) in these units;
// floor((X + a) / 2^50) is the code, and for k < 3 (x < 8) a < 1 cannot carry the integer X to the
// next multiple of 2^50, so floor(X / 2^50) is. The carry can only happen when the fraction of x
// lies within 2^-42 of the next integer (a <= 2^8 for k <= 11); only then is the binade looked up.
//
// Amplitudes below 2^-10: |gain * d| < 2^-2, so with M = the integer nearest base, x lies in
// (M - 3/4, M + 3/4) and the code is M - 1 or M. It is M - 1 exactly when x < M - 2^(k-53), k the
// binade of M - 1 (that of every x in (M - 1, M)): when mA * d * 2^e < T = M * 2^50 - 2^(k-3) - B,
// an integer. The codes grow with the sample, so one threshold sample splits them.
//
// Other bases, amplitudes from 2^-10 to 1/16 (no key reaches them), other signs and NaN take the
// double rule.
namespace {

struct WaveFixed {
    bool tiny; // an amplitude below 2^-10
    // From 1/16 V: gain * 2^50 = mh * 2^32 + ml * 2^20 (mh, ml < 2^18, so that mh * s and ml * s fit
    // 32 bits for a sample s < 4096), and B - 2047 * gain * 2^50 = bh * 2^32 + bm * 2^20 + bz
    // (bm < 2^12, bz < 2^20): X = (bh + mh * s) * 2^32 + (ml * s + bm) * 2^20 + bz, the middle sum
    // below 2^31.
    uint32_t bh, bm, bz, mh, ml;
    // Below 2^-10: samples below `split` give code `below`, the others `above`.
    uint32_t split;
    uint16_t below, above;
};

inline __attribute__((always_inline)) bool Wave_Fixed_Setup(double base, float amp, WaveFixed* f) {
    uint64_t bb;
    std::memcpy(&bb, &base, sizeof bb);
    const uint32_t be = static_cast<uint32_t>(bb >> 52); // sign and biased exponent
    if (be < 1023 + 4 || be > 1023 + 11) return false;   // base in [16, 4096)
    const uint64_t mB = (bb & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const uint64_t B = mB << (be - 1075 + 50);

    uint32_t ab;
    std::memcpy(&ab, &amp, sizeof ab);
    if (ab >= 0x41000000u) return false; // negative, 8 or more, infinite or NaN
    const uint32_t ae = ab >> 23;
    uint32_t mA = ab & 0x7FFFFFu;
    int32_t eA = -149;
    if (ae != 0) {
        mA |= 0x800000u;
        eA = static_cast<int32_t>(ae) - 150;
    }
    const int32_t e = eA + 47;
    if (e >= 20) {
        f->tiny = false;
        const uint32_t up = static_cast<uint32_t>(e - 20);
        f->mh = (mA >> 12) << up;
        f->ml = (mA & 0xFFFu) << up;
        const uint64_t b =
            B - 2047u * ((static_cast<uint64_t>(f->mh) << 32) + (static_cast<uint64_t>(f->ml) << 20));
        f->bh = static_cast<uint32_t>(b >> 32);
        f->bm = static_cast<uint32_t>(b) >> 20;
        f->bz = static_cast<uint32_t>(b) & 0xFFFFFu;
        return true;
    }
    if (ab >= 0x3A800000u) return false; // 2^-10 up to 1/16
    f->tiny = true;
    const uint32_t M = static_cast<uint32_t>((B + (uint64_t{1} << 49)) >> 50); // 16 to 4096
    uint32_t k = 0;
    while (((M - 1) >> (k + 1)) != 0)
        k++;
    const int64_t T =
        static_cast<int64_t>((static_cast<uint64_t>(M) << 50) - (uint64_t{1} << (k - 3)) - B); // |T| < 2^50
    // mA * d * 2^e < T  <=>  mA * d < R, mA * d an integer below 2^35 in magnitude.
    int64_t R;
    if (e > 0) {
        R = -((-T) >> e); // the ceiling of T / 2^e
    } else {
        // T * 2^-e exactly while it stays below 2^36 in magnitude; beyond, only its sign matters.
        const uint32_t r = static_cast<uint32_t>(-e);
        const int64_t lim = r < 36 ? int64_t{1} << (36 - r) : 1;
        if (T >= lim) {
            R = int64_t{1} << 36;
        } else if (T <= -lim) {
            R = -(int64_t{1} << 36);
        } else {
            R = static_cast<int64_t>(static_cast<uint64_t>(T) << (r < 36 ? r : 0)); // 0 when r >= 36
        }
    }
    // The least d in [-2047, 2048] with mA * d >= R (2049: none).
    int32_t lo = -2047, hi = 2049;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(mA) * mid >= R) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    f->split = static_cast<uint32_t>(lo + 2047);
    f->below = static_cast<uint16_t>(M - 1 < 4095 ? M - 1 : 4095);
    f->above = static_cast<uint16_t>(M < 4095 ? M : 4095);
    return true;
}

// c = floor(x) < 2^13 and the low word of X, when the fraction of x is within 2^-42 of 1: adds the
// half spacing of x's binade.
__attribute__((noinline)) uint32_t Wave_Fixed_Near(uint32_t c, uint32_t lo) {
    uint32_t k = 0;
    while ((c >> (k + 1)) != 0)
        k++;
    if (k >= 3 && lo >= 0u - (1u << (k - 3))) c++;
    return c;
}

// The code of one sample from 1/16 V up.
inline __attribute__((always_inline)) uint16_t Wave_Fixed_Code(const WaveFixed& f, uint32_t s) {
    const uint32_t r = f.ml * s + f.bm;
    const uint32_t hi = f.bh + f.mh * s + (r >> 12);
    if (static_cast<int32_t>(hi) < 0) return 0;
    uint32_t c = hi >> 18;
    if (((hi + 1) << 14) == 0) c = Wave_Fixed_Near(c, (r << 20) | f.bz); // the 18 fraction bits all ones
    return static_cast<uint16_t>(c < 4095 ? c : 4095);
}

const std::array<uint16_t, WAVE_SAMPLES>* Wave_Table(int8_t wave) {
    switch (wave) {
    case 0:
        return &Sine12bit;
    case 1:
        return &PWM12bit;
    case 2:
        return &zigzag_H_L_12bit;
    case 3:
        return &zigzag_L_H_12bit;
    case 4:
        return &triangle12bit;
    default:
        return nullptr;
    }
}

// Socket volts to DAC codes: through the output stage's gain 2.429, then 4096 codes per 3.3 V;
// 2110 is the code of 0 V at the socket. The offset is subtracted: the stage inverts.
__attribute__((noinline)) double Wave_Base(float e) {
    return 2110.0 - ((static_cast<double>(e) / 2.429) / 3.3) * 4096.0;
}

void Wave_Fill_Double(const std::array<uint16_t, WAVE_SAMPLES>& table, double base, double gain) {
    for (Idx = 0; Idx < WAVE_SAMPLES; Idx++) {
        DualSine12bit[Idx] = Wave_Code(base, gain, table[Idx]);
    }
}

} // namespace

uint16_t Wave_Code_Fixed(double base, float amp, uint16_t sample) {
    WaveFixed f{};
    if (!Wave_Fixed_Setup(base, amp, &f)) return Wave_Code(base, static_cast<double>(amp) * 0.125, sample);
    return f.tiny ? (sample < f.split ? f.below : f.above) : Wave_Fixed_Code(f, sample);
}

bool Wave_Code_Fixed_Applies(double base, float amp) {
    WaveFixed f{};
    return Wave_Fixed_Setup(base, amp, &f);
}

void Wave_Buffer_Fill_Reference(void) {
    const std::array<uint16_t, WAVE_SAMPLES>* table = Wave_Table(Wave_type);
    if (!table) return; // no table: the buffer and Idx stay as they are
    Wave_Fill_Double(*table, Wave_Base(excursion), static_cast<double>(amplitude) * 0.125);
}

namespace {

// The fill in fixed point; false (nothing written) outside the method's domain. A function of its own,
// so that its frame and the double divisions' are not on the stack at the same time.
__attribute__((noinline)) bool Wave_Fill_Fixed(const uint16_t* t, double base, float amp) {
    WaveFixed f{};
    if (!Wave_Fixed_Setup(base, amp, &f)) return false;
    if (!f.tiny) {
        for (uint32_t i = 0; i < WAVE_SAMPLES; i++)
            DualSine12bit[i] = Wave_Fixed_Code(f, t[i]);
    } else {
        for (uint32_t i = 0; i < WAVE_SAMPLES; i++)
            DualSine12bit[i] = t[i] < f.split ? f.below : f.above;
    }
    // A local cursor: Idx is written once, at the end, as the double loop leaves it.
    Idx = WAVE_SAMPLES;
    return true;
}

} // namespace

void Wave_Buffer_Fill(void) {
    const std::array<uint16_t, WAVE_SAMPLES>* table = Wave_Table(Wave_type);
    if (!table) return; // no table: the buffer and Idx stay as they are
    const float amp = amplitude;
    const double base = Wave_Base(excursion);
    if (!Wave_Fill_Fixed(table->data(), base, amp))
        Wave_Fill_Double(*table, base, static_cast<double>(amp) * 0.125);
}
