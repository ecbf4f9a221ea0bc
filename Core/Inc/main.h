// Board header: pin names of the generator board and the application's shared declarations.
#pragma once
#include <cstdint>
#include "stm32f0xx_hal.h"

// Keys: push-buttons to VDD with pull-downs; a pressed key reads high.
#define KEY_MENU1_Pin GPIO_PIN_13
#define KEY_MENU1_GPIO_Port GPIOC
#define KEY_MENU2_Pin GPIO_PIN_14
#define KEY_MENU2_GPIO_Port GPIOC
#define KEY_R_Pin GPIO_PIN_15
#define KEY_R_GPIO_Port GPIOC
#define KEY_EN_Pin GPIO_PIN_0
#define KEY_EN_GPIO_Port GPIOF
#define KEY_L_Pin GPIO_PIN_1
#define KEY_L_GPIO_Port GPIOF

// Panel control lines.
#define LCD_DC_Pin GPIO_PIN_15
#define LCD_DC_GPIO_Port GPIOA
#define LCD_RSTn_Pin GPIO_PIN_4
#define LCD_RSTn_GPIO_Port GPIOB

// Generator settings. Key actions change them inside the key scan interrupt while the main loop
// draws them, so they are volatile: every pass of the main loop reads them from memory.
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

void Error_Handler(void);
void SystemClock_Config(void);
