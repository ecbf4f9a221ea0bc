// What the GDB server needs of the machine it debugs: a Cortex-M0 core with its memories, halted or run
// in virtual time. The server is the only caller; the machine stands still between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gdb {

// Registers in the order of the target description (and of the g packet): r0-r12, sp, lr, pc, xpsr,
// then msp, psp, primask, control.
enum Register : int {
    kR0 = 0,
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp = 17,
    kPsp = 18,
    kPrimask = 19,
    kControl = 20,
    kRegisterCount = 21,
};

// Z/z packet types.
enum class PointKind : uint8_t { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };

// Why the core stopped.
struct Stop {
    enum class Kind : uint8_t {
        None,          // run(): the time asked for was reached
        Halted,        // halted by the debugger's side: at power-on (reset vector), after a reset
        Interrupted,   // the debugger's interrupt byte
        Stepped,       // one instruction done
        SoftwareBreak, // a Z0 breakpoint at the pc, before its instruction
        HardwareBreak, // a Z1 breakpoint
        Watch,         // a Z2 watchpoint: a write, `addr` the address written
        ReadWatch,     // Z3: a read
        AccessWatch,   // Z4: a read or a write
        Fatal,         // the firmware's fatal stop (`why` says which, `signal` the signal to report)
    };
    Kind kind = Kind::None;
    uint32_t addr = 0;
    int signal = 0;
    std::string why;
};

class Target {
  public:
    virtual ~Target() = default;

    virtual uint32_t read_register(int n) = 0;
    // False for a register that cannot take the value.
    virtual bool write_register(int n, uint32_t value) = 0;
    // Memory as the debugger sees it: no side effects, no time. Reads up to `len` bytes at `addr` into
    // `out` and returns how many could be read from the start (0: the address is not decoded).
    virtual std::size_t read_memory(uint32_t addr, uint8_t* out, std::size_t len) = 0;
    // False when any byte of the range cannot be written.
    virtual bool write_memory(uint32_t addr, const uint8_t* data, std::size_t len) = 0;
    // False for a kind or length the target does not support (the debugger falls back or says so).
    virtual bool insert_point(PointKind kind, uint32_t addr, uint32_t len) = 0;
    virtual bool remove_point(PointKind kind, uint32_t addr, uint32_t len) = 0;
    // Removes every break and watch point (the debugger went away without removing them).
    virtual void clear_points() = 0;

    // Executes one instruction (taking an exception that is due first, as the core would).
    virtual Stop step() = 0;
    // Runs until virtual time `until` (Kind::None) or a stop. `resuming`: the first run after a stop,
    // when a breakpoint at the pc does not stop it again (its instruction runs). A watchpoint stops the
    // core before the accessing instruction, with the memory unchanged (gdb steps over it itself, as
    // on ARM it expects). A fatal stop is reported once, when the firmware enters it; later calls run
    // on (the core spins in it, time goes on).
    virtual Stop run(uint64_t until, bool resuming) = 0;
    // Virtual time.
    virtual uint64_t now() const = 0;
    // A monitor command (qRcmd): its output, a line or more.
    virtual std::string monitor(std::string_view command) = 0;

    // Power-on again (gdb's `run` in extended-remote mode): the core halted at the reset vector, flash as
    // the debugger left it. False when the target cannot restart now.
    virtual bool restart() { return false; }
    // What a monitor command asked of the run, collected once after it: nothing, the core to run without
    // the debugger waiting for a stop (OpenOCD's `resume`, `reset run`), or to halt.
    enum class RunRequest : uint8_t { None, Run, Halt };
    virtual RunRequest take_run_request() { return RunRequest::None; }
    // The pc, for range stepping (the server steps while it stays in the range).
    virtual uint32_t pc() { return read_register(kPc); }
};

} // namespace gdb
