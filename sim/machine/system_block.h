// The Cortex-M0's system block at 0xE000E000: SysTick, the interrupt controller (NVIC) and the system
// control block (SCB), as one model. It holds the exception state (enabled, pending, active, priorities,
// PRIMASK) and decides which exception the CPU takes next; the machine's CPU context takes it.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/machine/model.h"

namespace sim {

// Exception numbers of the Cortex-M0: 15 is SysTick, 16 + n is device interrupt n.
constexpr int kExcNmi = 2, kExcHardFault = 3, kExcSvc = 11, kExcPendSv = 14, kExcSysTick = 15, kExcIrq0 = 16;
constexpr int kNumExceptions = 48;

using Handler = void (*)();

class SystemBlock final : public Model {
  public:
    explicit SystemBlock(Machine& machine);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void on_event(Tick t) override;
    void on_clock_change() override;
    // A system reset: SysTick, NVIC and SCB as after it, nothing pending or active, PRIMASK clear (the
    // host CPU's vector table stays).
    void reset();

    // ---- interrupt controller ----
    void set_irq_line(int irq, bool level); // a device's interrupt request, level-sensitive
    void pend_exception(int exc);           // SysTick, PendSV
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    bool irq_enabled(int irq) const { return (nvic_enabled_ >> irq) & 1u; }
    uint32_t pending_irqs() const { return nvic_pending_ | irq_lines_; }
    uint8_t priority(int exc) const { return prio_[exc]; }
    void set_priority(int exc, uint8_t p) { prio_[exc] = p; }
    // The vector table of the host CPU (the ARM CPU reads the image's own).
    void set_handler(int exc, Handler h) { handlers_[exc] = h; }
    Handler handler(int exc) const { return handlers_[exc]; }
    int active_exception() const { return active_.empty() ? 0 : active_.back(); }
    uint64_t exceptions_taken(int exc) const { return taken_[exc]; }

    // Something would be taken if nothing were active: PRIMASK clear and an exception pending.
    bool deliverable() const {
        return !primask_ && (exc_pending_ || ((nvic_pending_ | irq_lines_) & nvic_enabled_));
    }
    // The exception to take now, given the masking and the active exception (0: none).
    int exception_to_take() const { return primask_ ? 0 : exception_unmasked(); }
    // The exception that would be taken were PRIMASK clear (what wakes the core from WFI; 0: none).
    int exception_unmasked() const;
    // The CPU entered exception `exc` (its pending state is cleared) / returned from the active one.
    void exception_entered(int exc);
    void exception_returned();

  private:
    // A newly pending interrupt is taken at the next instruction boundary: make the next charge serve it.
    void update_due_for_irq();
    uint32_t ticks_per_count() const;
    void arm(Tick zero_at) {
        tpc_ = ticks_per_count();
        schedule(zero_at);
    }
    uint32_t current() const;

    int highest_pending() const;
    uint32_t icsr() const;
    void request_system_reset(uint32_t off);

    // SysTick and SCB registers.
    uint32_t ctrl_ = 0, load_ = 0, held_ = 0, scr_ = 0, tpc_ = 1;
    bool countflag_ = false;

    bool primask_ = false;
    uint32_t nvic_enabled_ = 0, nvic_pending_ = 0, irq_lines_ = 0;
    std::array<uint8_t, 32> line_sources_{}; // models holding each device interrupt line high
    uint32_t exc_pending_ = 0;               // system exceptions 2..15
    std::array<uint8_t, kNumExceptions> prio_{};
    std::array<Handler, kNumExceptions> handlers_{};
    std::array<uint64_t, kNumExceptions> taken_{};
    std::vector<int> active_;
};

} // namespace sim
