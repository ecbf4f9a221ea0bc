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
    kDor1 = 0x2C,
    kSr = 0x34,
};
constexpr uint32_t kTsel1Tim3 = DAC_CR_TSEL1_0;
constexpr uint32_t kCh1Bits = DAC_CR_EN1 | DAC_CR_BOFF1 | DAC_CR_TEN1 | DAC_CR_TSEL1 | DAC_CR_WAVE1 |
                              DAC_CR_MAMP1 | DAC_CR_DMAEN1 | DAC_CR_DMAUDRIE1;
constexpr uint32_t kStreaming = DAC_CR_EN1 | DAC_CR_TEN1 | kTsel1Tim3;
} // namespace

Dac::Dac(Machine& machine, const char* name, uint32_t base, int irq)
    : Model(machine, name, base, 0x400), irq_(irq) {}

void Dac::clock_off(uint32_t off) const {
    unsupported(off, "access while the DAC clock is off (RCC APB1ENR)");
}

void Dac::trigger(Tick t) {
    if ((cr_ & (DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_TSEL1)) != kStreaming) return;
    dor_ = dhr_;
    probe_.record(t, dor_);
    if ((cr_ & DAC_CR_DMAEN1) && !(sr_ & kDmaUdr) && dma_) {
        if (dma_->pending(dma_channel_)) {
            sr_ |= kDmaUdr;
            dma_->cancel_request(dma_channel_);
            update_irq();
        } else {
            dma_->request(dma_channel_);
        }
    }
}

static_assert(kDhr12r1 == 0x08 && DAC_CR_EN1 == 1u << 0 && DAC_CR_TEN1 == 1u << 2);
static_assert(Dac::holding_register(kDhr12r1) && Dac::holding_register(kDhr12l1) &&
              Dac::holding_register(kDhr8r1) && !Dac::holding_register(kCr));

void Dac::set_dma(Dma* dma, int channel) {
    dma_ = dma;
    dma_channel_ = channel;
    if (dma_) dma_->set_requester(this);
    stream_changed();
}

// The common case of a run of triggers: the codes straight from the DMA's buffer.
namespace {
uint16_t item(const uint8_t* items, uint64_t k) {
    uint16_t v;
    std::memcpy(&v, items + 2 * k, 2);
    return v;
}
} // namespace

void Dac::play(Tick t, Tick period, uint64_t n) {
    uint32_t off = kDhr12r1;
    const uint8_t* items = nullptr;
    const bool requests = (cr_ & DAC_CR_DMAEN1) && !(sr_ & kDmaUdr) && dma_;
    if ((cr_ & (DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_TSEL1)) != kStreaming) return; // triggers ignored
    if (requests) {
        items = dma_->take_quiet(dma_channel_, n, off);
        if (!items) {
            for (uint64_t k = 0; k < n; ++k, t += period)
                trigger(t);
            return;
        }
    }
    if (n == 0) return;
    // Each trigger converts the holding register (DOR1 takes DHR), then the DMA loads the next item
    // into it: conversion k is the holding register before the run for k = 0, else item k - 1.
    const uint16_t first = dhr_;
    if (!items) {
        probe_.record_run(t, period, n, [first](uint64_t) { return first; });
        dor_ = first;
        return;
    }
    const auto run = [&](auto convert) {
        probe_.record(t, first);
        probe_.record_run(t + period, period, n - 1, [&](uint64_t k) { return convert(item(items, k)); });
        dor_ = n > 1 ? convert(item(items, n - 2)) : first;
        dhr_ = convert(item(items, n - 1));
    };
    if (off == kDhr12r1)
        run([](uint16_t v) { return static_cast<uint16_t>(v & 0xFFFu); });
    else if (off == kDhr12l1)
        run([](uint16_t v) { return static_cast<uint16_t>((v >> 4) & 0xFFFu); });
    else
        run([](uint16_t v) { return static_cast<uint16_t>(((v & 0xFFu) << 4) & 0xFFFu); });
}

uint64_t Dac::quiet_triggers() const {
    if ((cr_ & (DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_TSEL1)) != kStreaming) return UINT64_MAX; // ignored
    if (!(cr_ & DAC_CR_DMAEN1) || (sr_ & kDmaUdr) || !dma_) return UINT64_MAX;              // no requests
    return dma_->quiet_requests(dma_channel_);
}

void Dac::stream_changed() {
    if (timer_) timer_->stream_changed();
}

// No trigger: the holding register converts at once.
void Dac::convert_now() {
    dor_ = dhr_;
    probe_.record(machine().now(), dor_);
}

void Dac::update_irq() {
    const bool level = (sr_ & kDmaUdr) && (cr_ & DAC_CR_DMAUDRIE1);
    if (level == irq_level_) return;
    irq_level_ = level;
    machine().set_irq_line(irq_, level);
}

uint32_t Dac::read(uint32_t off) {
    check_clock(off);
    switch (off) {
    case kCr:
        return cr_;
    case kDhr12r1:
        return dhr_;
    case kDhr12l1:
        return uint32_t{dhr_} << 4;
    case kDhr8r1:
        return uint32_t{dhr_} >> 4;
    case kDor1:
        return dor_;
    case kSr:
        return sr_;
    default:
        break;
    }
    unsupported(off,
                "read of an unmodelled DAC register (channel 2 and the dual registers are not modelled)");
}

void Dac::write_other(uint32_t off, uint32_t v) {
    write_register(off, v);
    stream_changed();
}

void Dac::write_register(uint32_t off, uint32_t v) {
    switch (off) {
    case kCr: {
        if (v & ~kCh1Bits) unsupported(off, "DAC CR: channel 2 and reserved bits are not modelled");
        if (v & (DAC_CR_WAVE1 | DAC_CR_MAMP1)) unsupported(off, "DAC CR: noise and triangle generation");
        if (v & DAC_CR_BOFF1) unsupported(off, "DAC CR: output buffer off (BOFF1)");
        const uint32_t tsel = v & DAC_CR_TSEL1;
        if (tsel != 0 && tsel != kTsel1Tim3) unsupported(off, "DAC CR: TSEL1 other than TIM3 TRGO (001)");
        if ((cr_ & DAC_CR_DMAEN1) && !(v & DAC_CR_DMAEN1) && dma_) dma_->cancel_request(dma_channel_);
        cr_ = v;
        update_irq();
        return;
    }
    case kSwtrigr:
        unsupported(off, "DAC SWTRIGR: the software trigger is not modelled");
    case kDhr12r1:
        return write_dhr(v);
    case kDhr12l1:
        return write_dhr(v >> 4);
    case kDhr8r1:
        return write_dhr((v & 0xFFu) << 4);
    case kDor1:
        unsupported(off, "DAC DOR1 is read-only");
    case kSr:
        if (v & ~kDmaUdr) unsupported(off, "DAC SR: only DMAUDR1 is modelled");
        sr_ &= ~v; // rc_w1
        update_irq();
        return;
    default:
        break;
    }
    unsupported(off,
                "write of an unmodelled DAC register (channel 2 and the dual registers are not modelled)");
}

void connect(Timer& tim3, Dac& dac, Dma& dma) {
    tim3.set_trgo_dac(&dac);
    dac.set_dma(&dma, 3);
}

} // namespace sim
