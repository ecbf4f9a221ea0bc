#include "sim/models/usart.h"

#include "sim/models/dma.h"
#include "stm32f072xb.h"

namespace sim {

namespace {
constexpr uint32_t kUe = USART_CR1_UE, kRe = USART_CR1_RE, kTe = USART_CR1_TE, kTxeie = USART_CR1_TXEIE,
                   kTcie = USART_CR1_TCIE, kRxneie = USART_CR1_RXNEIE, kPs = USART_CR1_PS,
                   kPce = USART_CR1_PCE, kM0 = USART_CR1_M0, kOver8 = USART_CR1_OVER8, kM1 = USART_CR1_M1;
constexpr uint32_t kCr1Modelled =
    kUe | kRe | kTe | kTxeie | kTcie | kRxneie | kPs | kPce | kM0 | kOver8 | kM1;
// CR1 bits that may change while UE is set: the enables and the interrupt enables.
constexpr uint32_t kCr1Live = kUe | kRe | kTe | kTxeie | kTcie | kRxneie;
constexpr uint32_t kCr2Modelled = USART_CR2_STOP | USART_CR2_MSBFIRST;
constexpr uint32_t kCr3Modelled = USART_CR3_DMAT;
constexpr uint32_t kIsrTxe = USART_ISR_TXE, kIsrTc = USART_ISR_TC, kIsrTeack = USART_ISR_TEACK,
                   kIsrReack = 1u << 22;
// ICR: the flags' clear bits (only TC's flag is ever set here).
constexpr uint32_t kIcrBits =
    0x1Fu | USART_ICR_TCCF | (1u << 8) | (1u << 9) | (1u << 11) | (1u << 12) | (1u << 17) | (1u << 20);
constexpr uint32_t kRqrRxfrq = 1u << 3;
constexpr int kTxDmaChannel = 2;
} // namespace

Usart::Usart(Machine& machine, const char* name, uint32_t base, int irq, const Rcc* rcc)
    : Model(machine, name, base, 0x400), irq_(irq), rcc_(rcc) {}

void Usart::reset() {
    cr1_ = cr2_ = cr3_ = brr_ = 0;
    txe_ = tc_ = true;
    tdr_ = 0;
    busy_ = idle_frame_ = false;
    next_bit_ = nbits_ = 0;
    schedule(kNever);
    irq_level_ = false; // (the system block's reset drops the lines)
    if (!line_) {
        line_ = true;
        if (on_line) on_line(true, machine().now());
    }
}

void Usart::check_clock(uint32_t off) const {
    if (rcc_ && !rcc_->clock_on(Rcc::Clock::Usart1))
        unsupported(off, "access while the USART clock is off (RCC)");
}

Tick Usart::bit_ticks() const {
    const Tick kernel = rcc_ ? rcc_->usart1_clock_ticks() : machine().pclk_ticks();
    if (cr1_ & kOver8) return ((brr_ & 0xFFF0u) | ((brr_ & 7u) << 1)) * kernel / 2;
    return (brr_ & 0xFFFFu) * kernel;
}

int Usart::data_bits() const {
    return (cr1_ & kM1) ? 7 : (cr1_ & kM0) ? 9 : 8;
}

Tick Usart::stop_ticks() const {
    const Tick b = bit_ticks();
    switch ((cr2_ & USART_CR2_STOP) >> USART_CR2_STOP_Pos) {
    case 2:
        return 2 * b;
    case 3:
        return b * 3 / 2; // (1.5 stop bits: to the tick below)
    default:
        return b;
    }
}

// The frame's bits from the start bit on, LSB first (MSB first with MSBFIRST), the parity in place of
// the data's top bit; the stop bits follow, high.
void Usart::start_frame(Tick t, bool idle) {
    const int nd = data_bits();
    busy_ = true;
    idle_frame_ = idle;
    uint32_t data = tdr_ & ((1u << nd) - 1u);
    if (cr1_ & kPce) {
        const uint32_t payload = data & ((1u << (nd - 1)) - 1u);
        const bool odd = __builtin_popcount(payload) & 1;
        const bool parity = (cr1_ & kPs) ? !odd : odd; // even parity makes the ones even
        data = payload | (parity ? 1u << (nd - 1) : 0u);
        data_ = static_cast<uint16_t>(payload);
    } else {
        data_ = static_cast<uint16_t>(data);
    }
    if (cr2_ & USART_CR2_MSBFIRST) {
        uint32_t r = 0;
        for (int i = 0; i < nd; ++i)
            r |= ((data >> i) & 1u) << (nd - 1 - i);
        data = r;
    }
    bits_ = idle ? (1u << (nd + 1)) - 1u : data << 1; // bit 0: the start bit (low), idle: all high
    nbits_ = nd + 1;
    next_bit_ = 0;
    data_written_ = tdr_written_;
    frame_start_ = t;
    frame_bit_ = bit_ticks(); // (a clock change during the frame leaves it as it started)
    frame_end_ = t + static_cast<Tick>(nbits_) * frame_bit_ + stop_ticks();
    on_event(t);
}

// TDR into the shift register: TXE sets and the DMA may write the next item at once.
void Usart::start_next(Tick t) {
    txe_ = true;
    start_frame(t, false);
    request_dma();
    update_irq();
}

void Usart::request_dma() {
    if ((cr3_ & USART_CR3_DMAT) && txe_ && dma_ && !dma_->pending(kTxDmaChannel))
        dma_->request(kTxDmaChannel);
}

// The line's edges up to t, and the frame's end: the byte out, then the next frame or TC.
void Usart::on_event(Tick t) {
    if (!busy_) return schedule(kNever);
    const Tick b = frame_bit_;
    while (next_bit_ <= nbits_) {
        const Tick at = frame_start_ + static_cast<Tick>(next_bit_) * b;
        if (at > t) return schedule(at);
        const bool level = next_bit_ == nbits_ || ((bits_ >> next_bit_) & 1u); // stop bits high
        ++next_bit_;
        if (level != line_) {
            line_ = level;
            if (on_line) on_line(level, at);
        }
    }
    if (frame_end_ > t) return schedule(frame_end_);
    busy_ = false;
    const Tick end = frame_end_;
    if (!idle_frame_) {
        ++frames_;
        if (on_byte) on_byte(data_, data_written_, end);
    }
    if (!txe_ && transmitting()) return start_next(end);
    if (!idle_frame_) tc_ = true;
    schedule(kNever);
    update_irq();
}

void Usart::on_clock_change() {}

uint32_t Usart::isr() const {
    return (txe_ ? kIsrTxe : 0u) | (tc_ ? kIsrTc : 0u) | ((cr1_ & kTe) && (cr1_ & kUe) ? kIsrTeack : 0u) |
           ((cr1_ & kRe) && (cr1_ & kUe) ? kIsrReack : 0u);
}

void Usart::update_irq() {
    const bool level = ((cr1_ & kTxeie) && txe_) || ((cr1_ & kTcie) && tc_);
    if (level == irq_level_) return;
    irq_level_ = level;
    machine().set_irq_line(irq_, level);
}

uint32_t Usart::read(uint32_t off) {
    check_clock(off);
    switch (off) {
    case kCr1:
        return cr1_;
    case kCr2:
        return cr2_;
    case kCr3:
        return cr3_;
    case kBrr:
        return brr_;
    case kGtpr:
    case kRtor:
    case kRqr:
    case kIcr:
        return 0;
    case kIsr:
        return isr();
    case kRdr:
        return 0; // nothing is ever received
    case kTdr:
        return tdr_;
    default:
        break;
    }
    unsupported(off, "read of an unmodelled USART register");
}

void Usart::write(uint32_t off, uint32_t v) {
    check_clock(off);
    const Tick now = machine().now();
    const bool enabled = cr1_ & kUe;
    switch (off) {
    case kCr1: {
        if (v & ~kCr1Modelled)
            unsupported(off,
                        "USART CR1: only UE, RE, TE, the TXE/TC/RXNE interrupts, parity, word length and "
                        "oversampling are modelled");
        if ((v & kM1) && (v & kM0)) unsupported(off, "USART CR1: M1 M0 = 11 is reserved");
        if (enabled && (v & kUe) && ((v ^ cr1_) & ~kCr1Live))
            unsupported(off, "USART CR1: the frame format or oversampling changed while UE is set");
        const bool was_tx = transmitting();
        if (busy_ && (!(v & kUe) || !(v & kTe)) && was_tx)
            unsupported(off, "USART CR1: UE or TE cleared while a frame is on the line (TC not awaited)");
        cr1_ = v;
        if (!was_tx && transmitting()) {
            const Tick b = bit_ticks();
            if ((brr_ & 0xFFFFu) < 16 || b == 0)
                unsupported(off, "USART CR1: transmitter enabled with BRR below 16 (no valid baud rate)");
            if (!busy_) start_frame(now, true); // TE set: an idle frame first
        }
        request_dma();
        update_irq();
        return;
    }
    case kCr2:
        if (v & ~kCr2Modelled)
            unsupported(off, "USART CR2: only STOP and MSBFIRST are modelled (synchronous, LIN, address, "
                             "auto baud rate, inversion and swap are not)");
        if (((v & USART_CR2_STOP) >> USART_CR2_STOP_Pos) == 1)
            unsupported(off, "USART CR2: 0.5 stop bits (smartcard) are not modelled");
        if (enabled && v != cr2_) unsupported(off, "USART CR2: written while UE is set");
        cr2_ = v;
        return;
    case kCr3:
        if (v & ~kCr3Modelled)
            unsupported(off, "USART CR3: only DMAT (transmit DMA) is modelled (flow control, half duplex, "
                             "smartcard, IrDA, RS-485, receive DMA and error interrupts are not)");
        cr3_ = v;
        request_dma();
        return;
    case kBrr:
        if (enabled) unsupported(off, "USART BRR: written while UE is set");
        if (v >> 16) unsupported(off, "USART BRR: reserved bits 31:16");
        if ((cr1_ & kOver8) && (v & 8u)) unsupported(off, "USART BRR: bit 3 must be clear with OVER8");
        brr_ = v;
        return;
    case kGtpr:
    case kRtor:
        if (v)
            unsupported(off, "USART GTPR/RTOR: smartcard guard time and receiver timeout are not modelled");
        return;
    case kRqr:
        if (v & ~kRqrRxfrq)
            unsupported(off,
                        "USART RQR: only RXFRQ is modelled (auto baud rate, break, mute and transmit flush "
                        "requests are not)");
        return; // nothing received to flush
    case kIcr:
        if (v & ~kIcrBits) unsupported(off, "USART ICR: reserved bits");
        if (v & USART_ICR_TCCF) tc_ = false;
        update_irq();
        return;
    case kTdr:
        if (!transmitting())
            unsupported(off, "USART TDR: written while the transmitter is disabled (UE, TE)");
        if (!txe_) unsupported(off, "USART TDR: written with TXE clear (the previous data has not left TDR)");
        if (v >> 9) unsupported(off, "USART TDR: reserved bits 31:9");
        tdr_ = static_cast<uint16_t>(v);
        tdr_written_ = now;
        txe_ = false;
        tc_ = false;
        if (!busy_) start_next(now);
        update_irq();
        return;
    case kIsr:
    case kRdr:
        unsupported(off, "USART ISR and RDR are read-only");
    default:
        break;
    }
    unsupported(off, "write of an unmodelled USART register");
}

// Half-words reach the registers whose upper half is reserved (BRR, GTPR, RTOR's low half aside, RQR,
// RDR, TDR) as a word, and a byte TDR with frames of at most 8 bits; a half-word read gives its half.
uint32_t Usart::read_sized(uint32_t off, unsigned size) {
    if (size != 2) unsupported(off, "byte read (the USART's registers take half-words and words)");
    return (read(off & ~3u) >> (8 * (off & 2u))) & 0xFFFFu;
}

void Usart::write_sized(uint32_t off, unsigned size, uint32_t v) {
    if (off == kTdr && size == 1 && data_bits() <= 8) return write(off, v & 0xFFu);
    if (size != 2 || (off & 2u) || (off != kBrr && off != kRqr && off != kTdr))
        unsupported(off, "byte or half-word write of this USART register is not modelled");
    write(off, v & 0xFFFFu);
}

} // namespace sim
