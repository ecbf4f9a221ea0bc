// SPI1 through its registers beyond the panel's own use: the bit rate changed between transfers, the TXE
// interrupt at the tick TXE sets, transmit DMA moving a buffer onto the wire, and what stays refused.
// (A half-word DR store is a chip core's: tests/test_chip_images.cpp.)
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
        {"receiver interrupt", [] { SPI1->CR2 = kCr2 | SPI_CR2_RXNEIE; }, "SPI1 at 0x40013004.*RXNEIE"},
        {"16-bit frames", [] { SPI1->CR2 = SPI_CR2_DS; },
         "SPI1 at 0x40013004.*DS data size other than 8 bits"},
        {"full duplex", [] { SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE; },
         "SPI1 at 0x40013000.*only 1-line transmit-only"},
        {"DR read", [] { (void)static_cast<uint32_t>(SPI1->DR); },
         "SPI1 at 0x4001300C.*receiver is not modelled"},
    };
    rig::expect_refused(cases, [] { RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SPI1EN; });
}

} // namespace
