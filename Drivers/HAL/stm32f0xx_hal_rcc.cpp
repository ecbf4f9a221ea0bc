#include "stm32f0xx_hal.h"

namespace {

// Right shifts of the AHB (HPRE) and APB (PPRE) dividers.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

bool hsi48_ready() {
    return (RCC->CR2 & RCC_CR2_HSI48RDY) != 0u;
}

// Polls `done` until it holds or `timeout` ms of the tick have passed.
template <typename Done> HAL_StatusTypeDef wait_for(Done done, uint32_t timeout) {
    const uint32_t tickstart = HAL_GetTick();
    while (!done()) {
        if ((HAL_GetTick() - tickstart) > timeout) return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef set_latency(uint32_t latency) {
    __HAL_FLASH_SET_LATENCY(latency);
    // The new wait states are in force once the register reads them back.
    return __HAL_FLASH_GET_LATENCY() == latency ? HAL_OK : HAL_ERROR;
}

} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    HAL_FAULT_POINT("HAL_RCC_OscConfig");
    if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
    const uint32_t types = RCC_OscInitStruct->OscillatorType;
    if (types & ~RCC_OSCILLATORTYPE_HSI48) return HAL_ERROR; // only the 48 MHz oscillator is supported
    if (RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) return HAL_ERROR;

    if (types & RCC_OSCILLATORTYPE_HSI48) {
        const bool on = RCC_OscInitStruct->HSI48State == RCC_HSI48_ON;
        if ((RCC->CFGR & RCC_CFGR_SWS) == RCC_SYSCLKSOURCE_STATUS_HSI48) {
            // It runs the core: it can be neither stopped nor restarted.
            return on ? HAL_OK : HAL_ERROR;
        }
        if (on) {
            RCC->CR2 |= RCC_CR2_HSI48ON;
            return wait_for([] { return hsi48_ready(); }, HSI48_TIMEOUT_VALUE);
        }
        RCC->CR2 &= ~RCC_CR2_HSI48ON;
        return wait_for([] { return !hsi48_ready(); }, HSI48_TIMEOUT_VALUE);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    HAL_FAULT_POINT("HAL_RCC_ClockConfig");
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_1) return HAL_ERROR;
    const uint32_t types = RCC_ClkInitStruct->ClockType;

    // More wait states before the clock gets faster.
    if (FLatency > __HAL_FLASH_GET_LATENCY() && set_latency(FLatency) != HAL_OK) return HAL_ERROR;

    if (types & RCC_CLOCKTYPE_HCLK)
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (RCC_ClkInitStruct->AHBCLKDivider & RCC_CFGR_HPRE);

    if (types & RCC_CLOCKTYPE_SYSCLK) {
        const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
        if (source == RCC_SYSCLKSOURCE_HSI48) {
            if (!hsi48_ready()) return HAL_ERROR;
        } else if (source == RCC_SYSCLKSOURCE_HSI) {
            if (!(RCC->CR & RCC_CR_HSIRDY)) return HAL_ERROR;
        } else {
            return HAL_ERROR; // the external oscillator and the PLL are not supported
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
        const uint32_t status = source << RCC_CFGR_SWS_Pos;
        if (wait_for([status] { return (RCC->CFGR & RCC_CFGR_SWS) == status; }, CLOCKSWITCH_TIMEOUT_VALUE) !=
            HAL_OK)
            return HAL_TIMEOUT;
    }

    // Fewer wait states only once the clock is slower.
    if (FLatency < __HAL_FLASH_GET_LATENCY() && set_latency(FLatency) != HAL_OK) return HAL_ERROR;

    if (types & RCC_CLOCKTYPE_PCLK1)
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE) | (RCC_ClkInitStruct->APB1CLKDivider & RCC_CFGR_PPRE);

    SystemCoreClock =
        HAL_RCC_GetSysClockFreq() >> kAhbShift[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    // The 1 ms tick counts core cycles: re-arm it for the new frequency.
    return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    switch (RCC->CFGR & RCC_CFGR_SWS) {
    case RCC_SYSCLKSOURCE_STATUS_HSI:
        return HSI_VALUE;
    case RCC_SYSCLKSOURCE_STATUS_HSI48:
        return HSI48_VALUE;
    default:
        return 0u; // the external oscillator and the PLL are never selected by this layer
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
    return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> kApbShift[(RCC->CFGR & RCC_CFGR_PPRE) >> RCC_CFGR_PPRE_Pos];
}
