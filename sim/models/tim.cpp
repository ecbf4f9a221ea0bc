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
    kCcr4 = 0x40,
    kBdtr = 0x44,
    kDcr = 0x48,
    kDmar = 0x4C,
    kOr = 0x50,
};
constexpr uint32_t kMmsReset = 0, kMmsEnable = TIM_CR2_MMS_0, kMmsUpdate = TIM_CR2_MMS_1;
// OCxM
constexpr uint32_t kFrozen = 0, kForceInactive = 4, kForceActive = 5, kPwm1 = 6, kPwm2 = 7;
static_assert(kPwm2 == kPwm1 + 1); // OCxM's two PWM modes, 110 and 111

using Segment = PwmProbe::Segment;

bool seg_high(const Segment& s, Tick t) {
    if (s.compare == 0) return false;
    if (s.compare >= s.period) return true;
    return (s.phase + (t - s.start)) % (s.period * s.tpc) < s.compare * s.tpc;
}

// The same waveform inverted: high while the count is at or above the compare value, which is PWM mode 1
// with the complementary compare value and the period's start moved to the compare point.
Segment inverted(Segment s) {
    if (s.compare == 0 || s.compare >= s.period) {
        s.compare = s.compare == 0 ? s.period : 0;
        return s;
    }
    const Tick p = s.period * s.tpc, c = s.compare * s.tpc;
    s.phase = (s.phase % p + p - c) % p;
    s.compare = s.period - s.compare;
    return s;
}
} // namespace

Timer::Timer(Machine& machine, const char* name, uint32_t base, int irq, int counter_bits)
    : Model(machine, name, base, 0x400), irq_(irq), max_(counter_bits == 32 ? 0xFFFFFFFFu : 0xFFFFu),
      apb2_(base >= 0x40014000u), basic_(base == TIM6_BASE || base == TIM7_BASE), channels_(basic_  ? 0
                                                                                            : apb2_ ? 1
                                                                                                    : 4),
      cc_mask_(((1u << channels_) - 1u) << 1), arr_(static_cast<uint32_t>(max_)),
      arr_act_(static_cast<uint32_t>(max_)) {
    if (counter_bits != 16 && counter_bits != 32)
        fatal(std::string(name) + ": a timer counter has 16 or 32 bits");
}

void Timer::reset() {
    const Tick now = machine().now();
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = 0;
    psc_ = psc_act_ = rcr_ = rep_ = bdtr_ = 0;
    arr_ = arr_act_ = static_cast<uint32_t>(max_);
    ccr_ = ccr_act_ = {};
    frozen_ = {};
    anchor_ = cc_from_ = now;
    anchor_sub_ = 0;
    anchor_cnt_ = 0;
    tpc_ = timer_clock();
    next_ovf_ = kNever;
    irq_level_ = false; // (the system block's reset drops the lines)
    if (deferring_) machine().scheduler().defer(*this, kNever);
    deferring_ = false;
    schedule(kNever);
    outputs(now);
}

void Timer::set_trgo_dac(Dac* dac) {
    dac_ = dac;
    arm();
}

bool Timer::has_trgo_listener() const {
    return dac_ && dac_->listens(this);
}

bool Timer::update_trgo() const {
    return (cr2_ & TIM_CR2_MMS) == kMmsUpdate && has_trgo_listener();
}

void Timer::check_clock(uint32_t off) const {
    if (rcc_ && !rcc_->clock_on(clock_)) unsupported(off, "access while the timer's clock is off (RCC)");
}

// The timer kernel clock: PCLK with an APB divider of 1, twice PCLK otherwise.
Tick Timer::timer_clock() const {
    const Machine& b = machine();
    return b.pclk_ticks() == b.cycle_ticks() ? b.pclk_ticks() : b.pclk_ticks() / 2;
}

uint32_t Timer::mode(int x) const {
    const uint32_t ccmr = x <= 2 ? ccmr1_ : ccmr2_;
    return (ccmr >> (8 * ((x - 1) & 1) + 4)) & 7u;
}

bool Timer::preload(int x) const {
    const uint32_t ccmr = x <= 2 ? ccmr1_ : ccmr2_;
    return (ccmr >> (8 * ((x - 1) & 1) + 3)) & 1u;
}

bool Timer::preload_pending() const {
    return psc_ != psc_act_ || arr_ != arr_act_ ||
           ((ccr_[0] ^ ccr_act_[0]) | (ccr_[1] ^ ccr_act_[1]) | (ccr_[2] ^ ccr_act_[2]) |
            (ccr_[3] ^ ccr_act_[3]));
}

void Timer::position(Tick t, uint64_t& count, Tick& sub) const {
    if (!counting()) {
        count = anchor_cnt_;
        sub = anchor_sub_;
        return;
    }
    const Tick e = t - anchor_ + anchor_sub_;
    count = anchor_cnt_ + e / tpc_;
    sub = e % tpc_;
}

void Timer::reanchor(Tick t) {
    compare_until(t);
    position(t, anchor_cnt_, anchor_sub_);
    anchor_ = cc_from_ = t;
}

// Up-counting reaches the auto-reload value and wraps to 0; a counter already beyond it runs on to the
// top of its range first. An auto-reload value of 0 blocks the counter.
Tick Timer::compute_next_overflow() const {
    if (!counting()) return kNever;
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

// The counter's steps in (cc_from_, t] within the current pass (values up to the overflow, which
// overflow() takes): each compare value met sets its flag.
void Timer::compare_steps(Tick t) {
    if (t <= cc_from_) return;
    if (counting()) {
        uint64_t c0, c1;
        Tick s;
        position(cc_from_, c0, s);
        position(t, c1, s);
        if (c1 > c0)
            for (int x = 1; x <= channels_; ++x) {
                const uint64_t c = ccr_act_[static_cast<std::size_t>(x - 1)];
                if (c > c0 && c <= c1) sr_ |= 1u << x;
            }
    }
    cc_from_ = t;
}

// `passes` overflows in a row from a pass within the auto-reload value: the first reaches 0, and
// between two of them the counter meets every value up to the auto-reload value.
void Timer::compare_passes(uint64_t passes) {
    if ((sr_ & cc_mask()) == cc_mask()) return;
    for (int x = 1; x <= channels_; ++x) {
        const uint32_t c = ccr_act_[static_cast<std::size_t>(x - 1)];
        if (c == 0 || (passes >= 2 && c <= arr_act_)) sr_ |= 1u << x;
    }
}

void Timer::catch_up(Tick t) {
    while (counting() && next_ovf_ <= t) {
        compare_until(next_ovf_ - 1);
        if (!update_trgo() && !preload_pending() && rep_ == 0 && rcr_ == 0 && !(cr1_ & (kOpm | kUdis)) &&
            anchor_cnt_ <= arr_act_) {
            // Every overflow from here to t is an update event that changes nothing but the flags.
            const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
            const uint64_t n = (t - next_ovf_) / p;
            anchor_ = cc_from_ = next_ovf_ + n * p;
            anchor_sub_ = 0;
            anchor_cnt_ = 0;
            next_ovf_ = anchor_ + p;
            uevs_ += n + 1;
            sr_ |= kUif;
            compare_passes(n + 1);
            continue;
        }
        overflow(next_ovf_);
    }
    compare_until(t);
}

// The counter wraps to 0 (meeting a compare value of 0). With UDIS no update event follows; with a
// repetition count left, the update waits for further overflows.
void Timer::overflow(Tick t) {
    const bool above = anchor_cnt_ > arr_act_;
    anchor_ = cc_from_ = t;
    anchor_cnt_ = 0;
    anchor_sub_ = 0;
    for (int x = 1; x <= channels_; ++x)
        if (ccr_act_[static_cast<std::size_t>(x - 1)] == 0) sr_ |= 1u << x;
    if ((cr1_ & kUdis) || rep_ > 0) {
        if (!(cr1_ & kUdis)) --rep_;
        next_ovf_ = compute_next_overflow();
    } else {
        update_event(t, false);
    }
    if (above) outputs(t); // the pass above the auto-reload value has ended
}

// UEV: the preloaded prescaler, auto-reload and compare values take effect, the repetition counter
// reloads; a UG also restarts the counter and the prescaler (with UDIS only that). In one-pulse mode the
// counter stops.
void Timer::update_event(Tick t, bool by_ug) {
    if (by_ug) {
        anchor_ = cc_from_ = t;
        anchor_cnt_ = 0;
        anchor_sub_ = 0;
    }
    const uint32_t mms = cr2_ & TIM_CR2_MMS;
    if (cr1_ & kUdis) {
        if (mms == kMmsReset && by_ug) trgo(t);
        next_ovf_ = compute_next_overflow();
        if (by_ug) outputs(t);
        return;
    }
    const bool changed = preload_pending();
    psc_act_ = psc_;
    arr_act_ = arr_;
    ccr_act_ = ccr_;
    rep_ = rcr_;
    tpc_ = (uint64_t{psc_act_} + 1) * timer_clock();
    if (!(by_ug && (cr1_ & kUrs))) sr_ |= kUif;
    ++uevs_;
    if (mms == kMmsUpdate || (mms == kMmsReset && by_ug)) trgo(t);
    const bool stop = (cr1_ & kOpm) && running();
    if (stop) cr1_ &= ~kCen;
    next_ovf_ = compute_next_overflow();
    if (changed || by_ug || stop) outputs(t);
}

void Timer::trgo(Tick t) {
    if (dac_) dac_->trigger(this, t);
}

// ---- channel outputs ----

// OCxREF from t on.
PwmProbe::Segment Timer::ref_segment(int x, Tick t) const {
    const std::size_t i = static_cast<std::size_t>(x - 1);
    const uint32_t m = mode(x);
    if (m == kForceInactive || m == kForceActive || m == kFrozen)
        return PwmProbe::constant(t, m == kFrozen ? frozen_[i] : m == kForceActive);
    uint64_t cnt;
    Tick sub;
    position(t, cnt, sub);
    const uint64_t c = ccr_act_[i];
    Segment s = PwmProbe::constant(t, cnt < c);
    if (counting()) {
        const uint64_t period = cnt <= arr_act_ ? uint64_t{arr_act_} + 1 : max_ + 1;
        s = {t, cnt * tpc_ + sub, tpc_, period, c};
    }
    // PWM mode 1 or 2 (the match modes, 1 to 3, are refused when CCMRx is written).
    return m == kPwm2 ? inverted(s) : s;
}

bool Timer::ref_level(int x, Tick t) const {
    return seg_high(ref_segment(x, t), t);
}

// CCxE, and on a timer with a break register MOE too.
bool Timer::output_enabled(int x) const {
    return ((ccer_ >> (4 * (x - 1))) & TIM_CCER_CC1E) && (!apb2_ || (bdtr_ & TIM_BDTR_MOE));
}

void Timer::outputs(Tick t) {
    for (int x = 1; x <= channels_; ++x) {
        Segment s = PwmProbe::constant(t, false); // disabled: low
        if (output_enabled(x)) {
            s = ref_segment(x, t);
            if ((ccer_ >> (4 * (x - 1))) & TIM_CCER_CC1P) s = inverted(s);
        }
        out_[static_cast<std::size_t>(x - 1)].append(s);
    }
}

// ---- events ----

void Timer::update_irq() {
    const bool level = sr_ & dier_ & (kUif | cc_mask());
    if (level == irq_level_) return;
    irq_level_ = level;
    machine().set_irq_line(irq_, level);
}

// The next compare match whose interrupt is enabled and whose flag is clear: within this pass, or the
// next overflow, where it is worked out again.
[[gnu::noinline]] Tick Timer::next_compare_irq() const {
    const uint32_t want = dier_ & cc_mask() & ~sr_;
    if (!want || !counting()) return kNever;
    uint64_t c;
    Tick s;
    position(cc_from_, c, s);
    const uint64_t limit = anchor_cnt_ <= arr_act_ ? uint64_t{arr_act_} + 1 : max_ + 1;
    Tick best = next_ovf_;
    for (int x = 1; x <= channels_; ++x) {
        const uint64_t v = ccr_act_[static_cast<std::size_t>(x - 1)];
        if (((want >> x) & 1u) && v > c && v < limit)
            best = std::min(best, anchor_ - anchor_sub_ + (v - anchor_cnt_) * tpc_);
    }
    return best;
}

// An event at the next overflow only when it matters there. A trigger output that only drives the DAC
// stream (each trigger converts, records the code and has the DMA load the next one, with no flag that
// could raise an interrupt) runs as deferred work up to the first trigger that may do more: the event
// is there, and the board has the timer catch up before anything could see the difference.
void Timer::arm() {
    bool need = false, lazy = false;
    if (counting() && next_ovf_ != kNever) {
        const bool trgo_each = update_trgo();
        const bool plain = !preload_pending() && rep_ == 0 && rcr_ == 0 && !(cr1_ & (kOpm | kUdis)) &&
                           anchor_cnt_ <= arr_act_;
        need = trgo_each || ((dier_ & TIM_DIER_UIE) && !(sr_ & kUif)) || !plain;
        lazy = trgo_each && plain && !(dier_ & (TIM_DIER_UIE | cc_mask())) &&
               machine().scheduler().deferral_allowed();
    }
    Tick want = need ? next_ovf_ : kNever;
    if (dier_ & cc_mask() & ~sr_) [[unlikely]] // a compare interrupt to raise
        want = std::min(want, next_compare_irq());
    Machine& mc = machine();
    const uint64_t quiet = lazy ? dac_->quiet_triggers(this) : 0;
    // The DMA's buffer stays with the scheduler while the stream may run ahead, between runs too, where
    // someone watches the CPU's stores to it (a chip image's CPU backend; the host firmware's stores
    // take no virtual time).
    const Scheduler::Span memory =
        lazy && mc.scheduler().on_deferred_memory ? dac_->stream_memory(this) : Scheduler::Span{};
    if (quiet > 0) {
        const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
        want = quiet >= (kNever - next_ovf_) / p ? kNever : next_ovf_ + quiet * p;
        mc.scheduler().defer(*this, next_ovf_, p, memory);
        deferring_ = true;
    } else if (deferring_ || memory.size) {
        mc.scheduler().defer(*this, kNever, 0, memory);
        deferring_ = memory.size != 0;
    }
    if (want != next_event()) schedule(want);
}

// Update events up to `to` (each an overflow with its trigger pulse); in the common case, the sample
// clock, without the general catch-up.
void Timer::stream_to(Tick to) {
    if (next_ovf_ > to) return;
    if (!counting() || rep_ != 0 || rcr_ != 0 || preload_pending() || (cr1_ & (kOpm | kUdis)) ||
        anchor_cnt_ > arr_act_)
        return catch_up(to);
    compare_until(next_ovf_ - 1);
    const Tick p = (uint64_t{arr_act_} + 1) * tpc_;
    const bool pulse = (cr2_ & TIM_CR2_MMS) == kMmsUpdate && dac_;
    const uint64_t n = (to - next_ovf_) / p + 1;
    Tick t = next_ovf_;
    if (pulse) {
        // The run of pulses that only convert and load the next code, at once.
        uint64_t done = std::min(n, dac_->quiet_triggers(this));
        if (done) dac_->play(this, t, p, done);
        t += done * p;
        for (; done < n; ++done, t += p)
            trgo(t);
    } else {
        t += n * p;
    }
    anchor_ = cc_from_ = t - p;
    anchor_cnt_ = 0;
    anchor_sub_ = 0;
    next_ovf_ = t;
    sr_ |= kUif;
    uevs_ += n;
    compare_passes(n);
}

void Timer::on_event(Tick t) {
    stream_to(t);
    compare_until(t);
    update_irq();
    arm();
}

// Deferred update events: everything before the next scheduled event, which is left to the board.
void Timer::on_catch_up(Tick now) {
    Scheduler& s = machine().scheduler();
    s.defer(*this, kNever, 0, s.deferred_memory()); // (no catching up again from inside)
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
        outputs(now);
    }
    update_irq();
    arm();
}

// ---- registers ----

bool Timer::is32(uint32_t off) const {
    return max_ > 0xFFFFu && (off == kCnt || off == kArr || (off >= kCcr1 && off <= kCcr4));
}

uint32_t Timer::read(uint32_t off) {
    check_clock(off);
    catch_up(machine().now());
    const bool general = !basic_ && !apb2_;
    switch (off) {
    case kCr1:
        return cr1_;
    case kCr2:
        return cr2_;
    case kSmcr:
        if (!general) break;
        return smcr_;
    case kDier:
        return dier_;
    case kSr:
        return sr_;
    case kEgr:
        return 0; // write-only: reads 0
    case kCcmr1:
        if (channels_ < 1) break;
        return ccmr1_;
    case kCcmr2:
        if (channels_ < 3) break;
        return ccmr2_;
    case kCcer:
        if (channels_ < 1) break;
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
    case kBdtr:
        if (!apb2_) break;
        return bdtr_;
    default:
        if (off >= kCcr1 && off <= kCcr4 && (off - kCcr1) / 4 < static_cast<uint32_t>(channels_))
            return ccr_[(off - kCcr1) / 4];
        break;
    }
    unsupported(off, "read of a timer register this timer does not have or the model does not implement");
}

void Timer::write(uint32_t off, uint32_t v) {
    check_clock(off);
    const Tick now = machine().now();
    catch_up(now);
    write_register(off, v, now);
    update_irq();
    arm();
}

// Half-words reach the 16-bit registers (every register of TIM3, TIM6 and TIM17; TIM2's but its counter,
// reload and compare registers, which are 32 bits wide) as a word; a half-word read gives its half of
// the register.
uint32_t Timer::read_sized(uint32_t off, unsigned size) {
    if (size != 2) unsupported(off, "byte read (the timer's registers take half-words and words)");
    return (read(off & ~3u) >> (8 * (off & 2u))) & 0xFFFFu;
}

void Timer::write_sized(uint32_t off, unsigned size, uint32_t v) {
    if (size != 2) unsupported(off, "byte write (the timer's registers take half-words and words)");
    if (off & 2u) unsupported(off, "half-word write of a register's upper half (reserved on this timer)");
    if (is32(off))
        unsupported(off, "half-word write of a 32-bit register (TIM2 CNT, ARR, CCRx): its upper half is "
                         "not modelled");
    write(off, v & 0xFFFFu);
}

void Timer::write_ccmr(uint32_t off, uint32_t v, Tick now) {
    const int first = off == kCcmr1 ? 1 : 3;
    if (v >> 16) unsupported(off, "TIM CCMRx: reserved bits 31:16");
    bool changed = false;
    for (int k = 0; k < 2; ++k) {
        const int x = first + k;
        const uint32_t h = (v >> (8 * k)) & 0xFFu;
        if (x > channels_) {
            if (h)
                unsupported(off, "TIM CCMRx: channel " + std::to_string(x) + " does not exist on this timer");
            continue;
        }
        if (h & TIM_CCMR1_CC1S)
            unsupported(off, "TIM CCMRx: input capture (CCxS other than 00) is not modelled");
        if (h & TIM_CCMR1_OC1CE) unsupported(off, "TIM CCMRx: OCxCE (clear on ETRF) is not modelled");
        const uint32_t m = (h >> 4) & 7u;
        if (m >= 1 && m <= 3)
            unsupported(off,
                        "TIM CCMRx: OCxM active, inactive or toggle on match (001 to 011) is not modelled");
        if (m != mode(x)) {
            changed = true;
            if (m == kFrozen) frozen_[static_cast<std::size_t>(x - 1)] = ref_level(x, now); // held from now
        }
    }
    // OCxFE only shortens the delay from a trigger input to the output, which has no use here.
    (off == kCcmr1 ? ccmr1_ : ccmr2_) = v;
    if (changed) outputs(now);
}

void Timer::write_ccer(uint32_t off, uint32_t v, Tick now) {
    for (int x = 1; x <= 4; ++x) {
        const uint32_t bits = (v >> (4 * (x - 1))) & 0xFu;
        if (x > channels_) {
            if (bits)
                unsupported(off, "TIM CCER: channel " + std::to_string(x) + " does not exist on this timer");
            continue;
        }
        if (bits & TIM_CCER_CC1NE) unsupported(off, "TIM CCER: CCxNE (complementary output) is not modelled");
        if (bits & TIM_CCER_CC1NP) unsupported(off, "TIM CCER: CCxNP must be kept clear in output mode");
    }
    if (v >> 16) unsupported(off, "TIM CCER: reserved bits 31:16");
    const bool changed = v != ccer_;
    ccer_ = v;
    if (changed) outputs(now);
}

void Timer::write_register(uint32_t off, uint32_t v, Tick now) {
    const bool general = !basic_ && !apb2_;
    switch (off) {
    case kCr1: {
        if (v & TIM_CR1_UIFREMAP) unsupported(off, "TIM CR1: UIFREMAP is not modelled");
        if (v & (TIM_CR1_DIR | TIM_CR1_CMS)) {
            if (basic_) unsupported(off, "TIM CR1: reserved bits");
            unsupported(off, "TIM CR1: only up-counting (DIR 0, CMS 0) is modelled");
        }
        // CKD divides the clock of the input filters and the dead-time generator, neither of which is
        // in use; 11 is reserved.
        if ((v & TIM_CR1_CKD) == TIM_CR1_CKD || (basic_ && (v & TIM_CR1_CKD)))
            unsupported(off, "TIM CR1: CKD reserved value");
        if (v & ~(kCen | kUdis | kUrs | kOpm | kArpe | TIM_CR1_CKD))
            unsupported(off, "TIM CR1: reserved bits");
        if ((v & kUdis) && rcr_) unsupported(off, "TIM CR1: UDIS with a repetition count is not modelled");
        const bool was = running(), on = v & kCen;
        if (was && !on) reanchor(now); // hold the count and the prescaler phase
        cr1_ = v;
        if (!was && on) {
            tpc_ = (uint64_t{psc_act_} + 1) * timer_clock();
            if (anchor_sub_ >= tpc_) anchor_sub_ = 0;
            anchor_ = cc_from_ = now;
            if ((cr2_ & TIM_CR2_MMS) == kMmsEnable) trgo(now); // TRGO follows the counter enable
        }
        next_ovf_ = compute_next_overflow();
        if (was != on) outputs(now);
        return;
    }
    case kCr2:
        if (apb2_) {
            if (v) unsupported(off, "TIM CR2: CCPC, CCUS, CCDS and the idle states are not modelled");
        } else {
            if (v & ~TIM_CR2_MMS) unsupported(off, "TIM CR2: only MMS is modelled");
            const uint32_t mms = v & TIM_CR2_MMS;
            if (mms != kMmsReset && mms != kMmsEnable && mms != kMmsUpdate)
                unsupported(off, "TIM CR2: MMS other than reset (000), enable (001) or update (010)");
        }
        cr2_ = v;
        return;
    case kSmcr:
        if (!general) unsupported(off, "TIM SMCR: this timer has no slave mode controller");
        if (v & ~TIM_SMCR_MSM)
            unsupported(off, "TIM SMCR: only the internal clock (SMS 000, no external clock) is modelled");
        smcr_ = v; // MSM only delays the trigger input, which is not in use
        return;
    case kDier:
        if (v & ~(TIM_DIER_UIE | cc_mask()))
            unsupported(off, "TIM DIER: only UIE and the compare interrupts CCxIE are modelled (no DMA "
                             "requests, no trigger, commutation or break interrupts)");
        dier_ = v;
        return;
    case kSr:
        sr_ &= v | ~(kUif | cc_mask()); // rc_w0
        return;
    case kEgr:
        if (v & ~(TIM_EGR_UG | cc_mask()))
            unsupported(off, "TIM EGR: only UG and CCxG are modelled (TG, COMG, BG are not)");
        sr_ |= v & cc_mask(); // a software compare event sets the flag
        if (v & TIM_EGR_UG) update_event(now, true);
        return;
    case kCcmr1:
    case kCcmr2:
        if (channels_ < (off == kCcmr1 ? 1 : 3))
            unsupported(off, "TIM CCMRx: this timer has no such channels");
        return write_ccmr(off, v, now);
    case kCcer:
        if (channels_ < 1) unsupported(off, "TIM CCER: this timer has no channels");
        return write_ccer(off, v, now);
    case kCnt:
        reanchor(now);
        anchor_cnt_ = v & max_;
        next_ovf_ = compute_next_overflow();
        outputs(now);
        return;
    case kPsc:
        psc_ = v & 0xFFFFu;
        return; // applies at the next update event
    case kArr:
        arr_ = static_cast<uint32_t>(v & max_);
        if (!(cr1_ & kArpe)) {
            reanchor(now);
            arr_act_ = arr_;
            next_ovf_ = compute_next_overflow();
            outputs(now);
        }
        return;
    case kRcr:
        if (!apb2_) unsupported(off, "TIM RCR: this timer has no repetition counter");
        if ((v & 0xFFu) && (cr1_ & kUdis))
            unsupported(off, "TIM RCR: a repetition count with UDIS is not modelled");
        rcr_ = v & 0xFFu;
        return;
    case kBdtr: {
        if (!apb2_) unsupported(off, "TIM BDTR: this timer has no break and dead-time register");
        if (v & (TIM_BDTR_LOCK | TIM_BDTR_OSSI | TIM_BDTR_OSSR | TIM_BDTR_BKE))
            unsupported(off, "TIM BDTR: LOCK, the off-state selections OSSI/OSSR and the break input BKE are "
                             "not modelled");
        if (v >> 16) unsupported(off, "TIM BDTR: reserved bits 31:16");
        // DTG only acts on complementary outputs, BKP and AOE only with the break input: none in use.
        const bool moe = (v ^ bdtr_) & TIM_BDTR_MOE;
        bdtr_ = v;
        if (moe) outputs(now);
        return;
    }
    case kDcr:
    case kDmar:
        unsupported(off, "TIM DCR/DMAR: DMA bursts are not modelled");
    case kOr:
        unsupported(off, "TIM OR: the option register is not modelled");
    default:
        break;
    }
    if (off >= kCcr1 && off <= kCcr4 && (off - kCcr1) / 4 < static_cast<uint32_t>(channels_)) {
        const int x = static_cast<int>((off - kCcr1) / 4) + 1;
        const std::size_t i = static_cast<std::size_t>(x - 1);
        ccr_[i] = static_cast<uint32_t>(v & max_);
        if (!preload(x)) {
            ccr_act_[i] = ccr_[i];
            outputs(now);
        }
        return;
    }
    unsupported(off, "write of a timer register this timer does not have or the model does not implement");
}

} // namespace sim
