// Our own core's debug interface, as the GDB target uses it.
#include <algorithm>
#include <vector>

#include "emu/cm0_cpu.h"

namespace emu {

namespace {

bool in_ram(uint32_t a, std::size_t len) {
    return a >= kRamBase && uint64_t{a} + len <= uint64_t{kRamBase} + kRamSize;
}
bool in_flash(uint32_t a, std::size_t len) {
    return a >= kFlashBase && uint64_t{a} + len <= uint64_t{kFlashBase} + kFlashSize;
}

// Our own core: its debug interface (halt, step, points checked by the core) as the GDB target wants
// it. The core stops for the debugger inside a run; the backend then ends the run with time standing
// at that instruction.
class Cm0Debug final : public CoreDebug {
  public:
    explicit Cm0Debug(Cm0Cpu& cpu) : cpu_(cpu), core_(cpu.core()) { core_.set_debugger(true); }
    ~Cm0Debug() override {
        clear_points();
        core_.set_debugger(false);
        if (core_.halted() && !core_.locked_up()) core_.resume();
    }
    Cm0Debug(const Cm0Debug&) = delete;
    Cm0Debug& operator=(const Cm0Debug&) = delete;

    uint32_t debug_reg(int n) const override { return n >= 0 && n <= cm0::Control ? core_.reg(n) : 0; }
    bool set_debug_reg(int n, uint32_t v) override {
        if (n < 0 || n > cm0::Control) return false;
        if (n == cm0::Control && (v & ~3u)) return false;
        core_.set_reg(n, v);
        return true;
    }
    bool debug_read(uint32_t a, uint8_t* out, std::size_t len) const override {
        if (!in_ram(a, len) && !in_flash(a, len)) return false;
        return core_.peek(a, out, static_cast<uint32_t>(len));
    }
    bool debug_write(uint32_t a, const uint8_t* data, std::size_t len) override {
        if (!in_ram(a, len) && !in_flash(a, len)) return false;
        return core_.poke(a, data, static_cast<uint32_t>(len));
    }
    void set_breakpoint(uint32_t a, bool on) override {
        a &= ~1u;
        const auto it = std::find(breaks_.begin(), breaks_.end(), a);
        if (on && it == breaks_.end()) {
            core_.add_breakpoint(a);
            breaks_.push_back(a);
        } else if (!on && it != breaks_.end()) {
            core_.remove_breakpoint(a);
            breaks_.erase(it);
        }
    }
    bool set_watchpoint(uint32_t a, uint32_t len, bool reads, bool writes, bool on) override {
        if (len == 0 || !in_ram(a, len)) return false;
        const cm0::WatchKind kind = reads && writes ? cm0::WatchKind::Access
                                    : writes        ? cm0::WatchKind::Write
                                                    : cm0::WatchKind::Read;
        const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
            return w.addr == a && w.len == len && w.kind == kind;
        });
        if (on) {
            core_.add_watchpoint(a, len, kind);
            watches_.push_back(Watch{a, len, kind});
            return true;
        }
        if (it == watches_.end()) return false;
        core_.remove_watchpoint(a, len, kind);
        watches_.erase(it);
        return true;
    }
    void clear_points() override {
        for (const uint32_t a : breaks_)
            core_.remove_breakpoint(a);
        breaks_.clear();
        for (const Watch& w : watches_)
            core_.remove_watchpoint(w.addr, w.len, w.kind);
        watches_.clear();
    }
    DebugStop debug_run(sim::Tick until, bool) override {
        // From a stop (a breakpoint at the pc is passed once by the core's resume).
        if (core_.halted() && !core_.locked_up()) core_.resume();
        cpu_.run_to(until);
        return stop();
    }
    DebugStop debug_step() override {
        if (core_.locked_up()) return {DebugStop::Kind::Stepped, 0};
        cpu_.hold_interrupts(true);
        core_.step();
        cpu_.run_to(cpu_.now() + sim::kTicksPerSecond); // ends at the step's stop
        cpu_.hold_interrupts(false);
        const DebugStop s = stop();
        return s.kind == DebugStop::Kind::None ? DebugStop{DebugStop::Kind::Stepped, 0} : s;
    }

    void debug_idle(sim::Tick until) override { cpu_.idle_to(until); }
    bool debug_take_exception() override {
        if (core_.locked_up() || cpu_.board().machine().system().exception_to_take() == 0) return false;
        // A step with interrupts let through: the exception is taken at its start, and the core stops at
        // the handler's first instruction.
        const int depth = cpu_.exception_depth();
        core_.step();
        cpu_.run_to(cpu_.now() + sim::kTicksPerSecond);
        return cpu_.exception_depth() > depth;
    }

  private:
    struct Watch {
        uint32_t addr, len;
        cm0::WatchKind kind;
    };
    DebugStop stop() const {
        if (!core_.halted() || core_.locked_up()) return {};
        const cm0::StopInfo& s = core_.stop();
        switch (s.kind) {
        case cm0::StopKind::Breakpoint:
        case cm0::StopKind::Bkpt:
            return {DebugStop::Kind::Break, 0};
        case cm0::StopKind::Step:
            return {DebugStop::Kind::Stepped, 0};
        case cm0::StopKind::Watchpoint: {
            // The kind the debugger asked for at that address: an access watch reports as one.
            for (const Watch& w : watches_)
                if (s.data_addr - w.addr < w.len && w.kind == cm0::WatchKind::Access)
                    return {DebugStop::Kind::AccessWatch, s.data_addr};
            return {s.write ? DebugStop::Kind::Watch : DebugStop::Kind::ReadWatch, s.data_addr};
        }
        default:
            return {};
        }
    }

    Cm0Cpu& cpu_;
    cm0::Core& core_;
    std::vector<uint32_t> breaks_;
    std::vector<Watch> watches_;
};

} // namespace

std::unique_ptr<CoreDebug> Cm0Cpu::make_debug() {
    return std::make_unique<Cm0Debug>(*this);
}

} // namespace emu
