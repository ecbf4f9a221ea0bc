#include "sim/board/board.h"

#include <initializer_list>
#include <string_view>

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
      tim6(machine_, facts::kTim6.name, facts::kTim6.base, irq_of<facts::kTim6>(), 16),
      tim17(machine_, facts::kTim17.name, facts::kTim17.base, irq_of<facts::kTim17>(), 16),
      usart1(machine_, facts::kUsart1.name, facts::kUsart1.base, irq_of<facts::kUsart1>(), &rcc) {
    Bus& bus = machine_.bus();
    for (Model* m : std::initializer_list<Model*>{&rcc, &flash, &gpioa, &gpiob, &gpioc, &gpiof, &spi1, &dma1,
                                                  &dac, &tim2, &tim3, &tim6, &tim17, &usart1})
        bus.attach(*m);
    std::apply([&bus](auto&... m) { (bus.add_fast(m), ...); }, fast_models());
    tim2.set_clock_check(&rcc, Rcc::Clock::Tim2);
    tim3.set_clock_check(&rcc, Rcc::Clock::Tim3);
    tim6.set_clock_check(&rcc, Rcc::Clock::Tim6);
    tim17.set_clock_check(&rcc, Rcc::Clock::Tim17);
    dac.set_clock_check(&rcc, Rcc::Clock::Dac);
    dma1.set_clock_check(&rcc, Rcc::Clock::Dma1);
    connect(tim6, tim3, tim2, dac, dma1);
    usart1.set_dma(&dma1);
    spi1.set_dma(&dma1);
    spi1.set_irq(SPI1_IRQn);
    // USART1's line on both of its TX pins (idle high), and its frames to the listeners.
    gpioa.set_af_source(facts::kUsart1TxA.pin, facts::kUsart1TxAfA, true, 0);
    gpiob.set_af_source(facts::kUsart1TxB.pin, facts::kUsart1TxAfB, true, 0);
    usart1.on_line = [this](bool level, Tick t) {
        gpioa.set_af_source(facts::kUsart1TxA.pin, facts::kUsart1TxAfA, level, t);
        gpiob.set_af_source(facts::kUsart1TxB.pin, facts::kUsart1TxAfB, level, t);
    };
    usart1.on_byte = [this](uint16_t data, Tick, Tick done) {
        for (const auto& entry : uart_listeners_)
            entry.second(data, done);
    };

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
    // MISO: the level its pin is pulled to, the same for every bit of a frame.
    spi1.miso = [this](uint32_t, unsigned bits) { return miso_high_ ? (1u << bits) - 1u : 0u; };

    // The pins that can carry a timer channel: their signals follow the port's configuration, and the
    // channels' segments while they carry them; IDR reads them from there.
    for (std::size_t i = 0; i < pin_signals_.size(); ++i)
        pin_signals_[i].pin = facts::kTimerPinSignals[i];
    for (char p : {'A', 'B'}) {
        Gpio& g = port(p);
        g.on_config = [this, p](Tick t) {
            // Frames received up to this write took MISO's level before it.
            spi1.receive_until(t);
            miso_high_ = miso_pulled_up();
            reroute(p, t);
        };
        g.probed_level = [this, p](int pin, Tick t) { return find_signal(p, pin)->probe.level(t); };
    }
    for (Timer* t : {&tim2, &tim3, &tim17})
        for (int x = 1; x <= t->channels(); ++x) {
            const PwmProbe* channel = &t->channel(x);
            t->channel(x).on_append = [this, channel](const PwmProbe::Segment& seg) {
                for (PinSignal& s : pin_signals_)
                    if (s.source == channel) {
                        const auto& segs = s.probe.segments();
                        s.probe.append(!segs.empty() && seg.start < segs.back().start
                                           ? PwmProbe::continued(seg, segs.back().start)
                                           : seg);
                    }
            };
        }
    machine_.add_sync_hook([this](Tick t) { spi1.flush(t); });
}

void Board::system_reset() {
    machine_.scheduler().catch_up();
    machine_.system().reset();
    rcc.system_reset();
    flash.reset();
    for (Gpio* g : {&gpioa, &gpiob, &gpioc, &gpiof})
        g->reset();
    spi1.reset();
    miso_high_ = miso_pulled_up();
    dma1.reset();
    dac.reset();
    for (Timer* t : {&tim2, &tim3, &tim6, &tim17})
        t->reset();
    usart1.reset();
}

bool Board::miso_pulled_up() const {
    for (const facts::Pin pin : {facts::kSpi1MisoA, facts::kSpi1MisoB}) {
        const Gpio& g = port(pin.port);
        if (g.mode(pin.pin) == Gpio::kAlternate && g.af(pin.pin) == facts::kSpi1MisoAf &&
            g.pull(pin.pin) == Gpio::kPullUp)
            return true;
    }
    return false;
}

int Board::add_uart_listener(UartListener listener) {
    const int id = next_trace_id_++;
    uart_listeners_.emplace_back(id, std::move(listener));
    return id;
}

void Board::remove_uart_listener(int id) {
    std::erase_if(uart_listeners_, [id](const auto& entry) { return entry.first == id; });
}

bool Board::uart_on_pin() const {
    return (gpioa.mode(facts::kUsart1TxA.pin) == Gpio::kAlternate &&
            gpioa.af(facts::kUsart1TxA.pin) == facts::kUsart1TxAfA) ||
           (gpiob.mode(facts::kUsart1TxB.pin) == Gpio::kAlternate &&
            gpiob.af(facts::kUsart1TxB.pin) == facts::kUsart1TxAfB);
}

Timer& Board::timer(const char* name) {
    const std::string_view n(name);
    if (n == "TIM2") return tim2;
    if (n == "TIM3") return tim3;
    if (n == "TIM6") return tim6;
    if (n == "TIM17") return tim17;
    fatal(std::string("board: no timer ") + name + " on this board");
}

Board::PinSignal* Board::find_signal(char port, int pin) {
    for (PinSignal& s : pin_signals_)
        if (s.pin.port == port && s.pin.pin == pin) return &s;
    return nullptr;
}

PwmProbe& Board::pin_signal(facts::Pin pin) {
    PinSignal* s = find_signal(pin.port, pin.pin);
    if (!s) fatal(std::string("board: P") + pin.port + std::to_string(pin.pin) + " carries no timer channel");
    return s->probe;
}

const facts::TimerPin* Board::pin_channel(facts::Pin pin) const {
    const Gpio& g = port(pin.port);
    if (g.mode(pin.pin) != Gpio::kAlternate) return nullptr;
    for (const facts::TimerPin& t : facts::kTimerPins)
        if (facts::same(t.pin, pin) && g.af(pin.pin) == static_cast<uint32_t>(t.af)) return &t;
    return nullptr;
}

// The channel output a pin shows: in its alternate function, push-pull or open drain let go to a
// high level by the pull (an open drain without one floats: it reads low).
const PwmProbe* Board::routed(facts::Pin pin) const {
    const facts::TimerPin* t = pin_channel(pin);
    if (!t) return nullptr;
    const Gpio& g = port(pin.port);
    if (g.open_drain(pin.pin) && !g.released_level(pin.pin)) return nullptr;
    return &const_cast<Board*>(this)->timer(t->timer).channel(t->channel);
}

void Board::reroute(char p, Tick t) {
    Gpio& g = port(p);
    uint16_t probed = 0;
    for (PinSignal& s : pin_signals_) {
        if (s.pin.port != p) continue;
        const PwmProbe* source = routed(s.pin);
        if (source) probed |= static_cast<uint16_t>(1u << s.pin.pin);
        if (source == s.source) continue;
        uint16_t& recording = recording_[p == 'A' ? 0 : 1];
        const auto bit = static_cast<uint16_t>(1u << s.pin.pin);
        if (!source && !(recording & bit)) continue; // (no history yet: nothing to record)
        recording |= bit;
        s.source = source;
        if (source && !source->segments().empty())
            s.probe.append(PwmProbe::continued(source->segments().back(), t));
        else
            s.probe.append(PwmProbe::constant(t, source ? false : g.level(s.pin.pin)));
    }
    g.set_probed(probed);
}

// A GPIO level change of a pin that carries no channel now is its signal's.
void Board::signal_level(char port, int pin, bool level, Tick t) {
    if ((port != 'A' && port != 'B') || !((recording_[port == 'A' ? 0 : 1] >> pin) & 1u)) return;
    PinSignal* s = find_signal(port, pin);
    if (s && !s->source) s->probe.append(PwmProbe::constant(t, level));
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
