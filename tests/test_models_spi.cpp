// SPI1 through its registers beyond the panel's own use: the bit rate changed between transfers, the TXE
// interrupt at the tick TXE sets, transmit DMA moving a buffer onto the wire, frames of other sizes on
// the wire, the receiver in full duplex (RXNE, FRLVL, OVR, packed reads, its interrupt and DMA), and what
// stays refused. (Byte and half-word DR accesses by a chip core: tests/test_chip_images.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_cm0.h"
#include "stm32f072xb.h"
#include "support/rig.h"

namespace {

using namespace rig;

constexpr uint32_t kCr1 = SPI_CR1_MSTR | SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_SSM | SPI_CR1_SSI;
constexpr uint32_t kCr2 = SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH; // 8-bit frames

struct Sent {
    uint8_t value;
    Tick last_bit;
    bool operator==(const Sent&) const = default;
};

// The bytes on the wire, with the time each last bit left.
struct Wire {
    std::vector<Sent> bytes;
    explicit Wire(Board& b) {
        b.spi1.on_byte = [this](uint8_t v, Tick, Tick last) { bytes.push_back({v, last}); };
    }
};

void spi_on(uint32_t cr1_extra = 0) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SPI1EN;
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_DMAEN;
    SPI1->CR2 = kCr2;
    SPI1->CR1 = kCr1 | cr1_extra | SPI_CR1_SPE;
}

// Full duplex (MOSI out, MISO in) with CR2 as given.
constexpr uint32_t kDuplex = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI;
void duplex_on(uint32_t cr2) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SPI1EN;
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_DMAEN;
    SPI1->CR2 = cr2;
    SPI1->CR1 = kDuplex | SPI_CR1_SPE;
}

// DR read by the CPU as a byte, half-word or word (the proxy has only words: the bus takes the size).
uint32_t dr_read(unsigned size) {
    return Machine::current()->bus().read_sized(SPI1_BASE + 0x0Cu, size);
}

// MOSI wired back to MISO: every frame comes back as it was sent.
void loop_back(Board& b) {
    b.spi1.miso = [](uint32_t sent, unsigned) { return sent; };
}

constexpr Tick kBit = 12; // PCLK 8 MHz, divider 2
constexpr uint32_t kFrlvl = SPI_SR_FRLVL;
constexpr uint32_t kTcif2 = 1u << 5; // DMA1 ISR: channel 2's transfer complete

// BR may change while the bus is idle, with SPE set or in the write that clears it; the next byte goes at
// the new rate (PCLK 8 MHz: divider 2 is 12 ticks a bit, divider 8 is 48).
TEST(SpiLink, BitRateChangesBetweenTransfers) {
    Rig r;
    Wire w(r.board);
    Tick t1 = 0, t2 = 0, t3 = 0;
    r.run([&] {
        spi_on();
        reg_write8(SPI1->DR, 0x11);
        t1 = cpu_now();
        while (SPI1->SR & SPI_SR_BSY) {
        }
        SPI1->CR1 = kCr1 | SPI_CR1_BR_1 | SPI_CR1_SPE; // divider 8, SPE kept
        reg_write8(SPI1->DR, 0x22);
        t2 = cpu_now();
        while (SPI1->SR & SPI_SR_BSY) {
        }
        SPI1->CR1 = kCr1 | SPI_CR1_BR_0; // divider 4 and SPE cleared in one write
        SPI1->CR1 = kCr1 | SPI_CR1_BR_0 | SPI_CR1_SPE;
        reg_write8(SPI1->DR, 0x33);
        t3 = cpu_now();
    });
    r.at(t3 + 8 * 24);
    EXPECT_EQ(w.bytes, (std::vector<Sent>{{0x11, t1 + 8 * 12}, {0x22, t2 + 8 * 48}, {0x33, t3 + 8 * 24}}));
}

// TXEIE: the SPI's line is high while TXE is set, and rises at the tick TXE sets again as the byte that
// leaves two in the FIFO moves into the shift register.
TEST(SpiInterrupt, TxeInterruptRisesWhenTheFifoDrainsToHalf) {
    Rig r;
    Wire w(r.board);
    Tick t = 0;
    r.run([&] {
        spi_on();
        SPI1->CR2 = kCr2 | SPI_CR2_TXEIE;
        for (uint8_t b = 1; b <= 4; ++b) // one to the shift register, three waiting: TXE clear
            reg_write8(SPI1->DR, b);
        t = cpu_now();
    });
    // Byte 1 started at the first store (t - 3 accesses); byte 2 moves in a byte time later, leaving two.
    const Tick first = t - 3 * 12;
    const Tick txe = first + 8 * 12;
    EXPECT_FALSE(r.irq_pending(SPI1_IRQn));
    r.at(txe - 1);
    EXPECT_FALSE(r.irq_pending(SPI1_IRQn));
    EXPECT_EQ(r.peek(SPI1->SR) & SPI_SR_TXE, 0u);
    r.at(txe);
    EXPECT_TRUE(r.irq_pending(SPI1_IRQn));
    EXPECT_EQ(r.peek(SPI1->SR) & SPI_SR_TXE, SPI_SR_TXE);
    r.run([] { SPI1->CR2 = kCr2; });
    EXPECT_FALSE(r.irq_pending(SPI1_IRQn));
}

// TXDMAEN: DMA1 channel 3 moves a buffer into DR whenever TXE is set; the bytes leave back to back and
// the DMA's transfer complete comes with the last item.
TEST(SpiDma, TransmitDmaSendsTheBufferBackToBack) {
    Rig r;
    Wire w(r.board);
    static const uint8_t text[] = "panel link";
    Tick t = 0;
    r.run([&] {
        spi_on();
        reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&SPI1->DR));
        reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(text));
        DMA1_Channel3->CNDTR = 10;
        DMA1_Channel3->CCR = DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_EN; // bytes
        SPI1->CR2 = kCr2 | SPI_CR2_TXDMAEN;
        t = cpu_now();
    });
    r.at(t + 11 * 8 * 12);
    std::string got;
    for (const Sent& s : w.bytes)
        got.push_back(static_cast<char>(s.value));
    EXPECT_EQ(got, "panel link");
    ASSERT_EQ(w.bytes.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_EQ(w.bytes[k].last_bit, t + (k + 1) * 8 * 12) << k;
    EXPECT_EQ(r.peek(DMA1->ISR) & DMA_ISR_TCIF3, DMA_ISR_TCIF3);
}

// The usual exchange: write a frame, wait for RXNE, read one back. The far end answers each byte with
// its complement; RXNE sets at the tick the frame's last bit ends, with the byte on the wire then.
TEST(SpiReceiver, FullDuplexExchangeReadsEachAnswerAtItsLastBit) {
    Rig r;
    Wire w(r.board);
    r.board.spi1.miso = [](uint32_t sent, unsigned) { return ~sent; };
    std::vector<uint32_t> got;
    std::vector<Tick> sent_at;
    r.run([&] {
        duplex_on(kCr2);
        for (const uint8_t b : {0x12, 0x34, 0xA5}) {
            while (!(SPI1->SR & SPI_SR_TXE)) {
            }
            reg_write8(SPI1->DR, b);
            sent_at.push_back(cpu_now());
            while (!(SPI1->SR & SPI_SR_RXNE)) {
            }
            got.push_back(dr_read(1));
        }
        while (SPI1->SR & SPI_SR_BSY) {
        }
    });
    EXPECT_EQ(got, (std::vector<uint32_t>{0xED, 0xCB, 0x5A}));
    ASSERT_EQ(sent_at.size(), 3u);
    EXPECT_EQ(w.bytes, (std::vector<Sent>{{0x12, sent_at[0] + 8 * kBit},
                                          {0x34, sent_at[1] + 8 * kBit},
                                          {0xA5, sent_at[2] + 8 * kBit}}));
    EXPECT_EQ(r.peek(SPI1->SR) & (SPI_SR_RXNE | kFrlvl | SPI_SR_OVR | SPI_SR_BSY), 0u);

    // At the tick: one frame queued, RXNE clear up to its last bit and set on it.
    Tick t = 0;
    r.run([&] {
        reg_write8(SPI1->DR, 0x66);
        t = cpu_now();
    });
    r.at(t + 8 * kBit - 1);
    EXPECT_EQ(r.peek(SPI1->SR) & (SPI_SR_RXNE | kFrlvl), 0u);
    EXPECT_EQ(r.peek(SPI1->SR) & SPI_SR_BSY, SPI_SR_BSY);
    r.at(t + 8 * kBit);
    EXPECT_EQ(r.peek(SPI1->SR) & (SPI_SR_RXNE | kFrlvl | SPI_SR_BSY), SPI_SR_RXNE | SPI_SR_FRLVL_0);
}

// Five frames sent without a read: FRLVL counts quarters of the 32-bit FIFO (3 standing for full), RXNE
// follows FRXTH (8 bits, else 16), and the fifth frame finds no room: OVR, the frame lost, and the ones
// after it until OVR is cleared (a DR read, then an SR read, which still shows it). The four frames held
// read back in order.
TEST(SpiReceiver, FifoLevelThresholdAndOverrunAtEachFrameEnd) {
    for (const bool frxth : {true, false}) {
        SCOPED_TRACE(frxth ? "FRXTH set" : "FRXTH clear");
        Rig r;
        loop_back(r.board);
        Tick t = 0;
        r.run([&] {
            duplex_on(frxth ? kCr2 : kCr2 & ~SPI_CR2_FRXTH);
            for (uint8_t b = 1; b <= 5; ++b)
                reg_write8(SPI1->DR, b);
            t = cpu_now() - 4 * 2 * 6; // the first store, four accesses back (two 8 MHz cycles each)
        });
        const uint32_t want_level[] = {0, 1, 2, 3, 3, 3};
        for (unsigned n = 0; n <= 5; ++n) {
            SCOPED_TRACE(n);
            r.at(t + n * 8 * kBit);
            const uint32_t sr = r.peek(SPI1->SR);
            EXPECT_EQ((sr & kFrlvl) >> SPI_SR_FRLVL_Pos, want_level[n]);
            EXPECT_EQ(sr & SPI_SR_RXNE, n >= (frxth ? 1u : 2u) ? SPI_SR_RXNE : 0u);
            EXPECT_EQ(sr & SPI_SR_OVR, n == 5 ? SPI_SR_OVR : 0u);
        }
        std::vector<uint32_t> got;
        uint32_t sr_clearing = 0, sr_after = 0;
        Tick t6 = 0;
        r.run([&] {
            reg_write8(SPI1->DR, 6); // lost: OVR is still set
            while (SPI1->SR & SPI_SR_BSY) {
            }
            for (int k = 0; k < 4; ++k)
                got.push_back(dr_read(1));
            sr_clearing = SPI1->SR;
            sr_after = SPI1->SR;
            reg_write8(SPI1->DR, 7);
            t6 = cpu_now();
        });
        EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(sr_clearing & (SPI_SR_OVR | kFrlvl), SPI_SR_OVR);
        EXPECT_EQ(sr_after & SPI_SR_OVR, 0u);
        r.at(t6 + 8 * kBit);
        EXPECT_EQ((r.peek(SPI1->SR) & kFrlvl) >> SPI_SR_FRLVL_Pos, 1u) << "received again once cleared";
        uint32_t seventh = 0;
        r.run([&] { seventh = dr_read(1); });
        EXPECT_EQ(seventh, 7u);
    }
}

// A driver's flush after an overrun (read SR, then DR while FRLVL shows frames): the first SR read
// after a DR read still shows OVR and clears it; a read of the emptied FIFO reads 0.
TEST(SpiReceiver, OverrunClearsWithTheFirstSrReadAfterADrRead) {
    Rig r;
    loop_back(r.board);
    std::vector<uint32_t> srs, frames;
    uint32_t empty = 1;
    r.run([&] {
        duplex_on(kCr2);
        for (uint8_t b = 1; b <= 5; ++b)
            reg_write8(SPI1->DR, b);
        while (SPI1->SR & SPI_SR_BSY) {
        }
        for (;;) {
            const uint32_t sr = SPI1->SR;
            srs.push_back(sr & (SPI_SR_OVR | kFrlvl));
            if (!(sr & kFrlvl)) break;
            frames.push_back(dr_read(1));
        }
        empty = dr_read(1);
    });
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(srs, (std::vector<uint32_t>{SPI_SR_OVR | kFrlvl, SPI_SR_OVR | kFrlvl, SPI_SR_FRLVL_1,
                                          SPI_SR_FRLVL_0, 0}));
    EXPECT_EQ(empty, 0u);
}

// Frames of 8 bits or less with half-word reads: FRXTH clear, RXNE waits for two frames, which one read
// takes, the older in the low byte; an odd last frame is read as a byte once FRXTH is set.
TEST(SpiReceiver, PackedHalfWordReadsTakeTwoFrames) {
    Rig r;
    loop_back(r.board);
    uint32_t rxne_one = 0, pair = 0, level_after = 0, rxne_odd = 0, odd = 0;
    Tick t = 0;
    r.run([&] {
        duplex_on(kCr2 & ~SPI_CR2_FRXTH);
        reg_write8(SPI1->DR, 0x34);
        t = cpu_now();
        reg_write8(SPI1->DR, 0x12);
        reg_write8(SPI1->DR, 0x56);
    });
    r.at(t + 8 * kBit);
    rxne_one = r.peek(SPI1->SR) & SPI_SR_RXNE;
    r.at(t + 3 * 8 * kBit);
    r.run([&] {
        pair = dr_read(2);
        level_after = SPI1->SR & (kFrlvl | SPI_SR_RXNE);
        SPI1->CR2 = kCr2; // FRXTH set for the last odd frame (allowed with SPE set)
        rxne_odd = SPI1->SR & SPI_SR_RXNE;
        odd = dr_read(1);
    });
    EXPECT_EQ(rxne_one, 0u) << "one frame is below the 16-bit threshold";
    EXPECT_EQ(pair, 0x1234u);
    EXPECT_EQ(level_after, SPI_SR_FRLVL_0) << "one frame left, below the threshold";
    EXPECT_EQ(rxne_odd, SPI_SR_RXNE);
    EXPECT_EQ(odd, 0x56u);
}

// Frame sizes on the wire: bits leave most significant first, and the panel side sees them as bytes, each
// with its own last bit (frames of 16 bits are two bytes, high first; of 4 bits, two make one; 12-bit
// frames straddle bytes). The receiver gives each frame back whole, right-aligned.
TEST(SpiFrames, FramesOfEachSizeLeaveAsWireBytesAndComeBackWhole) {
    struct Case {
        unsigned bits;
        std::vector<uint32_t> frames;
        std::vector<Sent> wire; // last bits in bit times from the first frame's start
    };
    const Case cases[] = {
        {16, {0xBEEF, 0x1234}, {{0xBE, 8}, {0xEF, 16}, {0x12, 24}, {0x34, 32}}},
        {4, {0xA, 0x5, 0xF, 0x0}, {{0xA5, 8}, {0xF0, 16}}},
        {12, {0xABC, 0xDEF}, {{0xAB, 8}, {0xCD, 16}, {0xEF, 24}}},
        {8, {0x5A}, {{0x5A, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Rig r;
        Wire w(r.board);
        loop_back(r.board);
        std::vector<uint32_t> got;
        Tick t = 0;
        r.run([&] {
            duplex_on(((c.bits - 1) << SPI_CR2_DS_Pos) | (c.bits <= 8 ? SPI_CR2_FRXTH : 0u));
            for (std::size_t k = 0; k < c.frames.size(); ++k) {
                if (c.bits > 8)
                    SPI1->DR = c.frames[k]; // a word store: one frame, as a half-word
                else
                    reg_write8(SPI1->DR, static_cast<uint8_t>(c.frames[k]));
                if (k == 0) t = cpu_now();
            }
            while (SPI1->SR & SPI_SR_BSY) {
            }
            while (SPI1->SR & SPI_SR_RXNE)
                got.push_back(c.bits > 8 ? static_cast<uint32_t>(SPI1->DR) : dr_read(1));
        });
        std::vector<Sent> want = c.wire;
        for (Sent& s : want)
            s.last_bit = t + s.last_bit * kBit;
        EXPECT_EQ(w.bytes, want);
        EXPECT_EQ(got, c.frames);
    }
}

// 16-bit frames fill the 32-bit transmit FIFO with two: TXE clears at the second waiting frame (FTLVL
// full), and sets again as the first of them moves into the shift register.
TEST(SpiFrames, SixteenBitFramesCountTwoBytesInTheTransmitFifo) {
    Rig r;
    Tick t = 0;
    uint32_t sr_one = 0, sr_two = 0;
    r.run([&] {
        spi_on();
        SPI1->CR1 = kCr1;
        SPI1->CR2 = SPI_CR2_DS;
        SPI1->CR1 = kCr1 | SPI_CR1_SPE;
        SPI1->DR = 0x1111;
        t = cpu_now();
        SPI1->DR = 0x2222;
        sr_one = SPI1->SR;
        SPI1->DR = 0x3333;
    });
    sr_two = r.peek(SPI1->SR); // (a CPU's read finding TXE clear would wait for it)
    EXPECT_EQ(sr_one & (SPI_SR_TXE | SPI_SR_FTLVL), SPI_SR_TXE | SPI_SR_FTLVL_1) << "one frame waiting: half";
    EXPECT_EQ(sr_two & (SPI_SR_TXE | SPI_SR_FTLVL), SPI_SR_FTLVL) << "two waiting: full";
    r.at(t + 16 * kBit - 1);
    EXPECT_EQ(r.peek(SPI1->SR) & SPI_SR_TXE, 0u);
    r.at(t + 16 * kBit);
    EXPECT_EQ(r.peek(SPI1->SR) & (SPI_SR_TXE | SPI_SR_FTLVL), SPI_SR_TXE | SPI_SR_FTLVL_1);
}

// RXNEIE: the line rises at the tick RXNE sets and falls with the read that empties the FIFO; ERRIE
// raises it on OVR. RXDMAEN: DMA1 channel 2 moves each frame into memory as it ends, its transfer
// complete with the last.
TEST(SpiReceiver, ReceiveInterruptAndDmaAtEachFrameEnd) {
    {
        Rig r;
        Tick t = 0;
        r.run([&] {
            duplex_on(kCr2 | SPI_CR2_RXNEIE);
            reg_write8(SPI1->DR, 0x42);
            t = cpu_now();
        });
        r.at(t + 8 * kBit - 1);
        EXPECT_FALSE(r.irq_pending(SPI1_IRQn));
        r.at(t + 8 * kBit);
        EXPECT_TRUE(r.irq_pending(SPI1_IRQn));
        r.run([] {
            (void)dr_read(1);
            NVIC_ClearPendingIRQ(SPI1_IRQn);
        });
        r.run_to(r.now() + 10);
        EXPECT_FALSE(r.irq_pending(SPI1_IRQn)) << "the line fell with the read";
        r.run([&] {
            SPI1->CR2 = kCr2 | SPI_CR2_ERRIE;
            for (uint8_t b = 1; b <= 5; ++b)
                reg_write8(SPI1->DR, b);
            t = cpu_now() - 4 * 12;
        });
        r.at(t + 5 * 8 * kBit - 1);
        EXPECT_FALSE(r.irq_pending(SPI1_IRQn)) << "a full FIFO is no error";
        r.at(t + 5 * 8 * kBit);
        EXPECT_TRUE(r.irq_pending(SPI1_IRQn)) << "OVR";
    }
    {
        Rig r;
        loop_back(r.board);
        static uint8_t into[4];
        Tick t = 0;
        r.run([&] {
            duplex_on(kCr2);
            reg_write_addr(DMA1_Channel2->CPAR, reinterpret_cast<uintptr_t>(&SPI1->DR));
            reg_write_addr(DMA1_Channel2->CMAR, reinterpret_cast<uintptr_t>(into));
            DMA1_Channel2->CNDTR = 4;
            DMA1_Channel2->CCR = DMA_CCR_MINC | DMA_CCR_EN; // bytes, peripheral to memory
            SPI1->CR2 = kCr2 | SPI_CR2_RXDMAEN;
            for (const uint8_t b : {0xC0, 0xFF, 0xEE})
                reg_write8(SPI1->DR, b);
            t = cpu_now() - 2 * 12;
            while (!(SPI1->SR & SPI_SR_TXE)) {
            }
            reg_write8(SPI1->DR, 0x11);
        });
        r.at(t + 4 * 8 * kBit - 1);
        EXPECT_EQ(r.peek(DMA1_Channel2->CNDTR), 1u);
        EXPECT_EQ(r.peek(DMA1->ISR) & kTcif2, 0u);
        r.at(t + 4 * 8 * kBit);
        EXPECT_EQ(r.peek(DMA1->ISR) & kTcif2, kTcif2);
        EXPECT_EQ(std::vector<uint8_t>(into, into + 4), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE, 0x11}));
        EXPECT_EQ(r.peek(SPI1->SR) & (SPI_SR_RXNE | kFrlvl | SPI_SR_OVR), 0u);
    }
}

// MISO on this board: nothing drives it. PA6 in its MISO function reads its pull: frames of ones with the
// pull-up, of zeros without it; a pull changed between two frames applies from the second.
TEST(SpiReceiver, MisoReadsThePullOfItsPin) {
    Rig r;
    std::vector<uint32_t> got;
    r.run([&] {
        RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN;
        GPIOA->MODER = (GPIOA->MODER & ~(3u << 12)) | GPIO_MODER_ALTERNATE << 12; // PA6 in AF0: SPI1_MISO
        duplex_on(kCr2);
        for (const bool up : {false, true, true, false}) {
            GPIOA->PUPDR = (GPIOA->PUPDR & ~(3u << 12)) | (up ? GPIO_PUPDR_UP << 12 : 0u);
            reg_write8(SPI1->DR, 0x5A);
            while (!(SPI1->SR & SPI_SR_RXNE)) {
            }
            got.push_back(dr_read(1));
        }
        // The pull taken off while a frame is on its way: the frame ends after the change.
        GPIOA->PUPDR = (GPIOA->PUPDR & ~(3u << 12)) | GPIO_PUPDR_UP << 12;
        reg_write8(SPI1->DR, 0x5A);
        GPIOA->PUPDR = GPIOA->PUPDR & ~(3u << 12);
        while (!(SPI1->SR & SPI_SR_RXNE)) {
        }
        got.push_back(dr_read(1));
    });
    EXPECT_EQ(got, (std::vector<uint32_t>{0x00, 0xFF, 0xFF, 0x00, 0x00}));
}

// The panel link's own mode (1 line, transmit only): nothing is received, however many frames leave, so
// SR never shows RXNE, FRLVL or OVR.
TEST(SpiReceiver, TransmitOnlyLinkReceivesNothing) {
    Rig r;
    loop_back(r.board);
    Tick t = 0;
    r.run([&] {
        spi_on();
        for (int k = 0; k < 12; ++k) {
            while (!(SPI1->SR & SPI_SR_TXE)) {
            }
            reg_write8(SPI1->DR, static_cast<uint8_t>(k));
        }
        t = cpu_now();
    });
    for (Tick dt : {Tick{0}, 4 * 8 * kBit})
        EXPECT_EQ((r.at(t + dt), r.peek(SPI1->SR)) & (SPI_SR_RXNE | kFrlvl | SPI_SR_OVR), 0u);
}

TEST(SpiRefused, UnmodelledFeaturesStopTheRunNamingThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const rig::Refused cases[] = {
        {"SPE cleared while busy",
         [] {
             spi_on();
             reg_write8(SPI1->DR, 1);
             SPI1->CR1 = kCr1;
         },
         "SPI1 at 0x40013000.*SPE cleared while a byte is still being sent.*disable procedure"},
        {"BR changed while busy",
         [] {
             spi_on();
             reg_write8(SPI1->DR, 1);
             SPI1->CR1 = kCr1 | SPI_CR1_BR_2 | SPI_CR1_SPE;
         },
         "SPI1 at 0x40013000.*BR changed while a byte is being sent"},
        {"1-line receive", [] { SPI1->CR1 = (kCr1 & ~SPI_CR1_BIDIOE) | SPI_CR1_SPE; },
         "SPI1 at 0x40013000.*BIDIMODE with BIDIOE clear"},
        {"packed DMA of odd counts", [] { SPI1->CR2 = kCr2 | SPI_CR2_LDMARX; }, "SPI1 at 0x40013004.*LDMARX"},
        {"frame size changed while enabled",
         [] {
             spi_on();
             SPI1->CR2 = SPI_CR2_DS;
         },
         "SPI1 at 0x40013004.*changed while SPE is set"},
        {"DR read in 1-line transmit mode",
         [] {
             spi_on();
             (void)dr_read(1);
         },
         "SPI1 at 0x4001300C.*1-line transmit mode"},
        {"half-word read of one 8-bit frame",
         [] {
             duplex_on(kCr2);
             reg_write8(SPI1->DR, 1);
             while (!(SPI1->SR & SPI_SR_RXNE)) {
             }
             (void)dr_read(2);
         },
         "SPI1 at 0x4001300C.*half-word read with one frame"},
        {"word read of 8-bit frames",
         [] {
             duplex_on(kCr2);
             (void)static_cast<uint32_t>(SPI1->DR);
         },
         "SPI1 at 0x4001300C.*32-bit read with frames of 8 bits or less"},
        {"word store of 8-bit frames",
         [] {
             spi_on();
             SPI1->DR = 0x55;
         },
         "SPI1 at 0x4001300C.*32-bit write with frames of 8 bits or less"},
        {"byte read of 16-bit frames",
         [] {
             duplex_on(SPI_CR2_DS);
             (void)dr_read(1);
         },
         "SPI1 at 0x4001300C.*byte read with frames of more than 8 bits"},
        {"DS changed with frames received",
         [] {
             duplex_on(kCr2);
             reg_write8(SPI1->DR, 1);
             while (SPI1->SR & SPI_SR_BSY) {
             }
             SPI1->CR1 = kDuplex;
             SPI1->CR2 = SPI_CR2_DS;
         },
         "SPI1 at 0x40013004.*DS changed with frames in the receive FIFO"},
    };
    rig::expect_refused(cases, [] { RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SPI1EN; });
}

} // namespace
