// Model of a general-purpose timer of the STM32F072 (TIM2, TIM3, TIM17): up-counting time base with
// prescaler, auto-reload (with and without preload) and repetition counter, the update event with its
// flag, interrupt line and trigger output, and channel 3 in PWM mode 1 with compare preload.
//
// The counter is kept analytically (a start tick and a count), never counted tick by tick. The model
// schedules an event at the next overflow only when something must happen there: a trigger output
// with a listener, an update interrupt to raise, or preloaded values to apply. Otherwise overflows are
// caught up when a register is read. The channel-3 output is never evaluated edge by edge either:
// every change of its timing appends a segment to the PWM probe.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/machine/machine.h"
#include "sim/models/probes.h"
#include "sim/models/rcc.h"

namespace sim {

class Dac;

class Timer final : public Model {
  public:
    // counter_bits: 32 for TIM2, 16 for the others. Timers on APB2 (base 0x40014000 and up: TIM15,
    // TIM16, TIM17) have the repetition counter and the break and dead-time register, and one channel;
    // the others have neither and four channels (only channel 3 is modelled).
    Timer(Machine& machine, const char* name, uint32_t base, int irq, int counter_bits);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void on_event(Tick t) override;
    void on_clock_change() override;
    void on_catch_up(Tick now) override;

    // ---- wiring ----
    // Trigger output: the DAC that converts at every update event while CR2.MMS selects the update
    // (and at a UG while MMS is "reset"): the sample clock (connect() in sim/dac.h).
    void set_trgo_dac(Dac* dac);
    // The DAC or its DMA channel changed: work out again how far the stream may run ahead.
    void stream_changed() { arm(); }
    // With an RCC model, every register access checks that the timer's clock is on.
    void set_clock_check(const Rcc* rcc, Rcc::Clock clock) {
        rcc_ = rcc;
        clock_ = clock;
    }
    // Channel 3's output (OC3 with polarity high), as timing segments.
    PwmProbe& ch3() { return pwm_; }
    const PwmProbe& ch3() const { return pwm_; }

    // ---- inspection (no time charged) ----
    bool running() const { return cr1_ & kCen; }
    uint32_t counter(); // CNT now
    uint64_t update_events() const { return uevs_; }
    Tick next_overflow() const { return next_ovf_; }
    Tick ticks_per_count() const { return tpc_; }

  private:
    static constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                              kArpe = 1u << 7;
    static constexpr uint32_t kUif = 1u << 0;

    void check_clock(uint32_t off) const;
    Tick timer_clock() const;
    bool has_trgo_listener() const { return dac_ != nullptr; }
    bool preload_pending() const;
    // Counter value and ticks into the current count at t (t before the next overflow).
    void position(Tick t, uint64_t& count, Tick& sub) const;
    void reanchor(Tick t); // restarts the analytic counter at t from its current position
    Tick compute_next_overflow() const;
    void catch_up(Tick t);
    void overflow(Tick t);
    void update_event(Tick t, bool by_ug);
    void trgo(Tick t);
    void stream_to(Tick to);
    void pwm_segment(Tick t);
    void update_irq();
    void arm();

    const int irq_;
    const uint64_t max_; // largest counter value
    const bool apb2_;    // repetition counter, break register, one channel
    const Rcc* rcc_ = nullptr;
    Rcc::Clock clock_{};
    Dac* dac_ = nullptr;
    PwmProbe pwm_;

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    uint32_t psc_ = 0, arr_, rcr_ = 0, bdtr_ = 0;
    uint32_t ccr_[4] = {0, 0, 0, 0};
    // Shadow registers, the values the counter works with.
    uint32_t psc_act_ = 0, arr_act_, ccr3_act_ = 0, rep_ = 0;

    // Analytic counter: at anchor_ it held anchor_cnt_ with anchor_sub_ ticks of that count elapsed.
    Tick anchor_ = 0, anchor_sub_ = 0;
    uint64_t anchor_cnt_ = 0;
    Tick tpc_ = 1;           // ticks per count (prescaler and timer clock)
    Tick next_ovf_ = kNever; // next overflow while running
    uint64_t uevs_ = 0;
    bool irq_level_ = false;
    bool deferring_ = false; // the board holds this timer's update events as deferred work
};

} // namespace sim
