// Our ARMv6-M core on its own, where unicorn cannot be the reference: the exception model (stacking
// with the alignment bit, EXC_RETURN, nesting, tail-chaining, late arrival, lock-up, SVC, faults, load
// and store multiples abandoned for an interrupt), WFI and WFE, the cycle counts and the cycle of each
// bus access, the flash wait state, and the debug interface. A small rig: 4 KB of flash (also at 0), 4 KB of
// RAM, a device window at 0x40000000 that records every access, and an interrupt controller with pending bits
// and priorities.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "emu/cm0/core.h"
#include "emu/cm0/core_run.h"

namespace {

using namespace emu::cm0;

constexpr uint32_t kFlash = 0x08000000u, kRam = 0x20000000u, kDev = 0x40000000u;
constexpr uint32_t kCode = kFlash + 0x100u;

struct Access {
    uint32_t addr;
    bool write;
    uint64_t cycle;
};

class DeviceBus final : public Bus {
  public:
    bool read(uint32_t addr, unsigned, uint32_t& value, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        log.push_back({addr, false, cycle});
        value = regs[(addr - kDev) / 4];
        return true;
    }
    bool write(uint32_t addr, unsigned, uint32_t value, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        log.push_back({addr, true, cycle});
        regs[(addr - kDev) / 4] = value;
        return true;
    }
    bool peek(uint32_t addr, unsigned, uint32_t& value) override {
        if (addr - kDev >= 0x100) return false;
        value = regs[(addr - kDev) / 4];
        return true;
    }
    std::array<uint32_t, 64> regs{};
    std::vector<Access> log;
};

// Pending exceptions as bits, each with a priority; `arrive` makes one pending at a given cycle.
class Nvic final : public ExceptionController {
  public:
    int pending(uint64_t cycle) override {
        if (arrive_exc && cycle >= arrive_at) {
            pend |= uint64_t{1} << arrive_exc;
            arrive_exc = 0;
        }
        int best = 0, best_prio = current();
        for (int e = 2; e < 48; ++e)
            if (((pend >> e) & 1u) && prio(e) < best_prio && !(masked && prio(e) >= 0))
                best = e, best_prio = prio(e);
        return best;
    }
    // Pending and pre-empting, PRIMASK aside.
    bool wake(uint64_t cycle) override {
        pending(cycle);
        for (int e = 2; e < 48; ++e)
            if (((pend >> e) & 1u) && prio(e) < current()) return true;
        return false;
    }
    int priority(int exc) override { return prio(exc); }
    int execution_priority() override { return current(); }
    void entered(int exc) override {
        pend &= ~(uint64_t{1} << exc);
        active.push_back(exc);
        taken.push_back(exc);
    }
    void returned(int) override { active.pop_back(); }
    void primask_changed(bool m) override { masked = m; }

    int prio(int e) const { return e == 2 ? -2 : e == 3 ? -1 : prios[static_cast<std::size_t>(e)]; }
    int current() const {
        int p = 4;
        for (int a : active)
            p = std::min(p, prio(a));
        return p;
    }
    uint64_t pend = 0;
    bool masked = false;
    std::array<int, 48> prios{};
    std::vector<int> active, taken;
    int arrive_exc = 0;
    uint64_t arrive_at = 0;
};

class Rig {
  public:
    Rig() : flash(4096, 0), ram(4096, 0) {
        MemoryMap m;
        m.flash = flash.data();
        m.flash_base = kFlash;
        m.flash_size = 4096;
        m.ram = ram.data();
        m.ram_base = kRam;
        m.ram_size = 4096;
        core = std::make_unique<Core>(m, bus, nvic);
        vector(0, kRam + 0x800);
        vector(1, kCode | 1u);
        for (int e = 2; e < 48; ++e)
            vector(e, kFlash + 0x400u + 0x20u * static_cast<uint32_t>(e) + 1u); // handler e at 0x400 + 0x20 e
    }
    void vector(int e, uint32_t v) { std::memcpy(&flash[4u * static_cast<uint32_t>(e)], &v, 4); }
    void code(uint32_t addr, std::initializer_list<uint16_t> hws) {
        uint32_t a = addr - kFlash;
        for (uint16_t h : hws) {
            std::memcpy(&flash[a], &h, 2);
            a += 2;
        }
    }
    static uint32_t handler(int e) { return kFlash + 0x400u + 0x20u * static_cast<uint32_t>(e); }
    uint32_t ram32(uint32_t addr) const {
        uint32_t v;
        std::memcpy(&v, &ram[addr - kRam], 4);
        return v;
    }
    // Runs one instruction (or exception entry) at a time until pc reaches `pc` (at most n steps).
    bool run_to(uint32_t pc, int n = 100) {
        for (int i = 0; i < n && core->pc() != pc; ++i)
            if (core->run(core->cycles() + 1) == RunResult::Lockup) return false;
        return core->pc() == pc;
    }
    std::vector<uint8_t> flash, ram;
    DeviceBus bus;
    Nvic nvic;
    std::unique_ptr<Core> core;
};

// ---- exception entry and return --------------------------------------------------------------------

struct EntryCase {
    uint32_t sp;
    uint32_t frame; // where the eight words go
    bool align_bit; // bit 9 of the stacked xPSR
};

class Cm0Entry : public testing::TestWithParam<EntryCase> {};

TEST_P(Cm0Entry, StacksOnAnEightByteBoundaryAndReturns) {
    const EntryCase c = GetParam();
    Rig rig;
    rig.vector(0, c.sp);
    rig.code(kCode, {0x2005, 0xBF00, 0xBF00});    // movs r0, #5; nop; nop
    rig.code(Rig::handler(16), {0x2107, 0x4770}); // movs r1, #7; bx lr
    rig.core->reset();
    ASSERT_TRUE(rig.run_to(kCode + 2));
    rig.nvic.pend |= uint64_t{1} << 16;
    rig.core->run(rig.core->cycles() + 1); // entry
    EXPECT_EQ(rig.core->pc(), Rig::handler(16));
    EXPECT_EQ(rig.core->ipsr(), 16);
    EXPECT_EQ(rig.core->reg(Sp), c.frame);
    EXPECT_EQ(rig.core->reg(Lr), 0xFFFFFFF9u);
    EXPECT_EQ(rig.ram32(c.frame), 5u);             // r0
    EXPECT_EQ(rig.ram32(c.frame + 24), kCode + 2); // the return address
    EXPECT_EQ((rig.ram32(c.frame + 28) >> 9) & 1u, c.align_bit ? 1u : 0u);
    EXPECT_EQ(rig.ram32(c.frame + 28) >> 24 & 1u, 1u); // Thumb
    ASSERT_TRUE(rig.run_to(kCode + 2));
    EXPECT_EQ(rig.core->reg(Sp), c.sp);
    EXPECT_EQ(rig.core->reg(1), 0u); // r1 is unstacked
    EXPECT_EQ(rig.core->ipsr(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stacks, Cm0Entry,
                         testing::Values(EntryCase{kRam + 0x800, kRam + 0x7E0, false},
                                         EntryCase{kRam + 0x804, kRam + 0x7E0, true},
                                         EntryCase{kRam + 0x7FC, kRam + 0x7D8, true}));

TEST(Cm0Exceptions, NestingGivesHandlerExcReturnAndPspThreadGivesFd) {
    Rig rig;
    // Thread: set PSP, switch to it (CONTROL.SPSEL), spin.
    rig.code(kCode, {0x4804, 0xF380, 0x8809, 0x2002, 0xF380, 0x8814, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0x0400,
                     0x2000});                            // ldr r0,=0x20000400; msr psp; movs; msr control
    rig.code(Rig::handler(16), {0xBF00, 0xBF00, 0x4770}); // nop; nop; bx lr
    rig.code(Rig::handler(17), {0x4770});
    rig.nvic.prios[16] = 2;
    rig.nvic.prios[17] = 1;
    rig.core->reset();
    ASSERT_TRUE(rig.run_to(kCode + 12));
    EXPECT_EQ(rig.core->reg(Control), 2u);
    EXPECT_EQ(rig.core->reg(Sp), 0x20000400u);
    rig.nvic.pend |= uint64_t{1} << 16;
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->reg(Lr), 0xFFFFFFFDu); // thread mode on the process stack
    EXPECT_EQ(rig.core->reg(Psp), 0x200003E0u);
    EXPECT_EQ(rig.core->reg(Control), 0u); // handlers run on MSP
    rig.nvic.pend |= uint64_t{1} << 17;    // pre-empts
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->pc(), Rig::handler(17));
    EXPECT_EQ(rig.core->reg(Lr), 0xFFFFFFF1u);
    ASSERT_TRUE(rig.run_to(kCode + 12));
    EXPECT_EQ(rig.core->reg(Control), 2u);
    EXPECT_EQ(rig.core->reg(Sp), 0x20000400u);
    EXPECT_EQ(rig.nvic.taken, (std::vector<int>{16, 17}));
}

TEST(Cm0Exceptions, TailChainsWithoutUnstackingAndTakesALateArrival) {
    Rig rig;
    rig.code(kCode, {0xBF00, 0xBF00, 0xBF00});
    rig.code(Rig::handler(16), {0x4770});
    rig.code(Rig::handler(17), {0x4770});
    rig.code(Rig::handler(18), {0x4770});
    rig.nvic.prios[16] = 2;
    rig.nvic.prios[17] = 2;
    rig.nvic.prios[18] = 0;
    rig.core->reset();
    // Two pending at once, equal priority: the second follows the first's return at once (6 cycles,
    // not 16 + 16), on the same frame.
    rig.nvic.pend = (uint64_t{1} << 16) | (uint64_t{1} << 17);
    const uint64_t c0 = rig.core->cycles();
    rig.core->run(c0 + 1);
    EXPECT_EQ(rig.core->cycles() - c0, 16u);
    const uint32_t frame = rig.core->reg(Sp);
    rig.core->run(rig.core->cycles() + 1); // bx lr: chained
    EXPECT_EQ(rig.core->pc(), Rig::handler(17));
    EXPECT_EQ(rig.core->reg(Sp), frame);
    EXPECT_EQ(rig.core->cycles() - c0, 16u + 3u + 6u);
    ASSERT_TRUE(rig.run_to(kCode));
    EXPECT_EQ(rig.core->cycles() - c0, 16u + 3u + 6u + 3u + 16u);
    // Late arrival: 18 becomes pending while 16's frame is stacked and takes the vector instead;
    // 16 follows it.
    rig.nvic.pend = uint64_t{1} << 16;
    rig.nvic.arrive_exc = 18;
    rig.nvic.arrive_at = rig.core->cycles() + 8;
    rig.nvic.taken.clear();
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->pc(), Rig::handler(18));
    ASSERT_TRUE(rig.run_to(kCode));
    EXPECT_EQ(rig.nvic.taken, (std::vector<int>{18, 16}));
}

struct FaultCase {
    const char* name;
    std::vector<uint16_t> code; // at kCode, thread mode, SP in RAM
    bool primask;
    FaultCause cause;
    uint32_t fault_pc; // the stacked return address
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Cm0Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Cm0Fault, EntersHardFaultWithTheFaultingInstructionStacked) {
    const FaultCase& c = GetParam();
    Rig rig;
    std::vector<uint16_t> code = c.code;
    for (std::size_t i = 0; i < code.size(); ++i)
        rig.code(kCode + 2 * static_cast<uint32_t>(i), {code[i]});
    rig.code(Rig::handler(11), {0x4770});
    rig.core->reset();
    if (c.primask) rig.core->set_reg(Primask, 1);
    FaultCause seen = FaultCause::None;
    rig.core->on_fault = [&](FaultCause f, uint32_t, uint32_t, bool) { seen = f; };
    ASSERT_TRUE(rig.run_to(Rig::handler(3), 20));
    EXPECT_EQ(seen, c.cause);
    EXPECT_EQ(rig.core->ipsr(), 3);
    EXPECT_EQ(rig.ram32(rig.core->reg(Sp) + 24), c.fault_pc);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Cm0Fault,
    testing::Values(FaultCase{"Udf", {0xDE00}, false, FaultCause::Undefined, kCode},
                    FaultCase{"Thumb2Only", {0xEA41, 0x0002}, false, FaultCause::Undefined, kCode}, // orr.w
                    FaultCase{"Cbz", {0xB100}, false, FaultCause::Undefined, kCode},
                    FaultCase{"UnalignedWord",
                              {0x2001, 0x0700, 0x2101, 0x4308, 0x6800},
                              false,
                              FaultCause::Unaligned,
                              kCode + 8}, // r0 = 0x10000001, then ldr r0, [r0]
                    FaultCase{"BusFault",
                              {0x2001, 0x07C0, 0x6800},
                              false,
                              FaultCause::BusFault,
                              kCode + 4}, // ldr from 0x80000000
                    FaultCase{"BkptWithoutDebugger", {0xBE01}, false, FaultCause::Breakpoint, kCode},
                    FaultCase{"SvcWithPrimask", {0xDF00}, true, FaultCause::SvcEscalated, kCode},
                    // ldr r0, =0x08000200; str r0, [sp]; pop {pc}: a return to an address with bit 0 clear.
                    // The branch completes; the next fetch faults (INVSTATE) with the target stacked.
                    FaultCase{"PopPcBitClear",
                              {0x4801, 0x9000, 0xBD00, 0xBF00, 0x0200, 0x0800},
                              false,
                              FaultCause::InvalidState,
                              kFlash + 0x200u}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(Cm0Exceptions, SvcIsTakenAsSvcallAndReturnsAfterIt) {
    Rig rig;
    rig.code(kCode, {0xDF05, 0x2001, 0xBF00});
    rig.code(Rig::handler(11), {0x4770});
    rig.core->reset();
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->ipsr(), 11);
    EXPECT_EQ(rig.ram32(rig.core->reg(Sp) + 24), kCode + 2);
    ASSERT_TRUE(rig.run_to(kCode + 4));
    EXPECT_EQ(rig.core->reg(0), 1u);
}

TEST(Cm0Exceptions, AFaultInHardFaultOrAnUnstackableSpLocksUp) {
    Rig rig;
    rig.code(kCode, {0xDE00});
    rig.code(Rig::handler(3), {0xDE01});
    rig.core->reset();
    for (int i = 0; i < 5 && !rig.core->locked_up(); ++i)
        rig.core->run(rig.core->cycles() + 1);
    EXPECT_TRUE(rig.core->locked_up());
    EXPECT_EQ(rig.core->stop().kind, StopKind::Lockup);
    EXPECT_EQ(rig.core->run(rig.core->cycles() + 100), RunResult::Lockup);

    Rig low;
    low.vector(0, kRam + 16); // the frame would go below RAM
    low.code(kCode, {0xDE00});
    low.core->reset();
    low.core->run(low.core->cycles() + 1);
    EXPECT_TRUE(low.core->locked_up());
    EXPECT_EQ(low.core->lockup_cause(), FaultCause::StackingFault);
    EXPECT_EQ(low.core->last_fault(), FaultCause::Undefined);
}

TEST(Cm0Exceptions, WfiSleepsUntilAnInterruptIsPendingEvenMasked) {
    Rig rig;
    rig.code(kCode, {0xBF30, 0x2001, 0xBF00});
    rig.core->reset();
    rig.core->set_reg(Primask, 1);
    EXPECT_EQ(rig.core->run(1000), RunResult::Sleep);
    EXPECT_EQ(rig.core->run(1000), RunResult::Sleep); // nothing pending: still asleep
    EXPECT_EQ(rig.core->pc(), kCode + 2);
    rig.nvic.pend |= uint64_t{1} << 16; // masked: wakes without being taken
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->reg(0), 1u);
    EXPECT_EQ(rig.core->ipsr(), 0);
}

// WFI and WFE in a handler: only an exception that would pre-empt it wakes the core; one of lower or
// equal priority stays pending. PRIMASK set, WFI still wakes (and goes on without taking it), WFE does
// not. The handler's own entry set the event register: its first WFE returns at once.
TEST(Cm0Exceptions, SleepEndsForAnExceptionThatWouldPreempt) {
    struct Case {
        const char* name;
        std::vector<uint16_t> handler; // of exception 17 (priority 1), counting in r0 past each sleep
        bool primask;
        uint32_t r0_asleep; // r0 once asleep
        bool wakes, taken;  // when exception 19 (priority 0) pends
        uint32_t r0_after;  // r0 then
    };
    // movs r0, #0; wf*; adds r0, #1; (wfe; adds r0, #1;) bx lr
    const Case cases[] = {
        {"wfi", {0x2000, 0xBF30, 0x3001, 0x4770}, false, 0, true, true, 0},
        {"wfi, primask", {0x2000, 0xBF30, 0x3001, 0x4770}, true, 0, true, false, 1},
        {"wfe", {0x2000, 0xBF20, 0x3001, 0xBF20, 0x3001, 0x4770}, false, 1, true, true, 1},
        {"wfe, primask", {0x2000, 0xBF20, 0x3001, 0xBF20, 0x3001, 0x4770}, true, 1, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.code(kCode, {0xBF00, 0xE7FE});
        for (std::size_t i = 0; i < c.handler.size(); ++i)
            rig.code(Rig::handler(17) + 2 * static_cast<uint32_t>(i), {c.handler[i]});
        rig.code(Rig::handler(19), {0x4770});
        rig.nvic.prios[17] = 1;
        rig.nvic.prios[18] = 2;
        rig.nvic.prios[19] = 0;
        rig.core->reset();
        rig.nvic.pend = uint64_t{1} << 17;
        ASSERT_TRUE(rig.run_to(Rig::handler(17)));
        if (c.primask) rig.core->set_reg(Primask, 1);
        EXPECT_EQ(rig.core->run(rig.core->cycles() + 100), RunResult::Sleep);
        EXPECT_EQ(rig.core->reg(0), c.r0_asleep);
        rig.nvic.pend |= uint64_t{1} << 18; // below the handler's priority: no wake-up
        EXPECT_EQ(rig.core->run(rig.core->cycles() + 100), RunResult::Sleep);
        rig.nvic.pend |= uint64_t{1} << 17; // its own priority: none either
        EXPECT_EQ(rig.core->run(rig.core->cycles() + 100), RunResult::Sleep);
        rig.nvic.pend |= uint64_t{1} << 19;
        const RunResult r = rig.core->run(rig.core->cycles() + 1);
        EXPECT_EQ(r == RunResult::Sleep, !c.wakes);
        EXPECT_EQ(rig.core->pc() == Rig::handler(19), c.taken);
        if (!c.wakes) {
            EXPECT_EQ(rig.core->run(rig.core->cycles() + 100), RunResult::Sleep);
        }
        EXPECT_EQ(rig.core->reg(0), c.r0_after);
    }
}

// ---- load and store multiples abandoned for an interrupt -----------------------------------------

struct AbandonCase {
    const char* name;
    uint16_t insn;
    unsigned transfers;
    int base; // the register that must hold its value at the entry (13: SP)
    bool to_device;
};

void PrintTo(const AbandonCase& c, std::ostream* os) {
    *os << c.name;
}

class Cm0Abandon : public testing::TestWithParam<AbandonCase> {};

// An interrupt that pends during one of the instruction's transfers is entered at once (the handler
// 16 cycles after the pend) with the instruction's own address stacked and its base register (or SP)
// as it was; after the return the instruction runs again from its start, leaving what it leaves when
// not interrupted. Stores made before the abandon are made again: a device sees them twice.
TEST_P(Cm0Abandon, EntersAtOnceAndRestartsTheInstruction) {
    const AbandonCase& c = GetParam();
    const uint32_t data = kRam + 0x100, target = kCode + 0x40;
    auto prepare = [&](Rig& rig) {
        rig.code(kCode, {c.insn, 0xBF00, 0xE7FE});
        rig.code(target, {0xBF00, 0xE7FE});
        rig.code(Rig::handler(16), {0x4770});
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t w = 0x1000u * (i + 1);
            std::memcpy(&rig.ram[0x100 + 4 * i], &w, 4);
            std::memcpy(&rig.ram[0x7F0 + 4 * i], &w, 4); // above the SP for the POPs
        }
        const uint32_t ret = target | 1u;
        std::memcpy(&rig.ram[0x7F8], &ret, 4); // pop {r4, r5, pc}: its PC
        rig.core->reset();
        for (int r = 0; r < 8; ++r)
            rig.core->set_reg(r, 0x100u + static_cast<uint32_t>(r));
        rig.core->set_reg(c.base == 13 ? 0 : c.base, c.to_device ? kDev : data);
        rig.core->set_reg(14, 0xABCD0001u);
        rig.core->set_reg(Sp, kRam + 0x7F0);
    };
    struct State {
        std::array<uint32_t, 16> r;
        std::vector<uint8_t> data, stack;
    };
    auto state = [&](Rig& rig) {
        State s;
        for (int i = 0; i < 16; ++i)
            s.r[static_cast<std::size_t>(i)] = rig.core->reg(i);
        s.data.assign(rig.ram.begin() + 0x100, rig.ram.begin() + 0x140);
        s.stack.assign(rig.ram.begin() + (rig.core->reg(Sp) - kRam), rig.ram.begin() + 0x800);
        return s;
    };
    Rig ref;
    prepare(ref);
    ref.core->run(ref.core->cycles() + 1);
    const uint32_t after = ref.core->pc();
    const State done = state(ref);
    const std::vector<Access> writes = ref.bus.log;

    for (unsigned j = 1; j <= c.transfers; ++j) {
        SCOPED_TRACE("pend at +" + std::to_string(j));
        Rig rig;
        prepare(rig);
        const uint32_t base_value = rig.core->reg(c.base);
        const uint64_t c0 = rig.core->cycles();
        uint32_t frame = 0, base_at_entry = 0;
        rig.core->on_exception_entry = [&](int, uint32_t f) {
            frame = f;
            base_at_entry = c.base == 13 ? 0 : rig.core->reg(c.base);
        };
        rig.nvic.arrive_exc = 16;
        rig.nvic.arrive_at = c0 + j;
        rig.core->run(c0 + j);
        ASSERT_EQ(rig.core->pc(), Rig::handler(16));
        EXPECT_EQ(rig.core->cycles(), c0 + j + 16);
        EXPECT_EQ(rig.ram32(frame + 24), kCode); // the instruction's own address
        if (c.base == 13) {
            EXPECT_EQ(frame, (base_value - 32u) & ~7u); // the frame below the SP the instruction had
        } else if (c.base < 4) {
            EXPECT_EQ(rig.ram32(frame + 4 * static_cast<uint32_t>(c.base)), base_value);
        } else {
            EXPECT_EQ(base_at_entry, base_value);
        }
        if (c.to_device) {
            EXPECT_EQ(rig.bus.log.size(), j - 1); // the stores before the pend only
        }
        ASSERT_TRUE(rig.run_to(after));
        const State s = state(rig);
        EXPECT_EQ(s.r, done.r);
        EXPECT_EQ(s.data, done.data);
        EXPECT_EQ(s.stack, done.stack);
        if (c.to_device) {
            ASSERT_EQ(rig.bus.log.size(), j - 1 + writes.size());
            for (std::size_t i = 0; i < rig.bus.log.size(); ++i) {
                const std::size_t w = i < j - 1 ? i : i - (j - 1);
                EXPECT_EQ(rig.bus.log[i].addr, writes[w].addr) << i;
                EXPECT_TRUE(rig.bus.log[i].write);
            }
            EXPECT_EQ(rig.bus.regs, ref.bus.regs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, Cm0Abandon,
    testing::Values(AbandonCase{"LdmWriteback", 0xC81E, 4, 0, false},   // ldm r0!, {r1-r4}
                    AbandonCase{"LdmWithItsBase", 0xCA0F, 4, 2, false}, // ldm r2, {r0-r3}
                    AbandonCase{"LdmBaseHigh", 0xCE7F, 7, 6, false},    // ldm r6, {r0-r6}
                    AbandonCase{"StmToADevice", 0xC00E, 3, 0, true},    // stm r0!, {r1-r3}
                    AbandonCase{"StmWithItsBase", 0xC007, 3, 0, false}, // stm r0!, {r0-r2}
                    AbandonCase{"Push", 0xB5F0, 5, 13, false},          // push {r4-r7, lr}
                    AbandonCase{"PopLow", 0xBC0F, 4, 13, false},        // pop {r0-r3}
                    AbandonCase{"PopPc", 0xBD30, 3, 13, false}),        // pop {r4, r5, pc}
    [](const testing::TestParamInfo<AbandonCase>& i) { return std::string(i.param.name); });

// ---- timing -------------------------------------------------------------------------------------

struct TimingCase {
    const char* text;
    std::vector<uint16_t> code; // the measured instruction is the last
    unsigned ws;                // flash wait states
    unsigned cycles;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.text;
}

class Cm0Timing : public testing::TestWithParam<TimingCase> {};

TEST_P(Cm0Timing, CyclesOfTheInstruction) {
    const TimingCase& c = GetParam();
    Rig rig;
    for (std::size_t i = 0; i < c.code.size(); ++i)
        rig.code(kCode + 2 * static_cast<uint32_t>(i), {c.code[i]});
    rig.code(kCode + 0x40, {0xBF00});
    rig.core->reset();
    rig.core->set_flash_wait_states(c.ws);
    // The instructions before the measured one (the last; a 32-bit one takes two halfwords).
    std::size_t n = 0;
    for (std::size_t i = 0; i < c.code.size(); i += (c.code[i] >> 11) >= 0x1Du ? 2 : 1)
        ++n;
    for (std::size_t i = 0; i + 1 < n; ++i)
        rig.core->run(rig.core->cycles() + 1);
    const uint64_t c0 = rig.core->cycles();
    rig.core->run(c0 + 1);
    EXPECT_EQ(rig.core->cycles() - c0, c.cycles);
}

// r1 = 0x20000000 for the memory cases: movs r1, #1; lsls r1, r1, #29.
INSTANTIATE_TEST_SUITE_P(
    Classes, Cm0Timing,
    testing::Values(
        TimingCase{"movs", {0x2001}, 0, 1}, TimingCase{"muls", {0x4348}, 0, 1},
        TimingCase{"ldr", {0x2101, 0x0749, 0x6808}, 0, 2}, TimingCase{"str", {0x2101, 0x0749, 0x6008}, 0, 2},
        TimingCase{"ldr literal, 1 ws", {0x4800}, 1, 3},
        TimingCase{"ldr ram, 1 ws", {0x2101, 0x0749, 0x6808}, 1, 2},
        TimingCase{"ldm 3", {0x2101, 0x0749, 0xC90D}, 0, 4}, TimingCase{"push {r4, lr}", {0xB510}, 0, 3},
        TimingCase{"pop {r4, pc}", {0xB510, 0xBD10}, 0, 5}, TimingCase{"b", {0xE01E}, 0, 3},
        TimingCase{"b, 1 ws", {0xE01E}, 1, 4}, TimingCase{"beq taken", {0x2000, 0xD01D}, 0, 3},
        TimingCase{"beq not taken", {0x2001, 0xD01D}, 0, 1}, TimingCase{"bl", {0xF000, 0xF81C}, 0, 4},
        TimingCase{"bx", {0x4801, 0x4700}, 0, 3}, TimingCase{"mrs", {0xF3EF, 0x8010}, 0, 4},
        TimingCase{"dmb", {0xF3BF, 0x8F5F}, 0, 4}, TimingCase{"wfi", {0xBF30}, 0, 2}),
    [](const testing::TestParamInfo<TimingCase>& i) {
        std::string n;
        for (const char* p = i.param.text; *p; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// Exception entry and return with the wait state: the vector read from flash waits, and so does the
// first fetch of the handler, or of the code returned to, where that is in flash (not from RAM).
TEST(Cm0Timing, EntryAndReturnWaitOnlyForFlash) {
    struct Case {
        bool handler_in_ram, thread_in_ram;
        unsigned entry, ret; // cycles at one wait state
    };
    const Case cases[] = {
        {false, false, 18, 17}, {true, false, 17, 17}, {false, true, 18, 16}, {true, true, 17, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler_in_ram ? "handler in RAM" : "handler in flash") +
                     (c.thread_in_ram ? ", thread in RAM" : ", thread in flash"));
        Rig rig;
        const uint16_t nops[] = {0xBF00, 0xBF00, 0xBF00, 0xE7FE};
        rig.code(kCode, {0xBF00, 0xBF00, 0xBF00, 0xE7FE});
        std::memcpy(&rig.ram[0x100], nops, sizeof nops);
        const uint16_t bx_lr = 0x4770;
        std::memcpy(&rig.ram[0x200], &bx_lr, 2);
        rig.code(Rig::handler(16), {0x4770});
        if (c.thread_in_ram) rig.vector(1, (kRam + 0x100) | 1u);
        if (c.handler_in_ram) rig.vector(16, (kRam + 0x200) | 1u);
        rig.core->reset();
        rig.core->set_flash_wait_states(1);
        rig.core->run(rig.core->cycles() + 1);
        const uint32_t at = rig.core->pc();
        rig.nvic.pend = uint64_t{1} << 16;
        const uint64_t c0 = rig.core->cycles();
        rig.core->run(c0 + 1);
        EXPECT_EQ(rig.core->cycles() - c0, c.entry);
        const uint64_t c1 = rig.core->cycles();
        rig.core->run(c1 + 1); // bx lr, 3 cycles, then the return
        EXPECT_EQ(rig.core->pc(), at);
        EXPECT_EQ(rig.core->cycles() - c1, 3u + c.ret);
    }
}

TEST(Cm0Timing, EachBusAccessHappensAtItsOwnCycle) {
    Rig rig;
    // r1 = 0x40000000; ldm r1!, {r2, r3, r4}; str r2, [r1]
    rig.code(kCode, {0x2101, 0x0789, 0xC91C, 0x600A});
    rig.core->reset();
    rig.core->run(rig.core->cycles() + 2);
    const uint64_t c0 = rig.core->cycles();
    rig.core->run(c0 + 1);
    rig.core->run(rig.core->cycles() + 1);
    ASSERT_EQ(rig.bus.log.size(), 4u);
    EXPECT_EQ(rig.bus.log[0].cycle, c0 + 1);
    EXPECT_EQ(rig.bus.log[1].cycle, c0 + 2);
    EXPECT_EQ(rig.bus.log[2].cycle, c0 + 3);
    EXPECT_EQ(rig.bus.log[3].cycle, c0 + 4 + 1); // the STR after the 4-cycle LDM
    EXPECT_TRUE(rig.bus.log[3].write);
}

// A bus type with common accesses of its own (Core::run_on): one at kDev + 0x10 answers at once, the
// one at kDev + 0x14 calls out of line (noting pc() there) and ends the slice, kDev + 0x18 calls out
// and fails; a store to kDev + 0x24 is its own too. Everything else it leaves to the general path.
class HotBus {
  public:
    static constexpr bool kHotAccesses = true;
    explicit HotBus(Rig& r) : rig(r) {}
    template <class Out>
    HotAccess hot_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, Out out) {
        if (size != 4) return HotAccess::Miss;
        if (addr == kDev + 0x10) {
            hot.push_back({addr, false, cycle});
            value = 0x1234;
            return HotAccess::Done;
        }
        if (addr == kDev + 0x14) {
            const bool ok = out([&] {
                called_at = rig.core->pc();
                value = 0x5678;
                rig.core->end_slice();
                return true;
            });
            return ok ? HotAccess::Called : HotAccess::Fault;
        }
        if (addr == kDev + 0x18) return out([] { return false; }) ? HotAccess::Called : HotAccess::Fault;
        return HotAccess::Miss;
    }
    template <class Out>
    HotAccess hot_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle, Out) {
        if (addr != kDev + 0x24 || size != 4) return HotAccess::Miss;
        hot.push_back({addr, true, cycle});
        written = value;
        return HotAccess::Done;
    }
    bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
        return rig.bus.read(addr, size, value, cycle);
    }
    bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
        return rig.bus.write(addr, size, value, cycle);
    }
    Rig& rig;
    std::vector<Access> hot;
    uint32_t called_at = 0, written = 0;
};

TEST(Cm0Execution, ABusTypesOwnAccessesAreMadeAtTheirCycleWithPcAndTheLimitKept) {
    Rig rig;
    // r1 = 0x40000000; ldr r2, [r1, #0x10]; ldr r3, [r1, #0x14]; str r2, [r1, #0x20];
    // str r3, [r1, #0x24]; ldr r4, [r1, #0x18]
    rig.code(kCode, {0x2101, 0x0789, 0x690A, 0x694B, 0x620A, 0x624B, 0x698C});
    rig.core->reset();
    HotBus hb(rig);
    const uint64_t c0 = rig.core->cycles();
    // The out-of-line call ends the slice: the run stops after its instruction, far before the limit.
    EXPECT_EQ(rig.core->run_on(hb, c0 + 1000), RunResult::Limit);
    EXPECT_EQ(hb.called_at, kCode + 6);
    EXPECT_EQ(rig.core->pc(), kCode + 8);
    EXPECT_EQ(rig.core->cycles(), c0 + 6);
    EXPECT_EQ(rig.core->reg(2), 0x1234u);
    EXPECT_EQ(rig.core->reg(3), 0x5678u);
    ASSERT_EQ(hb.hot.size(), 1u);
    EXPECT_EQ(hb.hot[0].cycle, c0 + 3);
    EXPECT_TRUE(rig.bus.log.empty());
    // On: the store the bus type leaves goes the general way, its own store is its own, and its
    // failed access is a bus fault taken as a HardFault at the load.
    rig.core->run_on(hb, c0 + 40);
    ASSERT_EQ(rig.bus.log.size(), 1u);
    EXPECT_EQ(rig.bus.log[0].addr, kDev + 0x20);
    EXPECT_EQ(rig.bus.log[0].cycle, c0 + 7);
    ASSERT_EQ(hb.hot.size(), 2u);
    EXPECT_TRUE(hb.hot[1].write);
    EXPECT_EQ(hb.hot[1].cycle, c0 + 9);
    EXPECT_EQ(hb.written, 0x5678u);
    EXPECT_EQ(rig.core->ipsr(), 3);
    EXPECT_EQ(rig.core->last_fault(), FaultCause::BusFault);
    EXPECT_EQ(rig.core->last_fault_pc(), kCode + 12);
    EXPECT_EQ(rig.core->last_fault_addr(), kDev + 0x18);
}

// A load and a store whose accesses were the bus type's own try those first from then on; when the same
// instructions then reach RAM they take it as before. In one slice (runs) as one instruction at a time:
// the same accesses at the same cycles, registers and RAM.
TEST(Cm0Execution, ABusTypesOwnAccessesThenRamFromTheSameInstructions) {
    // r1 = 0x40000000; r3 = 0; r6 = 3
    // 1: ldr r2, [r1, #0x10]; str r2, [r1, #0x24]; adds r3, #1; cmp r3, r6; bne 1b
    //    cmp r6, #6; beq 2f; r1 = 0x20000000; r6 = 6; b 1b
    // 2: b .
    const std::initializer_list<uint16_t> prog = {0x2101, 0x0789, 0x2300, 0x2603, 0x690A, 0x624A,
                                                  0x3301, 0x42B3, 0xD1FA, 0x2E06, 0xD003, 0x2120,
                                                  0x0609, 0x2606, 0xE7F4, 0xE7FE};
    const uint32_t end = kCode + 30;
    struct Outcome {
        std::vector<Access> hot;
        std::array<uint32_t, 8> r;
        uint32_t ram10, ram24, written;
        uint64_t cycles, instructions;
    };
    const auto run = [&](bool sliced) {
        Rig rig;
        rig.code(kCode, prog);
        const uint32_t in_ram = 0xCAFEF00Du;
        std::memcpy(&rig.ram[0x10], &in_ram, 4);
        rig.core->reset();
        HotBus hb(rig);
        if (sliced) {
            rig.core->run_on(hb, 1000);
        } else {
            for (int i = 0; i < 200 && rig.core->pc() != end; ++i)
                rig.core->run_on(hb, rig.core->cycles() + 1);
        }
        Outcome o{hb.hot, {}, rig.ram32(kRam + 0x10), rig.ram32(kRam + 0x24), hb.written, 0, 0};
        for (int i = 0; i < 8; ++i)
            o.r[static_cast<std::size_t>(i)] = rig.core->reg(i);
        EXPECT_EQ(rig.core->pc(), end);
        EXPECT_TRUE(rig.bus.log.empty());
        o.cycles = rig.core->cycles();
        o.instructions = rig.core->instructions();
        return o;
    };
    const Outcome stepped = run(false), sliced = run(true);
    ASSERT_EQ(stepped.hot.size(), 6u); // three reads and three writes of the bus type's own
    EXPECT_EQ(stepped.r[2], 0xCAFEF00Du);
    EXPECT_EQ(stepped.r[3], 6u);
    EXPECT_EQ(stepped.ram24, 0xCAFEF00Du);
    EXPECT_EQ(stepped.written, 0x1234u);
    ASSERT_EQ(sliced.hot.size(), stepped.hot.size());
    for (std::size_t i = 0; i < stepped.hot.size(); ++i) {
        EXPECT_EQ(sliced.hot[i].addr, stepped.hot[i].addr) << i;
        EXPECT_EQ(sliced.hot[i].write, stepped.hot[i].write) << i;
        EXPECT_EQ(sliced.hot[i].cycle, stepped.hot[i].cycle) << i;
    }
    EXPECT_EQ(sliced.r, stepped.r);
    EXPECT_EQ(sliced.ram10, stepped.ram10);
    EXPECT_EQ(sliced.ram24, stepped.ram24);
    EXPECT_EQ(sliced.written, stepped.written);
    EXPECT_GE(sliced.cycles, stepped.cycles); // (the sliced run idles in its b . up to its limit)
}

// A run of straight-line code in one slice steps from each decoded instruction to the next entry of
// the table. Where the next one is not in the table (the flash's last halfword, code in RAM, an
// instruction kept undecoded for a code hook) it is fetched afresh, and past the end of flash the
// fetch faults.
TEST(Cm0Execution, StraightLineRunsFetchAfreshWhereTheTableEnds) {
    const uint32_t end = kFlash + 4096;
    { // into the last halfword of flash, then off its end: a fetch fault
        Rig rig;
        rig.vector(1, (end - 6) | 1u);
        rig.code(end - 6, {0x2001, 0x2102, 0x2203}); // movs r0, #1; movs r1, #2; movs r2, #3
        rig.code(Rig::handler(3), {0xE7FE});         // b .
        rig.core->reset();
        rig.core->run(1000);
        EXPECT_EQ(rig.core->reg(0), 1u);
        EXPECT_EQ(rig.core->reg(1), 2u);
        EXPECT_EQ(rig.core->reg(2), 3u);
        EXPECT_EQ(rig.core->last_fault(), FaultCause::FetchFault);
        EXPECT_EQ(rig.core->last_fault_addr(), end);
        EXPECT_EQ(rig.core->pc(), Rig::handler(3));
        // The faulting fetch counts; the handler starts at 3 + 1 + 16 = 20, and its idle b . runs to
        // the limit: 327 passes of 3 cycles, each counted.
        EXPECT_EQ(rig.core->cycles(), 20u + 327u * 3u);
        EXPECT_EQ(rig.core->instructions(), 3u + 1u + 327u);
    }
    { // a BL whose second half would lie past the end of flash
        Rig rig;
        rig.vector(1, (end - 4) | 1u);
        rig.code(end - 4, {0x2001, 0xF000});
        rig.core->reset();
        rig.core->run(1000);
        EXPECT_EQ(rig.core->reg(0), 1u);
        EXPECT_EQ(rig.core->last_fault(), FaultCause::FetchFault);
        EXPECT_EQ(rig.core->last_fault_addr(), end);
    }
    { // code in RAM, and back to flash
        Rig rig;
        const uint16_t ram_code[] = {0x2001, 0x2102, 0x4710}; // movs r0, #1; movs r1, #2; bx r2
        std::memcpy(&rig.ram[0x100], ram_code, sizeof ram_code);
        rig.vector(1, (kRam + 0x100) | 1u);
        rig.code(kCode, {0x2303, 0x2404, 0xE7FE}); // movs r3, #3; movs r4, #4; b .
        rig.core->reset();
        rig.core->set_reg(2, kCode | 1u);
        rig.core->run(1000);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(rig.core->reg(static_cast<int>(i)), i == 2 ? (kCode | 1u) : i + (i < 2 ? 1u : 0u)) << i;
        EXPECT_EQ(rig.core->pc(), kCode + 4);
    }
    { // a code hook in the middle of a run: called once, and the run goes on past it
        Rig rig;
        rig.code(kCode, {0x2001, 0x2102, 0x2203, 0x2304, 0xE7FE});
        std::vector<uint32_t> hooked;
        rig.core->on_code_hook = [&](uint32_t pc) { hooked.push_back(pc); };
        rig.core->set_code_hook(kCode + 2, true);
        rig.core->reset();
        rig.core->run(1000);
        EXPECT_EQ(hooked, std::vector<uint32_t>{kCode + 2});
        EXPECT_EQ(rig.core->reg(2), 3u);
        EXPECT_EQ(rig.core->reg(3), 4u);
        EXPECT_EQ(rig.core->pc(), kCode + 8);
    }
}

// A flag-setting instruction and the conditional branch after it run as one where both are decoded in
// the table. Every boundary between them is still one: a slice ending after the compare stops there,
// and a breakpoint set on the branch after the pair ran is still hit.
TEST(Cm0Execution, CompareAndBranchPairsStopAtEveryBoundary) {
    // movs r0, #0; 1: adds r0, #1; cmp r0, #5; bne 1b; lsls r1, r0, #1; bmi 1b; tst r0, r0; beq 1b;
    // cmp r0, r1; bcs 1b; b .
    const std::initializer_list<uint16_t> loop = {0x2000, 0x3001, 0x2805, 0xD1FC, 0x0041, 0xD4FA,
                                                  0x4200, 0xD0F8, 0x4288, 0xD2F6, 0xE7FE};
    const uint32_t bne = kCode + 6, end = kCode + 20;
    struct Boundary {
        uint32_t pc;
        uint64_t cycles, instructions;
    };
    // The reference: one instruction at a time.
    std::vector<Boundary> steps;
    {
        Rig rig;
        rig.code(kCode, loop);
        rig.core->reset();
        steps.push_back({rig.core->pc(), rig.core->cycles(), rig.core->instructions()});
        while (rig.core->pc() != end) {
            rig.core->run(rig.core->cycles() + 1);
            steps.push_back({rig.core->pc(), rig.core->cycles(), rig.core->instructions()});
        }
        EXPECT_EQ(rig.core->reg(0), 5u);
        ASSERT_EQ(steps.size(), 1u + 1u + 5u * 3u + 6u);
    }
    // Each limit in one slice: the core stops at the first boundary at or after it.
    for (uint64_t limit = 1; limit <= steps.back().cycles; ++limit) {
        Rig rig;
        rig.code(kCode, loop);
        rig.core->reset();
        rig.core->run(limit);
        std::size_t i = 0;
        while (steps[i].cycles < limit)
            ++i;
        EXPECT_EQ(rig.core->pc(), steps[i].pc) << "limit " << limit;
        EXPECT_EQ(rig.core->cycles(), steps[i].cycles) << "limit " << limit;
        EXPECT_EQ(rig.core->instructions(), steps[i].instructions) << "limit " << limit;
    }
    // A breakpoint on the branch once the pair has run: the compare before it executes, then the stop.
    {
        Rig rig;
        rig.code(kCode, loop);
        rig.core->reset();
        rig.core->run(steps[5].cycles); // through the first bne
        rig.core->add_breakpoint(bne);
        EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
        EXPECT_EQ(rig.core->stop().kind, StopKind::Breakpoint);
        EXPECT_EQ(rig.core->pc(), bne);
        EXPECT_EQ(rig.core->reg(0), 2u);
        EXPECT_EQ(rig.core->xpsr() >> 28, 0x8u); // cmp 2, #5: N, a borrow
        rig.core->remove_breakpoint(bne);
        rig.core->resume();
        EXPECT_EQ(rig.core->run(1000), RunResult::Limit);
        EXPECT_EQ(rig.core->pc(), end);
        // The idle b . runs to the limit: its first boundary at or after it.
        const uint64_t passes = (1000 - steps.back().cycles + 2) / 3;
        EXPECT_EQ(rig.core->cycles(), steps.back().cycles + 3u * passes);
        EXPECT_EQ(rig.core->instructions(), steps.back().instructions + passes);
        EXPECT_EQ(rig.core->reg(0), 5u);
    }
}

// Loads from flash (a constant table) inside runs of straight-line instructions, with the wait state:
// every later access of the run at its cycle, the flags that the ADDS before them left unset worked out
// when a device's store after them leaves the run, and every boundary where the core can stop the same
// as one instruction at a time.
TEST(Cm0Execution, FlashLoadsInARunKeepEveryBoundaryAndAccessCycle) {
    // movs r0, #1; movs r1, #0x40; lsls r1, r1, #24; adr r2, table; movs r3, #1
    // 1: adds r3, r3, r0; ldrb r4, [r2, #1]; ldrh r5, [r2, #2]; str r4, [r1]; ldr r6, [r2, #4];
    //    ldr r7, [r1, #4]; add r7, r6; str r7, [r1, #8]; cmp r3, #40; bne 1b
    // b .; nop; table: .word 0x11223344, 0x55667788
    const std::initializer_list<uint16_t> prog = {
        0x2001, 0x2140, 0x0609, 0xA207, 0x2301, 0x181B, 0x7854, 0x8855, 0x600C, 0x6856, 0x684F,
        0x4437, 0x608F, 0x2B28, 0xD1F5, 0xE7FE, 0xBF00, 0xBF00, 0x3344, 0x1122, 0x7788, 0x5566};
    const uint32_t end = kCode + 30;
    struct Boundary {
        uint32_t pc, xpsr;
        uint64_t cycles, instructions;
        std::array<uint32_t, 8> r;
        std::size_t accesses;
    };
    const auto at = [](const Rig& rig) {
        Boundary b{rig.core->pc(), rig.core->xpsr(), rig.core->cycles(), rig.core->instructions(), {}, 0};
        for (int i = 0; i < 8; ++i)
            b.r[static_cast<std::size_t>(i)] = rig.core->reg(i);
        b.accesses = rig.bus.log.size();
        return b;
    };
    const auto make = [&](Rig& rig) {
        rig.code(kCode, prog);
        rig.bus.regs[1] = 0x01020304u; // what ldr r7, [r1, #4] reads
        rig.core->set_flash_wait_states(1);
        rig.core->reset();
    };
    std::vector<Boundary> steps;
    std::vector<Access> log;
    {
        Rig rig;
        make(rig);
        steps.push_back(at(rig));
        while (rig.core->pc() != end && steps.size() < 1000) {
            rig.core->run(rig.core->cycles() + 1);
            steps.push_back(at(rig));
        }
        ASSERT_EQ(rig.core->pc(), end);
        EXPECT_EQ(rig.core->reg(3), 40u);
        EXPECT_EQ(rig.core->reg(4), 0x33u);
        EXPECT_EQ(rig.core->reg(5), 0x1122u);
        EXPECT_EQ(rig.core->reg(6), 0x55667788u);
        ASSERT_EQ(rig.bus.log.size(), 39u * 3u);
        log = rig.bus.log;
    }
    for (uint64_t limit = 1; limit <= steps.back().cycles; ++limit) {
        Rig rig;
        make(rig);
        rig.core->run(limit);
        std::size_t i = 0;
        while (steps[i].cycles < limit)
            ++i;
        const Boundary b = at(rig);
        ASSERT_EQ(b.pc, steps[i].pc) << "limit " << limit;
        ASSERT_EQ(b.cycles, steps[i].cycles) << "limit " << limit;
        ASSERT_EQ(b.instructions, steps[i].instructions) << "limit " << limit;
        ASSERT_EQ(b.xpsr, steps[i].xpsr) << "limit " << limit;
        ASSERT_EQ(b.r, steps[i].r) << "limit " << limit;
        ASSERT_EQ(b.accesses, steps[i].accesses) << "limit " << limit;
        for (std::size_t k = 0; k < b.accesses; ++k)
            ASSERT_EQ(rig.bus.log[k].cycle, log[k].cycle) << "limit " << limit << ", access " << k;
    }
}

// Stores of each size at the edges of the watched words (set_store_watch, RAM 0x40-0x5F here): just
// below, the first, the last and just after them, then further up (the stack's side). Each store into
// the watched words, and only those, is announced at its instruction's start, before RAM changes,
// whether the stores run in one slice (a run of straight-line instructions) or one at a time; RAM
// holds every store either way.
TEST(Cm0Execution, StoresIntoTheWatchedWordsAreAnnouncedAtTheirStart) {
    struct Store {
        uint16_t op; // str, strh or strb r0, [r1, r2]
        uint8_t off;
        unsigned size;
    };
    const Store stores[] = {
        {0x5088, 0x3C, 4}, {0x5088, 0x40, 4}, {0x5088, 0x5C, 4}, {0x5088, 0x60, 4}, {0x5088, 0xF0, 4},
        {0x5288, 0x3E, 2}, {0x5288, 0x40, 2}, {0x5288, 0x5E, 2}, {0x5288, 0x60, 2}, {0x5288, 0xF2, 2},
        {0x5488, 0x3F, 1}, {0x5488, 0x40, 1}, {0x5488, 0x5F, 1}, {0x5488, 0x60, 1}, {0x5488, 0xF5, 1},
    };
    // movs r1, #0x20; lsls r1, r1, #24 (RAM's base); ldr r0, =0x8C7B6A59; then movs r2, #off and the
    // store for each; b .
    std::vector<uint16_t> code = {0x2120, 0x0609, 0x4800 | 0};
    std::vector<uint64_t> expected; // the watched stores' start cycles (each movs 1, each store 2)
    std::vector<uint8_t> ram(4096, 0);
    const uint32_t value = 0x8C7B6A59u;
    uint64_t at = 1 + 1 + 2;
    for (const Store& st : stores) {
        code.push_back(static_cast<uint16_t>(0x2200 | st.off));
        code.push_back(st.op);
        at += 1;
        if (st.off + st.size > 0x40 && st.off < 0x60) expected.push_back(at);
        std::memcpy(&ram[st.off], &value, st.size);
        at += 2;
    }
    const uint32_t end = kCode + 2u * static_cast<uint32_t>(code.size());
    code.push_back(0xE7FE);
    code.push_back(0); // (the literal, word-aligned after the b .: the code's size is even)
    code.push_back(0);
    const uint32_t lit = end + 2;
    ASSERT_EQ(lit % 4, 0u);
    code[2] = static_cast<uint16_t>(0x4800 | ((lit - ((kCode + 4 + 4) & ~3u)) / 4));
    std::memcpy(&code[code.size() - 2], &value, 4);
    for (const bool sliced : {true, false}) {
        SCOPED_TRACE(sliced ? "in one slice" : "one instruction at a time");
        Rig rig;
        for (std::size_t i = 0; i < code.size(); ++i)
            std::memcpy(&rig.flash[kCode - kFlash + 2 * i], &code[i], 2);
        rig.core->set_store_watch(kRam + 0x40, 0x20);
        std::vector<uint64_t> announced;
        std::vector<uint32_t> seen; // the word at 0x40 as each announcement finds it
        rig.core->on_watched_store = [&](uint64_t cycle) {
            announced.push_back(cycle);
            seen.push_back(rig.ram32(kRam + 0x40));
        };
        rig.core->reset();
        const uint64_t c0 = rig.core->cycles();
        if (sliced)
            rig.core->run(c0 + at + 1); // (beyond the b .: one run up to it)
        else
            ASSERT_TRUE(rig.run_to(end, 200));
        EXPECT_EQ(rig.core->pc(), end);
        ASSERT_EQ(announced.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(announced[i], c0 + expected[i]) << "watched store " << i;
        // Before the first watched store the word is untouched; the second finds the first's value.
        EXPECT_EQ(seen[0], 0u);
        EXPECT_EQ(seen[1], value);
        EXPECT_TRUE(std::equal(ram.begin(), ram.begin() + 0x100, rig.ram.begin()));
    }
}

// ---- debug interface ------------------------------------------------------------------------------

TEST(Cm0Debug, BreakpointStopsBeforeTheInstructionAndResumeRunsIt) {
    Rig rig;
    rig.code(kCode, {0x2001, 0x2102, 0x2203, 0xE7FE});
    rig.core->reset();
    rig.core->add_breakpoint(kCode + 2);
    EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().kind, StopKind::Breakpoint);
    EXPECT_EQ(rig.core->pc(), kCode + 2);
    EXPECT_EQ(rig.core->reg(1), 0u);
    rig.core->resume();
    rig.core->run(rig.core->cycles() + 1);
    EXPECT_EQ(rig.core->reg(1), 2u);
    EXPECT_EQ(rig.core->reg(2), 0u);
    rig.core->remove_breakpoint(kCode + 2);
    // Step: one instruction, then a stop.
    rig.core->step();
    EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().kind, StopKind::Step);
    EXPECT_EQ(rig.core->reg(2), 3u);
    EXPECT_EQ(rig.core->pc(), kCode + 6);
    // Halt request.
    rig.core->resume();
    rig.core->halt();
    EXPECT_EQ(rig.core->run(100000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().kind, StopKind::Halt);
}

TEST(Cm0Debug, WatchpointReportsTheDataAddressAfterTheAccess) {
    Rig rig;
    // r1 = 0x20000000; str r0, [r1, #8]; ldr r2, [r1, #4]; nop
    rig.code(kCode, {0x2101, 0x0749, 0x2007, 0x6088, 0x684A, 0xBF00, 0xE7FE});
    rig.core->reset();
    rig.core->add_watchpoint(kRam + 8, 4, WatchKind::Write);
    rig.core->add_watchpoint(kRam + 4, 2, WatchKind::Read);
    EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().kind, StopKind::Watchpoint);
    EXPECT_EQ(rig.core->stop().data_addr, kRam + 8);
    EXPECT_TRUE(rig.core->stop().write);
    EXPECT_EQ(rig.core->pc(), kCode + 8); // the store is done
    EXPECT_EQ(rig.ram32(kRam + 8), 7u);
    rig.core->resume();
    EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().data_addr, kRam + 4);
    EXPECT_FALSE(rig.core->stop().write);
}

TEST(Cm0Debug, BkptHaltsWithADebuggerAndPeekPokeHaveNoSideEffects) {
    Rig rig;
    rig.code(kCode, {0xBE07, 0x2001, 0xE7FE});
    rig.core->reset();
    rig.core->set_debugger(true);
    EXPECT_EQ(rig.core->run(1000), RunResult::Stopped);
    EXPECT_EQ(rig.core->stop().kind, StopKind::Bkpt);
    EXPECT_EQ(rig.core->pc(), kCode);
    EXPECT_EQ(rig.core->ipsr(), 0);
    // Registers written by the debugger; past the BKPT by setting pc.
    rig.core->set_reg(Pc, kCode + 2);
    rig.core->set_reg(5, 0x1234);
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_TRUE(rig.core->poke(kRam + 16, buf, 4));
    EXPECT_TRUE(
        rig.core->poke(kCode + 4, std::array<uint8_t, 2>{0x02, 0x20}.data(), 2)); // movs r0, #2 (re-decoded)
    uint8_t back[4] = {};
    EXPECT_TRUE(rig.core->peek(kRam + 16, back, 4));
    EXPECT_EQ(std::memcmp(back, buf, 4), 0);
    rig.bus.regs[1] = 0xABCD;
    EXPECT_TRUE(rig.core->peek(kDev + 4, back, 2));
    EXPECT_EQ(back[0], 0xCD);
    EXPECT_TRUE(rig.bus.log.empty()); // a peek is not a bus access
    EXPECT_FALSE(rig.core->peek(0x60000000u, back, 1));
    rig.core->resume();
    rig.core->run(rig.core->cycles() + 2);
    EXPECT_EQ(rig.core->reg(0), 2u);
    EXPECT_EQ(rig.core->reg(5), 0x1234u);
}

} // namespace
