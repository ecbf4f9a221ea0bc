// The interpreter's body (Core::run_on), for core.cpp, which runs it on the virtual Bus (Core::run),
// and for a backend that instantiates it on its own final bus type, so that the compiler sees that
// bus's accesses from inside the loop. A file that includes this one compiles the loop: for its speed,
// with the flags core.cpp has (emu/CMakeLists.txt).
#pragma once
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "emu/cm0/core.h"

namespace emu::cm0 {

namespace detail {

// Decoded instruction kinds. 0 marks a flash halfword not decoded yet.
enum Kind : uint8_t {
    kUndecoded = 0,
    kLslI,
    kLsrI,
    kAsrI,
    kAddR,
    kSubR,
    kAddI3,
    kSubI3,
    kMovI,
    kCmpI,
    kAddI8,
    kSubI8,
    kAnd,
    kEor,
    kLslR,
    kLsrR,
    kAsrR,
    kAdc,
    kSbc,
    kRor,
    kTst,
    kRsb,
    kCmpR,
    kCmn,
    kOrr,
    kMul,
    kBic,
    kMvn,
    kAddHi,
    kCmpHi,
    kMovHi,
    kBx,
    kBlx,
    kLdrLit,
    kStrR,
    kStrhR,
    kStrbR,
    kLdrsbR,
    kLdrR,
    kLdrhR,
    kLdrbR,
    kLdrshR,
    kStrI,
    kLdrI,
    kStrbI,
    kLdrbI,
    kStrhI,
    kLdrhI,
    kStrSp,
    kLdrSp,
    kAdr,
    kAddSpI,
    kAddSp,
    kSubSp,
    kSxth,
    kSxtb,
    kUxth,
    kUxtb,
    kPush,
    kPop,
    kCpsid,
    kCpsie,
    kRev,
    kRev16,
    kRevsh,
    kBkpt,
    kNop,
    kWfe,
    kWfi,
    kSev,
    kStm,
    kLdm,
    kBcond,
    kUdf,
    kSvc,
    kB,
    kBl,
    kMsr,
    kMrs,
    kBarrier,
    kDebugStop, // not an instruction: the core stops for the debugger before the one at pc
    // B<cond>, one kind per condition (no second dispatch on the condition).
    kBeq,
    kBne,
    kBcs,
    kBcc,
    kBmi,
    kBpl,
    kBvs,
    kBvc,
    kBhi,
    kBls,
    kBge,
    kBlt,
    kBgt,
    kBle,
    kBFar, // B to a target the table does not serve (B<cond> so is kBcond)
    // A flag-setting instruction fused with the B<cond> after it (both in the table, the branch's
    // target too): TST, CMP (register), CMP (immediate), LSL (immediate), SUBS and ADDS (8-bit
    // immediate), each with the 14 conditions in order.
    kFused,
    kFusedEnd = kFused + 6 * 14,
    // The B<cond> of the table that closes a poll loop, one kind per condition in order (never fused:
    // a = the condition, b = the loop's instructions, c = the load's place among them).
    kPollB = kFusedEnd,
    kKinds = kPollB + 14,
};
enum FusedAlu : uint8_t { kFuseTst, kFuseCmpR, kFuseCmpI, kFuseLslI, kFuseSubI8, kFuseAddI8 };

inline constexpr uint32_t kExcReturnBase = 0xFFFFFFF0u;
inline constexpr int kExcHardFault = 3, kExcSvc = 11;
inline constexpr unsigned kEntryCycles = 16, kReturnCycles = 16, kTailChainCycles = 6;

// An entry's imm read back signed (a branch's offset or step).
inline int32_t simm(const Core::Op& o) {
    return static_cast<int32_t>(o.imm);
}

// A value the compiler is to take as unknown from here, and memory it is to read again (so that it
// keeps nothing live on a common path for an uncommon one after it); nothing where not available.
#if defined(__GNUC__) &&                                                                                     \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__))
#define OPAQUE(v) asm("" : "+r"(v))
#define FORGET_MEMORY() asm("" ::: "memory")
#else
#define OPAQUE(v) (void)0
#define FORGET_MEMORY() (void)0
#endif

inline uint32_t ror32(uint32_t v, unsigned s) {
    return std::rotr(v, static_cast<int>(s & 31u));
}

} // namespace detail

inline uint32_t Core::load(uint32_t addr, unsigned size, int k) {
    if (addr & (size - 1)) [[unlikely]]
        throw Fault{FaultCause::Unaligned, addr};
    const uint32_t off = addr - m_.ram_base;
    if (off <= m_.ram_size - size) [[likely]] {
        if (debug_ & kWatch) [[unlikely]]
            watch_hit(addr, size, false);
        uint32_t v = 0;
        std::memcpy(&v, m_.ram + off, size);
        return v;
    }
    return load_slow(addr, size, k);
}

inline void Core::store(uint32_t addr, unsigned size, uint32_t v, int k) {
    if (addr & (size - 1)) [[unlikely]]
        throw Fault{FaultCause::Unaligned, addr};
    const uint32_t off = addr - m_.ram_base;
    if (off <= m_.ram_size - size) [[likely]] {
        if (debug_ & kWatch) [[unlikely]]
            watch_hit(addr, size, true);
        std::memcpy(m_.ram + off, &v, size);
        return;
    }
    store_slow(addr, size, v, k);
}

// A poll loop's branch taken (pc_, cyc0_ and instructions_ its own; the loop: n instructions, the load
// the load_at-th): the passes after it that can be counted rather than executed. They can where the pass
// just ended was seen whole (this branch taken n instructions before in this run: no exception between),
// no watchpoint, breakpoint or hook lies in the loop, and the value read holds: RAM's up to the limit
// (only an exception's handler or the core itself writes it), a device register's as the bus says.
// Each pass then leaves the registers and flags as the last one did (the loop reads nothing it writes
// before writing it), so the passes that end by the limit with their reads before the value may change
// are counted (their reads made known to the bus), and the rest executed.
template <class B> uint64_t Core::poll_passes(B& bus, unsigned n, unsigned load_at) {
    using namespace detail;
    const uint64_t c_after = cyc0_ + jump_cycles_, i_after = instructions_ + 1;
    const bool whole = poll_pc_ == pc_ && i_after - poll_instructions_ == n;
    const uint64_t period = c_after - poll_cycle_;
    poll_pc_ = pc_;
    poll_cycle_ = c_after;
    poll_instructions_ = i_after;
    if (!whole || limit_ <= c_after || (debug_ & (kWatch | kStep))) return 0;
    const uint32_t start = pc_ - 2u * (n - 1u);
    if ((debug_ & (kBreak | kHook)) && loop_marked(start, pc_)) return 0;
    uint64_t passes = std::min(limit_ - c_after, uint64_t{1} << 40) / period;
    if (!passes) return 0;
    // The load's address, from registers as the pass left them (as the next computes them).
    uint16_t hw;
    std::memcpy(&hw, m_.flash + (start + 2u * load_at - m_.flash_base), 2);
    const Op l = decode(hw, 0);
    const bool word = l.kind == kLdrI || l.kind == kLdrR, half = l.kind == kLdrhI || l.kind == kLdrhR;
    const unsigned size = word ? 4u : half ? 2u : 1u;
    const uint32_t addr =
        r_[l.b] + (l.kind == kLdrR || l.kind == kLdrhR || l.kind == kLdrbR ? r_[l.c] : l.imm);
    if (addr & (size - 1u)) return 0;
    const uint64_t at = c_after + load_at + 1u; // the next pass's read (what comes before it: a cycle each)
    const bool in_ram = addr - m_.ram_base <= m_.ram_size - size;
    if (!in_ram && addr < devices_from_) return 0;
    // (A bus type that cannot say how long a value holds has every read made.)
    constexpr bool kSteady = requires {
        bus.steady_until(addr, size, at);
    };
    uint64_t until = ~uint64_t{0};
    if constexpr (kSteady) {
        if (!in_ram) until = bus.steady_until(addr, size, at - period);
    } else if (!in_ram) {
        return 0;
    }
    if (until <= at) return 0;
    passes = std::min(passes, (until - at - 1u) / period + 1u);
    if constexpr (kSteady) {
        if (!in_ram) bus.repeat_reads(addr, size, at, period, passes);
    }
    poll_cycle_ += passes * period;
    poll_instructions_ += passes * n;
    poll_period_ = period;
    polled_passes_ += passes;
    return passes;
}

// The interpreter: one handler per decoded kind, each ending in the dispatch of the next instruction
// (threaded code: every handler has its own indirect jump, which the host predicts far better than a
// single switch, and which jumps through the entry's own handler address). The address of the
// instruction follows from the entry (see below); pc_ holds it at every instruction boundary and for
// the out-of-line paths (faults, exceptions; a bus access asks pc()).
template <class B> RunResult Core::run_on(B& bus_given, uint64_t limit) {
    using namespace detail;
    // A bus type that only refers to its backend (B::kCopied) is run on as a copy of its own: the backend
    // is then one load away at each access, not two.
    auto&& bus = [&]() -> decltype(auto) {
        if constexpr (requires { B::kCopied; })
            return B(bus_given);
        else
            return (bus_given);
    }();
    if (locked_up_) return RunResult::Lockup;
    if (halted_) return RunResult::Stopped;
    limit_ = limit;
    // The boundary the run starts at: wake from sleep, take a pending exception.
    if (sleep_ != Asleep::No && !woken()) return RunResult::Sleep;
    if (const int exc = ctl_.pending(cycles_)) {
        enter_exception(exc, pc_, true);
        if (locked_up_) return RunResult::Lockup;
        if (debug_ & kStep) {
            debug_ &= static_cast<uint8_t>(~kStep);
            halted_ = true;
            stop_ = StopInfo{StopKind::Step, pc_};
            return RunResult::Stopped;
        }
    }

    // A step ends at the first boundary (every instruction takes a cycle at least).
    if (debug_ & kStep) limit_ = cycles_ + 1;
    // A poll loop's pass is seen whole within one run (a pass begun in another may have seen the board
    // change in between).
    poll_pc_ = ~0u;

    static const void* const kHandlers[] = {
        &&L_Undecoded,
        &&L_LslI,
        &&L_LsrI,
        &&L_AsrI,
        &&L_AddR,
        &&L_SubR,
        &&L_AddI3,
        &&L_SubI3,
        &&L_MovI,
        &&L_CmpI,
        &&L_AddI8,
        &&L_SubI8,
        &&L_And,
        &&L_Eor,
        &&L_LslR,
        &&L_LsrR,
        &&L_AsrR,
        &&L_Adc,
        &&L_Sbc,
        &&L_Ror,
        &&L_Tst,
        &&L_Rsb,
        &&L_CmpR,
        &&L_Cmn,
        &&L_Orr,
        &&L_Mul,
        &&L_Bic,
        &&L_Mvn,
        &&L_AddHi,
        &&L_CmpHi,
        &&L_MovHi,
        &&L_Bx,
        &&L_Blx,
        &&L_LdrLit,
        &&L_StrR,
        &&L_StrhR,
        &&L_StrbR,
        &&L_LdrsbR,
        &&L_LdrR,
        &&L_LdrhR,
        &&L_LdrbR,
        &&L_LdrshR,
        &&L_StrI,
        &&L_LdrI,
        &&L_StrbI,
        &&L_LdrbI,
        &&L_StrhI,
        &&L_LdrhI,
        &&L_StrSp,
        &&L_LdrSp,
        &&L_Adr,
        &&L_AddSpI,
        &&L_AddSp,
        &&L_SubSp,
        &&L_Sxth,
        &&L_Sxtb,
        &&L_Uxth,
        &&L_Uxtb,
        &&L_Push,
        &&L_Pop,
        &&L_Cpsid,
        &&L_Cpsie,
        &&L_Rev,
        &&L_Rev16,
        &&L_Revsh,
        &&L_Bkpt,
        &&L_Nop,
        &&L_Wfe,
        &&L_Wfi,
        &&L_Sev,
        &&L_Stm,
        &&L_Ldm,
        &&L_Bcond,
        &&L_Udf,
        &&L_Svc,
        &&L_B,
        &&L_Bl,
        &&L_Msr,
        &&L_Mrs,
        &&L_Barrier,
        &&L_DebugStop,
        &&L_Beq,
        &&L_Bne,
        &&L_Bcs,
        &&L_Bcc,
        &&L_Bmi,
        &&L_Bpl,
        &&L_Bvs,
        &&L_Bvc,
        &&L_Bhi,
        &&L_Bls,
        &&L_Bge,
        &&L_Blt,
        &&L_Bgt,
        &&L_Ble,
        &&L_BFar,
#define FUSED_LABELS(X)                                                                                      \
    &&L_##X##_Beq, &&L_##X##_Bne, &&L_##X##_Bcs, &&L_##X##_Bcc, &&L_##X##_Bmi, &&L_##X##_Bpl, &&L_##X##_Bvs, \
        &&L_##X##_Bvc, &&L_##X##_Bhi, &&L_##X##_Bls, &&L_##X##_Bge, &&L_##X##_Blt, &&L_##X##_Bgt,            \
        &&L_##X##_Ble
#define POLL_LABELS                                                                                          \
    &&L_PollB_Beq, &&L_PollB_Bne, &&L_PollB_Bcs, &&L_PollB_Bcc, &&L_PollB_Bmi, &&L_PollB_Bpl, &&L_PollB_Bvs, \
        &&L_PollB_Bvc, &&L_PollB_Bhi, &&L_PollB_Bls, &&L_PollB_Bge, &&L_PollB_Blt, &&L_PollB_Bgt,            \
        &&L_PollB_Ble
#define RUN_FUSED_LABELS(X)                                                                                  \
    &&R_##X##_Beq, &&R_##X##_Bne, &&R_##X##_Bcs, &&R_##X##_Bcc, &&R_##X##_Bmi, &&R_##X##_Bpl, &&R_##X##_Bvs, \
        &&R_##X##_Bvc, &&R_##X##_Bhi, &&R_##X##_Bls, &&R_##X##_Bge, &&R_##X##_Blt, &&R_##X##_Bgt,            \
        &&R_##X##_Ble
        FUSED_LABELS(Tst),
        FUSED_LABELS(CmpR),
        FUSED_LABELS(CmpI),
        FUSED_LABELS(LslI),
        FUSED_LABELS(SubI8),
        FUSED_LABELS(AddI8),
        POLL_LABELS,
    };
    static_assert(std::size(kHandlers) == kKinds);
    // A run's handlers: a straight-line instruction's own (R_), any other's the same as alone.
    static const void* const kRun[] = {
        &&L_Undecoded,
        &&R_LslI,
        &&R_LsrI,
        &&R_AsrI,
        &&R_AddR,
        &&R_SubR,
        &&R_AddI3,
        &&R_SubI3,
        &&R_MovI,
        &&R_CmpI,
        &&R_AddI8,
        &&R_SubI8,
        &&R_And,
        &&R_Eor,
        &&R_LslR,
        &&R_LsrR,
        &&R_AsrR,
        &&R_Adc,
        &&R_Sbc,
        &&R_Ror,
        &&R_Tst,
        &&R_Rsb,
        &&R_CmpR,
        &&R_Cmn,
        &&R_Orr,
        &&R_Mul,
        &&R_Bic,
        &&R_Mvn,
        &&R_AddHi,
        &&R_CmpHi,
        &&R_MovHi,
        &&L_Bx,
        &&L_Blx,
        &&R_LdrLit,
        &&R_StrR,
        &&R_StrhR,
        &&R_StrbR,
        &&R_LdrsbR,
        &&R_LdrR,
        &&R_LdrhR,
        &&R_LdrbR,
        &&R_LdrshR,
        &&R_StrI,
        &&R_LdrI,
        &&R_StrbI,
        &&R_LdrbI,
        &&R_StrhI,
        &&R_LdrhI,
        &&R_StrSp,
        &&R_LdrSp,
        &&R_Adr,
        &&R_AddSpI,
        &&R_AddSp,
        &&R_SubSp,
        &&R_Sxth,
        &&R_Sxtb,
        &&R_Uxth,
        &&R_Uxtb,
        &&R_Push,
        &&R_Pop,
        &&L_Cpsid,
        &&L_Cpsie,
        &&R_Rev,
        &&R_Rev16,
        &&R_Revsh,
        &&L_Bkpt,
        &&R_Nop,
        &&L_Wfe,
        &&L_Wfi,
        &&R_Sev,
        &&R_Stm,
        &&R_Ldm,
        &&L_Bcond,
        &&L_Udf,
        &&L_Svc,
        &&L_B,
        &&L_Bl,
        &&L_Msr,
        &&L_Mrs,
        &&L_Barrier,
        &&L_DebugStop,
        &&L_Beq,
        &&L_Bne,
        &&L_Bcs,
        &&L_Bcc,
        &&L_Bmi,
        &&L_Bpl,
        &&L_Bvs,
        &&L_Bvc,
        &&L_Bhi,
        &&L_Bls,
        &&L_Bge,
        &&L_Blt,
        &&L_Bgt,
        &&L_Ble,
        &&L_BFar,
        RUN_FUSED_LABELS(Tst),
        RUN_FUSED_LABELS(CmpR),
        RUN_FUSED_LABELS(CmpI),
        RUN_FUSED_LABELS(LslI),
        RUN_FUSED_LABELS(SubI8),
        RUN_FUSED_LABELS(AddI8),
        POLL_LABELS,
    };
    static_assert(std::size(kRun) == kKinds);
    // A run's handlers of the loads and stores (immediate offset) whose last access was one of the bus
    // type's common ones: that access tried first (see DEV_LOAD).
    static const void* const kDevRun[] = {&&R_LdrI_Dev, &&R_StrI_Dev, &&R_StrbI_Dev, &&R_StrhI_Dev};
    // A run's handlers of the instructions that set flags, leaving them (none for the others).
    static const void* const kQuiet[kKinds] = {
        nullptr,  &&Q_LslI,  &&Q_LsrI,  &&Q_AsrI, &&Q_AddR, &&Q_SubR, &&Q_AddI3, &&Q_SubI3, &&Q_MovI,
        &&Q_CmpI, &&Q_AddI8, &&Q_SubI8, &&Q_And,  &&Q_Eor,  &&Q_LslR, &&Q_LsrR,  &&Q_AsrR,  &&Q_Adc,
        &&Q_Sbc,  &&Q_Ror,   &&Q_Tst,   &&Q_Rsb,  &&Q_CmpR, &&Q_Cmn,  &&Q_Orr,   &&Q_Mul,   &&Q_Bic,
        &&Q_Mvn,  nullptr,   &&Q_CmpHi, nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,
    };
    // The same, for those that leave the flags where a run may be left for a memory access before they
    // are set again: they mark the run (RUN_LEAVE then works out those flags, see settle_flags).
    static const void* const kMarked[kKinds] = {
        nullptr,  &&M_LslI,  &&M_LsrI,  &&M_AsrI, &&M_AddR, &&M_SubR, &&M_AddI3, &&M_SubI3, &&M_MovI,
        &&M_CmpI, &&M_AddI8, &&M_SubI8, &&M_And,  &&M_Eor,  &&M_LslR, &&M_LsrR,  &&M_AsrR,  &&M_Adc,
        &&M_Sbc,  &&M_Ror,   &&M_Tst,   &&M_Rsb,  &&M_CmpR, &&M_Cmn,  &&M_Orr,   &&M_Mul,   &&M_Bic,
        &&M_Mvn,  nullptr,   &&M_CmpHi, nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,  nullptr,   nullptr,   nullptr,
        nullptr,  nullptr,   nullptr,   nullptr,  nullptr,  nullptr,
    };
#undef FUSED_LABELS
#undef RUN_FUSED_LABELS
#undef POLL_LABELS
    // The entries jump to this instantiation's handlers (set at the first run, and again should the
    // core be run on another bus type: the table is decoded afresh).
    if (handlers_ != kHandlers) [[unlikely]] {
        handlers_ = kHandlers;
        run_handlers_ = kRun;
        quiet_handlers_ = kQuiet;
        marked_handlers_ = kMarked;
        undecode_all();
        for (Op& o : scratch_)
            with_handler(o);
    }

    // What the handlers read besides the entry, the time and the registers is in members (rc_, lim_;
    // the registers as the member they are, their accesses seen not to reach the other members): the
    // values live at every handler's start are then few enough for the host's registers, the entry
    // and the time among them.
    std::array<uint32_t, 16>& r = r_;
    // The flash window and the decoded table.
    const uint8_t* const& flash = rc_.flash;
    const uint32_t &flash_base = rc_.flash_base, &flash_fast = rc_.flash_fast;
    // The decoded table serves pc below this offset: none of it with the Thumb bit clear (such a
    // fetch takes the slow path, which faults).
    uint32_t& fast_end = rc_.fast_end;
    fast_end = 0;
    Op* const& ops = rc_.ops;
    // The entry being executed. Its address is not kept apart: entries are per halfword, so pc is
    // (op - bias) >> kOpShift with bias the table's (or, for an instruction decoded outside the table,
    // the scratch entry's, the entry after it then giving pc + 2), in 64 bits on any host. pc_ holds it
    // at every boundary.
    const Op* op = nullptr;
    const uint64_t& table_bias = rc_.table_bias;
    uint64_t& bias = bias_;
#define PC() static_cast<uint32_t>((uint64_t{reinterpret_cast<uintptr_t>(op)} - bias) >> kOpShift)
// (In a run the entry is the table's.)
#define RUN_PC() static_cast<uint32_t>((uint64_t{reinterpret_cast<uintptr_t>(op)} - table_bias) >> kOpShift)
    // Time: the instruction being executed starts at cycle lim + ahead, ahead counting up to the limit
    // from below (the core stops at the first boundary with ahead >= 0: one add and a sign test per
    // instruction). lim is limit_ as last read: it is read again after everything out of line that may
    // lower the limit (a bus access, a fetch, an exception, PRIMASK). cycles_ is written back before
    // anything out of line could look. The stall (below) counts with it: `pk` holds ahead times 2^24
    // plus the stall since the limit was last read, which stays below 2^24 as the limit read is never
    // more than 2^23 cycles on (a far limit only costs a boundary). So one add counts both, for an
    // instruction's cycles and for a run's budget (Op::run), and one sign test checks the limit.
    uint64_t& lim = lim_; // (a member: out of the registers the handlers need)
    int64_t pk = 0;
    constexpr unsigned kStallBits = 24;
    constexpr int64_t kStallMask = (int64_t{1} << kStallBits) - 1;
#define AHEAD() (pk >> kStallBits)
#define PACK(cycles, stalls) ((static_cast<int64_t>(cycles) << kStallBits) + static_cast<int64_t>(stalls))
#define C0() (lim + static_cast<uint64_t>(AHEAD()))
// In a run: the start of the instruction being executed (the run's time stands at the start of its last).
#define RUN_CYCLE() (lim + static_cast<uint64_t>((pk - op->run) >> kStallBits))
// The limit read again at cycle `c` (the stall counted so far kept in `stall`).
#define BUDGET(c)                                                                                            \
    do {                                                                                                     \
        const uint64_t c_at = (c);                                                                           \
        stall += static_cast<uint64_t>(pk & kStallMask);                                                     \
        lim = std::min(limit_, c_at + (uint64_t{1} << 23));                                                  \
        pk = static_cast<int64_t>(c_at - lim) << kStallBits;                                                 \
        limit_moved_ = false;                                                                                \
        quiet_at_ = 0; /* (no run's: a run's pk is below 0, and unique while lim stands) */                  \
    } while (0)
#define REBUDGET() BUDGET(C0())
// After a call that may have set the limit (a device's lower_limit() or end_slice()).
#define LOWERED()                                                                                            \
    do {                                                                                                     \
        if (limit_moved_) [[unlikely]]                                                                       \
            REBUDGET();                                                                                      \
    } while (0)
// Makes the current instruction the last of the slice (as limit_ = 0, which is also set).
#define STOP_AFTER()                                                                                         \
    do {                                                                                                     \
        limit_ = 0;                                                                                          \
        lim += static_cast<uint64_t>(AHEAD());                                                               \
        pk &= kStallMask;                                                                                    \
    } while (0)
    // The cycles beyond one per instruction since the start: the instruction count is c0 - STALL(), so
    // that a single-cycle instruction counts itself with its cycle (STALL(): what `stall` holds and
    // what pk counts since). Written back to instructions_ with cycles_ (and before every slow path,
    // which may fault).
    uint64_t stall = 0;
#define STALL() (stall + static_cast<uint64_t>(pk & kStallMask))
// The state an out-of-line path looks at: the instruction's address and start, the count before it.
#define SYNC_OUT()                                                                                           \
    do {                                                                                                     \
        pc_ = PC();                                                                                          \
        cyc0_ = C0();                                                                                        \
        instructions_ = cyc0_ - STALL();                                                                     \
    } while (0)
    // RAM likewise: the common load and store, aligned and without watchpoints, inline.
    uint8_t* const& ram = rc_.ram;
    const uint32_t& ram_base = rc_.ram_base;
    const uint32_t ram_size = m_.ram_size;
    // (With watchpoints every RAM access takes the checked path: see map_memories().)
    const uint32_t& ram_span = rc_.ram_span;
    const uint32_t(&ram_end)[3] = rc_.ram_end;
    uint8_t* const& ram_st = rc_.ram_st;
    const uint32_t &st_base = rc_.st_base, &st_off = rc_.st_off;
    const uint32_t(&st_end)[3] = rc_.st_end;
    const uint32_t(&watch_q)[3] = rc_.watch_q;
    const uint32_t(&watch_n)[3] = rc_.watch_n;
    const uint64_t& devices_from = devices_from_;
    // A bus type with common accesses of its own (B::hot_read, B::hot_write; see run_on) is asked
    // first, after RAM. What it calls out of line for such an access it calls through OUT(), which
    // gives the call what a bus access has (pc()); the limit is read again after it.
    constexpr bool kHotBus = requires {
        B::kHotAccesses;
    };
        // What a common access calls out of line: the call with what a bus access gives it (pc()). Made
        // where it is passed, with the entry as it is then: a closure holding the interpreter's variables
        // by reference would keep those out of the host's registers. (The caller reads the limit again.)
#define OUT()                                                                                                \
    [ this, at = op ](auto&& call) __attribute__((always_inline)) {                                          \
        at_op_ = at;                                                                                         \
        const bool ok = call();                                                                              \
        at_op_ = nullptr;                                                                                    \
        return ok;                                                                                           \
    }
        // The same from a run: what is called must not change the decoded table (the run goes on in it:
        // no wait state, breakpoint, hook or write of flash), which a debug build checks.
#ifdef NDEBUG
#define RUN_OUT() OUT()
#else
#define RUN_OUT()                                                                                            \
    [ this, at = op ](auto&& call) __attribute__((always_inline)) {                                          \
        at_op_ = at;                                                                                         \
        in_run_access_ = true;                                                                               \
        const bool ok = call();                                                                              \
        in_run_access_ = false;                                                                              \
        at_op_ = nullptr;                                                                                    \
        return ok;                                                                                           \
    }
#endif
    auto ld = [&](uint32_t a, unsigned size, int k) __attribute__((always_inline))->uint32_t {
        const unsigned sh = size == 4 ? 2 : size == 2 ? 1 : 0;
        const uint32_t q = std::rotr(a - ram_base, static_cast<int>(sh));
        if (q < ram_end[sh]) [[likely]] {
            uint32_t v = 0;
            std::memcpy(&v, ram + (std::size_t{q} << sh), size);
            return v;
        }
        uint32_t v = 0;
        if constexpr (kHotBus) {
            const HotAccess h = bus.hot_read(a, size, v, C0() + 1u + static_cast<unsigned>(k), OUT());
            if (h == HotAccess::Done) [[likely]]
                return v;
            if (h == HotAccess::Called) {
                LOWERED();
                return v;
            }
            if (h == HotAccess::Fault) [[unlikely]] {
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, a};
            }
        }
        if (a >= devices_from && !(a & (size - 1))) {
            // A peripheral (no memory lies here). The bus may ask for pc() (for messages); the rest is
            // written back only for a bus fault.
            at_op_ = op;
            const bool ok = bus.read(a, size, v, C0() + 1u + static_cast<unsigned>(k));
            at_op_ = nullptr;
            if (!ok) [[unlikely]] {
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, a};
            }
            LOWERED();
            return v;
        }
        if (const uint32_t f = a - flash_base; f <= flash_fast + 2u - size && !(a & (size - 1))) {
            // Flash (constant tables) directly, with its wait state.
            std::memcpy(&v, flash + f, size);
            pk += PACK(flash_ws_, flash_ws_);
            return v;
        }
        SYNC_OUT(); // for the slow path's faults, watchpoints and messages
        v = load(a, size, k);
        // A wait state the access cost (a flash read) delays the rest of the instruction.
        pk += PACK(extra_, extra_);
        extra_ = 0;
        LOWERED();
        return v;
    };
    // A watched store (see set_store_watch): the caller catches up first, to the instruction's start,
    // or for a store multiple to the transfer's cycle.
    auto watched = [&](int k) __attribute__((always_inline)) {
        at_op_ = op;
        store_watch_hit(op->kind, C0(), k);
        at_op_ = nullptr;
        LOWERED();
    };
    auto st = [&](uint32_t a, unsigned size, uint32_t v, int k) __attribute__((always_inline)) {
        const unsigned sh = size == 4 ? 2 : size == 2 ? 1 : 0;
        const uint32_t q = std::rotr(a - ram_base, static_cast<int>(sh));
        if (q < ram_end[sh]) [[likely]] {
            if (store_watched(a)) [[unlikely]]
                watched(k);
            std::memcpy(ram + (std::size_t{q} << sh), &v, size);
            return;
        }
        if constexpr (kHotBus) {
            const HotAccess h = bus.hot_write(a, size, v, C0() + 1u + static_cast<unsigned>(k), OUT());
            if (h == HotAccess::Done) [[likely]]
                return;
            if (h == HotAccess::Called) {
                LOWERED();
                return;
            }
            if (h == HotAccess::Fault) [[unlikely]] {
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, a};
            }
        }
        if (a >= devices_from && !(a & (size - 1))) {
            at_op_ = op;
            const bool ok = bus.write(a, size, v, C0() + 1u + static_cast<unsigned>(k));
            at_op_ = nullptr;
            if (!ok) [[unlikely]] {
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, a};
            }
            LOWERED();
            return;
        }
        if (store_watched(a)) [[unlikely]] // (RAM with the debugger's watchpoints set)
            watched(k);
        SYNC_OUT();
        store(a, size, v, k); // (a store costs no wait state: flash is not written)
        LOWERED();
    };

    // A load or store multiple at its transfer k, at or past the limit: whether an exception is to be
    // taken now, for which it is abandoned (the transfer in progress before it, with its wait state,
    // completes: the entry starts at transfer k's cycle). The controller is asked at each such transfer,
    // as time reaches it.
    int abandon_exc = 0;
    uint64_t abandon_at = 0;
    auto interrupted = [&](int k) {
        SYNC_OUT();
        abandon_at = C0() + 1u + static_cast<unsigned>(k);
        abandon_exc = ctl_.pending(abandon_at);
        if (abandon_exc) return true;
        LOWERED();
        return false;
    };
    // An abandoned load multiple leaves the registers it loaded (the first k of `list`), but not those
    // in `keep`.
    auto loaded = [&](uint32_t list, const uint32_t* vals, int k, uint32_t keep) {
        int i = 0;
        for (uint32_t m = list; m && i < k; m &= m - 1, ++i)
            if (!((keep >> std::countr_zero(m)) & 1u)) r[std::countr_zero(m)] = vals[i];
    };

    // The wait state of a taken branch's first fetch at `target`: none from RAM (any other fetch is from
    // flash, or faults).
    auto ws_to = [&](uint32_t target) __attribute__((always_inline)) {
        return target - ram_base < ram_size ? 0u : flash_ws_;
    };

    auto nz = [&](uint32_t v) { nz_ = v; };
    auto add_with_carry = [&](uint32_t x, uint32_t y, bool carry) {
        const uint64_t u = uint64_t{x} + y + carry;
        const auto res = static_cast<uint32_t>(u);
        cv_ = u;
        vx_ = x;
        vy_ = y;
        nz_ = u;
        return res;
    };

// `n` cycles of the instruction being executed have passed (or wait states within it).
#define SPEND(n)                                                                                             \
    do {                                                                                                     \
        const auto cyc = (n);                                                                                \
        pk += PACK(cyc, cyc - 1u);                                                                           \
    } while (0)
// The instruction at pc is done: the next is at `npc` after `n` cycles of this one.
#define NEXT(npc, n)                                                                                         \
    do {                                                                                                     \
        const uint32_t next_pc = (npc);                                                                      \
        SPEND(n);                                                                                            \
        if (pk >= 0) [[unlikely]] {                                                                          \
            pc_ = next_pc;                                                                                   \
            goto boundary_at;                                                                                \
        }                                                                                                    \
        DISPATCH(next_pc);                                                                                   \
    } while (0)
// Into the entry op at a boundary before the limit (pk < 0). Where the limit lies beyond the start of
// the last instruction of op's run, the run's straight-line instructions are executed unchecked (their
// handlers, op->h: one jump to the next), pk then counting to that start (op->run further on); a
// straight-line instruction leaves the run where an access needs more than RAM or a device
// (RUN_LEAVE), and its run ends where its last instruction is executed as it is alone (a branch, or
// any other instruction that may end the slice). Otherwise each instruction is executed alone,
// checked (op->alone, its handler by kind).
#define TRANSFER()                                                                                           \
    do {                                                                                                     \
        const int64_t run_at = pk + op->run;                                                                 \
        if (run_at < 0) [[likely]] {                                                                         \
            pk = run_at;                                                                                     \
            goto * op->h;                                                                                    \
        }                                                                                                    \
        goto * op->alone;                                                                                    \
    } while (0)
// In a run: on to the next entry (pk already counts it).
#define RUN_NEXT()                                                                                           \
    do {                                                                                                     \
        ++op;                                                                                                \
        goto * op->h;                                                                                        \
    } while (0)
// In a run: the instruction is executed alone instead (from its start, with pk its own).
#define RUN_LEAVE(name)                                                                                      \
    do {                                                                                                     \
        if (quiet_at_ == pk) [[unlikely]]                                                                    \
            settle_flags(op);                                                                                \
        pk -= op->run;                                                                                       \
        goto L_##name;                                                                                       \
    } while (0)
// The same for the instruction at op, whatever its kind.
#define RUN_LEAVE_BY_KIND()                                                                                  \
    do {                                                                                                     \
        if (quiet_at_ == pk) [[unlikely]]                                                                    \
            settle_flags(op);                                                                                \
        pk -= op->run;                                                                                       \
        goto * op->alone;                                                                                    \
    } while (0)
// The same for a 16-bit instruction that goes on to the next: the next entry after the current one
// (the table's entries are per halfword; the entry after the table's last fast one, and after an
// instruction decoded outside the table, is undecoded, which fetches afresh).
// (The next entry's run is looked at first: where it fits, so does the boundary before it.)
#define NEXT_SEQ(n)                                                                                          \
    do {                                                                                                     \
        pk += PACK(n, (n)-1u);                                                                               \
        const int64_t run_at = pk + op[1].run;                                                               \
        if (run_at < 0) [[likely]] {                                                                         \
            pk = run_at;                                                                                     \
            ++op;                                                                                            \
            goto * op->h;                                                                                    \
        }                                                                                                    \
        if (pk >= 0) [[unlikely]]                                                                            \
            goto boundary_next;                                                                              \
        ++op;                                                                                                \
        goto * op->alone;                                                                                    \
    } while (0)
// A taken B or B<cond> of the table (jump_cycles_, counted as jump_pack_) to the entry op (already
// moved there): on at once in the target's run where the limit allows, else as TRANSFER after the
// boundary's check.
#define JUMPED()                                                                                             \
    do {                                                                                                     \
        pk += static_cast<int64_t>(jump_pack_);                                                              \
        const int64_t run_at = pk + op->run;                                                                 \
        if (run_at < 0) [[likely]] {                                                                         \
            pk = run_at;                                                                                     \
            goto * op->h;                                                                                    \
        }                                                                                                    \
        if (pk >= 0) [[unlikely]]                                                                            \
            goto boundary;                                                                                   \
        goto * op->alone;                                                                                    \
    } while (0)
// A taken B or B<cond> of the table whose target the table serves: to the target's entry (op->imm is
// the step to it in bytes, worked out at decoding).
#define NEXT_JUMP()                                                                                          \
    do {                                                                                                     \
        op = reinterpret_cast<const Op*>(reinterpret_cast<const char*>(op) + simm(*op));                     \
        JUMPED();                                                                                            \
    } while (0)
// An out-of-line path set pc_ and cycles_ itself (exception entry and return), after the instruction
// count was written back: the instruction is counted, and the locals taken up again.
#define NEXT_SET()                                                                                           \
    do {                                                                                                     \
        ++instructions_;                                                                                     \
        stall = cycles_ - instructions_;                                                                     \
        pk = 0;                                                                                              \
        BUDGET(cycles_);                                                                                     \
        goto boundary_at;                                                                                    \
    } while (0)
// To the instruction at `pc_at`: its entry in the table, or a fetch.
#define DISPATCH(pc_at)                                                                                      \
    do {                                                                                                     \
        const uint32_t at = (pc_at);                                                                         \
        const uint32_t off = at - flash_base;                                                                \
        if (off < fast_end) [[likely]] {                                                                     \
            op = &ops[off >> 1];                                                                             \
            bias = table_bias;                                                                               \
        } else {                                                                                             \
            pc_ = at;                                                                                        \
            FETCH();                                                                                         \
        }                                                                                                    \
        TRANSFER();                                                                                          \
    } while (0)
// A store multiple before its transfer k: abandoned there if an exception is to be taken.
#define ABANDON_CHECK(k)                                                                                     \
    do {                                                                                                     \
        if (AHEAD() + 1 + (k) >= 0 && interrupted(k)) [[unlikely]]                                           \
            goto abandon;                                                                                    \
    } while (0)
// An idle loop's branch (of `jc` cycles) back to the loop's start: the whole passes of the loop
// (op->c instructions: its NOPs and the branch) that end at or before the limit are counted at once,
// the rest is executed. A breakpoint or hook in the loop has every pass executed; with no limit in
// reach the run ends after the branch, sleeping (the caller may skip ahead).
#define IDLE_PASSES(jc)                                                                                      \
    do {                                                                                                     \
        const uint64_t period = (op->c - 1u) + (jc);                                                         \
        const uint64_t c_after = C0() + (jc);                                                                \
        if (limit_ > c_after && limit_ - c_after >= period) {                                                \
            if (limit_ - c_after > (uint64_t{1} << 62)) {                                                    \
                idle_ = true;                                                                                \
                STOP_AFTER();                                                                                \
            } else if (!(debug_ & (kBreak | kHook)) || !loop_marked(PC() - 2u * (op->c - 1u), PC())) {       \
                const uint64_t passes = (limit_ - c_after) / period;                                         \
                lim += passes * period;                                                                      \
                stall += passes * (period - op->c);                                                          \
                REBUDGET();                                                                                  \
            }                                                                                                \
        }                                                                                                    \
    } while (0)
// A poll loop's branch (op, taken, of jump_cycles_) back to the loop's start: whole passes counted as
// poll_passes() finds them (none: the next pass is executed).
#define POLL_PASSES()                                                                                        \
    do {                                                                                                     \
        SYNC_OUT();                                                                                          \
        at_op_ = op;                                                                                         \
        const uint64_t passes = poll_passes(bus, op->b, op->c);                                              \
        at_op_ = nullptr;                                                                                    \
        if (passes) {                                                                                        \
            lim += passes * poll_period_;                                                                    \
            stall += passes * (poll_period_ - op->b);                                                        \
            REBUDGET();                                                                                      \
        }                                                                                                    \
    } while (0)
// The instruction at pc_ fetched (and decoded) out of line.
#define FETCH()                                                                                              \
    do {                                                                                                     \
        cycles_ = cyc0_ = C0();                                                                              \
        instructions_ = cycles_ - STALL();                                                                   \
        op = &fetch();                                                                                       \
        bias = uint64_t{reinterpret_cast<uintptr_t>(op)} - (uint64_t{pc_} << kOpShift);                      \
        REBUDGET();                                                                                          \
    } while (0)

    for (;;) {
        try {
            for (;;) {
                // A watchpoint hit by an exception's stacking (a fault's, or one taken where the run
                // started) stops the core at the handler's first instruction, as one hit by an
                // instruction stops it after that instruction.
                if (watch_hit_) [[unlikely]] {
                    watch_hit_ = false;
                    halted_ = true;
                    stop_ = watch_info_;
                    stop_.pc = pc_;
                    return RunResult::Stopped;
                }
                if (cycles_ >= limit_) return halted_ ? RunResult::Stopped : RunResult::Limit;
                if (debug_ & kHaltReq) [[unlikely]] {
                    if (debug_check()) return RunResult::Stopped;
                }
                stall = cycles_ - instructions_;
                pk = 0;
                BUDGET(cycles_);
                fast_end = t_ ? flash_fast : 0;
                DISPATCH(pc_);

            L_Undecoded:
                pc_ = PC();
                FETCH(); // decodes it (and its run)
                TRANSFER();
// A straight-line instruction: executed alone (L_, checked against the limit at its end) and in a run
// (R_, unchecked: the run's budget covers it). Q_ is the run's form that leaves the flags it would set
// (no one sees them before they are set again: see Core::decode_run).
// (The entry's fields read first: a store may be taken to reach them, entries being of bytes.)
#define FIELDS()                                                                                             \
    [[maybe_unused]] const unsigned ra = op->a, rb = op->b, rc = op->c;                                      \
    [[maybe_unused]] const uint32_t im = op->imm
#define STRAIGHT(name, ...)                                                                                  \
    L_##name : {                                                                                             \
        FIELDS();                                                                                            \
        __VA_ARGS__                                                                                          \
    }                                                                                                        \
    NEXT_SEQ(1);                                                                                             \
    R_##name : {                                                                                             \
        FIELDS();                                                                                            \
        __VA_ARGS__                                                                                          \
    }                                                                                                        \
    RUN_NEXT();
#define QUIET(name, ...)                                                                                     \
    M_##name : quiet_at_ = pk; /* (then as Q_) */                                                            \
    Q_##name : {                                                                                             \
        FIELDS();                                                                                            \
        __VA_ARGS__                                                                                          \
    }                                                                                                        \
    RUN_NEXT();
                // (The shifts by an immediate shift by one less first: the carry is then the bit at one
                // end, the result one more shift on, which also gives LSR and ASR #32 their results.)
                STRAIGHT(LslI, {
                    const uint32_t v = r[rb], s = im;
                    if (s) {
                        const uint32_t t = v << (s - 1);
                        set_c(t >> 31);
                        nz(r[ra] = t << 1);
                    } else {
                        nz(r[ra] = v);
                    }
                })
                QUIET(LslI, r[ra] = r[rb] << im;)
                STRAIGHT(LsrI, {
                    const uint32_t t = r[rb] >> (im - 1);
                    set_c(t & 1u);
                    nz(r[ra] = t >> 1);
                })
                QUIET(LsrI, r[ra] = (r[rb] >> (im - 1)) >> 1;)
                STRAIGHT(AsrI, {
                    const int32_t t = static_cast<int32_t>(r[rb]) >> (im - 1);
                    set_c(t & 1);
                    nz(r[ra] = static_cast<uint32_t>(t >> 1));
                })
                QUIET(AsrI,
                      { r[ra] = static_cast<uint32_t>((static_cast<int32_t>(r[rb]) >> (im - 1)) >> 1); })
                STRAIGHT(AddR, r[ra] = add_with_carry(r[rb], r[rc], false);)
                QUIET(AddR, r[ra] = r[rb] + r[rc];)
                STRAIGHT(SubR, r[ra] = add_with_carry(r[rb], ~r[rc], true);)
                QUIET(SubR, r[ra] = r[rb] - r[rc];)
                STRAIGHT(AddI3, r[ra] = add_with_carry(r[rb], im, false);)
                QUIET(AddI3, r[ra] = r[rb] + im;)
                STRAIGHT(SubI3, r[ra] = add_with_carry(r[rb], ~uint32_t{im}, true);)
                QUIET(SubI3, r[ra] = r[rb] - im;)
                STRAIGHT(MovI, nz(r[ra] = im);)
                QUIET(MovI, r[ra] = im;)
                STRAIGHT(CmpI, add_with_carry(r[ra], ~uint32_t{im}, true);)
                QUIET(CmpI, )
                STRAIGHT(AddI8, r[ra] = add_with_carry(r[ra], im, false);)
                QUIET(AddI8, r[ra] += im;)
                STRAIGHT(SubI8, r[ra] = add_with_carry(r[ra], ~uint32_t{im}, true);)
                QUIET(SubI8, r[ra] -= im;)
                STRAIGHT(And, nz(r[ra] &= r[rb]);)
                QUIET(And, r[ra] &= r[rb];)
                STRAIGHT(Eor, nz(r[ra] ^= r[rb]);)
                QUIET(Eor, r[ra] ^= r[rb];)
                STRAIGHT(LslR, {
                    const uint32_t s = r[rb] & 0xFFu, v = r[ra];
                    if (s == 0) {
                    } else if (s < 32) {
                        set_c((v >> (32 - s)) & 1u);
                        r[ra] = v << s;
                    } else {
                        set_c(s == 32 ? (v & 1u) : 0);
                        r[ra] = 0;
                    }
                    nz(r[ra]);
                })
                QUIET(LslR, {
                    const uint32_t s = r[rb] & 0xFFu;
                    r[ra] = s < 32 ? r[ra] << s : 0;
                })
                STRAIGHT(LsrR, {
                    const uint32_t s = r[rb] & 0xFFu, v = r[ra];
                    if (s == 0) {
                    } else if (s < 32) {
                        set_c((v >> (s - 1)) & 1u);
                        r[ra] = v >> s;
                    } else {
                        set_c(s == 32 ? (v >> 31) : 0);
                        r[ra] = 0;
                    }
                    nz(r[ra]);
                })
                QUIET(LsrR, {
                    const uint32_t s = r[rb] & 0xFFu;
                    r[ra] = s < 32 ? r[ra] >> s : 0;
                })
                STRAIGHT(AsrR, {
                    const uint32_t s = r[rb] & 0xFFu, v = r[ra];
                    if (s == 0) {
                    } else if (s < 32) {
                        set_c((static_cast<int32_t>(v) >> (s - 1)) & 1);
                        r[ra] = static_cast<uint32_t>(static_cast<int32_t>(v) >> s);
                    } else {
                        set_c(v >> 31);
                        r[ra] = static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
                    }
                    nz(r[ra]);
                })
                QUIET(AsrR, {
                    const uint32_t s = r[rb] & 0xFFu;
                    r[ra] = static_cast<uint32_t>(static_cast<int32_t>(r[ra]) >> (s < 32 ? s : 31));
                })
                STRAIGHT(Adc, r[ra] = add_with_carry(r[ra], r[rb], flag_c());)
                QUIET(Adc, r[ra] = r[ra] + r[rb] + flag_c();)
                STRAIGHT(Sbc, r[ra] = add_with_carry(r[ra], ~r[rb], flag_c());)
                QUIET(Sbc, r[ra] = r[ra] + ~r[rb] + flag_c();)
                STRAIGHT(Ror, {
                    const uint32_t s = r[rb] & 0xFFu, v = r[ra];
                    if (s) {
                        r[ra] = ror32(v, s);
                        set_c(r[ra] >> 31);
                    }
                    nz(r[ra]);
                })
                QUIET(Ror, {
                    const uint32_t s = r[rb] & 0xFFu;
                    if (s) r[ra] = ror32(r[ra], s);
                })
                STRAIGHT(Tst, nz(r[ra] & r[rb]);)
                QUIET(Tst, )
                STRAIGHT(Rsb, r[ra] = add_with_carry(~r[rb], 0, true);)
                QUIET(Rsb, r[ra] = 0u - r[rb];)
                STRAIGHT(CmpR, add_with_carry(r[ra], ~r[rb], true);)
                QUIET(CmpR, )
                STRAIGHT(Cmn, add_with_carry(r[ra], r[rb], false);)
                QUIET(Cmn, )
                STRAIGHT(Orr, nz(r[ra] |= r[rb]);)
                QUIET(Orr, r[ra] |= r[rb];)
                STRAIGHT(Mul, nz(r[ra] = r[ra] * r[rb]);)
                QUIET(Mul, r[ra] = r[ra] * r[rb];)
                STRAIGHT(Bic, nz(r[ra] &= ~r[rb]);)
                QUIET(Bic, r[ra] &= ~r[rb];)
                STRAIGHT(Mvn, nz(r[ra] = ~r[rb]);)
                QUIET(Mvn, r[ra] = ~r[rb];)
            L_AddHi : {
                const uint32_t pc = PC();
                const uint32_t x = op->a == 15 ? pc + 4 : r[op->a], y = op->b == 15 ? pc + 4 : r[op->b];
                const uint32_t res = x + y;
                if (op->a == 15) NEXT(res & ~1u, 3 + ws_to(res & ~1u));
                r[op->a] = op->a == 13 ? res & ~3u : res;
                NEXT_SEQ(1);
            }
            R_AddHi : { // (not to the PC: that ends a run)
                const uint32_t res = r[op->a] + (op->b == 15 ? RUN_PC() + 4 : r[op->b]);
                r[op->a] = op->a == 13 ? res & ~3u : res;
                RUN_NEXT();
            }
                STRAIGHT(CmpHi, add_with_carry(r[ra], ~r[rb], true);)
                QUIET(CmpHi, )
            L_MovHi : {
                const uint32_t pc = PC();
                const uint32_t v = op->b == 15 ? pc + 4 : r[op->b];
                if (op->a == 15) NEXT(v & ~1u, 3 + ws_to(v & ~1u));
                r[op->a] = op->a == 13 ? v & ~3u : v;
                NEXT_SEQ(1);
            }
            R_MovHi : { // (not to the PC)
                const uint32_t v = op->b == 15 ? RUN_PC() + 4 : r[op->b];
                r[op->a] = op->a == 13 ? v & ~3u : v;
                RUN_NEXT();
            }
            L_Bx : {
                const uint32_t pc = PC();
                const uint32_t target = op->b == 15 ? pc + 4 : r[op->b];
                if (ipsr_ && target >= kExcReturnBase) {
                    SYNC_OUT();
                    cycles_ = cyc0_ + 3;
                    exception_return(target);
                    NEXT_SET();
                }
                t_ = target & 1u;
                fast_end = t_ ? flash_fast : 0;
                NEXT(target & ~1u, 3 + ws_to(target & ~1u));
            }
            L_Blx : {
                const uint32_t pc = PC();
                const uint32_t target = r[op->b];
                r[14] = (pc + 2) | 1u;
                t_ = target & 1u;
                fast_end = t_ ? flash_fast : 0;
                NEXT(target & ~1u, 3 + ws_to(target & ~1u));
            }
            L_LdrLit : {
                const uint32_t pc = PC();
                // Literal pools are in flash next to the code: read directly.
                const uint32_t a = ((pc + 4) & ~3u) + op->imm, lit = a - flash_base;
                if (lit <= flash_fast - 2u) {
                    uint32_t v;
                    std::memcpy(&v, flash + lit, 4);
                    r[op->a] = v;
                    NEXT_SEQ(2 + flash_ws_);
                }
                r[op->a] = ld(a, 4, 0);
                NEXT_SEQ(2);
            }
            R_LdrLit : {
                const uint32_t lit = ((RUN_PC() + 4) & ~3u) + op->imm - flash_base;
                if (lit > flash_fast - 2u) [[unlikely]]
                    RUN_LEAVE(LdrLit);
                uint32_t v;
                std::memcpy(&v, flash + lit, 4);
                r[op->a] = v;
                RUN_NEXT();
            }
// The loads and stores of one register: alone (the general access) and in a run. In a run, RAM's
// common case, and a device's access made there at the instruction's own cycle (the bus's common
// accesses inline, other loads in run_load); the run goes on unless the access moved the limit (then
// the instruction ends as alone, the flags left unset before it worked out first: the boundary after
// it may be seen) or faulted. Any other store (it may change what is decoded: FLASH_ACR), flash, no
// memory, an unaligned access and watchpoints leave the run for the general access.
// A load or store of the table whose last access from a run was one of the bus type's common ones tries
// that first (its address as the instruction has it, no RAM check): any other address puts the general
// handler back and goes on there (the same instruction, nothing done yet).
#define DEV_MARK(dev)                                                                                        \
    do {                                                                                                     \
        if constexpr ((dev) >= 0) const_cast<Op*>(op)->h = kDevRun[(dev) >= 0 ? (dev) : 0];                  \
    } while (0)
#define DEV_LOAD(name)                                                                                       \
    R_##name##_Dev : {                                                                                       \
        if constexpr (kHotBus) {                                                                             \
            const uint32_t at = r[op->b] + op->imm;                                                          \
            uint32_t dv; /* (set by a Done or Called access) */                                              \
            const HotAccess h = bus.hot_read(at, 4, dv, RUN_CYCLE() + 1u, RUN_OUT());                        \
            if (h == HotAccess::Done) [[likely]] {                                                           \
                r[op->a] = dv;                                                                               \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Called) {                                                                    \
                if (limit_moved_) [[unlikely]] {                                                             \
                    dev_.value = dv;                                                                         \
                    goto run_load_moved;                                                                     \
                }                                                                                            \
                r[op->a] = dv;                                                                               \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Fault) [[unlikely]] {                                                        \
                dev_.at = at;                                                                                \
                goto run_fault;                                                                              \
            }                                                                                                \
        }                                                                                                    \
        const_cast<Op*>(op)->h = run_handlers_[op->kind];                                                    \
        goto R_##name;                                                                                       \
    }
#define DEV_STORE(name, T)                                                                                   \
    R_##name##_Dev : {                                                                                       \
        if constexpr (kHotBus) {                                                                             \
            const uint32_t at = r[op->b] + op->imm;                                                          \
            const HotAccess h =                                                                              \
                bus.hot_write(at, sizeof(T), static_cast<T>(r[op->a]), RUN_CYCLE() + 1u, RUN_OUT());         \
            if (h == HotAccess::Done) [[likely]]                                                             \
                RUN_NEXT();                                                                                  \
            if (h == HotAccess::Called) {                                                                    \
                if (limit_moved_) [[unlikely]] {                                                             \
                    if (quiet_at_ == pk) settle_flags(op);                                                   \
                    goto run_moved;                                                                          \
                }                                                                                            \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Fault) [[unlikely]] {                                                        \
                dev_.at = at;                                                                                \
                goto run_fault;                                                                              \
            }                                                                                                \
        }                                                                                                    \
        const_cast<Op*>(op)->h = run_handlers_[op->kind];                                                    \
        goto R_##name;                                                                                       \
    }
#define LOAD(name, T, sh, conv, addr, rel, dev)                                                              \
    L_##name : r[op->a] = conv(ld(addr, sizeof(T), 0));                                                      \
    NEXT_SEQ(2);                                                                                             \
    R_##name : {                                                                                             \
        const uint32_t q = std::rotr(static_cast<uint32_t>(rel), sh);                                        \
        if (q < ram_end[sh]) [[likely]] {                                                                    \
            T v;                                                                                             \
            std::memcpy(&v, ram + (std::size_t{q} << (sh)), sizeof v);                                       \
            r[op->a] = static_cast<uint32_t>(v);                                                             \
            RUN_NEXT();                                                                                      \
        }                                                                                                    \
        if constexpr (std::is_signed_v<T>) RUN_LEAVE(name); /* (a device's signed load: rare) */             \
        uint32_t q_out = q; /* (the address again: the compiler kept apart from RAM's path) */               \
        OPAQUE(q_out);                                                                                       \
        FORGET_MEMORY();                                                                                     \
        const uint32_t at = std::rotl(q_out, sh) + ram_base;                                                 \
        if constexpr (kHotBus) {                                                                             \
            uint32_t dv; /* (set by a Done or Called access) */                                              \
            const HotAccess h = bus.hot_read(at, sizeof(T), dv, RUN_CYCLE() + 1u, RUN_OUT());                \
            if (h == HotAccess::Done) [[likely]] {                                                           \
                r[op->a] = dv;                                                                               \
                DEV_MARK(dev);                                                                               \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Called) {                                                                    \
                if (limit_moved_) [[unlikely]] {                                                             \
                    dev_.value = dv;                                                                         \
                    goto run_load_moved;                                                                     \
                }                                                                                            \
                r[op->a] = dv;                                                                               \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Fault) [[unlikely]] {                                                        \
                dev_.at = at;                                                                                \
                goto run_fault;                                                                              \
            }                                                                                                \
        }                                                                                                    \
        if (const uint32_t f = at - flash_base;                                                              \
            f <= flash_fast + 2u - sizeof(T) && !(at & (sizeof(T) - 1u))) {                                  \
            /* Flash (constant tables), where the run still ends before the limit with its wait */           \
            /* state (the run's mark moved with its time, see RUN_LEAVE). */                                 \
            const int64_t ws = PACK(flash_ws_, flash_ws_);                                                   \
            if (pk + ws < 0) {                                                                               \
                T v;                                                                                         \
                std::memcpy(&v, flash + f, sizeof v);                                                        \
                if (quiet_at_ == pk) quiet_at_ += ws;                                                        \
                pk += ws;                                                                                    \
                r[op->a] = static_cast<uint32_t>(v);                                                         \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
        }                                                                                                    \
        dev_.at = at;                                                                                        \
        dev_.size = sizeof(T);                                                                               \
        goto run_load;                                                                                       \
    }
#define STORE(name, T, sh, addr, rel, dev)                                                                   \
    L_##name : st(addr, sizeof(T), static_cast<T>(r[op->a]), 0);                                             \
    NEXT_SEQ(2);                                                                                             \
    R_##name : {                                                                                             \
        const uint32_t q = std::rotr(static_cast<uint32_t>(rel) - st_off, sh);                               \
        const auto v = static_cast<T>(r[op->a]);                                                             \
        if (q < st_end[sh]) [[likely]] { /* (RAM above the watched words) */                                 \
            std::memcpy(ram_st + (std::size_t{q} << (sh)), &v, sizeof v);                                    \
            RUN_NEXT();                                                                                      \
        }                                                                                                    \
        uint32_t q_out = q; /* (the address again: the compiler kept apart from RAM's path) */               \
        OPAQUE(q_out);                                                                                       \
        FORGET_MEMORY();                                                                                     \
        const uint32_t at = std::rotl(q_out, sh) + st_base;                                                  \
        if constexpr (kHotBus) {                                                                             \
            const HotAccess h = bus.hot_write(at, sizeof(T), v, RUN_CYCLE() + 1u, RUN_OUT());                \
            if (h == HotAccess::Done) [[likely]] {                                                           \
                DEV_MARK(dev);                                                                               \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Called) {                                                                    \
                if (limit_moved_) [[unlikely]] { /* (as run_load_moved) */                                   \
                    if (quiet_at_ == pk) settle_flags(op);                                                   \
                    goto run_moved;                                                                          \
                }                                                                                            \
                RUN_NEXT();                                                                                  \
            }                                                                                                \
            if (h == HotAccess::Fault) [[unlikely]] {                                                        \
                dev_.at = at;                                                                                \
                goto run_fault;                                                                              \
            }                                                                                                \
        }                                                                                                    \
        /* The rest of RAM: below the watched words, and those (their reader catches up first, as alone). */ \
        const uint32_t q_ram = std::rotr(at - ram_base, sh);                                                 \
        if (q_ram < ram_end[sh]) {                                                                           \
            if (q_ram - watch_q[sh] < watch_n[sh]) [[unlikely]]                                              \
                RUN_LEAVE(name);                                                                             \
            std::memcpy(ram + (std::size_t{q_ram} << (sh)), &v, sizeof v);                                   \
            RUN_NEXT();                                                                                      \
        }                                                                                                    \
        RUN_LEAVE(name); /* (any other store alone: it may change what is decoded, FLASH_ACR) */             \
    }
#define SIGNED8(v) static_cast<uint32_t>(static_cast<int8_t>(v))
#define SIGNED16(v) static_cast<uint32_t>(static_cast<int16_t>(v))
#define AS_IS(v) (v)
                STORE(StrR, uint32_t, 2, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                STORE(StrhR, uint16_t, 1, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                STORE(StrbR, uint8_t, 0, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                LOAD(LdrsbR, int8_t, 0, SIGNED8, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                LOAD(LdrR, uint32_t, 2, AS_IS, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                LOAD(LdrhR, uint16_t, 1, AS_IS, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                LOAD(LdrbR, uint8_t, 0, AS_IS, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                LOAD(LdrshR, int16_t, 1, SIGNED16, r[op->b] + r[op->c], r[op->b] + r[op->c] + op->ram_imm, -1)
                STORE(StrI, uint32_t, 2, r[op->b] + op->imm, r[op->b] + op->ram_imm, 1)
                LOAD(LdrI, uint32_t, 2, AS_IS, r[op->b] + op->imm, r[op->b] + op->ram_imm, 0)
                STORE(StrbI, uint8_t, 0, r[op->b] + op->imm, r[op->b] + op->ram_imm, 2)
                LOAD(LdrbI, uint8_t, 0, AS_IS, r[op->b] + op->imm, r[op->b] + op->ram_imm, -1)
                STORE(StrhI, uint16_t, 1, r[op->b] + op->imm, r[op->b] + op->ram_imm, 3)
                LOAD(LdrhI, uint16_t, 1, AS_IS, r[op->b] + op->imm, r[op->b] + op->ram_imm, -1)
                STORE(StrSp, uint32_t, 2, r[13] + op->imm, r[13] + op->ram_imm, -1)
                LOAD(LdrSp, uint32_t, 2, AS_IS, r[13] + op->imm, r[13] + op->ram_imm, -1)
                DEV_LOAD(LdrI)
                DEV_STORE(StrI, uint32_t)
                DEV_STORE(StrbI, uint8_t)
                DEV_STORE(StrhI, uint16_t)
#undef DEV_MARK
#undef DEV_LOAD
#undef DEV_STORE
#undef LOAD
#undef STORE
#undef SIGNED8
#undef SIGNED16
#undef AS_IS
            // A device's access from a run, at the instruction's own cycle (the run's time stands at the
            // start of its last instruction); the run goes on where it did not move the limit.
            // A device's access from a run that the bus's common accesses do not serve (see LOAD).
            run_load : {
                if (dev_.at < devices_from || (dev_.at & (dev_.size - 1u))) [[unlikely]]
                    RUN_LEAVE_BY_KIND();
                at_op_ = op;
#ifndef NDEBUG
                in_run_access_ = true;
#endif
                const bool ok = bus.read(dev_.at, dev_.size, dev_.value, RUN_CYCLE() + 1u);
#ifndef NDEBUG
                in_run_access_ = false;
#endif
                at_op_ = nullptr;
                if (!ok) [[unlikely]]
                    goto run_fault;
                if (limit_moved_) [[unlikely]]
                    goto run_load_moved;
                r[op->a] = dev_.value;
                RUN_NEXT();
            }
            // The access moved the limit: the instruction ends as alone (the flags left unset before it
            // worked out first, before the register it loads changes: the boundary after it may be seen).
            run_load_moved:
                if (quiet_at_ == pk) settle_flags(op);
                r[op->a] = dev_.value;
                goto run_moved;
            run_moved:
                pk -= op->run;
                REBUDGET();
                NEXT_SEQ(2);
            // A bus fault: the HardFault taken as for the instruction alone.
            run_fault:
                if (quiet_at_ == pk) settle_flags(op);
                pk -= op->run;
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, dev_.at};
            L_Adr:
                r[op->a] = ((PC() + 4) & ~3u) + op->imm;
                NEXT_SEQ(1);
            R_Adr:
                r[op->a] = ((RUN_PC() + 4) & ~3u) + op->imm;
                RUN_NEXT();
                STRAIGHT(AddSpI, r[ra] = r[13] + im;)
                STRAIGHT(AddSp, r[13] += im;)
                STRAIGHT(SubSp, r[13] -= im;)
                STRAIGHT(Sxth, r[ra] = static_cast<uint32_t>(static_cast<int16_t>(r[rb]));)
                STRAIGHT(Sxtb, r[ra] = static_cast<uint32_t>(static_cast<int8_t>(r[rb]));)
                STRAIGHT(Uxth, r[ra] = r[rb] & 0xFFFFu;)
                STRAIGHT(Uxtb, r[ra] = r[rb] & 0xFFu;)
                STRAIGHT(Rev, r[ra] = __builtin_bswap32(r[rb]);)
                STRAIGHT(Rev16, {
                    const uint32_t v = r[rb];
                    r[ra] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
                })
                STRAIGHT(Revsh, {
                    const uint32_t v = r[rb];
                    r[ra] = static_cast<uint32_t>(
                        static_cast<int16_t>(static_cast<uint16_t>((v << 8) | ((v >> 8) & 0xFFu))));
                })
                STRAIGHT(Nop, )
                STRAIGHT(Sev, event_ = true;)
#undef STRAIGHT
#undef QUIET
            L_Push : {
                // Registers in ascending order at ascending addresses, ending just below the old SP.
                const uint32_t list = op->imm;
                const uint32_t n = op->c;
                const uint32_t base = r[13] - 4u * n;
                if (!(base & 3u) && uint64_t{base - ram_base} + 4u * n <= ram_span &&
                    AHEAD() + static_cast<int64_t>(n) < 0 && !frame_watched(base, 4u * n)) [[likely]] {
                    // The whole frame in RAM, every transfer before the limit, none watched: one check for
                    // all of it.
                    uint8_t* p = ram + (base - ram_base);
                    for (uint32_t m = list; m; m &= m - 1, p += 4)
                        std::memcpy(p, &r[std::countr_zero(m)], 4);
                    r[13] = base;
                    NEXT_SEQ(1 + n);
                }
                uint32_t a = base;
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
                    ABANDON_CHECK(k);
                    st(a, 4, r[std::countr_zero(m)], k++);
                    a += 4;
                }
                r[13] = base;
                NEXT_SEQ(1 + n);
            }
            // (In a run, every transfer of a load or store multiple comes before the limit: the run's
            // last instruction starts before it.)
            R_Push : {
                const uint32_t n = op->c;
                const uint32_t base = r[13] - 4u * n;
                if ((base & 3u) || uint64_t{base - ram_base} + 4u * n > ram_span ||
                    frame_watched(base, 4u * n)) [[unlikely]]
                    RUN_LEAVE(Push);
                uint8_t* p = ram + (base - ram_base);
                for (uint32_t m = op->imm; m; m &= m - 1, p += 4)
                    std::memcpy(p, &r[std::countr_zero(m)], 4);
                r[13] = base;
                RUN_NEXT();
            }
            L_Pop : {
                const uint32_t list = op->imm;
                uint32_t vals[16];
                uint32_t a = r[13];
                int k = 0;
                const unsigned n = op->c;
                if (!(a & 3u) && uint64_t{a - ram_base} + 4u * n <= ram_span &&
                    AHEAD() + static_cast<int64_t>(n) < 0) [[likely]] {
                    std::memcpy(vals, ram + (a - ram_base), 4u * n);
                    k = static_cast<int>(n);
                    a += 4u * n;
                } else {
                    for (uint32_t m = list; m; m &= m - 1) {
                        if (AHEAD() + 1 + k >= 0 && interrupted(k)) [[unlikely]] {
                            // The low registers loaded so far; SP as it was, the PC not loaded.
                            loaded(list & 0xFFu, vals, k, 0);
                            goto abandon;
                        }
                        vals[k] = ld(a, 4, k);
                        ++k;
                        a += 4;
                    }
                }
                k = 0;
                for (uint32_t m = list & 0xFFu; m; m &= m - 1)
                    r[std::countr_zero(m)] = vals[k++];
                r[13] = a;
                if (list & 0x8000u) {
                    const uint32_t target = vals[k];
                    if (ipsr_ && target >= kExcReturnBase) {
                        SYNC_OUT();
                        cycles_ = cyc0_ + 4 + static_cast<unsigned>(k);
                        exception_return(target);
                        NEXT_SET();
                    }
                    t_ = target & 1u;
                    fast_end = t_ ? flash_fast : 0;
                    NEXT(target & ~1u, 4 + static_cast<unsigned>(k) + ws_to(target & ~1u));
                }
                NEXT_SEQ(1 + static_cast<unsigned>(k));
            }
            R_Pop : { // (not of the PC: that ends a run)
                const uint32_t a = r[13], n = op->c;
                if ((a & 3u) || uint64_t{a - ram_base} + 4u * n > ram_span) [[unlikely]]
                    RUN_LEAVE(Pop);
                const uint8_t* p = ram + (a - ram_base);
                for (uint32_t m = op->imm; m; m &= m - 1, p += 4)
                    std::memcpy(&r[std::countr_zero(m)], p, 4);
                r[13] = a + 4u * n;
                RUN_NEXT();
            }
            L_Stm : {
                const uint32_t list = op->imm;
                uint32_t a = r[op->a];
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
                    // (The words stored so far stay stored: the restart stores them again.)
                    ABANDON_CHECK(k);
                    st(a, 4, r[std::countr_zero(m)], k++);
                    a += 4;
                }
                r[op->a] = a;
                NEXT_SEQ(1 + static_cast<unsigned>(k));
            }
            R_Stm : {
                const uint32_t a = r[op->a], n = op->c;
                if ((a & 3u) || uint64_t{a - ram_base} + 4u * n > ram_span || frame_watched(a, 4u * n))
                    [[unlikely]]
                    RUN_LEAVE(Stm);
                uint8_t* p = ram + (a - ram_base);
                for (uint32_t m = op->imm; m; m &= m - 1, p += 4)
                    std::memcpy(p, &r[std::countr_zero(m)], 4);
                r[op->a] = a + 4u * n;
                RUN_NEXT();
            }
            L_Ldm : {
                const uint32_t list = op->imm;
                uint32_t vals[8];
                uint32_t a = r[op->a];
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
                    if (AHEAD() + 1 + k >= 0 && interrupted(k)) [[unlikely]] {
                        // The registers loaded so far, but not the base: the restart starts from it.
                        loaded(list, vals, k, 1u << op->a);
                        goto abandon;
                    }
                    vals[k] = ld(a, 4, k);
                    ++k;
                    a += 4;
                }
                // Written back unless the base is in the list (then the loaded value wins).
                if (!((list >> op->a) & 1u)) r[op->a] = a;
                k = 0;
                for (uint32_t m = list; m; m &= m - 1)
                    r[std::countr_zero(m)] = vals[k++];
                NEXT_SEQ(1 + static_cast<unsigned>(k));
            }
            R_Ldm : {
                const uint32_t a = r[op->a], n = op->c;
                if ((a & 3u) || uint64_t{a - ram_base} + 4u * n > ram_span) [[unlikely]]
                    RUN_LEAVE(Ldm);
                if (!((op->imm >> op->a) & 1u)) r[op->a] = a + 4u * n;
                const uint8_t* p = ram + (a - ram_base);
                for (uint32_t m = op->imm; m; m &= m - 1, p += 4)
                    std::memcpy(&r[std::countr_zero(m)], p, 4);
                RUN_NEXT();
            }
            L_Cpsid:
                write_primask(true);
                REBUDGET();
                NEXT_SEQ(1);
            L_Cpsie:
                write_primask(false); // (which ends the slice: an interrupt may be taken now)
                REBUDGET();
                NEXT_SEQ(1);
            L_Bkpt:
                if (debugger_) {
                    halted_ = true;
                    stop_ = StopInfo{StopKind::Bkpt, PC()};
                    limit_ = 0;
                    pc_ = PC();
                    goto boundary_at; // not executed: the debugger decides what comes next
                }
                SYNC_OUT();
                throw Fault{FaultCause::Breakpoint, pc_};
            L_Wfe:
                // The event register set: cleared, and no sleep. (Asleep, the core is woken at the
                // boundary after it if a wake-up event is there.)
                if (event_) {
                    event_ = false;
                    NEXT_SEQ(2);
                }
                sleep_ = Asleep::Wfe;
                STOP_AFTER();
                NEXT_SEQ(2);
            L_Wfi:
                sleep_ = Asleep::Wfi;
                STOP_AFTER();
                NEXT_SEQ(2);
            L_Bcond : {
                const uint32_t pc = PC();
                bool take;
                switch (op->a) {
                case 0x0:
                    take = flag_z();
                    break;
                case 0x1:
                    take = !flag_z();
                    break;
                case 0x2:
                    take = flag_c();
                    break;
                case 0x3:
                    take = !flag_c();
                    break;
                case 0x4:
                    take = flag_n();
                    break;
                case 0x5:
                    take = !flag_n();
                    break;
                case 0x6:
                    take = flag_v();
                    break;
                case 0x7:
                    take = !flag_v();
                    break;
                case 0x8:
                    take = flag_c() && !flag_z();
                    break;
                case 0x9:
                    take = !flag_c() || flag_z();
                    break;
                case 0xA:
                    take = flag_n() == flag_v();
                    break;
                case 0xB:
                    take = flag_n() != flag_v();
                    break;
                case 0xC:
                    take = !flag_z() && flag_n() == flag_v();
                    break;
                default:
                    take = flag_z() || flag_n() != flag_v();
                    break;
                }
                const uint32_t target = pc + 4 + static_cast<uint32_t>(simm(*op));
                if (take) NEXT(target, 3 + ws_to(target));
                NEXT_SEQ(1);
            }
            L_B:
                if (op->c) [[unlikely]]
                    goto idle_b;
                NEXT_JUMP();
            L_BFar:
                if (op->c) [[unlikely]]
                    goto idle_b_far;
                NEXT(PC() + 4 + static_cast<uint32_t>(simm(*op)),
                     3 + ws_to(PC() + 4 + static_cast<uint32_t>(simm(*op))));
// The fused pairs: the first instruction (`first`, on op's a, b and c), the boundary after it, then the
// branch on op->imm (its entry is the one after).
#define FUSED(X, name, first, taken)                                                                         \
    L_##X##_##name : /* (the boundary after the first: then that alone; else as in a run) */                 \
                     if (pk + PACK(1, 0) >= 0) [[unlikely]] {                                                \
        {                                                                                                    \
            FIELDS();                                                                                        \
            first;                                                                                           \
        }                                                                                                    \
        pk += PACK(1, 0);                                                                                    \
        goto boundary_next;                                                                                  \
    }                                                                                                        \
    pk += PACK(1, 0);                                                                                        \
    goto R_##X##_##name;                                                                                     \
    R_##X##_##name : { /* (in a run: pk already at the branch's start, the boundary before it checked) */    \
        FIELDS();                                                                                            \
        const int32_t off_br = simm(*op);                                                                    \
        first;                                                                                               \
        ++op;                                                                                                \
        if (taken) {                                                                                         \
            op = reinterpret_cast<const Op*>(reinterpret_cast<const char*>(op) + off_br);                    \
            JUMPED();                                                                                        \
        }                                                                                                    \
        NEXT_SEQ(1);                                                                                         \
    }
#define FUSED_ALL(X, first)                                                                                  \
    FUSED(X, Beq, first, flag_z())                                                                           \
    FUSED(X, Bne, first, !flag_z())                                                                          \
    FUSED(X, Bcs, first, flag_c())                                                                           \
    FUSED(X, Bcc, first, !flag_c())                                                                          \
    FUSED(X, Bmi, first, flag_n())                                                                           \
    FUSED(X, Bpl, first, !flag_n())                                                                          \
    FUSED(X, Bvs, first, flag_v())                                                                           \
    FUSED(X, Bvc, first, !flag_v())                                                                          \
    FUSED(X, Bhi, first, flag_c() && !flag_z())                                                              \
    FUSED(X, Bls, first, !flag_c() || flag_z())                                                              \
    FUSED(X, Bge, first, flag_n() == flag_v())                                                               \
    FUSED(X, Blt, first, flag_n() != flag_v())                                                               \
    FUSED(X, Bgt, first, !flag_z() && flag_n() == flag_v())                                                  \
    FUSED(X, Ble, first, flag_z() || flag_n() != flag_v())
// A comparison's pair (CMP): the branch's condition from the operands, as the flags of x - y
// give it (C: x >= y unsigned, N == V: x >= y signed), the flags set for whoever reads them later.
#define CMP_FIRST(xv, yv)                                                                                    \
    [[maybe_unused]] const uint32_t cx = (xv);                                                               \
    [[maybe_unused]] const uint32_t cy = (yv);                                                               \
    add_with_carry(cx, ~cy, true)
#define FUSED_CMP_ALL(X, first)                                                                              \
    FUSED(X, Beq, first, cx == cy)                                                                           \
    FUSED(X, Bne, first, cx != cy)                                                                           \
    FUSED(X, Bcs, first, cx >= cy)                                                                           \
    FUSED(X, Bcc, first, cx < cy)                                                                            \
    FUSED(X, Bmi, first, static_cast<int32_t>(cx - cy) < 0)                                                  \
    FUSED(X, Bpl, first, static_cast<int32_t>(cx - cy) >= 0)                                                 \
    FUSED(X, Bvs, first, flag_v())                                                                           \
    FUSED(X, Bvc, first, !flag_v())                                                                          \
    FUSED(X, Bhi, first, cx > cy)                                                                            \
    FUSED(X, Bls, first, cx <= cy)                                                                           \
    FUSED(X, Bge, first, static_cast<int32_t>(cx) >= static_cast<int32_t>(cy))                               \
    FUSED(X, Blt, first, static_cast<int32_t>(cx) < static_cast<int32_t>(cy))                                \
    FUSED(X, Bgt, first, static_cast<int32_t>(cx) > static_cast<int32_t>(cy))                                \
    FUSED(X, Ble, first, static_cast<int32_t>(cx) <= static_cast<int32_t>(cy))
                FUSED_ALL(Tst, nz(r[ra] & r[rb]))
                FUSED_CMP_ALL(CmpR, CMP_FIRST(r[ra], r[rb]))
                FUSED_CMP_ALL(CmpI, CMP_FIRST(r[ra], uint32_t{rb}))
#define LSL_FIRST()                                                                                          \
    do {                                                                                                     \
        const uint32_t t = r[rb] << (rc - 1u); /* (rc never 0) */                                            \
        set_c(t >> 31);                                                                                      \
        nz(r[ra] = t << 1);                                                                                  \
    } while (0)
                FUSED_ALL(LslI, LSL_FIRST())
                FUSED_ALL(SubI8, r[ra] = add_with_carry(r[ra], ~uint32_t{rb}, true))
                FUSED_ALL(AddI8, r[ra] = add_with_carry(r[ra], rb, false))
#undef LSL_FIRST
#undef CMP_FIRST
#undef FUSED_CMP_ALL
#undef FUSED_ALL
#undef FIELDS
#undef FUSED
            L_Bl : {
                const uint32_t pc = PC();
                const uint32_t target = pc + 4 + op->imm;
                r[14] = (pc + 4) | 1u;
                NEXT(target, 4 + ws_to(target));
            }
            L_Msr : {
                const uint32_t pc = PC();
                const uint32_t v = r[op->a];
                switch (op->imm) {
                case 0:
                case 1:
                case 2:
                case 3: // APSR (and its combined views): the flags
                    set_nz(v >> 31, (v >> 30) & 1u);
                    set_cv((v >> 29) & 1u, (v >> 28) & 1u);
                    break;
                case 8:
                    set_reg(Msp, v);
                    break;
                case 9:
                    set_reg(Psp, v);
                    break;
                case 16:
                    write_primask(v & 1u);
                    break;
                case 20:
                    write_control(v);
                    break;
                default:
                    break; // other SYSm values are ignored
                }
                REBUDGET(); // (PRIMASK cleared ends the slice)
                NEXT(pc + 4, 4);
            }
            L_Mrs : {
                const uint32_t pc = PC();
                uint32_t v = 0;
                const uint32_t flags = xpsr() & 0xF0000000u;
                switch (op->imm) {
                case 0:
                case 2:
                    v = flags;
                    break;
                case 1:
                case 3:
                    v = flags | static_cast<uint32_t>(ipsr_);
                    break;
                case 5:
                case 7:
                    v = static_cast<uint32_t>(ipsr_);
                    break;
                case 8:
                    v = reg(Msp);
                    break;
                case 9:
                    v = reg(Psp);
                    break;
                case 16:
                    v = primask_;
                    break;
                case 20:
                    v = reg(Control);
                    break;
                default:
                    break;
                }
                if (op->a == 13)
                    r[13] = v & ~3u;
                else if (op->a != 15)
                    r[op->a] = v;
                NEXT(pc + 4, 4);
            }
            L_Barrier:
                NEXT(PC() + 4, 4);
            L_Svc : {
                const uint32_t pc = PC();
                const int cur = primask_ ? 0 : ctl_.execution_priority();
                if (ctl_.priority(kExcSvc) >= cur) {
                    SYNC_OUT();
                    throw Fault{FaultCause::SvcEscalated, pc};
                }
                SYNC_OUT();
                cycles_ = cyc0_;
                enter_exception(kExcSvc, pc + 2, false);
                NEXT_SET();
            }
            L_Udf:
                SYNC_OUT();
                throw Fault{FaultCause::Undefined, pc_};
            L_DebugStop:
                // (pc_ is the instruction's: the fetch stopped there.)
                cycles_ = C0();
                instructions_ = cycles_ - STALL();
                return RunResult::Stopped;
#define BCOND(name, taken)                                                                                   \
    L_##name : if (taken) NEXT_JUMP();                                                                       \
    NEXT_SEQ(1);
                BCOND(Beq, flag_z())
                BCOND(Bne, !flag_z())
                BCOND(Bcs, flag_c())
                BCOND(Bcc, !flag_c())
                BCOND(Bmi, flag_n())
                BCOND(Bpl, !flag_n())
                BCOND(Bvs, flag_v())
                BCOND(Bvc, !flag_v())
                BCOND(Bhi, flag_c() && !flag_z())
                BCOND(Bls, !flag_c() || flag_z())
                BCOND(Bge, flag_n() == flag_v())
                BCOND(Blt, flag_n() != flag_v())
                BCOND(Bgt, !flag_z() && flag_n() == flag_v())
                BCOND(Ble, flag_z() || flag_n() != flag_v())
#undef BCOND

                // The branch closing a poll loop: taken, whole passes are counted where the value the loop
                // reads holds.
#define POLLB(name, taken)                                                                                   \
    L_PollB_##name : if (!(taken)) NEXT_SEQ(1);                                                              \
    POLL_PASSES();                                                                                           \
    NEXT_JUMP();
                POLLB(Beq, flag_z())
                POLLB(Bne, !flag_z())
                POLLB(Bcs, flag_c())
                POLLB(Bcc, !flag_c())
                POLLB(Bmi, flag_n())
                POLLB(Bpl, !flag_n())
                POLLB(Bvs, flag_v())
                POLLB(Bvc, !flag_v())
                POLLB(Bhi, flag_c() && !flag_z())
                POLLB(Bls, !flag_c() || flag_z())
                POLLB(Bge, flag_n() == flag_v())
                POLLB(Blt, flag_n() != flag_v())
                POLLB(Bgt, !flag_z() && flag_n() == flag_v())
                POLLB(Ble, flag_z() || flag_n() != flag_v())
#undef POLLB

                // The branch of an idle loop (B of the table, or to an address looked up afresh).
            idle_b:
                IDLE_PASSES(jump_cycles_);
                NEXT_JUMP();
            idle_b_far : {
                const uint32_t target = PC() + 4 + static_cast<uint32_t>(simm(*op));
                const unsigned jc = 3 + ws_to(target);
                IDLE_PASSES(jc);
                NEXT(target, jc);
            }

                // A load or store multiple abandoned for an exception (interrupted() has written pc_, the
                // count and the start back): the entry starts at once, and returns to the instruction.
            abandon:
                cycles_ = abandon_at;
                enter_exception(abandon_exc, pc_, true);
                stall = cycles_ - instructions_;
                pk = 0;
                BUDGET(cycles_);
                goto boundary_at;

                // After an instruction that ends the slice, or a step: at op (at the entry after op).
            boundary_next:
                ++op;
            boundary:
                pc_ = PC();
            boundary_at: // (pc_ set)
                cycles_ = C0();
                instructions_ = cycles_ - STALL();
                if (watch_hit_) {
                    watch_hit_ = false;
                    halted_ = true;
                    stop_ = watch_info_;
                    stop_.pc = pc_;
                } else if (debug_ & kStep) {
                    halted_ = true;
                    stop_ = StopInfo{StopKind::Step, pc_};
                }
                debug_ &= static_cast<uint8_t>(~kStep);
                if (locked_up_) return RunResult::Lockup;
                if (halted_) return RunResult::Stopped;
                if (sleep_ != Asleep::No) {
                    // A wake-up event already there: the instruction after it is next.
                    if (!woken()) return RunResult::Sleep;
                    continue;
                }
                if (idle_) {
                    // The loop goes on when the caller runs the core again (after skipping ahead).
                    idle_ = false;
                    return RunResult::Sleep;
                }
            }
        } catch (const Fault& f) {
            // Every throw sets pc_, cyc0_ and instructions_ first (the faulting instruction's, or fetch's,
            // address and start, and the count before it): a local's value is not to be relied on here,
            // with the handlers reached by computed jumps.
            ++instructions_;
            take_fault(f);
            if (locked_up_) return RunResult::Lockup;
            if (halted_) return RunResult::Stopped;
            if (debug_ & kStep) {
                debug_ &= static_cast<uint8_t>(~kStep);
                halted_ = true;
                stop_ = StopInfo{StopKind::Step, pc_};
                return RunResult::Stopped;
            }
        }
    }
#undef NEXT
#undef NEXT_SET
#undef NEXT_SEQ
#undef NEXT_JUMP
#undef OUT
#undef RUN_OUT
#undef RUN_OUT
#undef JUMPED
#undef TRANSFER
#undef RUN_NEXT
#undef RUN_LEAVE
#undef RUN_LEAVE_BY_KIND
#undef RUN_PC
#undef RUN_CYCLE
#undef AHEAD
#undef PACK
#undef STALL
#undef DISPATCH
#undef SYNC_OUT
#undef FETCH
#undef SPEND
#undef PC
#undef C0
#undef BUDGET
#undef REBUDGET
#undef LOWERED
#undef STOP_AFTER
#undef ABANDON_CHECK
#undef IDLE_PASSES
#undef POLL_PASSES
}

} // namespace emu::cm0
