// Interrupt latency, sleep and the flash wait state of our Cortex-M0 core on the simulated board,
// measured inside bare images as on the chip: SysTick counts the core clock (8 MHz, the reset clock),
// its counter is read in the handler and around a block, and the image writes what it read to RAM.
// Zero or one flash wait state (FLASH_ACR LATENCY).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "support/thumb.h"

namespace {

using support::BareImage;
using support::Thumb;

constexpr uint32_t kSysTick = 0xE000E010u; // CSR; RVR at +4, CVR at +8
constexpr uint32_t kIcsr = 0xE000ED04u, kPendSvSet = 1u << 28, kNvicIser = 0xE000E100u;
constexpr uint32_t kFlashAcr = 0x40022000u, kRccApb2enr = 0x40021018u, kTim17 = 0x40014800u;
constexpr int kExcPendSv = 14, kExcSysTick = 15, kExcTim17 = 16 + 22;
constexpr uint32_t kRam = 0x20000000u;
constexpr uint32_t kResult = kRam;           // what the image measured, word by word
constexpr uint32_t kCount = kRam + 0x40;     // handler runs
constexpr uint32_t kBlock = kRam + 0x100;    // data the instructions under test load and store
constexpr uint32_t kRamCode = kRam + 0x1000; // code copied to RAM
constexpr uint32_t kPaint = 0xA5A5A5A5u;     // RAM at power-on

// Runs the image on our core for `d` of virtual time; its RAM holds the results.
std::unique_ptr<emu::ChipCpu> run(BareImage& image, sim::Tick d) {
    const auto path =
        std::filesystem::temp_directory_path() / ("siggen-cm0-timing-" + std::to_string(getpid()) + ".elf");
    image.write_elf(path);
    auto cpu = emu::make_chip_cpu("cm0", path.string());
    std::filesystem::remove(path);
    cpu->power_on();
    cpu->run_for(d);
    return cpu;
}

void set_wait_states(Thumb& c, unsigned ws) {
    if (!ws) return;
    c.ldr_lit(0, kFlashAcr);
    c.movs(1, 0x11); // LATENCY 1, prefetch on
    c.str(1, 0, 0);
}

// SysTick on the core clock counting from `reload`, interrupting or not; started by the store that
// set_up_systick leaves for the caller (r6 = CSR, r7 = the enable value: `str r7, [r6]`). The counter
// wraps `reload` cycles after that store ends.
void set_up_systick(Thumb& c, uint32_t reload, bool interrupt) {
    c.ldr_lit(0, kSysTick);
    c.ldr_lit(1, reload);
    c.str(1, 0, 4); // RVR
    c.str(1, 0, 8); // CVR: cleared
    c.ldr_lit(6, kSysTick);
    c.movs(7, interrupt ? 7 : 5); // ENABLE, CLKSOURCE = core clock (and TICKINT)
}

// Copies `routine` (assembled at kRamCode) to RAM (uses r0-r3).
void copy_to_ram(Thumb& c, Thumb& routine, const std::string& name) {
    std::vector<uint8_t> bytes = routine.bytes();
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
    c.ldr_addr(1, name);
    c.ldr_lit(2, kRamCode);
    c.ldr_lit(3, static_cast<uint32_t>(bytes.size() / 4));
    c.label(name + "_copy");
    c.ldm(1, 1u << 0); // ldm r1!, {r0}
    c.stm(2, 1u << 0); // stm r2!, {r0}
    c.subs(3, 1);
    c.bne(name + "_copy");
    c.b(name + "_done");
    c.align4();
    c.label(name);
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        c.word(static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24));
    c.label(name + "_done");
}

// The SysTick handler of the latency images: the counter at its start and the return address stacked,
// to kResult and kResult + 4; then it idles. The counter is read at the handler's start + 3 + ws (the
// literal load, then the read's transfer).
void measuring_handler(BareImage& image) {
    Thumb& c = image.code;
    image.vectors[kExcSysTick] = "systick";
    c.label("systick");
    c.ldr_lit(1, kSysTick + 8);
    c.ldr(0, 1, 0);
    c.ldr_lit(1, kResult);
    c.str(0, 1, 0);
    c.ldr_sp(2, 24);
    c.str(2, 1, 4);
    c.label("halt");
    c.b("halt");
}

// The counter read at the handler's start + 3 + ws after a wrap at e (next wrap e + reload + 1):
// reload + 1 - (start + 3 + ws - e).
int latency_of(uint32_t counter, uint32_t reload, unsigned ws) {
    return static_cast<int>(reload) - 2 - static_cast<int>(ws) - static_cast<int>(counter);
}

// ---- latency over every phase of a sled --------------------------------------------------------

enum class Op { Nop, Muls, B, Bl, Ldm, LdmFlash, Stm, Push, Pop };

struct Sled {
    const char* name;
    Op op;
    uint32_t list; // registers of a multiple transfer
    // The latency (pend to the handler's first instruction) with the pend at each cycle of the
    // instruction (its start, +1, ...), at zero and at one wait state.
    std::vector<int> ws0, ws1;
};

std::vector<int> flat(std::size_t cycles, int latency) {
    return std::vector<int>(cycles, latency);
}

uint32_t low(int n) {
    return (1u << n) - 1u;
}

// A load or store multiple is abandoned at once: 16 cycles (18 with the wait state: the vector read and
// the handler's fetch), whatever the phase. A branch, and a POP of the PC once it has loaded the PC,
// completes first. A load multiple from flash waits at each read; a read in progress completes.
std::vector<Sled> sleds() {
    std::vector<Sled> s = {
        {"nop", Op::Nop, 0, {16}, {18}},
        {"muls", Op::Muls, 0, {16}, {18}},
        {"b", Op::B, 0, {16, 18, 17}, {18, 21, 20, 19}},
        {"bl", Op::Bl, 0, {16, 19, 18, 17}, {18, 22, 21, 20, 19}},
        {"ldm 4 from flash", Op::LdmFlash, low(4), flat(5, 16), {18, 18, 19, 18, 19, 18, 19, 18, 19}},
        {"pop {pc}", Op::Pop, Thumb::kPc, {16, 16, 18, 17}, {18, 18, 21, 20, 19}},
        {"pop {r0, pc}", Op::Pop, low(1) | Thumb::kPc, {16, 16, 16, 18, 17}, {18, 18, 18, 21, 20, 19}},
        {"pop {r0-r3, pc}",
         Op::Pop,
         low(4) | Thumb::kPc,
         {16, 16, 16, 16, 16, 16, 18, 17},
         {18, 18, 18, 18, 18, 18, 21, 20, 19}},
        {"pop {r0-r7, pc}",
         Op::Pop,
         low(8) | Thumb::kPc,
         {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 18, 17},
         {18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 21, 20, 19}},
        {"push {lr}", Op::Push, Thumb::kLr, flat(2, 16), flat(2, 18)},
        {"push {r0, lr}", Op::Push, low(1) | Thumb::kLr, flat(3, 16), flat(3, 18)},
        {"push {r0-r7, lr}", Op::Push, low(8) | Thumb::kLr, flat(10, 16), flat(10, 18)},
    };
    for (int n = 1; n <= 8; ++n) {
        static const char* const kLdm[] = {"",      "ldm 1", "ldm 2", "ldm 3", "ldm 4",
                                           "ldm 5", "ldm 6", "ldm 7", "ldm 8"};
        static const char* const kStm[] = {"",      "stm 1", "stm 2", "stm 3", "stm 4",
                                           "stm 5", "stm 6", "stm 7", "stm 8"};
        const auto cycles = static_cast<std::size_t>(1 + n);
        s.push_back({kLdm[n], Op::Ldm, low(n), flat(cycles, 16), flat(cycles, 18)});
        s.push_back({kStm[n], Op::Stm, low(n), flat(cycles, 16), flat(cycles, 18)});
    }
    for (int n : {1, 4, 8}) {
        static const char* const kPush[] = {"", "push {r0}",   "", "", "push {r0-r3}", "", "",
                                            "", "push {r0-r7}"};
        static const char* const kPop[] = {"", "pop {r0}", "", "", "pop {r0-r3}", "", "", "", "pop {r0-r7}"};
        const auto cycles = static_cast<std::size_t>(1 + n);
        s.push_back({kPush[n], Op::Push, low(n), flat(cycles, 16), flat(cycles, 18)});
        s.push_back({kPop[n], Op::Pop, low(n), flat(cycles, 16), flat(cycles, 18)});
    }
    return s;
}

struct Measured {
    int latency;
    uint32_t stacked_pc;
    uint32_t pc_of_pended, pc_after; // the sled instruction the pend fell in, and the one after it
};

// The sled's instructions from `s0` on, SysTick started by the store just before the first: its wrap
// (the pend) falls `reload` cycles after the sled's start.
Measured measure(const Sled& sled, unsigned ws, uint32_t reload, std::size_t period) {
    BareImage image;
    Thumb& c = image.code;
    image.vectors[1] = "reset";
    const std::size_t n = reload / period + 4; // the sled's instructions: the pend falls in the last few
    const unsigned words = static_cast<unsigned>(__builtin_popcount(sled.list & 0xFFu));
    c.label("reset");
    set_wait_states(c, ws);
    set_up_systick(c, reload, true);
    switch (sled.op) {
    case Op::Ldm: // ldm r0, {r0, ...}: the base is reloaded from the block's first word, its own address
        c.ldr_lit(0, kBlock);
        c.str(0, 0, 0);
        break;
    case Op::LdmFlash:
        c.ldr_addr(0, "table");
        break;
    case Op::Stm: // stm r0!, {r0, ...}
        c.ldr_lit(0, kBlock);
        break;
    case Op::Pop:
        if (sled.list & Thumb::kPc) {
            // Each POP returns to the next: the stack holds, per instruction, its words and the next
            // one's address.
            c.ldr_addr(1, "frames");
            c.ldr_lit(2, kBlock);
            c.ldr_lit(3, static_cast<uint32_t>(n * (words + 1)));
            c.label("copy");
            c.ldm(1, 1u << 0);
            c.stm(2, 1u << 0);
            c.subs(3, 1);
            c.bne("copy");
        }
        c.ldr_lit(0, kBlock);
        c.mov(13, 0);
        break;
    default:
        break;
    }
    c.str(7, 6, 0); // SysTick on
    for (std::size_t i = 0; i < n; ++i) {
        const std::string next = "s" + std::to_string(i + 1);
        c.label("s" + std::to_string(i));
        switch (sled.op) {
        case Op::Nop:
            c.nop();
            break;
        case Op::Muls:
            c.muls(1, 2);
            break;
        case Op::B:
            c.b(next);
            break;
        case Op::Bl:
            c.bl(next);
            break;
        case Op::Ldm:
        case Op::LdmFlash:
            c.ldm(0, sled.list);
            break;
        case Op::Stm:
            c.stm(0, sled.list);
            break;
        case Op::Push:
            c.push(sled.list);
            break;
        case Op::Pop:
            c.pop(sled.list);
            break;
        }
    }
    c.label("s" + std::to_string(n));
    c.b("halt");
    measuring_handler(image);
    c.align4();
    c.label("table");
    c.word_addr("table");
    for (int i = 0; i < 7; ++i)
        c.word(0);
    c.label("frames");
    if (sled.op == Op::Pop && (sled.list & Thumb::kPc))
        for (std::size_t i = 0; i < n; ++i) {
            for (unsigned w = 0; w < words; ++w)
                c.word(w);
            c.word_addr("s" + std::to_string(i + 1), 1);
        }
    const auto cpu = run(image, sim::us(200));
    const std::size_t at = reload / period;
    return {latency_of(cpu->read32(kResult), reload, ws), cpu->read32(kResult + 4),
            c.at("s" + std::to_string(at)), c.at("s" + std::to_string(at + 1))};
}

// Every multi-cycle kind, the pend at each cycle of one of its instructions: the handler's first
// instruction 16 cycles later (18 with the wait state), or later by what the instruction has left to do
// first. The stacked return address is the instruction the pend fell in when the entry started before
// that instruction's end (it was abandoned, or the pend came at its start), else the next one.
TEST(Cm0InterruptLatency, EveryPhaseOfEachMultiCycleInstruction) {
    for (const Sled& sled : sleds()) {
        for (const unsigned ws : {0u, 1u}) {
            const std::vector<int>& expected = ws ? sled.ws1 : sled.ws0;
            for (std::size_t phase = 0; phase < expected.size(); ++phase) {
                SCOPED_TRACE(std::string(sled.name) + ", " + std::to_string(ws) + " ws, pend at +" +
                             std::to_string(phase));
                const auto period = static_cast<uint32_t>(expected.size());
                const uint32_t reload = period * (48 / period + 2) + static_cast<uint32_t>(phase);
                const Measured m = measure(sled, ws, reload, expected.size());
                EXPECT_EQ(m.latency, expected[phase]);
                const auto entry_at = static_cast<int>(phase) + m.latency - expected[0]; // from its start
                EXPECT_EQ(m.stacked_pc, entry_at < static_cast<int>(period) ? m.pc_of_pended : m.pc_after)
                    << std::hex << m.stacked_pc;
            }
        }
    }
}

// ---- idle loops -----------------------------------------------------------------------------------

struct Loop {
    const char* name;
    int nops;                  // before the branch back
    bool ram;                  // the loop runs from RAM
    std::vector<int> ws0, ws1; // latency with the pend at each cycle of the loop's pass
};

// A loop of `loop.nops` NOPs and a branch back, the branch a B (the core's idle-loop shortcut) or a
// BNE taken (run instruction by instruction); SysTick pends `reload` cycles after the loop's start.
struct LoopRun {
    int latency;
    uint32_t stacked_pc;
    uint64_t instructions, cycles;
};

LoopRun run_loop(const Loop& loop, bool idle, unsigned ws, uint32_t reload) {
    BareImage image;
    Thumb& c = image.code;
    image.vectors[1] = "reset";
    auto emit = [&](Thumb& l) {
        l.str(7, 6, 0); // SysTick on
        l.label("loop");
        for (int i = 0; i < loop.nops; ++i)
            l.nop();
        if (idle)
            l.b("loop");
        else
            l.bne("loop");
    };
    c.label("reset");
    set_wait_states(c, ws);
    set_up_systick(c, reload, true);
    if (loop.ram) {
        Thumb body(kRamCode);
        emit(body);
        copy_to_ram(c, body, "body");
        c.ldr_lit(0, kRamCode | 1u);
        c.movs(5, 1); // Z clear: the BNE is taken
        c.bx(0);
    } else {
        c.movs(5, 1);
        emit(c);
    }
    measuring_handler(image);
    const auto cpu = run(image, sim::us(200));
    return {latency_of(cpu->read32(kResult), reload, ws), cpu->read32(kResult + 4),
            cpu->counters().instructions, cpu->counters().cycles};
}

// The idle-loop shortcut takes the interrupt where running the loop does: a B back over NOPs and the
// same loop with a BNE give the same latency at every phase (the branch completes first), the same
// return address, and the same instruction and cycle counts to the end of the run.
TEST(Cm0IdleLoop, TakesTheInterruptWhereRunningTheLoopDoes) {
    const Loop loops[] = {
        {"b .", 0, false, {16, 18, 17}, {18, 21, 20, 19}},
        {"nop; b", 1, false, {16, 16, 18, 17}, {18, 18, 21, 20, 19}},
        {"nop; nop; b", 2, false, {16, 16, 16, 18, 17}, {18, 18, 18, 21, 20, 19}},
        {"b . in RAM", 0, true, {16, 18, 17}, {18, 20, 19}},
        {"nop; b in RAM", 1, true, {16, 16, 18, 17}, {18, 18, 20, 19}},
    };
    for (const Loop& loop : loops) {
        for (const unsigned ws : {0u, 1u}) {
            const std::vector<int>& expected = ws ? loop.ws1 : loop.ws0;
            for (std::size_t phase = 0; phase < expected.size(); ++phase) {
                SCOPED_TRACE(std::string(loop.name) + ", " + std::to_string(ws) + " ws, pend at +" +
                             std::to_string(phase));
                const auto period = static_cast<uint32_t>(expected.size());
                const uint32_t reload = period * (60 / period + 2) + static_cast<uint32_t>(phase);
                const LoopRun idle = run_loop(loop, true, ws, reload),
                              stepped = run_loop(loop, false, ws, reload);
                EXPECT_EQ(idle.latency, expected[phase]);
                EXPECT_EQ(stepped.latency, expected[phase]);
                EXPECT_EQ(idle.stacked_pc, stepped.stacked_pc);
                EXPECT_EQ(idle.instructions, stepped.instructions);
                EXPECT_EQ(idle.cycles, stepped.cycles);
            }
        }
    }
}

// ---- WFI and WFE -----------------------------------------------------------------------------------

// A handler that counts its runs at kCount and returns (exception `exc`).
void counting_handler(BareImage& image, int exc, const std::string& name, bool clear_tim17 = false) {
    Thumb& c = image.code;
    image.vectors[exc] = name;
    c.label(name);
    if (clear_tim17) {
        c.ldr_lit(2, kTim17);
        c.movs(3, 0);
        c.str(3, 2, 0x10); // SR: UIF cleared
    }
    c.ldr_lit(2, kCount);
    c.ldr(3, 2, 0);
    c.adds(3, 1);
    c.str(3, 2, 0);
    c.bx(14);
}

// The handler runs so far to kResult + `off` (r4 = kResult; uses r2, r3).
void store_count(Thumb& c, uint32_t off) {
    c.ldr_lit(2, kCount);
    c.ldr(3, 2, 0);
    c.str(3, 4, off);
}

void start(BareImage& image) {
    image.vectors[1] = "reset";
    image.code.label("reset");
    image.code.movs(0, 0);
    image.code.ldr_lit(1, kCount);
    image.code.str(0, 1, 0);
    image.code.ldr_lit(4, kResult);
}

void finish(BareImage& image) {
    image.code.label("halt");
    image.code.b("halt");
}

// With PRIMASK set, an interrupt that would pre-empt wakes WFI, which returns without taking it; it is
// taken once PRIMASK is cleared. SysTick here (a system exception) wakes it at its wrap: the
// instruction after the WFI starts at the wrap.
TEST(Cm0Sleep, WfiWithPrimaskSetWakesForSysTickAndGoesOnWithoutTakingIt) {
    BareImage image;
    Thumb& c = image.code;
    start(image);
    c.cpsid();
    set_up_systick(c, 400, true);
    c.ldr_lit(0, kSysTick + 8);
    c.str(7, 6, 0);
    c.wfi();
    c.ldr(1, 0, 0); // at the wrap + 1: 400 + 1 - 1
    c.str(1, 4, 0);
    store_count(c, 4);
    c.cpsie();
    c.nop();
    store_count(c, 8);
    finish(image);
    counting_handler(image, kExcSysTick, "systick");
    const auto cpu = run(image, sim::us(100));
    EXPECT_EQ(cpu->read32(kResult), 400u);
    EXPECT_EQ(cpu->read32(kResult + 4), 0u);
    EXPECT_EQ(cpu->read32(kResult + 8), 1u);
}

// PendSV already pending, masked: WFI does not sleep at all (two cycles, then the next instruction).
TEST(Cm0Sleep, WfiWithPrimaskSetReturnsAtOnceWithPendSvPending) {
    BareImage image;
    Thumb& c = image.code;
    start(image);
    c.cpsid();
    set_up_systick(c, 0xFFFFFF, false); // counting only
    c.str(7, 6, 0);
    c.ldr_lit(0, kSysTick + 8);
    c.ldr_lit(5, kIcsr);
    c.ldr_lit(6, kPendSvSet);
    c.str(6, 5, 0);
    c.ldr(1, 0, 0); // t
    c.wfi();
    c.ldr(2, 0, 0); // t + 4: the LDR's second cycle, WFI's two, then this read's transfer
    c.str(1, 4, 0);
    c.str(2, 4, 4);
    store_count(c, 8);
    c.cpsie();
    c.nop();
    store_count(c, 12);
    finish(image);
    counting_handler(image, kExcPendSv, "pendsv");
    const auto cpu = run(image, sim::us(100));
    EXPECT_EQ(cpu->read32(kResult) - cpu->read32(kResult + 4), 4u);
    EXPECT_EQ(cpu->read32(kResult + 8), 0u);
    EXPECT_EQ(cpu->read32(kResult + 12), 1u);
}

// PRIMASK clear: the waking SysTick is taken at once (16 cycles), its handler runs (10) and returns
// (16) to the instruction after the WFI, whose read is at the wrap + 43.
TEST(Cm0Sleep, WfiTakesTheWakingInterruptThenGoesOn) {
    BareImage image;
    Thumb& c = image.code;
    start(image);
    set_up_systick(c, 400, true);
    c.ldr_lit(0, kSysTick + 8);
    c.str(7, 6, 0);
    c.wfi();
    c.ldr(1, 0, 0);
    c.str(1, 4, 0);
    store_count(c, 4);
    finish(image);
    counting_handler(image, kExcSysTick, "systick");
    const auto cpu = run(image, sim::us(100));
    EXPECT_EQ(cpu->read32(kResult), 400u + 1u - 43u);
    EXPECT_EQ(cpu->read32(kResult + 4), 1u);
}

// A device interrupt line (TIM17's update) wakes WFI with PRIMASK set at the update: the timer's
// counter, restarted there, reads 1 in the next instruction's transfer.
TEST(Cm0Sleep, WfiWithPrimaskSetWakesForADeviceInterrupt) {
    BareImage image;
    Thumb& c = image.code;
    start(image);
    c.cpsid();
    c.ldr_lit(0, kRccApb2enr);
    c.ldr_lit(1, 1u << 18); // TIM17EN
    c.str(1, 0, 0);
    c.ldr_lit(0, kNvicIser);
    c.ldr_lit(1, 1u << 22);
    c.str(1, 0, 0);
    c.ldr_lit(0, kTim17);
    c.movs(1, 0);
    c.str(1, 0, 0x28); // PSC
    c.ldr_lit(1, 300);
    c.str(1, 0, 0x2C); // ARR
    c.movs(1, 1);
    c.str(1, 0, 0x0C); // DIER: UIE
    c.str(1, 0, 0x00); // CR1: CEN
    c.adds(0, 0x24);   // CNT
    c.wfi();
    c.ldr(1, 0, 0);
    c.str(1, 4, 0);
    store_count(c, 4);
    c.cpsie();
    c.nop();
    store_count(c, 8);
    finish(image);
    counting_handler(image, kExcTim17, "tim17", true);
    const auto cpu = run(image, sim::us(100));
    EXPECT_EQ(cpu->read32(kResult), 1u);
    EXPECT_EQ(cpu->read32(kResult + 4), 0u);
    EXPECT_EQ(cpu->read32(kResult + 8), 1u);
}

// WFE: with PRIMASK set a masked interrupt is no wake-up event (the core sleeps through every SysTick
// wrap); the event register, set by SEV or by an exception's entry and return, makes WFE return at
// once; with PRIMASK clear the interrupt wakes it and is taken.
TEST(Cm0Sleep, WfeWakesForTakenInterruptsAndEventsOnly) {
    { // PRIMASK set: asleep to the end
        BareImage image;
        Thumb& c = image.code;
        start(image);
        c.cpsid();
        set_up_systick(c, 400, true);
        c.str(7, 6, 0);
        c.wfe();
        c.movs(1, 1);
        c.str(1, 4, 0);
        finish(image);
        counting_handler(image, kExcSysTick, "systick");
        const auto cpu = run(image, sim::us(400)); // 8 wraps
        EXPECT_EQ(cpu->read32(kResult), kPaint);
        EXPECT_EQ(cpu->read32(kCount), 0u);
    }
    { // SEV, then WFE: no sleep (WFE's two cycles)
        BareImage image;
        Thumb& c = image.code;
        start(image);
        set_up_systick(c, 0xFFFFFF, false);
        c.str(7, 6, 0);
        c.ldr_lit(0, kSysTick + 8);
        c.sev();
        c.ldr(1, 0, 0);
        c.wfe();
        c.ldr(2, 0, 0);
        c.str(1, 4, 0);
        c.str(2, 4, 4);
        finish(image);
        const auto cpu = run(image, sim::us(100));
        EXPECT_EQ(cpu->read32(kResult) - cpu->read32(kResult + 4), 4u);
    }
    { // PRIMASK clear: the wrap wakes WFE and is taken; the entry and return set the event register,
      // so that the next WFE returns at once
        BareImage image;
        Thumb& c = image.code;
        start(image);
        set_up_systick(c, 400, true);
        c.ldr_lit(0, kSysTick + 8);
        c.str(7, 6, 0);
        c.wfe();
        c.ldr(1, 0, 0); // the wrap + 43, as after WFI
        c.wfe();
        c.ldr(2, 0, 0);
        c.str(1, 4, 0);
        c.str(2, 4, 4);
        store_count(c, 8);
        finish(image);
        counting_handler(image, kExcSysTick, "systick");
        const auto cpu = run(image, sim::us(100));
        EXPECT_EQ(cpu->read32(kResult), 400u + 1u - 43u);
        EXPECT_EQ(cpu->read32(kResult) - cpu->read32(kResult + 4), 4u);
        EXPECT_EQ(cpu->read32(kCount), 1u);
    }
}

// ---- measurements --------------------------------------------------------------------------------

// A watched function whose first instruction (its PUSH) an interrupt abandons: one call, the interrupt
// inside it, and the PUSH's restart not taken for a second call.
TEST(Cm0CallWatch, ACallWhoseFirstInstructionIsAbandonedIsOneCall) {
    BareImage image;
    Thumb& c = image.code;
    image.vectors[1] = "reset";
    image.vectors[kExcSysTick] = "systick";
    image.functions = {"f"};
    c.label("reset");
    set_up_systick(c, 5, true); // pends 5 cycles after the store: the BL's 4, then the PUSH's first
    c.str(7, 6, 0);
    c.bl("f");
    finish(image);
    c.label("f");
    c.push(0xF0u | Thumb::kLr);
    c.movs(4, 1);
    c.pop(0xF0u | Thumb::kPc);
    c.label("systick"); // SysTick off (its next wrap, 6 cycles on, has pended it again meanwhile)
    c.ldr_lit(0, kSysTick);
    c.movs(1, 0);
    c.str(1, 0, 0);
    c.bx(14);
    const auto path =
        std::filesystem::temp_directory_path() / ("siggen-cm0-watch-" + std::to_string(getpid()) + ".elf");
    image.write_elf(path);
    auto cpu = emu::make_chip_cpu("cm0", path.string());
    std::filesystem::remove(path);
    std::vector<emu::CallRecord> calls;
    cpu->watch_calls("f", [&](const emu::CallRecord& r) { calls.push_back(r); });
    int systicks = 0;
    cpu->on_exception_return = [&](const emu::ExceptionRecord& r) { systicks += r.exc == kExcSysTick; };
    cpu->power_on();
    cpu->run_for(sim::us(100));
    ASSERT_EQ(systicks, 2);
    ASSERT_EQ(calls.size(), 1u);
    // From the call's start (the PUSH's first attempt) to its return: its three instructions and the
    // handler's four, twice.
    EXPECT_EQ(calls[0].instructions, 3u + 8u);
}

// ---- the flash wait state -----------------------------------------------------------------------

struct Block {
    const char* name;
    unsigned ws0, ws1; // cycles
};

// Blocks timed by SysTick (its counter read before and after, the empty block's 2 cycles taken off):
// a call into RAM and code running there pay no wait state, only fetches and data reads from flash do.
TEST(Cm0FlashWaitState, OnlyFlashAccessesWait) {
    const Block blocks[] = {
        {"blx to a bx lr in RAM", 6, 7},       // BLX 3, BX back into flash 3 + ws
        {"blx to b; bx lr in RAM", 9, 10},     // and a B inside RAM, 3
        {"a loop of 4 passes in RAM", 21, 22}, // BLX 3, MOVS 1, SUBS 4 x 1, BNE 3 x 3 + 1, BX 3 + ws
        {"ldr from RAM", 2, 2},
        {"ldr from flash", 2, 3},
        {"b in flash", 3, 4},
    };
    for (const Block& block : blocks) {
        for (const unsigned ws : {0u, 1u}) {
            SCOPED_TRACE(std::string(block.name) + ", " + std::to_string(ws) + " ws");
            const std::string name = block.name;
            BareImage image;
            Thumb& c = image.code;
            Thumb routine(kRamCode);
            start(image);
            set_wait_states(c, ws);
            if (name == "blx to a bx lr in RAM") {
                routine.bx(14);
            } else if (name == "blx to b; bx lr in RAM") {
                routine.b("ret");
                routine.label("ret");
                routine.bx(14);
            } else if (name == "a loop of 4 passes in RAM") {
                routine.movs(3, 4);
                routine.label("again");
                routine.subs(3, 1);
                routine.bne("again");
                routine.bx(14);
            } else {
                routine.bx(14); // (not called: data for the flash read)
            }
            copy_to_ram(c, routine, "routine");
            set_up_systick(c, 0xFFFFFF, false);
            c.str(7, 6, 0);
            c.ldr_lit(0, kSysTick + 8);
            c.ldr_lit(5, kRamCode | 1u);
            c.ldr_lit(6, kBlock);
            c.ldr_addr(7, "routine");
            c.ldr(1, 0, 0);
            if (name.rfind("blx", 0) == 0 || name.rfind("a loop", 0) == 0) {
                c.blx(5);
            } else if (name == "ldr from RAM") {
                c.ldr(3, 6, 0);
            } else if (name == "ldr from flash") {
                c.ldr(3, 7, 0);
            } else {
                c.b("after");
                c.label("after");
            }
            c.ldr(2, 0, 0);
            c.str(1, 4, 0);
            c.str(2, 4, 4);
            finish(image);
            const auto cpu = run(image, sim::us(100));
            EXPECT_EQ(cpu->read32(kResult) - cpu->read32(kResult + 4) - 2u, ws ? block.ws1 : block.ws0);
        }
    }
}

} // namespace
