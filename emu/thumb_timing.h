// Cycle counts of the Cortex-M0's instructions (ARMv6-M Thumb), zero wait states, as its technical
// reference manual gives them: data processing 1 (3 when it writes the PC), loads and stores 2,
// LDM/STM/PUSH/POP 1 + N, POP with the PC 4 + N, B 3, BL 4, BX/BLX 3, a conditional branch 1 when it
// falls through and 3 when taken, MRS/MSR and the barriers 4, WFI/WFE 2, MULS 1 (the single-cycle
// multiplier). N counts the registers in the list, the PC excepted.
#pragma once
#include <bit>
#include <cstdint>

namespace emu {

struct ThumbTiming {
    uint8_t length;      // bytes: 2, or 4 for the 32-bit encodings
    uint8_t cycles;      // when a conditional branch falls through, and for everything else
    uint8_t taken_extra; // further cycles of a taken conditional branch
    bool conditional;    // B<cond>
    uint32_t target = 0; // where B<cond> goes when taken, and where B goes
};

constexpr bool thumb_is_wide(uint16_t hw) {
    return (hw >> 11) >= 0x1Du;
}

// `hw` is the instruction's first halfword, at `addr`.
constexpr ThumbTiming thumb_timing(uint32_t addr, uint16_t hw) {
    auto regs = [](uint32_t list) { return static_cast<uint8_t>(std::popcount(list)); };
    // The 32-bit encodings of ARMv6-M: BL, MSR, MRS, DMB, DSB, ISB, all four cycles.
    if (thumb_is_wide(hw)) return {4, 4, 0, false};
    switch (hw >> 12) {
    case 0x4:
        if ((hw & 0xFC00u) == 0x4400u) { // ADD/CMP/MOV high registers, BX/BLX
            const unsigned op = (hw >> 8) & 3u;
            if (op == 3) return {2, 3, 0, false};
            const unsigned rd = ((hw >> 4) & 8u) | (hw & 7u);
            return {2, static_cast<uint8_t>(op != 1 && rd == 15 ? 3 : 1), 0, false};
        }
        if (hw & 0x0800u) return {2, 2, 0, false}; // LDR literal
        return {2, 1, 0, false};                   // data processing, MULS included
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
        return {2, 2, 0, false}; // loads and stores
    case 0xB:
        if ((hw & 0x0600u) == 0x0400u) { // PUSH, POP
            const bool pop = hw & 0x0800u, lr_pc = hw & 0x0100u;
            const uint8_t n = regs(hw & 0xFFu);
            if (pop && lr_pc) return {2, static_cast<uint8_t>(4 + n), 0, false};
            return {2, static_cast<uint8_t>(1 + n + (lr_pc ? 1 : 0)), 0, false};
        }
        if ((hw & 0xFF00u) == 0xBF00u) { // hints: NOP, YIELD, WFE, WFI, SEV
            const unsigned hint = (hw >> 4) & 0xFu;
            return {2, static_cast<uint8_t>(hint == 2 || hint == 3 ? 2 : 1), 0, false};
        }
        return {2, 1, 0, false}; // SP adjust, extends, reverses, CPS
    case 0xC:
        return {2, static_cast<uint8_t>(1 + regs(hw & 0xFFu)), 0, false}; // STM, LDM
    case 0xD:
        if ((hw & 0x0E00u) == 0x0E00u) return {2, 1, 0, false}; // UDF, SVC: they fault or trap
        {
            const int32_t imm = static_cast<int32_t>(static_cast<uint32_t>(hw & 0xFFu) << 24) >> 23;
            return {2, 1, 2, true, addr + 4u + static_cast<uint32_t>(imm)};
        }
    case 0xE:
        if (!(hw & 0x0800u)) { // B
            const int32_t imm = static_cast<int32_t>(static_cast<uint32_t>(hw & 0x7FFu) << 21) >> 20;
            return {2, 3, 0, false, addr + 4u + static_cast<uint32_t>(imm)};
        }
        return {2, 1, 0, false}; // not an ARMv6-M encoding: it faults
    default:
        return {2, 1, 0, false}; // shifts, add/sub, move/compare/add/sub immediate, ADR, ADD SP
    }
}

} // namespace emu
