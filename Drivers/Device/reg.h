// The register word of our register map.
//
// On the chip a register is a volatile word at its documented address. On the host it is a proxy of
// the same size inside a memory window that stands for the peripheral space: every read or write goes
// to the board model that owns the address, which applies the register's hardware semantics and
// charges the access to virtual time.
#pragma once
#include <cstdint>

#if defined(SIM_HOST)

namespace sim::bus {
uint32_t read(const void* reg);
void write(void* reg, uint32_t value);
void write8(void* reg, uint8_t value);
void write_addr(void* reg, uintptr_t value);
} // namespace sim::bus

struct reg32_t {
    reg32_t() = default;
    reg32_t(const reg32_t&) = delete;
    reg32_t& operator=(const reg32_t&) = delete;

    operator uint32_t() const { return sim::bus::read(this); }
    reg32_t& operator=(uint32_t v) {
        sim::bus::write(this, v);
        return *this;
    }
    // Read-modify-write: two bus accesses, as on the chip.
    reg32_t& operator|=(uint32_t v) { return *this = static_cast<uint32_t>(*this) | v; }
    reg32_t& operator&=(uint32_t v) { return *this = static_cast<uint32_t>(*this) & v; }
    reg32_t& operator^=(uint32_t v) { return *this = static_cast<uint32_t>(*this) ^ v; }

  private:
    [[maybe_unused]] uint32_t storage_; // the word's room in the window; never read or written
};

// Base of the host window that mirrors the peripheral space (set up by the board before main).
extern uint8_t* const sim_window;

// Offset of a chip peripheral address inside the host window: the APB/AHB1 peripherals from
// 0x40000000 on, the GPIO ports (AHB2, 0x48000000) right after them, then the Cortex-M0 system control
// space 0xE000E000-0xE000EFFF, so that the window is one run of 1 KB pages.
constexpr uintptr_t sim_window_offset(uint32_t chip) {
    return chip >= 0xE0000000u   ? 0x00032000u + (chip - 0xE000E000u)
           : chip >= 0x48000000u ? 0x00030000u + (chip - 0x48000000u)
                                 : chip - 0x40000000u;
}
#define SIM_PERIPH(type, base) (reinterpret_cast<type*>(sim_window + sim_window_offset(base)))

inline void reg_write8(reg32_t& r, uint8_t v) {
    sim::bus::write8(&r, v);
}
inline void reg_write_addr(reg32_t& r, uintptr_t a) {
    sim::bus::write_addr(&r, a);
}

#else

typedef volatile uint32_t reg32_t;
#define SIM_PERIPH(type, base) (reinterpret_cast<type*>(base))

// An 8-bit store to the register: on SPI DR this queues exactly one byte.
inline void reg_write8(reg32_t& r, uint8_t v) {
    *reinterpret_cast<volatile uint8_t*>(&r) = v;
}
inline void reg_write_addr(reg32_t& r, uintptr_t a) {
    r = static_cast<uint32_t>(a);
}

#endif

static_assert(sizeof(reg32_t) == 4, "a register is one word on both backends");
