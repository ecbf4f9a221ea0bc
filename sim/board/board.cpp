#include "sim/board/board.h"

#include <initializer_list>

namespace sim {

namespace {
template <const facts::Peripheral& P> constexpr int irq_of() {
    static_assert(P.irq >= 0, "the peripheral raises an interrupt of its own");
    return P.irq;
}
static_assert(facts::kPanelDc.port == 'A' && facts::kPanelReset.port == 'B' && facts::kSpi1Sck.port == 'B' &&
              facts::kPwmPin.port == 'B');
} // namespace

Board::Board()
    : rcc(machine_, facts::kRcc.name, facts::kRcc.base),
      flash(machine_, facts::kFlashInterface.name, facts::kFlashInterface.base),
      gpioa(machine_, facts::kGpioA.name, facts::kGpioA.base, &rcc),
      gpiob(machine_, facts::kGpioB.name, facts::kGpioB.base, &rcc),
      gpioc(machine_, facts::kGpioC.name, facts::kGpioC.base, &rcc),
      gpiof(machine_, facts::kGpioF.name, facts::kGpioF.base, &rcc),
      spi1(machine_, facts::kSpi1.name, facts::kSpi1.base, &rcc),
      dma1(machine_, facts::kDma1.name, facts::kDma1.base),
      dac(machine_, facts::kDac.name, facts::kDac.base, irq_of<facts::kDac>()),
      tim2(machine_, facts::kTim2.name, facts::kTim2.base, irq_of<facts::kTim2>(), 32),
      tim3(machine_, facts::kTim3.name, facts::kTim3.base, irq_of<facts::kTim3>(), 16),
      tim17(machine_, facts::kTim17.name, facts::kTim17.base, irq_of<facts::kTim17>(), 16) {
    Bus& bus = machine_.bus();
    for (Model* m : std::initializer_list<Model*>{&rcc, &flash, &gpioa, &gpiob, &gpioc, &gpiof, &spi1, &dma1,
                                                  &dac, &tim2, &tim3, &tim17})
        bus.attach(*m);
    std::apply([&bus](auto&... m) { (bus.add_fast(m), ...); }, fast_models());
    tim2.set_clock_check(&rcc, Rcc::Clock::Tim2);
    tim3.set_clock_check(&rcc, Rcc::Clock::Tim3);
    tim17.set_clock_check(&rcc, Rcc::Clock::Tim17);
    dac.set_clock_check(&rcc, Rcc::Clock::Dac);
    dma1.set_clock_check(&rcc, Rcc::Clock::Dma1);
    connect(tim3, dac, dma1);

    // The panel: data/command and reset lines, bytes from SPI1.
    gpioa.on_change = [this](int pin, bool level, Tick t) {
        if (pin == facts::kPanelDc.pin) {
            spi1.flush(t);
            panel.dc_line(level, t);
        }
        trace_pin('A', pin, level, t);
    };
    gpiob.on_change = [this](int pin, bool level, Tick t) {
        if (pin == facts::kPanelReset.pin) {
            spi1.flush(t);
            panel.reset_line(level, t);
        }
        trace_pin('B', pin, level, t);
    };
    gpioc.on_change = [this](int pin, bool level, Tick t) { trace_pin('C', pin, level, t); };
    gpiof.on_change = [this](int pin, bool level, Tick t) { trace_pin('F', pin, level, t); };
    spi1.on_clock_idle = [this](bool level, Tick t) {
        gpiob.set_af_source(facts::kSpi1Sck.pin, 0, level, t);
    };
    spi1.on_bytes = [this](std::span<const LinkByte> bytes) { panel.spi_bytes(bytes); };
    pwm_probe().gate = [this] { return pwm_on_pin(); };
    machine_.add_sync_hook([this](Tick t) { spi1.flush(t); });
}

Gpio& Board::port(char name) {
    switch (name) {
    case 'A':
        return gpioa;
    case 'B':
        return gpiob;
    case 'C':
        return gpioc;
    case 'F':
        return gpiof;
    default:
        fatal(std::string("board: no GPIO port ") + name + " on this board (ports A, B, C and F)");
    }
}

void Board::key_down(Key k) {
    const facts::Pin p = facts::key(k).pin;
    port(p.port).drive(p.pin, true);
}

void Board::key_up(Key k) {
    const facts::Pin p = facts::key(k).pin;
    port(p.port).drive(p.pin, std::nullopt);
}

bool Board::key_is_down(Key k) const {
    const facts::Pin p = facts::key(k).pin;
    return port(p.port).level(p.pin);
}

int Board::add_pin_trace(PinTrace trace) {
    const int id = next_trace_id_++;
    pin_traces_.emplace_back(id, std::move(trace));
    return id;
}

void Board::remove_pin_trace(int id) {
    std::erase_if(pin_traces_, [id](const auto& entry) { return entry.first == id; });
}

} // namespace sim
