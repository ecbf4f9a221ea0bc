// Bus clock enables of our LL subset. On this chip "APB1 group 2" is the APB2ENR register.
#pragma once
#include "stm32f0xx_hal_def.h"

#define LL_AHB1_GRP1_PERIPH_DMA1 RCC_AHBENR_DMAEN
#define LL_AHB1_GRP1_PERIPH_GPIOA RCC_AHBENR_GPIOAEN
#define LL_AHB1_GRP1_PERIPH_GPIOB RCC_AHBENR_GPIOBEN
#define LL_AHB1_GRP1_PERIPH_GPIOC RCC_AHBENR_GPIOCEN
#define LL_AHB1_GRP1_PERIPH_GPIOF RCC_AHBENR_GPIOFEN

#define LL_APB1_GRP1_PERIPH_TIM2 RCC_APB1ENR_TIM2EN
#define LL_APB1_GRP1_PERIPH_TIM3 RCC_APB1ENR_TIM3EN
#define LL_APB1_GRP1_PERIPH_PWR RCC_APB1ENR_PWREN
#define LL_APB1_GRP1_PERIPH_DAC1 RCC_APB1ENR_DACEN

#define LL_APB1_GRP2_PERIPH_SYSCFG RCC_APB2ENR_SYSCFGEN
#define LL_APB1_GRP2_PERIPH_SPI1 RCC_APB2ENR_SPI1EN
#define LL_APB1_GRP2_PERIPH_TIM17 RCC_APB2ENR_TIM17EN

// Each sets the enable bits and reads them back, so the clocks run before the first access.
inline void LL_AHB1_GRP1_EnableClock(uint32_t Periphs) {
    RCC->AHBENR |= Periphs;
    const uint32_t readback = RCC->AHBENR & Periphs;
    UNUSED(readback);
}

inline void LL_APB1_GRP1_EnableClock(uint32_t Periphs) {
    RCC->APB1ENR |= Periphs;
    const uint32_t readback = RCC->APB1ENR & Periphs;
    UNUSED(readback);
}

inline void LL_APB1_GRP2_EnableClock(uint32_t Periphs) {
    RCC->APB2ENR |= Periphs;
    const uint32_t readback = RCC->APB2ENR & Periphs;
    UNUSED(readback);
}
