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
    case 0xD04: {
        uint32_t v = static_cast<uint32_t>(active_exception());
        if (pending_irqs() & nvic_enabled_) v |= 1u << 22;
        return v;
    }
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
    case 0xD04:
        if (v & SCB_ICSR_PENDSTSET_Msk) pend_exception(kExcSysTick);
        if (v & SCB_ICSR_PENDSVSET_Msk) pend_exception(kExcPendSv);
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

void SystemBlock::set_irq_line(int irq, bool level) {
    uint32_t bit = 1u << irq;
    if (level)
        irq_lines_ |= bit;
    else
        irq_lines_ &= ~bit;
    if (level) update_due_for_irq();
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
