// The chip image on our own ARMv6-M core (emu/cm0), wired to the simulated board: the adapter between
// the core's bus and exception controller and the board's models, NVIC and clock.
//
// Time: the core counts cycles; the board's virtual time is base_tick_ + (cycles - base_cycle_) times
// the ticks of one core cycle, rebased whenever the clock tree changes and shifted when a poll or an
// idle loop jumps ahead. Each peripheral access brings the board to the access's own cycle first, so a
// model sees it at the right tick; the core runs to the board's next event (or the deadline), where
// the events due are served and a pending interrupt is taken at that instruction boundary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/chip_cpu.h"
#include "emu/cm0/core.h"
#include "emu/elf.h"

namespace emu {

// (The core's bus first among the bases: its accesses then reach this object without an adjustment.)
class Cm0Cpu final : private cm0::Bus, public ChipCpu, private cm0::ExceptionController {
  public:
    // Loads the image; throws std::runtime_error when it cannot be read or is not fit to run
    // (ChipImage).
    explicit Cm0Cpu(const std::string& elf_path) : Cm0Cpu(ChipImage::load(elf_path)) {}
    explicit Cm0Cpu(ChipImage image);
    ~Cm0Cpu() override;
    Cm0Cpu(const Cm0Cpu&) = delete;
    Cm0Cpu& operator=(const Cm0Cpu&) = delete;

    // ---- sim::CpuBackend ----
    const char* name() const override { return "arm"; }
    sim::Board& board() override { return board_; }
    void power_on() override;
    void run_to(sim::Tick t) override;

    // ---- ChipCpu ----
    const char* core_name() const override { return "cm0"; }
    uint32_t pc() const override { return core_->pc(); }
    bool locked_up() const override { return core_->locked_up(); }
    const RunCounters& counters() const override;
    // The first SPI's bytes since power-on, less those a debugger wrote.
    uint64_t spi_bytes() const override { return board_.spi1.bytes_written() - spi_bytes_not_core_; }
    std::unique_ptr<CoreDebug> make_debug() override;

    // The core itself: registers, the debug interface (halt, step, breakpoints, watchpoints).
    cm0::Core& core() { return *core_; }
    const cm0::Core& core() const { return *core_; }
    // While set, no exception is taken (a debugger's single step, as a probe masks interrupts for it).
    void hold_interrupts(bool on) { hold_interrupts_ = on; }
    // The board runs on to t with the core standing (a debugger's halt): no instruction is executed.
    void idle_to(sim::Tick t);
    // The cause of the latest fault or lock-up, for messages ("" when none).
    const std::string& fault_message() const { return fault_message_; }

  private:
    // ---- ChipCpu ----
    CoreState core_state() const override;
    void hook_call_entry(uint32_t entry) override { core_->set_code_hook(entry, true); }

    // ---- cm0::Bus ----
    bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;
    bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
    bool peek(uint32_t addr, unsigned size, uint32_t& value) override;
    bool poke(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
    // A poll loop's register (emu/cm0_cpu_run.cpp): how long a fast register's value holds, as its
    // model says; the reads the core counts rather than makes.
    uint64_t steady_until(uint32_t addr, unsigned size, uint64_t cycle) override;
    void repeat_reads(uint32_t addr, unsigned size, uint64_t first, uint64_t period, uint64_t n) override;
    // The board's fast registers (emu/cm0_cpu_run.cpp): the core's run asks them first, inline
    // (CoreBus, see cm0::Core::run_on); read and write so start too. The rest goes to read_other and
    // write_other.
    template <class M> M& fast_model();
    template <class M, class Out> cm0::HotAccess fast_read(uint32_t& value, uint64_t cycle, Out out);
    template <class M, class Out> cm0::HotAccess fast_write(uint32_t value, uint64_t cycle, Out out);
    template <std::size_t I, class Out>
    cm0::HotAccess hot_read_from(uint32_t addr, uint32_t& value, uint64_t cycle, Out out);
    template <std::size_t I, class Out>
    cm0::HotAccess hot_write_from(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle, Out out);
    template <class Out>
    cm0::HotAccess hot_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, Out out);
    template <class Out>
    cm0::HotAccess hot_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle, Out out);
    struct CoreBus {
        static constexpr bool kHotAccesses = true;
        static constexpr bool kCopied = true; // (a reference to the backend only)
        Cm0Cpu& cpu;
        template <class Out>
        [[gnu::always_inline]] cm0::HotAccess hot_read(uint32_t addr, unsigned size, uint32_t& value,
                                                       uint64_t cycle, Out out) {
            return cpu.hot_read(addr, size, value, cycle, out);
        }
        template <class Out>
        [[gnu::always_inline]] cm0::HotAccess hot_write(uint32_t addr, unsigned size, uint32_t value,
                                                        uint64_t cycle, Out out) {
            return cpu.hot_write(addr, size, value, cycle, out);
        }
        // (Only what hot_read and hot_write leave: no common access.)
        bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
            return cpu.read_other(addr, size, value, cycle);
        }
        bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
            return cpu.write_other(addr, size, value, cycle);
        }
        uint64_t steady_until(uint32_t addr, unsigned size, uint64_t cycle) {
            return cpu.steady_until(addr, size, cycle);
        }
        void repeat_reads(uint32_t addr, unsigned size, uint64_t first, uint64_t period, uint64_t n) {
            cpu.repeat_reads(addr, size, first, period, n);
        }
    };
    cm0::RunResult run_core(uint64_t limit);
    // ---- cm0::ExceptionController ----
    int pending(uint64_t cycle) override;
    bool wake(uint64_t cycle) override;
    int priority(int exc) override;
    int execution_priority() override;
    void entered(int exc) override;
    void returned(int exc) override;
    void primask_changed(bool masked) override;

    // base_tick_ + (cycle - base_cycle_) * ct_, with the constant part folded into tick0_ (modulo 2^64).
    sim::Tick tick_at(uint64_t cycle) const { return tick0_ + static_cast<sim::Tick>(cycle) * ct_; }
    void set_base(sim::Tick tick, uint64_t cycle, sim::Tick ct) {
        base_tick_ = tick;
        base_cycle_ = cycle;
        ct_ = ct;
        tick0_ = tick - static_cast<sim::Tick>(cycle) * ct;
    }
    uint64_t cycle_of(sim::Tick t) const;
    void sync(uint64_t cycle);
    void system_reset();
    void after_access(uint32_t addr, uint64_t cycle, bool wrote);
    // A fast register once its model has left the common case: the model's slow path; then the check
    // after any access that may have scheduled an earlier event.
    template <class M> [[gnu::noinline]] bool slow_read(uint32_t& value);
    template <class M> [[gnu::noinline]] bool slow_write(uint32_t value);
    bool hot_done();
    [[gnu::noinline]] bool read_other(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle);
    [[gnu::noinline]] bool write_other(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle);
    [[gnu::noinline]] bool sized_access(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle,
                                        bool write);
    void jump_to(sim::Tick t);
    sim::Tick next_due();
    // Where a jump in time from now stops: the next event, or the deferred stream's next step (where an
    // event would stop it with every step an event).
    sim::Tick jump_bound();
    // The deferred stream's buffer (Scheduler::deferred_memory) as the core's watched stores, and a
    // store there: the stream caught up to the cycle the core gives first.
    void watch_memory(sim::Scheduler::Span memory);
    void watched_store(uint64_t cycle);
    void wait_hint();
    void code_hook(uint32_t pc);
    // The core's counts as the timing takes them. An exception return happens inside its instruction
    // (BX or POP), which the core counts once the return is done: until then it is counted here, so
    // that it is the handler's, as on unicorn.
    Work work() const {
        const uint64_t n = core_->instructions();
        return Work{n + (n == returning_at_ ? 1u : 0u), core_->cycles()};
    }
    void report_fault(cm0::FaultCause cause, uint32_t pc, uint32_t addr, bool lockup);
    std::string where(uint32_t pc) const { return image_.where(pc); }

    sim::Board board_;
    std::unique_ptr<sim::MemoryPort> memory_;
    std::unique_ptr<cm0::Core> core_;

    sim::Tick tick0_ = 0, ct_ = 1; // the time conversion (tick_at), first: the hot path reads them
    sim::Tick base_tick_ = 0, deadline_ = 0;
    sim::Tick limit_tick_ = 0; // the time the core runs to in this slice
    uint64_t base_cycle_ = 0;
    bool powered_ = false;
    bool hold_interrupts_ = false;
    bool reset_requested_ = false;
    mutable RunCounters counters_;
    uint64_t accesses_at_power_on_ = 0; // the machine's count of CPU accesses then (mmio: those since)
    uint64_t spi_bytes_not_core_ = 0;   // the first SPI's bytes not the core's own (before power-on, pokes)
    unsigned faults_reported_ = 0;
    uint64_t returning_at_ = ~uint64_t{0}; // the core's instruction count at the latest exception return
    std::string fault_message_;
};

} // namespace emu
