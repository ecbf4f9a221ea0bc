#include "emu/cm0/core.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "emu/cm0/core_run.h"

namespace emu::cm0 {

using namespace detail;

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

Core::Core(const MemoryMap& map, Bus& bus, ExceptionController& ctl)
    : m_(map), bus_(bus), ctl_(ctl), ops_(map.flash_size / 2), marks_(map.flash_size / 2) {
    devices_from_ =
        std::max({uint64_t{map.flash_base} + map.flash_size, uint64_t{map.ram_base} + map.ram_size,
                  map.flash_at_zero ? uint64_t{map.flash_size} : 0});
    map_memories();
}

void Core::map_memories() {
    rc_.flash = m_.flash;
    rc_.flash_base = m_.flash_base;
    rc_.flash_fast = m_.flash_size - 2u;
    rc_.ops = ops_.data();
    rc_.table_bias = uint64_t{reinterpret_cast<uintptr_t>(rc_.ops)} - (uint64_t{rc_.flash_base} << kOpShift);
    rc_.ram = m_.ram;
    rc_.ram_base = m_.ram_base;
    // With watchpoints every access takes the checked path (watchpoints are set while the core is
    // stopped). An access of 2^s bytes at RAM offset `off` is aligned and inside RAM when off rotated
    // right by s is below ram_end[s] (a misaligned offset rotates its low bits to the top).
    rc_.ram_span = (debug_ & kWatch) ? 0u : m_.ram_size;
    for (unsigned sh = 0; sh < 3; ++sh)
        rc_.ram_end[sh] = rc_.ram_span >= (1u << sh) ? ((rc_.ram_span - (1u << sh)) >> sh) + 1 : 0u;
    map_stores();
}

// The RAM a run's store reaches with one compare: from the end of the watched words within RAM (its
// base without any) to RAM's end, none with watchpoints (as ram_end).
void Core::map_stores() {
    const uint32_t from = rc_.watch_n[0] ? rc_.watch_q[0] + rc_.watch_n[0] : 0u;
    const uint32_t span = rc_.ram_span ? m_.ram_size - from : 0u;
    rc_.st_off = from;
    rc_.st_base = m_.ram_base + from;
    rc_.ram_st = m_.ram + from;
    for (unsigned sh = 0; sh < 3; ++sh)
        rc_.st_end[sh] = span >= (1u << sh) ? ((span - (1u << sh)) >> sh) + 1 : 0u;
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
        return op(kStm, r8, 0, static_cast<unsigned>(std::popcount(hw & 0xFFu)), hw & 0xFFu);
    case 0x19:
        if (!(hw & 0xFFu)) return op(kUdf);
        return op(kLdm, r8, 0, static_cast<unsigned>(std::popcount(hw & 0xFFu)), hw & 0xFFu);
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
            const uint32_t imm =
                (s << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
            return op(kBl, 0, 0, 0, static_cast<uint32_t>(static_cast<int32_t>(imm << 7) >> 7));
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
            // The halfword, and whatever was decoded with it, decode afresh.
            undecode_before(off / 2);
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
    event_ = locked_up_ = idle_ = false;
    sleep_ = Asleep::No;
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
        undecode_before(i);
    } else if (std::find(far_breaks_.begin(), far_breaks_.end(), addr) == far_breaks_.end())
        far_breaks_.push_back(addr);
    debug_ |= kBreak;
}

void Core::remove_breakpoint(uint32_t addr) {
    addr &= ~1u;
    if (const uint8_t* p = flash_at(addr, 2)) {
        const auto i = static_cast<std::size_t>(p - m_.flash) / 2;
        marks_[i] &= static_cast<uint8_t>(~kBreak);
        undecode_before(i); // (runs ended at it)
    } else {
        far_breaks_.erase(std::remove(far_breaks_.begin(), far_breaks_.end(), addr), far_breaks_.end());
    }
    const bool any = !far_breaks_.empty() ||
                     std::any_of(marks_.begin(), marks_.end(), [](uint8_t m) { return m & kBreak; });
    if (!any) debug_ &= static_cast<uint8_t>(~kBreak);
}

void Core::set_code_hook(uint32_t addr, bool on) {
    addr &= ~1u;
    if (const uint8_t* p = flash_at(addr, 2)) {
        const auto i = static_cast<std::size_t>(p - m_.flash) / 2;
        marks_[i] = on ? (marks_[i] | kHook) : (marks_[i] & static_cast<uint8_t>(~kHook));
        undecode_before(i);
    } else if (on) {
        if (std::find(far_hooks_.begin(), far_hooks_.end(), addr) == far_hooks_.end())
            far_hooks_.push_back(addr);
    } else {
        far_hooks_.erase(std::remove(far_hooks_.begin(), far_hooks_.end(), addr), far_hooks_.end());
    }
    debug_ |= kHook; // left set: hooks come and go as calls are watched
}

void Core::set_store_watch(uint32_t addr, uint32_t len) {
    if (len == 0) {
        watch_base_ = watch_size_ = 0;
    } else {
        const uint32_t first = addr & ~3u;
        watch_base_ = first;
        watch_size_ = ((addr + len + 3u) & ~3u) - first;
    }
    // The words watched within RAM, by offset from its base in units of each access size (whole words,
    // so that the units divide them exactly).
    const uint64_t lo = std::max<uint64_t>(watch_base_, m_.ram_base),
                   hi = std::min<uint64_t>(uint64_t{watch_base_} + watch_size_,
                                           uint64_t{m_.ram_base} + m_.ram_size);
    for (unsigned sh = 0; sh < 3; ++sh) {
        rc_.watch_q[sh] = lo < hi ? static_cast<uint32_t>(lo - m_.ram_base) >> sh : 0u;
        rc_.watch_n[sh] = lo < hi ? static_cast<uint32_t>(hi - lo) >> sh : 0u;
    }
    map_stores();
}

void Core::store_watch_hit(uint8_t kind, uint64_t c0, int k) {
    const bool multiple = kind == detail::kStm || kind == detail::kPush;
    if (on_watched_store) on_watched_store(multiple ? c0 + 1u + static_cast<unsigned>(k) : c0);
}

void Core::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    if (len == 0) return;
    watches_.push_back(Watch{addr, len, kind});
    debug_ |= kWatch;
    map_memories();
}

void Core::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    watches_.erase(
        std::remove_if(watches_.begin(), watches_.end(),
                       [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; }),
        watches_.end());
    if (watches_.empty()) debug_ &= static_cast<uint8_t>(~kWatch);
    map_memories();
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
    o.run = 0;
}

// Whatever was decoded from flash halfword `i`: its entry, the one before (a 32-bit instruction's first
// half, or fused with it), the run through it (the straight-line instructions before it, all of whose
// budgets count it), and an idle loop's branch after it (which looks at the 16 bytes before it). A run
// is never cut by this: an entry left decoded still steps into the entries it was decoded with.
void Core::undecode_before(std::size_t i) {
    assert(!in_run_access_); // (a run would go on in the entries undecoded)
    for (std::size_t k = i; k <= std::min(i + 8, ops_.size() - 1); ++k)
        mark_undecoded(ops_[k]);
    for (std::size_t k = i; k-- > 0;) {
        const bool in_run = k > 0 && ops_[k - 1].run;
        mark_undecoded(ops_[k]);
        if (!in_run) break;
    }
}

void Core::undecode_all() {
    assert(!in_run_access_);
    for (Op& o : ops_)
        mark_undecoded(o);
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
            if (scratch_[0].kind == kB) scratch_[0].c = idle_loop(pc_, pc_ + 4 + simm(scratch_[0]));
            return with_handler(far_branch(scratch_[0]));
        }
        if (o.kind == kUndecoded) [[unlikely]]
            decode_run(off >> 1);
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
    if (scratch_[0].kind == kB) scratch_[0].c = idle_loop(pc_, pc_ + 4 + simm(scratch_[0]));
    return with_handler(far_branch(scratch_[0]));
}

// The table's entry `i` decoded (not its handler): a branch whose target the table serves goes to the
// target's entry directly, a flag-setting instruction may be fused with the branch after it.
void Core::decode_entry(std::size_t i) {
    const auto off = static_cast<uint32_t>(2 * i);
    const uint32_t pc = m_.flash_base + off;
    uint16_t hw, hw2;
    std::memcpy(&hw, m_.flash + off, 2);
    std::memcpy(&hw2, m_.flash + off + 2, 2);
    Op& o = ops_[i];
    o = decode(hw, hw2);
    const uint32_t target = pc + 4 + static_cast<uint32_t>(simm(o)); // (a B's or B<cond>'s)
    if (o.kind == kB) o.c = idle_loop(pc, target);
    if (target - m_.flash_base >= m_.flash_size - 2u) far_branch(o);
    if (o.kind == kB || (o.kind >= kBeq && o.kind <= kBle)) o.imm = entry_step(simm(o));
    if (o.kind >= kBeq && o.kind <= kBle) {
        uint8_t load_at = 0;
        if (const uint8_t n = poll_loop(pc, target, load_at)) {
            o.a = static_cast<uint8_t>(o.kind - kBeq);
            o.b = n;
            o.c = load_at;
            o.kind = static_cast<uint8_t>(kPollB + o.a);
        }
    }
    fuse(o, off);
}

namespace {

enum Flags : unsigned {
    kFlagN = 1,
    kFlagZ = 2,
    kFlagC = 4,
    kFlagV = 8,
    kFlagsNZ = 3,
    kFlagsNZC = 7,
    kFlagsAll = 15
};

// An instruction a run executes without a check: it neither branches nor ends the run otherwise (an
// exception, sleep, PRIMASK or a special register, a breakpoint's undecoded entry).
bool straight(const Core::Op& o) {
    switch (o.kind) {
    case kAddHi:
    case kMovHi:
        return o.a != 15;
    case kPop:
        return !(o.imm & 0x8000u);
    case kPush:
    case kRev:
    case kRev16:
    case kRevsh:
    case kNop:
    case kSev:
    case kStm:
    case kLdm:
        return true;
    default:
        return (o.kind >= kLslI && o.kind <= kMovHi) || (o.kind >= kLdrLit && o.kind <= kUxtb);
    }
}

// One that reaches memory: a device, flash, a fault or a watchpoint leave the run there (see run_on).
bool memory(const Core::Op& o) {
    return (o.kind >= kLdrLit && o.kind <= kLdrSp) || o.kind == kPush || o.kind == kPop || o.kind == kStm ||
           o.kind == kLdm;
}

// The flags an instruction sets (`maybe`: those it may set, by its operands' values), and reads.
unsigned flags_set(const Core::Op& o, bool maybe) {
    switch (o.kind) {
    case kLslI:
        return o.imm ? kFlagsNZC : kFlagsNZ;
    case kLsrI:
    case kAsrI:
        return kFlagsNZC;
    case kLslR:
    case kLsrR:
    case kAsrR:
    case kRor:
        return maybe ? kFlagsNZC : kFlagsNZ;
    case kAddR:
    case kSubR:
    case kAddI3:
    case kSubI3:
    case kCmpI:
    case kAddI8:
    case kSubI8:
    case kAdc:
    case kSbc:
    case kRsb:
    case kCmpR:
    case kCmn:
    case kCmpHi:
        return kFlagsAll;
    case kMovI:
    case kAnd:
    case kEor:
    case kTst:
    case kOrr:
    case kMul:
    case kBic:
    case kMvn:
        return kFlagsNZ;
    default:
        return 0;
    }
}

unsigned flags_read(const Core::Op& o) {
    return o.kind == kAdc || o.kind == kSbc ? unsigned{kFlagC} : 0u;
}

bool fused(const Core::Op& o) {
    return o.kind >= kFused && o.kind < kFusedEnd;
}

// The flags the first instruction of a fused pair sets (the branch reads them).
unsigned fused_sets(const Core::Op& o) {
    const unsigned alu = (o.kind - kFused) / 14u;
    if (alu == kFuseTst) return kFlagsNZ;
    if (alu == kFuseLslI) return o.c ? kFlagsNZC : kFlagsNZ;
    return kFlagsAll;
}

// The registers a straight-line instruction writes (r0-r15 as bits).
uint32_t regs_written(const Core::Op& o) {
    switch (o.kind) {
    case kCmpI:
    case kTst:
    case kCmpR:
    case kCmn:
    case kCmpHi:
    case kStrR:
    case kStrhR:
    case kStrbR:
    case kStrI:
    case kStrbI:
    case kStrhI:
    case kStrSp:
    case kNop:
    case kSev:
        return 0;
    case kAddSp:
    case kSubSp:
    case kPush:
        return 1u << 13;
    case kPop:
        return (o.imm & 0xFFu) | 1u << 13;
    case kLdm:
        return (o.imm & 0xFFu) | 1u << o.a;
    default:
        return 1u << o.a;
    }
}

// For an instruction that sets flags: the registers its flags can be worked out from once it has run
// (its result and what it read), or none where an operand it read is lost (its own result's register).
uint32_t flags_from(const Core::Op& o) {
    const uint32_t a = 1u << o.a, b = 1u << o.b, c = 1u << o.c;
    switch (o.kind) {
    case kAddI8:
    case kSubI8:
    case kMovI:
    case kCmpI:
    case kAnd:
    case kEor:
    case kOrr:
    case kBic:
    case kMvn:
    case kMul:
        return a;
    case kAddI3:
    case kSubI3:
    case kRsb:
    case kCmpR:
    case kCmn:
    case kTst:
    case kCmpHi:
        return a | b;
    case kSubR:
        return a | b | c;
    case kAddR:
        return o.a == o.b && o.a == o.c ? 0 : a | b | c;
    case kLslI:
        return !o.imm ? a : o.a != o.b ? a | b : 0;
    case kLsrI:
    case kAsrI:
    case kAdc:
    case kSbc:
        return o.a != o.b ? a | b : 0;
    default:
        return 0;
    }
}

} // namespace

unsigned Core::straight_cycles(const Op& o) const {
    if (o.kind == kLdrLit) return 2 + flash_ws_; // (its literal in flash; else it leaves the run)
    if (o.kind == kPush || o.kind == kPop || o.kind == kStm || o.kind == kLdm) return 1u + o.c;
    return memory(o) ? 2 : 1;
}

// The flags some instruction from the table's entry `i` on may read before all are set again: all
// where the run ends or may be left before that (a boundary there may be seen: an interrupt stacks the
// flags).
unsigned Core::flags_needed(std::size_t i) const {
    unsigned pending = kFlagsAll, need = 0;
    for (; i < ops_.size(); ++i) {
        const Op& o = ops_[i];
        // (A fused pair's branch, and the boundary before it, see the first instruction's flags.)
        if (fused(o)) return need | (pending & ~fused_sets(o));
        if (!o.run || memory(o)) return need | pending;
        need |= flags_read(o) & pending;
        pending &= ~flags_set(o, false);
        if (!pending) return need;
    }
    return need | pending;
}

// Whether the flags of the instruction at the table's entry `i` (which sets them) may be left unset in a
// run, to be worked out when the run is left for a memory access before they are set again: they are
// all set again before the run's end, nothing reads them before, and where the run may be left for a
// memory access before that, no other instruction has set flags since, and the registers they are
// worked out from (flags_from) are as it left them.
bool Core::leaves_flags_to_settle(std::size_t i) const {
    const uint32_t regs = flags_from(ops_[i]);
    if (!regs) return false;
    unsigned pending = flags_set(ops_[i], true);
    bool other = false, changed = false;
    while (++i < ops_.size()) {
        const Op& o = ops_[i];
        if (fused(o)) return !(pending & ~fused_sets(o));
        if (!o.run || (flags_read(o) & pending)) return false;
        if (memory(o) && (other || changed)) return false;
        pending &= ~flags_set(o, false);
        if (!pending) return true;
        other = other || flags_set(o, true);
        changed = changed || (regs_written(o) & regs);
    }
    return false;
}

// A run left at `at` for a memory access: the flags that an instruction before it in the run left
// unset (marked so) worked out now, as it would have set them. Such an instruction is the last before
// `at` that sets flags, and ran in the run being left (it marked it).
void Core::settle_flags(const Op* at) {
    quiet_at_ = 0;
    for (const Op* k = at; k != ops_.data();) {
        --k;
        if (!k->run || fused(*k)) return;
        if (!flags_set(*k, true)) continue;
        if (k->h != marked_handlers_[k->kind]) return;
        const Op& o = *k;
        const uint32_t* r = r_.data();
        const uint32_t res = r[o.a], imm = o.imm;
        const auto logical = [&](uint32_t v) { set_nz(static_cast<int32_t>(v) < 0, v == 0); };
        switch (o.kind) {
        case kAddI8:
            return add_flags(res - imm, imm, false);
        case kSubI8:
            return add_flags(res + imm, ~imm, true);
        case kAddI3:
            return add_flags(o.a == o.b ? res - imm : r[o.b], imm, false);
        case kSubI3:
            return add_flags(o.a == o.b ? res + imm : r[o.b], ~imm, true);
        case kAddR: {
            uint32_t x = r[o.b], y = r[o.c];
            if (o.a == o.b)
                x = res - y;
            else if (o.a == o.c)
                y = res - x;
            return add_flags(x, y, false);
        }
        case kSubR: {
            uint32_t x = r[o.b], y = r[o.c];
            if (o.a == o.b && o.a == o.c)
                x = y = 0; // (x - x: the same flags whatever x was)
            else if (o.a == o.b)
                x = res + y;
            else if (o.a == o.c)
                y = x - res;
            return add_flags(x, ~y, true);
        }
        case kCmpI:
            return add_flags(res, ~imm, true);
        case kCmpR:
        case kCmpHi:
            return add_flags(res, ~r[o.b], true);
        case kCmn:
            return add_flags(res, r[o.b], false);
        case kRsb:
            return add_flags(~(o.a == o.b ? 0u - res : r[o.b]), 0, true);
        case kAdc:
            return add_flags(res - r[o.b] - flag_c(), r[o.b], flag_c());
        case kSbc:
            return add_flags(res - ~r[o.b] - flag_c(), ~r[o.b], flag_c());
        case kTst:
            return logical(res & r[o.b]);
        case kLslI:
            if (imm) set_c((r[o.b] >> (32 - imm)) & 1u);
            return logical(res);
        case kLsrI:
            set_c((r[o.b] >> (imm - 1)) & 1u);
            return logical(res);
        case kAsrI:
            set_c((static_cast<int32_t>(r[o.b]) >> (imm - 1)) & 1);
            return logical(res);
        default: // MOVS and the logical operations: N and Z from the result
            return logical(res);
        }
    }
}

void Core::add_flags(uint32_t x, uint32_t y, bool carry) {
    const uint64_t u = uint64_t{x} + y + carry;
    cv_ = u;
    vx_ = x;
    vy_ = y;
    nz_ = u;
}

// Decodes the run from the table's entry `i` (not decoded yet): its straight-line instructions, up to
// the first that is not (decoded too), an entry decoded before (the run goes on as that one's), or a
// breakpoint's or hook's undecoded entry. Each straight-line instruction gets its budget (Op::run: the
// cycles to the start of the run's last instruction, rem, and those less one an instruction, srem; a
// run longer than 255 cycles is cut, the instruction there executed alone) and its handler: the quiet
// one where no one can see the flags it sets before they are set again, or the one that marks the
// run where they are worked out when it is left for a memory access (settle_flags).
void Core::decode_run(std::size_t i) {
    const std::size_t last = ops_.size() - 1; // (the flash's last halfword: never decoded)
    std::size_t end = i;
    while (end < last && !marks_[end] && ops_[end].kind == kUndecoded && end - i < 256) {
        decode_entry(end);
        Op& o = ops_[end];
        if (!straight(o)) {
            with_handler(o);
            // A fused pair: its first instruction in the run too (the branch ends it).
            if (fused(o)) {
                o.run = 1u << 24;
                o.h = run_handlers_[o.kind];
                o.alone = handlers_[o.kind];
            }
            break;
        }
        o.ram_imm = o.imm - m_.ram_base; // (a run's loads and stores address RAM relative to its base)
        ++end;
    }
    unsigned rem = ops_[end].run >> 24, srem = ops_[end].run & 0xFFFFFFu, need = flags_needed(end);
    for (std::size_t k = end; k-- > i;) {
        Op& o = ops_[k];
        const unsigned c = straight_cycles(o);
        if (rem + c > 255) {
            with_handler(o);
            rem = srem = 0;
            need = kFlagsAll;
            continue;
        }
        rem += c;
        srem += c - 1;
        o.run = rem << 24 | srem;
        o.alone = handlers_[o.kind];
        const unsigned sets = flags_set(o, true);
        o.h = run_handlers_[o.kind];
        if (sets && !(sets & need))
            o.h = quiet_handlers_[o.kind];
        else if (sets && leaves_flags_to_settle(k))
            o.h = marked_handlers_[o.kind];
        need = memory(o) ? unsigned{kFlagsAll} : flags_read(o) | (need & ~flags_set(o, false));
    }
}

// A TST, CMP, LSL (immediate) or ADDS/SUBS (8-bit immediate) of the table at flash offset `off` followed by a
// B<cond> (neither at a breakpoint or hook, the branch's target in the table) becomes one entry for both. The
// branch keeps its own entry (a jump to it executes it alone), and the boundary between the two is kept: the
// fused handler stops after the first where the slice ends there.
void Core::fuse(Op& o, uint32_t off) {
    int alu = -1;
    if (o.kind == kTst) alu = kFuseTst;
    if (o.kind == kCmpR) alu = kFuseCmpR;
    if (o.kind == kCmpI) alu = kFuseCmpI;
    if (o.kind == kLslI && o.imm) alu = kFuseLslI; // (LSLS #0, a MOVS, leaves C: not fused)
    if (o.kind == kSubI8) alu = kFuseSubI8;
    if (o.kind == kAddI8) alu = kFuseAddI8;
    if (alu < 0 || off + 2u >= m_.flash_size - 2u || marks_[(off >> 1) + 1]) return;
    uint16_t hw;
    std::memcpy(&hw, m_.flash + off + 2, 2);
    const Op br = decode(hw, 0);
    const uint32_t pc_br = m_.flash_base + off + 2;
    if (br.kind < kBeq || br.kind > kBle ||
        pc_br + 4 + static_cast<uint32_t>(simm(br)) - m_.flash_base >= m_.flash_size - 2u)
        return;
    uint8_t load_at = 0;
    if (poll_loop(pc_br, pc_br + 4 + static_cast<uint32_t>(simm(br)), load_at)) return; // (its branch alone)
    Op f;
    f.kind = static_cast<uint8_t>(kFused + 14 * alu + (br.kind - kBeq));
    f.a = o.a;
    f.b = alu == kFuseCmpI || alu == kFuseSubI8 || alu == kFuseAddI8 ? static_cast<uint8_t>(o.imm) : o.b;
    f.c = alu == kFuseLslI ? static_cast<uint8_t>(o.imm) : 0;
    f.imm = entry_step(simm(br));
    o = f;
}

// A branch of the table by `off` bytes (from its address + 4): the step to the target's entry, in bytes.
uint32_t Core::entry_step(int32_t off) {
    return static_cast<uint32_t>(((off + 4) >> 1) * static_cast<int32_t>(sizeof(Op)));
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
// exception comes. Its instructions, the branch included (0: not an idle loop).
uint8_t Core::idle_loop(uint32_t pc, uint32_t target) const {
    if (target > pc || pc - target > 16) return 0;
    for (uint32_t a = target; a < pc; a += 2) {
        uint16_t hw;
        if (!peek(a, reinterpret_cast<uint8_t*>(&hw), 2) || (hw != 0xBF00u && hw != 0x46C0u)) return 0;
    }
    return static_cast<uint8_t>(1 + (pc - target) / 2);
}

namespace {

// The registers an instruction of a poll loop reads (see poll_loop).
uint32_t regs_read(const Core::Op& o) {
    const uint32_t a = 1u << o.a, b = 1u << o.b, c = 1u << o.c;
    switch (o.kind) {
    case kMovI:
    case kNop:
        return 0;
    case kLslI:
    case kLsrI:
    case kAsrI:
    case kAddI3:
    case kSubI3:
    case kRsb:
    case kMvn:
    case kSxth:
    case kSxtb:
    case kUxth:
    case kUxtb:
    case kRev:
    case kRev16:
    case kRevsh:
    case kLdrI:
    case kLdrbI:
    case kLdrhI:
        return b;
    case kAddR:
    case kSubR:
    case kLdrR:
    case kLdrbR:
    case kLdrhR:
        return b | c;
    case kCmpI:
    case kAddI8:
    case kSubI8:
        return a;
    default: // the other data processing of two low registers: Rdn and Rm
        return a | b;
    }
}

// The flags (Flags) B<cond>'s condition reads.
unsigned cond_reads(unsigned cond) {
    static constexpr uint8_t kReads[14] = {kFlagZ,
                                           kFlagZ,
                                           kFlagC,
                                           kFlagC,
                                           kFlagN,
                                           kFlagN,
                                           kFlagV,
                                           kFlagV,
                                           kFlagC | kFlagZ,
                                           kFlagC | kFlagZ,
                                           kFlagN | kFlagV,
                                           kFlagN | kFlagV,
                                           kFlagN | kFlagZ | kFlagV,
                                           kFlagN | kFlagZ | kFlagV};
    return kReads[cond];
}

} // namespace

// A B<cond> at `pc` back to `target` that closes a poll loop: up to 7 16-bit instructions before it,
// one of them a load (LDR, LDRH, LDRB with an immediate or register offset), the others data processing
// on r0-r7; none reads a register or flag that the loop may write before the pass has written it (so a
// pass leaves the same registers and flags whatever the one before left, given the same value loaded).
// Its instructions, the branch included (0: not a poll loop), and the load's place among them.
uint8_t Core::poll_loop(uint32_t pc, uint32_t target, uint8_t& load_at) const {
    if (target >= pc || pc - target > 14) return 0;
    const unsigned n = (pc - target) / 2;
    std::array<Op, 7> body;
    int load = -1;
    uint32_t may_write = 0; // registers as bits 0-15, flags from bit 16
    for (unsigned i = 0; i < n; ++i) {
        uint16_t hw;
        if (!peek(target + 2 * i, reinterpret_cast<uint8_t*>(&hw), 2) || (hw >> 11) >= 0x1Du) return 0;
        const Op o = decode(hw, 0);
        const bool is_load = o.kind == kLdrI || o.kind == kLdrbI || o.kind == kLdrhI || o.kind == kLdrR ||
                             o.kind == kLdrbR || o.kind == kLdrhR;
        if (is_load) {
            if (load >= 0) return 0;
            load = static_cast<int>(i);
        } else if (!((o.kind >= kLslI && o.kind <= kMvn) || (o.kind >= kSxth && o.kind <= kUxtb) ||
                     (o.kind >= kRev && o.kind <= kRevsh) || o.kind == kNop)) {
            return 0;
        }
        body[i] = o;
        may_write |= regs_written(o) | flags_set(o, true) << 16;
    }
    if (load < 0) return 0;
    uint32_t written = 0; // what the pass has surely written so far
    for (unsigned i = 0; i < n; ++i) {
        const Op& o = body[i];
        if ((regs_read(o) | flags_read(o) << 16) & may_write & ~written) return 0;
        written |= regs_written(o) | flags_set(o, false) << 16;
    }
    uint16_t hw;
    if (!peek(pc, reinterpret_cast<uint8_t*>(&hw), 2)) return 0;
    const Op br = decode(hw, 0);
    if (br.kind < kBeq || br.kind > kBle || (cond_reads(br.kind - kBeq) << 16 & may_write & ~written))
        return 0;
    load_at = static_cast<uint8_t>(load);
    return static_cast<uint8_t>(n + 1);
}

// Whether a breakpoint or a code hook lies on an instruction in [from, to] (an idle loop whose passes
// must then be executed, each of them checked).
bool Core::loop_marked(uint32_t from, uint32_t to) const {
    for (uint32_t a = from; a <= to; a += 2) {
        if (const uint8_t* p = flash_at(a, 2)) {
            if (marks_[static_cast<std::size_t>(p - m_.flash) / 2]) return true;
        } else if (std::find(far_breaks_.begin(), far_breaks_.end(), a) != far_breaks_.end() ||
                   std::find(far_hooks_.begin(), far_hooks_.end(), a) != far_hooks_.end()) {
            return true;
        }
    }
    return false;
}

// A sleeping core at a boundary: whether it wakes (and is then awake). WFI wakes for an exception that
// would pre-empt with PRIMASK clear (taken only if PRIMASK is); WFE for one that pre-empts, PRIMASK
// considered (WFE's other wake-up event, the event register, is looked at when it executes).
bool Core::woken() {
    const bool wake = sleep_ == Asleep::Wfi ? ctl_.wake(cycles_) : ctl_.pending(cycles_) != 0;
    if (wake) sleep_ = Asleep::No;
    return wake;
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
    if (frame_watched(frame, 32) && on_watched_store) [[unlikely]]
        on_watched_store(c0);
    std::memcpy(m_.ram + (frame - m_.ram_base), words, 32);
    r_[13] = frame;
    r_[14] = ipsr_ ? 0xFFFFFFF1u : (spsel_ ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    // Late arrival: an interrupt is asked again when the frame is stacked (a synchronous exception
    // is taken as it is).
    if (async) {
        const int late = ctl_.pending(c0 + 12);
        if (late && ctl_.priority(late) < ctl_.priority(exc)) exc = late;
    }
    // The vector read from flash and the handler's first fetch wait.
    cycles_ = c0 + kEntryCycles + flash_ws_ + fetch_ws(vector(exc) & ~1u);
    exception_taken(exc);
    if (on_exception_entry) on_exception_entry(exc, frame);
}

uint32_t Core::vector(int exc) const {
    uint32_t v = 0;
    if (const uint8_t* p =
            flash_at((m_.flash_at_zero ? 0u : m_.flash_base) + 4u * static_cast<uint32_t>(exc), 4))
        std::memcpy(&v, p, 4);
    return v;
}

// (Entry and return set the event register, as a WFE wake-up event.)
void Core::exception_taken(int exc) {
    const uint32_t vector = this->vector(exc);
    ctl_.entered(exc);
    ++exceptions_;
    ++nested_;
    ipsr_ = exc;
    set_sp_select(false); // handlers run on the main stack
    t_ = vector & 1u;
    pc_ = vector & ~1u;
    sleep_ = Asleep::No;
    event_ = true;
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
        cycles_ = c0 + kTailChainCycles + flash_ws_ + fetch_ws(vector(next) & ~1u);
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
    if (to_thread && ipsr_ != 0) ipsr_ = 0;       // a corrupt frame: thread mode is what EXC_RETURN says
    cycles_ = c0 + kReturnCycles + fetch_ws(pc_); // the fetch at the return address
    event_ = true;
    if (on_exception_return) on_exception_return(exc);
}

// ---- execution ----------------------------------------------------------------------------------------

// (The interpreter itself is in core_run.h.)
RunResult Core::run(uint64_t limit) {
    return run_on(bus_, limit);
}

} // namespace emu::cm0
