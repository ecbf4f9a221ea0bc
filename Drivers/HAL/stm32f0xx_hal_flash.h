// Flash access control of our HAL subset: wait states and the prefetch buffer.
#pragma once
#include "stm32f0xx_hal_def.h"

#define FLASH_LATENCY_0 0u                  // zero wait states, core clock up to 24 MHz
#define FLASH_LATENCY_1 FLASH_ACR_LATENCY_0 // one wait state, core clock up to 48 MHz

#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE() (FLASH->ACR |= FLASH_ACR_PRFTBE)
#define __HAL_FLASH_PREFETCH_BUFFER_DISABLE() (FLASH->ACR &= ~FLASH_ACR_PRFTBE)
#define __HAL_FLASH_SET_LATENCY(latency)                                                                     \
    (FLASH->ACR = (static_cast<uint32_t>(FLASH->ACR) & ~FLASH_ACR_LATENCY) | (latency))
#define __HAL_FLASH_GET_LATENCY() (static_cast<uint32_t>(FLASH->ACR) & FLASH_ACR_LATENCY)
