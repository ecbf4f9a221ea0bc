// GPIO of our LL subset: pin set-up from an init structure.
#pragma once
#include "stm32f0xx_hal_def.h"
#include "stm32f0xx_ll_def.h"

#define LL_GPIO_PIN_0 0x0001u
#define LL_GPIO_PIN_1 0x0002u
#define LL_GPIO_PIN_2 0x0004u
#define LL_GPIO_PIN_3 0x0008u
#define LL_GPIO_PIN_4 0x0010u
#define LL_GPIO_PIN_5 0x0020u
#define LL_GPIO_PIN_6 0x0040u
#define LL_GPIO_PIN_7 0x0080u
#define LL_GPIO_PIN_8 0x0100u
#define LL_GPIO_PIN_9 0x0200u
#define LL_GPIO_PIN_10 0x0400u
#define LL_GPIO_PIN_11 0x0800u
#define LL_GPIO_PIN_12 0x1000u
#define LL_GPIO_PIN_13 0x2000u
#define LL_GPIO_PIN_14 0x4000u
#define LL_GPIO_PIN_15 0x8000u
#define LL_GPIO_PIN_ALL 0xFFFFu

#define LL_GPIO_MODE_INPUT GPIO_MODER_INPUT
#define LL_GPIO_MODE_OUTPUT GPIO_MODER_OUTPUT
#define LL_GPIO_MODE_ALTERNATE GPIO_MODER_ALTERNATE
#define LL_GPIO_MODE_ANALOG GPIO_MODER_ANALOG

#define LL_GPIO_OUTPUT_PUSHPULL 0u
#define LL_GPIO_OUTPUT_OPENDRAIN 1u

#define LL_GPIO_SPEED_FREQ_LOW GPIO_OSPEEDR_LOW
#define LL_GPIO_SPEED_FREQ_MEDIUM GPIO_OSPEEDR_MEDIUM
#define LL_GPIO_SPEED_FREQ_HIGH GPIO_OSPEEDR_HIGH

#define LL_GPIO_PULL_NO GPIO_PUPDR_NONE
#define LL_GPIO_PULL_UP GPIO_PUPDR_UP
#define LL_GPIO_PULL_DOWN GPIO_PUPDR_DOWN

#define LL_GPIO_AF_0 0u
#define LL_GPIO_AF_1 1u
#define LL_GPIO_AF_2 2u
#define LL_GPIO_AF_3 3u
#define LL_GPIO_AF_4 4u
#define LL_GPIO_AF_5 5u
#define LL_GPIO_AF_6 6u
#define LL_GPIO_AF_7 7u

typedef struct {
    uint32_t Pin;        // LL_GPIO_PIN_* (several may be or-ed)
    uint32_t Mode;       // LL_GPIO_MODE_*
    uint32_t Speed;      // LL_GPIO_SPEED_FREQ_* (output and alternate modes)
    uint32_t OutputType; // LL_GPIO_OUTPUT_* (output and alternate modes)
    uint32_t Pull;       // LL_GPIO_PULL_*
    uint32_t Alternate;  // LL_GPIO_AF_* (alternate mode)
} LL_GPIO_InitTypeDef;

// SUCCESS once every selected pin is configured; ERROR for an empty pin mask.
ErrorStatus LL_GPIO_Init(GPIO_TypeDef* GPIOx, LL_GPIO_InitTypeDef* GPIO_InitStruct);
