#include "sim/models/rcc.h"

#include <algorithm>
#include <cstdio>

#include "stm32f072xb.h"

namespace sim {

namespace {

constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2rstr = 0x0C, kApb1rstr = 0x10, kAhbenr = 0x14,
                   kApb2enr = 0x18, kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24, kAhbrstr = 0x28,
                   kCfgr2 = 0x2C, kCfgr3 = 0x30, kCr2 = 0x34;

// Enable bits of the peripherals on this board, per register (AHBENR, APB2ENR, APB1ENR).
constexpr uint32_t kEnableMask[3] = {
    RCC_AHBENR_DMAEN | RCC_AHBENR_SRAMEN | RCC_AHBENR_FLITFEN | RCC_AHBENR_GPIOAEN | RCC_AHBENR_GPIOBEN |
        RCC_AHBENR_GPIOCEN | RCC_AHBENR_GPIOFEN,
    RCC_APB2ENR_SYSCFGEN | RCC_APB2ENR_SPI1EN | RCC_APB2ENR_USART1EN | RCC_APB2ENR_TIM17EN,
    RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM6EN | RCC_APB1ENR_PWREN | RCC_APB1ENR_DACEN,
};
constexpr const char* kEnableName[3] = {"AHBENR", "APB2ENR", "APB1ENR"};

constexpr uint32_t kHsiHz = 8'000'000, kHsi48Hz = 48'000'000;
constexpr uint32_t kPllXtpre = 1u << 17; // CFGR's copy of PREDIV[0]
constexpr uint32_t kCsrRmvf = 1u << 24, kCsrPinRstf = 1u << 26, kCsrSftRstf = 1u << 28;
constexpr uint32_t kUsart1Sw = 3u; // CFGR3

uint32_t hpre_divider(uint32_t cfgr) {
    const uint32_t h = (cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
    if (h < 8) return 1;
    constexpr uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return kDiv[h - 8];
}

uint32_t ppre_divider(uint32_t cfgr) {
    const uint32_t p = (cfgr & RCC_CFGR_PPRE) >> RCC_CFGR_PPRE_Pos;
    return p < 4 ? 1 : 2u << (p - 4);
}

} // namespace

Rcc::Rcc(Machine& machine, const char* name, uint32_t base) : Model(machine, name, base, 0x400) {}

void Rcc::system_reset() {
    cr_ = 0x00000083u;
    cr2_ = 0x00000080u;
    cfgr_rest_ = cfgr2_ = cfgr3_ = 0;
    sw_ = SysClk::Hsi;
    hsi48_on_ = hsi48_ready_ = false;
    pll_on_ = pll_ready_ = false;
    hsi48_ready_at_ = pll_ready_at_ = kNever;
    schedule(kNever);
    enr_[0] = 0x00000014u;
    enr_[1] = enr_[2] = 0;
    csr_flags_ |= kCsrSftRstf | kCsrPinRstf; // the reset drives NRST too
    sws_ = SysClk::Hsi;
    apply_clocks(kCfgr);
    machine().bus().refresh_fast_paths();
}

uint32_t Rcc::cfgr() const {
    return cfgr_rest_ | ((cfgr2_ & 1u) ? kPllXtpre : 0u) | static_cast<uint32_t>(sw_) |
           (static_cast<uint32_t>(sws_) << RCC_CFGR_SWS_Pos);
}

uint32_t Rcc::pll_hz() const {
    const uint32_t src = (cfgr_rest_ & RCC_CFGR_PLLSRC) >> RCC_CFGR_PLLSRC_Pos;
    const uint32_t mul = std::min<uint32_t>(((cfgr_rest_ & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2, 16);
    const uint32_t prediv = (cfgr2_ & RCC_CFGR2_PREDIV) + 1;
    const uint64_t in = src == 0 ? kHsiHz / 2 : src == 1 ? kHsiHz / prediv : kHsi48Hz / prediv;
    return static_cast<uint32_t>(in * mul);
}

uint32_t Rcc::sysclk_hz(SysClk s) const {
    return s == SysClk::Hsi ? kHsiHz : s == SysClk::Hsi48 ? kHsi48Hz : pll_hz();
}

Tick Rcc::usart1_clock_ticks() const {
    switch (cfgr3_ & kUsart1Sw) {
    case 1: // SYSCLK
        return kTicksPerSecond / sysclk_hz(sws_);
    case 3: // HSI
        return kTicksPerSecond / kHsiHz;
    default: // PCLK
        return machine().pclk_ticks();
    }
}

// HCLK = SYSCLK / HPRE, PCLK = HCLK / PPRE, each a whole number of ticks.
void Rcc::apply_clocks(uint32_t off) {
    const uint64_t sys = sysclk_hz(sws_);
    const uint64_t hclk = sys / hpre_divider(cfgr_rest_), pclk = hclk / ppre_divider(cfgr_rest_);
    if (sys % hpre_divider(cfgr_rest_) || hclk % ppre_divider(cfgr_rest_) || kTicksPerSecond % hclk ||
        kTicksPerSecond % pclk) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "CFGR: HCLK %llu Hz, PCLK %llu Hz: only 48 MHz divided by a whole number is modelled",
                      static_cast<unsigned long long>(hclk), static_cast<unsigned long long>(pclk));
        unsupported(off, buf);
    }
    const Tick h = kTicksPerSecond / hclk, p = kTicksPerSecond / pclk;
    if (h != machine().cycle_ticks() || p != machine().pclk_ticks()) machine().set_clocks(h, p);
}

uint32_t Rcc::read(uint32_t off) {
    switch (off) {
    case kCr: {
        const uint32_t v = cr_ | (pll_on_ ? RCC_CR_PLLON : 0u) | (pll_ready_ ? RCC_CR_PLLRDY : 0u);
        // A poll of PLLRDY jumps to the moment the PLL locks.
        if (pll_on_ && !pll_ready_ && pll_ready_at_ != kNever && machine().on_cpu())
            machine().wait_until(pll_ready_at_);
        return v;
    }
    case kCfgr:
        return cfgr();
    case kCfgr2:
        return cfgr2_;
    case kCfgr3:
        return cfgr3_;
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
    case kCsr:
        return csr_flags_;
    case kCir:
    case kApb2rstr:
    case kApb1rstr:
    case kAhbrstr:
        return 0; // no clock interrupt ever flagged; the peripheral resets are not held
    default:
        unsupported(off, "read of an unmodelled RCC register");
    }
}

void Rcc::write(uint32_t off, uint32_t v) {
    switch (off) {
    case kCr: {
        if (!(v & RCC_CR_HSION)) unsupported(off, "CR: HSION cleared (the 8 MHz oscillator stays on)");
        if (v & (RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_CSSON))
            unsupported(off, "CR: HSEON/HSEBYP/CSSON (the external oscillator is not modelled)");
        cr_ = (cr_ & ~RCC_CR_HSITRIM) | (v & RCC_CR_HSITRIM);
        const bool on = v & RCC_CR_PLLON;
        if (on && !pll_on_) {
            if (pll_hz() > kHsi48Hz) unsupported(off, "CR: PLLON with the PLL set above 48 MHz");
            const uint32_t src = (cfgr_rest_ & RCC_CFGR_PLLSRC) >> RCC_CFGR_PLLSRC_Pos;
            if (src == 3 && !hsi48_ready_) unsupported(off, "CR: PLLON from HSI48 while HSI48 is not ready");
            pll_on_ = true;
            pll_ready_at_ = machine().now() + kPllLock;
        } else if (!on && pll_on_) {
            if (sws_ == SysClk::Pll || sw_ == SysClk::Pll)
                unsupported(off, "CR: PLLON cleared while the PLL is the selected system clock");
            pll_on_ = pll_ready_ = false;
            pll_ready_at_ = kNever;
        }
        schedule_next();
        return;
    }
    case kCfgr: {
        constexpr uint32_t kModelled = RCC_CFGR_SW | RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE |
                                       RCC_CFGR_PLLSRC | kPllXtpre | RCC_CFGR_PLLMUL;
        if (v & ~kModelled) unsupported(off, "CFGR: MCO, MCOPRE, PLLNODIV and ADCPRE are not modelled");
        const uint32_t sw = v & RCC_CFGR_SW;
        if (sw == RCC_CFGR_SW_HSE)
            unsupported(off, "CFGR: SW selects HSE (the external oscillator is not modelled)");
        const uint32_t pll_bits = RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL | kPllXtpre;
        const uint32_t old_pll = cfgr_rest_ | ((cfgr2_ & 1u) ? kPllXtpre : 0u);
        if (pll_on_ && ((v ^ old_pll) & pll_bits))
            unsupported(off, "CFGR: PLLSRC/PLLMUL changed while the PLL is on");
        if ((v & RCC_CFGR_PLLSRC) == RCC_CFGR_PLLSRC_HSE_PREDIV)
            unsupported(off, "CFGR: PLLSRC selects HSE (the external oscillator is not modelled)");
        cfgr_rest_ = v & (RCC_CFGR_HPRE | RCC_CFGR_PPRE | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL);
        cfgr2_ = (cfgr2_ & ~1u) | ((v & kPllXtpre) ? 1u : 0u);
        sw_ = static_cast<SysClk>(sw);
        // The switch completes once the selected oscillator is ready; SWS follows then.
        if (sw_ == SysClk::Hsi || (sw_ == SysClk::Hsi48 && hsi48_ready_) ||
            (sw_ == SysClk::Pll && pll_ready_))
            switch_to(sw_);
        apply_clocks(off);
        return;
    }
    case kCfgr2:
        if (v & ~RCC_CFGR2_PREDIV) unsupported(off, "CFGR2: reserved bits");
        if (pll_on_ && v != cfgr2_) unsupported(off, "CFGR2: PREDIV changed while the PLL is on");
        cfgr2_ = v;
        return;
    case kCfgr3: {
        if (v & ~kUsart1Sw)
            unsupported(off, "CFGR3: only USART1SW is modelled (the other peripherals' clock "
                             "selections are not)");
        if ((v & kUsart1Sw) == 2) unsupported(off, "CFGR3: USART1SW selects LSE (not modelled)");
        cfgr3_ = v;
        return;
    }
    case kCr2: {
        if (v & (RCC_CR2_HSI14ON | RCC_CR2_HSI14DIS))
            unsupported(off, "CR2: HSI14ON/HSI14DIS (the 14 MHz oscillator is not modelled)");
        cr2_ = (cr2_ & ~RCC_CR2_HSI14TRIM) | (v & RCC_CR2_HSI14TRIM);
        const bool on = v & RCC_CR2_HSI48ON;
        if (on && !hsi48_on_) {
            hsi48_on_ = true;
            if (!hsi48_never_ready_) hsi48_ready_at_ = machine().now() + kHsi48StartUp;
        } else if (!on && hsi48_on_) {
            if (sws_ == SysClk::Hsi48 || sw_ == SysClk::Hsi48)
                unsupported(off, "CR2: HSI48ON cleared while HSI48 is the selected system clock");
            if (pll_on_ && (cfgr_rest_ & RCC_CFGR_PLLSRC) == RCC_CFGR_PLLSRC_HSI48_PREDIV)
                unsupported(off, "CR2: HSI48ON cleared while the PLL runs from it");
            hsi48_on_ = hsi48_ready_ = false;
            hsi48_ready_at_ = kNever;
        }
        schedule_next();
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
    case kCsr:
        if (v & ~kCsrRmvf) unsupported(off, "CSR: only RMVF is modelled (the LSI oscillator is not)");
        if (v & kCsrRmvf) csr_flags_ = 0;
        return;
    case kCir:
    case kApb2rstr:
    case kApb1rstr:
    case kAhbrstr:
        if (v) unsupported(off, "CIR and the peripheral reset registers (xxxRSTR) are not modelled");
        return;
    case kBdcr:
        unsupported(off, "BDCR: the backup domain (LSE, RTC) is not modelled");
    default:
        unsupported(off, "write of an unmodelled RCC register");
    }
}

void Rcc::schedule_next() {
    schedule(std::min(hsi48_on_ && !hsi48_ready_ ? hsi48_ready_at_ : kNever,
                      pll_on_ && !pll_ready_ ? pll_ready_at_ : kNever));
}

void Rcc::on_event(Tick t) {
    if (hsi48_on_ && !hsi48_ready_ && t >= hsi48_ready_at_) {
        hsi48_ready_ = true;
        hsi48_ready_at_ = kNever;
        if (sw_ == SysClk::Hsi48) switch_to(SysClk::Hsi48);
    }
    if (pll_on_ && !pll_ready_ && t >= pll_ready_at_) {
        pll_ready_ = true;
        pll_ready_at_ = kNever;
        if (sw_ == SysClk::Pll) switch_to(SysClk::Pll);
    }
    schedule_next();
}

void Rcc::switch_to(SysClk s) {
    if (sws_ == s) return;
    sws_ = s;
    apply_clocks(0x04);
}

} // namespace sim
