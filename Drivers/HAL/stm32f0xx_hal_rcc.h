// Clock tree of our HAL subset: the 48 MHz internal oscillator as system clock, the bus dividers, and
// the peripheral clock enables.
#pragma once
#include "stm32f0xx_hal_def.h"

// ---- oscillators ----
#define RCC_OSCILLATORTYPE_NONE 0x00u
#define RCC_OSCILLATORTYPE_HSI48 0x20u

#define RCC_HSI48_OFF 0u
#define RCC_HSI48_ON 1u

#define RCC_PLL_NONE 0u // leave the PLL as it is

typedef struct {
    uint32_t PLLState;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType; // RCC_OSCILLATORTYPE_*
    uint32_t HSI48State;     // RCC_HSI48_ON / RCC_HSI48_OFF
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

// ---- system clock and bus dividers ----
#define RCC_CLOCKTYPE_SYSCLK 0x01u
#define RCC_CLOCKTYPE_HCLK 0x02u
#define RCC_CLOCKTYPE_PCLK1 0x04u

#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSI48 RCC_CFGR_SW_HSI48
#define RCC_SYSCLKSOURCE_STATUS_HSI RCC_CFGR_SWS_HSI
#define RCC_SYSCLKSOURCE_STATUS_HSI48 RCC_CFGR_SWS_HSI48

#define RCC_SYSCLK_DIV1 RCC_CFGR_HPRE_DIV1
#define RCC_HCLK_DIV1 RCC_CFGR_PPRE_DIV1

typedef struct {
    uint32_t ClockType;      // RCC_CLOCKTYPE_* to configure
    uint32_t SYSCLKSource;   // RCC_SYSCLKSOURCE_*
    uint32_t AHBCLKDivider;  // RCC_SYSCLK_DIV*
    uint32_t APB1CLKDivider; // RCC_HCLK_DIV*
} RCC_ClkInitTypeDef;

// Time limits of the ready and switch polls, in milliseconds of the 1 ms tick.
#define HSI48_TIMEOUT_VALUE 2u
#define CLOCKSWITCH_TIMEOUT_VALUE 5000u

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);

// ---- peripheral clock enables ----
// Sets the enable bit, then reads it back: the read gives the clock the cycles it needs to start
// before the peripheral is first accessed.
inline void rcc_clock_enable(reg32_t& enr, uint32_t bit) {
    enr |= bit;
    const uint32_t readback = enr & bit;
    UNUSED(readback);
}

#define __HAL_RCC_GPIOA_CLK_ENABLE() rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOCEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() rcc_clock_enable(RCC->AHBENR, RCC_AHBENR_DMAEN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_SPI1_CLK_ENABLE() rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_TIM17_CLK_ENABLE() rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_TIM17EN)
#define __HAL_RCC_TIM2_CLK_ENABLE() rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM2EN)
#define __HAL_RCC_TIM3_CLK_ENABLE() rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_TIM3EN)
#define __HAL_RCC_PWR_CLK_ENABLE() rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_DAC1_CLK_ENABLE() rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_DACEN)
#define __HAL_RCC_DAC_CLK_ENABLE() __HAL_RCC_DAC1_CLK_ENABLE()
