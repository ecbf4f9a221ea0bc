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
    if (rcc_) {
        clock_word_ = rcc_->enable_word(clock_);
        clock_mask_ = rcc_->enable_mask(clock_);
    }
    reset_registers();
    for (int p = 0; p < 16; ++p)
        if (compute_level(p)) levels_ |= static_cast<uint16_t>(1u << p);
}

// Port A leaves reset with PA13 (SWDIO, pull-up, high speed) and PA14 (SWCLK, pull-down) on the debug
// port; every other pin of every port is a floating input.
void Gpio::reset_registers() {
    const bool a = port_index(base()) == 0;
    moder_ = a ? 0x28000000u : 0u;
    ospeedr_ = a ? 0x0C000000u : 0u;
    pupdr_ = a ? 0x24000000u : 0u;
    otyper_ = 0;
    afr_[0] = afr_[1] = 0;
    odr_ = 0;
    outputs_ = 0;
    lock_ = 0;
    lock_step_ = 0;
}

void Gpio::reset() {
    reset_registers();
    update(machine().now());
    if (on_config) on_config(machine().now());
}

void Gpio::clock_off(uint32_t off) const {
    unsupported(off, "access while the port's clock is off (RCC AHBENR)");
}

bool Gpio::has_lock() const {
    const uint32_t port = port_index(base());
    return port == 0 || port == 1;
}

uint32_t Gpio::idr_probed() const {
    uint16_t v = levels_;
    const Tick now = machine().now();
    for (uint32_t m = probed_; m; m &= m - 1) {
        const int p = __builtin_ctz(m);
        const auto bit = static_cast<uint16_t>(1u << p);
        v = static_cast<uint16_t>(probed_level && probed_level(p, now) ? v | bit : v & ~bit);
    }
    return v;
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
        return probed_ ? idr_probed() : levels_;
    case kOdr:
        return odr_;
    case kBsrr:
    case kBrr:
        return 0; // write-only
    case kLckr:
        if (!has_lock()) break;
        // The read that follows the key's third write completes the sequence.
        if (lock_step_ == 3 && !t_debug_access) {
            lock_ |= kLocked;
            lock_step_ = 0;
        }
        return lock_;
    case kAfrl:
        return afr_[0];
    case kAfrh:
        return afr_[1];
    default:
        break;
    }
    unsupported(off, "read of an unmodelled GPIO register");
}

static_assert(kIdr == 0x10 && kOdr == 0x14 && kBsrr == 0x18);

// The bits of a configuration register a write may change: those of the pins that are not locked.
uint32_t Gpio::unlocked_bits(uint32_t bits_per_pin, int first_pin) const {
    if (!(lock_ & kLocked)) return ~0u;
    uint32_t mask = 0;
    const uint32_t field = (1u << bits_per_pin) - 1u;
    for (uint32_t i = 0; i < 32 / bits_per_pin; ++i)
        if (!locked(first_pin + static_cast<int>(i))) mask |= field << (i * bits_per_pin);
    return mask;
}

// The key sequence: LCKK set, cleared, set, each with the same LCK[15:0], then a read. A write that
// breaks it starts it again; once locked the register does not change until a reset.
void Gpio::write_lckr(uint32_t off, uint32_t v) {
    if (!has_lock()) unsupported(off, "LCKR: this port has no configuration lock (only ports A and B do)");
    if (v >> 17) unsupported(off, "LCKR: reserved bits 31:17");
    if (lock_ & kLocked) return;
    const bool key = v & GPIO_LCKR_LCKK;
    const uint32_t pins = v & 0xFFFFu;
    if (lock_step_ != 0 && pins != (lock_ & 0xFFFFu)) lock_step_ = 0;
    const bool expected = lock_step_ == 1 ? !key : key;
    lock_step_ = expected && lock_step_ < 3 ? lock_step_ + 1 : (key ? 1 : 0);
    lock_ = pins;
}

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
    case kModer: {
        const uint32_t keep = unlocked_bits(2, 0);
        moder_ = (moder_ & ~keep) | (v & keep);
        outputs_ = 0;
        for (int p = 0; p < 16; ++p)
            if (mode(p) == kOutput) outputs_ |= static_cast<uint16_t>(1u << p);
        break;
    }
    case kOtyper: {
        if (v >> 16) unsupported(off, "OTYPER: reserved bits 31:16");
        const uint32_t keep = unlocked_bits(1, 0) & 0xFFFFu;
        otyper_ = (otyper_ & ~keep) | (v & keep);
        outputs_ = 0;
        for (int p = 0; p < 16; ++p)
            if (mode(p) == kOutput) outputs_ |= static_cast<uint16_t>(1u << p);
        break;
    }
    case kOspeedr: {
        const uint32_t keep = unlocked_bits(2, 0);
        ospeedr_ = (ospeedr_ & ~keep) | (v & keep);
        return;
    }
    case kPupdr: {
        for (int p = 0; p < 16; ++p)
            if (((v >> (2 * p)) & 3u) == 3u) unsupported(off, "PUPDR: reserved pull setting 11");
        const uint32_t keep = unlocked_bits(2, 0);
        pupdr_ = (pupdr_ & ~keep) | (v & keep);
        break;
    }
    case kAfrl:
    case kAfrh: {
        for (int i = 0; i < 8; ++i)
            if (((v >> (4 * i)) & 0xFu) > 7u) unsupported(off, "AFR: alternate function above AF7");
        const uint32_t keep = unlocked_bits(4, off == kAfrh ? 8 : 0);
        uint32_t& afr = afr_[off == kAfrh];
        afr = (afr & ~keep) | (v & keep);
        break;
    }
    case kIdr:
        unsupported(off, "IDR is read-only");
    case kLckr:
        return write_lckr(off, v);
    default:
        unsupported(off, "write of an unmodelled GPIO register");
    }
    const Tick now = machine().now();
    update(now);
    if (on_config) on_config(now);
}

// The port is on AHB2: bytes and half-words reach their lanes of a register. BSRR and BRR act on the
// bits written; the other registers keep their other lanes.
uint32_t Gpio::read_sized(uint32_t off, unsigned size) {
    check_clock(off);
    const uint32_t shift = 8 * (off & 3u);
    return (read(off & ~3u) >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void Gpio::write_sized(uint32_t off, unsigned size, uint32_t v) {
    check_clock(off);
    const uint32_t reg = off & ~3u, shift = 8 * (off & 3u);
    const uint32_t lanes = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    const uint32_t bits = (v << shift) & lanes;
    switch (reg) {
    case kBsrr:
        return write_bsrr(bits);
    case kBrr:
        return write_other(kBrr, bits);
    case kModer:
    case kOtyper:
    case kOspeedr:
    case kPupdr:
    case kOdr:
    case kAfrl:
    case kAfrh:
        return write_other(reg, (read_other(reg) & ~lanes) | bits);
    case kLckr:
        unsupported(off, "LCKR: the lock key sequence takes word writes");
    default:
        unsupported(off, "byte or half-word write of an unmodelled or read-only GPIO register");
    }
}

// An output's ODR bit changed: a push-pull pin follows it; an open drain's level depends on the pull too.
void Gpio::outputs_changed(uint16_t changed) {
    if (changed & otyper_) return update(machine().now());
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

// Nothing drives the pin: an input, or an open-drain output released, with neither a pull nor an outside
// drive. It reads 0, but its level is undefined on the chip.
bool Gpio::floating(int pin) const {
    if (pull(pin) != kNoPull || ((driven_ >> pin) & 1u)) return false;
    switch (mode(pin)) {
    case kInput:
        return true;
    case kOutput:
        return open_drain(pin) && ((odr_ >> pin) & 1u);
    case kAlternate:
        return open_drain(pin) && !af_driven_low(pin);
    default:
        return false;
    }
}

bool Gpio::af_driven_low(int pin) const {
    return !(((af_wired_ >> pin) & 1u) && af_source_[pin] == af(pin) && ((af_level_ >> pin) & 1u));
}

// The level with nothing driving the pin: the outside drive, else the pull (floating reads 0).
bool Gpio::released_level(int pin) const {
    if ((driven_ >> pin) & 1u) return (drive_level_ >> pin) & 1u;
    return pull(pin) == kPullUp;
}

bool Gpio::compute_level(int pin) const {
    switch (mode(pin)) {
    case kOutput:
        if (!((odr_ >> pin) & 1u)) return false;
        return open_drain(pin) ? released_level(pin) : true; // an open drain lets go of a 1
    case kInput:
        return released_level(pin);
    case kAlternate: {
        const bool high = !af_driven_low(pin);
        return open_drain(pin) && high ? released_level(pin) : high;
    }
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
