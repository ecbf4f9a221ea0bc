#include "sim/models/spi.h"

#include <algorithm>
#include <string>

#include "sim/models/dma.h"

#include "stm32f072xb.h"

namespace sim {

namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                   kTxcrcr = 0x18, kI2scfgr = 0x1C, kI2spr = 0x20;

constexpr uint32_t kCr2Reserved = 0xFFFF8000u;
constexpr uint32_t kDs8Bit = 7u << SPI_CR2_DS_Pos;

} // namespace

Spi::Spi(Machine& machine, const char* name, uint32_t base, const Rcc* rcc, Rcc::Clock clock)
    : Model(machine, name, base, 0x400), rcc_(rcc), clock_(clock) {
    static_assert([] {
        for (unsigned k = 0; k <= kFifoBytes; ++k)
            if (kBusyStatus[k] != encode_status(k, true)) return false;
        return true;
    }());
    fast_ = fast_registers_of<Spi>(kSrOffset, kDrOffset);
    if (rcc_) {
        clock_word_ = rcc_->enable_word(clock_);
        clock_mask_ = rcc_->enable_mask(clock_);
    }
}

uint32_t Spi::read(uint32_t off) {
    check_clock(off);
    if (off == kSrOffset)
        return !machine().on_cpu() ? sr_now() : short_way_ ? slow_read() : slow_read_receiving();
    return read_other(off);
}

void Spi::write8(uint32_t off, uint8_t value) {
    check_clock(off);
    if (off != kDrOffset) [[unlikely]]
        write8_rejected(off);
    if (frame_bytes_ != 1) unsupported(off, "DR: byte store with frames of more than 8 bits (DS)");
    store(store_time(), value);
}

uint32_t Spi::read_sized(uint32_t off, unsigned size) {
    check_clock(off);
    if (off != kDr) return Model::read_sized(off, size);
    return read_dr(size);
}

// SR as a look from outside the CPU (no poll, no jump).
uint32_t Spi::sr_now() {
    const Tick now = machine().now();
    if (now >= sr_until_) refresh_status(now);
    receive_until(now);
    return sr_ | rx_status();
}

void Spi::refresh_status(Tick now) {
    uint64_t started = started_;
    while (started != queued_ && start_of(started) <= now)
        ++started;
    started_ = started;
    set_status(static_cast<unsigned>(queued_ - started), idle_at_ > now);
}

void Spi::set_status(unsigned k, bool bsy) {
    sr_waiting_ = k;
    sr_ = encode_status(k * frame_bytes_, bsy);
    // SR next changes when the oldest waiting byte moves into the shift register (before the bus can go
    // idle), or else when the bus goes idle. Idle, or with SPE clear, it is worked out again at every
    // access: so a DR store on the fast path knows from sr_until_ alone that the SPI is enabled and the
    // bus busy.
    sr_until_ = !enabled() ? 0 : k ? start_of(started_) : idle_at_;
}

void Spi::set_byte_ticks() {
    byte_ticks_ = byte_ticks();
    for (unsigned j = 0; j <= kFifoBytes; ++j)
        byte_ticks_times_[j] = j * byte_ticks_;
    uniform_from_ = queued_ + kFifoBytes + 1;
}

void Spi::reset() {
    const Tick now = machine().now();
    deliver_until(now);
    dropped_ += queued_ - delivered_;
    queued_ = started_ = rx_next_ = delivered_;
    frame_bits_ = 8;
    frame_bytes_ = 1;
    frame_mask_ = 0xFFu;
    wire_bits_ = wire_count_ = 0;
    rx_head_ = rx_count_ = 0;
    ovr_ = ovr_dr_read_ = false;
    deliver_at_ = delivered_ + kDeliverAt;
    idle_at_ = now;
    const bool idle_high = clock_idle_high();
    cr1_ = 0;
    cr2_ = 0x0700u;
    crcpr_ = 7u;
    set_byte_ticks();
    sr_ = 0;
    sr_until_ = 0;
    sr_waiting_ = 0;
    last_sr_access_ = ~uint64_t{0};
    irq_level_ = in_update_ = false; // (the system block's reset drops the lines)
    schedule(kNever);
    set_short_way();
    if (idle_high && on_clock_idle) on_clock_idle(false, now);
}

void Spi::clock_off(uint32_t off) const {
    unsupported(off, "access while the SPI clock is off (RCC APB2ENR)");
}

unsigned Spi::fifo_level(Tick now) const {
    // Bytes still waiting for the shift register; start times grow along the queue, so the count of
    // started bytes only moves forward.
    while (started_ != queued_ && start_of(started_) <= now)
        ++started_;
    return static_cast<unsigned>(queued_ - started_);
}

// Debug builds: SR as worked out agrees with a full refresh.
void Spi::check_status(Tick now) {
    const uint32_t sr = sr_;
    const Tick until = sr_until_;
    const uint64_t started = started_;
    refresh_status(now);
    if (sr != sr_ || until != sr_until_ || started != started_)
        fatal("SPI model: SR worked out wrongly after a jump");
}

// Debug builds: SR worked out from the byte lengths agrees with the walk along the queue.
void Spi::check_uniform(uint64_t walked_from, Tick now) {
    const uint32_t sr = sr_;
    const Tick until = sr_until_;
    const uint64_t started = started_;
    const unsigned waiting = sr_waiting_;
    started_ = walked_from;
    refresh_busy(now);
    if (sr != sr_ || until != sr_until_ || started != started_ || waiting != sr_waiting_)
        fatal("SPI model: SR worked out wrongly from the byte lengths");
}

uint32_t Spi::read_other(uint32_t off) {
    switch (off) {
    case kCr1:
        return cr1_;
    case kCr2:
        return cr2_;
    case kCrcpr:
        return crcpr_;
    case kI2scfgr:
        return 0;
    case kI2spr:
        return 0x0002u;
    case kDr:
        return read_dr(4);
    case kRxcrcr:
    case kTxcrcr:
        unsupported(off, "CRC registers read: CRC calculation is not modelled");
    default:
        unsupported(off, "read of an unmodelled SPI register");
    }
}

void Spi::check_enable(uint32_t off) const {
    const uint32_t c = cr1_;
    if (!(c & SPI_CR1_MSTR)) unsupported(off, "CR1: MSTR clear at enable (slave mode is not modelled)");
    if ((c & SPI_CR1_BIDIMODE) && !(c & SPI_CR1_BIDIOE))
        unsupported(off, "CR1: BIDIMODE with BIDIOE clear at enable (1-line receive is not modelled)");
    if ((c & (SPI_CR1_SSM | SPI_CR1_SSI)) != (SPI_CR1_SSM | SPI_CR1_SSI))
        unsupported(off, "CR1: SSM/SSI at enable (only software slave select with SSI set is modelled)");
    if (cr2_ & SPI_CR2_NSSP) unsupported(off, "CR2: NSSP at enable (NSS pulse mode is not modelled)");
}

void Spi::write(uint32_t off, uint32_t v) {
    check_clock(off);
    switch (off) {
    case kCr1: {
        if (v & SPI_CR1_LSBFIRST) unsupported(off, "CR1: LSBFIRST (only MSB first is modelled)");
        if (v & (SPI_CR1_CRCEN | SPI_CR1_CRCNEXT | SPI_CR1_CRCL))
            unsupported(off, "CR1: CRCEN/CRCNEXT/CRCL (CRC calculation is not modelled)");
        if (v & SPI_CR1_RXONLY) unsupported(off, "CR1: RXONLY (receive-only mode is not modelled)");
        if (v >> 16) unsupported(off, "CR1: reserved bits 31:16");
        const bool was_on = cr1_ & kSpe, on = v & kSpe;
        // The bit rate may change while the bus is idle, SPE set or cleared in the same write; the rest of
        // the configuration only with SPE clear before or after.
        if (was_on && on && ((v ^ cr1_) & ~kSpe & ~SPI_CR1_BR))
            unsupported(off, "CR1: configuration other than BR changed while SPE is set");
        if (was_on && ((v ^ cr1_) & SPI_CR1_BR) && busy())
            unsupported(off, "CR1: BR changed while a byte is being sent");
        if (was_on && !on && busy())
            unsupported(off,
                        "CR1: SPE cleared while a byte is still being sent (the disable procedure waits for "
                        "FTLVL 0 and BSY 0 first; what the chip does otherwise is not modelled)");
        const bool idle_changed = (v ^ cr1_) & kCpol;
        const Tick now = machine().now();
        // The receiver takes what has ended under the old configuration; frames sent while it is off
        // are never received.
        if (receiving())
            receive_until(now);
        else
            rx_next_ = queued_;
        cr1_ = v;
        if (!receiving()) rx_next_ = queued_;
        set_byte_ticks();
        sr_until_ = 0; // SR is worked out again at the next access
        if (on) check_enable(off);
        set_short_way();
        if (idle_changed && on_clock_idle) on_clock_idle(clock_idle_high(), now);
        if (watch() || irq_level_) update_tx(now);
        return;
    }
    case kCr2: {
        if (v & kCr2Reserved) unsupported(off, "CR2: reserved bits");
        if (v & (SPI_CR2_LDMARX | SPI_CR2_LDMATX))
            unsupported(off, "CR2: LDMARX/LDMATX (DMA of an odd count of packed frames is not modelled)");
        // ERRIE: of its errors only OVR can happen (MODF, CRCERR and FRE not in the modelled modes).
        if (v & SPI_CR2_FRF) unsupported(off, "CR2: FRF (TI frame format is not modelled)");
        if (v & SPI_CR2_SSOE) unsupported(off, "CR2: SSOE (hardware slave select output is not modelled)");
        // The data sizes the chip does not use (DS 0000 to 0010) are forced to 8 bits, as on the chip.
        if (((v & SPI_CR2_DS) >> SPI_CR2_DS_Pos) < 3) v = (v & ~SPI_CR2_DS) | kDs8Bit;
        constexpr uint32_t kWhileOn = SPI_CR2_TXEIE | SPI_CR2_TXDMAEN | SPI_CR2_ERRIE | SPI_CR2_RXNEIE |
                                      SPI_CR2_RXDMAEN | SPI_CR2_FRXTH;
        if (enabled() && ((v ^ cr2_) & ~kWhileOn))
            unsupported(off,
                        "CR2: changed while SPE is set (other than FRXTH and the interrupt and DMA enables)");
        if (!(cr2_ & SPI_CR2_TXDMAEN) && (v & SPI_CR2_TXDMAEN) && !dma_)
            unsupported(off, "CR2: TXDMAEN with no DMA wired to this SPI");
        if (!(cr2_ & SPI_CR2_RXDMAEN) && (v & SPI_CR2_RXDMAEN) && !dma_)
            unsupported(off, "CR2: RXDMAEN with no DMA wired to this SPI");
        const Tick now = machine().now();
        if ((v ^ cr2_) & SPI_CR2_DS) {
            if (rx_count_) unsupported(off, "CR2: DS changed with frames in the receive FIFO");
            deliver_until(now); // (SPE is clear: every frame has left, in the old size)
        }
        receive_until(now);
        cr2_ = v;
        set_frame_size();
        set_short_way();
        if (watch()) {
            deliver_at_ = 0; // every DR store to the slow path
            update_tx(now);
        } else {
            deliver_at_ = delivered_ + kDeliverAt;
            schedule(kNever);
            if (irq_level_) {
                irq_level_ = false;
                machine().set_irq_line(irq_, false);
            }
        }
        return;
    }
    case kCrcpr:
        if (enabled()) unsupported(off, "CRCPR: written while SPE is set");
        crcpr_ = v & 0xFFFFu;
        return;
    case kI2scfgr:
        if (v) unsupported(off, "I2SCFGR: I2S mode is not modelled");
        return;
    case kDr:
        if (frame_bytes_ == 1)
            unsupported(
                off,
                "DR: 32-bit write with frames of 8 bits or less (a half-word packs two frames, a byte one)");
        store(store_time(), v & 0xFFFFu); // one frame, as a half-word store
        return;
    case kSr:
        unsupported(off, "SR write: clearing CRCERR is not modelled");
    default:
        unsupported(off, "write of an unmodelled SPI register");
    }
}

uint32_t Spi::slow_read() {
#ifndef NDEBUG
    if (!short_way_) fatal("SPI model: the fast registers' slow read off the short way");
#endif
    Machine& b = machine();
    const Tick now = b.now();
    if (now >= sr_until_) refresh_status(now);
    const uint32_t v = sr_;
    const uint64_t access = b.accesses();
    // A poll: SR read again, with no other access between, and found unchanged.
    const bool polling = access == last_sr_access_ + 1 && v == last_sr_;
    last_sr_access_ = access;
    last_sr_ = v;
    if (b.external_cpu()) return v; // (the chip's read: its bus access only)
    if (!(v & kTxe)) {
        // A wait for room in the FIFO: to the moment TXE sets (or the next event first).
        const Tick t = txe_at();
        const uint64_t q = queued_;
        b.wait_until(t);
        if (b.now() == t && queued_ == q) txe_set(); // the jump went all the way
    } else if ((v & kBsy) && polling) {
        // A wait for the FIFO to drain or the bus to go idle: to the next change of SR.
        b.wait_until(sr_until_);
    }
    return v;
}

// The same off the panel link's configuration: SR with the receiver's flags, frames of any size.
uint32_t Spi::slow_read_receiving() {
    Machine& b = machine();
    const Tick now = b.now();
    if (now >= sr_until_) refresh_status(now);
    receive_until(now);
    const uint32_t v = sr_ | rx_status();
    const uint64_t access = b.accesses();
    const bool polling = access == last_sr_access_ + 1 && v == last_sr_;
    last_sr_access_ = access;
    last_sr_ = v;
    if (ovr_dr_read_) {
        // The second step of OVR's clearing sequence: this read shows it set, and clears it.
        ovr_ = ovr_dr_read_ = false;
        set_short_way();
        if (watch() || irq_level_) update_tx(now);
    }
    if (b.external_cpu()) return v; // (the chip's read: its bus access only)
    if (!(v & kTxe)) {
        b.wait_until(next_txe());
    } else if ((v & kBsy) && polling) {
        // Frames leave back to back, so the end of each, when the receiver takes it, is a change of the
        // transmitter's state too: the next change of SR is sr_until_ still.
        b.wait_until(sr_until_);
    }
    return v;
}

void Spi::slow_write(Tick now, uint32_t v) {
#ifndef NDEBUG
    if (!short_way_) fatal("SPI model: the fast registers' slow write off the short way");
#endif
    if (!enabled()) write8_rejected(kDrOffset);
    if (queued_ - delivered_ >= kDeliverAt) deliver_until(now);
    write_dr_watched<false>(v, now);
    if (tx_watch()) update_tx(now); // (on the short way only the transmitter is watched)
}

// The same off the panel link's configuration: frames of any size, the receiver kept up to date.
void Spi::slow_write_receiving(Tick now, uint32_t v) {
    if (!enabled()) write8_rejected(kDrOffset);
    receive_until(now); // (the receiver stays within the ring's reach)
    if (queued_ - delivered_ >= kDeliverAt) deliver_until(now);
    write_dr_watched<true>(v, now);
    if (watch()) update_tx(now);
}

template <bool kAnySize> void Spi::write_dr_watched(uint32_t frame, Tick now) {
    const std::size_t i = queued_ & kMask;
    const auto value = static_cast<uint8_t>(frame);
    if constexpr (kAnySize) high_[i] = static_cast<uint8_t>(frame >> 8);
    if (idle_at_ <= now) {
        // Onto an idle bus (every byte has left, none waits) the byte starts at once.
        const Tick end = now + byte_ticks_;
        ring_[i] = LinkByte{now, end, value};
        start_[i] = now;
        idle_at_ = end;
        started_ = ++queued_;
        sr_waiting_ = 0;
        sr_ = kBusyStatus[0];
        sr_until_ = end;
    } else {
        // Onto a busy bus it waits until the last byte has left, behind those still waiting (counted
        // again when SR has changed since it was worked out).
        unsigned k = sr_waiting_;
        if (now >= sr_until_) {
            uint64_t started = started_;
            while (started != queued_ && start_of(started) <= now)
                ++started;
            started_ = started;
            k = static_cast<unsigned>(queued_ - started);
        }
        // (Bytes waiting for the shift register are never delivered yet, so this also means at least
        // kFifoBytes undelivered ones.)
        if ((kAnySize ? k * frame_bytes_ : k) >= kFifoBytes) fifo_full(kDrOffset);
        const Tick start = idle_at_, end = start + byte_ticks_;
        ring_[i] = LinkByte{now, end, value};
        start_[i] = start;
        idle_at_ = end;
        ++queued_;
        ++k;
        sr_waiting_ = k;
        sr_ = kAnySize ? encode_status(k * frame_bytes_, true) : kBusyStatus[k];
        sr_until_ = start_of(started_); // the oldest waiting byte (this one, none waiting before)
    }
#ifndef NDEBUG
    check_status(now);
#endif
}

// A half-word store to DR: with frames of 8 bits or less two frames, the low byte first; else one.
void Spi::write_sized(uint32_t off, unsigned size, uint32_t v) {
    check_clock(off);
    if (off != kDr || size != 2) unsupported(off, std::to_string(8 * size) + "-bit write of an SPI register");
    if (frame_bytes_ != 1) return store(store_time(), v & 0xFFFFu);
    store(store_time(), v & 0xFFu);
    store(store_time(), (v >> 8) & 0xFFu);
}

// TXE and what it drives: the interrupt line (TXEIE), the DMA's requests (TXDMAEN: served at once, each
// storing a byte, while TXE stays set), and an event at the moment TXE sets again.
void Spi::update_tx(Tick now) {
    if (in_update_) return;
    in_update_ = true;
    update_at_ = now;
    refresh_status(now);
    receive_until(now);
    if ((cr2_ & SPI_CR2_TXDMAEN) && dma_ && enabled())
        while ((sr_ & kTxe) && !dma_->pending(3) && dma_->request(3))
            refresh_status(now);
    // Each request reads DR (a frame, or two packed), at this update's time.
    if ((cr2_ & SPI_CR2_RXDMAEN) && dma_)
        while ((rx_status() & kRxne) && !dma_->pending(2) && dma_->request(2)) {
        }
    in_update_ = false;
    refresh_status(now);
    const bool txe = sr_ & kTxe;
    const uint32_t rx = rx_status();
    const bool level = (txe && (cr2_ & SPI_CR2_TXEIE)) || ((rx & kRxne) && (cr2_ & SPI_CR2_RXNEIE)) ||
                       ((rx & kOvr) && (cr2_ & SPI_CR2_ERRIE));
    if (level != irq_level_ && irq_ >= 0) {
        irq_level_ = level;
        machine().set_irq_line(irq_, level);
    }
    Tick next = tx_watch() && !txe ? next_txe() : kNever;
    if (rx_watch() && receiving() && rx_next_ != queued_)
        next = std::min(next, ring_[rx_next_ & kMask].last_bit); // the end of the next frame received
    schedule(next);
    sr_until_ = 0; // (SR worked out again at the next read)
}

void Spi::on_event(Tick t) {
    update_tx(t);
}

void Spi::write8_rejected(uint32_t off) const {
    if (off != kDr) unsupported(off, "8-bit write of a register other than DR");
    unsupported(off, "DR: written while SPE is clear");
}

void Spi::fifo_full(uint32_t off) const {
    unsupported(off, "DR: written with the transmit FIFO full (TXE not checked)");
}

// Frames of 8 bits are the wire's bytes; others are cut into bytes bit by bit, most significant first,
// each byte's last bit out a bit time after the one before it.
inline void Spi::emit(std::span<const LinkByte> bytes) {
    if (frame_bits_ != 8) [[unlikely]]
        bytes = wire_bytes(bytes);
    if (on_byte) {
        for (const LinkByte& b : bytes)
            on_byte(b.value, b.queued, b.last_bit);
    } else if (on_bytes) {
        on_bytes(bytes);
    }
}

// Every byte whose last bit has left by t, in at most two runs (the ring wraps once).
void Spi::deliver_until(Tick t) {
    // Last bits grow along the queue, and only the shift register and the FIFO may still be busy.
    uint64_t last = queued_;
    while (last != delivered_ && ring_[(last - 1) & kMask].last_bit > t)
        --last;
    while (delivered_ != last) {
        const std::size_t i = delivered_ & kMask;
        const std::size_t n = std::min<uint64_t>(last - delivered_, kRing - i);
        delivered_ += n;
        deliver_at_ = watch() ? 0 : delivered_ + kDeliverAt;
        emit(std::span<const LinkByte>(&ring_[i], n));
    }
}

std::span<const LinkByte> Spi::wire_bytes(std::span<const LinkByte> frames) {
    wire_.clear();
    for (const LinkByte& f : frames) {
        const auto j = static_cast<std::size_t>(&f - ring_.data());
        const uint32_t value = frame(j);
        const Tick bit = (f.last_bit - start_[j]) / frame_bits_;
        for (unsigned k = frame_bits_; k-- > 0;) {
            wire_bits_ = (wire_bits_ << 1) | ((value >> k) & 1u);
            if (++wire_count_ == 8) {
                wire_.push_back(LinkByte{f.queued, f.last_bit - k * bit, static_cast<uint8_t>(wire_bits_)});
                wire_bits_ = wire_count_ = 0;
            }
        }
    }
    return wire_;
}

void Spi::set_frame_size() {
    frame_bits_ = ((cr2_ & SPI_CR2_DS) >> SPI_CR2_DS_Pos) + 1;
    frame_bytes_ = frame_bits_ > 8 ? 2 : 1;
    frame_mask_ = (1u << frame_bits_) - 1u;
    set_byte_ticks();
}

// The fast paths know 8-bit frames with nothing to receive: taken off the CPU's short way otherwise.
void Spi::set_short_way() {
    const bool on = frame_bits_ == 8 && !receiving() && rx_count_ == 0 && !ovr_;
    if (on == short_way_) return;
    short_way_ = on;
    if (on) {
        deliver_at_ = watch() ? 0 : delivered_ + kDeliverAt;
        sr_until_ = 0;
    }
    machine().bus().refresh_fast_paths();
}

// Frames ended by t enter the receive FIFO, MISO's frame for each; one that finds no room sets OVR, and
// it and every later frame are lost until OVR is cleared.
void Spi::receive_frames(Tick t) {
    uint64_t i = rx_next_;
    for (; i != queued_ && ring_[i & kMask].last_bit <= t; ++i) {
        if (ovr_) continue;
        if ((rx_count_ + 1) * frame_bytes_ > kFifoBytes) {
            ovr_ = true;
            ovr_dr_read_ = false;
            continue;
        }
        const uint32_t in = miso ? miso(frame(i), frame_bits_) & frame_mask_ : 0u;
        rx_[(rx_head_ + rx_count_) % kFifoBytes] = static_cast<uint16_t>(in);
        ++rx_count_;
    }
    rx_next_ = i;
}

// RXNE at the threshold FRXTH sets (a quarter of the FIFO, else half), FRLVL in quarters (3 standing for
// "full", as FTLVL), OVR.
uint32_t Spi::rx_status() const {
    const unsigned bytes = rx_count_ * frame_bytes_;
    return (bytes >= ((cr2_ & SPI_CR2_FRXTH) ? 1u : 2u) ? kRxne : 0u) |
           (static_cast<uint32_t>(bytes < 3 ? bytes : 3) << kFrlvlPos) | (ovr_ ? kOvr : 0u);
}

// A DR read of `size` bytes (4: a word read, taken as a half-word with frames above 8 bits): the oldest
// frame, or with frames of 8 bits or less and a half-word read the two oldest, the older in the low byte.
// A read of the empty FIFO in full duplex reads 0 (the flush before clearing OVR makes it); every read
// while OVR is set is the first step of its clearing sequence. A debugger's read takes nothing out.
uint32_t Spi::read_dr(unsigned size) {
    const Tick now = store_time();
    receive_until(now);
    unsigned take = 1;
    if (frame_bytes_ == 1) {
        if (size == 4)
            unsupported(kDr,
                        "DR: 32-bit read with frames of 8 bits or less (a half-word read packs two frames, "
                        "a byte read takes one)");
        take = size;
    } else if (size == 1) {
        unsupported(kDr, "DR: byte read with frames of more than 8 bits (DS)");
    }
    const auto at = [this](unsigned k) { return uint32_t{rx_[(rx_head_ + k) % kFifoBytes]}; };
    if (t_debug_access) {
        if (rx_count_ < take) return rx_count_ ? at(0) : 0u;
        return take == 2 ? at(0) | at(1) << 8 : at(0);
    }
    uint32_t value = 0;
    if (rx_count_ == 0) {
        if (cr1_ & SPI_CR1_BIDIMODE)
            unsupported(kDr, "DR read in 1-line transmit mode (BIDIMODE, BIDIOE: nothing is received)");
    } else if (rx_count_ < take) {
        unsupported(kDr,
                    "DR: half-word read with one frame in the receive FIFO (a packed read takes two; set "
                    "FRXTH and read a byte for the last odd frame)");
    } else {
        value = take == 2 ? at(0) | at(1) << 8 : at(0);
        rx_head_ = (rx_head_ + take) % kFifoBytes;
        rx_count_ -= take;
    }
    if (ovr_) ovr_dr_read_ = true;
    set_short_way();
    if (watch() || irq_level_) update_tx(now);
    return value;
}

static_assert(Spi::kSrOffset == kSr && Spi::kDrOffset == kDr);
static_assert(Spi::kTxe == SPI_SR_TXE && Spi::kBsy == SPI_SR_BSY && Spi::kFtlvlPos == SPI_SR_FTLVL_Pos);
static_assert(Spi::kRxne == SPI_SR_RXNE && Spi::kOvr == SPI_SR_OVR && Spi::kFrlvlPos == SPI_SR_FRLVL_Pos);

} // namespace sim
