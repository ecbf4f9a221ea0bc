#include "stm32f0xx_hal.h"

volatile uint32_t uwTick;
uint32_t uwTickPrio = 1u << __NVIC_PRIO_BITS; // not a valid priority until HAL_InitTick
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
    FLASH->ACR |= FLASH_ACR_PRFTBE;
#endif
    // 1 ms tick from the current core clock (8 MHz from the internal oscillator after reset).
    HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (TickPriority >= (1u << __NVIC_PRIO_BITS)) return HAL_ERROR;
    if (HAL_SYSTICK_Config(SystemCoreClock / (1000u / uwTickFreq)) != 0u) return HAL_ERROR;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) {
    uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick(void) {
    return uwTick;
}

// Returns after Delay + 1 tick increments, so never less than Delay milliseconds.
void HAL_Delay(uint32_t Delay) {
    const uint32_t tickstart = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) wait += static_cast<uint32_t>(uwTickFreq);
    while ((HAL_GetTick() - tickstart) < wait) {
        __NOP();
    }
}
