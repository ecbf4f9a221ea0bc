// Model of the STM32F072's timers as up-counters: the general-purpose timers TIM2 (32-bit) and TIM3
// with four channels, the basic timer TIM6 without channels, and TIM17 with one channel, the
// repetition counter and the break register's main output enable.
//
// Time base: prescaler and auto-reload with and without preload, the update event (overflow, UG) with
// its flag, interrupt and trigger output, UDIS and URS, one-pulse mode, a counter written above the
// auto-reload value (it runs on to the top of its range and wraps), and a counter blocked while the
// auto-reload value is 0. Channels in output compare: frozen, forced inactive or active, PWM modes 1
// and 2, with compare preload, output polarity and enable; the compare flags CCxIF are set when the
// counter reaches CCRx (whatever the output mode), with their interrupts, and by the CCxG bits.
//
// The counter is kept analytically (a start tick and a count), never counted tick by tick. The model
// schedules an event at the next overflow only when something must happen there: a trigger output
// with a listener, an update interrupt to raise, preloaded values to apply, a one-pulse stop, the end
// of a pass above the auto-reload value; and at the next compare match only for a compare interrupt.
// Otherwise overflows and matches are worked out when a register is read. The channels' outputs are
// never evaluated edge by edge either: every change of their timing appends a segment to the channel's
// probe.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "sim/machine/machine.h"
#include "sim/models/probes.h"
#include "sim/models/rcc.h"

namespace sim {

class Dac;

class Timer final : public Model {
  public:
    // counter_bits: 32 for TIM2, 16 for the others. The kind follows from the base: TIM6 and TIM7 are
    // basic timers (no channels), the timers on APB2 (TIM15 to TIM17) have the repetition counter, the
    // break register and one channel, the others four channels.
    Timer(Machine& machine, const char* name, uint32_t base, int irq, int counter_bits);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    uint32_t read_sized(uint32_t off, unsigned size) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    void on_event(Tick t) override;
    void on_clock_change() override;
    void on_catch_up(Tick now) override;
    // The registers and the counter as after a reset (the probes keep their history).
    void reset();

    // ---- wiring ----
    // Trigger output: the DAC, which converts on the pulses of the timers its channels select (UG with
    // MMS "reset", every update event with MMS "update", the counter's start with MMS "enable").
    void set_trgo_dac(Dac* dac);
    // The DAC or its DMA channel changed: work out again how far the stream may run ahead.
    void stream_changed() { arm(); }
    // With an RCC model, every register access checks that the timer's clock is on.
    void set_clock_check(const Rcc* rcc, Rcc::Clock clock) {
        rcc_ = rcc;
        clock_ = clock;
    }
    // Channels 1 to channels(): the output OCx (polarity applied, low while the output is disabled), as
    // timing segments.
    int channels() const { return channels_; }
    PwmProbe& channel(int x) { return out_[static_cast<std::size_t>(x - 1)]; }
    const PwmProbe& channel(int x) const { return out_[static_cast<std::size_t>(x - 1)]; }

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
    bool has_trgo_listener() const;
    bool update_trgo() const;
    bool preload_pending() const;
    uint32_t cc_mask() const { return cc_mask_; } // CCxIF bits of the channels
    uint32_t mode(int x) const;                   // OCxM
    bool preload(int x) const;                    // OCxPE
    // Counter value and ticks into the current count at t (t before the next overflow).
    void position(Tick t, uint64_t& count, Tick& sub) const;
    bool counting() const { return running() && arr_act_ != 0; }
    void reanchor(Tick t); // restarts the analytic counter at t from its current position
    Tick compute_next_overflow() const;
    void catch_up(Tick t);
    void overflow(Tick t);
    void update_event(Tick t, bool by_ug);
    void trgo(Tick t);
    void stream_to(Tick to);
    // The compare flags of the counter's steps in (cc_from_, t], t before the next overflow. (Inline:
    // with every flag set already, the common case once a timer has run, there is nothing to work out.)
    void compare_until(Tick t) {
        if ((sr_ & cc_mask()) == cc_mask()) {
            if (t > cc_from_) cc_from_ = t;
            return;
        }
        compare_steps(t);
    }
    void compare_steps(Tick t);
    // After whole overflows: every compare value the counter met meanwhile (passes: overflows).
    void compare_passes(uint64_t passes);
    Tick next_compare_irq() const;
    PwmProbe::Segment ref_segment(int x, Tick t) const;
    bool ref_level(int x, Tick t) const;
    bool output_enabled(int x) const;
    void outputs(Tick t);
    void update_irq();
    void arm();
    void write_register(uint32_t off, uint32_t v, Tick now);
    void write_ccmr(uint32_t off, uint32_t v, Tick now);
    void write_ccer(uint32_t off, uint32_t v, Tick now);
    bool is32(uint32_t off) const; // a register of 32 bits on this timer (TIM2's counter, reload, compares)

    const int irq_;
    const uint64_t max_; // largest counter value
    const bool apb2_;    // repetition counter, break register, one channel
    const bool basic_;   // no channels, no slave mode controller
    const int channels_; // 4, 1 or 0
    const uint32_t cc_mask_;
    const Rcc* rcc_ = nullptr;
    Rcc::Clock clock_{};
    Dac* dac_ = nullptr;
    std::array<PwmProbe, 4> out_;

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    uint32_t psc_ = 0, arr_, rcr_ = 0, bdtr_ = 0;
    std::array<uint32_t, 4> ccr_{};
    // Shadow registers, the values the counter works with.
    uint32_t psc_act_ = 0, arr_act_, rep_ = 0;
    std::array<uint32_t, 4> ccr_act_{};
    std::array<bool, 4> frozen_{}; // OCxREF held by the frozen mode

    // Analytic counter: at anchor_ it held anchor_cnt_ with anchor_sub_ ticks of that count elapsed.
    Tick anchor_ = 0, anchor_sub_ = 0;
    uint64_t anchor_cnt_ = 0;
    Tick tpc_ = 1;           // ticks per count (prescaler and timer clock)
    Tick next_ovf_ = kNever; // next overflow while counting
    Tick cc_from_ = 0;       // compare flags worked out up to here (never before anchor_)
    uint64_t uevs_ = 0;
    bool irq_level_ = false;
    // The scheduler holds this timer's update events (or its DMA buffer) as deferred work.
    bool deferring_ = false;
};

} // namespace sim
