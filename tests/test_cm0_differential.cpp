// Our ARMv6-M core against unicorn's Cortex-M0, one instruction at a time: random instruction
// sequences of every encoding class from random registers, flags and memory; after each instruction
// both must hold the same registers, flags, PRIMASK, CONTROL, stack pointers and RAM, or both must
// have trapped (a fault, SVC or BKPT: unicorn reports it and does no exception entry of its own).
//
// SIGGEN_CM0_DIFF_INSTRUCTIONS sets how many instructions to compare (default 1 000 000, 400 000 in
// the debug and sanitizer builds);
// SIGGEN_CM0_DIFF_SEED replays a seed.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "emu/cm0/core.h"

// Unicorn 2.0.1 loses small blocks in its check for code written to RAM (tb_invalidate_phys_page_fast),
// which this test reaches by running random code from RAM; the leak checker is told it is unicorn's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libunicorn.so\n";
}

namespace {

using emu::cm0::Core;

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 64u * 1024u;
constexpr uint32_t kRam = 0x20000000u, kRamSize = 4u * 1024u;
constexpr uint32_t kSlots = 64, kSlotBytes = 64; // code of each trial, at the end of flash

// No peripherals: every other address is a bus fault, as unmapped memory is for unicorn.
class NoBus final : public emu::cm0::Bus {
  public:
    bool read(uint32_t, unsigned, uint32_t&, uint64_t) override { return false; }
    bool write(uint32_t, unsigned, uint32_t, uint64_t) override { return false; }
};

// Thread mode, nothing ever pending.
class Quiet final : public emu::cm0::ExceptionController {
  public:
    int pending(uint64_t) override { return 0; }
    bool wake(uint64_t) override { return false; }
    int priority(int exc) override { return exc == 2 ? -2 : exc == 3 ? -1 : 0; }
    int execution_priority() override { return active ? (active == 3 ? -1 : 0) : 4; }
    void entered(int exc) override { active = exc; }
    void returned(int) override { active = 0; }
    void primask_changed(bool) override {}
    int active = 0;
};

// Encoding classes, for generation and for the coverage count printed at the end.
enum Class : int {
    kShiftImm,
    kAddSub3,
    kImm8,
    kDataProc,
    kHiReg,
    kBxBlx,
    kLdrLit,
    kLdStReg,
    kLdStImm,
    kLdStSp,
    kAdrAddSp,
    kSpAdjust,
    kExtendRev,
    kPushPop,
    kLdmStm,
    kBranchCond,
    kBranch,
    kBl,
    kCps,
    kHints,
    kMsrMrs,
    kBarrier,
    kTrap,
    kRaw,
    kNumClasses
};
const char* const kClassNames[] = {
    "LSLS/LSRS/ASRS #imm",
    "ADDS/SUBS reg, #imm3",
    "MOVS/CMP/ADDS/SUBS #imm8",
    "data processing (16 ops)",
    "ADD/CMP/MOV high regs",
    "BX/BLX",
    "LDR literal",
    "load/store reg offset",
    "load/store #imm",
    "LDR/STR SP-relative",
    "ADR, ADD Rd, SP",
    "ADD/SUB SP, #imm",
    "SXT/UXT/REV",
    "PUSH/POP",
    "LDM/STM",
    "B<cond>",
    "B",
    "BL",
    "CPSID/CPSIE",
    "NOP/YIELD/SEV",
    "MSR/MRS",
    "DMB/DSB/ISB",
    "UDF/SVC/BKPT",
    "random halfwords",
};
static_assert(std::size(kClassNames) == kNumClasses);

struct Insn {
    uint16_t hw, hw2 = 0;
    bool wide = false;
};

// Encodings whose result ARMv6-M leaves UNPREDICTABLE (or that only differ in the trap raised) are
// not generated: CMP of two low registers in the high-register form, ADD PC, PC, BLX PC, writes of
// SP through the high-register forms, empty register lists, STM with the base in the list but not
// its lowest register.
bool predictable(uint16_t hw) {
    if ((hw & 0xFC00u) == 0x4400u) {
        const unsigned op = (hw >> 8) & 3u, rdn = ((hw >> 4) & 8u) | (hw & 7u), rm = (hw >> 3) & 15u;
        if (op == 1 && ((rdn < 8 && rm < 8) || rdn == 15 || rm == 15)) return false;
        if (op == 0 && rdn == 15 && rm == 15) return false;
        if (op != 3 && (rdn == 13 || rm == 13)) return false;
        if (op == 3 && ((hw & 7u) || rm == 15 || rm == 13)) return false;
    }
    if ((hw & 0xF000u) == 0xC000u) {
        const unsigned list = hw & 0xFFu, rn = (hw >> 8) & 7u;
        if (!list) return false;
        if (!(hw & 0x0800u) && ((list >> rn) & 1u) && (list & ((1u << rn) - 1u))) return false;
    }
    if ((hw & 0xF600u) == 0xB400u && !(hw & 0x1FFu)) return false;
    if ((hw & 0xFF00u) == 0xBF00u && (((hw >> 4) & 0xFu) == 2 || ((hw >> 4) & 0xFu) == 3))
        return false;                                           // WFE/WFI
    if ((hw & 0xFF00u) == 0xBF00u && (hw & 0xFu)) return false; // IT (not ARMv6-M; unicorn may take it)
    if ((hw & 0xFF00u) == 0xBF00u && (((hw >> 4) & 0xFu) > 4 || ((hw >> 4) & 0xFu) == 1))
        return false;                                                              // YIELD, unallocated hints
    if ((hw & 0xFFE8u) == 0xB660u && hw != 0xB662u && hw != 0xB672u) return false; // CPS forms for F/A
    // Encodings ARMv6-M does not have, other than UDF: unicorn's Cortex-M0 runs several (CBZ, IT).
    if ((hw >> 11) >= 0x1Du) return false;
    return (hw & 0xFF00u) == 0xDE00u || Core::defined(hw, 0);
}

// MRS and MSR leave the result UNPREDICTABLE with SP or PC as the register, or a special register
// ARMv6-M does not define (unicorn faults some of them).
bool predictable_wide(uint16_t hw, uint16_t hw2) {
    const bool mrs = hw == 0xF3EFu && (hw2 & 0xF000u) == 0x8000u;
    const bool msr = (hw & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u;
    if (!mrs && !msr) return true;
    static constexpr unsigned kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
    const unsigned reg = mrs ? (hw2 >> 8) & 0xFu : hw & 0xFu, sysm = hw2 & 0xFFu;
    return reg != 13 && reg != 15 && std::find(std::begin(kSysm), std::end(kSysm), sysm) != std::end(kSysm);
}

class Gen {
  public:
    explicit Gen(uint64_t seed) : rng_(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(rng_()); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Values that make the flag and shift corner cases likely, and pointers into RAM.
    uint32_t value() {
        static constexpr uint32_t kEdges[] = {
            0,  1,  2,  0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x80000001u, 0xFFFFFFFEu,
            31, 32, 33, 255,         256,         0x7FFFFFFEu, 0xFFFF,      0x8000};
        switch (below(6)) {
        case 0:
        case 1:
            return kRam + (below(kRamSize) & (chance(85) ? ~3u : ~0u));
        case 2:
            return below(40);
        case 3:
            return kEdges[below(std::size(kEdges))];
        case 4:
            return kFlash + (below(kFlashSize) & ~1u) + (chance(50) ? 1u : 0u);
        default:
            return u32();
        }
    }

    Insn insn(Class c) {
        auto lo = [&] { return below(8); };
        for (;;) {
            Insn i{0};
            switch (c) {
            case kShiftImm:
                i.hw = static_cast<uint16_t>((below(3) << 11) | (below(32) << 6) | (lo() << 3) | lo());
                break;
            case kAddSub3:
                i.hw =
                    static_cast<uint16_t>(0x1800u | (below(4) << 9) | (below(8) << 6) | (lo() << 3) | lo());
                break;
            case kImm8:
                i.hw = static_cast<uint16_t>(0x2000u | (below(4) << 11) | (lo() << 8) | imm8());
                break;
            case kDataProc:
                i.hw = static_cast<uint16_t>(0x4000u | (below(16) << 6) | (lo() << 3) | lo());
                break;
            case kHiReg:
                i.hw = static_cast<uint16_t>(0x4400u | (below(3) << 8) | (below(256) & 0xFFu));
                break;
            case kBxBlx:
                i.hw = static_cast<uint16_t>(0x4700u | (below(2) << 7) | (below(16) << 3));
                break;
            case kLdrLit:
                i.hw = static_cast<uint16_t>(0x4800u | (lo() << 8) | imm8());
                break;
            case kLdStReg:
                i.hw = static_cast<uint16_t>(0x5000u | (below(8) << 9) | (lo() << 6) | (lo() << 3) | lo());
                break;
            case kLdStImm:
                i.hw = static_cast<uint16_t>((0x6000u + below(6) * 0x0800u) | (below(32) << 6) | (lo() << 3) |
                                             lo());
                break;
            case kLdStSp:
                i.hw = static_cast<uint16_t>(0x9000u | (below(2) << 11) | (lo() << 8) | below(64));
                break;
            case kAdrAddSp:
                i.hw = static_cast<uint16_t>(0xA000u | (below(2) << 11) | (lo() << 8) | imm8());
                break;
            case kSpAdjust:
                i.hw = static_cast<uint16_t>(0xB000u | (below(2) << 7) | below(32));
                break;
            case kExtendRev: {
                static constexpr uint16_t kOps[] = {0xB200, 0xB240, 0xB280, 0xB2C0, 0xBA00, 0xBA40, 0xBAC0};
                i.hw = static_cast<uint16_t>(kOps[below(std::size(kOps))] | (lo() << 3) | lo());
                break;
            }
            case kPushPop:
                i.hw = static_cast<uint16_t>(0xB400u | (below(2) << 11) | (below(2) << 8) |
                                             (below(256) & list_mask()));
                break;
            case kLdmStm:
                i.hw = static_cast<uint16_t>(0xC000u | (below(2) << 11) | (lo() << 8) |
                                             (below(256) & list_mask()));
                break;
            case kBranchCond:
                i.hw = static_cast<uint16_t>(0xD000u | (below(14) << 8) | branch8());
                break;
            case kBranch:
                i.hw = static_cast<uint16_t>(0xE000u | (chance(70) ? below(16) : below(0x800)));
                break;
            case kBl: {
                // Mostly short calls within flash, sometimes anywhere.
                const uint32_t off = chance(80) ? below(64) : u32();
                const uint32_t s = (off >> 23) & 1u, i1 = (off >> 22) & 1u, i2 = (off >> 21) & 1u;
                const uint32_t j1 = (~i1 ^ s) & 1u, j2 = (~i2 ^ s) & 1u;
                i.hw = static_cast<uint16_t>(0xF000u | (s << 10) | ((off >> 11) & 0x3FFu));
                i.hw2 = static_cast<uint16_t>(0xD000u | (j1 << 13) | (j2 << 11) | (off & 0x7FFu));
                i.wide = true;
                return i;
            }
            case kCps:
                i.hw = chance(50) ? 0xB672u : 0xB662u;
                break;
            case kHints: {
                // YIELD is left out: unicorn stops with an error after it (ours runs it as a NOP).
                static constexpr uint16_t kOps[] = {0xBF00, 0xBF40, 0x46C0};
                i.hw = kOps[below(std::size(kOps))];
                break;
            }
            case kMsrMrs: {
                static constexpr uint8_t kSys[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
                const uint32_t sys = kSys[below(std::size(kSys))];
                if (chance(50)) { // MRS
                    i.hw = 0xF3EFu;
                    i.hw2 = static_cast<uint16_t>(0x8000u | (below(13) << 8) | sys);
                } else {
                    i.hw = static_cast<uint16_t>(0xF380u | below(13));
                    i.hw2 = static_cast<uint16_t>(0x8800u | sys);
                }
                i.wide = true;
                return i;
            }
            case kBarrier:
                i.hw = 0xF3BFu;
                i.hw2 = static_cast<uint16_t>(0x8F4Fu + 0x10u * below(3));
                i.wide = true;
                return i;
            case kTrap: {
                // (32-bit encodings ARMv6-M lacks are not compared: unicorn's Cortex-M0 runs many
                // Thumb-2 instructions the chip faults on.)
                const unsigned k = below(3);
                i.hw = static_cast<uint16_t>((k == 0 ? 0xDE00u : k == 1 ? 0xDF00u : 0xBE00u) | imm8());
                break;
            }
            default:
                i.hw = static_cast<uint16_t>(u32());
                if ((i.hw >> 11) >= 0x1Du) continue;
                break;
            }
            if (predictable(i.hw)) return i;
        }
    }

  private:
    uint32_t imm8() { return chance(30) ? below(4) : below(256); }
    uint32_t branch8() { return chance(70) ? below(12) : below(256); }
    uint32_t list_mask() { return chance(30) ? 0x0Fu : 0xFFu; }
    std::mt19937_64 rng_;
};

struct State {
    std::array<uint32_t, 16> r{};
    uint32_t apsr = 0, primask = 0, control = 0, msp = 0, psp = 0, t = 1;
    bool operator==(const State&) const = default;
};

std::string show(const State& s) {
    std::string o;
    char buf[40];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "r%d=%08X ", i, s.r[static_cast<std::size_t>(i)]);
        o += buf;
    }
    std::snprintf(buf, sizeof buf, "nzcv=%X primask=%u control=%u ", s.apsr >> 28, s.primask, s.control);
    o += buf;
    std::snprintf(buf, sizeof buf, "msp=%08X psp=%08X T=%u", s.msp, s.psp, s.t);
    return o + buf;
}

class Differential {
  public:
    Differential() {
        flash_uc_.assign(kFlashSize, 0);
        flash_ours_.assign(kFlashSize, 0);
        ram_uc_.assign(kRamSize, 0);
        ram_ours_.assign(kRamSize, 0);
        open_uc();
        emu::cm0::MemoryMap m;
        m.flash = flash_ours_.data();
        m.flash_base = kFlash;
        m.flash_size = kFlashSize;
        m.ram = ram_ours_.data();
        m.ram_base = kRam;
        m.ram_size = kRamSize;
        m.flash_at_zero = false; // unicorn maps nothing at 0
        core_ = std::make_unique<Core>(m, bus_, ctl_);
    }
    void reopen() {
        uc_close(uc_);
        open_uc();
    }
    void open_uc() {
        if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK)
            throw std::runtime_error("uc_open");
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
        uc_mem_map_ptr(uc_, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_uc_.data());
        uc_mem_map_ptr(uc_, kRam, kRamSize, UC_PROT_ALL, ram_uc_.data());
        uc_hook h;
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_intr), this, 1, 0);
    }
    ~Differential() { uc_close(uc_); }

    static void on_intr(uc_engine* uc, uint32_t intno, void* self) {
        static_cast<Differential*>(self)->intr_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    }

    // Random flash (data for literal loads and code for branches that leave the trial's slot).
    void fill_flash(Gen& g) {
        for (uint32_t a = 0; a < kFlashSize; a += 2) {
            Insn i = g.insn(static_cast<Class>(g.below(kNumClasses)));
            std::memcpy(&flash_ours_[a], &i.hw, 2);
        }
        flash_uc_ = flash_ours_;
        core_->poke(kFlash, flash_ours_.data(), kFlashSize); // decoded afresh
    }

    State ours() const {
        State s;
        for (int i = 0; i < 16; ++i)
            s.r[static_cast<std::size_t>(i)] = core_->reg(i);
        s.apsr = core_->xpsr() & 0xF0000000u;
        s.primask = core_->reg(emu::cm0::Primask);
        s.control = core_->reg(emu::cm0::Control);
        s.msp = core_->reg(emu::cm0::Msp);
        s.psp = core_->reg(emu::cm0::Psp);
        s.t = (core_->xpsr() >> 24) & 1u;
        return s;
    }
    State theirs() const {
        State s;
        for (int i = 0; i < 13; ++i)
            uc_reg_read(uc_, UC_ARM_REG_R0 + i, &s.r[static_cast<std::size_t>(i)]);
        uc_reg_read(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &s.r[14]);
        uc_reg_read(uc_, UC_ARM_REG_PC, &s.r[15]);
        uint32_t x = 0;
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &x);
        s.apsr = x & 0xF0000000u;
        s.t = (x >> 24) & 1u;
        uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &s.primask);
        uc_reg_read(uc_, UC_ARM_REG_CONTROL, &s.control);
        uc_reg_read(uc_, UC_ARM_REG_MSP, &s.msp);
        uc_reg_read(uc_, UC_ARM_REG_PSP, &s.psp);
        s.r[15] &= ~1u;
        return s;
    }

    void set_state(const State& s) {
        // Ours: out of any exception or lock-up a previous trial ended in.
        core_->reset();
        ctl_.active = 0;
        core_->set_reg(emu::cm0::Control, 0);
        core_->set_reg(emu::cm0::Msp, s.msp);
        core_->set_reg(emu::cm0::Psp, s.psp);
        for (int i = 0; i < 13; ++i)
            core_->set_reg(i, s.r[static_cast<std::size_t>(i)]);
        core_->set_reg(emu::cm0::Lr, s.r[14]);
        core_->set_reg(emu::cm0::Pc, s.r[15]);
        core_->set_reg(emu::cm0::Xpsr, s.apsr | (1u << 24));
        core_->set_reg(emu::cm0::Primask, s.primask);
        // Unicorn.
        uint32_t zero = 0;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
        uc_reg_write(uc_, UC_ARM_REG_MSP, &s.msp);
        uc_reg_write(uc_, UC_ARM_REG_PSP, &s.psp);
        for (int i = 0; i < 13; ++i)
            uc_reg_write(uc_, UC_ARM_REG_R0 + i, &s.r[static_cast<std::size_t>(i)]);
        uc_reg_write(uc_, UC_ARM_REG_SP, &s.msp);
        uc_reg_write(uc_, UC_ARM_REG_LR, &s.r[14]);
        uc_reg_write(uc_, UC_ARM_REG_PC, &s.r[15]);
        uint32_t x = s.apsr | (1u << 24);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &x);
        // Q and GE too: a Thumb-2 instruction unicorn ran at the end of an earlier trial may have set them.
        uint32_t flags = s.apsr;
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCVQG, &flags);
        uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    }

    // One instruction on each. Returns whether each trapped.
    void step(bool& ours_trapped, bool& theirs_trapped, uc_err& err) {
        const uint64_t excs = core_->exceptions_taken();
        core_->run(core_->cycles() + 1);
        ours_trapped = core_->exceptions_taken() != excs || core_->locked_up();
        intr_ = -1;
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 1);
        theirs_trapped = err != UC_ERR_OK || intr_ >= 0;
    }

    std::unique_ptr<Core> core_;
    uc_engine* uc_ = nullptr;
    std::vector<uint8_t> flash_uc_, flash_ours_, ram_uc_, ram_ours_;
    NoBus bus_;
    Quiet ctl_;
    int intr_ = -1;
};

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(Cm0Differential, RandomSequencesMatchUnicornInstructionByInstruction) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    constexpr uint64_t kDefault =
        400'000; // the sanitizer and debug builds: unicorn's translation is slower there
#else
    constexpr uint64_t kDefault = 1'000'000;
#endif
    const uint64_t target = env_u64("SIGGEN_CM0_DIFF_INSTRUCTIONS", kDefault);
    const uint64_t seed = env_u64("SIGGEN_CM0_DIFF_SEED", 20261220);
    Gen g(seed);
    Differential d;
    d.fill_flash(g);

    std::array<uint64_t, kNumClasses> executed{}, trapped{};
    std::map<std::string_view, uint64_t> corners;
    uint64_t total = 0, trials = 0, failures = 0;
    bool ran_in_ram = false;
    uint64_t reopened = 0;
    bool needs_reopen = false;
    constexpr uint32_t kPerTrial = 12;
    while (total < target && failures < 5) {
        ++trials;
        // The trial's code: a slot of random instructions, each of a random class.
        const uint32_t slot =
            kFlashSize - kSlots * kSlotBytes + (static_cast<uint32_t>(trials) % kSlots) * kSlotBytes;
        std::array<int, kSlotBytes / 2> class_at;
        class_at.fill(kRaw);
        std::array<uint16_t, kSlotBytes / 2> words;
        words.fill(0xBF00); // NOP after the last instruction
        uint32_t off = 0;
        while (off + 4 <= kSlotBytes) {
            const auto c = static_cast<Class>(g.below(kNumClasses));
            const Insn i = g.insn(c);
            class_at[off / 2] = c;
            words[off / 2] = i.hw;
            off += 2;
            if (i.wide) {
                words[off / 2] = i.hw2;
                off += 2;
            }
        }
        uint8_t code[kSlotBytes];
        std::memcpy(code, words.data(), kSlotBytes);
        std::memcpy(&d.flash_uc_[slot], code, kSlotBytes);
        d.core_->poke(kFlash + slot, code, kSlotBytes);
        uc_ctl_remove_cache(d.uc_, kFlash + slot, kFlash + slot + kSlotBytes);

        // RAM: random words, some of them code addresses (for POP {pc} and BX), with or without bit 0.
        uint64_t mix = g.u32() | (uint64_t{g.u32()} << 32);
        for (uint32_t a = 0; a < kRamSize; a += 4) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull; // a cheap generator for bulk data
            auto w = static_cast<uint32_t>(mix >> 32);
            if ((mix & 0xFFu) < 26)
                w = kFlash + slot + 2 * ((w >> 8) % (kSlotBytes / 2)) + ((mix >> 8) & 3u ? 1u : 0u);
            std::memcpy(&d.ram_ours_[a], &w, 4);
        }
        d.ram_uc_ = d.ram_ours_;
        if (needs_reopen) {
            d.reopen();
            ++reopened;
            needs_reopen = ran_in_ram = false;
        }
        // Unicorn does not see writes to RAM through the host pointer: code it translated there goes.
        if (ran_in_ram) uc_ctl_remove_cache(d.uc_, kRam, kRam + kRamSize);
        ran_in_ram = false;

        State s;
        for (int i = 0; i < 13; ++i)
            s.r[static_cast<std::size_t>(i)] = g.value();
        if (g.chance(20))
            s.r[static_cast<std::size_t>(g.below(13))] = kFlash + slot + 2 * g.below(kSlotBytes / 2) + 1;
        s.msp = kRam + 128 + (g.below(kRamSize - 256) & ~3u);
        s.psp = kRam + 128 + (g.below(kRamSize - 256) & ~3u);
        s.r[13] = s.msp;
        s.r[14] = g.value();
        s.r[15] = kFlash + slot;
        s.apsr = g.u32() & 0xF0000000u;
        s.primask = g.chance(20);
        d.set_state(s);

        for (uint32_t n = 0; n < kPerTrial && total < target; ++n) {
            const State before = d.ours();
            uint16_t hw = 0, hw2 = 0;
            d.core_->peek(before.r[15], reinterpret_cast<uint8_t*>(&hw), 2);
            d.core_->peek(before.r[15] + 2, reinterpret_cast<uint8_t*>(&hw2), 2);
            const uint32_t pc_off = before.r[15] - (kFlash + slot);
            const bool in_slot = pc_off < kSlotBytes;
            const int cls = in_slot ? class_at[pc_off / 2] : kRaw;
            // MSR CONTROL: unicorn's model has nPRIV (bit 0), which the Cortex-M0 lacks; the source
            // register's bit 0 is cleared on both, so that unicorn stays privileged as the chip is.
            // MSR MSP/PSP: ARMv6-M writes the value with bits 1:0 cleared; unicorn keeps them. The
            // source is aligned on both so that the stack pointers stay comparable.
            // MSR APSR: the Cortex-M0's APSR has no Q flag (bit 27); unicorn's keeps one.
            if ((hw & 0xFFF0u) == 0xF380u && (hw & 0xFu) < 13 &&
                (hw2 == 0x8814u || hw2 == 0x8808u || hw2 == 0x8809u || (hw2 >= 0x8800u && hw2 <= 0x8803u))) {
                const int rn = hw & 0xF;
                const uint32_t mask = hw2 == 0x8814u ? ~1u : hw2 <= 0x8803u ? ~(1u << 27) : ~3u;
                const uint32_t v = d.core_->reg(rn) & mask;
                d.core_->set_reg(rn, v);
                uc_reg_write(d.uc_, UC_ARM_REG_R0 + rn, &v);
            }
            bool ot = false, tt = false;
            uc_err err = UC_ERR_OK;
            d.step(ot, tt, err);
            if (before.r[15] - kRam < kRamSize) ran_in_ram = true;
            // After a prefetch abort unicorn 2.0.1 keeps faulting every later fetch, whatever is
            // flushed: a fresh engine takes over (the trial ends, both having trapped).
            if (d.intr_ == 3) needs_reopen = true;
            ++total;
            ++executed[static_cast<std::size_t>(cls)];
            // Corner cases reached, by the operands the instruction saw.
            const unsigned rs = (hw >> 3) & 7u, rd = hw & 7u;
            if ((hw & 0xFFC0u) == 0x4140u)
                corners[(before.apsr >> 29) & 1u ? "ADCS with carry in" : "ADCS without carry in"]++;
            if ((hw & 0xFFC0u) == 0x4180u)
                corners[(before.apsr >> 29) & 1u ? "SBCS with carry in" : "SBCS with borrow in"]++;
            if ((hw & 0xFFC0u) == 0x4140u || (hw & 0xFFC0u) == 0x4180u) {
                const uint32_t x = before.r[rd];
                if (x == 0x7FFFFFFFu || x == 0x80000000u || x == 0xFFFFFFFFu || x == 0)
                    corners["ADCS/SBCS at an overflow edge"]++;
            }
            const uint16_t dp = hw & 0xFFC0u;
            if (dp == 0x4080u || dp == 0x40C0u || dp == 0x4100u || dp == 0x41C0u) {
                const uint32_t amount = before.r[rs] & 0xFFu;
                if (amount == 0)
                    corners["shift/rotate by register: 0"]++;
                else if (amount == 32)
                    corners["shift/rotate by register: 32"]++;
                else if (amount > 32)
                    corners["shift/rotate by register: 33..255"]++;
            }
            if ((hw >> 13) == 0 && (hw >> 11) < 3 && ((hw >> 6) & 31u) == 0)
                corners[(hw >> 11) == 0 ? "LSLS #0 (MOVS)" : "LSRS/ASRS #32 (imm 0)"]++;
            if ((hw & 0xF000u) == 0xC000u && (((hw & 0xFFu) >> ((hw >> 8) & 7u)) & 1u))
                corners[(hw & 0x0800u) ? "LDM with the base in the list"
                                       : "STM with the base (lowest) in the list"]++;
            if ((hw & 0xFF00u) == 0xBD00u && !ot) {
                const State a = d.ours();
                corners[a.t ? "POP into PC, bit 0 set" : "POP into PC with bit 0 clear"]++;
            }
            if (tt || ot) ++trapped[static_cast<std::size_t>(cls)];

            State a = d.ours(), b = d.theirs();
            // The Cortex-M0's CONTROL has SPSEL only (nPRIV and the FP bits read as zero); unicorn's
            // model lets more be written. Its extra bits are put back to zero, as the chip has them.
            if (b.control & ~2u) {
                corners["MSR CONTROL with bits the Cortex-M0 lacks"]++;
                const uint32_t c = b.control & 2u;
                uc_reg_write(d.uc_, UC_ARM_REG_CONTROL, &c);
                b = d.theirs();
            }
            // Code reached outside the trial's slot (random flash or RAM) may hold an encoding whose
            // result ARMv6-M leaves UNPREDICTABLE, or WFE/WFI/YIELD (after which unicorn stops with
            // an error): not compared, the trial ends.
            if (!in_slot && Core::defined(hw, hw2) &&
                ((hw >> 11) < 0x1Du ? !predictable(hw) && (hw & 0xFF00u) != 0xDE00u
                                    : !predictable_wide(hw, hw2))) {
                corners["unpredictable encoding or hint outside the slot: not compared"]++;
                break;
            }
            // Unicorn faults a branch to ARM state or to an address without code at the branch; the
            // Cortex-M0 at the next instruction's fetch. The branch must leave the same state, and the
            // next instruction fault on ours.
            if (tt && !ot) {
                b.t = a.t;
                if (a == b && d.ram_ours_ == d.ram_uc_) {
                    const uint64_t e0 = d.core_->exceptions_taken();
                    d.core_->run(d.core_->cycles() + 1);
                    const auto cause = d.core_->last_fault();
                    if ((d.core_->exceptions_taken() != e0 || d.core_->locked_up()) &&
                        (cause == emu::cm0::FaultCause::InvalidState ||
                         cause == emu::cm0::FaultCause::FetchFault)) {
                        corners[cause == emu::cm0::FaultCause::InvalidState
                                    ? "branch with bit 0 clear, then INVSTATE"
                                    : "branch to no memory, then a fetch fault"]++;
                        ++trapped[static_cast<std::size_t>(cls)];
                        break;
                    }
                }
            }
            // ARMv6-M faults every unaligned load and store (LDM/STM/PUSH/POP included); unicorn's
            // model does not for some of them. Ours is the chip's behaviour: the trial ends.
            if (ot && !tt && d.core_->last_fault() == emu::cm0::FaultCause::Unaligned) {
                corners["unaligned access: HardFault (unicorn goes on)"]++;
                break;
            }
            // Code reached outside the trial's slot (random flash or RAM) may hold an encoding
            // ARMv6-M lacks (Thumb-2, CBZ, IT): a HardFault on the chip, run by unicorn's model.
            if (ot && !tt && d.core_->last_fault() == emu::cm0::FaultCause::Undefined &&
                (hw & 0xFF00u) != 0xDE00u && !Core::defined(hw, hw2)) {
                corners["encoding outside ARMv6-M: HardFault (unicorn runs it)"]++;
                break;
            }
            if (ot != tt) {
                ++failures;
                ADD_FAILURE() << "trial " << trials << ": instruction " << std::hex << hw << " " << hw2
                              << " at " << before.r[15]
                              << (ot ? " trapped on ours only (" : " trapped on unicorn only (")
                              << emu::cm0::fault_text(d.core_->last_fault()) << ", unicorn err " << std::dec
                              << err << " intr " << d.intr_ << ")\nbefore " << show(before) << "\nours   "
                              << show(a) << "\ntheirs " << show(b);
                break;
            }
            if (ot) break; // both trapped: a new trial
            if (!(a == b) || d.ram_ours_ != d.ram_uc_) {
                ++failures;
                uint32_t first = 0;
                while (first < kRamSize && d.ram_ours_[first] == d.ram_uc_[first])
                    ++first;
                ADD_FAILURE() << "trial " << trials << ": instruction " << std::hex << hw << " " << hw2
                              << " at " << before.r[15] << "\nbefore " << show(before) << "\nours   "
                              << show(a) << "\ntheirs " << show(b)
                              << (first < kRamSize ? "\nRAM differs from offset " + std::to_string(first)
                                                   : "");
                break;
            }
            // A branch to ARM state: both agree on T = 0; the next instruction faults on both (unicorn's
            // run would restart in Thumb state, so the trial ends here).
            if (!a.t) {
                corners["execution with the Thumb bit clear (after BX/BLX/POP)"]++;
                break;
            }
        }
    }
    std::printf(
        "cm0 differential: %llu instructions in %llu trials (seed %llu); unicorn reopened %llu times\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(trials),
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(reopened));
    for (int c = 0; c < kNumClasses; ++c)
        std::printf("  %-28s %9llu executed, %7llu trapped on both\n", kClassNames[c],
                    static_cast<unsigned long long>(executed[static_cast<std::size_t>(c)]),
                    static_cast<unsigned long long>(trapped[static_cast<std::size_t>(c)]));
    for (const auto& [name, n] : corners)
        std::printf("  corner: %-56.*s %llu\n", static_cast<int>(name.size()), name.data(),
                    static_cast<unsigned long long>(n));
    EXPECT_EQ(failures, 0u);
    EXPECT_GE(total, target);
    // Every class and corner case was reached.
    for (int c = 0; c < kNumClasses; ++c)
        EXPECT_GT(executed[static_cast<std::size_t>(c)], 0u) << kClassNames[c];
    for (const char* corner :
         {"ADCS with carry in", "ADCS without carry in", "SBCS with carry in", "SBCS with borrow in",
          "shift/rotate by register: 0", "shift/rotate by register: 32", "shift/rotate by register: 33..255",
          "LSLS #0 (MOVS)", "LSRS/ASRS #32 (imm 0)", "LDM with the base in the list",
          "STM with the base (lowest) in the list", "POP into PC with bit 0 clear",
          "branch with bit 0 clear, then INVSTATE", "branch to no memory, then a fetch fault"})
        EXPECT_GT(corners[corner], 0u) << corner;
}

} // namespace
