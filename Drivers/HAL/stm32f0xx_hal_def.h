// Common types of our HAL subset.
#pragma once
#include <cstddef>
#include <cstdint>
#include "stm32f072xb.h"
#include "core_cm0.h"

typedef enum : uint8_t {
    HAL_OK = 0x00u,
    HAL_ERROR = 0x01u,
    HAL_BUSY = 0x02u,
    HAL_TIMEOUT = 0x03u
} HAL_StatusTypeDef;
typedef enum : uint8_t { HAL_UNLOCKED = 0x00u, HAL_LOCKED = 0x01u } HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFu
#define UNUSED(x) ((void)(x))

// Fault points of the set-up calls. On the host a test can make the call fail (sim/firmware/faults.h); on the
// chip the point is empty.
#if defined(SIM_HOST)
bool sim_hal_fault(const char* call);
#define HAL_FAULT_POINT(name)                                                                                \
    do {                                                                                                     \
        if (sim_hal_fault(name)) return HAL_ERROR;                                                           \
    } while (0)
#else
#define HAL_FAULT_POINT(name)                                                                                \
    do {                                                                                                     \
    } while (0)
#endif

// The handles are used from one context at a time; the lock only refuses re-entry.
#define __HAL_LOCK(h)                                                                                        \
    do {                                                                                                     \
        if ((h)->Lock == HAL_LOCKED) return HAL_BUSY;                                                        \
        (h)->Lock = HAL_LOCKED;                                                                              \
    } while (0)
#define __HAL_UNLOCK(h)                                                                                      \
    do {                                                                                                     \
        (h)->Lock = HAL_UNLOCKED;                                                                            \
    } while (0)
