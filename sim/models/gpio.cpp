#include "sim/models/gpio.h"

#include <cstdio>

#include "stm32f072xb.h"

namespace sim {

namespace {

constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14,
                   kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;

constexpr uint32_t kPortBase = chip::kAhb2.base;

uint32_t port_index(uint32_t base) {
    return (base - kPortBase) >> 10;
}

} // namespace

Gpio::Gpio(Machine& machine, const char* name, uint32_t base, const Rcc* rcc)
    : Model(machine, name, base, 0x400), rcc_(rcc) {
    fast_ = fast_registers_of<Gpio>(kOdr, kBsrr);
    const uint32_t port = port_index(base);
    if (base < kPortBase || (base & 0x3FFu) || (port != 0 && port != 1 && port != 2 && port != 5))
        fatal(std::string("GPIO model ") + name + ": not a port of this chip (A, B, C or F)");
    clock_ = port == 0   ? Rcc::Clock::GpioA
             : port == 1 ? Rcc::Clock::GpioB
             : port == 2 ? Rcc::Clock::GpioC
                         : Rcc::Clock::GpioF;
    // Port A leaves reset with PA13 (SWDIO, pull-up, high speed) and PA14 (SWCLK, pull-down) on the
    // debug port; every other pin of every port is a floating input.
    moder_ = port == 0 ? 0x28000000u : 0u;
    ospeedr_ = port == 0 ? 0x0C000000u : 0u;
    pupdr_ = port == 0 ? 0x24000000u : 0u;
    for (int p = 0; p < 16; ++p)
        if (compute_level(p)) levels_ |= static_cast<uint16_t>(1u << p);
    if (rcc_) {
        clock_word_ = rcc_->enable_word(clock_);
        clock_mask_ = rcc_->enable_mask(clock_);
    }
}

void Gpio::clock_off(uint32_t off) const {
    unsupported(off, "access while the port's clock is off (RCC AHBENR)");
}

uint32_t Gpio::read_other(uint32_t off) {
    switch (off) {
    case kModer:
        return moder_;
    case kOtyper:
        return otyper_;
    case kOspeedr:
        return ospeedr_;
    case kPupdr:
        return pupdr_;
    case kIdr:
        return levels_;
    case kOdr:
        return odr_;
    case kBsrr:
    case kLckr:
    case kBrr:
        return 0; // write-only, or never locked
    case kAfrl:
        return afr_[0];
    case kAfrh:
        return afr_[1];
    default:
        unsupported(off, "read of an unmodelled GPIO register");
    }
}

static_assert(kIdr == 0x10 && kOdr == 0x14 && kBsrr == 0x18);

void Gpio::write_other(uint32_t off, uint32_t v) {
    switch (off) {
    case kBrr:
        if (v >> 16) unsupported(off, "BRR: reserved bits 31:16");
        set_odr(static_cast<uint16_t>(odr_ & ~v));
        return;
    case kOdr:
        if (v >> 16) unsupported(off, "ODR: reserved bits 31:16");
        set_odr(static_cast<uint16_t>(v));
        return;
    case kModer:
        moder_ = v;
        outputs_ = 0;
        for (int p = 0; p < 16; ++p)
            if (mode(p) == kOutput) outputs_ |= static_cast<uint16_t>(1u << p);
        break;
    case kOtyper:
        if (v) unsupported(off, "OTYPER: open-drain outputs are not modelled");
        otyper_ = v;
        return;
    case kOspeedr:
        ospeedr_ = v;
        return;
    case kPupdr:
        for (int p = 0; p < 16; ++p)
            if (((v >> (2 * p)) & 3u) == 3u) unsupported(off, "PUPDR: reserved pull setting 11");
        pupdr_ = v;
        break;
    case kAfrl:
    case kAfrh:
        for (int i = 0; i < 8; ++i)
            if (((v >> (4 * i)) & 0xFu) > 7u) unsupported(off, "AFR: alternate function above AF7");
        afr_[off == kAfrh] = v;
        break;
    case kIdr:
        unsupported(off, "IDR is read-only");
    case kLckr:
        unsupported(off, "LCKR: configuration locking is not modelled");
    default:
        unsupported(off, "write of an unmodelled GPIO register");
    }
    update(machine().now());
}

void Gpio::outputs_changed(uint16_t changed) {
    levels_ ^= changed;
    fire(changed, machine().now());
}

void Gpio::drive(int pin, std::optional<bool> level) {
    const auto bit = static_cast<uint16_t>(1u << pin);
    if (level)
        driven_ |= bit;
    else
        driven_ &= static_cast<uint16_t>(~bit);
    if (level.value_or(false))
        drive_level_ |= bit;
    else
        drive_level_ &= static_cast<uint16_t>(~bit);
    update(machine().now());
}

void Gpio::set_af_source(int pin, uint32_t af, std::optional<bool> level, Tick t) {
    const auto bit = static_cast<uint16_t>(1u << pin);
    if (level)
        af_wired_ |= bit;
    else
        af_wired_ &= static_cast<uint16_t>(~bit);
    if (level.value_or(false))
        af_level_ |= bit;
    else
        af_level_ &= static_cast<uint16_t>(~bit);
    af_source_[pin] = static_cast<uint8_t>(af);
    update(t);
}

bool Gpio::floating(int pin) const {
    return mode(pin) == kInput && pull(pin) == kNoPull && !((driven_ >> pin) & 1u);
}

bool Gpio::compute_level(int pin) const {
    switch (mode(pin)) {
    case kOutput:
        return (odr_ >> pin) & 1u;
    case kInput:
        if ((driven_ >> pin) & 1u) return (drive_level_ >> pin) & 1u;
        return pull(pin) == kPullUp;
    case kAlternate:
        return ((af_wired_ >> pin) & 1u) && af_source_[pin] == af(pin) && ((af_level_ >> pin) & 1u);
    default:
        return false; // analog: the digital input reads 0
    }
}

void Gpio::update(Tick t) {
    uint16_t now = 0;
    for (int p = 0; p < 16; ++p)
        if (compute_level(p)) now |= static_cast<uint16_t>(1u << p);
    const auto changed = static_cast<uint16_t>(now ^ levels_);
    levels_ = now;
    if (changed) fire(changed, t);
}

void Gpio::fire(uint16_t changed, Tick t) {
    machine().scheduler().catch_up(); // deferred work first: observers see every change in time order
    if (!on_change) return;
    for (uint32_t c = changed; c; c &= c - 1) {
        const int p = __builtin_ctz(c);
        on_change(p, (levels_ >> p) & 1u, t);
    }
}

} // namespace sim
