#include "sim/models/dma.h"

#include <algorithm>
#include <string>

#include "stm32f072xb.h"

namespace sim {

namespace {
constexpr uint32_t kIsr = 0x00, kIfcr = 0x04, kChannelBase = 0x08, kChannelStride = 20;
constexpr uint32_t kTeif = 1u << 3;
static_assert(DMA_CCR_EN == 1u << 0);
// CCR bits the software may change while the channel runs: the enable and the interrupt enables.
constexpr uint32_t kLiveBits = DMA_CCR_EN | DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE;
constexpr uint32_t kCcrBits = 0x7FFFu;

int irq_line(int index) {
    return index == 0 ? 0 : index <= 2 ? 1 : 2;
} // 0-based channel

// The peripheral register behind a DMA peripheral address: a host pointer into the peripheral
// window, or a chip address in the peripheral space.
Model* resolve_peripheral(const Bus& bus, uint64_t addr, uint32_t& off) {
    uint32_t chip = 0;
    const uint64_t w = addr - reinterpret_cast<uintptr_t>(sim_window);
    if (w < sim_window_offset(chip::kAhb2.end())) {
        if (!window_chip_address(w, chip)) return nullptr;
    } else if (addr >= chip::kApbAhb1.base && addr < chip::kAhb2.end()) {
        chip = static_cast<uint32_t>(addr);
    } else {
        return nullptr;
    }
    Model* m = bus.model_at(chip);
    if (m) off = chip - m->base();
    return m;
}
} // namespace

Dma::Dma(Machine& machine, const char* name, uint32_t base) : Model(machine, name, base, 0x400) {}

void Dma::no_channel(int n) const {
    fatal(std::string(name()) + ": no DMA channel " + std::to_string(n) + " (channels 1 to " +
          std::to_string(kChannels) + ")");
}

Dma::Channel& Dma::ch(int n) {
    if (n < 1 || n > kChannels) no_channel(n);
    return ch_[static_cast<std::size_t>(n - 1)];
}

const Dma::Channel& Dma::ch(int n) const {
    if (n < 1 || n > kChannels) no_channel(n);
    return ch_[static_cast<std::size_t>(n - 1)];
}

void Dma::check_clock(uint32_t off) const {
    if (rcc_ && !rcc_->clock_on(clock_)) unsupported(off, "access while the DMA clock is off (RCC AHBENR)");
}

uint32_t Dma::read(uint32_t off) {
    check_clock(off);
    if (off == kIsr) {
        uint32_t v = 0;
        for (int i = 0; i < kChannels; ++i) {
            const uint32_t f = ch_[static_cast<std::size_t>(i)].flags;
            v |= (f | (f ? 1u : 0u)) << (4 * i); // GIFx: any flag of the channel
        }
        return v;
    }
    if (off == kIfcr) unsupported(off, "DMA IFCR is write-only");
    if (off >= kChannelBase && off < kChannelBase + kChannels * kChannelStride) {
        const Channel& c = ch_[(off - kChannelBase) / kChannelStride];
        switch ((off - kChannelBase) % kChannelStride) {
        case 0x0:
            return c.ccr;
        case 0x4:
            return c.remaining;
        case 0x8:
            return static_cast<uint32_t>(c.cpar);
        case 0xC:
            return static_cast<uint32_t>(c.cmar);
        default:
            break;
        }
    }
    unsupported(off, "read of an unmodelled DMA register");
}

void Dma::write(uint32_t off, uint32_t v) {
    write_register(off, v);
    changed();
}

void Dma::write_register(uint32_t off, uint32_t v) {
    check_clock(off);
    if (off == kIsr) unsupported(off, "DMA ISR is read-only");
    if (off == kIfcr) {
        for (int i = 0; i < kChannels; ++i) {
            const uint32_t bits = (v >> (4 * i)) & 0xFu;
            Channel& c = ch_[static_cast<std::size_t>(i)];
            c.flags &= (bits & 1u) ? 0u : ~bits; // CGIFx clears every flag of the channel
        }
        update_irqs();
        return;
    }
    if (off >= kChannelBase && off < kChannelBase + kChannels * kChannelStride) {
        const int n = static_cast<int>((off - kChannelBase) / kChannelStride) + 1;
        Channel& c = ch(n);
        const uint32_t reg = (off - kChannelBase) % kChannelStride;
        if (reg == 0x0) return write_ccr(n, off, v);
        if (reg != 0x10 && (c.ccr & DMA_CCR_EN))
            unsupported(off, "DMA CNDTR/CPAR/CMAR written while the channel is enabled");
        switch (reg) {
        case 0x4:
            c.ndtr = c.remaining = v & 0xFFFFu;
            return;
        case 0x8:
            c.cpar = v;
            return;
        case 0xC:
            c.cmar = v;
            return;
        default:
            break;
        }
    }
    unsupported(off, "write of an unmodelled DMA register");
}

void Dma::write_addr(uint32_t off, uint64_t v) {
    if (off >= kChannelBase && off < kChannelBase + kChannels * kChannelStride) {
        const uint32_t reg = (off - kChannelBase) % kChannelStride;
        if (reg == 0x8 || reg == 0xC) {
            check_clock(off);
            Channel& c = ch(static_cast<int>((off - kChannelBase) / kChannelStride) + 1);
            if (c.ccr & DMA_CCR_EN) unsupported(off, "DMA CPAR/CMAR written while the channel is enabled");
            (reg == 0x8 ? c.cpar : c.cmar) = v;
            changed();
            return;
        }
    }
    unsupported(off, "address write to a DMA register that holds no address");
}

void Dma::write_ccr(int n, uint32_t off, uint32_t v) {
    Channel& c = ch(n);
    if (v & ~kCcrBits) unsupported(off, "DMA CCR: reserved bits");
    const bool was = c.ccr & DMA_CCR_EN, on = v & DMA_CCR_EN;
    if (was && ((v ^ c.ccr) & ~kLiveBits))
        unsupported(off, "DMA CCR: configuration changed while the channel is enabled");
    c.ccr = v;
    if (!was && on) enable(n, off);
    if (was && !on) {
        c.target = c.dac = nullptr;
        c.host = nullptr;
    }
    update_irqs();
}

void Dma::enable(int n, uint32_t off) {
    Channel& c = ch(n);
    const uint32_t v = c.ccr;
    if (v & DMA_CCR_MEM2MEM) unsupported(off, "DMA CCR: memory-to-memory mode is not modelled");
    if (!(v & DMA_CCR_DIR)) unsupported(off, "DMA CCR: only memory-to-peripheral (DIR 1) is modelled");
    if (v & DMA_CCR_PINC) unsupported(off, "DMA CCR: peripheral increment (PINC) is not modelled");
    if (!(v & DMA_CCR_MINC)) unsupported(off, "DMA CCR: only memory increment (MINC 1) is modelled");
    if ((v & DMA_CCR_PSIZE) != DMA_CCR_PSIZE_0 || (v & DMA_CCR_MSIZE) != DMA_CCR_MSIZE_0)
        unsupported(off, "DMA CCR: only half-words on both sides (PSIZE 01, MSIZE 01) are modelled");
    if (!(v & DMA_CCR_CIRC)) unsupported(off, "DMA CCR: only circular mode (CIRC 1) is modelled");
    c.remaining = c.ndtr;
    c.pos = 0;
    c.target = nullptr;
    c.target_off = 0;
    if ((c.cpar & 1u) == 0) c.target = resolve_peripheral(machine().bus(), c.cpar, c.target_off);
    c.dac = dynamic_cast<Dac*>(c.target);
    c.host = machine().bus().memory().host_bytes(c.cmar, 2u * uint64_t{c.ndtr});
    if (c.pending && c.remaining) {
        c.pending = false;
        transfer(n);
    }
}

// A bus error: the flag is set and the hardware disables the channel.
void Dma::error(int n) {
    Channel& c = ch(n);
    c.flags |= kTeif;
    c.ccr &= ~DMA_CCR_EN;
    c.target = c.dac = nullptr;
    c.host = nullptr;
    update_irqs();
}

void Dma::changed() {
    if (requester_) requester_->stream_changed();
}

const uint8_t* Dma::take_quiet(int n, uint64_t count, uint32_t& target_off) {
    Channel& c = ch_[slot(n)];
    if (!c.host) return nullptr;
#ifndef NDEBUG
    if (count > quiet_requests(n)) fatal("DMA model: more requests served at once than are quiet");
#endif
    const uint8_t* items = c.host + 2u * std::size_t{c.pos};
    c.pos += static_cast<uint32_t>(count);
    c.remaining -= static_cast<uint32_t>(count);
    c.transfers += count;
    target_off = c.target_off;
    return items;
}

uint64_t Dma::quiet_requests(int n) const {
    const Channel& c = ch_[slot(n)];
    if (!(c.ccr & kEn) || !c.remaining || c.fail_next || !c.dac || !c.dac->holding_register(c.target_off) ||
        c.cmar == 0 || (c.cmar & 1u))
        return 0;
    // Transfer complete with the last item; half transfer with item ndtr / 2 of the pass.
    uint64_t q = c.remaining - 1;
    const uint32_t half = c.ndtr / 2;
    if (half > c.pos) q = std::min<uint64_t>(q, half - c.pos - 1);
    return q;
}

void Dma::update_irqs() {
    std::array<bool, 3> level{};
    for (int i = 0; i < kChannels; ++i) {
        const Channel& c = ch_[static_cast<std::size_t>(i)];
        if (c.flags & c.ccr & (kTcif | kHtif | kTeif)) level[static_cast<std::size_t>(irq_line(i))] = true;
    }
    static constexpr int kIrq[3] = {DMA1_Channel1_IRQn, DMA1_Channel2_3_IRQn, DMA1_Channel4_5_6_7_IRQn};
    for (std::size_t k = 0; k < 3; ++k) {
        if (level[k] == irq_level_[k]) continue;
        irq_level_[k] = level[k];
        machine().set_irq_line(kIrq[k], level[k]);
    }
}

} // namespace sim
