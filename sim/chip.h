// The generator board: every peripheral model of the STM32F072CB the firmware uses, the panel on
// SPI1, the five keys and the output probes, wired as on the real board; and the harness calls that
// tests and tools use to run the firmware on it.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/dac.h"
#include "sim/dma.h"
#include "sim/flash.h"
#include "sim/gpio.h"
#include "sim/key.h"
#include "sim/panel.h"
#include "sim/probes.h"
#include "sim/rcc.h"
#include "sim/spi.h"
#include "sim/tim.h"

namespace sim {

const char* key_name(Key k);
// Where each key is wired: MENU1 PC13, MENU2 PC14, R (increase) PF1, EN PF0, L (decrease) PC15.
struct KeyPin {
    char port;
    int pin;
};
KeyPin key_pin(Key k);

struct Chip {
    Rcc rcc;
    FlashInterface flash;
    Gpio gpioa, gpiob, gpioc, gpiof;
    Spi spi1;
    Dma dma1;
    Dac dac;
    Timer tim2, tim3, tim17;
    Panel panel;

    Chip();
    Gpio& port(char name);
    DacProbe& dac_probe() { return dac.probe(); }
    PwmProbe& pwm_probe() { return tim2.ch3(); }
    // PB10 carries TIM2 channel 3 only in alternate function 2.
    bool pwm_on_pin() const { return gpiob.mode(10) == Gpio::kAlternate && gpiob.af(10) == 2; }

    // Observers of every pin level change on the four ports (port letter 'A', 'B', 'C' or 'F', pin,
    // new level, tick), called after the board's own wiring has seen the change. The PWM pin's timer
    // output is not a GPIO level change: it is in pwm_probe().
    using PinTrace = std::function<void(char port, int pin, bool level, Tick t)>;
    int add_pin_trace(PinTrace trace); // returns an id for remove_pin_trace
    void remove_pin_trace(int id);

  private:
    void trace_pin(char port, int pin, bool level, Tick t) {
        for (const auto& entry : pin_traces_)
            entry.second(port, pin, level, t);
    }
    std::vector<std::pair<int, PinTrace>> pin_traces_;
    int next_trace_id_ = 1;
};

// The board, built and attached on first use (once per process).
Chip& chip();

// Powers the board on: the firmware's handlers go into the vector table and its main starts on the
// CPU. Virtual time then advances only through run_for / run_until.
void power_on();

// Keys: a pressed key drives its pin high; a released one is left to the pull-down.
void key_down(Key k);
void key_up(Key k);
bool key_is_down(Key k);
// Holds the key for `hold`, then releases it; returns after the release.
void press(Key k, Tick hold = ms(100));

// The firmware is in its fatal stop: spinning with interrupts masked, or stuck in Default_Handler.
bool fatal_stop();

} // namespace sim
