// Virtual time and the models' events: the clock in ticks of 1/48 MHz, the core and peripheral clock
// rates, and the models' next events served in time order.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/model.h"
#include "sim/machine/time.h"

namespace sim {

// Bytes of memory as a DMA addresses them (host pointers on the host build, chip addresses on a chip
// image).
struct MemorySpan {
    uint64_t base = 0, size = 0;
    bool operator==(const MemorySpan&) const = default;
};

class Scheduler {
  public:
    Tick now() const { return now_; }
    // Ticks of one core (HCLK) cycle and of one peripheral (PCLK) cycle: 6 at 8 MHz, 1 at 48 MHz.
    Tick cycle_ticks() const { return hclk_ticks_; }
    Tick pclk_ticks() const { return pclk_ticks_; }
    // Ticks of a CPU access on the peripheral bus (kAccessCycles core cycles), kept with the clock.
    static constexpr uint32_t kAccessCycles = 2;
    Tick access_ticks() const { return access_ticks_; }
    // The same for the register proxy's accesses: none under an external CPU, which counts its own.
    Tick proxy_access_ticks() const { return proxy_access_ticks_; }
    void set_proxy_access_free(bool free) {
        proxy_free_ = free;
        proxy_access_ticks_ = free ? 0 : access_ticks_;
    }
    uint32_t hclk_hz() const { return static_cast<uint32_t>(kTicksPerSecond / hclk_ticks_); }
    // Changes the clock rates and tells every model.
    void set_clocks(Tick hclk_ticks, Tick pclk_ticks);

    // Takes a model into the set whose events are served (the bus does it as it attaches the model).
    void add(Model& m);
    const std::vector<Model*>& models() const { return models_; }

    // The earliest time anything is due: the next event, or the CPU's deadline if that comes first.
    Tick next_due() const { return next_due_; }
    Tick deadline() const { return deadline_; }
    void set_deadline(Tick t) {
        deadline_ = t;
        update_due();
    }
    // Something must be served at the next charge (a newly pending interrupt).
    void due_now() { next_due_ = now_; }

    // Moves time forward by d; true when something has come due.
    bool pass(Tick d) {
        now_ += d;
        return now_ >= next_due_;
    }
    // Jumps to t if that is later, without serving anything.
    void jump_to(Tick t) {
        if (t > now_) now_ = t;
    }
    // Jumps to t, known to be later, without serving anything.
    void advance_to(Tick t) { now_ = t; }
    // Moves time forward to t (never back) and serves every event due by then.
    void elapse_to(Tick t) {
        if (t > now_) now_ = t;
        if (next_event_ <= now_) run_events();
    }
    // The first half of elapse_to, for an access path that serves nothing in the common case: time moved
    // to t, which the caller knows is not earlier than now (an external CPU at the cycle of its next
    // access); false when an event has come due there, which the caller then serves (elapse_to).
    bool move_to(Tick t) {
#ifndef NDEBUG
        if (t < now_) fatal("scheduler: time moved back");
#endif
        now_ = t;
        return t < next_event_;
    }
    // Serves every event due by now, in time order (the first attached model first on a tie).
    void run_events();
    void reschedule();
    void update_due() {
        next_due_ = next_event_ < deadline_ ? next_event_ : deadline_;
    }

    // A model asks for its on_event() at t (kNever cancels); Model::schedule.
    void schedule(Model& m, Tick t);

    // Deferred work. One model may work out what it does from `due` on (kNever: nothing) late, when
    // none of it changes an interrupt line or anything the CPU or an observer could see before the
    // model's next event. The machine has it catch up (on_catch_up) before anything could: every
    // register access other than the panel link's data path (SPI SR and DR, GPIO ODR and BSRR), a
    // NOP or PRIMASK change, an exception's entry and return, a GPIO level change, and every hand-over
    // to the harness. (The host firmware writes the DMA's sample buffer only from a key action, after
    // reading the keys, so the DMA still reads each sample as it was at the sample's time.)
    //
    // The work is steps at `due`, due + period, ... up to the model's next event. A chip image's CPU
    // backend, whose core takes time of its own between bus accesses, also has it catch up before the
    // core stores into `memory` (the bytes the steps read, as DMA addresses), and stops a jump in time
    // at the next step as it would at an event (deferred_step_after), so that the core runs the same
    // instructions as with every step an event.
    using Span = MemorySpan;
    void defer(Model& m, Tick due, Tick period = 0, Span memory = {}) {
        if (due != kNever && period == 0)
            fatal(std::string("scheduler: ") + m.name() + " deferred without a period");
        deferred_ = &m;
        deferred_due_ = due;
        deferred_period_ = period;
        if (memory != deferred_memory_) {
            deferred_memory_ = memory;
            if (on_deferred_memory) on_deferred_memory(memory);
        }
    }
    void catch_up() {
        if (now_ >= deferred_due_) deferred_->on_catch_up(now_);
    }
    // The first deferred step after t (kNever: none).
    Tick deferred_step_after(Tick t) const {
        if (deferred_due_ > t) return deferred_due_;
        return deferred_due_ + ((t - deferred_due_) / deferred_period_ + 1) * deferred_period_;
    }
    // The memory the deferred steps read (size 0: none), and who is told when it changes.
    Span deferred_memory() const {
        return deferred_memory_;
    }
    std::function<void(Span)> on_deferred_memory;
    // Off, no model defers work: every step is an event (the reference deferred work must agree with).
    // On by default; set before the models arm.
    void allow_deferral(bool on) {
        deferral_allowed_ = on;
    }
    bool deferral_allowed() const {
        return deferral_allowed_;
    }

  private:
    // A model's next event moved to t: the next event time is kept as a lower bound.
    void note_event(Tick t) {
        if (t < next_event_) {
            next_event_ = t;
            update_due();
        }
    }
    void check_earliest() const;

    Tick now_ = 0;
    Tick next_due_ = kNever, next_event_ = kNever, deadline_ = 0;
    Tick hclk_ticks_ = 6, pclk_ticks_ = 6;
    Tick access_ticks_ = kAccessCycles * 6, proxy_access_ticks_ = kAccessCycles * 6;
    bool proxy_free_ = false;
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
    Model* deferred_ = nullptr;
    Tick deferred_due_ = kNever, deferred_period_ = 0;
    Span deferred_memory_;
    bool deferral_allowed_ = true;
};

inline void Scheduler::schedule(Model& m, Tick t) {
    if (Model* e = earliest_) {
        if (e == &m) {
            if (t > m.next_event_ && t >= others_from_) earliest_ = nullptr; // another may come first
        } else if (m.event_bit_ &&
                   (t < e->next_event_ || (t == e->next_event_ && m.event_bit_ < e->event_bit_))) {
            earliest_ = &m;
            others_from_ = e->next_event_;
        } else if (t < others_from_) {
            others_from_ = t;
        }
    } else if (recent_) {
        if (&m == recent_) {
            if (t < others_from_) earliest_ = &m;
            recent_ = nullptr;
        } else if (t < others_from_) {
            others_from_ = t;
        }
    }
    m.next_event_ = t;
    if (t == kNever)
        with_event_ &= ~m.event_bit_;
    else
        with_event_ |= m.event_bit_;
    note_event(t);
}

} // namespace sim
