#include "emu/cm0/core.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace emu::cm0 {

namespace {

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

constexpr uint32_t kExcReturnBase = 0xFFFFFFF0u;
constexpr int kExcHardFault = 3, kExcSvc = 11;
constexpr unsigned kEntryCycles = 16, kReturnCycles = 16, kTailChainCycles = 6;

inline uint32_t ror32(uint32_t v, unsigned s) {
    return std::rotr(v, static_cast<int>(s & 31u));
}

} // namespace

const char* fault_text(FaultCause c) {
    switch (c) {
    case FaultCause::None:
        return "no fault";
    case FaultCause::Undefined:
        return "undefined instruction";
    case FaultCause::InvalidState:
        return "execution with the Thumb bit clear";
    case FaultCause::Unaligned:
        return "unaligned access";
    case FaultCause::BusFault:
        return "bus fault (no device at the data address)";
    case FaultCause::FetchFault:
        return "instruction fetch from an address with no memory or execute-never";
    case FaultCause::Breakpoint:
        return "BKPT without a debugger";
    case FaultCause::SvcEscalated:
        return "SVC at a priority where SVCall cannot be taken";
    case FaultCause::ExcReturn:
        return "invalid exception return";
    case FaultCause::StackingFault:
        return "the stack is outside memory";
    }
    return "?";
}

const void* const* Core::handlers_ = nullptr;

Core::Core(const MemoryMap& map, Bus& bus, ExceptionController& ctl)
    : m_(map), bus_(bus), ctl_(ctl), ops_(map.flash_size / 2), marks_(map.flash_size / 2) {
    devices_from_ =
        std::max({uint64_t{map.flash_base} + map.flash_size, uint64_t{map.ram_base} + map.ram_size,
                  map.flash_at_zero ? uint64_t{map.flash_size} : 0});
}

// ---- decoding ------------------------------------------------------------------------------------

Core::Op Core::decode(uint16_t hw, uint16_t hw2) {
    Op o;
    auto op = [&](uint8_t k, unsigned a = 0, unsigned b = 0, unsigned c = 0, uint32_t imm = 0) {
        o.kind = k;
        o.a = static_cast<uint8_t>(a);
        o.b = static_cast<uint8_t>(b);
        o.c = static_cast<uint8_t>(c);
        o.imm = imm;
        return o;
    };
    const unsigned r0 = hw & 7u, r3 = (hw >> 3) & 7u, r6 = (hw >> 6) & 7u, r8 = (hw >> 8) & 7u;
    const unsigned imm5 = (hw >> 6) & 31u, imm8 = hw & 0xFFu;
    switch (hw >> 11) {
    case 0x00:
        return op(kLslI, r0, r3, 0, imm5);
    case 0x01:
        return op(kLsrI, r0, r3, 0, imm5 ? imm5 : 32);
    case 0x02:
        return op(kAsrI, r0, r3, 0, imm5 ? imm5 : 32);
    case 0x03:
        switch ((hw >> 9) & 3u) {
        case 0:
            return op(kAddR, r0, r3, r6);
        case 1:
            return op(kSubR, r0, r3, r6);
        case 2:
            return op(kAddI3, r0, r3, 0, r6);
        default:
            return op(kSubI3, r0, r3, 0, r6);
        }
    case 0x04:
        return op(kMovI, r8, 0, 0, imm8);
    case 0x05:
        return op(kCmpI, r8, 0, 0, imm8);
    case 0x06:
        return op(kAddI8, r8, 0, 0, imm8);
    case 0x07:
        return op(kSubI8, r8, 0, 0, imm8);
    case 0x08:
        if (!(hw & 0x0400u)) {
            static constexpr uint8_t kDp[16] = {kAnd, kEor, kLslR, kLsrR, kAsrR, kAdc, kSbc, kRor,
                                                kTst, kRsb, kCmpR, kCmn,  kOrr,  kMul, kBic, kMvn};
            return op(kDp[(hw >> 6) & 15u], r0, r3);
        } else {
            const unsigned rdn = ((hw >> 4) & 8u) | r0, rm = (hw >> 3) & 15u;
            switch ((hw >> 8) & 3u) {
            case 0:
                if (rdn == 15 && rm == 15) return op(kUdf);
                return op(kAddHi, rdn, rm);
            case 1:
                if ((rdn < 8 && rm < 8) || rdn == 15 || rm == 15) return op(kUdf);
                return op(kCmpHi, rdn, rm);
            case 2:
                return op(kMovHi, rdn, rm);
            default:
                if (hw & 7u) return op(kUdf);
                if (hw & 0x80u) return rm == 15 ? op(kUdf) : op(kBlx, 0, rm);
                return op(kBx, 0, rm);
            }
        }
    case 0x09:
        return op(kLdrLit, r8, 0, 0, imm8 * 4u);
    case 0x0A:
    case 0x0B: {
        static constexpr uint8_t kLs[8] = {kStrR, kStrhR, kStrbR, kLdrsbR, kLdrR, kLdrhR, kLdrbR, kLdrshR};
        return op(kLs[(hw >> 9) & 7u], r0, r3, r6);
    }
    case 0x0C:
        return op(kStrI, r0, r3, 0, imm5 * 4u);
    case 0x0D:
        return op(kLdrI, r0, r3, 0, imm5 * 4u);
    case 0x0E:
        return op(kStrbI, r0, r3, 0, imm5);
    case 0x0F:
        return op(kLdrbI, r0, r3, 0, imm5);
    case 0x10:
        return op(kStrhI, r0, r3, 0, imm5 * 2u);
    case 0x11:
        return op(kLdrhI, r0, r3, 0, imm5 * 2u);
    case 0x12:
        return op(kStrSp, r8, 0, 0, imm8 * 4u);
    case 0x13:
        return op(kLdrSp, r8, 0, 0, imm8 * 4u);
    case 0x14:
        return op(kAdr, r8, 0, 0, imm8 * 4u);
    case 0x15:
        return op(kAddSpI, r8, 0, 0, imm8 * 4u);
    case 0x16:
    case 0x17:
        switch ((hw >> 8) & 0xFu) {
        case 0x0:
            return op(hw & 0x80u ? kSubSp : kAddSp, 0, 0, 0, (hw & 0x7Fu) * 4u);
        case 0x2: {
            static constexpr uint8_t kExt[4] = {kSxth, kSxtb, kUxth, kUxtb};
            return op(kExt[(hw >> 6) & 3u], r0, r3);
        }
        case 0x4:
        case 0x5:
            if (!(hw & 0x1FFu)) return op(kUdf); // an empty list
            return op(kPush, 0, 0, static_cast<unsigned>(std::popcount(hw & 0x1FFu)),
                      (hw & 0xFFu) | ((hw & 0x100u) << 6));
        case 0x6:
            if (hw == 0xB672u) return op(kCpsid);
            if (hw == 0xB662u) return op(kCpsie);
            return op(kUdf);
        case 0xA:
            switch ((hw >> 6) & 3u) {
            case 0:
                return op(kRev, r0, r3);
            case 1:
                return op(kRev16, r0, r3);
            case 3:
                return op(kRevsh, r0, r3);
            default:
                return op(kUdf);
            }
        case 0xC:
        case 0xD:
            if (!(hw & 0x1FFu)) return op(kUdf);
            return op(kPop, 0, 0, static_cast<unsigned>(std::popcount(hw & 0x1FFu)),
                      (hw & 0xFFu) | ((hw & 0x100u) << 7));
        case 0xE:
            return op(kBkpt, 0, 0, 0, imm8);
        case 0xF:
            if (hw & 0xFu) return op(kUdf); // IT is not in ARMv6-M
            switch ((hw >> 4) & 0xFu) {
            case 2:
                return op(kWfe);
            case 3:
                return op(kWfi);
            case 4:
                return op(kSev);
            default:
                return op(kNop); // NOP, YIELD and the unallocated hints
            }
        default:
            return op(kUdf); // CBZ/CBNZ and the rest are not in ARMv6-M
        }
    case 0x18:
        if (!(hw & 0xFFu)) return op(kUdf);
        return op(kStm, r8, 0, 0, hw & 0xFFu);
    case 0x19:
        if (!(hw & 0xFFu)) return op(kUdf);
        return op(kLdm, r8, 0, 0, hw & 0xFFu);
    case 0x1A:
    case 0x1B: {
        const unsigned cond = (hw >> 8) & 0xFu;
        if (cond == 0xE) return op(kUdf, 0, 0, 0, imm8);
        if (cond == 0xF) return op(kSvc, 0, 0, 0, imm8);
        const auto off = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(imm8)) * 2);
        return op(static_cast<uint8_t>(kBeq + cond), cond, 0, 0, off);
    }
    case 0x1C: {
        const auto off =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(hw & 0x7FFu) << 21) >> 20);
        return op(kB, 0, 0, 0, off);
    }
    case 0x1E:
        if ((hw2 & 0xD000u) == 0xD000u) { // BL
            const uint32_t s = (hw >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
            const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
            uint32_t imm =
                (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
            imm = static_cast<uint32_t>(static_cast<int32_t>(imm << 7) >> 7);
            return op(kBl, 0, 0, 0, imm);
        }
        if ((hw2 & 0xD000u) == 0x8000u) {
            if ((hw & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) // MSR
                return op(kMsr, hw & 0xFu, 0, 0, hw2 & 0xFFu);
            if (hw == 0xF3EFu && (hw2 & 0xF000u) == 0x8000u) // MRS
                return op(kMrs, (hw2 >> 8) & 0xFu, 0, 0, hw2 & 0xFFu);
            if (hw == 0xF3BFu && (hw2 & 0xFF00u) == 0x8F00u) {
                const unsigned o2 = (hw2 >> 4) & 0xFu;
                if (o2 == 4 || o2 == 5 || o2 == 6) return op(kBarrier, o2);
            }
        }
        return op(kUdf, 1);
    case 0x1D:
    case 0x1F:
        return op(kUdf, 1);
    default:
        return op(kUdf);
    }
}

bool Core::defined(uint16_t hw, uint16_t hw2) {
    return decode(hw, hw2).kind != kUdf;
}

// ---- memory ----------------------------------------------------------------------------------------

const uint8_t* Core::flash_at(uint32_t addr, unsigned size) const {
    if (addr - m_.flash_base <= m_.flash_size - size) return m_.flash + (addr - m_.flash_base);
    if (m_.flash_at_zero && addr <= m_.flash_size - size) return m_.flash + addr;
    return nullptr;
}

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

uint32_t Core::load_slow(uint32_t addr, unsigned size, int k) {
    if (const uint8_t* p = flash_at(addr, size)) {
        extra_ += flash_ws_;
        uint32_t v = 0;
        std::memcpy(&v, p, size);
        return v;
    }
    uint32_t v = 0;
    if (!bus_.read(addr, size, v, cyc0_ + 1u + static_cast<unsigned>(k) + extra_))
        throw Fault{FaultCause::BusFault, addr};
    return v;
}

void Core::store_slow(uint32_t addr, unsigned size, uint32_t v, int k) {
    // Flash is written only through its programming interface (not modelled): a store is a bus fault.
    if (flash_at(addr, size) || !bus_.write(addr, size, v, cyc0_ + 1u + static_cast<unsigned>(k) + extra_))
        throw Fault{FaultCause::BusFault, addr};
}

// (No memory lies here: as load_slow and store_slow would, without looking for one. No wait state is
// pending either: the interpreter adds a flash read's own to its count at once.)
inline uint32_t Core::device_load(uint32_t addr, unsigned size, uint64_t cycle) {
    uint32_t v = 0;
    if (!bus_.read(addr, size, v, cycle)) [[unlikely]]
        throw Fault{FaultCause::BusFault, addr};
    return v;
}

inline void Core::device_store(uint32_t addr, unsigned size, uint32_t v, uint64_t cycle) {
    if (!bus_.write(addr, size, v, cycle)) [[unlikely]]
        throw Fault{FaultCause::BusFault, addr};
}

void Core::watch_hit(uint32_t addr, unsigned size, bool write) {
    for (const Watch& w : watches_) {
        if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
        if (!(static_cast<unsigned>(w.kind) & (write ? 2u : 1u))) continue;
        if (!watch_hit_) {
            watch_hit_ = true;
            watch_info_ = StopInfo{StopKind::Watchpoint, pc_, std::max(addr, w.addr), write};
            end_slice();
        }
        return;
    }
}

bool Core::peek(uint32_t addr, uint8_t* buf, uint32_t len) const {
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t a = addr + i;
        if (a - m_.ram_base < m_.ram_size) {
            buf[i] = m_.ram[a - m_.ram_base];
        } else if (const uint8_t* p = flash_at(a, 1)) {
            buf[i] = *p;
        } else {
            uint32_t w;
            if (!bus_.peek(a & ~3u, 4, w)) return false;
            buf[i] = static_cast<uint8_t>(w >> (8 * (a & 3u)));
        }
    }
    return true;
}

bool Core::poke(uint32_t addr, const uint8_t* buf, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t a = addr + i;
        if (a - m_.ram_base < m_.ram_size) {
            m_.ram[a - m_.ram_base] = buf[i];
        } else if (const uint8_t* p = flash_at(a, 1)) {
            const uint32_t off = static_cast<uint32_t>(p - m_.flash);
            m_.flash[off] = buf[i];
            // The halfword and the one before (a 32-bit instruction's second half) decode afresh.
            mark_undecoded(ops_[off / 2]);
            if (off >= 2) mark_undecoded(ops_[off / 2 - 1]);
        } else if (!bus_.poke(a, 1, buf[i], cycles_)) {
            return false;
        }
    }
    return true;
}

// ---- registers -----------------------------------------------------------------------------------

uint32_t Core::xpsr() const {
    return (flag_n() ? 1u << 31 : 0u) | (flag_z() ? 1u << 30 : 0u) | (flag_c() ? 1u << 29 : 0u) |
           (flag_v() ? 1u << 28 : 0u) | (t_ ? 1u << 24 : 0u) | static_cast<uint32_t>(ipsr_);
}

uint32_t Core::reg(int i) const {
    if (i >= 0 && i < 15) return r_[static_cast<std::size_t>(i)];
    switch (i) {
    case Pc:
        return pc_;
    case Xpsr:
        return xpsr();
    case Msp:
        return spsel_ && ipsr_ == 0 ? other_sp_ : r_[13];
    case Psp:
        return spsel_ && ipsr_ == 0 ? r_[13] : other_sp_;
    case Primask:
        return primask_;
    case Control:
        return spsel_ ? 2u : 0u;
    default:
        return 0;
    }
}

void Core::set_reg(int i, uint32_t v) {
    if (i >= 0 && i < 13) {
        r_[static_cast<std::size_t>(i)] = v;
        return;
    }
    const bool on_psp = spsel_ && ipsr_ == 0;
    switch (i) {
    case Sp:
        r_[13] = v & ~3u;
        break;
    case Lr:
        r_[14] = v;
        break;
    case Pc:
        pc_ = v & ~1u;
        break;
    case Xpsr:
        set_nz(v >> 31, (v >> 30) & 1u);
        set_cv((v >> 29) & 1u, (v >> 28) & 1u);
        t_ = (v >> 24) & 1u;
        ipsr_ = static_cast<int>(v & 0x3Fu);
        break;
    case Msp:
        (on_psp ? other_sp_ : r_[13]) = v & ~3u;
        break;
    case Psp:
        (on_psp ? r_[13] : other_sp_) = v & ~3u;
        break;
    case Primask:
        write_primask(v & 1u);
        break;
    case Control:
        write_control(v);
        break;
    default:
        break;
    }
}

void Core::set_sp_select(bool psp) {
    if (psp == spsel_) return;
    std::swap(r_[13], other_sp_);
    spsel_ = psp;
}

void Core::write_primask(bool masked) {
    if (masked == primask_) return;
    primask_ = masked;
    ctl_.primask_changed(masked);
    if (!masked) end_slice(); // a pending interrupt may now be taken at the next boundary
}

void Core::write_control(uint32_t v) {
    // The Cortex-M0 has no unprivileged mode: nPRIV reads as zero. SPSEL is written in thread mode only.
    if (ipsr_ == 0) set_sp_select(v & 2u);
}

// ---- reset and run ---------------------------------------------------------------------------------

void Core::reset() {
    r_.fill(0);
    other_sp_ = 0;
    set_nz(false, false);
    set_cv(false, false);
    spsel_ = false;
    ipsr_ = 0;
    nested_ = 0;
    event_ = sleeping_ = locked_up_ = false;
    halted_ = false;
    stop_ = StopInfo{};
    if (primask_) {
        primask_ = false;
        ctl_.primask_changed(false);
    }
    last_fault_ = lockup_cause_ = FaultCause::None;
    uint32_t sp = 0, entry = 0;
    const uint8_t* v = flash_at(m_.flash_at_zero ? 0u : m_.flash_base, 8);
    if (v) {
        std::memcpy(&sp, v, 4);
        std::memcpy(&entry, v + 4, 4);
    }
    r_[13] = sp & ~3u;
    r_[14] = 0xFFFFFFFFu;
    pc_ = entry & ~1u;
    t_ = entry & 1u;
}

void Core::halt() {
    debug_ |= kHaltReq;
    end_slice();
}

void Core::resume() {
    halted_ = false;
    stop_ = StopInfo{};
    skip_break_at_ = pc_;
}

void Core::step() {
    resume();
    debug_ |= kStep;
}

void Core::add_breakpoint(uint32_t addr) {
    addr &= ~1u;
    if (const uint8_t* p = flash_at(addr, 2)) {
        const auto i = static_cast<std::size_t>(p - m_.flash) / 2;
        marks_[i] |= kBreak;
        mark_undecoded(ops_[i]);
        if (i) mark_undecoded(ops_[i - 1]); // (which may have been fused with this one)
    } else if (std::find(far_breaks_.begin(), far_breaks_.end(), addr) == far_breaks_.end())
        far_breaks_.push_back(addr);
    debug_ |= kBreak;
}

void Core::remove_breakpoint(uint32_t addr) {
    addr &= ~1u;
    if (const uint8_t* p = flash_at(addr, 2))
        marks_[static_cast<std::size_t>(p - m_.flash) / 2] &= static_cast<uint8_t>(~kBreak);
    else
        far_breaks_.erase(std::remove(far_breaks_.begin(), far_breaks_.end(), addr), far_breaks_.end());
    const bool any = !far_breaks_.empty() ||
                     std::any_of(marks_.begin(), marks_.end(), [](uint8_t m) { return m & kBreak; });
    if (!any) debug_ &= static_cast<uint8_t>(~kBreak);
}

void Core::set_code_hook(uint32_t addr, bool on) {
    addr &= ~1u;
    if (const uint8_t* p = flash_at(addr, 2)) {
        const auto i = static_cast<std::size_t>(p - m_.flash) / 2;
        marks_[i] = on ? (marks_[i] | kHook) : (marks_[i] & static_cast<uint8_t>(~kHook));
        mark_undecoded(ops_[i]);
        if (i) mark_undecoded(ops_[i - 1]); // (which may have been fused with this one)
    } else if (on) {
        if (std::find(far_hooks_.begin(), far_hooks_.end(), addr) == far_hooks_.end())
            far_hooks_.push_back(addr);
    } else {
        far_hooks_.erase(std::remove(far_hooks_.begin(), far_hooks_.end(), addr), far_hooks_.end());
    }
    debug_ |= kHook; // left set: hooks come and go as calls are watched
}

void Core::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    if (len == 0) return;
    watches_.push_back(Watch{addr, len, kind});
    debug_ |= kWatch;
}

void Core::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    watches_.erase(
        std::remove_if(watches_.begin(), watches_.end(),
                       [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; }),
        watches_.end());
    if (watches_.empty()) debug_ &= static_cast<uint8_t>(~kWatch);
}

// Breakpoints, hooks, halt requests and steps, before the instruction at pc_. true: stop here.
bool Core::debug_check() {
    if (debug_ & kHaltReq) {
        debug_ &= static_cast<uint8_t>(~kHaltReq);
        halted_ = true;
        stop_ = StopInfo{StopKind::Halt, pc_};
        return true;
    }
    uint8_t mark = 0;
    if (const uint8_t* p = flash_at(pc_, 2)) {
        mark = marks_[static_cast<std::size_t>(p - m_.flash) / 2];
    } else {
        if (std::find(far_breaks_.begin(), far_breaks_.end(), pc_) != far_breaks_.end()) mark |= kBreak;
        if (std::find(far_hooks_.begin(), far_hooks_.end(), pc_) != far_hooks_.end()) mark |= kHook;
    }
    if ((mark & kHook) && on_code_hook) on_code_hook(pc_);
    // The instruction a step or a resume starts at is executed, not stopped at again.
    const bool resumed_here = skip_break_at_ == pc_;
    skip_break_at_ = ~0u;
    if ((mark & kBreak) && !(debug_ & kStep) && !resumed_here) {
        halted_ = true;
        stop_ = StopInfo{StopKind::Breakpoint, pc_};
        return true;
    }
    return false;
}

void Core::mark_undecoded(Op& o) {
    o.kind = kUndecoded;
    o.h = handlers_ ? handlers_[kUndecoded] : nullptr; // (else set at the first run)
}

Core::Op& Core::with_handler(Op& o) {
    o.h = handlers_[o.kind];
    return o;
}

const Core::Op& Core::fetch() {
    if (!t_) [[unlikely]]
        throw Fault{FaultCause::InvalidState, pc_};
    const uint32_t off = pc_ - m_.flash_base;
    if (off < m_.flash_size - 2u) [[likely]] {
        Op& o = ops_[off >> 1];
        if (marks_[off >> 1]) {
            // A breakpoint or a hook: its instruction stays undecoded in the table, so that every
            // execution comes here to be checked first.
            if (debug_check()) return stop_op();
            uint16_t hw, hw2;
            std::memcpy(&hw, m_.flash + off, 2);
            std::memcpy(&hw2, m_.flash + off + 2, 2);
            scratch_[0] = decode(hw, hw2);
            if (scratch_[0].kind == kB) scratch_[0].c = nop_loop(pc_, pc_ + 4 + scratch_[0].imm);
            return with_handler(far_branch(scratch_[0]));
        }
        if (o.kind == kUndecoded) [[unlikely]] {
            uint16_t hw, hw2;
            std::memcpy(&hw, m_.flash + off, 2);
            std::memcpy(&hw2, m_.flash + off + 2, 2);
            o = decode(hw, hw2);
            if (o.kind == kB) o.c = nop_loop(pc_, pc_ + 4 + o.imm);
            // A branch whose target the table serves goes to the target's entry directly.
            if (pc_ + 4 + o.imm - m_.flash_base >= m_.flash_size - 2u) far_branch(o);
            if (o.kind == kB || (o.kind >= kBeq && o.kind <= kBle)) o.imm = entry_step(o.imm);
            fuse(o, off);
            with_handler(o);
        }
        return o;
    }
    // RAM and the flash alias are decoded at each execution (code in RAM may have been rewritten).
    if (!far_breaks_.empty() || !far_hooks_.empty() || (debug_ & kHaltReq)) {
        if (debug_check()) return stop_op();
    }
    uint16_t hw = 0, hw2 = 0;
    const uint8_t* p = nullptr;
    if (pc_ - m_.ram_base < m_.ram_size - 1u)
        p = m_.ram + (pc_ - m_.ram_base);
    else
        p = flash_at(pc_, 2);
    if (!p) throw Fault{FaultCause::FetchFault, pc_};
    std::memcpy(&hw, p, 2);
    if ((hw >> 11) >= 0x1Du) {
        const uint32_t a2 = pc_ + 2;
        const uint8_t* p2 =
            a2 - m_.ram_base < m_.ram_size - 1u ? m_.ram + (a2 - m_.ram_base) : flash_at(a2, 2);
        if (!p2) throw Fault{FaultCause::FetchFault, a2};
        std::memcpy(&hw2, p2, 2);
    }
    scratch_[0] = decode(hw, hw2);
    if (scratch_[0].kind == kB) scratch_[0].c = nop_loop(pc_, pc_ + 4 + scratch_[0].imm);
    return with_handler(far_branch(scratch_[0]));
}

// A TST, CMP or LSL of the table at flash offset `off` followed by a B<cond> (neither at a breakpoint
// or hook, the branch's target in the table) becomes one entry for both. The branch keeps its own
// entry (a jump to it executes it alone), and the boundary between the two is kept: the fused handler
// stops after the first where the slice ends there.
void Core::fuse(Op& o, uint32_t off) {
    int alu = -1;
    if (o.kind == kTst) alu = kFuseTst;
    if (o.kind == kCmpR) alu = kFuseCmpR;
    if (o.kind == kCmpI) alu = kFuseCmpI;
    if (o.kind == kLslI) alu = kFuseLslI;
    if (alu < 0 || off + 2u >= m_.flash_size - 2u || marks_[(off >> 1) + 1]) return;
    uint16_t hw;
    std::memcpy(&hw, m_.flash + off + 2, 2);
    const Op br = decode(hw, 0);
    if (br.kind < kBeq || br.kind > kBle || pc_ + 6 + br.imm - m_.flash_base >= m_.flash_size - 2u) return;
    Op f;
    f.kind = static_cast<uint8_t>(kFused + 14 * alu + (br.kind - kBeq));
    f.a = o.a;
    f.b = alu == kFuseCmpI ? static_cast<uint8_t>(o.imm) : o.b;
    f.c = alu == kFuseLslI ? static_cast<uint8_t>(o.imm) : 0;
    f.imm = entry_step(br.imm);
    o = f;
}

// A branch of the table by `off` bytes (from its address + 4): the step to the target's entry, in bytes.
uint32_t Core::entry_step(uint32_t off) {
    return static_cast<uint32_t>(((static_cast<int32_t>(off) + 4) >> 1) * static_cast<int32_t>(sizeof(Op)));
}

// B and B<cond> as taken to an address looked up afresh (kB and kBeq-kBle step to the target's entry
// in the table).
Core::Op& Core::far_branch(Op& o) {
    if (o.kind == kB)
        o.kind = kBFar;
    else if (o.kind >= kBeq && o.kind <= kBle)
        o.kind = kBcond;
    return o;
}

// The core stops for the debugger before the instruction at pc_.
Core::Op& Core::stop_op() {
    scratch_[0] = Op{};
    scratch_[0].kind = kDebugStop;
    return with_handler(scratch_[0]);
}

// A branch back over nothing but NOPs (or to itself): an idle loop, which changes nothing until an
// exception comes.
bool Core::nop_loop(uint32_t pc, uint32_t target) const {
    if (target > pc || pc - target > 16) return false;
    for (uint32_t a = target; a < pc; a += 2) {
        uint16_t hw;
        if (!peek(a, reinterpret_cast<uint8_t*>(&hw), 2) || (hw != 0xBF00u && hw != 0x46C0u)) return false;
    }
    return true;
}

// ---- exceptions ----------------------------------------------------------------------------------

void Core::lockup(FaultCause cause, uint32_t addr) {
    locked_up_ = true;
    lockup_cause_ = cause;
    lockup_addr_ = addr;
    halted_ = true;
    stop_ = StopInfo{StopKind::Lockup, pc_};
    if (on_fault) on_fault(cause, pc_, addr, true);
}

// A synchronous fault of the instruction at pc_: HardFault, or lock-up where HardFault cannot pre-empt
// (in the HardFault or NMI handler).
void Core::take_fault(const Fault& f) {
    cycles_ = cyc0_ + 1 + extra_;
    extra_ = 0;
    last_fault_ = f.cause;
    last_fault_pc_ = pc_;
    last_fault_addr_ = f.addr;
    // (SVC escalation is a HardFault like any other.)
    if (ctl_.execution_priority() <= -1) return lockup(f.cause, f.addr);
    if (on_fault) on_fault(f.cause, pc_, f.addr, false);
    if (stop_on_fault_) {
        halted_ = true;
        stop_ = StopInfo{StopKind::Fault, pc_, f.addr};
        // The HardFault is still taken when the debugger resumes.
    }
    enter_exception(kExcHardFault, pc_, false);
}

// Exception entry: eight words stacked on the stack in use (R0-R3, R12, LR, return address, xPSR) on
// an 8-byte boundary (bit 9 of the stacked xPSR records the padding), LR = EXC_RETURN, IPSR = the
// exception, the handler's address from the vector table. An exception of higher priority that
// becomes pending while the frame is stacked (late arrival) takes the vector fetch instead.
void Core::enter_exception(int exc, uint32_t return_addr, bool async) {
    const uint64_t c0 = cycles_;
    entry_start_ = c0;
    const uint32_t sp = r_[13];
    const uint32_t frame = (sp - 32u) & ~7u;
    const uint32_t words[8] = {
        r_[0],  r_[1],  r_[2],       r_[3],
        r_[12], r_[14], return_addr, (xpsr() & ~(1u << 9)) | ((sp & 4u) ? 1u << 9 : 0u)};
    if (frame - m_.ram_base > m_.ram_size - 32u || (frame & 3u)) {
        // Stacking reaches no memory: a fault of the entry itself, which cannot be taken either
        // (last_fault() keeps the fault that was being entered, if any).
        cycles_ = c0 + 1;
        if (async) {
            last_fault_ = FaultCause::StackingFault;
            last_fault_pc_ = pc_;
            last_fault_addr_ = frame;
        }
        return lockup(FaultCause::StackingFault, frame);
    }
    if (debug_ & kWatch) [[unlikely]]
        for (int i = 0; i < 8; ++i)
            watch_hit(frame + 4u * static_cast<uint32_t>(i), 4, true);
    std::memcpy(m_.ram + (frame - m_.ram_base), words, 32);
    r_[13] = frame;
    r_[14] = ipsr_ ? 0xFFFFFFF1u : (spsel_ ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    // Late arrival: an interrupt is asked again when the frame is stacked (a synchronous exception
    // is taken as it is).
    if (async) {
        const int late = ctl_.pending(c0 + 12);
        if (late && ctl_.priority(late) < ctl_.priority(exc)) exc = late;
    }
    cycles_ = c0 + kEntryCycles + 2u * flash_ws_; // the vector read and the handler's first fetch
    exception_taken(exc);
    if (on_exception_entry) on_exception_entry(exc, frame);
}

void Core::exception_taken(int exc) {
    uint32_t vector = 0;
    if (const uint8_t* p =
            flash_at((m_.flash_at_zero ? 0u : m_.flash_base) + 4u * static_cast<uint32_t>(exc), 4))
        std::memcpy(&vector, p, 4);
    ctl_.entered(exc);
    ++exceptions_;
    ++nested_;
    ipsr_ = exc;
    set_sp_select(false); // handlers run on the main stack
    t_ = vector & 1u;
    pc_ = vector & ~1u;
    sleeping_ = false;
}

// Handler mode with PC <- 0xFFFFFFFx: return from the active exception, or tail-chain into a pending
// one without unstacking.
void Core::exception_return(uint32_t exc_return) {
    const unsigned kind = exc_return & 0xFu;
    const bool to_thread = kind == 0x9u || kind == 0xDu;
    const bool valid = (exc_return & 0x0FFFFFF0u) == 0x0FFFFFF0u &&
                       (kind == 0x1u || kind == 0x9u || kind == 0xDu) &&
                       (to_thread ? nested_ == 1 : nested_ > 1);
    if (!valid) throw Fault{FaultCause::ExcReturn, exc_return};
    const int exc = ipsr_;
    const uint64_t c0 = cycles_;
    ctl_.returned(exc);
    --nested_;
    // Tail-chaining: an exception that pre-empts the context returned to is taken at once, and the
    // frame stays on the stack for it (LR keeps the EXC_RETURN that will unstack it).
    const bool psp = kind == 0xDu;
    if (const int next = ctl_.pending(c0)) {
        if (on_exception_return) on_exception_return(exc);
        entry_start_ = c0;
        cycles_ = c0 + kTailChainCycles + 2u * flash_ws_;
        exception_taken(next);
        r_[14] = exc_return;
        if (on_exception_entry) on_exception_entry(next, r_[13]);
        return;
    }
    if (to_thread) set_sp_select(psp);
    const uint32_t frame = r_[13];
    if (frame - m_.ram_base > m_.ram_size - 32u || (frame & 3u)) {
        cycles_ = c0 + 1;
        last_fault_ = FaultCause::StackingFault;
        last_fault_pc_ = pc_;
        last_fault_addr_ = frame;
        return lockup(FaultCause::StackingFault, frame);
    }
    uint32_t w[8];
    if (debug_ & kWatch) [[unlikely]]
        for (int i = 0; i < 8; ++i)
            watch_hit(frame + 4u * static_cast<uint32_t>(i), 4, false);
    std::memcpy(w, m_.ram + (frame - m_.ram_base), 32);
    r_[0] = w[0];
    r_[1] = w[1];
    r_[2] = w[2];
    r_[3] = w[3];
    r_[12] = w[4];
    r_[14] = w[5];
    pc_ = w[6] & ~1u;
    const uint32_t psr = w[7];
    r_[13] = (frame + 32u) | ((psr >> 9) & 1u ? 4u : 0u);
    set_nz(psr >> 31, (psr >> 30) & 1u);
    set_cv((psr >> 29) & 1u, (psr >> 28) & 1u);
    t_ = (psr >> 24) & 1u;
    ipsr_ = static_cast<int>(psr & 0x3Fu);
    if (to_thread && ipsr_ != 0) ipsr_ = 0; // a corrupt frame: thread mode is what EXC_RETURN says
    cycles_ = c0 + kReturnCycles + flash_ws_;
    if (on_exception_return) on_exception_return(exc);
}

// ---- execution ----------------------------------------------------------------------------------------

// The interpreter: one handler per decoded kind, each ending in the dispatch of the next instruction
// (threaded code: every handler has its own indirect jump, which the host predicts far better than a
// single switch, and which jumps through the entry's own handler address). The address of the
// instruction follows from the entry (see below); pc_ holds it at every instruction boundary and for
// the out-of-line paths (faults, exceptions; a bus access asks pc()).
RunResult Core::run(uint64_t limit) {
    if (locked_up_) return RunResult::Lockup;
    if (halted_) return RunResult::Stopped;
    limit_ = limit;
    // The boundary the run starts at: wake from sleep, take a pending exception.
    if (sleeping_) {
        if (!ctl_.wake(cycles_) && !ctl_.pending(cycles_)) return RunResult::Sleep;
        sleeping_ = false;
    }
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
    static const bool handlers_known = (handlers_ = kHandlers, true); // (once, for every core)
    (void)handlers_known;
    if (!ops_ready_) {
        for (Op& o : ops_)
            with_handler(o);
        for (Op& o : scratch_)
            with_handler(o);
        ops_ready_ = true;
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
    const uintptr_t table_bias = reinterpret_cast<uintptr_t>(ops) - uintptr_t{flash_base} * 8u;
    uintptr_t& bias = bias_;
#define PC() static_cast<uint32_t>((reinterpret_cast<uintptr_t>(op) - bias) >> 3)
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
    auto ld = [&](uint32_t a, unsigned size, int k) __attribute__((always_inline))->uint32_t {
        const unsigned sh = size == 4 ? 2 : size == 2 ? 1 : 0;
        const uint32_t q = std::rotr(a - ram_base, static_cast<int>(sh));
        if (q < ram_end[sh]) [[likely]] {
            uint32_t v = 0;
            std::memcpy(&v, ram + (std::size_t{q} << sh), size);
            return v;
        }
        uint32_t v = 0;
        if (a >= devices_from && !(a & (size - 1))) {
            // A peripheral (no memory lies here). The bus may ask for pc() (for messages); the rest is
            // written back only for a bus fault.
            at_op_ = op;
            const bool ok = bus_.read(a, size, v, C0() + 1u + static_cast<unsigned>(k));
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
    auto st = [&](uint32_t a, unsigned size, uint32_t v, int k) __attribute__((always_inline)) {
        const unsigned sh = size == 4 ? 2 : size == 2 ? 1 : 0;
        const uint32_t q = std::rotr(a - ram_base, static_cast<int>(sh));
        if (q < ram_end[sh]) [[likely]] {
            std::memcpy(ram + (std::size_t{q} << sh), &v, size);
            return;
        }
        if (a >= devices_from && !(a & (size - 1))) {
            at_op_ = op;
            const bool ok = bus_.write(a, size, v, C0() + 1u + static_cast<unsigned>(k));
            at_op_ = nullptr;
            if (!ok) [[unlikely]] {
                SYNC_OUT();
                throw Fault{FaultCause::BusFault, a};
            }
            LOWERED();
            return;
        }
        SYNC_OUT();
        store(a, size, v, k); // (a store costs no wait state: flash is not written)
        LOWERED();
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
// The instruction at pc_ fetched (and decoded) out of line.
#define FETCH()                                                                                              \
    do {                                                                                                     \
        cycles_ = cyc0_ = C0();                                                                              \
        instructions_ = cycles_ - stall;                                                                     \
        op = &fetch();                                                                                       \
        bias = reinterpret_cast<uintptr_t>(op) - uintptr_t{pc_} * 8u;                                        \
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
                if (op->a == 15) NEXT(res & ~1u, 3 + flash_ws_);
                r[op->a] = op->a == 13 ? res & ~3u : res;
                NEXT_SEQ(1);
            }
            L_CmpHi:
                add_with_carry(r[op->a], ~r[op->b], true);
                NEXT_SEQ(1);
            L_MovHi : {
                const uint32_t pc = PC();
                const uint32_t v = op->b == 15 ? pc + 4 : r[op->b];
                if (op->a == 15) NEXT(v & ~1u, 3 + flash_ws_);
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
                NEXT(target & ~1u, 3 + flash_ws_);
            }
            L_Blx : {
                const uint32_t pc = PC();
                const uint32_t target = r[op->b];
                r[14] = (pc + 2) | 1u;
                t_ = target & 1u;
                fast_end = t_ ? flash_fast : 0;
                NEXT(target & ~1u, 3 + flash_ws_);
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
                if (!(base & 3u) && uint64_t{base - ram_base} + 4u * n <= ram_span) [[likely]] {
                    // The whole frame in RAM: one check for all of it.
                    uint8_t* p = ram + (base - ram_base);
                    for (uint32_t m = list; m; m &= m - 1, p += 4)
                        std::memcpy(p, &r[std::countr_zero(m)], 4);
                    r[13] = base;
                    NEXT_SEQ(1 + n);
                }
                uint32_t a = base;
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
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
                if (!(a & 3u) && uint64_t{a - ram_base} + 4u * n <= ram_span) [[likely]] {
                    std::memcpy(vals, ram + (a - ram_base), 4u * n);
                    k = static_cast<int>(n);
                    a += 4u * n;
                } else {
                    for (uint32_t m = list; m; m &= m - 1) {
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
                    NEXT(target & ~1u, 4 + static_cast<unsigned>(k) + flash_ws_);
                }
                NEXT_SEQ(1 + static_cast<unsigned>(k));
            }
            L_Stm : {
                const uint32_t list = op->imm;
                uint32_t a = r[op->a];
                int k = 0;
                for (uint32_t m = list; m; m &= m - 1) {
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
                if (event_)
                    event_ = false;
                else
                    sleeping_ = true;
                STOP_AFTER();
                NEXT_SEQ(2);
            L_Wfi:
                sleeping_ = true;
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
                if (take) NEXT(pc + 4 + op->imm, 3 + flash_ws_);
                NEXT_SEQ(1);
            }
            L_B:
                // An idle loop: nothing changes until an exception; the caller may skip ahead.
                if (op->c) {
                    idle_ = true;
                    STOP_AFTER();
                }
                NEXT_JUMP();
            L_BFar:
                if (op->c) {
                    idle_ = true;
                    STOP_AFTER();
                }
                NEXT(PC() + 4 + op->imm, 3 + flash_ws_);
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
                NEXT(pc + 4 + op->imm, 4 + flash_ws_);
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
                if (sleeping_) return RunResult::Sleep;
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
}

} // namespace emu::cm0
