// Model of the reset and clock controller: the internal 8 MHz and 48 MHz oscillators, the system clock
// switch with its bus dividers, and the peripheral clock enables.
#pragma once
#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

class Rcc final : public Model {
  public:
    // Peripheral clocks this board has: the enable register (0 AHBENR, 1 APB2ENR, 2 APB1ENR) in the
    // high byte, the enable bit in the low byte.
    enum class Clock : uint16_t {
        Dma1 = 0x000,
        Sram = 0x002,
        Flitf = 0x004,
        GpioA = 0x011,
        GpioB = 0x012,
        GpioC = 0x013,
        GpioF = 0x016,
        Syscfg = 0x100,
        Spi1 = 0x10C,
        Tim17 = 0x112,
        Tim2 = 0x200,
        Tim3 = 0x201,
        Pwr = 0x21C,
        Dac = 0x21D,
    };
    enum class SysClk : uint8_t { Hsi = 0, Hsi48 = 3 };

    // Start-up time of the 48 MHz oscillator, from HSI48ON to HSI48RDY (datasheet: a few microseconds).
    static constexpr Tick kHsi48StartUp = us(5);

    Rcc(Machine& machine, const char* name, uint32_t base);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void on_event(Tick t) override;

    // The enable register word and bit of a clock, for models that check it on every access.
    const uint32_t* enable_word(Clock c) const { return &enr_[static_cast<uint16_t>(c) >> 8]; }
    static uint32_t enable_mask(Clock c) { return 1u << (static_cast<uint16_t>(c) & 0xFFu); }
    bool clock_on(Clock c) const {
        const uint32_t reg = static_cast<uint16_t>(c) >> 8, bit = static_cast<uint16_t>(c) & 0xFFu;
        return (enr_[reg] >> bit) & 1u;
    }
    SysClk system_clock() const { return sws_; }
    bool hsi48_ready() const { return hsi48_ready_; }

    // Fault injection: the 48 MHz oscillator never becomes ready.
    void set_hsi48_never_ready(bool never) { hsi48_never_ready_ = never; }

  private:
    uint32_t cfgr() const;
    void switch_to(SysClk s);

    uint32_t cr_ = 0x00000083u;  // HSION, HSIRDY, HSITRIM = 16
    uint32_t cr2_ = 0x00000080u; // HSI14TRIM = 16; the 48 MHz oscillator is off
    uint32_t cfgr_rest_ = 0;     // HPRE and PPRE (only /1 is accepted)
    SysClk sw_ = SysClk::Hsi, sws_ = SysClk::Hsi;
    bool hsi48_on_ = false, hsi48_ready_ = false, hsi48_never_ready_ = false;
    Tick hsi48_ready_at_ = kNever;
    uint32_t enr_[3] = {0x00000014u, 0, 0}; // AHBENR resets with SRAM and flash interface clocks on
};

} // namespace sim
