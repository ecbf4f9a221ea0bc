#include "sim/chip.h"

#include "sim/harness.h"

int firmware_main(void);

namespace sim {

const char* key_name(Key k) {
    switch (k) {
    case Key::MENU1:
        return "MENU1";
    case Key::MENU2:
        return "MENU2";
    case Key::R:
        return "R";
    case Key::EN:
        return "EN";
    case Key::L:
        return "L";
    }
    return "?";
}

KeyPin key_pin(Key k) {
    switch (k) {
    case Key::MENU1:
        return {'C', 13};
    case Key::MENU2:
        return {'C', 14};
    case Key::R:
        return {'F', 1};
    case Key::EN:
        return {'F', 0};
    case Key::L:
        return {'C', 15};
    }
    return {'C', 13};
}

Chip::Chip()
    : gpioa("GPIOA", 0x48000000u, &rcc), gpiob("GPIOB", 0x48000400u, &rcc), gpioc("GPIOC", 0x48000800u, &rcc),
      gpiof("GPIOF", 0x48001400u, &rcc), spi1("SPI1", 0x40013000u, &rcc), tim2("TIM2", 0x40000000u, 15, 32),
      tim3("TIM3", 0x40000400u, 16, 16), tim17("TIM17", 0x40014800u, 22, 16) {
    Board& b = board();
    for (Model* m : std::initializer_list<Model*>{&rcc, &flash, &gpioa, &gpiob, &gpioc, &gpiof, &spi1, &dma1,
                                                  &dac, &tim2, &tim3, &tim17})
        b.attach(*m);
    tim2.set_clock_check(&rcc, Rcc::Clock::Tim2);
    tim3.set_clock_check(&rcc, Rcc::Clock::Tim3);
    tim17.set_clock_check(&rcc, Rcc::Clock::Tim17);
    dac.set_clock_check(&rcc, Rcc::Clock::Dac);
    dma1.set_clock_check(&rcc, Rcc::Clock::Dma1);
    connect(tim3, dac, dma1);

    // The panel: data/command on PA15, reset on PB4, bytes from SPI1.
    gpioa.on_change = [this](int pin, bool level, Tick t) {
        if (pin == 15) {
            spi1.flush(t);
            panel.dc_line(level, t);
        }
        trace_pin('A', pin, level, t);
    };
    gpiob.on_change = [this](int pin, bool level, Tick t) {
        if (pin == 4) {
            spi1.flush(t);
            panel.reset_line(level, t);
        }
        trace_pin('B', pin, level, t);
    };
    gpioc.on_change = [this](int pin, bool level, Tick t) { trace_pin('C', pin, level, t); };
    gpiof.on_change = [this](int pin, bool level, Tick t) { trace_pin('F', pin, level, t); };
    spi1.on_clock_idle = [this](bool level, Tick t) { gpiob.set_af_source(3, 0, level, t); };
    spi1.on_bytes = [this](std::span<const LinkByte> bytes) { panel.spi_bytes(bytes); };
    pwm_probe().gate = [this] { return pwm_on_pin(); };
    b.add_sync_hook([this](Tick t) { spi1.flush(t); });
}

Gpio& Chip::port(char name) {
    switch (name) {
    case 'A':
        return gpioa;
    case 'B':
        return gpiob;
    case 'C':
        return gpioc;
    default:
        return gpiof;
    }
}

int Chip::add_pin_trace(PinTrace trace) {
    const int id = next_trace_id_++;
    pin_traces_.emplace_back(id, std::move(trace));
    return id;
}

void Chip::remove_pin_trace(int id) {
    std::erase_if(pin_traces_, [id](const auto& entry) { return entry.first == id; });
}

Chip& chip() {
    static Chip* c = new Chip(); // never destroyed: the CPU thread may outlive main
    return *c;
}

void power_on() {
    chip();
    install_firmware_vectors();
    start_cpu([] { firmware_main(); });
}

void key_down(Key k) {
    KeyPin p = key_pin(k);
    chip().port(p.port).drive(p.pin, true);
}

void key_up(Key k) {
    KeyPin p = key_pin(k);
    chip().port(p.port).drive(p.pin, std::nullopt);
}

bool key_is_down(Key k) {
    KeyPin p = key_pin(k);
    return chip().port(p.port).level(p.pin);
}

void press(Key k, Tick hold) {
    key_down(k);
    run_for(hold);
    key_up(k);
}

bool fatal_stop() {
    return board().masked_spin() || board().in_default_handler();
}

} // namespace sim
