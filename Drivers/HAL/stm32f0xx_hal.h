// Our HAL subset for the STM32F0: the calls this firmware makes, at register level.
#pragma once
#include "stm32f0xx_hal_def.h"
#include "stm32f0xx_hal_conf.h"

#if __has_include("stm32f0xx_hal_rcc.h")
#include "stm32f0xx_hal_rcc.h"
#endif
#if __has_include("stm32f0xx_hal_flash.h")
#include "stm32f0xx_hal_flash.h"
#endif
#if __has_include("stm32f0xx_hal_gpio.h")
#include "stm32f0xx_hal_gpio.h"
#endif
#if __has_include("stm32f0xx_hal_dma.h")
#include "stm32f0xx_hal_dma.h"
#endif
#if __has_include("stm32f0xx_hal_dac.h")
#include "stm32f0xx_hal_dac.h"
#endif
#if __has_include("stm32f0xx_hal_tim.h")
#include "stm32f0xx_hal_tim.h"
#endif
#if __has_include("stm32f0xx_hal_tim_ex.h")
#include "stm32f0xx_hal_tim_ex.h"
#endif
#include "stm32f0xx_hal_cortex.h"

typedef enum : uint32_t {
    HAL_TICK_FREQ_1KHZ = 1u,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;
extern uint32_t SystemCoreClock;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);
extern "C" void SystemInit(void);
