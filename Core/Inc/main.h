// Board header: pin names of the generator board, the fatal stop and the clock set-up.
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

void Error_Handler(void);
void SystemClock_Config(void);
