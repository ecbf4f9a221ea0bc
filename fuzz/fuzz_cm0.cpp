// Arbitrary code images on our ARMv6-M core, one instruction at a time: no crash, no sanitizer report,
// no access outside flash and RAM that the core does not hand to the bus, and every access the bus
// refuses (no device there) ends in the HardFault or a lock-up, as on the chip. Interrupts arrive at
// times the input chooses; breakpoints, watchpoints and steps are exercised too.
//
// With bit 4 of the first set-up byte, the same image runs on two cores instead: one in slices of
// lengths the input chooses (its runs of straight-line instructions executed unchecked within a
// slice), the other one instruction at a time; interrupts arrive at cycles the input chooses, device
// writes raise one and end the slice, device reads bring the slice's end nearer. At every stop of the first,
// both must be at the same boundary with the same registers, flags, counts, RAM and device accesses (each at
// its cycle).
//
// Input: 8 bytes of set-up, then the flash image (vector table first), then RAM.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "emu/cm0/core.h"

namespace {

using namespace emu::cm0;

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 4096, kRam = 0x20000000u, kRamSize = 2048;
constexpr uint32_t kDev = 0x40000000u, kDevSize = 0x400;

[[noreturn]] void fail(const char* what, uint32_t addr) {
    std::fprintf(stderr, "fuzz_cm0: %s (0x%08X)\n", what, addr);
    std::abort();
}

bool in_memory(uint32_t a) {
    return a - kFlash < kFlashSize || a < kFlashSize || a - kRam < kRamSize;
}

class FuzzNvic;

class FuzzBus final : public Bus {
  public:
    bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override {
        check(addr, size);
        if (addr - kDev >= kDevSize) return refused = true, false;
        value = regs[(addr - kDev) / 4 % 16] >> (8 * (addr & 3u));
        log.push_back({addr, value, cycle, false});
        if (core && (addr - kDev) / 4 % 16 == 14) core->lower_limit(cycle + value % 8);
        return true;
    }
    bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
    bool peek(uint32_t addr, unsigned, uint32_t& value) override {
        if (addr - kDev >= kDevSize) return false;
        value = regs[(addr - kDev) / 4 % 16];
        return true;
    }
    // The core handles flash and RAM itself, and never hands the bus an unaligned access.
    static void check(uint32_t addr, unsigned size) {
        if (size != 1 && size != 2 && size != 4) fail("bus access of a bad size", addr);
        if (addr & (size - 1)) fail("unaligned access reached the bus", addr);
        // Stores to flash are refused by the core (a bus fault) without the bus.
        if (in_memory(addr)) fail("an access to flash or RAM reached the bus", addr);
    }
    uint32_t regs[16] = {};
    bool refused = false;
    struct Access {
        uint32_t addr, value;
        uint64_t cycle;
        bool write;
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> log;
    // Twin mode: a write of the device's last word raises an interrupt and ends the slice; a read of the
    // one before brings the slice's end nearer.
    FuzzNvic* nvic = nullptr;
    Core* core = nullptr;
};

class FuzzNvic final : public ExceptionController {
  public:
    int pending(uint64_t cycle) override {
        while (next < arrivals.size() && arrivals[next].first <= cycle)
            pend |= 1u << arrivals[next++].second;
        int best = 0, best_prio = current();
        for (int e = 2; e < 32; ++e)
            if (((pend >> e) & 1u) && prio(e) < best_prio && !(masked && prio(e) >= 0))
                best = e, best_prio = prio(e);
        return best;
    }
    bool wake(uint64_t cycle) override {
        pending(cycle);
        return pend != 0;
    }
    int priority(int exc) override { return prio(exc); }
    int execution_priority() override { return current(); }
    void entered(int exc) override {
        pend &= ~(1u << exc);
        if (active.size() > 64) fail("exceptions nested deeper than the priorities allow", 0);
        active.push_back(exc);
    }
    void returned(int) override {
        if (active.empty()) fail("an exception return with nothing active", 0);
        active.pop_back();
    }
    void primask_changed(bool m) override { masked = m; }
    int prio(int e) const { return e == 2 ? -2 : e == 3 ? -1 : (e * 7) % 4; }
    int current() const {
        int p = 4;
        for (int a : active)
            p = std::min(p, prio(a));
        return p;
    }
    uint32_t pend = 0;
    bool masked = false;
    std::vector<int> active;
    // Twin mode: exceptions (by number) made pending at the cycles given, in order.
    std::vector<std::pair<uint64_t, int>> arrivals;
    std::size_t next = 0;
};

bool FuzzBus::write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    check(addr, size);
    if (addr - kDev >= kDevSize) return refused = true, false;
    regs[(addr - kDev) / 4 % 16] = value;
    log.push_back({addr, value, cycle, true});
    if (core && (addr - kDev) / 4 % 16 == 15) {
        nvic->pend |= 1u << (16 + value % 16);
        core->end_slice();
    }
    return true;
}

struct Twin {
    explicit Twin(const std::vector<uint8_t>& f, const std::vector<uint8_t>& r) : flash(f), ram(r) {
        MemoryMap m;
        m.flash = flash.data();
        m.flash_base = kFlash;
        m.flash_size = kFlashSize;
        m.ram = ram.data();
        m.ram_base = kRam;
        m.ram_size = kRamSize;
        core = std::make_unique<Core>(m, bus, nvic);
        bus.nvic = &nvic;
        bus.core = core.get();
    }
    std::vector<uint8_t> flash, ram;
    FuzzBus bus;
    FuzzNvic nvic;
    std::unique_ptr<Core> core;
};

void same(const Twin& a, const Twin& b) {
    const Core &x = *a.core, &y = *b.core;
    if (x.cycles() != y.cycles()) fail("sliced and stepped: cycles differ", x.pc());
    if (x.instructions() != y.instructions()) fail("sliced and stepped: instruction counts differ", x.pc());
    for (int i = 0; i <= Control; ++i)
        if (x.reg(i) != y.reg(i)) fail("sliced and stepped: a register differs", static_cast<uint32_t>(i));
    if (x.exceptions_taken() != y.exceptions_taken() || x.locked_up() != y.locked_up() ||
        x.halted() != y.halted() || x.sleeping() != y.sleeping())
        fail("sliced and stepped: exception or stop state differs", x.pc());
    if (a.ram != b.ram) fail("sliced and stepped: RAM differs", x.pc());
    if (!(a.bus.log == b.bus.log)) fail("sliced and stepped: device accesses differ", x.pc());
}

// Sliced runs against one instruction at a time (see the top of this file).
void twins(const uint8_t* setup, const std::vector<uint8_t>& flash, const std::vector<uint8_t>& ram) {
    Twin sliced(flash, ram), stepped(flash, ram);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i)
        seed = (seed ^ setup[i]) * 0x100000001B3ull;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(seed >> 33);
    };
    std::vector<std::pair<uint64_t, int>> arrivals;
    for (uint64_t c = 0; arrivals.size() < 64;) {
        c += 1 + next() % 500;
        arrivals.push_back({c, 16 + static_cast<int>(next() % 16)});
    }
    for (Twin* t : {&sliced, &stepped}) {
        t->nvic.arrivals = arrivals;
        t->core->set_flash_wait_states(setup[0] & 1u);
        t->core->set_debugger(setup[0] & 2u);
        if (setup[0] & 4u) t->core->add_breakpoint(kFlash + 2u * setup[1]);
        if (setup[0] & 8u)
            t->core->add_watchpoint(kRam + 4u * setup[2], 1u + (setup[3] & 7u),
                                    static_cast<WatchKind>(1 + setup[3] % 3));
        t->core->reset();
    }
    Core &a = *sliced.core, &b = *stepped.core;
    for (int stop = 0; stop < 2000 && a.cycles() < 30000; ++stop) {
        uint64_t limit = a.cycles() + 1 + (next() % 8 ? next() % 48 : next() % 2000);
        if (sliced.nvic.next < arrivals.size())
            limit = std::max(a.cycles() + 1, std::min(limit, arrivals[sliced.nvic.next].first));
        const RunResult r = a.run(limit);
        RunResult rb = RunResult::Limit;
        // (A stop for the debugger may come before the cycle advances.)
        while ((b.cycles() < a.cycles() || (a.halted() && !a.locked_up())) && !b.locked_up() && !b.halted()) {
            rb = b.run(b.cycles() + 1);
            if (rb == RunResult::Sleep) break;
        }
        same(sliced, stepped);
        if (r == RunResult::Lockup) break;
        if (r == RunResult::Stopped) {
            if (a.stop().kind != b.stop().kind || a.stop().pc != b.stop().pc)
                fail("sliced and stepped: stopped differently", a.pc());
            for (Core* c : {&a, &b}) {
                if (c->stop().kind == StopKind::Bkpt) c->set_reg(Pc, c->pc() + 2);
                c->resume();
            }
        }
        if (r == RunResult::Sleep) {
            // Nothing happens until the next arrival (or an interrupt raised now): both wait for it.
            const uint64_t to = sliced.nvic.next < arrivals.size() ? arrivals[sliced.nvic.next].first : 0;
            for (Twin* t : {&sliced, &stepped}) {
                if (to > t->core->cycles())
                    t->core->skip_cycles(to - t->core->cycles());
                else
                    t->nvic.pend |= 1u << 16;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t* setup = data;
    data += 8;
    size -= 8;
    std::vector<uint8_t> flash(kFlashSize, 0xFF), ram(kRamSize, 0);
    const size_t nf = size < kFlashSize ? size : kFlashSize;
    std::memcpy(flash.data(), data, nf);
    if (size > nf) std::memcpy(ram.data(), data + nf, size - nf < kRamSize ? size - nf : kRamSize);
    if (setup[0] & 16u) {
        twins(setup, flash, ram);
        return 0;
    }

    MemoryMap m;
    m.flash = flash.data();
    m.flash_base = kFlash;
    m.flash_size = kFlashSize;
    m.ram = ram.data();
    m.ram_base = kRam;
    m.ram_size = kRamSize;
    FuzzBus bus;
    FuzzNvic nvic;
    Core core(m, bus, nvic);
    core.set_flash_wait_states(setup[0] & 1u);
    core.set_debugger(setup[0] & 2u);
    if (setup[0] & 4u) core.add_breakpoint(kFlash + 2u * setup[1]);
    if (setup[0] & 8u)
        core.add_watchpoint(kRam + 4u * setup[2], 1u + (setup[3] & 7u),
                            static_cast<WatchKind>(1 + setup[3] % 3));
    core.reset();

    for (int step = 0; step < 4000; ++step) {
        // An interrupt arrives now and then.
        if (((step * 37 + setup[4]) & 0xFF) < setup[5]) nvic.pend |= 1u << (16 + (step + setup[6]) % 16);
        if (step == setup[7]) nvic.pend |= 1u << 2; // NMI
        bus.refused = false;
        const uint32_t excs_before = static_cast<uint32_t>(core.exceptions_taken());
        const RunResult r = core.run(core.cycles() + 1);
        if (core.pc() & 1u) fail("odd pc", core.pc());
        if (core.reg(Sp) & 3u) fail("unaligned sp", core.reg(Sp));
        if (bus.refused && !core.locked_up() &&
            !(core.exceptions_taken() != excs_before && core.last_fault() == FaultCause::BusFault))
            fail("a refused access did not fault", core.pc());
        if (r == RunResult::Lockup) break;
        if (r == RunResult::Stopped) {
            // The debugger steps on, over a BKPT by moving the pc past it.
            if (core.stop().kind == StopKind::Bkpt) core.set_reg(Pc, core.pc() + 2);
            if (step & 1)
                core.step();
            else
                core.resume();
        }
        if (r == RunResult::Sleep && !nvic.pend) nvic.pend |= 1u << 16;
    }
    uint8_t buf[8];
    core.peek(kRam, buf, sizeof buf);
    return 0;
}
