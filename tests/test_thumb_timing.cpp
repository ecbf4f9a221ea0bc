// The Cortex-M0 cycle counts the ARM runner charges per instruction, by encoding.
#include <gtest/gtest.h>

#include "emu/thumb_timing.h"

namespace {

// Feeds encoded Thumb instructions to emu::thumb_timing and compares the size, cycle cost, extra
// cost when taken, conditional flag and branch target it returns. Each Case row gives one encoding
// with its expected values, and its text labels a failure. The second test checks the address
// arithmetic for branches at the ends of their range.
struct Case {
    uint16_t hw;
    const char* text;
    int length, cycles, taken_extra;
};

TEST(ThumbTiming, CyclesOfEachInstructionClass) {
    // A register list costs one cycle plus one per register: push {r4-r7} is 1 + 4 = 5. Loading pc
    // adds a branch refill, so pop {r4, pc} costs 5 where push {r4, lr} costs 3.
    const Case cases[] = {
        {0x2000, "movs r0, #0", 2, 1, 0},
        {0x0040, "lsls r0, r0, #1", 2, 1, 0},
        {0x1840, "adds r0, r0, r1", 2, 1, 0},
        {0x4348, "muls r0, r1, r0", 2, 1, 0},
        {0x4448, "add r0, r9", 2, 1, 0},
        {0x4549, "cmp r9, r9", 2, 1, 0},
        {0x4687, "mov pc, r0", 2, 3, 0},
        {0x4487, "add pc, r0", 2, 3, 0},
        {0x4770, "bx lr", 2, 3, 0},
        {0x4788, "blx r1", 2, 3, 0},
        {0x4800, "ldr r0, [pc, #0]", 2, 2, 0},
        {0x5808, "ldr r0, [r1, r0]", 2, 2, 0},
        {0x6800, "ldr r0, [r0]", 2, 2, 0},
        {0x7008, "strb r0, [r1]", 2, 2, 0},
        {0x8008, "strh r0, [r1]", 2, 2, 0},
        {0x9000, "str r0, [sp]", 2, 2, 0},
        {0xA000, "adr r0, label", 2, 1, 0},
        {0xB082, "sub sp, #8", 2, 1, 0},
        {0xB2C0, "uxtb r0, r0", 2, 1, 0},
        {0xBA00, "rev r0, r0", 2, 1, 0},
        {0xB672, "cpsid i", 2, 1, 0},
        {0xBF00, "nop", 2, 1, 0},
        {0xBF30, "wfi", 2, 2, 0},
        {0xB4F0, "push {r4-r7}", 2, 5, 0},
        {0xB510, "push {r4, lr}", 2, 3, 0},
        {0xBC01, "pop {r0}", 2, 2, 0},
        {0xBD10, "pop {r4, pc}", 2, 5, 0},
        {0xC00F, "stmia r0!, {r0-r3}", 2, 5, 0},
        {0xC803, "ldmia r0!, {r0, r1}", 2, 3, 0},
        {0xD0FE, "beq .", 2, 1, 2},
        {0xE7FE, "b .", 2, 3, 0},
        {0xF000, "bl (first half)", 4, 4, 0},
        {0xF3EF, "mrs r0, primask (first half)", 4, 4, 0},
        {0xF3BF, "dmb (first half)", 4, 4, 0},
    };
    for (const Case& c : cases) {
        // Only one halfword is passed, so the length of 4 for bl, mrs and dmb has to be decided
        // from the first half alone.
        const emu::ThumbTiming t = emu::thumb_timing(0x08000100u, c.hw);
        EXPECT_EQ(t.length, c.length) << c.text;
        EXPECT_EQ(t.cycles, c.cycles) << c.text;
        EXPECT_EQ(t.taken_extra, c.taken_extra) << c.text;
        // No separate column is needed: a row is conditional exactly when being taken costs extra.
        // For beq that is 1 + 2 = 3 cycles, the same as the unconditional b.
        EXPECT_EQ(t.conditional, c.taken_extra != 0) << c.text;
    }
}

TEST(ThumbTiming, BranchTargets) {
    // imm8 (imm11 for B) is a signed halfword offset from the instruction's address + 4.
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xD0FE).target, 0x08000100u); // beq .
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xD1FC).target, 0x080000FCu); // bne .-4
    // 0x7F is +127 halfwords: 0x100 + 4 + 254 = 0x202 in the low bits. One more, 0x80, flips the
    // sign to -128, as the blt below shows.
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xD27F).target, 0x08000202u); // bcs, furthest forward
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xDB80).target, 0x08000004u); // blt, furthest back
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xE7FE).target, 0x08000100u); // b .
    EXPECT_EQ(emu::thumb_timing(0x08000100u, 0xE3FF).target, 0x08000902u); // b, furthest forward
    // UDF and SVC share the conditional branch's prefix and are no branches.
    EXPECT_FALSE(emu::thumb_timing(0x08000100u, 0xDE00).conditional);
    EXPECT_FALSE(emu::thumb_timing(0x08000100u, 0xDF00).conditional);
}

} // namespace
