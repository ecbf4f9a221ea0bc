// The generator board: a machine with every peripheral model of the STM32F072CB the firmware uses, the
// panel on SPI1, the five keys and the output probes, wired as on the real board (sim/board_facts.h).
// A board can be created and destroyed any number of times in a process; the CPU that runs on it is
// chosen by the caller (sim/firmware/host_cpu.h for the host-compiled firmware, emu/ for the chip image).
#pragma once
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/board/board_facts.h"
#include "sim/models/dac.h"
#include "sim/models/dma.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/board/key.h"
#include "sim/machine/machine.h"
#include "sim/models/panel.h"
#include "sim/models/probes.h"
#include "sim/models/rcc.h"
#include "sim/models/spi.h"
#include "sim/models/tim.h"

namespace sim {

class Board {
    Machine machine_; // first: the models are built on it

  public:
    Rcc rcc;
    FlashInterface flash;
    Gpio gpioa, gpiob, gpioc, gpiof;
    Spi spi1;
    Dma dma1;
    Dac dac;
    Timer tim2, tim3, tim17;
    Panel panel;

    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Machine& machine() { return machine_; }
    const Machine& machine() const { return machine_; }
    // The models whose fast registers every CPU path tests first, in that order: the panel link's data
    // path (SPI1 SR and DR, the data/command port's ODR and BSRR, met for every pixel).
    auto fast_models() { return std::tie(spi1, gpioa); }

    // The port with this letter ('A', 'B', 'C' or 'F'); stops the run for any other.
    Gpio& port(char name);
    const Gpio& port(char name) const { return const_cast<Board*>(this)->port(name); }
    DacProbe& dac_probe() { return dac.probe(); }
    const DacProbe& dac_probe() const { return dac.probe(); }
    PwmProbe& pwm_probe() { return tim2.ch3(); }
    const PwmProbe& pwm_probe() const { return tim2.ch3(); }
    // PB10 carries TIM2 channel 3 only in alternate function 2.
    bool pwm_on_pin() const {
        return gpiob.mode(facts::kPwmPin.pin) == Gpio::kAlternate &&
               gpiob.af(facts::kPwmPin.pin) == facts::kPwmPinAf;
    }

    // Keys: a pressed key drives its pin high; a released one is left to the pull-down.
    void key_down(Key k);
    void key_up(Key k);
    bool key_is_down(Key k) const;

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

} // namespace sim
