// The panel link's fast registers (SPI1 SR and DR, GPIOA ODR and BSRR) against the models' plain path,
// on every CPU path: the register proxy of the host build, our core's backend and the unicorn backend.
// One program of register accesses runs twice on each, once with the fast registers on the CPU's short
// way and once with every access through the page to the model's own read and write
// (Bus::use_fast_registers), over awkward timing: the FIFO filled from idle, polls of TXE, BSY and the
// FIFO level across byte boundaries at three bit rates, data/command changes with bytes in flight, and
// the SPI's and the port's clocks switched off and on again mid-run. Every value read, every byte's
// store and last-bit times, every data/command edge, the end time and the access count must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core_cm0.h"
#include "emu/chip_cpu.h"
#include "sim/board/board.h"
#include "stm32f072xb.h"
#include "support/chip_elf.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;

// ---- the program: register accesses with gaps between them -----------------------------------------

// kLoad, kPollSet and kPollClear keep every value they read; kDelay waits about `value` core cycles.
enum Op : uint32_t { kStore32, kStore8, kLoad, kPollSet, kPollClear, kDelay, kEnd };
struct Step {
    uint32_t op, addr, value;
};

constexpr uint32_t kCr1 = SPI1_BASE + offsetof(SPI_TypeDef, CR1),
                   kCr2 = SPI1_BASE + offsetof(SPI_TypeDef, CR2), kSr = SPI1_BASE + offsetof(SPI_TypeDef, SR),
                   kDr = SPI1_BASE + offsetof(SPI_TypeDef, DR);
constexpr uint32_t kModer = GPIOA_BASE + offsetof(GPIO_TypeDef, MODER),
                   kOdr = GPIOA_BASE + offsetof(GPIO_TypeDef, ODR),
                   kBsrr = GPIOA_BASE + offsetof(GPIO_TypeDef, BSRR);
constexpr uint32_t kAhbenr = RCC_BASE + offsetof(RCC_TypeDef, AHBENR),
                   kApb2enr = RCC_BASE + offsetof(RCC_TypeDef, APB2ENR), kRccCr = RCC_BASE;
constexpr uint32_t kDcPin = 15, kDc = 1u << kDcPin; // PA15, the panel's data/command line
constexpr uint32_t kAhbOff = RCC_AHBENR_SRAMEN | RCC_AHBENR_FLITFEN, kAhbOn = kAhbOff | RCC_AHBENR_GPIOAEN;
constexpr uint32_t kLink = SPI_CR1_MSTR | SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_SSM | SPI_CR1_SSI;

struct Program {
    std::vector<Step> steps;
    // An upper bound of the bytes waiting in the FIFO (none leaving counted), so that no store finds it
    // full; -1: the bus is idle.
    int waiting = -1;
    uint32_t seed = 2024;

    uint32_t next() { return (seed = seed * 1103515245u + 12345u) >> 16; }
    void add(Op op, uint32_t addr, uint32_t value = 0) { steps.push_back({op, addr, value}); }
    void store(uint8_t byte) {
        if (!room()) ADD_FAILURE() << "the program would store into a full FIFO at step " << steps.size();
        add(kStore8, kDr, byte);
        waiting = waiting < 0 ? 0 : waiting + 1;
    }
    bool room() const { return waiting < static_cast<int>(Spi::kFifoBytes); }
    void txe() {
        add(kPollSet, kSr, SPI_SR_TXE);
        if (waiting > 2) waiting = 2;
    }
    void fifo_empty() {
        add(kPollClear, kSr, SPI_SR_FTLVL);
        if (waiting > 0) waiting = 0;
    }
    void idle() {
        add(kPollClear, kSr, SPI_SR_BSY);
        waiting = -1;
    }
    void dc(bool data) { add(kStore32, kBsrr, data ? kDc : kDc << 16); }
    void delay(uint32_t n) { add(kDelay, 0, n); }
    void pixel(uint8_t hi, uint8_t lo) { // as the panel driver draws one
        add(kLoad, kOdr);
        dc(true);
        txe();
        store(hi);
        store(lo);
    }
};

// Bit rates PCLK/2, /4 and /8: a byte takes 16, 32 or 64 core cycles at the reset clocks (8 MHz).
std::vector<Step> panel_link_program() {
    Program p;
    p.add(kStore32, kAhbenr, kAhbOn);
    p.add(kStore32, kApb2enr, RCC_APB2ENR_SPI1EN);
    p.add(kStore32, kModer, 0x28000000u | 1u << (2 * kDcPin));
    p.add(kStore32, kCr2, SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH);
    for (int round = 0; round < 2; ++round) {
        for (uint32_t br : {0u, 1u, 2u}) {
            const uint32_t cr1 = kLink | br << SPI_CR1_BR_Pos;
            p.add(kStore32, kCr1, cr1);
            p.add(kStore32, kCr1, cr1 | SPI_CR1_SPE);
            // The FIFO filled from idle: one byte shifting, three waiting, TXE clear.
            for (uint8_t b : {0x2A, 0x00, 0x00, 0x01})
                p.store(b);
            p.add(kLoad, kSr);
            p.txe();
            p.store(0x3F);
            // Pixels as the driver sends them, the data/command line read back and set each time.
            for (int i = 0; i < 24; ++i)
                p.pixel(static_cast<uint8_t>(i), static_cast<uint8_t>(0xF0 - i));
            // The data/command line changed with bytes in flight, and back.
            p.txe();
            p.store(0x2C);
            p.dc(false);
            p.txe();
            p.store(0x11);
            p.dc(true);
            p.add(kLoad, kOdr);
            // Polls of the FIFO level and of BSY at every phase of a byte.
            for (uint32_t gap = 1; gap < 40; gap += 3) {
                p.txe();
                p.store(static_cast<uint8_t>(gap));
                p.delay(gap);
                p.add(kLoad, kSr);
                if (gap % 2)
                    p.fifo_empty();
                else
                    p.idle();
                p.store(static_cast<uint8_t>(gap + 1));
            }
            // The SPI's clock off with bytes still leaving, the port used meanwhile, then on again.
            p.txe();
            p.store(0x55);
            p.store(0xAA);
            p.add(kStore32, kApb2enr, 0);
            p.dc(false);
            p.add(kLoad, kOdr);
            p.delay(7 + 20 * br);
            p.dc(true);
            p.add(kStore32, kApb2enr, RCC_APB2ENR_SPI1EN);
            p.add(kLoad, kSr);
            // The port's clock off while the SPI goes on, then on again.
            p.txe();
            p.add(kStore32, kAhbenr, kAhbOff);
            p.store(0x5A);
            p.store(0xA5);
            p.add(kLoad, kSr);
            p.txe();
            p.add(kStore32, kAhbenr, kAhbOn);
            p.add(kLoad, kOdr);
            // A random mix.
            for (int i = 0; i < 160; ++i) {
                const uint32_t r = p.next() % 20;
                if (r < 5) {
                    p.txe();
                    for (uint32_t n = 1 + p.next() % 2; n-- > 0;)
                        p.store(static_cast<uint8_t>(p.next()));
                } else if (r < 7) {
                    p.idle();
                    for (uint32_t n = 1 + p.next() % 5; n-- > 0;)
                        p.store(static_cast<uint8_t>(p.next()));
                } else if (r < 9) {
                    p.fifo_empty();
                    for (uint32_t n = 1 + p.next() % 4; n-- > 0;)
                        p.store(static_cast<uint8_t>(p.next()));
                } else if (r < 11) {
                    p.add(kLoad, kSr);
                } else if (r < 12) {
                    p.add(kLoad, kOdr);
                } else if (r < 14) {
                    p.dc(p.next() % 2);
                } else if (r < 15) {
                    if (p.room()) p.store(static_cast<uint8_t>(p.next()));
                } else {
                    p.delay(1 + p.next() % (24u << br));
                }
            }
            p.fifo_empty();
            p.idle();
            p.add(kStore32, kCr1, cr1);
        }
    }
    p.add(kEnd, 0);
    return p.steps;
}

// ---- what a run leaves -----------------------------------------------------------------------------

struct Event {
    bool dc; // a data/command edge (value: the level) or a byte (value, stored at t0, last bit at t1)
    uint32_t value;
    Tick t0, t1;
    bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) {
    if (e.dc)
        *os << "D/C " << e.value << " at " << e.t0;
    else
        *os << "byte 0x" << std::hex << e.value << std::dec << " stored at " << e.t0 << ", last bit at "
            << e.t1;
}

struct Outcome {
    std::vector<uint32_t> reads;  // every register value read, in order
    std::vector<Tick> read_times; // (the host's: the time after each read)
    std::vector<Event> events;    // bytes as they leave and data/command edges, in the order seen
    Tick end = 0;
    uint64_t accesses = 0;
};

void record(Board& b, Outcome& r) {
    b.spi1.on_byte = [&r](uint8_t v, Tick q, Tick last) { r.events.push_back({false, v, q, last}); };
    b.add_pin_trace([&r](char port, int pin, bool level, Tick t) {
        if (port == 'A' && pin == static_cast<int>(kDcPin)) r.events.push_back({true, level, t, t});
    });
}

void finish(Board& b, Outcome& r) {
    r.end = b.machine().now();
    r.accesses = b.machine().accesses();
    b.machine().scheduler().elapse_to(r.end + ms(1)); // every byte out
    b.spi1.flush(b.machine().now());
}

// ---- the host build's register proxy ------------------------------------------------------------------

reg32_t& reg(uint32_t addr) {
    return *SIM_PERIPH(reg32_t, addr);
}

// On the host CPU: a delay of an even n cycles is n / 2 reads of a register off the panel link (two
// cycles each); an odd n is a NOP and (n + 1) / 2 reads.
void interpret(const std::vector<Step>& steps, Outcome& r) {
    Machine& m = *Machine::current();
    auto keep = [&](uint32_t v) {
        r.reads.push_back(v);
        r.read_times.push_back(m.now());
        return v;
    };
    for (const Step& s : steps) {
        switch (s.op) {
        case kStore32:
            reg(s.addr) = s.value;
            break;
        case kStore8:
            reg_write8(reg(s.addr), static_cast<uint8_t>(s.value));
            break;
        case kLoad:
            keep(reg(s.addr));
            break;
        case kPollSet:
            while (!(keep(reg(s.addr)) & s.value)) {
            }
            break;
        case kPollClear:
            while (keep(reg(s.addr)) & s.value) {
            }
            break;
        case kDelay:
            if (s.value & 1) __NOP(); // (a read follows: two NOPs in a row would jump to the next event)
            for (uint32_t i = 0; i < s.value / 2 + (s.value & 1); ++i)
                (void)static_cast<uint32_t>(reg(kRccCr));
            break;
        default:
            return;
        }
    }
}

Outcome run_host(const std::vector<Step>& steps, bool fast) {
    Board b;
    b.machine().make_current();
    b.machine().bus().use_fast_registers(fast);
    Outcome r;
    record(b, r);
    b.machine().cpu().run_job([&] { interpret(steps, r); });
    finish(b, r);
    return r;
}

// ---- a bare chip image: the same program for the Cortex-M0 -------------------------------------------

constexpr uint32_t kFlash = 0x08000000u, kRam = 0x20000000u, kCode = kFlash + 0x100u;
constexpr uint32_t kDoneWord = kRam, kLog = kRam + 0x10u, kLogEnd = kRam + 0x3000u;

// Thumb code with labels, for the few encodings the interpreter needs.
struct Thumb {
    std::vector<uint16_t> code;
    struct Fixup {
        std::size_t at;
        int label;
        char kind; // 'c' conditional branch, 'b' branch, 'l' PC-relative literal load
    };
    std::vector<Fixup> fixups;
    std::vector<int> labels;

    int label() {
        labels.push_back(-1);
        return static_cast<int>(labels.size()) - 1;
    }
    void here(int l) { labels[static_cast<std::size_t>(l)] = static_cast<int>(code.size()); }
    void op(uint16_t h) { code.push_back(h); }
    void to(int l, char kind, uint16_t h) {
        fixups.push_back({code.size(), l, kind});
        op(h);
    }
    void b(int l) { to(l, 'b', 0xE000); }
    void beq(int l) { to(l, 'c', 0xD000); }
    void bne(int l) { to(l, 'c', 0xD100); }
    void bgt(int l) { to(l, 'c', 0xDC00); }
    void ldr_literal(unsigned rd, int l) { to(l, 'l', static_cast<uint16_t>(0x4800 | rd << 8)); }
    void word(uint32_t w) {
        op(static_cast<uint16_t>(w));
        op(static_cast<uint16_t>(w >> 16));
    }
    void align4() {
        if (code.size() % 2) op(0xBF00); // nop
    }
    // Halfword indexes from the code's start, which is word-aligned.
    void link() {
        for (const Fixup& f : fixups) {
            const int target = labels[static_cast<std::size_t>(f.label)];
            const int pc = static_cast<int>(f.at) + 2; // PC reads as the instruction's address + 4
            uint16_t& h = code[f.at];
            if (f.kind == 'l') {
                const int base = pc & ~1; // word-aligned
                ASSERT_TRUE(target % 2 == 0 && target >= base && target - base < 512);
                h = static_cast<uint16_t>(h | ((target - base) / 2));
            } else if (f.kind == 'c') {
                ASSERT_TRUE(target - pc >= -128 && target - pc < 128);
                h = static_cast<uint16_t>(h | ((target - pc) & 0xFF));
            } else {
                ASSERT_TRUE(target - pc >= -1024 && target - pc < 1024);
                h = static_cast<uint16_t>(h | ((target - pc) & 0x7FF));
            }
        }
    }
};

struct Image {
    std::vector<uint8_t> flash;
    uint32_t halt = 0, fault = 0, error = 0, text_end = 0;
};

// r4: the next step; r5: the next log entry. A step is three words: op, address, value.
Image chip_image(const std::vector<Step>& steps) {
    Thumb t;
    const int loop = t.label(), st32 = t.label(), st8 = t.label(), ld = t.label(), pset = t.label(),
              pclr = t.label(), dly = t.label(), halt = t.label(), fault = t.label(), error = t.label(),
              lit_steps = t.label(), lit_log = t.label(), lit_done = t.label();
    t.ldr_literal(4, lit_steps);
    t.ldr_literal(5, lit_log);
    t.here(loop);
    t.op(0xCC07); // ldmia r4!, {r0, r1, r2}
    const int ops[] = {st32, st8, ld, pset, pclr, dly};
    for (uint16_t i = 0; i < 6; ++i) {
        t.op(static_cast<uint16_t>(0x2800 | i)); // cmp r0, #i
        t.beq(ops[i]);
    }
    t.ldr_literal(6, lit_done);
    t.op(0x6035); // str r5, [r6]: the log's end, for the harness
    t.here(halt);
    t.b(halt);
    t.here(st32);
    t.op(0x600A); // str r2, [r1]
    t.b(loop);
    t.here(st8);
    t.op(0x700A); // strb r2, [r1]
    t.b(loop);
    t.here(ld);
    t.op(0x680B); // ldr r3, [r1]
    t.op(0xC508); // stmia r5!, {r3}
    t.b(loop);
    t.here(pset);
    t.op(0x680B);
    t.op(0xC508);
    t.op(0x4213); // tst r3, r2
    t.beq(pset);
    t.b(loop);
    t.here(pclr);
    t.op(0x680B);
    t.op(0xC508);
    t.op(0x4213);
    t.bne(pclr);
    t.b(loop);
    t.here(dly);
    t.op(0x3A04); // subs r2, #4 (four cycles a turn, with the branch back)
    t.bgt(dly);
    t.b(loop);
    t.here(fault);
    t.b(fault);
    t.here(error);
    t.b(error);
    t.align4();
    const uint32_t steps_at = kCode + static_cast<uint32_t>(t.code.size() + 6) * 2;
    t.here(lit_steps);
    t.word(steps_at);
    t.here(lit_log);
    t.word(kLog);
    t.here(lit_done);
    t.word(kDoneWord);
    for (const Step& s : steps) {
        t.word(s.op);
        t.word(s.addr);
        t.word(s.value);
    }
    t.link();

    Image img;
    auto at = [&](int l) {
        return kCode + 2u * static_cast<uint32_t>(t.labels[static_cast<std::size_t>(l)]);
    };
    img.halt = at(halt);
    img.fault = at(fault);
    img.error = at(error);
    img.flash.assign(0x100, 0);
    auto put32 = [&](uint32_t off, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i)
            img.flash[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, kRam + 0x4000u);  // initial SP: the top of RAM
    put32(4, kCode | 1u);      // reset
    put32(8, img.fault | 1u);  // NMI
    put32(12, img.fault | 1u); // HardFault
    for (uint16_t h : t.code) {
        img.flash.push_back(static_cast<uint8_t>(h));
        img.flash.push_back(static_cast<uint8_t>(h >> 8));
    }
    img.text_end = kFlash + static_cast<uint32_t>(img.flash.size());
    return img;
}

// The image as a chip ELF with the few names a chip backend reads of a bare image (no settings, no
// sample buffer): the handlers of the fatal stop and the code's end.
void write_elf(const fs::path& path, const Image& img) {
    support::write_file(path, support::chip_elf(img.flash, {{"Default_Handler", img.fault | 1u, 2, true},
                                                            {"HardFault_Handler", img.fault | 1u, 2, true},
                                                            {"NMI_Handler", img.fault | 1u, 2, true},
                                                            {"Error_Handler", img.error | 1u, 2, true},
                                                            {"_etext", img.text_end, 0, false}}));
}

Outcome run_chip(const std::string& core, const std::vector<Step>& steps, bool fast) {
    const Image img = chip_image(steps);
    const fs::path dir = fs::temp_directory_path() / ("siggen-panel-link-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path elf = dir / (core + (fast ? "-fast" : "-plain") + ".elf");
    write_elf(elf, img);
    std::unique_ptr<emu::ChipCpu> cpu = emu::make_chip_cpu(core, elf.string());
    Board& b = cpu->board();
    b.machine().bus().use_fast_registers(fast);
    Outcome r;
    record(b, r);
    cpu->power_on();
    while (cpu->pc() != img.halt && cpu->now() < ms(500) && !cpu->fatal_stop())
        cpu->run_for(us(50));
    EXPECT_EQ(cpu->pc(), img.halt) << core << ": the program did not reach its end";
    EXPECT_FALSE(cpu->fatal_stop());
    const uint32_t log_end = cpu->read32(kDoneWord);
    EXPECT_TRUE(log_end >= kLog && log_end <= kLogEnd) << "log end 0x" << std::hex << log_end;
    for (uint32_t a = kLog; a < log_end && a < kLogEnd; a += 4)
        r.reads.push_back(cpu->read32(a));
    finish(b, r);
    fs::remove_all(dir);
    return r;
}

Outcome run_on(const std::string& cpu, const std::vector<Step>& steps, bool fast) {
    return cpu == "host" ? run_host(steps, fast) : run_chip(cpu, steps, fast);
}

// ---- the tests -----------------------------------------------------------------------------------

class PanelLinkPath : public testing::TestWithParam<std::string> {};

TEST_P(PanelLinkPath, FastRegistersAgreeWithThePlainModelPathOverAwkwardTiming) {
    const std::vector<Step> steps = panel_link_program();
    const Outcome fast = run_on(GetParam(), steps, true);
    const Outcome plain = run_on(GetParam(), steps, false);
    if (HasFailure()) return;

    // The program met what it is made of, on this CPU's timing.
    // (ODR reads hold no BSY or TXE: PA15 is the port's only output.)
    unsigned txe_clear = 0, busy_polls = 0, idle_reads = 0, levels = 0;
    for (std::size_t i = 0; i < fast.reads.size(); ++i) {
        const uint32_t v = fast.reads[i];
        txe_clear += !(v & SPI_SR_TXE) && (v & SPI_SR_BSY);
        busy_polls += i > 0 && v == fast.reads[i - 1] && (v & SPI_SR_BSY);
        idle_reads += (v & (SPI_SR_TXE | SPI_SR_BSY | SPI_SR_FTLVL)) == SPI_SR_TXE;
        if (v & SPI_SR_BSY) levels |= 1u << ((v & SPI_SR_FTLVL) >> SPI_SR_FTLVL_Pos);
    }
    ASSERT_FALSE(fast.events.empty());
    unsigned bytes = 0, dc_in_flight = 0;
    Tick last_bit = 0;
    for (const Event& e : fast.events) {
        if (!e.dc) {
            ++bytes;
            last_bit = e.t1;
        }
    }
    // A data/command edge with bytes still to leave: one stored before it and out after it.
    for (std::size_t i = 0; i < fast.events.size(); ++i) {
        if (!fast.events[i].dc) continue;
        for (const Event& e : fast.events)
            if (!e.dc && e.t0 < fast.events[i].t0 && e.t1 > fast.events[i].t0) {
                ++dc_in_flight;
                break;
            }
    }
    EXPECT_GT(txe_clear, 20u);  // the FIFO full (three waiting), a wait for TXE
    EXPECT_EQ(levels, 0xFu);    // every FIFO level with the bus busy
    EXPECT_GT(busy_polls, 20u); // polls of BSY or of the level that repeat a read
    EXPECT_GT(idle_reads, 20u); // the bus seen idle
    EXPECT_GT(bytes, 1000u);
    EXPECT_GT(dc_in_flight, 10u); // data/command edges with bytes still on their way
    EXPECT_GT(last_bit, fast.events.front().t0);

    // Every value, byte time and edge the same.
    ASSERT_EQ(fast.reads.size(), plain.reads.size());
    for (std::size_t i = 0; i < fast.reads.size(); ++i)
        ASSERT_EQ(fast.reads[i], plain.reads[i]) << "read " << i;
    EXPECT_EQ(fast.read_times, plain.read_times);
    ASSERT_EQ(fast.events.size(), plain.events.size());
    for (std::size_t i = 0; i < fast.events.size(); ++i)
        ASSERT_EQ(fast.events[i], plain.events[i]) << "event " << i;
    EXPECT_EQ(fast.end, plain.end);
    EXPECT_EQ(fast.accesses, plain.accesses);
}

// What the models refuse, every CPU path refuses on its short way too: the run stops naming it.
TEST_P(PanelLinkPath, WhatTheModelsRefuseStopsTheRunOnTheShortWayToo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<Step> on = {{kStore32, kAhbenr, kAhbOn},
                                  {kStore32, kApb2enr, RCC_APB2ENR_SPI1EN},
                                  {kStore32, kCr2, SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2},
                                  {kStore32, kCr1, kLink | 7u << SPI_CR1_BR_Pos | SPI_CR1_SPE},
                                  {kLoad, kSr, 0}};
    auto with = [&](std::vector<Step> more) {
        std::vector<Step> s = on;
        s.insert(s.end(), more.begin(), more.end());
        s.push_back({kEnd, 0, 0});
        return s;
    };
    // SR with the SPI's clock switched off; ODR with the port's.
    EXPECT_EXIT(run_on(GetParam(), with({{kStore32, kApb2enr, 0}, {kLoad, kSr, 0}}), true),
                testing::ExitedWithCode(70), "SPI clock is off");
    EXPECT_EXIT(run_on(GetParam(), with({{kStore32, kAhbenr, kAhbOff}, {kLoad, kOdr, 0}}), true),
                testing::ExitedWithCode(70), "port's clock is off");
    // PCLK/256: 2048 cycles a byte. A sixth byte while the first is still shifting finds the FIFO full;
    // so does a seventh once the second is shifting, stored with no SR read since the first left.
    std::vector<Step> bytes(6, {kStore8, kDr, 0x11});
    EXPECT_EXIT(run_on(GetParam(), with(bytes), true), testing::ExitedWithCode(70),
                "DR: written with the transmit FIFO full");
    bytes.back() = {kDelay, 0, 2600};
    bytes.push_back({kStore8, kDr, 0x22});
    bytes.push_back({kStore8, kDr, 0x33});
    EXPECT_EXIT(run_on(GetParam(), with(bytes), true), testing::ExitedWithCode(70),
                "DR: written with the transmit FIFO full");
}

INSTANTIATE_TEST_SUITE_P(Cpus, PanelLinkPath, testing::Values("host", "cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

} // namespace
