// The STM32F072's memory map of devices (reference manual, memory map and register boundary addresses):
// every peripheral's block with its name, its clock enable bit in the RCC, the widths a write may have,
// and, for the kinds the board models, the layout of its registers. The bus names an access the board
// does not model by it (peripheral, register, offset), and a debugger's accesses follow it: reserved and
// write-only words read as 0, a peripheral whose clock is off reads as 0 and ignores writes.
#pragma once
#include <cstdint>

namespace sim::chipmap {

enum class Access : uint8_t { ReadWrite, ReadOnly, WriteOnly };

struct Register {
    uint16_t offset;
    const char* name;
    Access access = Access::ReadWrite;
    // The value after power-on: what a debugger reads of a register the model does not implement (the
    // firmware cannot have changed it: a write the model does not take stops the run). Unknown: the
    // read is refused.
    uint32_t reset = 0;
    bool reset_known = true;
};

// A clock enable bit: the RCC register's offset and the bit (offset 0: the block has no enable bit).
struct Clock {
    uint16_t rcc_offset = 0;
    uint8_t bit = 0;
};

// Write widths the block takes (bits: 1 byte, 2 halfword, 4 word).
constexpr uint8_t kWord = 4, kHalfOrWord = 6, kAnyWidth = 7;

struct Block {
    uint32_t base, size;
    const char* name;
    Clock clock;
    uint8_t widths = kWord;
    const Register* regs = nullptr; // nullptr: the layout is not listed (nothing read as reserved)
    uint16_t reg_count = 0;
    constexpr bool holds(uint32_t a) const { return a - base < size; }
};

// The block holding `addr`, or nullptr (a reserved address: nothing answers there on the chip).
const Block* block_at(uint32_t addr);
// The register at `off` of `b` (nullptr: reserved, or the layout is not listed).
const Register* register_at(const Block& b, uint32_t off);

constexpr uint16_t kRccAhbEnr = 0x14, kRccApb2Enr = 0x18, kRccApb1Enr = 0x1C;
constexpr uint32_t kRccBase = 0x40021000u;

} // namespace sim::chipmap
