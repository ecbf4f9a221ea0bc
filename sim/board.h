// The simulated board's core: virtual clock, event scheduling, the bus that routes register accesses
// to the peripheral models, the Cortex-M0 interrupt controller and the CPU context in which the
// firmware runs.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

class Board;

// True on the thread that runs the simulated CPU.
extern thread_local bool t_on_cpu;

// A peripheral model: owns one block of the chip's address space.
class Model {
  public:
    Model(const char* name, uint32_t base, uint32_t size);
    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const char* name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Register accesses; `off` is the byte offset inside the block.
    virtual uint32_t read(uint32_t off) = 0;
    virtual void write(uint32_t off, uint32_t value) = 0;
    virtual void write8(uint32_t off, uint8_t value);
    // A host pointer (or, on the ARM runner, a chip address) stored into an address register.
    virtual void write_addr(uint32_t off, uint64_t value) { write(off, static_cast<uint32_t>(value)); }
    // Called when virtual time reaches the time passed to schedule().
    virtual void on_event(Tick) {}
    // Clock tree change: HCLK/PCLK ticks per cycle may have changed.
    virtual void on_clock_change() {}

    Tick next_event() const { return next_event_; }

  protected:
    // Ask for on_event() at time t (kNever cancels).
    void schedule(Tick t);
    // Stops the run: the firmware used something this model does not implement.
    [[noreturn]] void unsupported(uint32_t off, const std::string& what) const;

  private:
    friend class Board;
    const char* name_;
    uint32_t base_, size_;
    Tick next_event_ = kNever;
};

// Where DMA transfers reach memory: host pointers on the host build, chip RAM on the ARM runner.
class MemoryPort {
  public:
    virtual ~MemoryPort() = default;
    virtual uint32_t read(uint64_t addr, unsigned size) = 0;
    virtual void write(uint64_t addr, uint32_t value, unsigned size) = 0;
};

// Exception numbers of the Cortex-M0: 15 is SysTick, 16 + n is device interrupt n.
constexpr int kExcNmi = 2, kExcHardFault = 3, kExcSvc = 11, kExcPendSv = 14, kExcSysTick = 15, kExcIrq0 = 16;
constexpr int kNumExceptions = 48;

using Handler = void (*)();

class Board {
  public:
    static Board& get();
    static Board* create() { return new Board(); }

    // ---- time ----
    Tick now() const { return now_; }
    // Ticks of one core (HCLK) cycle and of one peripheral (PCLK) cycle: 6 at 8 MHz, 1 at 48 MHz.
    Tick cycle_ticks() const { return hclk_ticks_; }
    Tick pclk_ticks() const { return pclk_ticks_; }
    uint32_t hclk_hz() const { return static_cast<uint32_t>(kTicksPerSecond / hclk_ticks_); }
    void set_clocks(Tick hclk_ticks, Tick pclk_ticks);

    // Charges n core cycles to the running CPU; serves due events, interrupts and the deadline.
    void charge(uint32_t cycles) {
        if (external_cpu_) return;  // an external CPU accounts for its own cycles
        now_ += cycles * hclk_ticks_;
        if (now_ >= next_due_) service();
    }
    // A poll found a flag clear that becomes set at time t: jump there (or to the next event first).
    void wait_until(Tick t);
    // One idle cycle of a spin loop on memory; consecutive idle cycles fast-forward to the next event.
    void idle();

    // ---- bus ----
    void attach(Model& m);
    Model* model_at(uint32_t a) const {
        if (a - 0x40000000u < 0x30000u) return pages_[(a - 0x40000000u) >> 10];
        if (a - 0x48000000u < 0x1800u) return pages_[192 + ((a - 0x48000000u) >> 10)];
        if (a - 0xE000E000u < 0x1000u) return core_;
        return nullptr;
    }
    static constexpr uint32_t kAccessCycles = 2;  // a load or store on the peripheral bus
    // CPU accesses: 2 core cycles each, then the model. Off the CPU (the harness) they are peeks/pokes.
    uint32_t read32(uint32_t chip_addr) {
        if (!t_on_cpu) return peek32(chip_addr);
        Model& m = cpu_access(chip_addr);
        return m.read(chip_addr - m.base_);
    }
    void write32(uint32_t chip_addr, uint32_t value) {
        if (!t_on_cpu) return poke32(chip_addr, value);
        Model& m = cpu_access(chip_addr);
        m.write(chip_addr - m.base_, value);
    }
    void write8(uint32_t chip_addr, uint8_t value);
    void write_addr(uint32_t chip_addr, uint64_t value);
    // Harness-side accesses: no time charged.
    uint32_t peek32(uint32_t chip_addr);
    void poke32(uint32_t chip_addr, uint32_t value);
    MemoryPort& memory() { return *memory_; }
    void set_memory(MemoryPort* m) { memory_ = m; }
    void reschedule();
    // A model's next event moved to t: the board's next event time is kept as a lower bound.
    void note_event(Tick t) {
        if (t < next_event_) {
            next_event_ = t;
            update_due();
        }
    }

    // ---- interrupt controller ----
    void set_irq_line(int irq, bool level);  // a device's interrupt request, level-sensitive
    void pend_exception(int exc);            // SysTick, PendSV
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    bool irq_enabled(int irq) const { return (nvic_enabled_ >> irq) & 1u; }
    void enable_irq(uint32_t mask) { nvic_enabled_ |= mask; }
    void disable_irq(uint32_t mask) { nvic_enabled_ &= ~mask; }
    uint32_t enabled_irqs() const { return nvic_enabled_; }
    uint32_t pending_irqs() const { return nvic_pending_ | irq_lines_; }
    void set_pending(uint32_t mask) { nvic_pending_ |= mask; }
    void clear_pending(uint32_t mask) { nvic_pending_ &= ~mask; }
    uint8_t priority(int exc) const { return prio_[exc]; }
    void set_priority(int exc, uint8_t p) { prio_[exc] = p; }
    void set_handler(int exc, Handler h) { handlers_[exc] = h; }
    int active_exception() const { return active_.empty() ? 0 : active_.back(); }
    uint64_t exceptions_taken(int exc) const { return taken_[exc]; }
    bool in_handler() const { return !active_.empty(); }

    // ---- CPU context and harness ----
    void start(std::function<void()> entry);
    bool started() const { return started_; }
    void run_until(Tick t);
    void run_for(Tick d) { run_until(now_ + d); }
    // Called with the time whenever the harness takes over from the CPU, so lazily updated models
    // (the SPI's bytes on their way to the panel) are brought up to date before anyone looks.
    void add_sync_hook(std::function<void(Tick)> hook) { sync_hooks_.push_back(std::move(hook)); }
    bool on_cpu() const { return t_on_cpu; }
    // The CPU has spun with interrupts masked since the last register access (the fatal stop).
    bool masked_spin() const { return masked_spin_; }
    // The CPU's entry function returned.
    bool entry_returned() const { return entry_returned_; }
    // The CPU entered Default_Handler (an enabled interrupt with no handler of its own).
    void note_default_handler() { in_default_handler_ = true; }
    bool in_default_handler() const { return in_default_handler_; }
    uint64_t accesses() const { return accesses_; }
    // Hands the baton back to the harness from the CPU context (used by run_on_cpu's job runner).
    void cpu_yield();

    // ---- an external CPU (the runner of the ARM image) ----
    // The runner owns the clock: it executes instructions, advances time, and takes exceptions itself.
    // Register accesses made on its thread (mark it with t_on_cpu = true) charge nothing; a poll that
    // would jump time records a hint instead and calls on_wait_hint, so the runner can end its slice.
    void set_external_cpu(bool on) { external_cpu_ = on; }
    bool external_cpu() const { return external_cpu_; }
    // Moves time forward to t (never back) and serves every event due by then.
    void advance_to(Tick t) {
        if (t > now_) now_ = t;
        if (next_event_ <= now_) run_events();
    }
    // The earliest time a poll asked to jump to since the last call (kNever: none).
    Tick take_wait_hint() {
        Tick h = wait_hint_;
        wait_hint_ = kNever;
        return h;
    }
    std::function<void()> on_wait_hint;
    // The exception to take now, given the masking and the active exception (0: none).
    int exception_to_take() const;
    // The runner entered exception `exc` (its pending state is cleared) / returned from the active one.
    void exception_entered(int exc);
    void exception_returned();

  private:
    Board();
    Model& cpu_access(uint32_t chip_addr) {
        ++accesses_;
        idle_streak_ = masked_spin_ = false;
        charge(kAccessCycles);
        Model* m = model_at(chip_addr);
        if (!m) no_model(chip_addr);
        return *m;
    }
    [[noreturn]] static void no_model(uint32_t chip_addr);
    void service();
    void run_events();
    void deliver();
    void yield_to_harness();
    void update_due() { next_due_ = next_event_ < deadline_ ? next_event_ : deadline_; }
    void update_due_for_irq();

    Tick now_ = 0;
    Tick next_due_ = kNever, next_event_ = kNever, deadline_ = 0;
    Tick hclk_ticks_ = 6, pclk_ticks_ = 6;
    std::vector<Model*> models_;
    std::array<Model*, 208> pages_{};
    Model* core_ = nullptr;
    MemoryPort* memory_;
    uint64_t accesses_ = 0;

    bool primask_ = false;
    uint32_t nvic_enabled_ = 0, nvic_pending_ = 0, irq_lines_ = 0;
    uint32_t exc_pending_ = 0;  // system exceptions 2..15
    std::array<uint8_t, kNumExceptions> prio_{};
    std::array<Handler, kNumExceptions> handlers_{};
    std::array<uint64_t, kNumExceptions> taken_{};
    std::vector<int> active_;
    bool delivering_ = false;

    bool idle_streak_ = false;
    bool masked_spin_ = false;
    bool started_ = false;
    bool entry_returned_ = false;
    bool in_default_handler_ = false;
    bool external_cpu_ = false;
    Tick wait_hint_ = kNever;
    bool in_service_ = false;
    std::vector<std::function<void(Tick)>> sync_hooks_;
    struct Baton;
    Baton* baton_;
};

// The one board of the process, created before main (and never destroyed).
extern Board* const g_board;
inline Board& board() { return *g_board; }

// Stops the run with a message (an unmodelled register or bit, a harness misuse).
[[noreturn]] void fatal(const std::string& message);

} // namespace sim
