// Model of DMA1 of the STM32F072: the interrupt status and flag clear registers and seven channels.
//
// A channel moves one item per request of its peripheral, at once (the bus time of a transfer is not
// charged). Modelled: memory to peripheral, memory increment, fixed peripheral address, half-words
// on both sides, circular mode, any priority (there is never more than one active channel), the
// half-transfer, transfer-complete and transfer-error flags with their interrupt lines
// (channel 1: IRQ 9, channels 2-3: IRQ 10, channels 4-7: IRQ 11). Enabling a channel in any other
// mode (peripheral to memory, memory to memory, non-circular, other sizes, peripheral increment)
// stops the run.
//
// The memory side is read through machine().bus().memory(), so CMAR may hold a host pointer (64 bits, given
// through write_addr) or a chip address. The peripheral side must be a register of a modelled
// peripheral (a pointer into the host's peripheral window or a chip address in the peripheral space);
// it is resolved once when the channel is enabled and written directly.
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
        Model* target = nullptr; // the peripheral behind CPAR, resolved at enable
        Dac* dac = nullptr;      // the target, when it is the DAC: written without the virtual call
        uint32_t target_off = 0;
        const uint8_t* host = nullptr; // the memory side as plain host bytes, resolved at enable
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
    void error(int n);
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

// One half-word from memory to the peripheral register. An address that cannot take the transfer
// (no peripheral behind CPAR, a null or odd memory address) is a transfer error.
inline void Dma::transfer(int n) {
    Channel& c = ch_[slot(n)];
    if (c.fail_next || !c.target || c.cmar == 0 || (c.cmar & 1u)) [[unlikely]] {
        c.fail_next = false;
        return error(n);
    }
    uint32_t v;
    if (c.host) [[likely]] {
        uint16_t h;
        std::memcpy(&h, c.host + 2u * std::size_t{c.pos}, 2);
        v = h;
    } else {
        v = machine().bus().memory().read(c.cmar + 2u * uint64_t{c.pos}, 2) & 0xFFFFu;
    }
    if (c.dac)
        c.dac->write(c.target_off, v);
    else
        c.target->write(c.target_off, v);
    ++c.transfers;
    ++c.pos;
    --c.remaining;
    const uint32_t before = c.flags;
    if (c.pos == c.ndtr / 2) c.flags |= kHtif;
    if (c.remaining == 0) {
        c.flags |= kTcif;
        c.remaining = c.ndtr; // circular: reload and start the buffer again
        c.pos = 0;
    }
    if (c.flags != before) update_irqs();
}

} // namespace sim
