// Model of one GPIO port: mode, output type (push-pull or open drain), speed, pull, data and
// alternate-function registers, the configuration lock (ports A and B), byte, half-word and word
// accesses, the levels of its 16 pins, and the outside world that drives them (keys) or watches them
// (panel lines, the board's pin signals).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/machine/fast_register.h"
#include "sim/machine/machine.h"
#include "sim/models/rcc.h"

namespace sim {

class Gpio final : public Model {
  public:
    // Values of the per-pin fields (MODER and PUPDR encodings).
    static constexpr uint32_t kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3;
    static constexpr uint32_t kNoPull = 0, kPullUp = 1, kPullDown = 2;

    // `base` selects the port (GPIOA at 0x48000000, then every 0x400) and its reset values. With `rcc`,
    // every access checks that the port's clock is on.
    Gpio(Machine& machine, const char* name, uint32_t base, const Rcc* rcc = nullptr);

    // Inline: ODR and BSRR, the data/command line read back and set once per panel byte pair, are the
    // hot path; and IDR, the keys.
    uint32_t read(uint32_t off) override {
        check_clock(off);
        if (off == kOdrOffset) [[likely]]
            return odr_;
        if (off == kIdrOffset) return probed_ ? idr_probed() : levels_;
        return read_other(off);
    }
    void write(uint32_t off, uint32_t value) override {
        check_clock(off);
        if (off == kBsrrOffset) [[likely]]
            return write_bsrr(value);
        write_other(off, value);
    }
    uint32_t read_sized(uint32_t off, unsigned size) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    // The registers as after a reset; outside drives (keys) stay as they are.
    void reset();

    // ---- the fast registers (sim/machine/fast_register.h): ODR reads, BSRR stores ----
    FastRead fast_read(Tick, uint64_t, uint32_t& value) const {
        value = odr_;
        return FastRead::Done;
    }
    Tick fast_read_until() const { return kNever; } // (never a Wait)
    void fast_read_waited() {}
    uint32_t slow_read() const { return odr_; }
    // A BSRR store that changes no output's level (false, nothing done, when one would change).
    bool fast_write(Tick, uint32_t value) {
        const uint16_t odr = odr_;
        const uint16_t v = bsrr_result(odr, value);
        if ((v ^ odr) & outputs_) [[unlikely]]
            return false;
        odr_ = v;
        return true;
    }
    void slow_write(Tick, uint32_t value) { write_bsrr(value); }
    // Accesses are allowed (and the fast registers on the CPU's short way) while this is true.
    bool clock_on() const { return !clock_word_ || (*clock_word_ & clock_mask_); }

    // ---- outside world ----
    // Drives an input from outside (a key pulls it high); nullopt releases it, so the pull decides.
    void drive(int pin, std::optional<bool> level);
    // The output of the peripheral wired to `pin` on alternate function `af`, pushed by the peripheral
    // whenever it changes; the pin follows it while its mode is alternate with that function selected.
    // nullopt disconnects it.
    void set_af_source(int pin, uint32_t af, std::optional<bool> level, Tick t);

    bool level(int pin) const { return (levels_ >> pin) & 1u; }
    uint16_t levels() const { return levels_; }
    // An input with neither a pull nor an outside drive: reads 0, but its level is undefined on the chip.
    bool floating(int pin) const;
    bool open_drain(int pin) const { return (otyper_ >> pin) & 1u; }
    // The level with nothing driving the pin: the outside drive, else the pull (floating reads 0).
    bool released_level(int pin) const;
    bool locked(int pin) const { return (lock_ & kLocked) && ((lock_ >> pin) & 1u); }
    uint32_t mode(int pin) const { return (moder_ >> (2 * pin)) & 3u; }
    uint32_t pull(int pin) const { return (pupdr_ >> (2 * pin)) & 3u; }
    uint32_t speed(int pin) const { return (ospeedr_ >> (2 * pin)) & 3u; }
    uint32_t af(int pin) const { return (afr_[pin >> 3] >> (4 * (pin & 7))) & 0xFu; }
    uint16_t odr() const { return odr_; }

    // Called whenever a pin's level changes, for any reason: output write, mode or pull change, outside
    // drive, alternate-function output.
    std::function<void(int pin, bool level, Tick t)> on_change;
    // Called after every write of a configuration register (mode, output type, pull, alternate function).
    std::function<void(Tick t)> on_config;
    // Pins whose level comes from an output worked out analytically (a timer channel's, which pushes no
    // level changes): IDR asks probed_level for them while they are in `pins`.
    void set_probed(uint16_t pins) { probed_ = pins; }
    std::function<bool(int pin, Tick t)> probed_level;

    static constexpr uint32_t kIdrOffset = 0x10, kOdrOffset = 0x14, kBsrrOffset = 0x18;
    static constexpr unsigned kFastWriteSize = 4;

  private:
    void write_bsrr(uint32_t value) { set_odr(bsrr_result(odr_, value)); }
    // ODR after a BSRR store of `value`: reset bits first, so a pin with both its set and reset bit set
    // ends up set.
    static uint16_t bsrr_result(uint16_t odr, uint32_t value) {
        return static_cast<uint16_t>((odr & ~(value >> 16)) | (value & 0xFFFFu));
    }
    uint32_t read_other(uint32_t off);
    uint32_t idr_probed() const;
    void reset_registers();
    bool has_lock() const;
    bool af_driven_low(int pin) const;
    // The mask of a configuration register's bits the lock leaves writable (bits per pin: 1, 2 or 4).
    uint32_t unlocked_bits(uint32_t bits_per_pin, int first_pin) const;
    void write_lckr(uint32_t off, uint32_t v);
    void write_other(uint32_t off, uint32_t value);
    // Only real level changes of output pins cost more than a compare.
    void set_odr(uint16_t v) {
        const auto changed = static_cast<uint16_t>((v ^ odr_) & outputs_);
        odr_ = v;
        if (changed) outputs_changed(changed);
    }
    void outputs_changed(uint16_t changed);
    void check_clock(uint32_t off) const {
        if (clock_word_ && !(*clock_word_ & clock_mask_)) clock_off(off);
    }
    [[noreturn]] void clock_off(uint32_t off) const;
    bool compute_level(int pin) const;
    void update(Tick t);
    void fire(uint16_t changed, Tick t);

    const Rcc* rcc_;
    Rcc::Clock clock_;
    const uint32_t* clock_word_ = nullptr; // the RCC enable register holding this port's clock bit
    uint32_t clock_mask_ = 0;
    uint32_t moder_, otyper_ = 0, ospeedr_, pupdr_, afr_[2] = {0, 0};
    uint16_t odr_ = 0;
    uint16_t levels_ = 0;
    uint16_t outputs_ = 0;                  // pins in output mode (push-pull or open drain)
    uint16_t driven_ = 0, drive_level_ = 0; // outside drive
    uint16_t af_wired_ = 0, af_level_ = 0;  // peripheral outputs
    uint8_t af_source_[16] = {};            // alternate function each peripheral output is on
    uint16_t probed_ = 0;                   // pins whose level the board works out (set_probed)
    // LCKR: LCK[15:0], with kLocked once the key sequence is done; lock_step_ the sequence's progress.
    static constexpr uint32_t kLocked = 1u << 16;
    uint32_t lock_ = 0;
    int lock_step_ = 0;
};

} // namespace sim
