// The DAC stream on the chip image, on both cores, as deferred work against the same bare image run
// with every sample an event (Scheduler::allow_deferral(false)): TIM3 triggers the DAC every 20 core
// cycles, DMA1 channel 3 feeds it from a circular buffer in RAM with its half-transfer and
// transfer-complete interrupts, and the image meanwhile reads the stream's registers, stores into the
// buffer in every way the core can (word, half-word, store multiple, push, an exception's stacking),
// or stops for a debugger. The codes and their times, what the image read, the interrupts' entry times
// and the core's counts must be the same both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "sim/board/board.h"
#include "support/thumb.h"

#ifndef SIGGEN_CHIP_ELF
#error "SIGGEN_CHIP_ELF comes from emu/CMakeLists.txt"
#endif

namespace {

using support::BareImage;
using support::Thumb;

constexpr uint32_t kRcc = 0x40021000u, kTim3 = 0x40000400u, kDac = 0x40007400u, kDma = 0x40020000u;
constexpr uint32_t kNvicIser = 0xE000E100u;
constexpr uint32_t kDhr12r1 = kDac + 0x08u, kDor1 = kDac + 0x2Cu;
constexpr uint32_t kCcr3 = kDma + 0x30u, kCndtr3 = kDma + 0x34u, kCpar3 = kDma + 0x38u, kCmar3 = kDma + 0x3Cu;
constexpr uint32_t kSysTick = 0xE000E010u;
constexpr int kExcSysTick = 15, kExcDma = 16 + 10; // DMA1_Channel2_3
constexpr uint32_t kRam = 0x20000000u;
constexpr uint32_t kIrqCount = kRam + 0x40u;
constexpr uint32_t kBuf = kRam + 0x200u, kItems = 64, kBufBytes = 2 * kItems;
constexpr uint32_t kResults = kRam + 0x800u, kReads = 150;
constexpr sim::Tick kRun = sim::ms(2);

// What the image does while the stream runs.
enum class Work { Reads, Words, HalfWords, StoreMultiple, Push, Stacking };

struct Case {
    const char* name;
    Work work;
    unsigned nops; // padding in the loop, which moves its accesses against the sample clock
};

// TIM3 update -> DAC channel 1 -> DMA channel 3 (circular, half-words, HT and TC interrupts), the buffer
// filled first; then the case's loop. The DMA handler clears the channel's flags and counts.
BareImage stream_image(const Case& k) {
    BareImage image;
    Thumb& c = image.code;
    image.vectors[1] = "reset";
    image.vectors[kExcDma] = "dma";
    c.label("reset");
    c.ldr_lit(0, kRcc);
    c.ldr_lit(1, 0x15u); // AHBENR: DMA, SRAM, FLITF
    c.str(1, 0, 0x14);
    c.ldr_lit(1, (1u << 1) | (1u << 29)); // APB1ENR: TIM3, DAC
    c.str(1, 0, 0x1C);
    // The buffer: a ramp of codes.
    c.ldr_lit(2, kBuf);
    c.ldr_lit(1, 0x00300010u);
    c.ldr_lit(0, 0x00400040u);
    c.movs(3, kBufBytes / 4);
    c.label("fill");
    c.str(1, 2, 0);
    c.adds(2, 4);
    c.adds_r(1, 1, 0);
    c.subs(3, 1);
    c.bne("fill");
    // DMA channel 3: DAC DHR12R1 from the buffer, 64 items.
    c.ldr_lit(0, kCpar3);
    c.ldr_lit(1, kDhr12r1);
    c.str(1, 0, 0);
    c.ldr_lit(0, kCmar3);
    c.ldr_lit(1, kBuf);
    c.str(1, 0, 0);
    c.ldr_lit(0, kCndtr3);
    c.movs(1, kItems);
    c.str(1, 0, 0);
    c.ldr_lit(0, kCcr3);
    c.ldr_lit(1, 0x5B7u); // EN, TCIE, HTIE, DIR, CIRC, MINC, PSIZE and MSIZE 16 bits
    c.str(1, 0, 0);
    c.ldr_lit(0, kNvicIser);
    c.ldr_lit(1, 1u << 10);
    c.str(1, 0, 0);
    c.ldr_lit(0, kDac);
    c.ldr_lit(1, 0x100Du); // EN1, TEN1, TSEL1 TIM3, DMAEN1
    c.str(1, 0, 0);
    c.ldr_lit(0, kTim3);
    c.movs(1, 19); // ARR: an update every 20 timer clocks (the core clock at reset)
    c.str(1, 0, 0x2C);
    c.movs(1, 0x20); // CR2: MMS update
    c.str(1, 0, 0x04);
    c.movs(1, 1); // CR1: CEN
    c.str(1, 0, 0x00);

    c.ldr_lit(1, 0x00050005u); // the values the loops store, stepped by r5 every pass
    c.ldr_lit(5, 0x00110013u);
    c.mov(7, 13); // the stack pointer, kept
    switch (k.work) {
    case Work::Reads:
        c.ldr_lit(5, kResults);
        c.ldr_lit(6, kReads);
        c.label("work");
        c.ldr_lit(0, kCndtr3);
        c.ldr(2, 0, 0);
        c.ldr_lit(0, kDor1);
        c.ldr(3, 0, 0);
        c.str(2, 5, 0);
        c.str(3, 5, 4);
        c.adds(5, 8);
        for (unsigned i = 0; i < k.nops; ++i)
            c.nop();
        c.subs(6, 1);
        c.bne("work");
        c.label("halt");
        c.b("halt");
        break;
    case Work::Words:
    case Work::HalfWords:
    case Work::StoreMultiple:
    case Work::Push: {
        const bool half = k.work == Work::HalfWords;
        const uint32_t step = k.work == Work::Words ? 4 : half ? 2 : 16;
        c.label("work");
        c.ldr_lit(4, kBuf);
        c.movs(3, kBufBytes / step);
        c.label("inner");
        c.adds_r(1, 1, 5);
        if (k.work == Work::Words) {
            c.str(1, 4, 0);
            c.adds(4, 4);
        } else if (half) {
            c.strh(1, 4, 0);
            c.adds(4, 2);
        } else {
            c.mov(0, 1);
            c.mov(2, 1);
            c.mov(6, 1);
            if (k.work == Work::StoreMultiple) {
                c.stm(4, 0x47u); // stm r4!, {r0, r1, r2, r6}
            } else {
                c.adds(4, 16);
                c.mov(13, 4);
                c.push(0x47u); // push {r0, r1, r2, r6}: just below r4
                c.mov(13, 7);
            }
        }
        for (unsigned i = 0; i < k.nops; ++i)
            c.nop();
        c.subs(3, 1);
        c.bne("inner");
        c.b("work");
        break;
    }
    case Work::Stacking:
        // The stack's top at the buffer's end: each interrupt's frame is stacked into the buffer, SysTick's
        // (every 97 cycles) at any point of the stream's pass.
        image.vectors[kExcSysTick] = "systick";
        c.ldr_lit(0, kSysTick);
        c.movs(2, 96);
        c.str(2, 0, 4); // RVR
        c.str(2, 0, 8); // CVR
        c.movs(2, 7);   // ENABLE, TICKINT, the core clock
        c.str(2, 0, 0);
        c.ldr_lit(4, kBuf + kBufBytes);
        c.mov(13, 4);
        c.label("work");
        c.adds_r(1, 1, 5);
        c.mov(0, 1);
        c.mov(2, 1);
        c.mov(3, 1);
        for (unsigned i = 0; i < k.nops; ++i)
            c.nop();
        c.b("work");
        break;
    }

    c.label("systick");
    c.bx(14);
    c.label("dma");
    c.ldr_lit(0, kDma + 0x04u); // IFCR
    c.ldr_lit(1, 0xFu << 8);    // channel 3's flags
    c.str(1, 0, 0);
    c.ldr_lit(0, kIrqCount);
    c.ldr(1, 0, 0);
    c.adds(1, 1);
    c.str(1, 0, 0);
    c.bx(14);
    return image;
}

std::unique_ptr<emu::ChipCpu> load(BareImage& image, const std::string& core, bool deferral) {
    const auto path =
        std::filesystem::temp_directory_path() / ("siggen-dac-stream-" + std::to_string(getpid()) + ".elf");
    image.write_elf(path);
    auto cpu = emu::make_chip_cpu(core, path.string());
    std::filesystem::remove(path);
    cpu->board().machine().scheduler().allow_deferral(deferral);
    return cpu;
}

// What a run shows of the stream and of the core.
struct Outcome {
    std::vector<sim::DacProbe::Sample> samples;
    std::vector<uint32_t> ram; // the results and the buffer
    std::vector<sim::Tick> dma_entries;
    uint64_t instructions = 0, accesses = 0, irqs = 0;
    sim::Tick now = 0;
    bool deferred = false; // deferred steps before the timer's next event
};

Outcome observe(emu::ChipCpu& cpu, const std::vector<sim::Tick>& entries) {
    Outcome o;
    sim::Board& b = cpu.board();
    const sim::Scheduler& s = b.machine().scheduler();
    o.now = b.machine().now();
    o.samples = b.dac_probe().samples(0, o.now + 1);
    for (uint32_t a = kResults; a < kResults + 8 * kReads; a += 4)
        o.ram.push_back(cpu.read32(a));
    for (uint32_t a = kBuf; a < kBuf + kBufBytes; a += 4)
        o.ram.push_back(cpu.read32(a));
    o.irqs = cpu.read32(kIrqCount);
    o.dma_entries = entries;
    o.instructions = cpu.counters().instructions;
    o.accesses = b.machine().accesses();
    o.deferred = s.deferred_step_after(o.now) < b.tim3.next_event();
    return o;
}

Outcome run(const Case& k, const std::string& core, bool deferral) {
    BareImage image = stream_image(k);
    auto cpu = load(image, core, deferral);
    std::vector<sim::Tick> entries;
    cpu->on_exception_return = [&](const emu::ExceptionRecord& r) {
        if (r.exc == kExcDma) entries.push_back(r.start);
    };
    cpu->power_on();
    // In slices, each ending with a hand-over to the harness (a catch-up point of its own).
    for (sim::Tick t = kRun / 7; t <= kRun; t += kRun / 7)
        cpu->run_to(t);
    return observe(*cpu, entries);
}

void expect_same(const Outcome& deferred, const Outcome& each) {
    EXPECT_TRUE(deferred.deferred) << "the stream was not deferred";
    EXPECT_FALSE(each.deferred);
    EXPECT_GT(each.samples.size(), 200u);
    EXPECT_GT(each.irqs, 4u);
    EXPECT_EQ(deferred.now, each.now);
    EXPECT_EQ(deferred.samples.size(), each.samples.size());
    EXPECT_TRUE(deferred.samples == each.samples) << "the DAC codes or their times differ";
    EXPECT_EQ(deferred.ram, each.ram);
    EXPECT_EQ(deferred.irqs, each.irqs);
    EXPECT_EQ(deferred.dma_entries, each.dma_entries);
    EXPECT_EQ(deferred.instructions, each.instructions);
    EXPECT_EQ(deferred.accesses, each.accesses);
}

const Case kCases[] = {
    {"reads", Work::Reads, 0},         {"reads_padded", Work::Reads, 3},
    {"words", Work::Words, 0},         {"words_padded", Work::Words, 5},
    {"halfwords", Work::HalfWords, 0}, {"halfwords_padded", Work::HalfWords, 2},
    {"stm", Work::StoreMultiple, 0},   {"stm_padded", Work::StoreMultiple, 1},
    {"push", Work::Push, 0},           {"push_padded", Work::Push, 3},
    {"stacking", Work::Stacking, 0},   {"stacking_padded", Work::Stacking, 1},
};

struct Param {
    Case k;
    const char* core;
};

class DeferredStream : public testing::TestWithParam<Param> {};

TEST_P(DeferredStream, AgreesWithEverySampleAnEvent) {
    const Param& p = GetParam();
    expect_same(run(p.k, p.core, true), run(p.k, p.core, false));
}

std::vector<Param> params() {
    std::vector<Param> v;
    for (const char* core : emu::kCoreNames)
        for (const Case& k : kCases)
            v.push_back({k, core});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cores, DeferredStream, testing::ValuesIn(params()),
                         [](const testing::TestParamInfo<Param>& i) {
                             return std::string(i.param.core) + "_" + i.param.k.name;
                         });

// A debugger halting the core in the middle of the stream: DOR1 and CNDTR3 as it reads them, a step at
// a time, and the board run on while the core stands.
class HaltedRead : public testing::TestWithParam<const char*> {};

std::vector<uint32_t> halted_reads(const std::string& core, bool deferral) {
    const Case k{"words", Work::Words, 1};
    BareImage image = stream_image(k);
    auto cpu = load(image, core, deferral);
    cpu->power_on();
    auto debug = cpu->make_debug();
    debug->set_breakpoint(image.code.at("inner"), true);
    std::vector<uint32_t> seen;
    sim::Bus& bus = cpu->board().machine().bus();
    const auto read = [&] {
        uint32_t v = 0;
        EXPECT_TRUE(bus.debug_read32(kDor1, v));
        seen.push_back(v);
        EXPECT_TRUE(bus.debug_read32(kCndtr3, v));
        seen.push_back(v);
        seen.push_back(static_cast<uint32_t>(cpu->board().machine().now()));
    };
    for (int hit = 0; hit < 40; ++hit) {
        const emu::DebugStop s = debug->debug_run(sim::ms(1), hit > 0);
        EXPECT_EQ(s.kind, emu::DebugStop::Kind::Break);
        read();
        debug->debug_step();
        read();
    }
    debug->clear_points();
    debug->debug_idle(cpu->board().machine().now() + sim::us(37));
    read();
    return seen;
}

TEST_P(HaltedRead, DebuggerSeesTheStreamAsWithEverySampleAnEvent) {
    const auto deferred = halted_reads(GetParam(), true), each = halted_reads(GetParam(), false);
    ASSERT_EQ(deferred.size(), each.size());
    EXPECT_EQ(deferred, each);
}

INSTANTIATE_TEST_SUITE_P(Cores, HaltedRead, testing::ValuesIn(emu::kCoreNames));

// The firmware's chip image: the DDS screen at 100 000 samples/s with R held (the buffer rewritten in
// place while the stream runs, at every repeat), then at 1 000 000 samples/s (the frequency set to
// 9 999 Hz through the debugger's memory write, then R), redrawing flat out, with its panel-link polls.
struct FirmwareOutcome {
    uint64_t samples = 0, sample_hash = 0, glass_hash = 0, accesses = 0, instructions = 0, exceptions = 0;
    sim::Tick now = 0;
    bool operator==(const FirmwareOutcome&) const = default;
};

uint64_t fnv(uint64_t h, const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

FirmwareOutcome firmware_run(const std::string& core, bool deferral) {
    auto cpu = emu::make_chip_cpu(core, SIGGEN_CHIP_ELF);
    cpu->board().machine().scheduler().allow_deferral(deferral);
    cpu->power_on();
    sim::Board& b = cpu->board();
    const auto wait = [&](sim::Tick d) { cpu->run_to(b.machine().now() + d); };
    const auto press = [&](sim::Key k, sim::Tick hold) {
        b.key_down(k);
        wait(hold);
        b.key_up(k);
    };
    wait(sim::ms(1500));
    press(sim::Key::MENU2, sim::ms(100));
    wait(sim::ms(300));
    press(sim::Key::R, sim::ms(1300)); // past the long-press threshold: repeats
    wait(sim::ms(300));
    const uint32_t f = 9999;
    auto debug = cpu->make_debug();
    EXPECT_TRUE(debug->debug_write(cpu->symbol("frequency1"), reinterpret_cast<const uint8_t*>(&f), 4));
    press(sim::Key::R, sim::ms(100));
    wait(sim::ms(300));
    EXPECT_EQ(cpu->settings()->frequency1, 10000u);
    wait(sim::ms(150));

    FirmwareOutcome o;
    o.now = b.machine().now();
    o.samples = b.dac_probe().count();
    o.sample_hash = 0xCBF29CE484222325ull;
    for (const auto& x : b.dac_probe().samples(sim::ms(1500), o.now + 1)) {
        o.sample_hash = fnv(o.sample_hash, &x.t, sizeof x.t);
        o.sample_hash = fnv(o.sample_hash, &x.code, sizeof x.code);
    }
    o.glass_hash = fnv(0xCBF29CE484222325ull, b.panel.glass().data(), b.panel.glass().size());
    o.accesses = b.machine().accesses();
    o.instructions = cpu->counters().instructions;
    o.exceptions = cpu->counters().exceptions;
    return o;
}

class FirmwareStream : public testing::TestWithParam<const char*> {};

TEST_P(FirmwareStream, SamplesPanelAndCountsAsWithEverySampleAnEvent) {
    const FirmwareOutcome deferred = firmware_run(GetParam(), true), each = firmware_run(GetParam(), false);
    EXPECT_GT(each.samples, 300000u);
    EXPECT_EQ(deferred.now, each.now);
    EXPECT_EQ(deferred.samples, each.samples);
    EXPECT_EQ(deferred.sample_hash, each.sample_hash);
    EXPECT_EQ(deferred.glass_hash, each.glass_hash);
    EXPECT_EQ(deferred.accesses, each.accesses);
    EXPECT_EQ(deferred.instructions, each.instructions);
    EXPECT_EQ(deferred.exceptions, each.exceptions);
}

INSTANTIATE_TEST_SUITE_P(Cores, FirmwareStream, testing::ValuesIn(emu::kCoreNames));

} // namespace
