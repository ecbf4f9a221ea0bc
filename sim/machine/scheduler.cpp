#include "sim/machine/scheduler.h"

#include <algorithm>

namespace sim {

void Scheduler::set_clocks(Tick hclk_ticks, Tick pclk_ticks) {
    if (hclk_ticks == hclk_ticks_ && pclk_ticks == pclk_ticks_) return;
    hclk_ticks_ = hclk_ticks;
    access_ticks_ = kAccessCycles * hclk_ticks;
    proxy_access_ticks_ = proxy_free_ ? 0 : access_ticks_;
    pclk_ticks_ = pclk_ticks;
    for (Model* m : models_)
        m->on_clock_change();
}

void Scheduler::add(Model& m) {
    if (models_.size() >= 64) fatal(std::string("model ") + m.name() + ": a machine takes at most 64 models");
    m.event_bit_ = uint64_t{1} << models_.size();
    if (m.next_event_ != kNever) with_event_ |= m.event_bit_;
    models_.push_back(&m);
    earliest_ = recent_ = nullptr;
    reschedule();
}

void Scheduler::reschedule() {
    Tick n = kNever;
    for (const Model* m : models_)
        n = std::min(n, m->next_event_);
    next_event_ = n;
    update_due();
}

// Events in time order. next_event_ is a lower bound of the models' next events (a model whose event
// moved later leaves it low), so each round finds the true earliest one: among the models with an
// event, the earliest, the first attached on a tie.
void Scheduler::run_events() {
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
void Scheduler::check_earliest() const {
    Model* first = nullptr;
    Tick best = kNever, second = kNever;
    for (Model* m : models_) {
        if ((m->next_event_ != kNever) != ((with_event_ & m->event_bit_) != 0))
            fatal(std::string("scheduler: the set of models with an event is wrong for ") + m->name());
        if (m->next_event_ < best) {
            second = best;
            best = m->next_event_;
            first = m;
        } else if (m->next_event_ < second) {
            second = m->next_event_;
        }
    }
    if (first != earliest_ || second < others_from_)
        fatal(std::string("scheduler: the cached earliest event (") + earliest_->name() +
              ") is not the earliest");
}
#endif

} // namespace sim
