// The generator board: a machine with every peripheral model of the STM32F072CB the firmware uses, the
// panel on SPI1, the five keys and the output probes, wired as on the real board (sim/board/board_facts.h).
// A board can be created and destroyed any number of times in a process; the CPU that runs on it is
// chosen by the caller (sim/firmware/host_cpu.h for the host-compiled firmware, emu/ for the chip image).
#pragma once
#include <array>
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
#include "sim/models/usart.h"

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
    Timer tim2, tim3, tim6, tim17;
    Usart usart1;
    Panel panel;

    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Machine& machine() { return machine_; }
    const Machine& machine() const { return machine_; }
    // The models whose fast registers every CPU path tests first, in that order: the panel link's data
    // path (SPI1 SR and DR, the data/command port's ODR and BSRR, met for every pixel).
    auto fast_models() { return std::tie(spi1, gpioa); }
    // A system reset: the system block and every peripheral as after a power-on reset (the reset flags
    // say it was a software one). The panel, the keys and the probes' history stay, as on a board.
    void system_reset();

    // The port with this letter ('A', 'B', 'C' or 'F'); stops the run for any other.
    Gpio& port(char name);
    const Gpio& port(char name) const { return const_cast<Board*>(this)->port(name); }
    DacProbe& dac_probe() { return dac.probe(); }
    const DacProbe& dac_probe() const { return dac.probe(); }
    // The PWM output, PB10: its pin signal.
    PwmProbe& pwm_probe() { return pin_signal(facts::kPwmPin); }
    const PwmProbe& pwm_probe() const { return const_cast<Board*>(this)->pin_signal(facts::kPwmPin); }
    // The level over time of a pin that can carry a timer channel (facts::kTimerPinSignals): the
    // channel's output while the pin is in that alternate function, the pin's GPIO level otherwise.
    // Stops the run for any other pin.
    PwmProbe& pin_signal(facts::Pin pin);
    const PwmProbe& pin_signal(facts::Pin pin) const { return const_cast<Board*>(this)->pin_signal(pin); }
    // The timer channel the pin carries now, if any.
    const facts::TimerPin* pin_channel(facts::Pin pin) const;
    Timer& timer(const char* name);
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
    // new level, tick), called after the board's own wiring has seen the change. A timer channel's output
    // on its pin is not a GPIO level change: it is in pin_signal().
    using PinTrace = std::function<void(char port, int pin, bool level, Tick t)>;
    int add_pin_trace(PinTrace trace); // returns an id for remove_pin_trace
    void remove_pin_trace(int id);
    // Observers of USART1's transmitted frames (data bits, the time the last stop bit left).
    using UartListener = std::function<void(uint16_t data, Tick t)>;
    int add_uart_listener(UartListener listener); // returns an id for remove_uart_listener
    void remove_uart_listener(int id);
    // USART1's TX pin (PA9 in AF1 or PB6 in AF0) carries the transmitter's line now.
    bool uart_on_pin() const;

  private:
    void trace_pin(char port, int pin, bool level, Tick t) {
        signal_level(port, pin, level, t);
        for (const auto& entry : pin_traces_)
            entry.second(port, pin, level, t);
    }
    struct PinSignal {
        facts::Pin pin{};
        PwmProbe probe;
        const PwmProbe* source = nullptr; // the channel it carries now
    };
    PinSignal* find_signal(char port, int pin);
    const PwmProbe* routed(facts::Pin pin) const;
    void reroute(char port, Tick t);
    // MISO's level: high while a pin in SPI1's MISO function has its pull-up on (no device drives it).
    bool miso_pulled_up() const;
    bool miso_high_ = false; // as of the last configuration write of ports A and B
    void signal_level(char port, int pin, bool level, Tick t);
    std::array<PinSignal, facts::kTimerPinSignals.size()> pin_signals_;
    // The pins of ports A and B whose signal follows their GPIO level when they carry no channel: the
    // PWM output always, another pin once it has carried a channel (so that a panel line that could
    // carry one, and never does, keeps no history of its every change).
    uint16_t recording_[2] = {0, static_cast<uint16_t>(1u << facts::kPwmPin.pin)};
    std::vector<std::pair<int, PinTrace>> pin_traces_;
    std::vector<std::pair<int, UartListener>> uart_listeners_;
    int next_trace_id_ = 1;
};

} // namespace sim
