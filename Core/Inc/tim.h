// The three timers: TIM3 the DAC sample clock, TIM2 the PWM output, TIM17 the key scan tick.
#pragma once
#include "main.h"

extern TIM_HandleTypeDef htim2;
extern TIM_HandleTypeDef htim3;
extern TIM_HandleTypeDef htim17;

void MX_TIM3_Init(void);
void MX_TIM2_Init(void);
void MX_TIM17_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* timHandle);

// Retimes the sample clock for a DDS output of `frequency` Hz (100 samples a period); keeps running.
void MX_TIM3_SET_Frequency(uint32_t frequency);
// Retimes the PWM timer for `frequency` Hz. 8 to 480000 Hz: 100 counts a period. Above 480000 Hz:
// 480 kHz. Below 8 Hz: the 48 MHz clock undivided and a longer period, with the compare rescaled so
// the duty percentage is kept.
void MX_TIM2_SET_Frequency(uint32_t frequency);
// Writes `percent` high time into the compare register for the current PWM period.
void MX_TIM2_SET_Duty(uint8_t percent);
