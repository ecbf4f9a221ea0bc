#include "sim/machine/system_block.h"

#include "memory_map.h"
#include "sim/machine/machine.h"
#include "stm32f072xb.h"

namespace sim {

SystemBlock::SystemBlock(Machine& machine) : Model(machine, "SCS", chip::kScs.base, chip::kScs.size) {
    prio_[kExcNmi] = 0;
}

uint32_t SystemBlock::read(uint32_t off) {
    switch (off) {
    case 0x010: {
        uint32_t v = ctrl_ | (countflag_ ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
        if (!t_debug_access) countflag_ = false; // reading CTRL clears COUNTFLAG (not a debugger's read)
        return v;
    }
    case 0x014:
        return load_;
    case 0x018:
        return current();
    case 0x01C:
        return 0x40000000u | 5999u; // no reference clock, 1 ms calibration at 6 MHz
    case 0x100:
        return nvic_enabled_;
    case 0x180:
        return nvic_enabled_;
    case 0x200:
        return pending_irqs();
    case 0x280:
        return pending_irqs();
    case 0xD00:
        return 0x410CC200u; // Cortex-M0 r0p0
    case 0xD04:
        return icsr();
    case 0xD0C:
        return 0xFA050000u;
    case 0xD10:
        return scr_;
    case 0xD14:
        return 0x208u; // STKALIGN, UNALIGN_TRP
    case 0xD1C:
        return static_cast<uint32_t>(priority(kExcSvc)) << 30;
    case 0xD20:
        return (static_cast<uint32_t>(priority(kExcPendSv)) << 22) |
               (static_cast<uint32_t>(priority(kExcSysTick)) << 30);
    default:
        break;
    }
    if (off >= 0x400 && off < 0x420) {
        uint32_t v = 0;
        int first = kExcIrq0 + static_cast<int>((off - 0x400) * 1);
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(priority(first + i)) << (8 * i + 6);
        return v;
    }
    unsupported(off, "read of an unmodelled system register");
}

void SystemBlock::write(uint32_t off, uint32_t v) {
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
            arm(machine().now() + static_cast<Tick>(held_ == 0 ? load_ + 1 : held_) * ticks_per_count());
        } else if (old_tpc != ticks_per_count()) {
            arm(machine().now() + static_cast<Tick>(remaining) * ticks_per_count());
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
            arm(machine().now() + static_cast<Tick>(load_ + 1) * ticks_per_count());
        return;
    case 0x100:
        nvic_enabled_ |= v;
        return;
    case 0x180:
        nvic_enabled_ &= ~v;
        return;
    case 0x200:
        nvic_pending_ |= v;
        return;
    case 0x280:
        nvic_pending_ &= ~v;
        return;
    case 0xD04: {
        constexpr uint32_t kSetClear = SCB_ICSR_NMIPENDSET_Msk | SCB_ICSR_PENDSVSET_Msk |
                                       SCB_ICSR_PENDSVCLR_Msk | SCB_ICSR_PENDSTSET_Msk |
                                       SCB_ICSR_PENDSTCLR_Msk;
        if (v & ~kSetClear)
            unsupported(off, "SCB ICSR: bits other than NMIPENDSET and PENDSV/PENDST SET/CLR");
        if ((v & SCB_ICSR_PENDSVSET_Msk) && (v & SCB_ICSR_PENDSVCLR_Msk))
            unsupported(off, "SCB ICSR: PENDSVSET and PENDSVCLR written together (unpredictable)");
        if ((v & SCB_ICSR_PENDSTSET_Msk) && (v & SCB_ICSR_PENDSTCLR_Msk))
            unsupported(off, "SCB ICSR: PENDSTSET and PENDSTCLR written together (unpredictable)");
        if (v & SCB_ICSR_PENDSVCLR_Msk) exc_pending_ &= ~(1u << kExcPendSv);
        if (v & SCB_ICSR_PENDSTCLR_Msk) exc_pending_ &= ~(1u << kExcSysTick);
        if (v & SCB_ICSR_NMIPENDSET_Msk) pend_exception(kExcNmi);
        if (v & SCB_ICSR_PENDSTSET_Msk) pend_exception(kExcSysTick);
        if (v & SCB_ICSR_PENDSVSET_Msk) pend_exception(kExcPendSv);
        return;
    }
    case 0xD0C:
        // Without the key a write is ignored; VECTCLRACTIVE is for a debugger only.
        if ((v >> 16) != 0x05FAu) return;
        if (v & SCB_AIRCR_VECTCLRACTIVE_Msk)
            unsupported(off, "SCB AIRCR: VECTCLRACTIVE (reserved for a debugger) is not modelled");
        if (v & SCB_AIRCR_SYSRESETREQ_Msk) return request_system_reset(off);
        return;
    case 0xD10:
        if (v & SCB_SCR_SLEEPONEXIT_Msk)
            unsupported(off, "SCB SCR: SLEEPONEXIT (sleep on the return to thread mode) is not modelled");
        if (v & SCB_SCR_SEVONPEND_Msk) unsupported(off, "SCB SCR: SEVONPEND is not modelled");
        if (v & SCB_SCR_SLEEPDEEP_Msk)
            unsupported(off, "SCB SCR: SLEEPDEEP (stop and standby modes) is not modelled");
        if (v) unsupported(off, "SCB SCR: reserved bits");
        scr_ = v;
        return;
    case 0xD1C:
        set_priority(kExcSvc, static_cast<uint8_t>(v >> 30));
        return;
    case 0xD20:
        set_priority(kExcPendSv, static_cast<uint8_t>((v >> 22) & 3u));
        set_priority(kExcSysTick, static_cast<uint8_t>(v >> 30));
        return;
    default:
        break;
    }
    if (off >= 0x400 && off < 0x420) {
        int first = kExcIrq0 + static_cast<int>(off - 0x400);
        for (int i = 0; i < 4; ++i)
            set_priority(first + i, static_cast<uint8_t>((v >> (8 * i + 6)) & 3u));
        return;
    }
    unsupported(off, "write of an unmodelled system register");
}

// SYSRESETREQ: the CPU backend takes the reset at the next instruction boundary (Machine's hook); a
// backend without one (the host build, whose firmware cannot start again) stops the run.
void SystemBlock::request_system_reset(uint32_t off) {
    if (!machine().on_reset_request)
        unsupported(off, "SCB AIRCR: SYSRESETREQ (system reset) is modelled on the chip image only (the "
                         "firmware compiled for the host cannot start again)");
    machine().on_reset_request();
}

void SystemBlock::reset() {
    ctrl_ = load_ = held_ = scr_ = 0;
    tpc_ = 1;
    countflag_ = false;
    primask_ = false;
    nvic_enabled_ = nvic_pending_ = irq_lines_ = exc_pending_ = 0;
    line_sources_ = {};
    prio_ = {};
    active_.clear();
    schedule(kNever);
}

void SystemBlock::on_event(Tick t) {
    countflag_ = true;
    if (ctrl_ & SysTick_CTRL_TICKINT_Msk) pend_exception(kExcSysTick);
    if (load_ == 0) {
        schedule(kNever); // LOAD 0 stops the counter at the next reload
        held_ = 0;
        return;
    }
    arm(t + static_cast<Tick>(load_ + 1) * ticks_per_count());
}

void SystemBlock::on_clock_change() {
    if (!(ctrl_ & SysTick_CTRL_ENABLE_Msk) || next_event() == kNever) return;
    Tick now = machine().now();
    Tick remaining = (next_event() - now + tpc_ - 1) / tpc_;
    arm(now + remaining * ticks_per_count());
}

uint32_t SystemBlock::ticks_per_count() const {
    Tick c = machine().cycle_ticks();
    return static_cast<uint32_t>((ctrl_ & SysTick_CTRL_CLKSOURCE_Msk) ? c : c * 8);
}

uint32_t SystemBlock::current() const {
    if (!(ctrl_ & SysTick_CTRL_ENABLE_Msk)) return held_;
    Tick z = next_event(), now = machine().now();
    if (z == kNever || z <= now) return 0;
    Tick counts = (z - now) / tpc_;
    return counts > load_ ? load_ : static_cast<uint32_t>(counts);
}

// Each model reports its own line's changes only, so a line two models share (TIM6 and the DAC) is high
// while either holds it: the sources holding it are counted.
void SystemBlock::set_irq_line(int irq, bool level) {
    const uint32_t bit = 1u << irq;
    uint8_t& n = line_sources_[static_cast<std::size_t>(irq)];
    if (level) {
        ++n;
        irq_lines_ |= bit;
        update_due_for_irq();
    } else if (n > 0 && --n == 0) {
        irq_lines_ &= ~bit;
    }
}

void SystemBlock::pend_exception(int exc) {
    exc_pending_ |= 1u << exc;
    update_due_for_irq();
}

void SystemBlock::set_primask(bool masked) {
    primask_ = masked;
    if (!masked) update_due_for_irq();
}

// A newly pending interrupt is taken at the next instruction boundary: make the next charge serve it.
void SystemBlock::update_due_for_irq() {
    if (!primask_) machine().scheduler().due_now();
}

// The pending exception of highest priority (the lowest number among equals), whatever PRIMASK and the
// active exception: ICSR's VECTPENDING.
int SystemBlock::highest_pending() const {
    int best = 0, best_prio = 4;
    for (int e = kExcNmi; e < kExcIrq0; ++e)
        if ((exc_pending_ >> e) & 1u) {
            const int p = e == kExcNmi ? -2 : e == kExcHardFault ? -1 : prio_[e];
            if (p < best_prio) best = e, best_prio = p;
        }
    for (uint32_t irqs = pending_irqs() & nvic_enabled_; irqs; irqs &= irqs - 1) {
        const int e = kExcIrq0 + __builtin_ctz(irqs);
        if (prio_[e] < best_prio) best = e, best_prio = prio_[e];
    }
    return best;
}

uint32_t SystemBlock::icsr() const {
    uint32_t v = static_cast<uint32_t>(active_exception());
    v |= static_cast<uint32_t>(highest_pending()) << SCB_ICSR_VECTPENDING_Pos;
    if (pending_irqs()) v |= SCB_ICSR_ISRPENDING_Msk;
    if ((exc_pending_ >> kExcSysTick) & 1u) v |= SCB_ICSR_PENDSTSET_Msk;
    if ((exc_pending_ >> kExcPendSv) & 1u) v |= SCB_ICSR_PENDSVSET_Msk;
    if ((exc_pending_ >> kExcNmi) & 1u) v |= SCB_ICSR_NMIPENDSET_Msk;
    return v;
}

int SystemBlock::exception_unmasked() const {
    if (!exc_pending_ && !((nvic_pending_ | irq_lines_) & nvic_enabled_)) return 0;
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

void SystemBlock::exception_entered(int exc) {
    if (exc < kExcIrq0)
        exc_pending_ &= ~(1u << exc);
    else
        nvic_pending_ &= ~(1u << (exc - kExcIrq0));
    active_.push_back(exc);
    ++taken_[exc];
}

void SystemBlock::exception_returned() {
    if (!active_.empty()) active_.pop_back();
}

} // namespace sim
