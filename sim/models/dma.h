// Model of DMA1 of the STM32F072: the interrupt status and flag clear registers and seven channels.
//
// A channel moves one item per request of its peripheral, at once (the bus time of a transfer is not
// charged). Modelled: both directions (memory to peripheral, peripheral to memory), memory-to-memory
// (every item moved as the channel is enabled), items of 8, 16 or 32 bits on either side (a narrower
// source zero-extended, a wider one truncated, as the reference manual's table has it), memory and
// peripheral increments, circular and one-shot mode (after the last item of a one-shot pass the
// channel serves no more requests: they stay pending), any priority (every transfer is immediate, so
// none waits for another), the half-transfer, transfer-complete and transfer-error flags with their
// interrupt lines (channel 1: IRQ 9, channels 2-3: IRQ 10, channels 4-7: IRQ 11). A write of CNDTR
// while the channel is enabled is ignored, as on the chip; CPAR and CMAR written then, and a change of
// the configuration while the channel stays enabled, are refused.
//
// The memory side is read through machine().bus().memory(), so CMAR may hold a host pointer (64 bits,
// given through write_addr) or a chip address. The peripheral side must be a register of a modelled
// peripheral (a pointer into the host's peripheral window or a chip address in the peripheral space),
// except in memory-to-memory mode, where it is memory too; it is resolved when the channel is enabled
// (for every item with peripheral increment) and written directly.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/models/dac.h"
#include "sim/models/rcc.h"

namespace sim {

class Dma final : public Model {
  public:
    static constexpr int kChannels = 7;

    Dma(Machine& machine, const char* name, uint32_t base);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void write_addr(uint32_t off, uint64_t value) override;
    // The registers as after a reset.
    void reset();

    // ---- peripheral side ----
    // A request of the peripheral served by `channel` (1..7). Served at once when the channel is
    // enabled with items left (true). Otherwise the request stays pending (false) and is served as
    // soon as the channel is enabled.
    bool request(int channel);
    bool pending(int channel) const { return ch_[slot(channel)].pending; }
    void cancel_request(int channel) { ch_[slot(channel)].pending = false; }
    // The peripheral whose requests `channel` serves, told of every change to the channels (register
    // writes, injected faults) so that it can rework what it has worked out ahead.
    void set_requester(Dac* dac) { requester_ = dac; }
    // How many of the next requests of `channel` are certain to be served at once, each moving one item
    // into a holding register of the DAC and setting no flag (0 when the next one may do anything else).
    uint64_t quiet_requests(int channel) const;
    // Serves `count` of those requests at once: the items as plain host memory, in order, with the
    // DAC register they go to (nullptr: the memory side is not plain host memory; nothing is served).
    const uint8_t* take_quiet(int channel, uint64_t count, uint32_t& target_off);
    // The items those requests read: the channel's whole buffer (size 0: the channel has none).
    Scheduler::Span stream_memory(int channel) const {
        const Channel& c = ch_[slot(channel)];
        if (!c.quiet) return {};
        return {c.cmar, 2u * uint64_t{c.ndtr}};
    }

    // ---- fault injection and inspection (no time charged) ----
    // The next transfer of `channel` fails as with a bus error: TEIF set, channel disabled.
    void inject_transfer_error(int channel) {
        ch(channel).fail_next = true;
        changed();
    }
    uint64_t memory_address(int channel) const { return ch(channel).cmar; }
    uint32_t remaining(int channel) const { return ch(channel).remaining; }
    uint32_t position(int channel) const { return ch(channel).pos; } // items moved in this pass
    uint64_t transfers(int channel) const { return ch(channel).transfers; }
    uint32_t flags(int channel) const { return ch(channel).flags; }
    bool enabled(int channel) const { return ch(channel).ccr & 1u; }

    void set_clock_check(const Rcc* rcc, Rcc::Clock clock) {
        rcc_ = rcc;
        clock_ = clock;
    }

  private:
    struct Channel {
        uint32_t ccr = 0;
        uint32_t ndtr = 0;      // value programmed into CNDTR: the reload of circular mode
        uint32_t remaining = 0; // CNDTR as read
        uint32_t pos = 0;       // items moved since the start of the pass
        uint64_t cpar = 0, cmar = 0;
        uint32_t flags = 0; // TCIF (bit 1), HTIF (bit 2), TEIF (bit 3) of this channel
        bool pending = false;
        bool fail_next = false;
        // Resolved at enable:
        bool dac_stream = false;      // the DAC stream's way: half-words from memory into a DAC register
        bool quiet = false;           // ... into the holding register of the channel this DMA channel serves
        uint8_t psize = 4, msize = 4; // bytes
        Model* target = nullptr;      // the peripheral behind CPAR
        Dac* dac = nullptr;           // the target, when it is the DAC: written without the virtual call
        uint32_t target_off = 0;
        const uint8_t* host = nullptr; // the memory side as plain host bytes (the DAC stream's way)
        uint64_t transfers = 0;
    };
    // The channel's slot, for the peripheral side; a number out of range stops the run.
    std::size_t slot(int n) const {
        const auto i = static_cast<std::size_t>(n - 1);
        if (i >= kChannels) [[unlikely]]
            no_channel(n);
        return i;
    }
    [[noreturn]] void no_channel(int n) const;
    Channel& ch(int n);
    const Channel& ch(int n) const;
    void check_clock(uint32_t off) const;
    void write_register(uint32_t off, uint32_t v);
    void write_ccr(int n, uint32_t off, uint32_t v);
    void enable(int n, uint32_t off);
    void transfer(int n);
    void transfer_other(int n);
    // One item moved: the counts, the flags, and the reload of a circular pass.
    void advance(Channel& c);
    void error(int n);
    void release(Channel& c);
    static constexpr uint32_t kEn = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2;
    void update_irqs();
    void changed();

    std::array<Channel, kChannels> ch_{};
    Dac* requester_ = nullptr;
    std::array<bool, 3> irq_level_{}; // IRQ 9, 10, 11
    const Rcc* rcc_ = nullptr;
    Rcc::Clock clock_{};
};

// The per-sample path of the DAC stream: a request, one transfer.
inline bool Dma::request(int n) {
    Channel& c = ch_[slot(n)];
    if ((c.ccr & kEn) && c.remaining) {
        c.pending = false;
        transfer(n);
        return true;
    }
    c.pending = true;
    return false;
}

inline void Dma::advance(Channel& c) {
    ++c.transfers;
    ++c.pos;
    --c.remaining;
    const uint32_t before = c.flags;
    if (c.pos == c.ndtr / 2) c.flags |= kHtif;
    if (c.remaining == 0) {
        c.flags |= kTcif;
        if (c.ccr & DMA_CCR_CIRC) {
            c.remaining = c.ndtr; // circular: reload and start the buffer again
            c.pos = 0;
        }
    }
    if (c.flags != before) update_irqs();
}

// One item. The DAC stream's way inline: a half-word from memory into a DAC register. An address that
// cannot take the transfer (no peripheral behind CPAR, a null or misaligned memory address) is a
// transfer error.
inline void Dma::transfer(int n) {
    Channel& c = ch_[slot(n)];
    if (!c.dac_stream || c.fail_next || c.cmar == 0 || (c.cmar & 1u)) [[unlikely]]
        return transfer_other(n);
    uint32_t v;
    if (c.host) [[likely]] {
        uint16_t h;
        std::memcpy(&h, c.host + 2u * std::size_t{c.pos}, 2);
        v = h;
    } else {
        v = machine().bus().memory().read(c.cmar + 2u * uint64_t{c.pos}, 2) & 0xFFFFu;
    }
    c.dac->write(c.target_off, v);
    advance(c);
}

} // namespace sim
