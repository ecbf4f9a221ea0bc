// Facts of the generator board, in one place: the chip's memory windows (from the chip's memory map),
// where each modelled peripheral sits and which interrupt it raises (taken from our register map), and how
// the keys, the panel and the PWM output are wired. The machine's bus, the board, the ARM runner, the vector
// table, the front ends, benches and tests read them from here.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "memory_map.h"
#include "sim/board/key.h"
#include "stm32f072xb.h"

namespace sim::facts {

// ---- memory windows (the chip's, Drivers/Device/memory_map.h) ----
using chip::kAhb2;
using chip::kApbAhb1;
using chip::kFlash;
using chip::kPeripheralWindows;
using chip::kRam;
using chip::kScs;
using chip::Window;

// ---- modelled peripherals ----
struct Peripheral {
    const char* name;
    uint32_t base;
    int irq; // device interrupt number (IRQn), -1: none of its own
};
constexpr Peripheral kRcc{"RCC", RCC_BASE, -1};
constexpr Peripheral kFlashInterface{"FLASH", FLASH_R_BASE, -1};
constexpr Peripheral kGpioA{"GPIOA", GPIOA_BASE, -1};
constexpr Peripheral kGpioB{"GPIOB", GPIOB_BASE, -1};
constexpr Peripheral kGpioC{"GPIOC", GPIOC_BASE, -1};
constexpr Peripheral kGpioF{"GPIOF", GPIOF_BASE, -1};
constexpr Peripheral kSpi1{"SPI1", SPI1_BASE, SPI1_IRQn};
constexpr Peripheral kDma1{"DMA1", DMA1_BASE, -1}; // channel interrupts: DMA1_Channel*_IRQn
constexpr Peripheral kDac{"DAC", DAC_BASE, TIM6_DAC_IRQn};
constexpr Peripheral kTim2{"TIM2", TIM2_BASE, TIM2_IRQn};
constexpr Peripheral kTim3{"TIM3", TIM3_BASE, TIM3_IRQn};
constexpr Peripheral kTim6{"TIM6", TIM6_BASE, TIM6_DAC_IRQn}; // (its line is the DAC's too)
constexpr Peripheral kTim17{"TIM17", TIM17_BASE, TIM17_IRQn};
constexpr Peripheral kUsart1{"USART1", USART1_BASE, USART1_IRQn};
// Register addresses the ARM runner counts (bytes written to the panel's SPI).
constexpr uint32_t kSpi1Dr = SPI1_BASE + 0x0Cu;

// ---- wiring ----
struct Pin {
    char port; // 'A', 'B', 'C' or 'F'
    int pin;
};
// The keys: a pressed key drives its pin high, a released one is left to the pull-down.
struct KeyWiring {
    Key key;
    const char* name; // as the step language, the front ends and the captures spell it
    Pin pin;
};
constexpr std::array<KeyWiring, 5> kKeys = {{
    {Key::MENU1, "MENU1", {'C', 13}},
    {Key::MENU2, "MENU2", {'C', 14}},
    {Key::R, "R", {'F', 1}},
    {Key::EN, "EN", {'F', 0}},
    {Key::L, "L", {'C', 15}},
}};
static_assert(kKeys.size() == std::size(kAllKeys));

constexpr const KeyWiring& key(Key k) {
    return kKeys[static_cast<std::size_t>(k)];
}
static_assert(key(Key::MENU1).key == Key::MENU1 && key(Key::MENU2).key == Key::MENU2 &&
              key(Key::R).key == Key::R && key(Key::EN).key == Key::EN && key(Key::L).key == Key::L);

// The key with this name (exact spelling), if any.
constexpr std::optional<Key> key_named(std::string_view name) {
    for (const KeyWiring& k : kKeys)
        if (name == k.name) return k.key;
    return std::nullopt;
}

// The panel on SPI1: its data/command and reset lines, and the SPI clock pin (idle level in AF0).
constexpr Pin kPanelDc{'A', 15};
constexpr Pin kPanelReset{'B', 4};
constexpr Pin kSpi1Sck{'B', 3};
// SPI1's MISO in alternate function 0: PA6, which nothing on the board drives, or PB4, the panel's reset
// line (the panel is write-only and drives neither).
constexpr Pin kSpi1MisoA{'A', 6};
constexpr Pin kSpi1MisoB{'B', 4};
constexpr int kSpi1MisoAf = 0;
// The PWM output: TIM2 channel 3 on PB10 in alternate function 2.
constexpr Pin kPwmPin{'B', 10};
constexpr int kPwmPinAf = 2;

// The timer channel outputs the 48-pin package bonds, with their alternate function (the datasheet's
// alternate function table): a pin in that function carries the channel's output.
struct TimerPin {
    const char* timer; // "TIM2", "TIM3" or "TIM17"
    int channel;
    Pin pin;
    int af;
};
constexpr std::array<TimerPin, 17> kTimerPins = {{
    {"TIM2", 1, {'A', 0}, 2},
    {"TIM2", 1, {'A', 5}, 2},
    {"TIM2", 1, {'A', 15}, 2},
    {"TIM2", 2, {'A', 1}, 2},
    {"TIM2", 2, {'B', 3}, 2},
    {"TIM2", 3, {'A', 2}, 2},
    {"TIM2", 3, {'B', 10}, 2},
    {"TIM2", 4, {'A', 3}, 2},
    {"TIM2", 4, {'B', 11}, 2},
    {"TIM3", 1, {'A', 6}, 1},
    {"TIM3", 1, {'B', 4}, 1},
    {"TIM3", 2, {'A', 7}, 1},
    {"TIM3", 2, {'B', 5}, 1},
    {"TIM3", 3, {'B', 0}, 1},
    {"TIM3", 4, {'B', 1}, 1},
    {"TIM17", 1, {'A', 7}, 5},
    {"TIM17", 1, {'B', 9}, 2},
}};
// The distinct pins among them, each with a signal of its own on the board.
constexpr std::array<Pin, 16> kTimerPinSignals = {{{'A', 0},
                                                   {'A', 1},
                                                   {'A', 2},
                                                   {'A', 3},
                                                   {'A', 5},
                                                   {'A', 6},
                                                   {'A', 7},
                                                   {'A', 15},
                                                   {'B', 0},
                                                   {'B', 1},
                                                   {'B', 3},
                                                   {'B', 4},
                                                   {'B', 5},
                                                   {'B', 9},
                                                   {'B', 10},
                                                   {'B', 11}}};
constexpr bool same(Pin a, Pin b) {
    return a.port == b.port && a.pin == b.pin;
}
static_assert([] {
    for (const TimerPin& t : kTimerPins) {
        int n = 0;
        for (const Pin& p : kTimerPinSignals)
            n += same(p, t.pin);
        if (n != 1) return false;
    }
    return true;
}());
// USART1's transmit line on the 48-pin package: PA9 in AF1, PB6 in AF0.
constexpr Pin kUsart1TxA{'A', 9};
constexpr Pin kUsart1TxB{'B', 6};
constexpr int kUsart1TxAfA = 1, kUsart1TxAfB = 0;
// The DAC's outputs: channel 1 (the board's analog stage) and channel 2 (no stage behind it).
constexpr Pin kDacOut1{'A', 4};
constexpr Pin kDacOut2{'A', 5};

} // namespace sim::facts
