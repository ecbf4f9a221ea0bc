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

// Base of the host window that mirrors the peripheral space (Drivers/Device/reg.h).
extern uint8_t* const sim_window;

namespace sim {

class Board;

// True on the thread that runs the simulated CPU. (__thread: a plain thread-local word, read without
// the initialisation check every other translation unit would make for thread_local.)
extern __thread bool t_on_cpu;

namespace bus {
// The register proxy's entry points (Drivers/Device/reg.h): `reg` points into the host window.
uint32_t read(const void* reg);
void write(void* reg, uint32_t value);
void write8(void* reg, uint8_t value);
void write_addr(void* reg, uintptr_t value);
} // namespace bus

// The models whose accesses the register proxy makes directly (sim/cpu.cpp) rather than through the
// virtual functions: the SPI and the GPIO ports carry the panel traffic.
enum class DirectModel : uint8_t { None, Spi, Gpio };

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
    // The deferred model (Board::defer) catches up with virtual time `now`.
    virtual void on_catch_up(Tick /*now*/) {}

    Tick next_event() const { return next_event_; }

  protected:
    // Ask for on_event() at time t (kNever cancels).
    void schedule(Tick t);
    // Set by the models sim/cpu.cpp calls directly (their class is final).
    DirectModel direct_ = DirectModel::None;
    // Stops the run: the firmware used something this model does not implement.
    [[noreturn]] void unsupported(uint32_t off, const std::string& what) const;

  private:
    friend class Board;
    const char* name_;
    uint32_t base_, size_;
    Tick next_event_ = kNever;
    uint64_t event_bit_ = 0; // this model's bit in the board's set of models with an event (once attached)
};

// Where DMA transfers reach memory: host pointers on the host build, chip RAM on the ARM runner.
class MemoryPort {
  public:
    virtual ~MemoryPort() = default;
    virtual uint32_t read(uint64_t addr, unsigned size) = 0;
    virtual void write(uint64_t addr, uint32_t value, unsigned size) = 0;
    // The host bytes behind [addr, addr + size) when they are plain memory a model may read directly
    // (nullptr: use read()).
    virtual const uint8_t* host_bytes(uint64_t /*addr*/, uint64_t /*size*/) { return nullptr; }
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
        if (external_cpu_) return; // an external CPU accounts for its own cycles
        now_ += cycles * hclk_ticks_;
        if (now_ >= next_due_) service();
    }
    // A poll found a flag clear that becomes set at time t: jump there (or to the next event first).
    void wait_until(Tick t) {
        if (external_cpu_) return wait_hint(t);
        const Tick target = t < next_due_ ? t : next_due_;
        if (target > now_) now_ = target;
        if (now_ >= next_due_) service();
    }
    // One idle cycle of a spin loop on memory; consecutive idle cycles fast-forward to the next event.
    void idle();

    // ---- bus ----
    void attach(Model& m);
    Model* model_at(uint32_t a) const { return pages_[chip_page(a)].model; }
    static constexpr uint32_t kAccessCycles = 2; // a load or store on the peripheral bus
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

    // ---- deferred work ----
    // One model may work out its events late: whatever it does from `due` on (kNever: nothing) changes
    // no interrupt line and nothing the CPU or an observer could see until its next scheduled event.
    // The board has it catch up (on_catch_up) before anything could: any register access other than the
    // panel link's data path (SPI SR and DR, GPIO ODR, BSRR and BRR), a NOP or PRIMASK change, an
    // exception's entry and return, the harness taking over, and a GPIO level change.
    void defer(Model& m, Tick due) {
        deferred_ = &m;
        deferred_due_ = due;
    }
    void catch_up() {
        if (now_ >= deferred_due_) deferred_->on_catch_up(now_);
    }

    // ---- interrupt controller ----
    void set_irq_line(int irq, bool level); // a device's interrupt request, level-sensitive
    void pend_exception(int exc);           // SysTick, PendSV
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
    friend class Model;
    friend uint32_t bus::read(const void*);
    friend void bus::write(void*, uint32_t);
    friend void bus::write8(void*, uint8_t);
    friend void bus::write_addr(void*, uintptr_t);

    Board();
    // The address map in pages of 1 KB: APB and AHB1 (0x40000000-0x4002FFFF, pages 0-191), AHB2
    // (0x48000000-0x480017FF, pages 192-197), the system control space (0xE000E000-0xE000EFFF, pages
    // 200-203). The host window lays the same pages out in the same order (reg.h), so its offsets map
    // onto them as directly. Page kNoPage stands for every address without a model.
    struct Page {
        Model* model = nullptr;
        uint32_t window_base = 0; // the model's base as a window offset
        DirectModel direct = DirectModel::None;
    };
    static constexpr uint32_t kNoPage = 204;
    static uint32_t chip_page(uint32_t a) {
        if (a - 0x40000000u < 0x30000u) return (a - 0x40000000u) >> 10;
        if (a - 0x48000000u < 0x1800u) return 192 + ((a - 0x48000000u) >> 10);
        if (a - 0xE000E000u < 0x1000u) return 200 + ((a - 0xE000E000u) >> 10);
        return kNoPage;
    }
    void count_access() {
        if (count_access_due()) service();
    }
    Model& cpu_access(uint32_t chip_addr) {
        count_access();
        catch_up();
        Model* m = model_at(chip_addr);
        if (!m) no_model(chip_addr);
        return *m;
    }
    // The register proxy's fast path (sim/cpu.cpp): a CPU access through the host window to a page
    // with a model gives the model and the offset in it; anything else (off the CPU, no model there,
    // outside the window) takes the chip-address path, which handles and reports it.
    const Page* cpu_window_page(const void* reg, uint32_t& off) const {
        const uintptr_t w = reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(sim_window);
        uintptr_t page;
        if (w < 0x30000u)
            page = w >> 10;
        else if (w - 0x08000000u < 0x3000u)
            page = 192 + ((w - 0x08000000u) >> 10);
        else
            return nullptr;
        const Page& p = pages_[page];
        if (!p.model || !t_on_cpu) return nullptr;
        off = static_cast<uint32_t>(w) - p.window_base;
        return &p;
    }
    // Charges an access as count_access() does, except that serving what has come due is left to the
    // caller: true when it must call service() (before the model sees the access).
    bool count_access_due() {
        ++accesses_;
        idle_streak_ = masked_spin_ = false;
        if (external_cpu_) return false;
        now_ += kAccessCycles * hclk_ticks_;
        return now_ >= next_due_;
    }
    // The access after serving what came due.
    uint32_t read_serviced(Model& m, uint32_t off);
    void write_serviced(Model& m, uint32_t off, uint32_t value);
    void write8_serviced(Model& m, uint32_t off, uint8_t value);
    uint32_t window_read_slow(const void* reg);
    void window_write_slow(void* reg, uint32_t value);
    void window_write8_slow(void* reg, uint8_t value);
    void window_write_addr_slow(void* reg, uintptr_t value);
    [[noreturn]] static void no_model(uint32_t chip_addr);
    void wait_hint(Tick t);
    void service();
    void run_events();
    void check_earliest() const;
    void deliver();
    void yield_to_harness();
    void update_due() { next_due_ = next_event_ < deadline_ ? next_event_ : deadline_; }
    void update_due_for_irq();

    Tick now_ = 0;
    Tick next_due_ = kNever, next_event_ = kNever, deadline_ = 0;
    Tick hclk_ticks_ = 6, pclk_ticks_ = 6;
    std::vector<Model*> models_;
    uint64_t with_event_ = 0; // models whose next_event_ is set, by their event_bit_
    // The search for the earliest event, cached. When earliest_ is set it is the model with the
    // earliest event (the first attached on a tie), and every other model's event is at others_from_
    // or later. After an event, recent_ is the model whose event it was (its own event unset) until it
    // schedules again: if that is before others_from_ it is the earliest again, with no search. The
    // common case is a model that re-arms itself from its own event, the DAC's sample clock.
    Model* earliest_ = nullptr;
    Model* recent_ = nullptr;
    Tick others_from_ = kNever;
    std::array<Page, kNoPage + 1> pages_{};
    Model* core_ = nullptr;
    MemoryPort* memory_;
    uint64_t accesses_ = 0;

    bool primask_ = false;
    uint32_t nvic_enabled_ = 0, nvic_pending_ = 0, irq_lines_ = 0;
    uint32_t exc_pending_ = 0; // system exceptions 2..15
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
    Model* deferred_ = nullptr;
    Tick deferred_due_ = kNever;
    std::vector<std::function<void(Tick)>> sync_hooks_;
    struct Baton;
    Baton* baton_;
};

// The one board of the process, created before main (and never destroyed).
extern Board* const g_board;
inline Board& board() {
    return *g_board;
}

inline void Model::schedule(Tick t) {
    Board& b = board();
    if (Model* e = b.earliest_) {
        if (e == this) {
            if (t > next_event_ && t >= b.others_from_) b.earliest_ = nullptr; // another may come first
        } else if (event_bit_ &&
                   (t < e->next_event_ || (t == e->next_event_ && event_bit_ < e->event_bit_))) {
            b.earliest_ = this;
            b.others_from_ = e->next_event_;
        } else if (t < b.others_from_) {
            b.others_from_ = t;
        }
    } else if (b.recent_) {
        if (this == b.recent_) {
            if (t < b.others_from_) b.earliest_ = this;
            b.recent_ = nullptr;
        } else if (t < b.others_from_) {
            b.others_from_ = t;
        }
    }
    next_event_ = t;
    if (t == kNever)
        b.with_event_ &= ~event_bit_;
    else
        b.with_event_ |= event_bit_;
    b.note_event(t);
}

// Stops the run with a message (an unmodelled register or bit, a harness misuse).
[[noreturn]] void fatal(const std::string& message);

} // namespace sim
