// The generator's settings and the state the screens and the sample synthesis share, defined in
// settings.cpp with their power-on values.
#pragma once
#include <cstdint>

// Key actions change the settings inside the key scan interrupt while the main loop draws them, so
// they are volatile: every pass of the main loop reads them from memory.
extern volatile uint8_t mune_1;      // screen: 0 DDS function generator, 1 PWM square-wave generator
extern volatile uint8_t set_index;   // selected field of the current screen
extern volatile int8_t Wave_type;    // 0 sine, 1 square, 2 sawtooth 1, 3 sawtooth 2, 4 triangle
extern volatile uint32_t frequency1; // DDS output frequency, Hz
extern volatile uint32_t frequency2; // PWM output frequency, Hz
extern volatile float amplitude;     // DDS peak-to-peak amplitude, V
extern volatile float excursion;     // DDS offset, V
extern volatile uint8_t duty;        // PWM duty cycle, percent
extern volatile uint8_t flag_flash;  // 1: clear the panel before the next redraw
extern uint32_t Idx;                 // cursor of the sample synthesis; 100 after a complete fill
extern uint8_t disbuff[100];         // text buffer of the screens
