// Model of an SPI controller in master mode, most significant bit first, software slave select: as
// the panel link uses it (one data line, transmit only, 8-bit frames) and in full duplex, with frames of
// 4 to 16 bits. Frames pass through the 32-bit transmit FIFO into the shift register and leave back to
// back at the configured bit rate; the wire's bytes (a frame of 8 bits is one, one of 16 two, high byte
// first; smaller frames are packed bit by bit) go to the receiver (on_bytes or on_byte) once their last
// bit is out. With frames of 8 bits or less a half-word DR access packs two frames (the low byte first).
// The TXE interrupt (TXEIE) and transmit DMA requests (TXDMAEN, DMA1 channel 3) are served in the slow
// path: while either is enabled every DR store takes it.
//
// In full duplex (BIDIMODE clear) every frame sent shifts one in from MISO (the `miso` hook: what the far
// end sends back), which enters the 32-bit receive FIFO at the tick its last bit ends; RXNE follows FRXTH,
// FRLVL the FIFO's level, and a frame that finds no room sets OVR and is lost, as is every frame after
// it until OVR is cleared (a DR read, then an SR read). RXNEIE, ERRIE (OVR) and receive DMA (RXDMAEN,
// DMA1 channel 2) are served at those ticks. The receiver is worked out lazily from the frames sent.
//
// Only the panel link's configuration (8-bit frames, transmit only, the receive FIFO empty with OVR
// clear) takes the fast registers below; any other takes them off the CPU's short way (clock_on), so
// that every access goes through the model's own read and write.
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
#include <vector>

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

    // The plain path: on the CPU, SR and DR as slow_read and slow_write take them (on the short way; off
    // it, as slow_read_receiving and slow_write_receiving do).
    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    void write8(uint32_t off, uint8_t value) override;
    uint32_t read_sized(uint32_t off, unsigned size) override;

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
    // An SR read by the CPU in full on the short way: a read that finds TXE clear, or BSY set again,
    // jumps on.
    [[gnu::noinline]] uint32_t slow_read();
    // A DR store at `now` onto the busy bus with room in the FIFO and nothing to deliver yet (false:
    // nothing done).
    bool fast_write(Tick now, uint32_t value);
    // A DR store in full: onto an idle bus, a busy one, or one whose FIFO is full (which stops the run),
    // delivering first what has left, and keeping TXE's interrupt and DMA requests up to date; SPE must
    // be set. On the short way only, as slow_read.
    [[gnu::noinline]] void slow_write(Tick now, uint32_t value);
    // The fast registers are on the CPU's short way while this is true: the clock on and the link as the
    // fast paths know it (short_way_). An access with the clock off stops the run (check_clock).
    bool clock_on() const { return short_way_ && (!clock_word_ || (*clock_word_ & clock_mask_)); }
    // Frames written to DR since power-on (bytes, with 8-bit frames).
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
    // The receiver takes every frame whose last bit has ended by t (in full duplex).
    void receive_until(Tick t) {
        if (receiving() && rx_next_ != queued_ && ring_[rx_next_ & kMask].last_bit <= t) receive_frames(t);
    }
    void on_clock_change() override { set_byte_ticks(); }
    void on_event(Tick t) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    // The DMA whose channel 3 takes the transmit requests and channel 2 the receive ones, and the
    // interrupt line.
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
    unsigned frame_bits() const { return frame_bits_; }
    // Full duplex with SPE set: every frame sent shifts one in.
    bool receiving() const { return (cr1_ & (kSpe | SPI_CR1_BIDIMODE)) == kSpe; }

    // Bytes that have left, oldest first, each written to DR at `queued` with its last bit out at
    // `last_bit`: on_bytes takes them a run at a time; on_byte, when set, one by one instead.
    Callback<void(std::span<const LinkByte> bytes)> on_bytes;
    Callback<void(uint8_t byte, Tick queued, Tick last_bit)> on_byte;
    // The clock line's idle level changed (CPOL written), for the clock pin's alternate function.
    std::function<void(bool level, Tick t)> on_clock_idle;
    // The frame MISO carries while `sent` (of `bits` bits) goes out on MOSI, taken when the frame ends
    // (bits above `bits` are ignored); unset, MISO is low.
    std::function<uint32_t(uint32_t sent, unsigned bits)> miso;

    static constexpr uint32_t kSrOffset = 0x08, kDrOffset = 0x0C;
    static constexpr unsigned kFastWriteSize = 1; // DR takes byte stores
    static constexpr uint32_t kTxe = 1u << 1, kBsy = 1u << 7, kFtlvlPos = 11;
    static constexpr uint32_t kRxne = 1u << 0, kOvr = 1u << 6, kFrlvlPos = 9;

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
    // RXNEIE, ERRIE or RXDMAEN off the panel link's configuration: the receiver's flags drive the line
    // or the DMA, each frame's end an event.
    bool rx_watch() const {
        return !short_way_ && (cr2_ & (SPI_CR2_RXNEIE | SPI_CR2_ERRIE | SPI_CR2_RXDMAEN));
    }
    bool watch() const {
        return (cr2_ &
                (SPI_CR2_TXEIE | SPI_CR2_TXDMAEN | SPI_CR2_RXNEIE | SPI_CR2_ERRIE | SPI_CR2_RXDMAEN)) &&
               (tx_watch() || rx_watch());
    }
    void update_tx(Tick now);
    void deliver_until(Tick t);
    [[gnu::always_inline]] void emit(std::span<const LinkByte> frames);
    // The wire's bytes of frames other than 8 bits (in wire_).
    [[gnu::noinline]] std::span<const LinkByte> wire_bytes(std::span<const LinkByte> frames);
    // SR read and DR stored by the CPU off the short way (the fast registers' slow paths are the panel
    // link's configuration's alone); store() is a DR store either way.
    [[gnu::noinline]] uint32_t slow_read_receiving();
    void store(Tick now, uint32_t value) {
        short_way_ ? slow_write(now, value) : slow_write_receiving(now, value);
    }
    // ---- frame size and receiver (slow paths only) ----
    void set_frame_size();
    void set_short_way();
    void receive_frames(Tick t);
    uint32_t rx_status() const;
    uint32_t read_dr(unsigned size);
    // The frame queued as the i-th (counted since power-on), as many bits as the frames have.
    uint32_t frame(uint64_t i) const {
        const std::size_t j = i & kMask;
        return (ring_[j].value | uint32_t{high_[j]} << 8) & frame_mask_;
    }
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
    // The same for frames of any size: TXE clear, when it sets (two waiting frames of more than 8 bits
    // fill the FIFO; three of 8 bits or less more than half fill it).
    Tick next_txe() const { return frame_bytes_ == 1 ? txe_at() : start_of(queued_ - 2); }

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
    template <bool kAnySize> void write_dr_watched(uint32_t frame, Tick now);
    [[gnu::noinline]] void slow_write_receiving(Tick now, uint32_t value);
    // Queues a byte onto a busy bus behind the last one, with k bytes then waiting for the shift
    // register (at most the FIFO's size); SR as worked out before held until now.
    [[gnu::always_inline]] void queue_busy(uint8_t value, Tick now, unsigned k);
    // SR and the bytes waiting, worked out again at `now`.
    void refresh_status(Tick now);
    // SR as last worked out still holding, or worked out again at `now` with the bus still busy (false:
    // the bus is idle, the fast reads leave it to the slow one).
    bool busy_status(Tick now);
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
        return frame_bits_ * bit_ticks();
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
    // The frame size (CR2 DS), its mask, and the bytes a frame takes in either FIFO (1 up to 8 bits, 2
    // above); whether the fast paths may take the registers (8-bit frames, transmit only, the receive
    // FIFO empty, OVR clear).
    unsigned frame_bits_ = 8, frame_bytes_ = 1;
    uint32_t frame_mask_ = 0xFFu;
    bool short_way_ = true;
    // Frames above 8 bits: each one's high bits, by the same index as ring_ (which holds the low byte).
    std::array<uint8_t, kRing> high_{};
    // The wire's bits not yet a whole byte (frames other than 8 bits), oldest highest; the bytes made.
    uint32_t wire_bits_ = 0;
    unsigned wire_count_ = 0;
    std::vector<LinkByte> wire_;
    // The receive FIFO: frames from rx_head_ on, oldest first; the next frame sent the receiver has not
    // taken yet (frames never received, as while transmitting only, are skipped at once); OVR, and
    // whether a DR read has come since it set (the first step of its clearing sequence).
    std::array<uint16_t, kFifoBytes> rx_{};
    unsigned rx_head_ = 0, rx_count_ = 0;
    uint64_t rx_next_ = 0;
    bool ovr_ = false, ovr_dr_read_ = false;
};

// The common cases inline: SR as last worked out still holding (then the bus is busy, see set_status:
// so BSY is set, and a read that repeats the previous one is a poll), or worked out again at `now` with
// the bus still busy (on a chip core every read arrives at its own cycle, and most find that a byte has
// moved into the shift register since: so SPE is set, as it cannot be cleared while a byte is being
// sent). TXE set: the value, unless the read repeats the previous one (a poll of BSY, which jumps).
// TXE clear: at least three bytes wait, so TXE sets after now (at or after sr_until_); until a DR store
// TXE then stays set, so no later read can repeat this one.
inline bool Spi::busy_status(Tick now) {
    if (now >= sr_until_) {
        if (now >= idle_at_) [[unlikely]]
            return false;
        if (lengths_uniform()) [[likely]]
            refresh_uniform(now);
        else
            refresh_busy(now);
    }
#ifndef NDEBUG
    if (!(sr_ & kBsy)) fatal("SPI model: SR worked out wrongly (the bus is busy)");
#endif
    return true;
}

inline FastRead Spi::fast_read(Tick now, uint64_t access, uint32_t& value) {
    if (!busy_status(now)) [[unlikely]]
        return FastRead::Slow;
    const uint32_t v = sr_;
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
    if (!busy_status(now)) [[unlikely]]
        return FastRead::Slow;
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
