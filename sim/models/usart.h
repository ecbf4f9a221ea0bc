// Model of USART1 of the STM32F072 as a transmitter: asynchronous frames of 7, 8 or 9 bits (parity
// included) with 1, 1.5 or 2 stop bits, LSB or MSB first, at the rate BRR sets from the kernel clock
// (oversampling by 16 or 8), the transmit data register and shift register, TXE and TC with their
// interrupts, transmit DMA requests (DMA1 channel 2), and the idle frame sent when TE is set.
//
// The TX line is pushed to its pins bit by bit (events at the bit edges while a frame is on the line);
// each byte goes to on_byte once its last stop bit has left. The receiver may be enabled, but nothing
// is wired to RX on this board: it never receives (RXNE stays clear). Refused: synchronous, LIN,
// smartcard, IrDA, half-duplex and RS-485 modes, hardware flow control, auto baud rate, the break and
// the other requests, receive DMA, inversions and pin swap, wake-up.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/machine/machine.h"
#include "sim/models/rcc.h"

namespace sim {

class Dma;

class Usart final : public Model {
  public:
    Usart(Machine& machine, const char* name, uint32_t base, int irq, const Rcc* rcc = nullptr);

    uint32_t read(uint32_t off) override;
    void write(uint32_t off, uint32_t value) override;
    uint32_t read_sized(uint32_t off, unsigned size) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    void on_event(Tick t) override;
    void on_clock_change() override;
    // The registers as after a reset; a frame on the line is cut off.
    void reset();

    // DMA1, whose channel 2 takes the transmit requests.
    void set_dma(Dma* dma) { dma_ = dma; }

    // ---- the line ----
    // The TX line's level from t on, at every change (idle high).
    std::function<void(bool level, Tick t)> on_line;
    // Every frame once its last stop bit has left: the data bits (parity excluded), when it was written
    // to TDR and when it ended.
    std::function<void(uint16_t data, Tick written, Tick done)> on_byte;

    // ---- inspection ----
    Tick bit_ticks() const; // one bit on the line
    uint32_t baud() const { return static_cast<uint32_t>(kTicksPerSecond / bit_ticks()); }
    uint64_t frames_sent() const { return frames_; }
    bool line() const { return line_; }

  private:
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14,
                              kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
    void check_clock(uint32_t off) const;
    bool transmitting() const { return (cr1_ & 1u) && (cr1_ & (1u << 3)); } // UE and TE
    int data_bits() const;                                                  // 7, 8 or 9 (parity included)
    Tick stop_ticks() const;
    // Starts the next frame on the line at t (the idle frame, or TDR moved into the shift register).
    void start_frame(Tick t, bool idle);
    void start_next(Tick t);
    void update_irq();
    void request_dma();
    uint32_t isr() const;

    const int irq_;
    const Rcc* rcc_;
    Dma* dma_ = nullptr;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0;
    bool txe_ = true, tc_ = true;
    uint16_t tdr_ = 0;
    Tick tdr_written_ = 0;
    // The frame on the line: its bits (from bit 0, the start bit, up to the first stop bit), when it
    // started and when its stop bits end; the next edge to push.
    bool busy_ = false, idle_frame_ = false;
    uint32_t bits_ = 0;
    int nbits_ = 0, next_bit_ = 0;
    uint16_t data_ = 0;
    Tick frame_start_ = 0, frame_end_ = 0, frame_bit_ = 1, data_written_ = 0;
    bool line_ = true;
    bool irq_level_ = false;
    uint64_t frames_ = 0;
};

} // namespace sim
