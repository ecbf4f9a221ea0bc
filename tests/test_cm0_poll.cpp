// Our core's poll loops (a short loop whose only memory access is one load, its passes alike while the
// value loaded is) taken on by whole passes, against the same core executing one instruction at a
// time: loops on a device's status register (LDR/TST/BEQ, LDR/LSLS/BPL, LDRB/CMP/BCC) whose value
// changes at cycles the device knows, a loop on a counter that changes every cycle, a loop on a tick
// in RAM that a timed interrupt advances, a loop that carries a register from pass to pass (not a
// poll loop), each also with a breakpoint in the loop and a watchpoint on the tick. At every stop both
// must be alike: registers, flags, cycle and instruction counts, and every device access with its
// cycle and value (a pass counted rather than executed reports its read to the bus, which logs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "emu/cm0/core.h"

namespace {

using namespace emu::cm0;

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 4096, kRam = 0x20000000u, kRamSize = 1024;
constexpr uint32_t kDev = 0x40000000u, kStatus = kDev + 8, kData = kDev + 12, kCounter = kDev + 0x18;
constexpr uint32_t kProgram = 0x100, kIrqHandler = 0x200, kTick = kRam + 0x10;
constexpr int kIrq = 16;

struct Access {
    uint32_t addr, value;
    bool write;
    uint64_t cycle;
    bool operator==(const Access&) const = default;
};

// A status register like a transmitter's: a data write at cycle c clears bit 1 until c + 40, and the
// level in bits 4-7 changes at c + 13 and c + 27 (so a wait sees three values); a down counter that
// changes every cycle.
class PollBus final : public Bus {
  public:
    uint32_t status(uint64_t cycle) const {
        if (cycle >= ready_at) return 2u;
        return static_cast<uint32_t>(3u - (cycle - written_at) / 14u) << 4;
    }
    static uint32_t counter(uint64_t cycle) { return 0xFFFFFFu - static_cast<uint32_t>(cycle & 0xFFFFFFu); }
    uint32_t value(uint32_t addr, uint64_t cycle) const {
        return addr == kCounter ? counter(cycle) : addr == kStatus ? status(cycle) : 0u;
    }
    bool read(uint32_t addr, unsigned size, uint32_t& v, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        const uint32_t word = value(addr & ~3u, cycle);
        v = size == 4 ? word : (word >> (8 * (addr & 3u))) & ((1u << (8 * size)) - 1u);
        log.push_back({addr, v, false, cycle});
        return true;
    }
    bool write(uint32_t addr, unsigned, uint32_t v, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        log.push_back({addr, v, true, cycle});
        if (addr == kData) {
            written_at = cycle;
            ready_at = cycle + 40;
        }
        return true;
    }
    uint64_t steady_until(uint32_t addr, unsigned, uint64_t cycle) override {
        if ((addr & ~3u) == kStatus) {
            if (cycle >= ready_at) return ~uint64_t{0};
            const uint64_t next = written_at + 14u * ((cycle - written_at) / 14u + 1u);
            return std::min(next, ready_at);
        }
        return cycle; // the counter: a new value every cycle
    }
    void repeat_reads(uint32_t addr, unsigned size, uint64_t first, uint64_t period, uint64_t n) override {
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t v;
            read(addr, size, v, first + i * period);
        }
        repeated += n;
    }
    std::vector<Access> log;
    uint64_t written_at = 0, ready_at = 0, repeated = 0;
};

// IRQ 16 at the cycles of `arrivals`.
class Nvic final : public ExceptionController {
  public:
    int pending(uint64_t cycle) override {
        while (next < arrivals.size() && arrivals[next] <= cycle) {
            pend = true;
            ++next;
        }
        return pend && !masked && active.empty() ? kIrq : 0;
    }
    bool wake(uint64_t cycle) override { return pending(cycle) != 0; }
    int priority(int) override { return 0; }
    int execution_priority() override { return active.empty() ? 4 : 0; }
    void entered(int exc) override {
        if (exc == kIrq) pend = false;
        active.push_back(exc);
    }
    void returned(int) override { active.pop_back(); }
    void primask_changed(bool m) override { masked = m; }
    // The next arrival after `cycle` (the machine's next event: the core runs no further).
    uint64_t next_after(uint64_t cycle) const {
        for (uint64_t a : arrivals)
            if (a > cycle) return a;
        return ~uint64_t{0};
    }
    bool pend = false, masked = false;
    std::vector<int> active;
    std::vector<uint64_t> arrivals;
    std::size_t next = 0;
};

struct Program {
    const char* name;
    std::vector<uint16_t> code;   // at kProgram
    std::array<uint32_t, 8> regs; // r0-r7 at the start
    bool polls;                   // whether passes are to be counted rather than executed
    uint32_t break_at;            // an offset into the loop for the breakpoint case
};

// The loops, each followed by what starts the next wait, then a branch back to the loop.
const Program kPrograms[] = {
    // loop: ldr r1, [r0, #8]; tst r1, r2; beq loop; str r7, [r0, #12]; adds r7, #1; b loop
    {"ldr_tst_beq", {0x6881, 0x4211, 0xD0FC, 0x60C7, 0x3701, 0xE7F9}, {kDev, 0, 2, 0, 0, 0, 0, 0}, true, 2},
    // loop: ldr r1, [r0, #8]; lsls r1, r1, #30; bpl loop; str r7, [r0, #12]; adds r7, #1; b loop
    {"ldr_lsls_bpl", {0x6881, 0x0789, 0xD5FC, 0x60C7, 0x3701, 0xE7F9}, {kDev, 0, 0, 0, 0, 0, 0, 0}, true, 4},
    // loop: ldrb r1, [r0, #8]; cmp r1, #0x10; bhi loop; str r7, [r0, #12]; adds r7, #1; b loop
    // (waits until the level is down to 1 or TXE is set)
    {"ldrb_cmp_bhi", {0x7A01, 0x2910, 0xD8FC, 0x60C7, 0x3701, 0xE7F9}, {kDev, 0, 0, 0, 0, 0, 0, 0}, true, 0},
    // loop: ldr r1, [r0, #0x18]; cmp r1, r2; bhi loop; adds r7, #1; subs r2, #50; b loop
    {"counter",
     {0x6981, 0x4291, 0xD8FC, 0x3701, 0x3A32, 0xE7F9},
     {kDev, 0, 0xFFFFFFu - 500u, 0, 0, 0, 0, 0},
     false,
     2},
    // loop: ldr r3, [r4]; subs r3, r3, r5; cmp r3, r6; bcc loop; ldr r5, [r4]; adds r7, #1; b loop
    {"ram_tick",
     {0x6823, 0x1B5B, 0x42B3, 0xD3FB, 0x6825, 0x3701, 0xE7F8},
     {kDev, 0, 0, 0, kTick, 0, 3, 0},
     true,
     2},
    // loop: ldr r1, [r0, #8]; adds r2, #1; tst r1, r3; beq loop; str r7, [r0, #12]; adds r7, #1; b loop
    // (r2 counts the passes: not a poll loop)
    {"carried",
     {0x6881, 0x3201, 0x4219, 0xD0FB, 0x60C7, 0x3701, 0xE7F8},
     {kDev, 0, 0, 2, 0, 0, 0, 0},
     false,
     2},
};

struct Machine {
    explicit Machine(const Program& p) : flash(kFlashSize, 0), ram(kRamSize, 0) {
        auto put = [&](uint32_t off, uint16_t hw) {
            flash[off] = static_cast<uint8_t>(hw);
            flash[off + 1] = static_cast<uint8_t>(hw >> 8);
        };
        auto put32 = [&](uint32_t off, uint32_t w) {
            put(off, static_cast<uint16_t>(w));
            put(off + 2, static_cast<uint16_t>(w >> 16));
        };
        put32(0, kRam + kRamSize);
        put32(4, kFlash + kProgram + 1);
        for (uint32_t e = 2; e < 48; ++e)
            put32(4 * e, kFlash + kIrqHandler + 1);
        for (std::size_t i = 0; i < p.code.size(); ++i)
            put(kProgram + 2 * static_cast<uint32_t>(i), p.code[i]);
        // The tick: ldr r1, [pc, #8]; ldr r0, [r1]; adds r0, #1; str r0, [r1]; bx lr; (pool) kTick
        const uint16_t irq[] = {0x4902, 0x6808, 0x3001, 0x6008, 0x4770, 0xBF00};
        for (uint32_t i = 0; i < std::size(irq); ++i)
            put(kIrqHandler + 2 * i, irq[i]);
        put32(kIrqHandler + 12, kTick);
        MemoryMap m;
        m.flash = flash.data();
        m.flash_base = kFlash;
        m.flash_size = kFlashSize;
        m.ram = ram.data();
        m.ram_base = kRam;
        m.ram_size = kRamSize;
        for (uint64_t t = 700; t < 40000; t += 1500)
            nvic.arrivals.push_back(t);
        core = std::make_unique<Core>(m, bus, nvic);
        core->reset();
        for (int i = 0; i < 8; ++i)
            core->set_reg(i, p.regs[static_cast<std::size_t>(i)]);
    }
    std::vector<uint8_t> flash, ram;
    PollBus bus;
    Nvic nvic;
    std::unique_ptr<Core> core;
    std::vector<std::string> stops;
};

std::string state(const Core& c) {
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += std::to_string(c.reg(i)) + " ";
    return s + "xpsr " + std::to_string(c.xpsr()) + " cycles " + std::to_string(c.cycles()) +
           " instructions " + std::to_string(c.instructions());
}

enum class Debug { None, Breakpoint, Watchpoint };

// Runs to `end`: sliced, in slices to the next arrival or `slice` cycles on, or one instruction at a
// time; a debugger's stop is recorded and the core resumed.
void drive(Machine& m, uint64_t end, uint64_t slice) {
    Core& c = *m.core;
    while (c.cycles() < end) {
        const uint64_t limit =
            slice ? std::min({c.cycles() + slice, m.nvic.next_after(c.cycles()), end}) : c.cycles() + 1;
        c.run(limit);
        if (c.halted()) {
            m.stops.push_back(state(c));
            c.resume();
        }
    }
}

TEST(Cm0Poll, PassesCountedAsExecutedOneByOne) {
    for (const Program& p : kPrograms) {
        for (const Debug d : {Debug::None, Debug::Breakpoint, Debug::Watchpoint}) {
            SCOPED_TRACE(std::string(p.name) + (d == Debug::Breakpoint   ? " with a breakpoint"
                                                : d == Debug::Watchpoint ? " with a watchpoint"
                                                                         : ""));
            Machine sliced(p), stepped(p);
            for (Machine* m : {&sliced, &stepped}) {
                if (d == Debug::Breakpoint) m->core->add_breakpoint(kFlash + kProgram + p.break_at);
                if (d == Debug::Watchpoint) m->core->add_watchpoint(kTick, 4, WatchKind::Read);
            }
            // Sliced, the core stops where the stepped one is compared with it.
            for (const uint64_t end : {3000u, 11000u, 30000u}) {
                drive(sliced, end, 4000);
                drive(stepped, sliced.core->cycles(), 0);
                ASSERT_EQ(state(*sliced.core), state(*stepped.core)) << "at " << end;
                ASSERT_EQ(sliced.stops, stepped.stops);
                ASSERT_EQ(sliced.ram, stepped.ram);
                ASSERT_TRUE(sliced.bus.log == stepped.bus.log)
                    << sliced.bus.log.size() << " accesses against " << stepped.bus.log.size();
            }
            EXPECT_EQ(stepped.core->polled_passes(), 0u);
            // Passes are counted only where nothing is to see them one by one.
            const bool polls = p.polls && d == Debug::None;
            EXPECT_EQ(sliced.core->polled_passes() > 0, polls) << sliced.core->polled_passes();
            EXPECT_GE(sliced.core->reg(7), 5u) << "the loop went round too few times to tell";
        }
    }
}

} // namespace
