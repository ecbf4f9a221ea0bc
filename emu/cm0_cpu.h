// The chip image on our own ARMv6-M core (emu/cm0), wired to the simulated board: the adapter between
// the core's bus and exception controller and the board's models, NVIC and clock.
//
// Time: the core counts cycles; the board's virtual time is base_tick_ + (cycles - base_cycle_) times
// the ticks of one core cycle, rebased whenever the clock tree changes and shifted when a poll or an
// idle loop jumps ahead. Each peripheral access brings the board to the access's own cycle first, so a
// model sees it at the right tick; the core runs to the board's next event (or the deadline), where
// the events due are served and a pending interrupt is taken at that instruction boundary.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "emu/cm0/core.h"
#include "emu/elf.h"

namespace emu {

// (The core's bus first among the bases: its accesses then reach this object without an adjustment.)
class Cm0Cpu final : private cm0::Bus, public ChipCpu, private cm0::ExceptionController {
  public:
    // Loads the image; throws std::runtime_error when it cannot be read or does not fit the chip.
    explicit Cm0Cpu(const std::string& elf_path);
    ~Cm0Cpu() override;
    Cm0Cpu(const Cm0Cpu&) = delete;
    Cm0Cpu& operator=(const Cm0Cpu&) = delete;

    // ---- sim::CpuBackend ----
    const char* name() const override { return "arm"; }
    sim::Board& board() override { return board_; }
    void power_on() override;
    void run_to(sim::Tick t) override;
    bool fatal_stop() const override;
    sim::FirmwareSettings settings() const override;
    sim::DacBuffer dac_buffer() const override;

    // ---- ChipCpu ----
    const char* core_name() const override { return "cm0"; }
    const ElfImage& image() const override { return elf_; }
    uint32_t pc() const override { return core_->pc(); }
    uint32_t read32(uint32_t addr) const override;
    bool locked_up() const override { return core_->locked_up(); }
    int exception_depth() const override { return static_cast<int>(frames_.size()); }
    const RunCounters& counters() const override;
    // The first SPI's bytes since power-on, less those a debugger wrote.
    uint64_t spi_bytes() const override { return board_.spi1.bytes_written() - spi_bytes_not_core_; }
    void watch_calls(std::string_view function, std::function<void(const CallRecord&)> done) override;
    std::unique_ptr<CoreDebug> make_debug() override;

    // The core itself: registers, the debug interface (halt, step, breakpoints, watchpoints).
    cm0::Core& core() { return *core_; }
    const cm0::Core& core() const { return *core_; }
    // While set, no exception is taken (a debugger's single step, as a probe masks interrupts for it).
    void hold_interrupts(bool on) { hold_interrupts_ = on; }
    // The cause of the latest fault or lock-up, for messages ("" when none).
    const std::string& fault_message() const { return fault_message_; }

  private:
    struct Work {
        uint64_t instructions = 0, cycles = 0;
        Work operator-(const Work& w) const { return {instructions - w.instructions, cycles - w.cycles}; }
        Work& operator+=(const Work& w) {
            instructions += w.instructions;
            cycles += w.cycles;
            return *this;
        }
    };
    struct Frame {
        int exc;
        sim::Tick start;
        uint64_t instructions; // executed before the entry
        Work own_before;       // own_[depth] at the entry
        uint32_t frame;
    };
    struct Watch {
        uint32_t entry;
        std::function<void(const CallRecord&)> done;
    };
    struct Armed {
        std::size_t watch;
        uint32_t ret, sp;
        CallRecord rec;
        Work own_before;
    };

    // ---- cm0::Bus ----
    bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;
    bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
    bool peek(uint32_t addr, unsigned size, uint32_t& value) override;
    bool poke(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
    // The panel link's common accesses (emu/cm0_cpu_run.cpp): the core's run asks them first, inline
    // (CoreBus, see cm0::Core::run_on); read and write so start too. The rest goes to read_other and
    // write_other.
    template <class Out>
    cm0::HotAccess hot_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, Out out);
    template <class Out>
    cm0::HotAccess hot_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle, Out out);
    struct CoreBus {
        static constexpr bool kHotAccesses = true;
        Cm0Cpu& cpu;
        template <class Out>
        cm0::HotAccess hot_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, Out out) {
            return cpu.hot_read(addr, size, value, cycle, out);
        }
        template <class Out>
        cm0::HotAccess hot_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle, Out out) {
            return cpu.hot_write(addr, size, value, cycle, out);
        }
        // (Only what hot_read and hot_write leave: no common access.)
        bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
            return cpu.read_other(addr, size, value, cycle);
        }
        bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
            return cpu.write_other(addr, size, value, cycle);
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
    // The panel link's data path once its model has left the common case: the model's own way, then
    // the check after any access that may have scheduled an earlier event.
    [[gnu::noinline]] bool status_slow(uint32_t& value);
    [[gnu::noinline]] bool write_dr_slow(uint8_t value);
    [[gnu::noinline]] bool write_bsrr_slow(uint32_t value);
    bool hot_done();
    [[gnu::noinline]] bool read_other(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle);
    [[gnu::noinline]] bool write_other(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle);
    [[gnu::noinline]] bool sized_access(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle,
                                        bool write);
    void jump_to(sim::Tick t);
    sim::Tick next_due();
    void wait_hint();
    void code_hook(uint32_t pc);
    void account();
    Work own_now(std::size_t depth) const;
    void report_fault(cm0::FaultCause cause, uint32_t pc, uint32_t addr, bool lockup);
    std::string where(uint32_t pc) const;
    uint8_t read8(uint32_t addr) const;
    const uint8_t* host(uint32_t addr, uint32_t len) const;

    sim::Board board_;
    ElfImage elf_;
    std::unique_ptr<uint8_t[]> flash_, ram_;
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
    std::string fault_message_;

    std::vector<Frame> frames_;
    std::array<Work, 16> own_{}; // executed at each exception depth
    Work last_;                  // the core's counts when own_ was last brought up to date
    Work returned_own_;          // own_ of the depth an exception returns from, at its return

    std::vector<Watch> watches_;
    std::vector<Armed> armed_;

    struct Range {
        uint32_t begin = 0, end = 0;
        bool holds(uint32_t a) const { return a >= begin && a < end; }
    };
    Range error_handler_, default_handler_;
    std::array<uint32_t, std::size(sim::kSettings)> settings_at_{}; // each setting's address (0: absent)
    uint32_t dac_buffer_at_ = 0;
    bool have_settings_ = false;
};

} // namespace emu
