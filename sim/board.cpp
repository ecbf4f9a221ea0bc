#include "sim/board.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "stm32f072xb.h"

namespace sim {

namespace {

constexpr uint32_t kApbAhbBase = 0x40000000u, kApbAhbSize = 0x30000u;
constexpr uint32_t kAhb2Base = 0x48000000u, kAhb2Size = 0x1800u;
constexpr uint32_t kScsBase = 0xE000E000u, kScsSize = 0x1000u;
constexpr uintptr_t kWindowScs = 0x08002000u, kWindowSize = 0x08003000u;
constexpr uint32_t kExceptionCycles = 16; // exception entry, and again for the return

uint8_t* map_window() {
    void* p = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        std::perror("sim: cannot map the peripheral window");
        std::abort();
    }
    return static_cast<uint8_t*>(p);
}

uint32_t chip_address(const void* reg) {
    uintptr_t off = reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(sim_window);
    if (off < kWindowScs) return kApbAhbBase + static_cast<uint32_t>(off);
    if (off < kWindowSize) return kScsBase + static_cast<uint32_t>(off - kWindowScs);
    fatal("register access outside the peripheral window");
}

// DMA reaches host memory through host pointers; pointers into the peripheral window go to the models.
class HostMemory final : public MemoryPort {
  public:
    uint32_t read(uint64_t addr, unsigned size) override {
        auto p = static_cast<uintptr_t>(addr);
        if (in_window(p)) return board().peek32(chip_address(reinterpret_cast<void*>(p)));
        // Fixed-size loads for the sizes DMA uses (a variable-size copy would call the C library).
        const void* src = reinterpret_cast<const void*>(p);
        switch (size) {
        case 1:
            return *static_cast<const uint8_t*>(src);
        case 2: {
            uint16_t v;
            std::memcpy(&v, src, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, src, 4);
            return v;
        }
        default: {
            uint32_t v = 0;
            std::memcpy(&v, src, size);
            return v;
        }
        }
    }
    void write(uint64_t addr, uint32_t value, unsigned size) override {
        auto p = static_cast<uintptr_t>(addr);
        if (in_window(p)) {
            board().poke32(chip_address(reinterpret_cast<void*>(p)), value);
            return;
        }
        void* dst = reinterpret_cast<void*>(p);
        switch (size) {
        case 1:
            *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(value);
            return;
        case 2: {
            const auto v = static_cast<uint16_t>(value);
            std::memcpy(dst, &v, 2);
            return;
        }
        case 4:
            std::memcpy(dst, &value, 4);
            return;
        default:
            std::memcpy(dst, &value, size);
            return;
        }
    }

    const uint8_t* host_bytes(uint64_t addr, uint64_t size) override {
        const auto p = static_cast<uintptr_t>(addr);
        const auto w = reinterpret_cast<uintptr_t>(sim_window);
        if (p == 0 || p + size < p || (p < w + kWindowSize && p + size > w)) return nullptr;
        return reinterpret_cast<const uint8_t*>(p);
    }

  private:
    static bool in_window(uintptr_t p) { return p - reinterpret_cast<uintptr_t>(sim_window) < kWindowSize; }
};

// SysTick, NVIC and SCB: the system control space of the Cortex-M0.
class CoreModel final : public Model {
  public:
    CoreModel() : Model("SCS", kScsBase, kScsSize) {}

    uint32_t read(uint32_t off) override {
        Board& b = board();
        switch (off) {
        case 0x010: {
            uint32_t v = ctrl_ | (countflag_ ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
            countflag_ = false; // reading CTRL clears COUNTFLAG
            return v;
        }
        case 0x014:
            return load_;
        case 0x018:
            return current();
        case 0x01C:
            return 0x40000000u | 5999u; // no reference clock, 1 ms calibration at 6 MHz
        case 0x100:
            return b.enabled_irqs();
        case 0x180:
            return b.enabled_irqs();
        case 0x200:
            return b.pending_irqs();
        case 0x280:
            return b.pending_irqs();
        case 0xD00:
            return 0x410CC200u; // Cortex-M0 r0p0
        case 0xD04: {
            uint32_t v = static_cast<uint32_t>(b.active_exception());
            if (b.pending_irqs() & b.enabled_irqs()) v |= 1u << 22;
            return v;
        }
        case 0xD0C:
            return 0xFA050000u;
        case 0xD10:
            return scr_;
        case 0xD14:
            return 0x208u; // STKALIGN, UNALIGN_TRP
        case 0xD1C:
            return static_cast<uint32_t>(b.priority(kExcSvc)) << 30;
        case 0xD20:
            return (static_cast<uint32_t>(b.priority(kExcPendSv)) << 22) |
                   (static_cast<uint32_t>(b.priority(kExcSysTick)) << 30);
        default:
            break;
        }
        if (off >= 0x400 && off < 0x420) {
            uint32_t v = 0;
            int first = kExcIrq0 + static_cast<int>((off - 0x400) * 1);
            for (int i = 0; i < 4; ++i)
                v |= static_cast<uint32_t>(b.priority(first + i)) << (8 * i + 6);
            return v;
        }
        unsupported(off, "read of an unmodelled system register");
    }

    void write(uint32_t off, uint32_t v) override {
        Board& b = board();
        switch (off) {
        case 0x010: {
            if (v & ~(SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk))
                unsupported(off, "SysTick CTRL: reserved bits");
            bool was_on = ctrl_ & SysTick_CTRL_ENABLE_Msk;
            uint32_t old_tpc = ticks_per_count();
            uint32_t remaining = was_on ? current() : 0;
            ctrl_ = v;
            bool on = ctrl_ & SysTick_CTRL_ENABLE_Msk;
            if (!on) {
                held_ = remaining;
                schedule(kNever);
            } else if (!was_on) {
                // The counter loads LOAD on the next clock and counts down from there.
                arm(b.now() + static_cast<Tick>(held_ == 0 ? load_ + 1 : held_) * ticks_per_count());
            } else if (old_tpc != ticks_per_count()) {
                arm(b.now() + static_cast<Tick>(remaining) * ticks_per_count());
            }
            return;
        }
        case 0x014:
            load_ = v & SysTick_LOAD_RELOAD_Msk;
            return;
        case 0x018:
            // Any write clears the counter and COUNTFLAG; the next clock reloads LOAD.
            countflag_ = false;
            held_ = 0;
            if (ctrl_ & SysTick_CTRL_ENABLE_Msk)
                arm(b.now() + static_cast<Tick>(load_ + 1) * ticks_per_count());
            return;
        case 0x100:
            b.enable_irq(v);
            return;
        case 0x180:
            b.disable_irq(v);
            return;
        case 0x200:
            b.set_pending(v);
            return;
        case 0x280:
            b.clear_pending(v);
            return;
        case 0xD04:
            if (v & SCB_ICSR_PENDSTSET_Msk) b.pend_exception(kExcSysTick);
            if (v & SCB_ICSR_PENDSVSET_Msk) b.pend_exception(kExcPendSv);
            if (v & ~(SCB_ICSR_PENDSTSET_Msk | SCB_ICSR_PENDSVSET_Msk))
                unsupported(off, "SCB ICSR: only PENDSTSET and PENDSVSET are modelled");
            return;
        case 0xD0C:
            unsupported(off, "SCB AIRCR: system reset request is not modelled");
        case 0xD10:
            if (v & ~0x2u) unsupported(off, "SCB SCR: sleep-on-exit/deep sleep are not modelled");
            scr_ = v;
            return;
        case 0xD1C:
            b.set_priority(kExcSvc, static_cast<uint8_t>(v >> 30));
            return;
        case 0xD20:
            b.set_priority(kExcPendSv, static_cast<uint8_t>((v >> 22) & 3u));
            b.set_priority(kExcSysTick, static_cast<uint8_t>(v >> 30));
            return;
        default:
            break;
        }
        if (off >= 0x400 && off < 0x420) {
            int first = kExcIrq0 + static_cast<int>(off - 0x400);
            for (int i = 0; i < 4; ++i)
                b.set_priority(first + i, static_cast<uint8_t>((v >> (8 * i + 6)) & 3u));
            return;
        }
        unsupported(off, "write of an unmodelled system register");
    }

    void on_event(Tick t) override {
        countflag_ = true;
        if (ctrl_ & SysTick_CTRL_TICKINT_Msk) board().pend_exception(kExcSysTick);
        if (load_ == 0) {
            schedule(kNever); // LOAD 0 stops the counter at the next reload
            held_ = 0;
            return;
        }
        arm(t + static_cast<Tick>(load_ + 1) * ticks_per_count());
    }

    void on_clock_change() override {
        if (!(ctrl_ & SysTick_CTRL_ENABLE_Msk) || next_event() == kNever) return;
        Tick now = board().now();
        Tick remaining = (next_event() - now + tpc_ - 1) / tpc_;
        arm(now + remaining * ticks_per_count());
    }

  private:
    uint32_t ticks_per_count() const {
        Tick c = board().cycle_ticks();
        return static_cast<uint32_t>((ctrl_ & SysTick_CTRL_CLKSOURCE_Msk) ? c : c * 8);
    }
    void arm(Tick zero_at) {
        tpc_ = ticks_per_count();
        schedule(zero_at);
    }
    uint32_t current() const {
        if (!(ctrl_ & SysTick_CTRL_ENABLE_Msk)) return held_;
        Tick z = next_event(), now = board().now();
        if (z == kNever || z <= now) return 0;
        Tick counts = (z - now) / tpc_;
        return counts > load_ ? load_ : static_cast<uint32_t>(counts);
    }

    uint32_t ctrl_ = 0, load_ = 0, held_ = 0, scr_ = 0, tpc_ = 1;
    bool countflag_ = false;
};

} // namespace

__thread bool t_on_cpu = false;

struct Board::Baton {
    std::mutex m;
    std::condition_variable cv;
    bool cpu_turn = false;
};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "sim: %s (at %.9f s virtual)\n", message.c_str(), seconds(board().now()));
    std::fflush(stderr);
    std::_Exit(70);
}

// ---------------------------------------------------------------------------------------------
Model::Model(const char* name, uint32_t base, uint32_t size) : name_(name), base_(base), size_(size) {}

void Model::write8(uint32_t off, uint8_t value) {
    (void)value;
    unsupported(off, "8-bit write is not modelled for this register");
}

void Model::unsupported(uint32_t off, const std::string& what) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s at 0x%08X (offset 0x%03X): ", name_, base_ + off, off);
    fatal(buf + what);
}

// ---------------------------------------------------------------------------------------------
// Never destroyed: the CPU thread may still be parked on the baton when the process exits.
Board* const g_board = Board::create();

Board& Board::get() {
    return *g_board;
}

Board::Board() : memory_(new HostMemory()), baton_(new Baton()) {
    prio_[kExcNmi] = 0;
    core_ = new CoreModel();
    core_->event_bit_ = 1;
    models_.push_back(core_);
    for (uint32_t i = chip_page(kScsBase); i <= chip_page(kScsBase + kScsSize - 1); ++i)
        pages_[i] = Page{core_, static_cast<uint32_t>(sim_window_offset(kScsBase))};
}

void Board::set_clocks(Tick hclk_ticks, Tick pclk_ticks) {
    if (hclk_ticks == hclk_ticks_ && pclk_ticks == pclk_ticks_) return;
    hclk_ticks_ = hclk_ticks;
    pclk_ticks_ = pclk_ticks;
    for (Model* m : models_)
        m->on_clock_change();
}

void Board::attach(Model& m) {
    uint32_t b = m.base(), end = m.base() + m.size();
    for (uint32_t a = b; a < end; a += 0x400) {
        uint32_t idx;
        if (a - kApbAhbBase < kApbAhbSize)
            idx = (a - kApbAhbBase) >> 10;
        else if (a - kAhb2Base < kAhb2Size)
            idx = 192 + ((a - kAhb2Base) >> 10);
        else
            fatal(std::string("model ") + m.name() + " lies outside the modelled address space");
        if (pages_[idx].model)
            fatal(std::string("model ") + m.name() + " overlaps " + pages_[idx].model->name());
        pages_[idx] = Page{&m, static_cast<uint32_t>(sim_window_offset(b)), m.direct_};
    }
    if (models_.size() >= 64) fatal(std::string("model ") + m.name() + ": the board takes at most 64 models");
    m.event_bit_ = uint64_t{1} << models_.size();
    if (m.next_event_ != kNever) with_event_ |= m.event_bit_;
    models_.push_back(&m);
    earliest_ = recent_ = nullptr;
    reschedule();
}

void Board::no_model(uint32_t a) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "access to 0x%08X: no peripheral model at this address", a);
    fatal(buf);
}

static Model& must_model(const Board& b, uint32_t a) {
    Model* m = b.model_at(a);
    if (!m) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "access to 0x%08X: no peripheral model at this address", a);
        fatal(buf);
    }
    return *m;
}

void Board::write8(uint32_t a, uint8_t v) {
    Model& m = t_on_cpu ? cpu_access(a) : must_model(*this, a);
    m.write8(a - m.base(), v);
}

void Board::write_addr(uint32_t a, uint64_t v) {
    Model& m = t_on_cpu ? cpu_access(a) : must_model(*this, a);
    m.write_addr(a - m.base(), v);
}

uint32_t Board::peek32(uint32_t a) {
    catch_up();
    Model& m = must_model(*this, a);
    return m.read(a - m.base());
}

void Board::poke32(uint32_t a, uint32_t v) {
    catch_up();
    Model& m = must_model(*this, a);
    m.write(a - m.base(), v);
}

void Board::reschedule() {
    Tick n = kNever;
    for (const Model* m : models_)
        n = std::min(n, m->next_event_);
    next_event_ = n;
    update_due();
}

// Events in time order. next_event_ is a lower bound of the models' next events (a model whose event
// moved later leaves it low), so each round finds the true earliest one: among the models with an
// event, the earliest, the first attached on a tie.
void Board::run_events() {
    while (next_event_ <= now_) {
        Model* first = earliest_;
#ifndef NDEBUG
        if (first) check_earliest();
#endif
        if (!first) {
            // The earliest event and the earliest of the others'.
            Tick best = kNever, second = kNever;
            for (uint64_t set = with_event_; set; set &= set - 1) {
                Model* m = models_[static_cast<std::size_t>(__builtin_ctzll(set))];
                if (m->next_event_ < best) {
                    second = best;
                    best = m->next_event_;
                    first = m;
                } else if (m->next_event_ < second) {
                    second = m->next_event_;
                }
            }
            earliest_ = first;
            others_from_ = second;
            recent_ = nullptr;
        }
        const Tick t = first ? first->next_event_ : kNever;
        if (t > now_) {
            next_event_ = t;
            break;
        }
        first->next_event_ = kNever;
        with_event_ &= ~first->event_bit_;
        earliest_ = nullptr;
        recent_ = first; // others_from_ still bounds every other model's event
        next_event_ = t;
        first->on_event(t);
    }
}

#ifndef NDEBUG
// Debug builds: the cached search result agrees with a full search.
void Board::check_earliest() const {
    Model* first = nullptr;
    Tick best = kNever, second = kNever;
    for (Model* m : models_) {
        if ((m->next_event_ != kNever) != ((with_event_ & m->event_bit_) != 0))
            fatal(std::string("board: the set of models with an event is wrong for ") + m->name());
        if (m->next_event_ < best) {
            second = best;
            best = m->next_event_;
            first = m;
        } else if (m->next_event_ < second) {
            second = m->next_event_;
        }
    }
    if (first != earliest_ || second < others_from_)
        fatal(std::string("board: the cached earliest event (") + earliest_->name() +
              ") is not the earliest");
}
#endif

void Board::service() {
    run_events();
    if (!primask_ && (exc_pending_ || ((nvic_pending_ | irq_lines_) & nvic_enabled_))) deliver();
    if (now_ >= deadline_ && t_on_cpu) {
        catch_up();
        yield_to_harness();
    }
    update_due();
}

void Board::wait_hint(Tick t) {
    if (t < wait_hint_) wait_hint_ = t;
    if (on_wait_hint) on_wait_hint();
}

void Board::idle() {
    masked_spin_ = primask_;
    if (idle_streak_ && next_due_ != kNever && next_due_ > now_) now_ = next_due_;
    idle_streak_ = true;
    charge(1);
    catch_up();
}

void Board::set_irq_line(int irq, bool level) {
    uint32_t bit = 1u << irq;
    if (level)
        irq_lines_ |= bit;
    else
        irq_lines_ &= ~bit;
    if (level) update_due_for_irq();
}

void Board::pend_exception(int exc) {
    exc_pending_ |= 1u << exc;
    update_due_for_irq();
}

void Board::set_primask(bool masked) {
    primask_ = masked;
    if (!masked) update_due_for_irq();
}

// A newly pending interrupt is taken at the next instruction boundary: make the next charge serve it.
void Board::update_due_for_irq() {
    if (!primask_) next_due_ = now_;
}

int Board::exception_to_take() const {
    if (primask_ || (!exc_pending_ && !((nvic_pending_ | irq_lines_) & nvic_enabled_))) return 0;
    int best = 0, best_prio = 4;
    for (int e = kExcNmi; e < kExcIrq0; ++e)
        if ((exc_pending_ >> e) & 1u) {
            int p = e == kExcNmi ? -2 : e == kExcHardFault ? -1 : prio_[e];
            if (p < best_prio) best = e, best_prio = p;
        }
    uint32_t irqs = (nvic_pending_ | irq_lines_) & nvic_enabled_;
    while (irqs) {
        int n = __builtin_ctz(irqs);
        irqs &= irqs - 1;
        int e = kExcIrq0 + n;
        if (prio_[e] < best_prio) best = e, best_prio = prio_[e];
    }
    if (!best) return 0;
    int current = 4;
    if (!active_.empty()) {
        int a = active_.back();
        current = a == kExcNmi ? -2 : a == kExcHardFault ? -1 : prio_[a];
    }
    return best_prio < current ? best : 0; // equal priority never pre-empts
}

void Board::exception_entered(int exc) {
    if (exc < kExcIrq0)
        exc_pending_ &= ~(1u << exc);
    else
        nvic_pending_ &= ~(1u << (exc - kExcIrq0));
    active_.push_back(exc);
    ++taken_[exc];
}

void Board::exception_returned() {
    if (!active_.empty()) active_.pop_back();
}

void Board::deliver() {
    for (;;) {
        const int best = exception_to_take();
        if (!best) return;
        Handler h = handlers_[best];
        if (!h) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "exception %d taken with no handler installed", best);
            fatal(buf);
        }
        exception_entered(best);
        now_ += kExceptionCycles * hclk_ticks_;
        catch_up();
        h();
        now_ += kExceptionCycles * hclk_ticks_;
        exception_returned();
        run_events();
        catch_up();
    }
}

// ---- CPU context ----

void Board::start(std::function<void()> entry) {
    if (started_) fatal("the CPU is started once per process");
    started_ = true;
    std::thread([this, entry = std::move(entry)] {
        t_on_cpu = true;
        {
            std::unique_lock lk(baton_->m);
            baton_->cv.wait(lk, [&] { return baton_->cpu_turn; });
        }
        entry();
        entry_returned_ = true;
        for (;;)
            idle(); // as on the chip: loop for ever once the entry returns
    }).detach();
}

void Board::yield_to_harness() {
    std::unique_lock lk(baton_->m);
    baton_->cpu_turn = false;
    baton_->cv.notify_all();
    baton_->cv.wait(lk, [&] { return baton_->cpu_turn; });
}

void Board::cpu_yield() {
    yield_to_harness();
}

void Board::run_until(Tick t) {
    if (t_on_cpu) fatal("run_until called from the CPU context");
    if (!started_) fatal("run_until before the CPU was started");
    deadline_ = t;
    update_due();
    if (now_ >= t) {
        catch_up();
        for (auto& hook : sync_hooks_)
            hook(now_);
        return;
    }
    std::unique_lock lk(baton_->m);
    baton_->cpu_turn = true;
    baton_->cv.notify_all();
    baton_->cv.wait(lk, [&] { return !baton_->cpu_turn; });
    catch_up();
    for (auto& hook : sync_hooks_)
        hook(now_);
}

} // namespace sim

// ---- the register proxy's bus ----
uint8_t* const sim_window = sim::map_window();

namespace sim {

static_assert(sim_window_offset(kApbAhbBase) == 0 && sim_window_offset(kAhb2Base) == 0x08000000u &&
              sim_window_offset(kScsBase) == kWindowScs && kWindowSize == kWindowScs + kScsSize);

// The proxy's accesses as they were before the fast path: by chip address.
uint32_t Board::window_read_slow(const void* reg) {
    return read32(chip_address(reg));
}
void Board::window_write_slow(void* reg, uint32_t value) {
    write32(chip_address(reg), value);
}
void Board::window_write8_slow(void* reg, uint8_t value) {
    write8(chip_address(reg), value);
}
void Board::window_write_addr_slow(void* reg, uintptr_t value) {
    write_addr(chip_address(reg), value);
}

} // namespace sim
