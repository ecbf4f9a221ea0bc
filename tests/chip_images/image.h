// What every test image shares: the register map, the handlers an image may define, and Done(), where
// an image ends (asleep, so that time runs on to the next event).
#pragma once
#include <cstdint>

#include "core_cm0.h"
#include "stm32f072xb.h"

extern "C" {
[[noreturn]] void Done();
void SysTick_Handler();
void TIM2_IRQHandler();
void TIM3_IRQHandler();
void TIM6_DAC_IRQHandler();
void USART1_IRQHandler();
void DMA1_Channel2_3_IRQHandler();
}

// Byte and half-word views of a register.
inline volatile uint8_t& byte_at(reg32_t& r, unsigned k = 0) {
    return reinterpret_cast<volatile uint8_t*>(&r)[k];
}
inline volatile uint16_t& half_at(reg32_t& r, unsigned k = 0) {
    return reinterpret_cast<volatile uint16_t*>(&r)[k];
}
