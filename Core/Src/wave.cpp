// The five base waveforms and the rule that turns them into DAC codes.
#include "wave.h"

#include "main.h"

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

void Wave_Buffer_Fill(void) {
    const std::array<uint16_t, WAVE_SAMPLES>* table;
    switch (Wave_type) {
    case 0:
        table = &Sine12bit;
        break;
    case 1:
        table = &PWM12bit;
        break;
    case 2:
        table = &zigzag_H_L_12bit;
        break;
    case 3:
        table = &zigzag_L_H_12bit;
        break;
    case 4:
        table = &triangle12bit;
        break;
    default:
        return; // no table: the buffer and Idx stay as they are
    }
    // Socket volts to DAC codes: through the output stage's gain 2.429, then 4096 codes per 3.3 V;
    // 2110 is the code of 0 V at the socket. The offset is subtracted: the stage inverts.
    const double base = 2110.0 - ((static_cast<double>(excursion) / 2.429) / 3.3) * 4096.0;
    const double gain = static_cast<double>(amplitude) * 0.125;
    for (Idx = 0; Idx < WAVE_SAMPLES; Idx++) {
        DualSine12bit[Idx] = Wave_Code(base, gain, (*table)[Idx]);
    }
}
