// GPIO of our HAL subset: pin set-up, reads and writes.
#pragma once
#include "stm32f0xx_hal_def.h"

#define GPIO_PIN_0 static_cast<uint16_t>(0x0001u)
#define GPIO_PIN_1 static_cast<uint16_t>(0x0002u)
#define GPIO_PIN_2 static_cast<uint16_t>(0x0004u)
#define GPIO_PIN_3 static_cast<uint16_t>(0x0008u)
#define GPIO_PIN_4 static_cast<uint16_t>(0x0010u)
#define GPIO_PIN_5 static_cast<uint16_t>(0x0020u)
#define GPIO_PIN_6 static_cast<uint16_t>(0x0040u)
#define GPIO_PIN_7 static_cast<uint16_t>(0x0080u)
#define GPIO_PIN_8 static_cast<uint16_t>(0x0100u)
#define GPIO_PIN_9 static_cast<uint16_t>(0x0200u)
#define GPIO_PIN_10 static_cast<uint16_t>(0x0400u)
#define GPIO_PIN_11 static_cast<uint16_t>(0x0800u)
#define GPIO_PIN_12 static_cast<uint16_t>(0x1000u)
#define GPIO_PIN_13 static_cast<uint16_t>(0x2000u)
#define GPIO_PIN_14 static_cast<uint16_t>(0x4000u)
#define GPIO_PIN_15 static_cast<uint16_t>(0x8000u)
#define GPIO_PIN_All static_cast<uint16_t>(0xFFFFu)

// Modes: the MODER field of the pin.
#define GPIO_MODE_INPUT GPIO_MODER_INPUT
#define GPIO_MODE_OUTPUT_PP GPIO_MODER_OUTPUT
#define GPIO_MODE_AF_PP GPIO_MODER_ALTERNATE
#define GPIO_MODE_ANALOG GPIO_MODER_ANALOG

#define GPIO_NOPULL GPIO_PUPDR_NONE
#define GPIO_PULLUP GPIO_PUPDR_UP
#define GPIO_PULLDOWN GPIO_PUPDR_DOWN

#define GPIO_SPEED_FREQ_LOW GPIO_OSPEEDR_LOW
#define GPIO_SPEED_FREQ_MEDIUM GPIO_OSPEEDR_MEDIUM
#define GPIO_SPEED_FREQ_HIGH GPIO_OSPEEDR_HIGH

// Alternate functions of the pins this board uses.
#define GPIO_AF0_SWDIO 0x00u
#define GPIO_AF0_SWCLK 0x00u
#define GPIO_AF0_SPI1 0x00u
#define GPIO_AF2_TIM2 0x02u

typedef struct {
    uint32_t Pin;       // GPIO_PIN_* (several may be or-ed)
    uint32_t Mode;      // GPIO_MODE_*
    uint32_t Pull;      // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
    uint32_t Speed;     // GPIO_SPEED_FREQ_*
    uint32_t Alternate; // GPIO_AFx_* (alternate mode only)
} GPIO_InitTypeDef;

typedef enum : uint8_t { GPIO_PIN_RESET = 0u, GPIO_PIN_SET = 1u } GPIO_PinState;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
