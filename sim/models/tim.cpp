#include "sim/models/tim.h"

#include <algorithm>

#include "sim/models/dac.h"
#include "stm32f072xb.h"

namespace sim {

namespace {
enum : uint32_t {
    kCr1 = 0x00,
    kCr2 = 0x04,
    kSmcr = 0x08,
    kDier = 0x0C,
    kSr = 0x10,
    kEgr = 0x14,
    kCcmr1 = 0x18,
    kCcmr2 = 0x1C,
    kCcer = 0x20,
    kCnt = 0x24,
    kPsc = 0x28,
    kArr = 0x2C,
    kRcr = 0x30,
    kCcr1 = 0x34,
    kCcr2 = 0x38,
    kCcr3 = 0x3C,
    kCcr4 = 0x40,
    kBdtr = 0x44,
};
constexpr uint32_t kMmsUpdate = TIM_CR2_MMS_1;
constexpr uint32_t kOcPwm1 = 6;
uint32_t oc3_mode(uint32_t ccmr2) {
    return (ccmr2 & TIM_CCMR2_OC3M) >> TIM_CCMR2_OC3M_Pos;
}
} // namespace

Timer::Timer(Machine& machine, const char* name, uint32_t base, int irq, int counter_bits)
    : Model(machine, name, base, 0x400), irq_(irq), max_(counter_bits == 32 ? 0xFFFFFFFFu : 0xFFFFu),
      apb2_(base >= 0x40014000u), arr_(static_cast<uint32_t>(max_)), arr_act_(static_cast<uint32_t>(max_)) {
    if (counter_bits != 16 && counter_bits != 32)
        fatal(std::string(name) + ": a timer counter has 16 or 32 bits");
}

void Timer::set_trgo_dac(Dac* dac) {
    dac_ = dac;
    if (dac_) dac_->set_trigger_source(this);
    arm();
}

void Timer::check_clock(uint32_t off) const {
    if (rcc_ && !rcc_->clock_on(clock_)) unsupported(off, "access while the timer's clock is off (RCC)");
}

// The timer kernel clock: PCLK with an APB divider of 1, twice PCLK otherwise.
Tick Timer::timer_clock() const {
    const Machine& b = machine();
    return b.pclk_ticks() == b.cycle_ticks() ? b.pclk_ticks() : b.pclk_ticks() / 2;
}

bool Timer::preload_pending() const {
    return psc_ != psc_act_ || arr_ != arr_act_ || ccr_[2] != ccr3_act_;
}

void Timer::position(Tick t, uint64_t& count, Tick& sub) const {
    if (!running()) {
        count = anchor_cnt_;
        sub = anchor_sub_;
        return;
    }
    const Tick e = t - anchor_ + anchor_sub_;
    count = anchor_cnt_ + e / tpc_;
    sub = e % tpc_;
}

void Timer::reanchor(Tick t) {
    position(t, anchor_cnt_, anchor_sub_);
    anchor_ = t;
}

// Up-counting reaches the auto-reload value and wraps to 0; a counter already beyond it runs on to the
// top of its range first. An auto-reload value of 0 blocks the counter.
Tick Timer::compute_next_overflow() const {
    if (!running() || arr_act_ == 0) return kNever;
    const uint64_t limit = anchor_cnt_ <= arr_act_ ? uint64_t{arr_act_} + 1 : max_ + 1;
    return anchor_ + (limit - anchor_cnt_) * tpc_ - anchor_sub_;
}

uint32_t Timer::counter() {
    const Tick now = machine().now();
    catch_up(now);
    uint64_t c;
    Tick s;
    position(now, c, s);
    return static_cast<uint32_t>(c);
}

void Timer::catch_up(Tick t) {
    while (running() && next_ovf_ <= t) {
        const bool trgo_each = has_trgo_listener() && (cr2_ & TIM_CR2_MMS) == kMmsUpdate;
        if (!trgo_each && !preload_pending() && rep_ == 0 && rcr_ == 0) {
            // Every overflow from here to t is an update event that changes nothing but the flag.
            const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
            const uint64_t n = (t - next_ovf_) / p;
            anchor_ = next_ovf_ + n * p;
            anchor_sub_ = 0;
            next_ovf_ = anchor_ + p;
            uevs_ += n + 1;
            sr_ |= kUif;
            continue;
        }
        overflow(next_ovf_);
    }
}

void Timer::overflow(Tick t) {
    anchor_ = t;
    anchor_cnt_ = 0;
    anchor_sub_ = 0;
    if (rep_ > 0) {
        --rep_;
        next_ovf_ = compute_next_overflow();
        return;
    }
    update_event(t, false);
}

// UEV: the preloaded prescaler, auto-reload and compare values take effect, the repetition counter
// reloads; a UG also restarts the counter and the prescaler.
void Timer::update_event(Tick t, bool by_ug) {
    const bool changed = preload_pending();
    psc_act_ = psc_;
    arr_act_ = arr_;
    ccr3_act_ = ccr_[2];
    rep_ = rcr_;
    if (by_ug) {
        anchor_ = t;
        anchor_cnt_ = 0;
        anchor_sub_ = 0;
    }
    tpc_ = (uint64_t{psc_act_} + 1) * timer_clock();
    next_ovf_ = compute_next_overflow();
    if (!(by_ug && (cr1_ & kUrs))) sr_ |= kUif;
    ++uevs_;
    const uint32_t mms = cr2_ & TIM_CR2_MMS;
    if (mms == kMmsUpdate || (mms == 0 && by_ug)) trgo(t);
    if (changed || by_ug) pwm_segment(t);
}

void Timer::trgo(Tick t) {
    if (dac_) dac_->trigger(t);
}

void Timer::pwm_segment(Tick t) {
    if (apb2_) return;
    if (!(ccer_ & TIM_CCER_CC3E) || oc3_mode(ccmr2_) != kOcPwm1) {
        pwm_.append(PwmProbe::constant(t, false)); // output off, or frozen with its reset level low
        return;
    }
    uint64_t cnt;
    Tick sub;
    position(t, cnt, sub);
    if (!running() || arr_act_ == 0) {
        pwm_.append(PwmProbe::constant(t, cnt < ccr3_act_));
        return;
    }
    if (cnt > arr_act_) unsupported(kCnt, "counter above ARR while channel 3 drives its output");
    pwm_.append({t, cnt * tpc_ + sub, tpc_, uint64_t{arr_act_} + 1, ccr3_act_});
}

void Timer::update_irq() {
    const bool level = (sr_ & kUif) && (dier_ & TIM_DIER_UIE);
    if (level == irq_level_) return;
    irq_level_ = level;
    machine().set_irq_line(irq_, level);
}

// An event at the next overflow only when it matters there. A trigger output that only drives the DAC
// stream (each trigger converts, records the code and has the DMA load the next one, with no flag that
// could raise an interrupt) runs as deferred work up to the first trigger that may do more: the event
// is there, and the board has the timer catch up before anything could see the difference.
void Timer::arm() {
    bool need = false, lazy = false;
    if (running() && next_ovf_ != kNever) {
        const bool trgo_each = has_trgo_listener() && (cr2_ & TIM_CR2_MMS) == kMmsUpdate;
        need = trgo_each || ((dier_ & TIM_DIER_UIE) && !(sr_ & kUif)) || preload_pending();
        lazy = trgo_each && dac_ && !(dier_ & TIM_DIER_UIE) && !preload_pending() && rep_ == 0 && rcr_ == 0;
    }
    Tick want = need ? next_ovf_ : kNever;
    Machine& mc = machine();
    const uint64_t quiet = lazy && !mc.external_cpu() ? dac_->quiet_triggers() : 0;
    if (quiet > 0) {
        const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
        want = quiet >= (kNever - next_ovf_) / p ? kNever : next_ovf_ + quiet * p;
        mc.scheduler().defer(*this, next_ovf_);
        deferring_ = true;
    } else if (deferring_) {
        mc.scheduler().defer(*this, kNever);
        deferring_ = false;
    }
    if (want != next_event()) schedule(want);
}

// Update events up to `to` (each an overflow with its trigger pulse); in the common case, the sample
// clock, without the general catch-up.
void Timer::stream_to(Tick to) {
    if (next_ovf_ > to) return;
    if (!running() || rep_ != 0 || rcr_ != 0 || preload_pending()) return catch_up(to);
    const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
    const bool pulse = (cr2_ & TIM_CR2_MMS) == kMmsUpdate;
    const uint64_t n = (to - next_ovf_) / p + 1;
    Tick t = next_ovf_;
    uint64_t done = 0;
    if (pulse && dac_) {
        // The run of pulses that only convert and load the next code, at once.
        done = std::min(n, dac_->quiet_triggers());
        if (done) dac_->play(t, p, done);
        t += done * p;
    }
    for (; done < n; ++done, t += p)
        if (pulse) trgo(t);
    anchor_ = t - p;
    anchor_cnt_ = 0;
    anchor_sub_ = 0;
    next_ovf_ = t;
    sr_ |= kUif;
    uevs_ += n;
}

void Timer::on_event(Tick t) {
    stream_to(t);
    update_irq();
    arm();
}

// Deferred update events: everything before the next scheduled event, which is left to the board.
void Timer::on_catch_up(Tick now) {
    machine().scheduler().defer(*this, kNever); // (no catching up again from inside)
    const Tick event = next_event();
    stream_to(event <= now ? event - 1 : now);
    arm();
}

void Timer::on_clock_change() {
    const Tick now = machine().now();
    catch_up(now);
    if (running()) {
        reanchor(now);
        tpc_ = (uint64_t{psc_act_} + 1) * timer_clock();
        if (anchor_sub_ >= tpc_) anchor_sub_ = tpc_ - 1;
        next_ovf_ = compute_next_overflow();
        pwm_segment(now);
    }
    update_irq();
    arm();
}

uint32_t Timer::read(uint32_t off) {
    check_clock(off);
    catch_up(machine().now());
    switch (off) {
    case kCr1:
        return cr1_;
    case kCr2:
        return cr2_;
    case kSmcr:
        if (apb2_) break;
        return smcr_;
    case kDier:
        return dier_;
    case kSr:
        return sr_;
    case kEgr:
        unsupported(off, "TIM EGR is write-only");
    case kCcmr1:
        return ccmr1_;
    case kCcmr2:
        if (apb2_) break;
        return ccmr2_;
    case kCcer:
        return ccer_;
    case kCnt:
        return counter();
    case kPsc:
        return psc_;
    case kArr:
        return arr_;
    case kRcr:
        if (!apb2_) break;
        return rcr_;
    case kCcr1:
        return ccr_[0];
    case kCcr2:
    case kCcr3:
    case kCcr4:
        if (apb2_) break;
        return ccr_[(off - kCcr1) / 4];
    case kBdtr:
        if (!apb2_) break;
        return bdtr_;
    default:
        break;
    }
    unsupported(off, "read of a timer register this timer does not have or the model does not implement");
}

void Timer::write(uint32_t off, uint32_t v) {
    check_clock(off);
    const Tick now = machine().now();
    catch_up(now);
    switch (off) {
    case kCr1: {
        if (v & (kUdis | kOpm)) unsupported(off, "TIM CR1: UDIS and OPM are not modelled");
        if (v & (TIM_CR1_DIR | TIM_CR1_CMS))
            unsupported(off, "TIM CR1: only up-counting (DIR 0, CMS 0) is modelled");
        if (v & TIM_CR1_CKD) unsupported(off, "TIM CR1: CKD (filter clock division) other than 1");
        if (v & ~(kCen | kUrs | kArpe)) unsupported(off, "TIM CR1: reserved bits");
        const bool was = running(), on = v & kCen;
        if (was && !on) reanchor(now); // hold the count and the prescaler phase
        cr1_ = v;
        if (!was && on) {
            tpc_ = (uint64_t{psc_act_} + 1) * timer_clock();
            if (anchor_sub_ >= tpc_) anchor_sub_ = 0;
            anchor_ = now;
        }
        next_ovf_ = compute_next_overflow();
        if (was != on) pwm_segment(now);
        break;
    }
    case kCr2:
        if (apb2_) {
            if (v) unsupported(off, "TIM CR2: not modelled on this timer");
        } else {
            if (v & ~TIM_CR2_MMS) unsupported(off, "TIM CR2: only MMS is modelled");
            const uint32_t mms = v & TIM_CR2_MMS;
            if (mms != 0 && mms != kMmsUpdate)
                unsupported(off, "TIM CR2: MMS other than reset (000) or update (010)");
        }
        cr2_ = v;
        break;
    case kSmcr:
        if (apb2_) unsupported(off, "TIM SMCR: this timer has no slave mode controller");
        if (v & ~TIM_SMCR_MSM)
            unsupported(off, "TIM SMCR: only the internal clock (SMS 000, no external clock) is modelled");
        smcr_ = v;
        break;
    case kDier:
        if (v & ~TIM_DIER_UIE) unsupported(off, "TIM DIER: only UIE is modelled");
        dier_ = v;
        break;
    case kSr:
        sr_ &= v | ~kUif; // rc_w0; the capture/compare flags are not modelled
        break;
    case kEgr:
        if (v & ~TIM_EGR_UG) unsupported(off, "TIM EGR: only UG is modelled");
        if (v & TIM_EGR_UG) update_event(now, true);
        break;
    case kCcmr1:
        if (v) unsupported(off, "TIM CCMR1: channels 1 and 2 are not modelled");
        ccmr1_ = v;
        break;
    case kCcmr2: {
        if (apb2_) unsupported(off, "TIM CCMR2: this timer has no channel 3 or 4");
        if (v & 0xFF00u) unsupported(off, "TIM CCMR2: channel 4 is not modelled");
        if (v & TIM_CCMR2_CC3S) unsupported(off, "TIM CCMR2: channel 3 as input capture");
        if (v & TIM_CCMR2_OC3CE) unsupported(off, "TIM CCMR2: OC3CE (clear on ETRF)");
        const uint32_t mode = oc3_mode(v), old = oc3_mode(ccmr2_);
        if (mode != 0 && mode != kOcPwm1) unsupported(off, "TIM CCMR2: OC3M other than frozen or PWM mode 1");
        if (mode == 0 && old == kOcPwm1 && (ccer_ & TIM_CCER_CC3E))
            unsupported(off, "TIM CCMR2: frozen mode after PWM mode 1 with the output on");
        ccmr2_ = v; // OC3FE only shortens the trigger-to-output delay, which has no use here
        if (mode != old) pwm_segment(now);
        break;
    }
    case kCcer: {
        if (apb2_ && v) unsupported(off, "TIM CCER: channel 1 of this timer is not modelled");
        if (v & ~TIM_CCER_CC3E) unsupported(off, "TIM CCER: only CC3E with polarity high is modelled");
        const bool changed = (v ^ ccer_) & TIM_CCER_CC3E;
        ccer_ = v;
        if (changed) pwm_segment(now);
        break;
    }
    case kCnt:
        reanchor(now);
        anchor_cnt_ = v & max_;
        next_ovf_ = compute_next_overflow();
        pwm_segment(now);
        break;
    case kPsc:
        psc_ = v & 0xFFFFu;
        break; // applies at the next update event
    case kArr:
        arr_ = static_cast<uint32_t>(v & max_);
        if (!(cr1_ & kArpe)) {
            reanchor(now);
            arr_act_ = arr_;
            next_ovf_ = compute_next_overflow();
            pwm_segment(now);
        }
        break;
    case kRcr:
        if (!apb2_) unsupported(off, "TIM RCR: this timer has no repetition counter");
        rcr_ = v & 0xFFu;
        break;
    case kCcr1:
        ccr_[0] = static_cast<uint32_t>(v & max_);
        break;
    case kCcr2:
    case kCcr4:
        if (apb2_) unsupported(off, "TIM CCR2/CCR4: this timer has one channel");
        ccr_[(off - kCcr1) / 4] = static_cast<uint32_t>(v & max_);
        break;
    case kCcr3:
        if (apb2_) unsupported(off, "TIM CCR3: this timer has one channel");
        ccr_[2] = static_cast<uint32_t>(v & max_);
        if (!(ccmr2_ & TIM_CCMR2_OC3PE)) {
            ccr3_act_ = ccr_[2];
            pwm_segment(now);
        }
        break;
    case kBdtr:
        if (!apb2_) unsupported(off, "TIM BDTR: this timer has no break and dead-time register");
        bdtr_ = v & 0xFFFFu;
        break;
    default:
        unsupported(off, "write of a timer register the model does not implement");
    }
    update_irq();
    arm();
}

} // namespace sim
