// Model of an SPI controller as this board uses it: master, one data line, transmit only, 8-bit
// frames, most significant bit first, software slave select. Bytes pass through the 4-byte transmit
// FIFO into the shift register and leave back to back at the configured bit rate; each byte goes to the
// receiver (on_bytes or on_byte) once its last bit is out. A half-word DR store packs two frames (the
// low byte first). The TXE interrupt (TXEIE) and transmit DMA requests (TXDMAEN, DMA1 channel 3) are
// served in the slow path: while either is enabled every DR store takes it.
//
// On the host board polls of SR jump in time: a read that finds TXE clear jumps to the moment TXE sets;
// a read that finds BSY set and repeats the previous read exactly (same value, no other bus access
// between: a busy-wait on BSY or on the FIFO level) jumps to the next change of SR. On the chip image
// (an external CPU) every read costs its bus access only, as on the chip; its core takes a poll loop
// on by whole passes up to the next change of SR instead (steady_until).
//
// SR and DR are the model's fast registers (sim/machine/fast_register.h): every CPU path takes the CPU's
// SR reads and DR stores through fast_read and fast_write, and slow_read and slow_write where those leave
// them; the model's own read and write8 on the CPU are the slow ones.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "sim/machine/fast_register.h"
#include "sim/machine/machine.h"
#include "sim/models/callback.h"
#include "sim/models/link_byte.h"
#include "sim/models/rcc.h"

namespace sim {

class Dma;

class Spi final : public Model {
  public:
    static constexpr unsigned kFifoBytes = 4;

    // With `rcc`, every access checks that `clock` is on.
    Spi(Machine& machine, const char* name, uint32_t base, const Rcc* rcc = nullptr,
        Rcc::Clock clock = Rcc::Clock::Spi1);

    // The plain path: on the CPU, SR and DR as slow_read and slow_write take them.
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void write8(uint32_t off, uint8_t value) override;

    // ---- the fast registers: the CPU's SR reads and DR stores ----
    // An SR read at `now`, its access counted as `access`: SR as last worked out, or worked out again
    // where a byte has moved into the shift register since with the bus still busy. Done with TXE set
    // and the read no repeated poll of BSY; Wait with TXE clear (the read recorded as slow_read()
    // records it). Anything else (the bus idle, a poll of BSY) is Slow.
    FastRead fast_read(Tick now, uint64_t access, uint32_t& value);
    // The same for a chip core's read, which costs its bus access only whatever it finds (slow_read on
    // an external CPU), so that no read of its is a poll to record: Done with TXE set, Wait with it
    // clear, Slow with the bus idle.
    FastRead fast_read_external(Tick now, uint32_t& value);
    // How long SR as read at `now` holds with nothing written: to the next byte moving into the shift
    // register, or the bus going idle; for ever once idle.
    Tick steady_until(Tick now) {
        if (now >= idle_at_) return kNever;
        if (now >= sr_until_) refresh_status(now);
        return sr_until_;
    }
    // After a Wait: when TXE sets, and that time reached with nothing queued meanwhile.
    Tick fast_read_until() const { return txe_at(); }
    void fast_read_waited() { txe_set(); }
    // An SR read by the CPU in full: a read that finds TXE clear, or BSY set again, jumps on.
    [[gnu::noinline]] uint32_t slow_read();
    // A DR store at `now` onto the busy bus with room in the FIFO and nothing to deliver yet (false:
    // nothing done).
    bool fast_write(Tick now, uint32_t value);
    // A DR store in full: onto an idle bus, a busy one, or one whose FIFO is full (which stops the run),
    // delivering first what has left, and keeping TXE's interrupt and DMA requests up to date; SPE must
    // be set.
    [[gnu::noinline]] void slow_write(Tick now, uint32_t value);
    // Accesses are allowed (and the fast registers on the CPU's short way) while this is true.
    bool clock_on() const { return !clock_word_ || (*clock_word_ & clock_mask_); }
    // Bytes written to DR since power-on.
    uint64_t bytes_written() const { return queued_ + dropped_; }
    // A system reset: the registers as after it; the bytes whose last bit has left reach the receiver,
    // those still in the FIFO or the shift register are lost.
    void reset();
    // Hands every byte whose last bit has left by t to the receiver, in order. Bytes are delivered
    // lazily (no event per byte): in batches as they are queued, and by the board before anything looks
    // at the receiver (a data/command line change, the harness taking over), so the receiver sees the
    // same bytes in the same order as if each byte had been handed over at once.
    void flush(Tick t) {
        if (delivered_ != queued_ && ring_[delivered_ & kMask].last_bit <= t) deliver_until(t);
    }
    void on_clock_change() override { set_byte_ticks(); }
    void on_event(Tick t) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    // The DMA whose channel 3 takes the transmit requests, and the interrupt line.
    void set_dma(Dma* dma) { dma_ = dma; }
    void set_irq(int irq) { irq_ = irq; }

    // ---- line and timing ----
    bool enabled() const { return cr1_ & kSpe; }
    bool clock_idle_high() const { return cr1_ & kCpol; } // CPOL
    bool second_edge() const { return cr1_ & kCpha; }     // CPHA: data taken on the second clock edge
    int spi_mode() const { return (clock_idle_high() ? 2 : 0) + (second_edge() ? 1 : 0); }
    bool msb_first() const { return !(cr1_ & kLsbFirst); }
    uint32_t baud_divider() const { return 2u << ((cr1_ >> 3) & 7u); }
    Tick bit_ticks() const { return baud_divider() * machine().pclk_ticks(); }
    uint32_t bit_rate_hz() const { return static_cast<uint32_t>(kTicksPerSecond / bit_ticks()); }

    // ---- transfer state ----
    bool busy() const { return idle_at_ > machine().now(); }
    unsigned fifo_level() const { return fifo_level(machine().now()); }

    // Bytes that have left, oldest first, each written to DR at `queued` with its last bit out at
    // `last_bit`: on_bytes takes them a run at a time; on_byte, when set, one by one instead.
    Callback<void(std::span<const LinkByte> bytes)> on_bytes;
    Callback<void(uint8_t byte, Tick queued, Tick last_bit)> on_byte;
    // The clock line's idle level changed (CPOL written), for the clock pin's alternate function.
    std::function<void(bool level, Tick t)> on_clock_idle;

    static constexpr uint32_t kSrOffset = 0x08, kDrOffset = 0x0C;
    static constexpr unsigned kFastWriteSize = 1; // DR takes byte stores
    static constexpr uint32_t kTxe = 1u << 1, kBsy = 1u << 7, kFtlvlPos = 11;

  private:
    static constexpr uint32_t kCpha = 1u << 0, kCpol = 1u << 1, kSpe = 1u << 6, kLsbFirst = 1u << 7;
    // FIFO, shift register and bytes not yet delivered; a DR store delivers what has left once
    // kDeliverAt bytes are undelivered (at most 4 then remain: the shift register and the FIFO, so
    // the ring never overflows).
    static constexpr unsigned kRing = 256, kDeliverAt = 240;
    static_assert(kDeliverAt + kFifoBytes + 1 <= kRing);
    uint32_t read_other(uint32_t off);
    // TXEIE or TXDMAEN: every DR store takes the slow path, which keeps the interrupt line, the DMA
    // requests and the event at the next TXE up to date (update_tx).
    bool tx_watch() const { return cr2_ & (SPI_CR2_TXEIE | SPI_CR2_TXDMAEN); }
    void update_tx(Tick now);
    void deliver_until(Tick t);
    void emit(std::span<const LinkByte> bytes);
    [[noreturn]] void write8_rejected(uint32_t off) const;
    [[noreturn]] void fifo_full(uint32_t off) const;
    // TXE: the FIFO is at most half full. FTLVL counts quarters of it, 3 standing for "full".
    static constexpr uint32_t encode_status(unsigned waiting, bool busy) {
        return (waiting <= kFifoBytes / 2 ? kTxe : 0u) | (busy ? kBsy : 0u) |
               (static_cast<uint32_t>(waiting < 3 ? waiting : 3) << kFtlvlPos);
    }
    // SR with the bus busy, by the bytes waiting (0 to the FIFO's size): one load on the hot paths.
    static constexpr std::array<uint32_t, kFifoBytes + 1> kBusyStatus = {
        kTxe | kBsy, kTxe | kBsy | 1u << kFtlvlPos, kTxe | kBsy | 2u << kFtlvlPos, kBsy | 3u << kFtlvlPos,
        kBsy | 3u << kFtlvlPos};
    // With TXE clear (at least three bytes waiting): when it sets, as the byte that leaves two in the
    // FIFO moves into the shift register.
    Tick txe_at() const { return start_of(queued_ - 3); }

    void check_clock(uint32_t off) const {
        if (clock_word_ && !(*clock_word_ & clock_mask_)) clock_off(off);
    }
    [[noreturn]] void clock_off(uint32_t off) const;
    void check_enable(uint32_t off) const;
    unsigned fifo_level(Tick now) const;
    uint32_t sr_now();
    // A store from outside the CPU's short way: at the time of the TXE update in progress (a DMA
    // transfer it made), else now.
    Tick store_time() const { return in_update_ ? update_at_ : machine().now(); }
    void write_dr_watched(uint8_t value, Tick now);
    // Queues a byte onto a busy bus behind the last one, with k bytes then waiting for the shift
    // register (at most the FIFO's size); SR as worked out before held until now.
    [[gnu::always_inline]] void queue_busy(uint8_t value, Tick now, unsigned k);
    // SR and the bytes waiting, worked out again at `now`.
    void refresh_status(Tick now);
    void set_byte_ticks();
    // The same with the bus known to be busy at `now` and SPE set.
    void refresh_busy(Tick now) {
        uint64_t started = started_;
        while (started != queued_ && start_of(started) <= now)
            ++started;
        started_ = started;
        const auto k = static_cast<unsigned>(queued_ - started);
        sr_waiting_ = k;
        sr_ = busy_status_[k];
        sr_until_ = k ? start_of(started) : idle_at_;
    }
    // With started_ == queued_ - waiting.
    void set_status(unsigned k, bool bsy);
    void check_status(Tick now);
    // A wait for TXE jumped to the moment it sets with nothing queued meanwhile: the byte that left two
    // in the FIFO has just moved into the shift register, and those two wait behind it.
    void txe_set() {
        started_ = queued_ - 2;
        sr_waiting_ = 2;
        sr_ = kBusyStatus[2];
        sr_until_ = start_of(queued_ - 2);
#ifndef NDEBUG
        check_status(machine().now());
#endif
    }
    // refresh_busy without a walk along the queue, where the last kFifoBytes + 1 bytes are all of the
    // current length: the byte in the shift register (one of them, as at most kFifoBytes wait) and those
    // waiting then leave back to back up to idle_at_, so the bytes waiting are those that start after
    // now, a whole byte length apart back from idle_at_.
    bool lengths_uniform() const {
        return queued_ >= uniform_from_;
    }
    void refresh_uniform(Tick now) {
#ifndef NDEBUG
        const uint64_t walked_from = started_;
#endif
        const Tick d = idle_at_ - now - 1; // (less than kFifoBytes + 1 byte lengths)
        const unsigned k = (d >= byte_ticks_times_[1]) + (d >= byte_ticks_times_[2]) +
                           (d >= byte_ticks_times_[3]) + (d >= byte_ticks_times_[4]);
        started_ = queued_ - k;
        sr_waiting_ = k;
        sr_ = busy_status_[k];
        sr_until_ = idle_at_ - byte_ticks_times_[k];
#ifndef NDEBUG
        check_uniform(walked_from, now);
#endif
    }
    void check_uniform(uint64_t walked_from, Tick now);
    static constexpr uint64_t kMask = kRing - 1;
    // When byte i (counted since power-on) moves into the shift register.
    Tick start_of(uint64_t i) const {
        return start_[i & kMask];
    }
    Tick byte_ticks() const {
        return 8 * bit_ticks();
    }

    const Rcc* rcc_;
    Rcc::Clock clock_;
    uint32_t cr1_ = 0, cr2_ = 0x0700u, crcpr_ = 7u;
    // The ring of bytes, by their count since power-on modulo kRing: each as it leaves (written to DR,
    // last bit out), and when it moves into the shift register.
    std::array<LinkByte, kRing> ring_{};
    std::array<Tick, kRing> start_{};
    // Bytes since power-on: queued into the FIFO, started shifting (advanced lazily), delivered to on_byte.
    uint64_t queued_ = 0, delivered_ = 0;
    uint64_t dropped_ = 0; // bytes a reset cut off
    Dma* dma_ = nullptr;
    int irq_ = -1;
    bool irq_level_ = false, in_update_ = false;
    Tick update_at_ = 0;               // the time of the update_tx in progress
    uint64_t deliver_at_ = kDeliverAt; // delivered_ + kDeliverAt: a DR store from there on delivers first
    mutable uint64_t started_ = 0;
    const uint32_t* clock_word_ = nullptr; // the RCC enable register holding this SPI's clock bit
    uint32_t clock_mask_ = 0;
    Tick idle_at_ = 0;
    Tick byte_ticks_ = 0; // 8 bit times at the configured baud rate, kept up to date by CR1 and the clock
    // 0 to kFifoBytes times byte_ticks_, and the queue's length from which its last kFifoBytes + 1
    // bytes are all of this length (bytes of an earlier length may still be on their way until then).
    std::array<Tick, kFifoBytes + 1> byte_ticks_times_{};
    uint64_t uniform_from_ = kFifoBytes + 1;
    uint64_t last_sr_access_ = ~uint64_t{0}; // bus access count at the last SR read, and its value
    uint32_t last_sr_ = 0;
    // SR and the bytes waiting for the shift register as last worked out; they hold until sr_until_
    // (the next byte moving into the shift register, or the bus going idle), and a byte queued while
    // they hold updates them (one queued after sr_until_ leaves them to the next access, which works
    // them out again anyway, as time never goes back). With TXE clear, txe_at() is when it sets.
    uint32_t sr_ = 0;
    Tick sr_until_ = 0;
    // kBusyStatus as a member: indexed from the model's own address, with no load of the table's.
    std::array<uint32_t, kFifoBytes + 1> busy_status_ = kBusyStatus;
    unsigned sr_waiting_ = 0; // (apart from sr_: two stores are cheaper than the compiler's packing)
};

// The common cases inline: SR as last worked out still holding (then the bus is busy, see set_status:
// so BSY is set, and a read that repeats the previous one is a poll), or worked out again at `now` with
// the bus still busy (on a chip core every read arrives at its own cycle, and most find that a byte has
// moved into the shift register since: so SPE is set, as it cannot be cleared while a byte is being
// sent). TXE set: the value, unless the read repeats the previous one (a poll of BSY, which jumps).
// TXE clear: at least three bytes wait, so TXE sets after now (at or after sr_until_); until a DR store
// TXE then stays set, so no later read can repeat this one.
inline FastRead Spi::fast_read(Tick now, uint64_t access, uint32_t& value) {
    if (now >= sr_until_) {
        if (now >= idle_at_) [[unlikely]]
            return FastRead::Slow;
        if (lengths_uniform()) [[likely]]
            refresh_uniform(now);
        else
            refresh_busy(now);
    }
    const uint32_t v = sr_;
#ifndef NDEBUG
    if (!(v & kBsy)) fatal("SPI model: SR worked out wrongly (the bus is busy)");
#endif
    if (v & kTxe) [[likely]] {
        if (v == last_sr_ && access == last_sr_access_ + 1) [[unlikely]]
            return FastRead::Slow;
        last_sr_access_ = access;
        last_sr_ = v;
        value = v;
        return FastRead::Done;
    }
    last_sr_access_ = access;
    last_sr_ = v;
    value = v;
    return FastRead::Wait;
}

inline FastRead Spi::fast_read_external(Tick now, uint32_t& value) {
    if (now >= sr_until_) {
        if (now >= idle_at_) [[unlikely]]
            return FastRead::Slow;
        if (lengths_uniform()) [[likely]]
            refresh_uniform(now);
        else
            refresh_busy(now);
    }
#ifndef NDEBUG
    if (!(sr_ & kBsy)) fatal("SPI model: SR worked out wrongly (the bus is busy)");
#endif
    value = sr_;
    return (sr_ & kTxe) ? FastRead::Done : FastRead::Wait;
}

// The byte waits until the last one has left; one more byte waiting leaves SR to change first when the
// oldest waiting byte starts (or, none waiting before, when this one does).
inline void Spi::queue_busy(uint8_t value, Tick now, unsigned k) {
    const Tick start = idle_at_, end = start + byte_ticks_;
    const std::size_t i = queued_ & kMask;
    ring_[i] = LinkByte{now, end, value};
    start_[i] = start;
    idle_at_ = end;
    ++queued_;
    sr_waiting_ = k;
    sr_ = busy_status_[k];
}

// One call per panel byte, onto the busy bus (so SPE is set) with nothing to deliver yet. With SR as last
// worked out still holding, the byte joins the bytes waiting and SR follows. Otherwise (on a chip core
// most stores find that a byte has moved into the shift register since the last access) there is room
// when the fourth byte back is already in the shift register or out, and SR, no longer holding since
// sr_until_ has passed, is left to the next access to work out.
inline bool Spi::fast_write(Tick now, uint32_t value) {
    const uint64_t q = queued_;
    if (q >= deliver_at_) [[unlikely]]
        return false;
    const auto byte = static_cast<uint8_t>(value);
    if (now < sr_until_) {
        const unsigned k = sr_waiting_ + 1;
        if (k > kFifoBytes) [[unlikely]]
            return false;
        queue_busy(byte, now, k);
        return true;
    }
    const Tick start = idle_at_;
    if (now >= start || start_of(q - kFifoBytes) > now) [[unlikely]]
        return false;
    const Tick end = start + byte_ticks_;
    const std::size_t i = q & kMask;
    ring_[i] = LinkByte{now, end, byte};
    start_[i] = start;
    idle_at_ = end;
    queued_ = q + 1;
    return true;
}

} // namespace sim
