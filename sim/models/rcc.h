// Model of the reset and clock controller: the internal 8 MHz and 48 MHz oscillators, the PLL (from
// HSI / 2, HSI / PREDIV or HSI48 / PREDIV), the system clock switch with the AHB and APB dividers, the
// peripheral clock enables, USART1's clock selection and the reset flags.
//
// Time runs in ticks of 1/48 MHz, so every clock must be 48 MHz divided by a whole number: a setting
// that makes HCLK or PCLK another frequency (or the PLL run above 48 MHz, out of the chip's range) is
// refused. The external oscillators (HSE, LSE), the 14 MHz one, the clock output MCO, the clock
// interrupts and the peripheral reset registers are refused too.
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
        Usart1 = 0x10E,
        Tim17 = 0x112,
        Tim2 = 0x200,
        Tim3 = 0x201,
        Tim6 = 0x204,
        Pwr = 0x21C,
        Dac = 0x21D,
    };
    enum class SysClk : uint8_t { Hsi = 0, Pll = 2, Hsi48 = 3 };

    // Start-up time of the 48 MHz oscillator, from HSI48ON to HSI48RDY (datasheet: a few microseconds).
    static constexpr Tick kHsi48StartUp = us(5);
    // Lock time of the PLL, from PLLON to PLLRDY (the datasheet's maximum).
    static constexpr Tick kPllLock = us(200);

    Rcc(Machine& machine, const char* name, uint32_t base);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void on_event(Tick t) override;
    // A system reset: the registers as after it, the clocks back to HSI; the reset flags say why.
    void system_reset();

    // The enable register word and bit of a clock, for models that check it on every access.
    const uint32_t* enable_word(Clock c) const { return &enr_[static_cast<uint16_t>(c) >> 8]; }
    static uint32_t enable_mask(Clock c) { return 1u << (static_cast<uint16_t>(c) & 0xFFu); }
    bool clock_on(Clock c) const {
        const uint32_t reg = static_cast<uint16_t>(c) >> 8, bit = static_cast<uint16_t>(c) & 0xFFu;
        return (enr_[reg] >> bit) & 1u;
    }
    SysClk system_clock() const { return sws_; }
    bool hsi48_ready() const { return hsi48_ready_; }
    bool pll_ready() const { return pll_ready_; }
    // USART1's kernel clock in ticks a cycle (CFGR3 USART1SW: PCLK, SYSCLK or HSI).
    Tick usart1_clock_ticks() const;

    // Fault injection: the 48 MHz oscillator never becomes ready.
    void set_hsi48_never_ready(bool never) { hsi48_never_ready_ = never; }

  private:
    uint32_t cfgr() const;
    void switch_to(SysClk s);
    void apply_clocks(uint32_t off); // HCLK and PCLK from the clock tree as set
    uint32_t sysclk_hz(SysClk s) const;
    uint32_t pll_hz() const;
    void schedule_next();

    uint32_t cr_ = 0x00000083u;  // HSION, HSIRDY, HSITRIM = 16
    uint32_t cr2_ = 0x00000080u; // HSI14TRIM = 16; the 48 MHz oscillator is off
    uint32_t cfgr_rest_ = 0;     // HPRE, PPRE, PLLSRC, PLLMUL
    uint32_t cfgr2_ = 0, cfgr3_ = 0;
    SysClk sw_ = SysClk::Hsi, sws_ = SysClk::Hsi;
    bool hsi48_on_ = false, hsi48_ready_ = false, hsi48_never_ready_ = false;
    bool pll_on_ = false, pll_ready_ = false;
    Tick hsi48_ready_at_ = kNever, pll_ready_at_ = kNever;
    uint32_t enr_[3] = {0x00000014u, 0, 0}; // AHBENR resets with SRAM and flash interface clocks on
    uint32_t csr_flags_ = 0x0C000000u;      // PORRSTF and PINRSTF: a power-on reset
};

} // namespace sim
