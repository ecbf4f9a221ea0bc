// The interpreter's body (Core::run_on), for core.cpp, which runs it on the virtual Bus (Core::run),
// and for a backend that instantiates it on its own final bus type, so that the compiler sees that
// bus's accesses from inside the loop. A file that includes this one compiles the loop: for its speed,
// with the flags core.cpp has (emu/CMakeLists.txt).
#pragma once
#include <algorithm>
#include <bit>
#include <cstring>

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
    // target too): TST, CMP (register), CMP (immediate) and LSL (immediate), each with the 14
    // conditions in order.
    kFused,
    kFusedEnd = kFused + 4 * 14,
};
enum FusedAlu : uint8_t { kFuseTst, kFuseCmpR, kFuseCmpI, kFuseLslI };

inline constexpr uint32_t kExcReturnBase = 0xFFFFFFF0u;
inline constexpr int kExcHardFault = 3, kExcSvc = 11;
inline constexpr unsigned kEntryCycles = 16, kReturnCycles = 16, kTailChainCycles = 6;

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

// The interpreter: one handler per decoded kind, each ending in the dispatch of the next instruction
// (threaded code: every handler has its own indirect jump, which the host predicts far better than a
// single switch, and which jumps through the entry's own handler address). The address of the
// instruction follows from the entry (see below); pc_ holds it at every instruction boundary and for
// the out-of-line paths (faults, exceptions; a bus access asks pc()).
template <class B> RunResult Core::run_on(B& bus, uint64_t limit) {
    using namespace detail;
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
        FUSED_LABELS(Tst),
        FUSED_LABELS(CmpR),
        FUSED_LABELS(CmpI),
        FUSED_LABELS(LslI),
#undef FUSED_LABELS
    };
    static_assert(std::size(kHandlers) == kFusedEnd);
    // The entries jump to this instantiation's handlers (set at the first run, and again should the
    // core be run on another bus type).
    if (handlers_ != kHandlers) [[unlikely]] {
        handlers_ = kHandlers;
        for (Op& o : ops_)
            with_handler(o);
        for (Op& o : scratch_)
            with_handler(o);
    }

    uint32_t* const r = r_.data();
    // The flash window and the decoded table, in locals (stores to registers could alias the members).
    const uint32_t flash_base = m_.flash_base, flash_fast = m_.flash_size - 2u;
    // The decoded table serves pc below this offset: none of it with the Thumb bit clear (such a
    // fetch takes the slow path, which faults).
    uint32_t fast_end = 0;
    Op* const ops = ops_.data();
    // The entry being executed. Its address is not kept apart: entries are per halfword, so pc is
    // (op - bias) / 8 with bias the table's (or, for an instruction decoded outside the table, the
    // scratch entry's, the entry after it then giving pc + 2). pc_ holds it at every boundary.
    static_assert(sizeof(Op) == 16);
    const Op* op = nullptr;
    const uint64_t table_bias = uint64_t{reinterpret_cast<uintptr_t>(ops)} - uint64_t{flash_base} * 8u;
    uint64_t& bias = bias_;
#define PC() static_cast<uint32_t>((uint64_t{reinterpret_cast<uintptr_t>(op)} - bias) >> 3)
    // Time: the instruction being executed starts at cycle lim + ahead, ahead counting up to the limit
    // from below (the core stops at the first boundary with ahead >= 0: one add and a sign test per
    // instruction). lim is limit_ as last read: it is read again after everything out of line that may
    // lower the limit (a bus access, a fetch, an exception, PRIMASK). cycles_ is written back before
    // anything out of line could look.
    uint64_t lim = 0;
    int64_t ahead = 0;
#define C0() (lim + static_cast<uint64_t>(ahead))
// The limit read again at cycle `c` (clamped so that the count fits: a far limit only costs a boundary).
#define BUDGET(c)                                                                                            \
    do {                                                                                                     \
        const uint64_t c_at = (c);                                                                           \
        lim = std::min(limit_, c_at + (uint64_t{1} << 62));                                                  \
        ahead = static_cast<int64_t>(c_at - lim);                                                            \
        limit_moved_ = false;                                                                                \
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
        lim += static_cast<uint64_t>(ahead);                                                                 \
        ahead = 0;                                                                                           \
    } while (0)
    // The cycles beyond one per instruction since the start: the instruction count is c0 - stall, so
    // that a single-cycle instruction counts itself with its cycle. Written back to instructions_
    // with cycles_ (and before every slow path, which may fault).
    uint64_t stall = 0;
// The state an out-of-line path looks at: the instruction's address and start, the count before it.
#define SYNC_OUT()                                                                                           \
    do {                                                                                                     \
        pc_ = PC();                                                                                          \
        cyc0_ = C0();                                                                                        \
        instructions_ = cyc0_ - stall;                                                                       \
    } while (0)
    // RAM likewise: the common load and store, aligned and without watchpoints, inline on locals.
    uint8_t* const ram = m_.ram;
    const uint32_t ram_base = m_.ram_base, ram_size = m_.ram_size;
    // With watchpoints every access takes the checked path (watchpoints are set while the core is
    // stopped). An access of 2^s bytes at RAM offset `off` is aligned and inside RAM when off rotated
    // right by s is below ram_end[s] (a misaligned offset rotates its low bits to the top).
    const uint32_t ram_span = (debug_ & kWatch) ? 0u : ram_size;
    auto ram_end_for = [&](unsigned s) {
        return ram_span >= (1u << s) ? ((ram_span - (1u << s)) >> s) + 1 : 0u;
    };
    const uint32_t ram_end[3] = {ram_end_for(0), ram_end_for(1), ram_end_for(2)};
    const uint64_t devices_from = devices_from_;
    // A bus type with common accesses of its own (B::hot_read, B::hot_write; see run_on) is asked
    // first, after RAM. What it calls out of line for such an access it calls through `out`, which
    // gives the call what a bus access has (pc()) and reads the limit again after it; a common case
    // that calls nothing leaves both as they were.
    constexpr bool kHotBus = requires {
        B::kHotAccesses;
    };
    auto out = [&](auto&& call) __attribute__((always_inline)) {
        at_op_ = op;
        const bool ok = call();
        at_op_ = nullptr;
        if (ok) [[likely]]
            LOWERED();
        return ok;
    };
    (void)out;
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
            const HotAccess h = bus.hot_read(a, size, v, C0() + 1u + static_cast<unsigned>(k), out);
            if (h == HotAccess::Done) [[likely]]
                return v;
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
        SYNC_OUT(); // for the slow path's faults, watchpoints and messages
        v = load(a, size, k);
        // A wait state the access cost (a flash read) delays the rest of the instruction.
        stall += extra_;
        ahead += static_cast<int64_t>(extra_);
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
            const HotAccess h = bus.hot_write(a, size, v, C0() + 1u + static_cast<unsigned>(k), out);
            if (h == HotAccess::Done) [[likely]]
                return;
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

    auto nz = [&](uint32_t v) { nz_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); };
    auto add_with_carry = [&](uint32_t x, uint32_t y, bool carry) {
        const uint64_t u = uint64_t{x} + y + carry;
        const auto res = static_cast<uint32_t>(u);
        cv_ = u;
        vx_ = x;
        vy_ = y;
        nz_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(res)));
        return res;
    };

// `n` cycles of the instruction being executed have passed (or wait states within it).
#define SPEND(n)                                                                                             \
    do {                                                                                                     \
        const auto cyc = (n);                                                                                \
        ahead += static_cast<int64_t>(cyc);                                                                  \
        stall += static_cast<uint64_t>(cyc) - 1u;                                                            \
    } while (0)
// The instruction at pc is done: the next is at `npc` after `n` cycles of this one.
#define NEXT(npc, n)                                                                                         \
    do {                                                                                                     \
        const uint32_t next_pc = (npc);                                                                      \
        SPEND(n);                                                                                            \
        if (ahead >= 0) [[unlikely]] {                                                                       \
            pc_ = next_pc;                                                                                   \
            goto boundary_at;                                                                                \
        }                                                                                                    \
        DISPATCH(next_pc);                                                                                   \
    } while (0)
// The same for a 16-bit instruction that goes on to the next: the next entry after the current one
// (the table's entries are per halfword; the entry after the table's last fast one, and after an
// instruction decoded outside the table, is undecoded, which fetches afresh).
#define NEXT_SEQ(n)                                                                                          \
    do {                                                                                                     \
        if ((n) != 1) stall += (n)-1u;                                                                       \
        if ((ahead += (n)) >= 0) [[unlikely]]                                                                \
            goto boundary_next;                                                                              \
        ++op;                                                                                                \
        goto * op->h;                                                                                        \
    } while (0)
// A taken B or B<cond> of the table whose target the table serves: to the target's entry (op->imm is
// the step to it in bytes, worked out at decoding).
#define NEXT_JUMP()                                                                                          \
    do {                                                                                                     \
        ahead += static_cast<int64_t>(jump_cycles_);                                                         \
        stall += jump_cycles_ - 1u;                                                                          \
        op = reinterpret_cast<const Op*>(reinterpret_cast<const char*>(op) + static_cast<int32_t>(op->imm)); \
        if (ahead >= 0) [[unlikely]]                                                                         \
            goto boundary;                                                                                   \
        goto * op->h;                                                                                        \
    } while (0)
// An out-of-line path set pc_ and cycles_ itself (exception entry and return), after the instruction
// count was written back: the instruction is counted, and the locals taken up again.
#define NEXT_SET()                                                                                           \
    do {                                                                                                     \
        ++instructions_;                                                                                     \
        stall = cycles_ - instructions_;                                                                     \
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
        goto * op->h;                                                                                        \
    } while (0)
// A store multiple before its transfer k: abandoned there if an exception is to be taken.
#define ABANDON_CHECK(k)                                                                                     \
    do {                                                                                                     \
        if (ahead + 1 + (k) >= 0 && interrupted(k)) [[unlikely]]                                             \
            goto abandon;                                                                                    \
    } while (0)
// An idle loop's branch (of `jc` cycles) back to the loop's start: the whole passes of the loop
// (op->c instructions: its NOPs and the branch) that end at or before the limit are counted at once,
// the rest is executed. A breakpoint or hook in the loop has every pass executed; with no limit in
// reach the run ends after the branch, sleeping (the caller may skip ahead).
#define IDLE_PASSES(jc)                                                                                      \
    do {                                                                                                     \
        const uint64_t period = (op->c - 1u) + (jc);                                                         \
        const int64_t room = -(ahead + static_cast<int64_t>(jc));                                            \
        if (room >= static_cast<int64_t>(period)) {                                                          \
            if (lim != limit_) {                                                                             \
                idle_ = true;                                                                                \
                STOP_AFTER();                                                                                \
            } else if (!(debug_ & (kBreak | kHook)) || !loop_marked(PC() - 2u * (op->c - 1u), PC())) {       \
                const uint64_t passes = static_cast<uint64_t>(room) / period;                                \
                ahead += static_cast<int64_t>(passes * period);                                              \
                stall += passes * (period - op->c);                                                          \
            }                                                                                                \
        }                                                                                                    \
    } while (0)
// The instruction at pc_ fetched (and decoded) out of line.
#define FETCH()                                                                                              \
    do {                                                                                                     \
        cycles_ = cyc0_ = C0();                                                                              \
        instructions_ = cycles_ - stall;                                                                     \
        op = &fetch();                                                                                       \
        bias = uint64_t{reinterpret_cast<uintptr_t>(op)} - uint64_t{pc_} * 8u;                               \
        REBUDGET();                                                                                          \
    } while (0)

    for (;;) {
        try {
            for (;;) {
                if (cycles_ >= limit_) return halted_ ? RunResult::Stopped : RunResult::Limit;
                if (debug_ & kHaltReq) [[unlikely]] {
                    if (debug_check()) return RunResult::Stopped;
                }
                BUDGET(cycles_);
                stall = cycles_ - instructions_;
                fast_end = t_ ? flash_fast : 0;
                DISPATCH(pc_);

            L_Undecoded:
                pc_ = PC();
                FETCH(); // decodes it
                goto * op->h;
            L_LslI : {
                const uint32_t v = r[op->b], s = op->imm;
                if (s) set_c((v >> (32 - s)) & 1u);
                nz(r[op->a] = v << s);
                NEXT_SEQ(1);
            }
            L_LsrI : {
                const uint32_t v = r[op->b], s = op->imm;
                set_c((v >> (s - 1)) & 1u);
                nz(r[op->a] = s == 32 ? 0 : v >> s);
                NEXT_SEQ(1);
            }
            L_AsrI : {
                const uint32_t v = r[op->b], s = op->imm;
                set_c((static_cast<int32_t>(v) >> (s - 1)) & 1);
                nz(r[op->a] = static_cast<uint32_t>(static_cast<int32_t>(v) >> (s == 32 ? 31 : s)));
                NEXT_SEQ(1);
            }
            L_AddR:
                r[op->a] = add_with_carry(r[op->b], r[op->c], false);
                NEXT_SEQ(1);
            L_SubR:
                r[op->a] = add_with_carry(r[op->b], ~r[op->c], true);
                NEXT_SEQ(1);
            L_AddI3:
                r[op->a] = add_with_carry(r[op->b], op->imm, false);
                NEXT_SEQ(1);
            L_SubI3:
                r[op->a] = add_with_carry(r[op->b], ~op->imm, true);
                NEXT_SEQ(1);
            L_MovI:
                nz(r[op->a] = op->imm);
                NEXT_SEQ(1);
            L_CmpI:
                add_with_carry(r[op->a], ~op->imm, true);
                NEXT_SEQ(1);
            L_AddI8:
                r[op->a] = add_with_carry(r[op->a], op->imm, false);
                NEXT_SEQ(1);
            L_SubI8:
                r[op->a] = add_with_carry(r[op->a], ~op->imm, true);
                NEXT_SEQ(1);
            L_And:
                nz(r[op->a] &= r[op->b]);
                NEXT_SEQ(1);
            L_Eor:
                nz(r[op->a] ^= r[op->b]);
                NEXT_SEQ(1);
            L_LslR : {
                const uint32_t s = r[op->b] & 0xFFu, v = r[op->a];
                if (s == 0) {
                } else if (s < 32) {
                    set_c((v >> (32 - s)) & 1u);
                    r[op->a] = v << s;
                } else {
                    set_c(s == 32 ? (v & 1u) : 0);
                    r[op->a] = 0;
                }
                nz(r[op->a]);
                NEXT_SEQ(1);
            }
            L_LsrR : {
                const uint32_t s = r[op->b] & 0xFFu, v = r[op->a];
                if (s == 0) {
                } else if (s < 32) {
                    set_c((v >> (s - 1)) & 1u);
                    r[op->a] = v >> s;
                } else {
                    set_c(s == 32 ? (v >> 31) : 0);
                    r[op->a] = 0;
                }
                nz(r[op->a]);
                NEXT_SEQ(1);
            }
            L_AsrR : {
                const uint32_t s = r[op->b] & 0xFFu, v = r[op->a];
                if (s == 0) {
                } else if (s < 32) {
                    set_c((static_cast<int32_t>(v) >> (s - 1)) & 1);
                    r[op->a] = static_cast<uint32_t>(static_cast<int32_t>(v) >> s);
                } else {
                    set_c(v >> 31);
                    r[op->a] = static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
                }
                nz(r[op->a]);
                NEXT_SEQ(1);
            }
            L_Adc:
                r[op->a] = add_with_carry(r[op->a], r[op->b], flag_c());
                NEXT_SEQ(1);
            L_Sbc:
                r[op->a] = add_with_carry(r[op->a], ~r[op->b], flag_c());
                NEXT_SEQ(1);
            L_Ror : {
                const uint32_t s = r[op->b] & 0xFFu, v = r[op->a];
                if (s) {
                    r[op->a] = ror32(v, s);
                    set_c(r[op->a] >> 31);
                }
                nz(r[op->a]);
                NEXT_SEQ(1);
            }
            L_Tst:
                nz(r[op->a] & r[op->b]);
                NEXT_SEQ(1);
            L_Rsb:
                r[op->a] = add_with_carry(~r[op->b], 0, true);
                NEXT_SEQ(1);
            L_CmpR:
                add_with_carry(r[op->a], ~r[op->b], true);
                NEXT_SEQ(1);
            L_Cmn:
                add_with_carry(r[op->a], r[op->b], false);
                NEXT_SEQ(1);
            L_Orr:
                nz(r[op->a] |= r[op->b]);
                NEXT_SEQ(1);
            L_Mul:
                nz(r[op->a] = r[op->a] * r[op->b]);
                NEXT_SEQ(1);
            L_Bic:
                nz(r[op->a] &= ~r[op->b]);
                NEXT_SEQ(1);
            L_Mvn:
                nz(r[op->a] = ~r[op->b]);
                NEXT_SEQ(1);
            L_AddHi : {
                const uint32_t pc = PC();
                const uint32_t x = op->a == 15 ? pc + 4 : r[op->a], y = op->b == 15 ? pc + 4 : r[op->b];
                const uint32_t res = x + y;
                if (op->a == 15) NEXT(res & ~1u, 3 + ws_to(res & ~1u));
                r[op->a] = op->a == 13 ? res & ~3u : res;
                NEXT_SEQ(1);
            }
            L_CmpHi:
                add_with_carry(r[op->a], ~r[op->b], true);
                NEXT_SEQ(1);
            L_MovHi : {
                const uint32_t pc = PC();
                const uint32_t v = op->b == 15 ? pc + 4 : r[op->b];
                if (op->a == 15) NEXT(v & ~1u, 3 + ws_to(v & ~1u));
                r[op->a] = op->a == 13 ? v & ~3u : v;
                NEXT_SEQ(1);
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
                    std::memcpy(&v, m_.flash + lit, 4);
                    r[op->a] = v;
                    NEXT_SEQ(2 + flash_ws_);
                }
                r[op->a] = ld(a, 4, 0);
                NEXT_SEQ(2);
            }
            L_StrR:
                st(r[op->b] + r[op->c], 4, r[op->a], 0);
                NEXT_SEQ(2);
            L_StrhR:
                st(r[op->b] + r[op->c], 2, r[op->a] & 0xFFFFu, 0);
                NEXT_SEQ(2);
            L_StrbR:
                st(r[op->b] + r[op->c], 1, r[op->a] & 0xFFu, 0);
                NEXT_SEQ(2);
            L_LdrsbR:
                r[op->a] = static_cast<uint32_t>(static_cast<int8_t>(ld(r[op->b] + r[op->c], 1, 0)));
                NEXT_SEQ(2);
            L_LdrR:
                r[op->a] = ld(r[op->b] + r[op->c], 4, 0);
                NEXT_SEQ(2);
            L_LdrhR:
                r[op->a] = ld(r[op->b] + r[op->c], 2, 0);
                NEXT_SEQ(2);
            L_LdrbR:
                r[op->a] = ld(r[op->b] + r[op->c], 1, 0);
                NEXT_SEQ(2);
            L_LdrshR:
                r[op->a] = static_cast<uint32_t>(static_cast<int16_t>(ld(r[op->b] + r[op->c], 2, 0)));
                NEXT_SEQ(2);
            L_StrI:
                st(r[op->b] + op->imm, 4, r[op->a], 0);
                NEXT_SEQ(2);
            L_LdrI:
                r[op->a] = ld(r[op->b] + op->imm, 4, 0);
                NEXT_SEQ(2);
            L_StrbI:
                st(r[op->b] + op->imm, 1, r[op->a] & 0xFFu, 0);
                NEXT_SEQ(2);
            L_LdrbI:
                r[op->a] = ld(r[op->b] + op->imm, 1, 0);
                NEXT_SEQ(2);
            L_StrhI:
                st(r[op->b] + op->imm, 2, r[op->a] & 0xFFFFu, 0);
                NEXT_SEQ(2);
            L_LdrhI:
                r[op->a] = ld(r[op->b] + op->imm, 2, 0);
                NEXT_SEQ(2);
            L_StrSp:
                st(r[13] + op->imm, 4, r[op->a], 0);
                NEXT_SEQ(2);
            L_LdrSp:
                r[op->a] = ld(r[13] + op->imm, 4, 0);
                NEXT_SEQ(2);
            L_Adr:
                r[op->a] = ((PC() + 4) & ~3u) + op->imm;
                NEXT_SEQ(1);
            L_AddSpI:
                r[op->a] = r[13] + op->imm;
                NEXT_SEQ(1);
            L_AddSp:
                r[13] += op->imm;
                NEXT_SEQ(1);
            L_SubSp:
                r[13] -= op->imm;
                NEXT_SEQ(1);
            L_Sxth:
                r[op->a] = static_cast<uint32_t>(static_cast<int16_t>(r[op->b]));
                NEXT_SEQ(1);
            L_Sxtb:
                r[op->a] = static_cast<uint32_t>(static_cast<int8_t>(r[op->b]));
                NEXT_SEQ(1);
            L_Uxth:
                r[op->a] = r[op->b] & 0xFFFFu;
                NEXT_SEQ(1);
            L_Uxtb:
                r[op->a] = r[op->b] & 0xFFu;
                NEXT_SEQ(1);
            L_Rev:
                r[op->a] = __builtin_bswap32(r[op->b]);
                NEXT_SEQ(1);
            L_Rev16 : {
                const uint32_t v = r[op->b];
                r[op->a] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
                NEXT_SEQ(1);
            }
            L_Revsh : {
                const uint32_t v = r[op->b];
                r[op->a] = static_cast<uint32_t>(
                    static_cast<int16_t>(static_cast<uint16_t>((v << 8) | ((v >> 8) & 0xFFu))));
                NEXT_SEQ(1);
            }
            L_Push : {
                // Registers in ascending order at ascending addresses, ending just below the old SP.
                const uint32_t list = op->imm;
                const uint32_t n = op->c;
                const uint32_t base = r[13] - 4u * n;
                if (!(base & 3u) && uint64_t{base - ram_base} + 4u * n <= ram_span &&
                    ahead + static_cast<int64_t>(n) < 0 && !frame_watched(base, 4u * n)) [[likely]] {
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
            L_Pop : {
                const uint32_t list = op->imm;
                uint32_t vals[16];
                uint32_t a = r[13];
                int k = 0;
                const unsigned n = op->c;
                if (!(a & 3u) && uint64_t{a - ram_base} + 4u * n <= ram_span &&
                    ahead + static_cast<int64_t>(n) < 0) [[likely]] {
                    std::memcpy(vals, ram + (a - ram_base), 4u * n);
                    k = static_cast<int>(n);
                    a += 4u * n;
                } else {
                    for (uint32_t m = list; m; m &= m - 1) {
                        if (ahead + 1 + k >= 0 && interrupted(k)) [[unlikely]] {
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
            L_Ldm : {
                const uint32_t list = op->imm;
                uint32_t vals[8];
                uint32_t a = r[op->a];
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
                    if (ahead + 1 + k >= 0 && interrupted(k)) [[unlikely]] {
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
            L_Nop:
                NEXT_SEQ(1);
            L_Sev:
                event_ = true;
                NEXT_SEQ(1);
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
                if (take) NEXT(pc + 4 + op->imm, 3 + ws_to(pc + 4 + op->imm));
                NEXT_SEQ(1);
            }
            L_B:
                if (op->c) [[unlikely]]
                    goto idle_b;
                NEXT_JUMP();
            L_BFar:
                if (op->c) [[unlikely]]
                    goto idle_b_far;
                NEXT(PC() + 4 + op->imm, 3 + ws_to(PC() + 4 + op->imm));
// The fused pairs: the first instruction (`first`, on op's a, b and c), the boundary after it, then the
// branch on op->imm (its entry is the one after).
#define FUSED(X, name, first, taken)                                                                         \
    L_##X##_##name : {                                                                                       \
        first;                                                                                               \
        const uint32_t off_br = op->imm;                                                                     \
        if ((ahead += 1) >= 0) [[unlikely]]                                                                  \
            goto boundary_next;                                                                              \
        ++op;                                                                                                \
        if (taken) {                                                                                         \
            ahead += static_cast<int64_t>(jump_cycles_);                                                     \
            stall += jump_cycles_ - 1u;                                                                      \
            op = reinterpret_cast<const Op*>(reinterpret_cast<const char*>(op) +                             \
                                             static_cast<int32_t>(off_br));                                  \
            if (ahead >= 0) [[unlikely]]                                                                     \
                goto boundary;                                                                               \
            goto * op->h;                                                                                    \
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
                FUSED_ALL(Tst, nz(r[op->a] & r[op->b]))
                FUSED_ALL(CmpR, add_with_carry(r[op->a], ~r[op->b], true))
                FUSED_ALL(CmpI, add_with_carry(r[op->a], ~uint32_t{op->b}, true))
#define LSL_FIRST()                                                                                          \
    do {                                                                                                     \
        const uint32_t v = r[op->b];                                                                         \
        const uint32_t s = op->c;                                                                            \
        if (s) set_c((v >> (32 - s)) & 1u);                                                                  \
        nz(r[op->a] = v << s);                                                                               \
    } while (0)
                FUSED_ALL(LslI, LSL_FIRST())
#undef LSL_FIRST
#undef FUSED_ALL
#undef FUSED
            L_Bl : {
                const uint32_t pc = PC();
                r[14] = (pc + 4) | 1u;
                NEXT(pc + 4 + op->imm, 4 + ws_to(pc + 4 + op->imm));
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
                instructions_ = cycles_ - stall;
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

                // The branch of an idle loop (B of the table, or to an address looked up afresh).
            idle_b:
                IDLE_PASSES(jump_cycles_);
                NEXT_JUMP();
            idle_b_far : {
                const uint32_t target = PC() + 4 + op->imm;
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
                BUDGET(cycles_);
                goto boundary_at;

                // After an instruction that ends the slice, or a step: at op (at the entry after op).
            boundary_next:
                ++op;
            boundary:
                pc_ = PC();
            boundary_at: // (pc_ set)
                cycles_ = C0();
                instructions_ = cycles_ - stall;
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
}

} // namespace emu::cm0
