#include "sim/models/rcc.h"

#include <cstdio>

#include "stm32f072xb.h"

namespace sim {

namespace {

constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C, kCr2 = 0x34;

// Enable bits of the peripherals on this board, per register (AHBENR, APB2ENR, APB1ENR).
constexpr uint32_t kEnableMask[3] = {
    RCC_AHBENR_DMAEN | RCC_AHBENR_SRAMEN | RCC_AHBENR_FLITFEN | RCC_AHBENR_GPIOAEN | RCC_AHBENR_GPIOBEN |
        RCC_AHBENR_GPIOCEN | RCC_AHBENR_GPIOFEN,
    RCC_APB2ENR_SYSCFGEN | RCC_APB2ENR_SPI1EN | RCC_APB2ENR_TIM17EN,
    RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_PWREN | RCC_APB1ENR_DACEN,
};
constexpr const char* kEnableName[3] = {"AHBENR", "APB2ENR", "APB1ENR"};

} // namespace

Rcc::Rcc(Machine& machine, const char* name, uint32_t base) : Model(machine, name, base, 0x400) {}

uint32_t Rcc::cfgr() const {
    return cfgr_rest_ | static_cast<uint32_t>(sw_) | (static_cast<uint32_t>(sws_) << RCC_CFGR_SWS_Pos);
}

uint32_t Rcc::read(uint32_t off) {
    switch (off) {
    case kCr:
        return cr_;
    case kCfgr:
        return cfgr();
    case kCr2: {
        uint32_t v = cr2_ | (hsi48_on_ ? RCC_CR2_HSI48ON : 0u) | (hsi48_ready_ ? RCC_CR2_HSI48RDY : 0u);
        // A poll of HSI48RDY jumps to the moment the oscillator is ready.
        if (hsi48_on_ && !hsi48_ready_ && hsi48_ready_at_ != kNever && machine().on_cpu())
            machine().wait_until(hsi48_ready_at_);
        return v;
    }
    case kAhbenr:
        return enr_[0];
    case kApb2enr:
        return enr_[1];
    case kApb1enr:
        return enr_[2];
    default:
        unsupported(off, "read of an unmodelled RCC register");
    }
}

void Rcc::write(uint32_t off, uint32_t v) {
    switch (off) {
    case kCr:
        if (!(v & RCC_CR_HSION)) unsupported(off, "CR: HSION cleared (the 8 MHz oscillator stays on)");
        if (v & (RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_CSSON | RCC_CR_PLLON))
            unsupported(off, "CR: HSEON/HSEBYP/CSSON/PLLON (external oscillator and PLL are not modelled)");
        cr_ = (cr_ & ~RCC_CR_HSITRIM) | (v & RCC_CR_HSITRIM);
        return;
    case kCfgr: {
        if (v & ~(RCC_CFGR_SW | RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE))
            unsupported(off, "CFGR: PLL, MCO and ADC prescaler fields are not modelled");
        // HPRE 0xxx and PPRE 0xx divide by 1; every other setting divides.
        if (v & (8u << RCC_CFGR_HPRE_Pos)) unsupported(off, "CFGR: HPRE other than /1");
        if (v & (4u << RCC_CFGR_PPRE_Pos)) unsupported(off, "CFGR: PPRE other than /1");
        const uint32_t sw = v & RCC_CFGR_SW;
        if (sw != RCC_CFGR_SW_HSI && sw != RCC_CFGR_SW_HSI48)
            unsupported(off, "CFGR: SW selects HSE or PLL (only HSI and HSI48 are modelled)");
        cfgr_rest_ = v & (RCC_CFGR_HPRE | RCC_CFGR_PPRE);
        sw_ = static_cast<SysClk>(sw);
        // The switch completes once the selected oscillator is ready; SWS follows then.
        if (sw_ == SysClk::Hsi)
            switch_to(SysClk::Hsi);
        else if (hsi48_ready_)
            switch_to(SysClk::Hsi48);
        return;
    }
    case kCr2: {
        if (v & (RCC_CR2_HSI14ON | RCC_CR2_HSI14DIS))
            unsupported(off, "CR2: HSI14ON/HSI14DIS (the 14 MHz oscillator is not modelled)");
        cr2_ = (cr2_ & ~RCC_CR2_HSI14TRIM) | (v & RCC_CR2_HSI14TRIM);
        const bool on = v & RCC_CR2_HSI48ON;
        if (on && !hsi48_on_) {
            hsi48_on_ = true;
            if (!hsi48_never_ready_) {
                hsi48_ready_at_ = machine().now() + kHsi48StartUp;
                schedule(hsi48_ready_at_);
            }
        } else if (!on && hsi48_on_) {
            if (sws_ == SysClk::Hsi48 || sw_ == SysClk::Hsi48)
                unsupported(off, "CR2: HSI48ON cleared while HSI48 is the selected system clock");
            hsi48_on_ = hsi48_ready_ = false;
            hsi48_ready_at_ = kNever;
            schedule(kNever);
        }
        return;
    }
    case kAhbenr:
    case kApb2enr:
    case kApb1enr: {
        const int r = off == kAhbenr ? 0 : off == kApb2enr ? 1 : 2;
        if (v & ~kEnableMask[r]) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s: enable bits 0x%08X of peripherals that are not modelled",
                          kEnableName[r], v & ~kEnableMask[r]);
            unsupported(off, buf);
        }
        const bool changed = enr_[r] != v;
        enr_[r] = v;
        if (changed) machine().bus().refresh_fast_paths();
        return;
    }
    default:
        unsupported(off, "write of an unmodelled RCC register");
    }
}

void Rcc::on_event(Tick) {
    hsi48_ready_ = true;
    hsi48_ready_at_ = kNever;
    if (sw_ == SysClk::Hsi48) switch_to(SysClk::Hsi48);
}

void Rcc::switch_to(SysClk s) {
    if (sws_ == s) return;
    sws_ = s;
    // Both dividers are /1: core and peripheral clock run at the oscillator's frequency.
    if (s == SysClk::Hsi48)
        machine().set_clocks(1, 1);
    else
        machine().set_clocks(6, 6);
}

} // namespace sim
