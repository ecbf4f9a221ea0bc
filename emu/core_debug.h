// The debug interface of a CPU backend's core, as the debugger's target (app/chip_debug.h) uses it:
// registers, the debugger's view of RAM and flash, break and watch points checked by the core, runs
// that stop at them, single steps. Each backend hands one out (ChipCpu::make_debug).
#pragma once
#include <cstddef>
#include <cstdint>

#include <memory>

#include "sim/machine/time.h"

namespace emu {

// Why a debug run or step ended.
struct DebugStop {
    enum class Kind : uint8_t { None, Break, Watch, ReadWatch, AccessWatch, Stepped };
    Kind kind = Kind::None;
    uint32_t addr = 0; // the data address of a watchpoint hit
};

class CoreDebug {
  public:
    virtual ~CoreDebug() = default;

    // Registers in the debugger's numbering: r0-r12, sp, lr, pc, xpsr, msp, psp, primask, control.
    virtual uint32_t debug_reg(int n) const = 0;
    virtual bool set_debug_reg(int n, uint32_t value) = 0;
    // RAM and flash as the debugger sees them; false outside both.
    virtual bool debug_read(uint32_t addr, uint8_t* out, std::size_t len) const = 0;
    // Debugger writes to flash or RAM (code decoded from the range is dropped); false outside both.
    virtual bool debug_write(uint32_t addr, const uint8_t* data, std::size_t len) = 0;
    // Breakpoints stop before the instruction at their address runs; the flash is not changed.
    virtual void set_breakpoint(uint32_t addr, bool on) = 0;
    // Watchpoints on RAM; false for a range outside RAM, or a point to remove that is not set.
    virtual bool set_watchpoint(uint32_t addr, uint32_t len, bool reads, bool writes, bool on) = 0;
    virtual void clear_points() = 0;
    // A run to `until` with the points checked. `resuming`: a breakpoint at the pc does not stop the
    // first instruction.
    virtual DebugStop debug_run(sim::Tick until, bool resuming) = 0;
    // One instruction; exceptions that are due stay pending until the next run (as a probe masks
    // interrupts while it steps).
    virtual DebugStop debug_step() = 0;
    // The board runs on to `until` while the core stays halted (no instruction, no exception taken:
    // what falls due meanwhile is pending at the next run or step).
    virtual void debug_idle(sim::Tick until) = 0;
    // Takes the exception that is due now, if any, without executing an instruction: the core then stands
    // at its handler's first instruction. False when none is due.
    virtual bool debug_take_exception() = 0;
};

} // namespace emu
