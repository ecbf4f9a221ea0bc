// Cortex-M0 core access: interrupt masking, NOP, the NVIC and SysTick.
#pragma once
#include <cstdint>
#include "stm32f072xb.h"

#if defined(SIM_HOST)
namespace sim::cpu {
void set_primask(bool masked);
bool primask();
void nop();
} // namespace sim::cpu
inline void __disable_irq(void) {
    sim::cpu::set_primask(true);
}
inline void __enable_irq(void) {
    sim::cpu::set_primask(false);
}
inline uint32_t __get_PRIMASK(void) {
    return sim::cpu::primask() ? 1u : 0u;
}
// On the host a NOP is one idle cycle of the simulated CPU; it marks spin loops that wait on memory.
inline void __NOP(void) {
    sim::cpu::nop();
}
inline void __DSB(void) {}
inline void __ISB(void) {}
#else
inline void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}
inline void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}
inline uint32_t __get_PRIMASK(void) {
    uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r));
    return r;
}
inline void __NOP(void) {
    __asm volatile("nop");
}
inline void __DSB(void) {
    __asm volatile("dsb 0xF" ::: "memory");
}
inline void __ISB(void) {
    __asm volatile("isb 0xF" ::: "memory");
}
#endif

// Priority fields hold __NVIC_PRIO_BITS bits at the top of each byte.
inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    const uint32_t shift = 8u * (static_cast<uint32_t>(IRQn) & 3u);
    const uint32_t value = ((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu) << shift;
    if (static_cast<int32_t>(IRQn) >= 0) {
        reg32_t& ip = NVIC->IP[static_cast<uint32_t>(IRQn) >> 2];
        ip = (static_cast<uint32_t>(ip) & ~(0xFFu << shift)) | value;
    } else {
        // System handlers 4..15: SHPR2 holds SVCall (11), SHPR3 PendSV (14) and SysTick (15).
        const uint32_t exc = static_cast<uint32_t>(static_cast<int32_t>(IRQn) + 16);
        reg32_t& shp = SCB->SHP[(exc >> 2) - 2u];
        const uint32_t s = 8u * (exc & 3u);
        shp = (static_cast<uint32_t>(shp) & ~(0xFFu << s)) |
              (((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu) << s);
    }
}
inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
    NVIC->ISER[0] = 1u << (static_cast<uint32_t>(IRQn) & 0x1Fu);
}
inline void NVIC_DisableIRQ(IRQn_Type IRQn) {
    NVIC->ICER[0] = 1u << (static_cast<uint32_t>(IRQn) & 0x1Fu);
}
inline void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    NVIC->ISPR[0] = 1u << (static_cast<uint32_t>(IRQn) & 0x1Fu);
}
inline void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    NVIC->ICPR[0] = 1u << (static_cast<uint32_t>(IRQn) & 0x1Fu);
}

// 1 when the reload value does not fit the 24-bit counter.
inline uint32_t SysTick_Config(uint32_t ticks) {
    if (ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
    SysTick->LOAD = ticks - 1u;
    NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
    SysTick->VAL = 0u;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0u;
}

// Requests a system reset: the core and the peripherals restart as at power-on.
[[noreturn]] inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;)
        __NOP();
}
