#include "sim/models/dac.h"

#include <cstring>

#include "sim/models/dma.h"
#include "sim/models/tim.h"
#include "stm32f072xb.h"

namespace sim {

namespace {
enum : uint32_t {
    kCr = 0x00,
    kSwtrigr = 0x04,
    kDhr12r1 = 0x08,
    kDhr12l1 = 0x0C,
    kDhr8r1 = 0x10,
    kDhr12r2 = 0x14,
    kDhr12l2 = 0x18,
    kDhr8r2 = 0x1C,
    kDhr12rd = 0x20,
    kDhr12ld = 0x24,
    kDhr8rd = 0x28,
    kDor1 = 0x2C,
    kDor2 = 0x30,
    kSr = 0x34,
};
// A hardware trigger loads DORx three APB cycles after the pulse; no trigger, or the software trigger,
// one APB cycle after the write.
constexpr Tick kTriggerApbCycles = 3, kDirectApbCycles = 1;

// A code of the holding register written in one of a channel's formats (0: 12 bits right-aligned, 1:
// left-aligned, 2: 8 bits).
uint16_t code_of(uint32_t format, uint32_t v) {
    switch (format) {
    case 0:
        return static_cast<uint16_t>(v & 0xFFFu);
    case 1:
        return static_cast<uint16_t>((v >> 4) & 0xFFFu);
    default:
        return static_cast<uint16_t>((v & 0xFFu) << 4);
    }
}
} // namespace

static_assert(kDhr12r1 == 0x08 && DAC_CR_EN1 == 1u << 0 && DAC_CR_TEN1 == 1u << 2);
static_assert(Dac::loads_only(3, kDhr12r1) && Dac::loads_only(3, kDhr12l1) && Dac::loads_only(3, kDhr8r1) &&
              Dac::loads_only(4, kDhr12r2) && !Dac::loads_only(3, kDhr12r2) &&
              !Dac::loads_only(3, kDhr12rd) && !Dac::loads_only(3, kCr));

Dac::Dac(Machine& machine, const char* name, uint32_t base, int irq)
    : Model(machine, name, base, 0x400), irq_(irq) {
    ch_[1].number = 2;
    ch_[1].dma_channel = 4;
}

void Dac::reset() {
    for (Channel& c : ch_) {
        c.cr = 0;
        c.dhr = c.dor = c.dor_next = 0;
        c.dor_at = kNever;
        c.swtrig_until = 0;
        if (dma_) dma_->cancel_request(c.dma_channel);
    }
    sr_ = 0;
    irq_level_ = false; // (the system block's reset drops the lines)
    Timer* old[2] = {ch_[0].src, ch_[1].src};
    update_sources();
    notify(old[0]);
    notify(old[1]);
}

void Dac::clock_off(uint32_t off) const {
    unsupported(off, "access while the DAC clock is off (RCC APB1ENR)");
}

void Dac::set_trigger_timers(Timer* tim6, Timer* tim3, Timer* tim2) {
    timers_ = {};
    timers_[0] = tim6;
    timers_[1] = tim3;
    timers_[4] = tim2;
    update_sources();
    for (Timer* t : timers_)
        notify(t);
}

void Dac::set_dma(Dma* dma) {
    dma_ = dma;
    if (dma_) dma_->set_requester(this);
    stream_changed();
}

void Dac::update_sources() {
    for (Channel& c : ch_)
        c.src = (c.cr & (kEn | kTen)) == (kEn | kTen) ? timers_[(c.cr & kTsel) >> kTselPos] : nullptr;
}

void Dac::notify(Timer* t) const {
    if (t) t->stream_changed();
}

Dac::Channel* Dac::only_listener(const Timer* timer) {
    const bool a = source(ch_[0]) == timer, b = source(ch_[1]) == timer;
    return a == b ? nullptr : a ? &ch_[0] : &ch_[1];
}

const Dac::Channel* Dac::only_listener(const Timer* timer) const {
    return const_cast<Dac*>(this)->only_listener(timer);
}

uint16_t Dac::output(int channel) const {
    const Channel& c = ch_[static_cast<std::size_t>(channel - 1)];
    return machine().now() >= c.dor_at ? c.dor_next : c.dor;
}

void Dac::load(Channel& c, Tick t, Tick delay) {
    if (t >= c.dor_at) c.dor = c.dor_next;
    c.dor_next = c.dhr;
    c.dor_at = t + delay;
    c.probe.record(t, c.dhr);
}

// Every channel on this timer latches its holding register first; then the DMA requests (which may
// load a dual register, both channels at once).
void Dac::trigger(const Timer* timer, Tick t) {
    const bool a = source(ch_[0]) == timer, b = source(ch_[1]) == timer;
    const Tick delay = kTriggerApbCycles * machine().pclk_ticks();
    if (a) load(ch_[0], t, delay);
    if (b) load(ch_[1], t, delay);
    if (a) request(ch_[0]);
    if (b) request(ch_[1]);
}

void Dac::trigger_channel(Channel& c, Tick t) {
    load(c, t, kTriggerApbCycles * machine().pclk_ticks());
    request(c);
}

void Dac::request(Channel& c) {
    const uint32_t udr = underrun_bit(c.number);
    if ((c.cr & kDmaEn) && !(sr_ & udr) && dma_) {
        if (dma_->pending(c.dma_channel)) {
            sr_ |= udr;
            dma_->cancel_request(c.dma_channel);
            update_irq();
        } else {
            dma_->request(c.dma_channel);
        }
    }
}

// The common case of a run of triggers: the codes straight from the DMA's buffer.
namespace {
uint16_t item(const uint8_t* items, uint64_t k) {
    uint16_t v;
    std::memcpy(&v, items + 2 * k, 2);
    return v;
}
} // namespace

void Dac::play(const Timer* timer, Tick t, Tick period, uint64_t n) {
    Channel* cp = only_listener(timer);
    if (!cp || n == 0) return; // no channel converts on these pulses
    Channel& c = *cp;
    uint32_t off = kDhr12r1;
    const uint8_t* items = nullptr;
    if ((c.cr & kDmaEn) && !(sr_ & underrun_bit(c.number)) && dma_) {
        items = dma_->take_quiet(c.dma_channel, n, off);
        if (!items) {
            for (uint64_t k = 0; k < n; ++k, t += period)
                trigger_channel(c, t);
            return;
        }
    }
    // Each trigger converts the holding register (DORx takes DHRx), then the DMA loads the next item
    // into it: conversion k is the holding register before the run for k = 0, else item k - 1.
    const Tick last = t + (n - 1) * period;
    const uint16_t first = c.dhr;
    if (t >= c.dor_at) c.dor = c.dor_next;
    c.dor_at = last + kTriggerApbCycles * machine().pclk_ticks();
    if (!items) {
        c.probe.record_run(t, period, n, [first](uint64_t) { return first; });
        if (n > 1) c.dor = first;
        c.dor_next = first;
        return;
    }
    const auto run = [&](auto convert) {
        c.probe.record(t, first);
        c.probe.record_run(t + period, period, n - 1, [&](uint64_t k) { return convert(item(items, k)); });
        if (n > 1) c.dor = n > 2 ? convert(item(items, n - 3)) : first; // DOR until the last load
        c.dor_next = n > 1 ? convert(item(items, n - 2)) : first;
        c.dhr = convert(item(items, n - 1));
    };
    // (One loop for each format: no choice per sample.)
    static constexpr uint8_t kFormat[6] = {0, 1, 2, 0, 1, 2}; // DHR12R, DHR12L, DHR8R of each channel
    switch (kFormat[(off - kDhr12r1) >> 2]) {                 // (off: a holding register of one channel)
    case 0:
        return run([](uint16_t v) { return code_of(0, v); });
    case 1:
        return run([](uint16_t v) { return code_of(1, v); });
    default:
        return run([](uint16_t v) { return code_of(2, v); });
    }
}

uint64_t Dac::quiet_triggers(const Timer* timer) const {
    if (!listens(timer)) return UINT64_MAX; // its pulses are ignored
    const Channel* c = only_listener(timer);
    if (!c) return 0; // both channels on one timer: trigger by trigger
    if (!(c->cr & kDmaEn) || (sr_ & underrun_bit(c->number)) || !dma_) return UINT64_MAX; // no requests
    return dma_->quiet_requests(c->dma_channel);
}

Scheduler::Span Dac::stream_memory(const Timer* timer) const {
    const Channel* c = only_listener(timer);
    if (!c || !(c->cr & kDmaEn) || !dma_) return {};
    return dma_->stream_memory(c->dma_channel);
}

// The timers the channels listen to work out again how far their stream may run ahead.
void Dac::stream_changed() {
    notify(ch_[0].src);
    if (ch_[1].src != ch_[0].src) notify(ch_[1].src);
}

// No trigger: the holding register reaches the output register one APB cycle later.
void Dac::convert_now(Channel& c) {
    load(c, machine().now(), kDirectApbCycles * machine().pclk_ticks());
}

void Dac::update_irq() {
    const bool level = ((sr_ & underrun_bit(1)) && (ch_[0].cr & kUdrIe)) ||
                       ((sr_ & underrun_bit(2)) && (ch_[1].cr & kUdrIe));
    if (level == irq_level_) return;
    irq_level_ = level;
    machine().set_irq_line(irq_, level);
}

uint32_t Dac::read(uint32_t off) {
    check_clock(off);
    const Tick now = machine().now();
    switch (off) {
    case kCr:
        return ch_[0].cr | (ch_[1].cr << 16);
    case kSwtrigr:
        return (now < ch_[0].swtrig_until ? 1u : 0u) | (now < ch_[1].swtrig_until ? 2u : 0u);
    case kDhr12r1:
    case kDhr12r2:
        return ch_[off == kDhr12r2].dhr;
    case kDhr12l1:
    case kDhr12l2:
        return uint32_t{ch_[off == kDhr12l2].dhr} << 4;
    case kDhr8r1:
    case kDhr8r2:
        return uint32_t{ch_[off == kDhr8r2].dhr} >> 4;
    case kDhr12rd:
        return ch_[0].dhr | (uint32_t{ch_[1].dhr} << 16);
    case kDhr12ld:
        return (uint32_t{ch_[0].dhr} << 4) | (uint32_t{ch_[1].dhr} << 20);
    case kDhr8rd:
        return (uint32_t{ch_[0].dhr} >> 4) | ((uint32_t{ch_[1].dhr} >> 4) << 8);
    case kDor1:
        return output(1);
    case kDor2:
        return output(2);
    case kSr:
        return sr_;
    default:
        break;
    }
    unsupported(off, "read of an unmodelled DAC register");
}

void Dac::write_other(uint32_t off, uint32_t v) {
    write_register(off, v);
    stream_changed();
}

void Dac::write_cr(uint32_t off, uint32_t v) {
    Timer* const old[2] = {ch_[0].src, ch_[1].src};
    for (Channel& c : ch_) {
        const uint32_t h = (v >> (c.number == 1 ? 0 : 16)) & 0xFFFFu;
        if (h & ~(kEn | kBoff | kTen | kTsel | kWave | kMamp | kDmaEn | kUdrIe))
            unsupported(off, "DAC CR: reserved bits");
        if (h & (kWave | kMamp)) unsupported(off, "DAC CR: noise and triangle generation (WAVEx, MAMPx)");
        const uint32_t tsel = (h & kTsel) >> kTselPos;
        if (tsel != kTselSoftware && !timers_[tsel]) {
            const char* what = tsel == 2   ? "TIM7 TRGO (010)"
                               : tsel == 3 ? "TIM15 TRGO (011)"
                               : tsel == 6 ? "EXTI line 9 (110)"
                                           : "a reserved or unwired trigger";
            unsupported(off, std::string("DAC CR: TSEL") + std::to_string(c.number) + " selects " + what +
                                 ", which is not modelled");
        }
        if ((c.cr & kDmaEn) && !(h & kDmaEn) && dma_) dma_->cancel_request(c.dma_channel);
        c.cr = h; // BOFFx only changes the output's drive, not its level: the pin's volts are the same
    }
    update_sources();
    // The timers no channel listens to any more stop running their stream ahead (the new ones are
    // told by stream_changed).
    for (Timer* t : old)
        if (t && t != ch_[0].src && t != ch_[1].src) notify(t);
    update_irq();
}

void Dac::write_register(uint32_t off, uint32_t v) {
    switch (off) {
    case kCr:
        return write_cr(off, v);
    case kSwtrigr: {
        if (v & ~3u) unsupported(off, "DAC SWTRIGR: reserved bits");
        const Tick now = machine().now();
        for (Channel& c : ch_) {
            if (!((v >> (c.number - 1)) & 1u)) continue;
            if ((c.cr & (kEn | kTen | kTsel)) != (kEn | kTen | (kTselSoftware << kTselPos)))
                unsupported(off,
                            "DAC SWTRIGR: software trigger of a channel not enabled with TEN and TSEL 111");
            const Tick d = kDirectApbCycles * machine().pclk_ticks();
            load(c, now, d);
            c.swtrig_until = now + d;
        }
        return;
    }
    case kDhr12r1:
    case kDhr12l1:
    case kDhr8r1:
    case kDhr12r2:
    case kDhr12l2:
    case kDhr8r2: {
        Channel& c = ch_[off >= kDhr12r2];
        return write_dhr(c, code_of((off - kDhr12r1) % 0x0Cu / 4, v));
    }
    case kDhr12rd:
        write_dhr(ch_[0], v & 0xFFFu);
        return write_dhr(ch_[1], (v >> 16) & 0xFFFu);
    case kDhr12ld:
        write_dhr(ch_[0], (v >> 4) & 0xFFFu);
        return write_dhr(ch_[1], (v >> 20) & 0xFFFu);
    case kDhr8rd:
        write_dhr(ch_[0], (v & 0xFFu) << 4);
        return write_dhr(ch_[1], ((v >> 8) & 0xFFu) << 4);
    case kDor1:
    case kDor2:
        unsupported(off, "DAC DORx is read-only");
    case kSr:
        if (v & ~(underrun_bit(1) | underrun_bit(2)))
            unsupported(off, "DAC SR: only DMAUDR1 and DMAUDR2 are modelled");
        sr_ &= ~v; // rc_w1
        update_irq();
        return;
    default:
        break;
    }
    unsupported(off, "write of an unmodelled DAC register");
}

// Half-word reads give their half of a register; half-word stores reach the registers whose upper half is
// reserved (the single channels' holding registers, SR's channel-1 half is not: DMAUDR1 is bit 13, so it
// is one of them) as a word. Stores to a half of CR or of a dual register, and bytes, are refused.
uint32_t Dac::read_sized(uint32_t off, unsigned size) {
    if (size != 2) unsupported(off, "byte read (the DAC's registers take half-words and words)");
    return (read(off & ~3u) >> (8 * (off & 2u))) & 0xFFFFu;
}

void Dac::write_sized(uint32_t off, unsigned size, uint32_t v) {
    if (size != 2) unsupported(off, "byte write (the DAC's registers take half-words and words)");
    if ((off & 2u) || off == kCr || off == kDhr12rd || off == kDhr12ld || off == kSwtrigr || off == kSr)
        unsupported(off, "half-word write of a register whose upper half holds bits (CR, SWTRIGR, SR, the "
                         "dual holding registers) or of a register's upper half");
    write(off, v & 0xFFFFu);
}

void connect(Timer& tim6, Timer& tim3, Timer& tim2, Dac& dac, Dma& dma) {
    dac.set_trigger_timers(&tim6, &tim3, &tim2);
    for (Timer* t : {&tim6, &tim3, &tim2})
        t->set_trgo_dac(&dac);
    dac.set_dma(&dma);
}

} // namespace sim
