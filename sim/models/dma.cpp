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

uint8_t item_bytes(uint32_t field) {
    return static_cast<uint8_t>(1u << field); // 00: 8 bits, 01: 16, 10: 32
}

// An item read on one side (`size` bytes) as the other side writes it (`to` bytes): a narrower source
// is zero-extended, a wider one truncated to its low part.
uint32_t fit(uint32_t v, unsigned to) {
    return to == 4 ? v : v & ((1u << (8 * to)) - 1u);
}
} // namespace

Dma::Dma(Machine& machine, const char* name, uint32_t base) : Model(machine, name, base, 0x400) {}

void Dma::reset() {
    for (Channel& c : ch_) {
        const uint64_t transfers = c.transfers;
        c = Channel{};
        c.transfers = transfers;
    }
    irq_level_ = {}; // (the system block's reset drops the lines)
    changed();
}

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
    if (off == kIfcr) return 0; // write-only: reads 0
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

// (Clearing flags changes nothing the requester works out ahead: which requests are quiet follows the
// pass's position, not the flags. Every other register may.)
void Dma::write(uint32_t off, uint32_t v) {
    write_register(off, v);
    if (off != kIfcr) changed();
}

void Dma::write_register(uint32_t off, uint32_t v) {
    check_clock(off);
    if (off == kIsr) unsupported(off, "DMA ISR is read-only");
    if (off == kIfcr) {
        if (v >> (4 * kChannels)) unsupported(off, "DMA IFCR: reserved bits 31:28");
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
        switch (reg) {
        case 0x0:
            return write_ccr(n, off, v);
        case 0x4:
            if (v >> 16) unsupported(off, "DMA CNDTR: reserved bits 31:16");
            if (c.ccr & DMA_CCR_EN) return; // read-only while the channel is enabled: the write is ignored
            c.ndtr = c.remaining = v;
            return;
        case 0x8:
        case 0xC:
            if (c.ccr & DMA_CCR_EN) unsupported(off, "DMA CPAR/CMAR written while the channel is enabled");
            (reg == 0x8 ? c.cpar : c.cmar) = v;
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

void Dma::release(Channel& c) {
    c.target = nullptr;
    c.dac = nullptr;
    c.host = nullptr;
    c.dac_stream = c.quiet = false;
}

// Clearing EN stops the channel whatever else the write changes (CCR = 0 on a running channel); while
// it stays enabled only the interrupt enables may change.
void Dma::write_ccr(int n, uint32_t off, uint32_t v) {
    Channel& c = ch(n);
    if (v & ~kCcrBits) unsupported(off, "DMA CCR: reserved bits");
    const bool was = c.ccr & DMA_CCR_EN, on = v & DMA_CCR_EN;
    if (was && on && ((v ^ c.ccr) & ~kLiveBits))
        unsupported(off, "DMA CCR: configuration changed while the channel stays enabled");
    c.ccr = v;
    if (was && !on) release(c);
    if (!was && on) enable(n, off);
    update_irqs();
}

void Dma::enable(int n, uint32_t off) {
    Channel& c = ch(n);
    const uint32_t v = c.ccr;
    if ((v & DMA_CCR_PSIZE) == DMA_CCR_PSIZE || (v & DMA_CCR_MSIZE) == DMA_CCR_MSIZE)
        unsupported(off, "DMA CCR: PSIZE/MSIZE 11 is reserved");
    if ((v & DMA_CCR_MEM2MEM) && (v & DMA_CCR_CIRC))
        unsupported(off, "DMA CCR: memory-to-memory in circular mode is not allowed");
    c.psize = item_bytes((v & DMA_CCR_PSIZE) >> DMA_CCR_PSIZE_Pos);
    c.msize = item_bytes((v & DMA_CCR_MSIZE) >> DMA_CCR_MSIZE_Pos);
    c.remaining = c.ndtr;
    c.pos = 0;
    release(c);
    c.target_off = 0;
    if (!(v & DMA_CCR_MEM2MEM)) {
        if ((c.cpar & (c.psize - 1u)) == 0)
            c.target = resolve_peripheral(machine().bus(), c.cpar, c.target_off);
        c.dac = dynamic_cast<Dac*>(c.target);
        // The DAC stream's way: half-words from memory into a DAC register that takes them as a word.
        c.dac_stream = c.dac && (v & DMA_CCR_DIR) && (v & DMA_CCR_MINC) && !(v & DMA_CCR_PINC) &&
                       c.psize == 2 && c.msize == 2 && (c.target_off < 0x20 || c.target_off == 0x28) &&
                       c.target_off >= 0x08;
        if (c.dac_stream) c.host = machine().bus().memory().host_bytes(c.cmar, 2u * uint64_t{c.ndtr});
        c.quiet = c.dac_stream && Dac::loads_only(n, c.target_off) && c.cmar != 0 && !(c.cmar & 1u);
    }
    if (v & DMA_CCR_MEM2MEM) {
        // No requests: every item moves at once.
        while ((c.ccr & DMA_CCR_EN) && c.remaining)
            transfer(n);
        return;
    }
    if (c.pending && c.remaining) {
        c.pending = false;
        transfer(n);
    }
}

// Every transfer but the DAC stream's: items of any size in either direction, increments, memory to
// memory. CPAR and CMAR are the addresses of item 0 of the pass.
void Dma::transfer_other(int n) {
    Channel& c = ch_[slot(n)];
    const uint32_t v = c.ccr;
    const uint64_t paddr = c.cpar + ((v & DMA_CCR_PINC) ? uint64_t{c.pos} * c.psize : 0u);
    const uint64_t maddr = c.cmar + ((v & DMA_CCR_MINC) ? uint64_t{c.pos} * c.msize : 0u);
    const bool m2m = v & DMA_CCR_MEM2MEM;
    if (c.fail_next || c.cmar == 0 || (m2m && c.cpar == 0) || (maddr & (c.msize - 1u)) ||
        (paddr & (c.psize - 1u))) {
        c.fail_next = false;
        return error(n);
    }
    MemoryPort& mem = machine().bus().memory();
    Model* target = c.target;
    uint32_t toff = c.target_off;
    if (!m2m && (v & DMA_CCR_PINC)) target = resolve_peripheral(machine().bus(), paddr, toff);
    if (!m2m && !target) return error(n);
    const auto read_peripheral = [&](unsigned size) {
        if (m2m) return mem.read(paddr, size);
        return size == 4 ? target->read(toff) : target->read_sized(toff, size);
    };
    const auto write_peripheral = [&](unsigned size, uint32_t x) {
        if (m2m) return mem.write(paddr, x, size);
        if (size == 4) return target->write(toff, x);
        if (size == 1) return target->write8(toff, static_cast<uint8_t>(x));
        target->write_sized(toff, size, x);
    };
    if (v & DMA_CCR_DIR) {
        const uint32_t x = mem.read(maddr, c.msize);
        write_peripheral(c.psize, fit(x, c.psize));
    } else {
        const uint32_t x = read_peripheral(c.psize);
        mem.write(maddr, fit(x, c.msize), c.msize);
    }
    advance(c);
}

// A bus error: the flag is set and the hardware disables the channel.
void Dma::error(int n) {
    Channel& c = ch(n);
    c.flags |= kTeif;
    c.ccr &= ~DMA_CCR_EN;
    release(c);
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
    if (!(c.ccr & kEn) || !c.remaining || c.fail_next || !c.quiet) return 0;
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
