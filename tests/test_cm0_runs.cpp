// Our core's runs of straight-line instructions (executed unchecked within the slice, with flags left
// unset where no one sees them) against the same core executing one instruction at a time, which checks
// the limit at every boundary: random programs of blocks (ALU operations of every kind, loads and stores
// to RAM, the stack and a device, literal loads, load and store multiples, PUSH/POP, faults, conditional
// and unconditional branches, calls) with interrupts arriving at random cycles and raised by device
// writes, slices of random lengths, code hooks and the flash wait state changed between slices. At
// every stop of the sliced core both must be at the same boundary with the same registers, flags,
// stack pointers, RAM, cycle and instruction counts, device accesses (each at its cycle), hook calls and
// stacked flags (the interrupt handlers record the xPSR they find stacked).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emu/cm0/core.h"

namespace {

using namespace emu::cm0;

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 16u * 1024u;
constexpr uint32_t kRam = 0x20000000u, kRamSize = 4u * 1024u, kDev = 0x40000000u;
constexpr uint32_t kFaultHandler = 0x200, kIrqHandler = 0x240, kSvcHandler = 0x280, kSpin = 0x2C0;
constexpr uint32_t kSubs = 0x300, kProgram = 0x400; // flash offsets
constexpr uint32_t kLog = kRam + 0x40;              // the handlers' record
constexpr int kIrqDevice = 16, kIrqTimed = 17;

struct Access {
    uint32_t addr, value;
    bool write;
    uint64_t cycle;
    bool operator==(const Access&) const = default;
};

// IRQ 16 pends when the device's register 0x40 is written, IRQ 17 at the cycles of `arrivals`.
class Nvic final : public ExceptionController {
  public:
    int pending(uint64_t cycle) override {
        while (next < arrivals.size() && arrivals[next] <= cycle) {
            pend |= 1u << (kIrqTimed - 16);
            ++next;
        }
        if (masked) return 0;
        for (int e : {kIrqDevice, kIrqTimed})
            if (((pend >> (e - 16)) & 1u) && prio(e) < current()) return e;
        return 0;
    }
    bool wake(uint64_t cycle) override {
        pending(cycle);
        return false;
    }
    int priority(int exc) override { return prio(exc); }
    int execution_priority() override { return current(); }
    void entered(int exc) override {
        if (exc >= 16) pend &= ~(1u << (exc - 16));
        active.push_back(exc);
    }
    void returned(int) override { active.pop_back(); }
    void primask_changed(bool m) override { masked = m; }

    static int prio(int e) { return e == 3 ? -1 : e == 11 ? 0 : e == kIrqDevice ? 1 : 2; }
    int current() const {
        int p = 4;
        for (int a : active)
            p = std::min(p, prio(a));
        return p;
    }
    uint32_t pend = 0;
    bool masked = false;
    std::vector<int> active;
    std::vector<uint64_t> arrivals;
    std::size_t next = 0;
};

// 64 registers at kDev. A write of 0x40 raises IRQ 16; a write of 0x44 brings an event `value % 64`
// cycles on, a read of 0x48 one `value % 16` cycles on (the slice must end there).
class DeviceBus final : public Bus {
  public:
    bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        value = regs[(addr - kDev) / 4] >> (8 * (addr & 3u)) & (size == 4 ? ~0u : (1u << (8 * size)) - 1u);
        log.push_back({addr, value, false, cycle});
        if (addr == kDev + 0x48) core->lower_limit(cycle + value % 16);
        return true;
    }
    bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override {
        if (addr - kDev >= 0x100) return false;
        log.push_back({addr, value, true, cycle});
        if (size == 4) regs[(addr - kDev) / 4] = value;
        if (addr == kDev + 0x40) {
            nvic->pend |= 1u << (kIrqDevice - 16);
            core->end_slice();
        }
        if (addr == kDev + 0x44) core->lower_limit(cycle + value % 64);
        return true;
    }
    std::array<uint32_t, 64> regs{};
    std::vector<Access> log;
    Nvic* nvic = nullptr;
    Core* core = nullptr;
};

struct Machine {
    explicit Machine(const std::vector<uint8_t>& image, const std::vector<uint64_t>& arrivals)
        : flash(image), ram(kRamSize, 0) {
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
        nvic.arrivals = arrivals;
        core->on_code_hook = [this](uint32_t pc) { hooks.push_back({pc, 0, false, core->cycles()}); };
        core->reset();
    }
    std::vector<uint8_t> flash, ram;
    DeviceBus bus;
    Nvic nvic;
    std::unique_ptr<Core> core;
    std::vector<Access> hooks;
};

// A random program: the handlers, small subroutines, then blocks of straight-line instructions each
// ending in a branch (or falling into the next), the last branching back to the first.
class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::vector<uint8_t> image() {
        std::vector<uint8_t> f(kFlashSize, 0);
        auto put = [&](uint32_t off, uint16_t hw) {
            f[off] = static_cast<uint8_t>(hw);
            f[off + 1] = static_cast<uint8_t>(hw >> 8);
        };
        auto put32 = [&](uint32_t off, uint32_t w) {
            put(off, static_cast<uint16_t>(w));
            put(off + 2, static_cast<uint16_t>(w >> 16));
        };
        put32(0, kRam + kRamSize);
        for (int e = 1; e < 48; ++e)
            put32(4u * static_cast<uint32_t>(e), kFlash + kSpin + 1);
        put32(4, kFlash + kProgram + 1);
        put32(4 * 3, kFlash + kFaultHandler + 1);
        put32(4 * 11, kFlash + kSvcHandler + 1);
        put32(4 * kIrqDevice, kFlash + kIrqHandler + 1);
        put32(4 * kIrqTimed, kFlash + kIrqHandler + 1);
        put(kSpin, 0xE7FE);
        // HardFault: the faulting (16-bit) instruction is skipped.
        const uint16_t fault[] = {0x9806, 0x3002, 0x9006, 0x4770}; // ldr r0,[sp,#24]; adds #2; str; bx lr
        for (uint32_t i = 0; i < 4; ++i)
            put(kFaultHandler + 2 * i, fault[i]);
        // The interrupts: a count, and a hash of the stacked xPSRs and return addresses.
        const uint16_t irq[] = {
            0x4906, // ldr r1, [pc, #24] (kLog)
            0x9807, // ldr r0, [sp, #28]: the stacked xPSR
            0x9a06, // ldr r2, [sp, #24]: the return address
            0x684b, // ldr r3, [r1, #4]
            0x4043, // eors r3, r0
            0x189b, // adds r3, r3, r2
            0x604b, // str r3, [r1, #4]
            0x680b, // ldr r3, [r1, #0]
            0x3301, // adds r3, #1
            0x600b, // str r3, [r1, #0]
            0x4770, // bx lr
            0xBF00,
        };
        for (uint32_t i = 0; i < std::size(irq); ++i)
            put(kIrqHandler + 2 * i, irq[i]);
        put32(kIrqHandler + 28, kLog); // (pc + 4 aligned + 24)
        put(kSvcHandler, 0x4770);
        // Subroutines: straight-line instructions then a return, with and without a frame.
        std::vector<uint32_t> subs;
        uint32_t at = kSubs;
        for (int s = 0; s < 4; ++s) {
            subs.push_back(at);
            const bool frame = s & 1;
            if (frame) put(at, 0xB500), at += 2; // push {lr}
            for (int i = 0, n = pick(1, 6); i < n; ++i)
                put(at, alu()), at += 2;
            put(at, frame ? 0xBD00 : 0x4770), at += 2; // pop {pc} / bx lr
        }
        // Blocks: addresses first, then branches to targets in reach.
        struct Block {
            uint32_t at;
            std::vector<uint16_t> body;
            int end; // 0: falls through, 1: B<cond>, 2: B, 3: BL
        };
        std::vector<Block> blocks;
        at = kProgram;
        // Set-up: the RAM pointer r4, the device r5, the small index r6, room on the stack.
        const uint16_t setup[] = {
            0x4c02, 0x4d03, 0x2600, 0xb0c0, 0xe004,
            0xbf00, 0x0100, 0x2000, 0x0000, 0x4000}; // ldr r4,=; ldr r5,=; movs r6,#0; sub sp,#256; b
        for (uint16_t hw : setup)
            put(at, hw), at += 2;
        const uint32_t first = at;
        for (int b = 0; b < 60 && at < kFlashSize - 0x200; ++b) {
            Block k;
            k.at = at;
            for (int i = 0, n = pick(0, 14); i < n; ++i)
                straight(k.body);
            k.end = pick(0, 9) < 1 ? 0 : pick(0, 9) < 6 ? 1 : pick(0, 2) < 2 ? 2 : 3;
            at += 2 * static_cast<uint32_t>(k.body.size()) + (k.end == 3 ? 4u : k.end ? 2u : 0u);
            blocks.push_back(k);
        }
        const uint32_t end = at;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            Block& k = blocks[b];
            uint32_t a = k.at;
            for (uint16_t hw : k.body)
                put(a, hw), a += 2;
            auto target = [&](int32_t reach) {
                for (int tries = 0; tries < 8; ++tries) {
                    const uint32_t t =
                        blocks[static_cast<std::size_t>(pick(0, static_cast<int>(blocks.size()) - 1))].at;
                    const int32_t off = static_cast<int32_t>(t) - static_cast<int32_t>(a + 4);
                    if (off >= -reach && off < reach) return off;
                }
                return 0; // (the next instruction)
            };
            if (k.end == 1)
                put(a, static_cast<uint16_t>(0xD000u | static_cast<unsigned>(pick(0, 13)) << 8 |
                                             (static_cast<uint32_t>(target(256) >> 1) & 0xFFu)));
            if (k.end == 2)
                put(a, static_cast<uint16_t>(0xE000u | (static_cast<uint32_t>(target(2048) >> 1) & 0x7FFu)));
            if (k.end == 3) {
                const uint32_t t = subs[static_cast<std::size_t>(pick(0, 3))];
                const auto off = static_cast<uint32_t>(static_cast<int32_t>(t) - static_cast<int32_t>(a + 4));
                put(a, static_cast<uint16_t>(0xF000u | ((off >> 12) & 0x7FFu)));
                put(a + 2, static_cast<uint16_t>(0xF800u | ((off >> 1) & 0x7FFu)));
            }
        }
        const int32_t back = static_cast<int32_t>(first) - static_cast<int32_t>(end + 4);
        put(end, static_cast<uint16_t>(0xE000u | (static_cast<uint32_t>(back >> 1) & 0x7FFu)));
        program_end_ = end + 2;
        return f;
    }
    uint32_t program_end() const { return program_end_; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // A straight-line instruction the program may be given at random (for a change between slices).
    uint16_t alu() {
        const unsigned d = data_reg(), m = reg(), n = reg();
        switch (pick(0, 9)) {
        case 0:
            return static_cast<uint16_t>(pick(0, 2) << 11 | pick(0, 31) << 6 | m << 3 | d); // shift #imm
        case 1:
            return static_cast<uint16_t>(0x1800u | pick(0, 3) << 9 | m << 6 | n << 3 | d); // add/sub
        case 2:
        case 3: {
            const unsigned op = static_cast<unsigned>(pick(0, 3));
            return static_cast<uint16_t>(0x2000u | op << 11 | (op == 1 ? reg() : d) << 8 |
                                         static_cast<unsigned>(pick(0, 255))); // movs/cmp/adds/subs #imm8
        }
        case 4:
        case 5:
        case 6: {
            const unsigned op = static_cast<unsigned>(pick(0, 15));
            const bool no_dest = op == 8 || op == 10 || op == 11;
            return static_cast<uint16_t>(0x4000u | op << 6 | m << 3 |
                                         (no_dest ? reg() : d)); // data processing
        }
        case 7: { // ADD/MOV with a high register, CMP high
            const unsigned hi = static_cast<unsigned>(pick(8, 12));
            switch (pick(0, 4)) {
            case 0:
                return static_cast<uint16_t>(0x4400u | hi << 3 | d); // add rd, r8-r12
            case 1:
                return static_cast<uint16_t>(0x4478u | d); // add rd, pc
            case 2:
                return static_cast<uint16_t>(0x4600u | (hi & 8u) << 4 | m << 3 | (hi & 7u)); // mov r8-r12, rm
            case 3:
                return static_cast<uint16_t>(0x4600u | hi << 3 | d); // mov rd, r8-r12
            default:
                return static_cast<uint16_t>(0x4500u | hi << 3 | m); // cmp rm, r8-r12
            }
        }
        case 8:
            switch (pick(0, 3)) {
            case 0:
                return static_cast<uint16_t>(0xA000u | d << 8 | static_cast<unsigned>(pick(0, 255))); // adr
            case 1:
                return static_cast<uint16_t>(0xA800u | d << 8 |
                                             static_cast<unsigned>(pick(0, 255))); // add rd, sp
            case 2:
                return static_cast<uint16_t>(0xB200u | pick(0, 3) << 6 | m << 3 | d); // sxth..uxtb
            default:
                return static_cast<uint16_t>(
                    0xBA00u | std::array{0u, 1u, 3u}[static_cast<std::size_t>(pick(0, 2))] << 6 | m << 3 |
                    d); // rev, rev16, revsh
            }
        default:
            return static_cast<uint16_t>(0x4340u | m << 3 | d); // muls
        }
    }

  private:
    // r4 (RAM), r5 (the device) and r6 (a small index into RAM) are kept as they are by the program.
    unsigned data_reg() { return std::array{0u, 1u, 2u, 3u, 7u}[static_cast<std::size_t>(pick(0, 4))]; }
    unsigned reg() { return static_cast<unsigned>(pick(0, 7)); }

    void straight(std::vector<uint16_t>& body) {
        const unsigned t = data_reg(), s = reg();
        const auto imm5 = static_cast<unsigned>(pick(0, 31));
        switch (pick(0, 19)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            body.push_back(alu());
            return;
        case 7: // ldr/str [r4, #imm]
            body.push_back(static_cast<uint16_t>(pick(0, 1) ? 0x6800u | imm5 << 6 | 4u << 3 | t
                                                            : 0x6000u | imm5 << 6 | 4u << 3 | s));
            return;
        case 8: // byte and halfword [r4, #imm]
            body.push_back(static_cast<uint16_t>((pick(0, 1) ? 0x7000u : 0x8000u) |
                                                 (pick(0, 1) ? 0x800u : 0u) | imm5 << 6 | 4u << 3 | t));
            return;
        case 9: // register offset [r4, r6]
            body.push_back(static_cast<uint16_t>(0x5000u | pick(0, 7) << 9 | 6u << 6 | 4u << 3 | t));
            return;
        case 10: // the small index, mostly word-aligned
        {
            const unsigned index = static_cast<unsigned>(pick(0, 63)) * 4u +
                                   (pick(0, 7) ? 0u : static_cast<unsigned>(pick(1, 3)));
            body.push_back(static_cast<uint16_t>(0x2600u | index));
        }
            return;
        case 11: // the device: word loads and stores, byte stores; its registers 0x40 to 0x4C now and then
            if (pick(0, 5) == 0) {
                const unsigned reg = static_cast<unsigned>(pick(16, 19)); // (word offsets)
                body.push_back(
                    static_cast<uint16_t>((reg == 18 ? 0x6800u | t : 0x6000u | s) | reg << 6 | 5u << 3));
                return;
            }
            body.push_back(static_cast<uint16_t>(pick(0, 2) == 0   ? 0x7000u | imm5 << 6 | 5u << 3 | s
                                                 : pick(0, 1) == 0 ? 0x6000u | (imm5 & 15u) << 6 | 5u << 3 | s
                                                                   : 0x6800u | imm5 << 6 | 5u << 3 | t));
            return;
        case 12: // the stack
            body.push_back(static_cast<uint16_t>((pick(0, 1) ? 0x9800u | t << 8 : 0x9000u | s << 8) |
                                                 static_cast<unsigned>(pick(0, 31))));
            return;
        case 13: // a literal (the code itself)
            body.push_back(static_cast<uint16_t>(0x4800u | t << 8 | static_cast<unsigned>(pick(0, 255))));
            return;
        case 14: { // push and pop
            const auto list = static_cast<unsigned>(pick(1, 15));
            body.push_back(static_cast<uint16_t>(0xB400u | list));
            body.push_back(alu());
            body.push_back(static_cast<uint16_t>(0xBC00u | list));
            return;
        }
        case 15: { // stm/ldm r4! and back
            const auto list = static_cast<unsigned>(pick(1, 15)) | (pick(0, 1) ? 0x80u : 0u);
            body.push_back(static_cast<uint16_t>((pick(0, 1) ? 0xC800u : 0xC000u) | 4u << 8 | list));
            body.push_back(static_cast<uint16_t>(0x3C00u | 4u * static_cast<unsigned>(std::popcount(list))));
            return;
        }
        case 16: // PRIMASK
            body.push_back(pick(0, 1) ? 0xB672 : 0xB662);
            return;
        case 17: // a fault now and then: undefined, or SVC (a HardFault where it cannot be taken)
            if (pick(0, 3) == 0) body.push_back(pick(0, 1) ? 0xDE00 : 0xDF00);
            return;
        case 18: // a flag setter followed by something that reads or keeps the flags
            body.push_back(static_cast<uint16_t>(0x4140u | s << 3 | t)); // adcs
            return;
        default:
            body.push_back(0xBF00); // nop
            return;
        }
    }

    std::mt19937 rng_;
    uint32_t program_end_ = 0;
};

void expect_same(const Machine& a, const Machine& b, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(a.core->cycles(), b.core->cycles());
    ASSERT_EQ(a.core->instructions(), b.core->instructions());
    for (int i = 0; i <= Control; ++i)
        ASSERT_EQ(a.core->reg(i), b.core->reg(i)) << "register " << i;
    ASSERT_EQ(a.core->exceptions_taken(), b.core->exceptions_taken());
    ASSERT_EQ(a.core->locked_up(), b.core->locked_up());
    ASSERT_TRUE(a.ram == b.ram) << "RAM";
    ASSERT_EQ(a.bus.log.size(), b.bus.log.size());
    ASSERT_TRUE(a.bus.log == b.bus.log) << "device accesses";
    ASSERT_TRUE(a.hooks == b.hooks) << "code hooks";
}

TEST(Cm0Runs, SlicedRunsMatchOneInstructionAtATime) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    constexpr int kPrograms = 12;
    constexpr uint64_t kCycles = 120'000;
#else
    constexpr int kPrograms = 40;
    constexpr uint64_t kCycles = 400'000;
#endif
    uint64_t stops = 0, exceptions = 0, faults = 0, device = 0;
    for (int p = 0; p < kPrograms; ++p) {
        Generator gen(static_cast<uint32_t>(1000 + p));
        const std::vector<uint8_t> image = gen.image();
        std::vector<uint64_t> arrivals;
        for (uint64_t c = 0; c < kCycles;) {
            c += static_cast<uint64_t>(gen.pick(50, 3000));
            arrivals.push_back(c);
        }
        Machine sliced(image, arrivals), stepped(image, arrivals);
        const auto trace = [&] { return "program " + std::to_string(p) + " at pc 0x"; };
        while (sliced.core->cycles() < kCycles && !sliced.core->locked_up()) {
            // A slice ends at the next arrival or sooner, as the board's next event ends it.
            uint64_t limit = sliced.core->cycles() + static_cast<uint64_t>(gen.pick(1, 400));
            const std::vector<uint64_t>& ar = sliced.nvic.arrivals;
            if (sliced.nvic.next < ar.size()) limit = std::min(limit, ar[sliced.nvic.next]);
            sliced.core->run(limit);
            while (stepped.core->cycles() < sliced.core->cycles() && !stepped.core->locked_up())
                stepped.core->run(stepped.core->cycles() + 1);
            ++stops;
            char pc[16];
            std::snprintf(pc, sizeof pc, "%08X", sliced.core->pc());
            expect_same(sliced, stepped, trace() + pc);
            if (testing::Test::HasFatalFailure()) return;
            // Between slices, now and then: a code hook on or off, the wait state changed, an
            // instruction of the program replaced (the debugger's write to flash).
            const int change = gen.pick(0, 60);
            const uint32_t addr =
                kFlash + kProgram +
                2u * static_cast<uint32_t>(gen.pick(0, static_cast<int>((gen.program_end() - kProgram) / 2)));
            if (change == 0) {
                const bool on = gen.pick(0, 1);
                sliced.core->set_code_hook(addr, on);
                stepped.core->set_code_hook(addr, on);
            } else if (change == 1) {
                const unsigned ws = static_cast<unsigned>(gen.pick(0, 1));
                sliced.core->set_flash_wait_states(ws);
                stepped.core->set_flash_wait_states(ws);
            } else if (change == 2) {
                uint16_t hw = gen.alu();
                uint16_t old;
                sliced.core->peek(addr, reinterpret_cast<uint8_t*>(&old), 2);
                if ((old >> 11) >= 0x1C) continue; // (not into a branch or a 32-bit instruction)
                sliced.core->poke(addr, reinterpret_cast<const uint8_t*>(&hw), 2);
                stepped.core->poke(addr, reinterpret_cast<const uint8_t*>(&hw), 2);
            }
        }
        exceptions += sliced.core->exceptions_taken();
        faults += sliced.core->last_fault() != FaultCause::None;
        device += sliced.bus.log.size();
    }
    // The programs reach what they are made for.
    EXPECT_GT(stops, 1000u);
    EXPECT_GT(exceptions, 100u);
    EXPECT_GT(faults, 2u);
    EXPECT_GT(device, 1000u);
    std::printf("%llu stops, %llu exceptions, %llu device accesses\n", static_cast<unsigned long long>(stops),
                static_cast<unsigned long long>(exceptions), static_cast<unsigned long long>(device));
}

} // namespace

namespace {

// A watchpoint hit by an exception's stacking (here a fault's) stops the core at the handler's first
// instruction, whether the core runs in one slice or one instruction at a time.
TEST(Cm0Runs, WatchpointOnAFaultsStackingStopsAtTheHandlersFirstInstruction) {
    std::vector<uint8_t> image(kFlashSize, 0);
    auto put32 = [&](uint32_t off, uint32_t w) { std::memcpy(&image[off], &w, 4); };
    put32(0, kRam + kRamSize);
    put32(4, kFlash + kProgram + 1);
    put32(4 * 3, kFlash + kFaultHandler + 1);
    const uint16_t code[] = {0x2005, 0xDE00, 0x2106, 0xE7FE}; // movs r0, #5; udf; movs r1, #6; b .
    std::memcpy(&image[kProgram], code, sizeof code);
    const uint16_t handler[] = {0xBF00, 0xBF00, 0xE7FE}; // nop; nop; b .
    std::memcpy(&image[kFaultHandler], handler, sizeof handler);
    for (const bool sliced : {true, false}) {
        SCOPED_TRACE(sliced ? "in one slice" : "one instruction at a time");
        Machine m(image, {});
        const uint32_t stacked_pc = kRam + kRamSize - 8; // the frame's return address
        m.core->add_watchpoint(stacked_pc, 4, WatchKind::Write);
        RunResult r = RunResult::Limit;
        for (int i = 0; i < 100 && r != RunResult::Stopped; ++i)
            r = m.core->run(sliced ? 100000 : m.core->cycles() + 1);
        ASSERT_EQ(r, RunResult::Stopped);
        EXPECT_EQ(m.core->stop().kind, StopKind::Watchpoint);
        EXPECT_EQ(m.core->stop().data_addr, stacked_pc);
        EXPECT_TRUE(m.core->stop().write);
        EXPECT_EQ(m.core->pc(), kFlash + kFaultHandler);
        EXPECT_EQ(m.core->ipsr(), 3);
        EXPECT_EQ(m.core->instructions(), 2u); // (the MOVS and the faulting UDF)
    }
}

} // namespace
