// Waveform tables and the synthesis of the DAC sample buffer.
#pragma once
#include <array>
#include <cstdint>

constexpr uint32_t WAVE_SAMPLES = 100; // codes per output period

extern const std::array<uint16_t, WAVE_SAMPLES> Sine12bit;
extern const std::array<uint16_t, WAVE_SAMPLES> PWM12bit;
extern const std::array<uint16_t, WAVE_SAMPLES> zigzag_H_L_12bit; // ramp with rising codes
extern const std::array<uint16_t, WAVE_SAMPLES> zigzag_L_H_12bit; // ramp with falling codes
extern const std::array<uint16_t, WAVE_SAMPLES> triangle12bit;

// The buffer DMA streams to DAC channel 1, one entry per sample-clock update.
extern uint16_t DualSine12bit[WAVE_SAMPLES];

// Rewrites all 100 codes of DualSine12bit from the table of Wave_type, amplitude and excursion.
void Wave_Buffer_Fill(void);
// The documented rule in double precision: the code for one table sample, with
// base = 2110 - ((excursion / 2.429) / 3.3) * 4096 and gain = amplitude * 0.125.
uint16_t Wave_Code(double base, double gain, uint16_t sample);
// The same rule in fixed point, as Wave_Buffer_Fill computes it (gain = amp * 0.125); it falls back to
// Wave_Code where Wave_Code_Fixed_Applies is false.
uint16_t Wave_Code_Fixed(double base, float amp, uint16_t sample);
bool Wave_Code_Fixed_Applies(double base, float amp);
// Wave_Buffer_Fill by the double rule alone, entry by entry: what the fill must equal.
void Wave_Buffer_Fill_Reference(void);
