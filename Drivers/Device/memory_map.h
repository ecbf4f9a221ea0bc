// The chip's memory windows: main flash, SRAM and the peripheral spaces a bus routes to devices.
// Facts of the STM32F072CB, beside its register map; the simulated machine lays out its bus by them.
#pragma once
#include <array>
#include <cstdint>

#include "stm32f072xb.h"

namespace chip {

struct Window {
    uint32_t base, size;
    constexpr bool holds(uint32_t a) const { return a - base < size; }
    constexpr uint32_t end() const { return base + size; }
};
constexpr Window kFlash{FLASH_BASE, 128u * 1024u};
constexpr Window kRam{SRAM_BASE, 16u * 1024u};
// APB and AHB1 peripherals (TIM2 at the bottom to the flash interface and CRC on AHB1).
constexpr Window kApbAhb1{PERIPH_BASE, 0x30000u};
// AHB2: the GPIO ports A to F, 1 KB each.
constexpr Window kAhb2{AHB2PERIPH_BASE, 0x1800u};
// The Cortex-M0's system control space: SysTick, NVIC, SCB.
constexpr Window kScs{SCS_BASE, 0x1000u};
// The windows a bus routes to peripheral devices, in the simulated bus's page order.
constexpr std::array<Window, 3> kPeripheralWindows = {kApbAhb1, kAhb2, kScs};

} // namespace chip
