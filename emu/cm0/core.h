// An ARMv6-M (Cortex-M0) core: an interpreter over instructions decoded once, with the exception
// model, the Cortex-M0's cycle counts and a debug interface built in.
//
// The core knows nothing of the board. It reaches flash and RAM directly as host buffers (flash is
// read-only to it, and also seen at address 0 as on the chip booting from main flash); every other
// address goes through a Bus, which may answer "no device here" (a bus fault). Which exception to
// take, and when, is asked of an ExceptionController (the board's NVIC and system block).
//
// Time is counted in core cycles (cycles()). Every bus access is made at its own cycle within its
// instruction: the i-th transfer of an instruction starting at cycle c happens at cycle c + 1 + i.
// run(limit) executes instructions until the cycle count reaches `limit` (checked at instruction
// boundaries), the core stops for the debugger, sleeps (WFI/WFE), or locks up. A load or store multiple
// (LDM, STM, PUSH, POP) that a takeable interrupt pends during is abandoned for it at that cycle and
// restarted after the return; the core asks the controller at each of its transfers at or past the
// limit. An idle loop (a branch back over nothing but NOPs) runs to the limit at once: its whole
// passes are counted without being executed, the rest as executed. A poll loop (a short branch back
// whose only memory access is one load, from RAM or a device register that can say how long its value
// holds, and whose passes leave the same registers while the value is the same) is taken on by whole
// passes likewise, up to where the value may change, each pass's read counted by the bus.
//
// Debug interface (for a GDB server). Breakpoints cost nothing elsewhere: the instruction at a
// breakpoint stays undecoded in the decoded-instruction table, so only its own execution is checked;
// a step is one flag test per instruction, a watchpoint one per RAM access.
//   halt()                 asks the core to stop at the next instruction boundary (StopKind::Halt)
//   resume()               leaves the halted state; the next run() executes again
//   step()                 resumes for exactly one instruction, then stops (StopKind::Step); an
//                          exception taken meanwhile stops at the handler's first instruction
//   halted(), stop()       whether the core is stopped for the debugger, and why (StopInfo)
//   reg(i), set_reg(i, v)  r0-r15 (r13 is the SP in use, r15 the address of the next instruction),
//                          and Reg::Xpsr, Msp, Psp, Primask, Control
//   peek(a, buf, n)        reads memory without side effects (peripherals through Bus::peek)
//   poke(a, buf, n)        the debugger's write: RAM and flash (flash re-decoded), peripherals by Bus
//   add_breakpoint(a), remove_breakpoint(a)
//                          stop before executing the instruction at `a` (StopKind::Breakpoint);
//                          checked by the core, the code is not patched
//   add_watchpoint(a, len, kind), remove_watchpoint(a, len, kind)
//                          RAM bytes [a, a+len) on read, write or either: the access completes, the
//                          instruction finishes, and the core stops after it (StopKind::Watchpoint,
//                          with the data address and whether it was a write); hit by an exception's
//                          stacking, at the handler's first instruction
//   set_debugger(on)       with a debugger attached BKPT halts (StopKind::Bkpt, pc at the BKPT);
//                          without one it is a HardFault as on the chip
// Faults stop the core for the debugger only when it asks (set_stop_on_fault); lock-up always stops
// it (StopKind::Lockup).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu::cm0 {

// Everything that is neither flash nor RAM: the peripherals and the system control space.
class Bus {
  public:
    virtual ~Bus() = default;
    // A read or write of `size` bytes (1, 2 or 4; aligned) at core cycle `cycle`. false: no device
    // answers at this address (a bus fault).
    virtual bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) = 0;
    virtual bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) = 0;
    // The debugger's read: no side effects. false: not readable so.
    virtual bool peek(uint32_t, unsigned, uint32_t&) { return false; }
    // The debugger's write (off the core's run; by default an ordinary write).
    virtual bool poke(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
        return write(addr, size, value, cycle);
    }
    // For a poll loop (see run_on): the first cycle after `cycle` at which a read of the register at
    // `addr` may give another value than the read just made at `cycle`, were nothing written meanwhile
    // (`cycle` itself: not known, every read is made).
    virtual uint64_t steady_until(uint32_t, unsigned, uint64_t cycle) { return cycle; }
    // `n` reads of that register, at `first` and every `period` cycles after, taken as made: each
    // counted as an access, each giving the value steady_until() promised.
    virtual void repeat_reads(uint32_t, unsigned, uint64_t, uint64_t, uint64_t) {}
};

// The NVIC and the system handler priorities, as the board models them.
class ExceptionController {
  public:
    virtual ~ExceptionController() = default;
    // The exception the core must take now (0: none): the most urgent pending one that pre-empts the
    // current execution priority, PRIMASK considered. `cycle` is the core's time of the question.
    virtual int pending(uint64_t cycle) = 0;
    // Whether an exception is pending that would pre-empt the current execution priority if PRIMASK
    // were clear (what wakes WFI; PRIMASK set, WFI returns without it being taken).
    virtual bool wake(uint64_t cycle) = 0;
    // The priority of exception `exc` (-2 NMI, -1 HardFault, 0..3 configurable; lower is more urgent)
    // and the current execution priority (4 in thread mode with nothing active; PRIMASK not included).
    virtual int priority(int exc) = 0;
    virtual int execution_priority() = 0;
    // The core took `exc` (it is active and no longer pending) / returned from the active `exc`.
    virtual void entered(int exc) = 0;
    virtual void returned(int exc) = 0;
    virtual void primask_changed(bool masked) = 0;
};

struct MemoryMap {
    uint8_t* flash = nullptr;
    uint32_t flash_base = 0x08000000u, flash_size = 0;
    uint8_t* ram = nullptr;
    uint32_t ram_base = 0x20000000u, ram_size = 0;
    bool flash_at_zero = true; // flash also mapped at 0 (boot from main flash)
};

enum class StopKind : uint8_t { None, Halt, Step, Breakpoint, Watchpoint, Bkpt, Fault, Lockup };
enum class WatchKind : uint8_t { Read = 1, Write = 2, Access = 3 };

struct StopInfo {
    StopKind kind = StopKind::None;
    uint32_t pc = 0;        // the instruction the core stopped before
    uint32_t data_addr = 0; // Watchpoint: the address accessed
    bool write = false;     // Watchpoint: it was a write
};

// A bus type's answer for one of its common accesses (see Core::run_on): left to the general path,
// made without a call out of line, made with one (through `out`: the limit may have moved), or a bus
// fault.
enum class HotAccess : uint8_t { Miss, Done, Called, Fault };

enum class RunResult : uint8_t {
    Limit,   // the cycle limit was reached (or the caller asked for a return with end_slice())
    Sleep,   // WFI/WFE with nothing to wake it (or an idle loop with no limit in reach): nothing happens
             // until an event
    Stopped, // halted for the debugger (stop() says why)
    Lockup,  // the core has locked up (a fault at a priority where it cannot be taken)
};

// Why the core took a HardFault (for messages).
enum class FaultCause : uint8_t {
    None,
    Undefined,     // UDF or an encoding ARMv6-M does not have
    InvalidState,  // execution with the Thumb bit clear
    Unaligned,     // an unaligned load or store
    BusFault,      // no device at a data address
    FetchFault,    // an instruction fetch from an address with no memory, or execute-never
    Breakpoint,    // BKPT without a debugger
    SvcEscalated,  // SVC at or above SVCall's priority (or with PRIMASK set)
    ExcReturn,     // an invalid EXC_RETURN value
    StackingFault, // exception entry or return could not reach the stack
};
const char* fault_text(FaultCause c);

enum Reg : int { Sp = 13, Lr = 14, Pc = 15, Xpsr = 16, Msp = 17, Psp = 18, Primask = 19, Control = 20 };

class Core {
  public:
    Core(const MemoryMap& map, Bus& bus, ExceptionController& ctl);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Reset: registers cleared, SP and PC from the vector table at address 0 (flash).
    void reset();

    RunResult run(uint64_t limit);
    // run() with the accesses to `bus` (the core's own Bus, seen as its final type B, which has Bus's
    // read and write): a backend calls it from a file that includes emu/cm0/core_run.h, so that its
    // common accesses are compiled into the loop. A core is best run on one bus type: a change re-sets
    // the handler of every decoded entry.
    //
    // A B that declares kHotAccesses also has
    //   HotAccess hot_read(addr, size, value&, cycle, out), hot_write(addr, size, value, cycle, out)
    // which the core calls for every access outside RAM first: Miss leaves the access to the general path
    // (B's read or write if it is a device's); Done, Called and Fault are the access made (a read that
    // answers Done or Called has set `value`). Anything such an access calls out of line (that may ask pc(),
    // or move the limit) it calls as out(f), f returning what read or write would (false: a bus fault), and
    // then answers Called (or Fault): Done says that nothing was called, so that the core does not look at
    // the limit again. Neither these nor a read may change what the core has decoded (set_flash_wait_states,
    // breakpoints, hooks, poke): the run of straight-line instructions the access is made from goes on after
    // it (a write other than these is made out of the run).
    template <class B> RunResult run_on(B& bus, uint64_t limit);
    // Makes run() return at the next instruction boundary (the caller's state changed: a new event or
    // deadline, a pending exception).
    void end_slice() { set_limit(0); }
    void set_limit(uint64_t limit) {
        limit_ = limit;
        limit_moved_ = true;
    }
    void lower_limit(uint64_t limit) {
        if (limit < limit_) set_limit(limit);
    }
    uint64_t limit() const { return limit_; }
    uint64_t cycles() const { return cycles_; }
    // Cycles the caller let pass without executing (a sleep), counted into cycles().
    void skip_cycles(uint64_t n) { cycles_ += n; }
    uint64_t instructions() const { return instructions_; }
    // The passes of poll loops counted rather than executed since power-on (see run_on).
    uint64_t polled_passes() const { return polled_passes_; }
    uint64_t exceptions_taken() const { return exceptions_; }

    // Flash wait states (FLASH_ACR LATENCY with the prefetch buffer on): a taken branch into flash, and a
    // data read from flash, cost this many more cycles each (code and data in RAM do not wait).
    void set_flash_wait_states(unsigned ws) {
        if (ws != flash_ws_) undecode_all(); // (a literal load's wait state is in the runs' budgets)
        flash_ws_ = ws;
        jump_cycles_ = 3 + ws;
        jump_pack_ = (uint64_t{3 + ws} << 24) + 2 + ws;
    }

    // ---- state ----
    uint32_t reg(int i) const;
    void set_reg(int i, uint32_t v);
    // (During a bus access the interpreter has not written pc_ back: it is worked out from the entry.)
    uint32_t pc() const {
        return at_op_ ? static_cast<uint32_t>((uint64_t{reinterpret_cast<uintptr_t>(at_op_)} - bias_) >>
                                              kOpShift)
                      : pc_;
    }
    uint32_t xpsr() const;
    bool primask() const { return primask_; }
    int ipsr() const { return ipsr_; }
    bool locked_up() const { return locked_up_; }
    bool sleeping() const { return sleep_ != Asleep::No; }
    // The last fault (what a HardFault was taken for, or what locked the core up), and for a lock-up
    // what could not be done (StackingFault: the entry's frame; else the fault in the handler).
    FaultCause last_fault() const { return last_fault_; }
    FaultCause lockup_cause() const { return lockup_cause_; }
    uint32_t lockup_addr() const { return lockup_addr_; }
    uint32_t last_fault_pc() const { return last_fault_pc_; }
    uint32_t last_fault_addr() const { return last_fault_addr_; }
    // Called at each HardFault entry and at lock-up (for messages).
    std::function<void(FaultCause, uint32_t pc, uint32_t addr, bool lockup)> on_fault;
    // Called after every exception entry (exc, frame address; a tail-chained entry gives the frame it
    // shares) and after every return (exc, unstacking done), for measurements. entry_start() is the
    // cycle the latest entry began at.
    std::function<void(int exc, uint32_t frame)> on_exception_entry;
    std::function<void(int exc)> on_exception_return;
    uint64_t entry_start() const { return entry_start_; }

    // ---- watched stores: RAM [addr, addr + len), rounded out to whole words (len 0: none), that a
    // reader outside the core takes late (the board's deferred DAC stream). Before every store there
    // on_watched_store(cycle) is called, `cycle` being what the reader must have caught up to first: the
    // start of the store's instruction, or a store multiple's transfer's own cycle (where an interrupt
    // check would have brought the board to that transfer), or an exception entry's start for its
    // stacking. A call may lower the limit. ----
    void set_store_watch(uint32_t addr, uint32_t len);
    std::function<void(uint64_t cycle)> on_watched_store;

    // ---- code hooks (measurement): `fn(pc)` is called before the instruction at a hooked address ----
    void set_code_hook(uint32_t addr, bool on);
    std::function<void(uint32_t pc)> on_code_hook;

    // ---- debug interface (see the top of this file) ----
    void halt();
    void resume();
    void step();
    bool halted() const { return halted_; }
    const StopInfo& stop() const { return stop_; }
    bool peek(uint32_t addr, uint8_t* buf, uint32_t len) const;
    bool poke(uint32_t addr, const uint8_t* buf, uint32_t len);
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    void add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void set_debugger(bool attached) { debugger_ = attached; }
    void set_stop_on_fault(bool on) { stop_on_fault_ = on; }

    // The decoded form of one instruction; `h` is the interpreter's handler for it (set when the entry
    // is decoded, so that the dispatch is a single indirect jump). In the decoded table, `run` is the
    // budget of a straight-line instruction's run (see run_on): the cycles from its start to the start
    // of the last instruction of its run, times 2^24, plus those cycles less one for each instruction
    // (0 for an instruction that ends a run, and any other entry); `ram_imm` is a load's or store's
    // immediate less RAM's base. 32 bytes whatever a pointer's size: pc is worked out from an
    // entry's address (kOpShift).
    struct alignas(32) Op {
        const void* h = nullptr;
        const void* alone = nullptr; // (a straight-line instruction of the table: its handler alone)
        uint32_t run = 0;
        uint32_t imm = 0;
        uint32_t ram_imm = 0;
        uint8_t kind = 0;
        uint8_t a = 0, b = 0, c = 0;
    };
    static_assert(sizeof(Op) == 32);
    static constexpr unsigned kOpShift = 4; // an entry per halfword: pc = (entry - bias) >> kOpShift
    static Op decode(uint16_t hw, uint16_t hw2);
    // Whether the encoding is an ARMv6-M instruction (UDF itself counts as undefined).
    static bool defined(uint16_t hw, uint16_t hw2);

  private:
    struct Fault {
        FaultCause cause;
        uint32_t addr;
    };
    enum DebugFlag : uint8_t { kBreak = 1, kWatch = 2, kStep = 4, kHaltReq = 8, kHook = 16 };

    const Op& fetch();
    bool debug_check();
    void take_fault(const Fault& f);
    void lockup(FaultCause cause, uint32_t addr);
    void enter_exception(int exc, uint32_t return_addr, bool async);
    void exception_taken(int exc);
    void exception_return(uint32_t exc_return);
    void write_primask(bool masked);
    void write_control(uint32_t v);
    void set_sp_select(bool psp);
    uint8_t idle_loop(uint32_t pc, uint32_t target) const;
    uint8_t poll_loop(uint32_t pc, uint32_t target, uint8_t& load_at) const;
    template <class B> uint64_t poll_passes(B& bus, unsigned n, unsigned load_at);
    bool loop_marked(uint32_t from, uint32_t to) const;
    bool woken();
    // The wait state of a fetch at `addr` (the first of a taken branch): flash's, none from RAM.
    unsigned fetch_ws(uint32_t addr) const { return flash_at(addr, 2) ? flash_ws_ : 0u; }
    uint32_t vector(int exc) const;

    uint32_t load(uint32_t addr, unsigned size, int k);
    void store(uint32_t addr, unsigned size, uint32_t v, int k);
    uint32_t load_slow(uint32_t addr, unsigned size, int k);
    void store_slow(uint32_t addr, unsigned size, uint32_t v, int k);
    void watch_hit(uint32_t addr, unsigned size, bool write);
    const uint8_t* flash_at(uint32_t addr, unsigned size) const;
    // An aligned access at or above devices_from_ (above every memory) goes straight to the bus.
    uint32_t device_load(uint32_t addr, unsigned size, uint64_t cycle);
    void device_store(uint32_t addr, unsigned size, uint32_t v, uint64_t cycle);

    MemoryMap m_;
    uint64_t devices_from_ = 0;
    Bus& bus_;
    ExceptionController& ctl_;

    std::array<uint32_t, 16> r_{};
    uint32_t pc_ = 0;
    // The interpreter's entry and the bias that gives its address (see run()); at_op_ is set during a
    // bus access only.
    const struct Op* at_op_ = nullptr;
    uint64_t bias_ = 0;     // (64 bits on any host: pc times 16 for code in RAM does not fit 32)
    uint32_t other_sp_ = 0; // the stack pointer not in use (PSP or MSP)
    // N and Z as the last result: Z is its low word being zero, N its bit 31 (an addition's 33-bit
    // sum, carry included, is stored as it is; bit 63 flips N, so that set_nz() makes any combination,
    // as MSR and an exception return may).
    uint64_t nz_ = 1;
    // C and V as the last flag-setting addition left them: C is bit 32 of cv_ (the 33-bit sum), V the
    // sign overflow of the addition of vx_ and vy_ giving the low word of cv_, worked out only when
    // asked. A shift or a write of the flags sets them so that the same formulas give its values.
    // (vx_ and vy_ apart: stored side by side, the compiler would pack the two stores into vector moves.)
    uint32_t vx_ = 0;
    uint64_t cv_ = 0;
    uint32_t vy_ = 0;
    bool flag_c() const { return (cv_ >> 32) & 1u; }
    bool flag_v() const {
        const auto res = static_cast<uint32_t>(cv_);
        return ((vx_ ^ res) & (vy_ ^ res)) >> 31;
    }
    void set_c(bool c) { cv_ = static_cast<uint32_t>(cv_) | (uint64_t{c} << 32); }
    void set_cv(bool c, bool v) {
        cv_ = uint64_t{c} << 32;
        vx_ = vy_ = v ? 0x80000000u : 0u;
    }
    bool flag_n() const { return ((nz_ >> 31) ^ (nz_ >> 63)) & 1u; }
    bool flag_z() const { return static_cast<uint32_t>(nz_) == 0; }
    void set_nz(bool n, bool z) { nz_ = z ? (n ? uint64_t{1} << 63 : 0u) : (n ? 0x80000000u : 1u); }
    bool t_ = true;
    bool primask_ = false;
    bool spsel_ = false; // CONTROL.SPSEL
    int ipsr_ = 0;
    int nested_ = 0; // active exceptions
    bool event_ = false;
    enum class Asleep : uint8_t { No, Wfi, Wfe };
    Asleep sleep_ = Asleep::No;
    bool locked_up_ = false;
    bool idle_ = false; // an idle loop branched back with no limit in reach
    // The poll loop's branch last taken in this run (see poll_passes): its address, and the cycle and
    // instruction count after it; the cycles of one pass where passes were skipped.
    uint32_t poll_pc_ = ~0u;
    uint64_t poll_cycle_ = 0, poll_instructions_ = 0, poll_period_ = 0;
    uint64_t polled_passes_ = 0;

    uint64_t cycles_ = 0, limit_ = 0, instructions_ = 0, exceptions_ = 0;
    bool limit_moved_ = false; // limit_ was set since the interpreter last read it
    uint64_t lim_ = 0;         // the limit as the interpreter last read it (see run_on)
    // The run's view of the memories (see run_on), set when the core is made and when watchpoints
    // come and go.
    void map_memories();
    void map_stores();
    struct RunMap {
        const uint8_t* flash = nullptr;
        uint32_t flash_base = 0, flash_fast = 0, fast_end = 0;
        struct Op* ops = nullptr;
        uint64_t table_bias = 0;
        uint8_t* ram = nullptr;
        uint32_t ram_base = 0, ram_span = 0;
        uint32_t ram_end[3] = {};
        // The watched stores' words within RAM as a run's store sees them: an access of 2^s bytes at
        // RAM offset q << s is watched when q - watch_q[s] < watch_n[s] (see set_store_watch).
        uint32_t watch_q[3] = {}, watch_n[3] = {};
        // A run's store checks the RAM above the watched words first (all of RAM without them), by one
        // compare as ram_end: its offset from st_base rotated right by s below st_end[s]; st_off is
        // st_base less RAM's base, ram_st RAM's host address there. The rest of RAM is checked after.
        uint8_t* ram_st = nullptr;
        uint32_t st_base = 0, st_off = 0;
        uint32_t st_end[3] = {};
    } rc_;
    uint64_t cyc0_ = 0; // start cycle of the instruction being executed
    uint64_t entry_start_ = 0;
    unsigned extra_ = 0; // further cycles of the instruction being executed (wait states)
    unsigned flash_ws_ = 0;
    uint64_t jump_cycles_ = 3;                     // a taken B or B<cond>: 3 + flash_ws_
    uint64_t jump_pack_ = (uint64_t{3} << 24) + 2; // the same as run_on counts it (cycles times 2^24, stall)

    std::vector<Op> ops_; // per halfword of flash; kind 0: not decoded yet
    void mark_undecoded(Op& o);
    // The entries a change at flash halfword `i` (a breakpoint, a hook, a write) may have been decoded
    // from: the runs that reach it, and the instruction fused with it.
    void undecode_before(std::size_t i);
    void undecode_all();
    Op& with_handler(Op& o);
    Op& stop_op();
    static Op& far_branch(Op& o);
    void fuse(Op& o, uint32_t off);
    static uint32_t entry_step(int32_t off);
    void decode_entry(std::size_t i);
    void decode_run(std::size_t i);
    unsigned flags_needed(std::size_t i) const;
    bool leaves_flags_to_settle(std::size_t i) const;
    unsigned straight_cycles(const Op& o) const;
    void settle_flags(const Op* at);
    void add_flags(uint32_t x, uint32_t y, bool carry);
    // The handlers by kind of the interpreter the entries were set for (run_on's instantiation; none
    // before the first run): the exact ones, each instruction checked against the limit; those of a
    // run's straight-line instructions, which check nothing; and those of the instructions that set
    // flags no one reads (see run_on).
    const void* const* handlers_ = nullptr;
    const void* const* run_handlers_ = nullptr;
    const void* const* quiet_handlers_ = nullptr;
    const void* const* marked_handlers_ = nullptr;
    // The run in which an instruction marked so left its flags (the run's pk, see run_on; 0: none).
    int64_t quiet_at_ = 0;
    // A device's access from a run: its address, size and the value loaded (see run_on).
    struct {
        uint32_t at = 0, size = 4, value = 0;
    } dev_;
    [[maybe_unused]] bool in_run_access_ = false; // (debug builds: a run's device access is being made)
    // An instruction decoded outside the table, and after it an undecoded entry: the interpreter
    // steps from an instruction to the next entry, which from here is a fresh fetch.
    std::array<Op, 2> scratch_{};

    // The watched stores' words: an aligned store is watched when addr - watch_base_ < watch_size_.
    bool store_watched(uint32_t addr) const { return addr - watch_base_ < watch_size_; }
    bool frame_watched(uint32_t addr, uint32_t bytes) const {
        return watch_size_ && addr < watch_base_ + watch_size_ && addr + bytes > watch_base_;
    }
    [[gnu::cold]] void store_watch_hit(uint8_t kind, uint64_t c0, int k);
    uint32_t watch_base_ = 0, watch_size_ = 0;

    uint8_t debug_ = 0;
    bool halted_ = false, debugger_ = false, stop_on_fault_ = false;
    uint32_t skip_break_at_ = ~0u; // a resume executes the instruction it stopped at
    StopInfo stop_;
    std::vector<uint8_t> marks_;                   // per halfword of flash: kBreak / kHook
    std::vector<uint32_t> far_breaks_, far_hooks_; // outside flash
    struct Watch {
        uint32_t addr, len;
        WatchKind kind;
    };
    std::vector<Watch> watches_;
    bool watch_hit_ = false;
    StopInfo watch_info_;

    FaultCause last_fault_ = FaultCause::None, lockup_cause_ = FaultCause::None;
    uint32_t lockup_addr_ = 0;
    uint32_t last_fault_pc_ = 0, last_fault_addr_ = 0;
};

} // namespace emu::cm0
