// SPI1 in full duplex as a driver uses it, each frame read back from DR (the test wires MOSI back to
// MISO): 8-bit frames exchanged a byte at a time, two packed into one half-word read, then a 16-bit
// frame. What each read returned is kept in g_out.
#include "image.h"

volatile uint32_t g_out[6];

namespace {

void wait_rxne() {
    while (!(SPI1->SR & SPI_SR_RXNE)) {
    }
}

void wait_idle() {
    while (SPI1->SR & SPI_SR_BSY) {
    }
}

constexpr uint32_t kDuplex = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI;

} // namespace

int main() {
    RCC->APB2ENR = RCC_APB2ENR_SPI1EN;
    SPI1->CR2 = SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH;
    SPI1->CR1 = kDuplex | SPI_CR1_SPE;
    for (unsigned k = 0; k < 3; ++k) {
        while (!(SPI1->SR & SPI_SR_TXE)) {
        }
        byte_at(SPI1->DR) = static_cast<uint8_t>(0x12u + 0x22u * k); // 0x12, 0x34, 0x56
        wait_rxne();
        g_out[k] = byte_at(SPI1->DR);
    }

    SPI1->CR2 = SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2; // FRXTH clear: RXNE at two frames
    half_at(SPI1->DR) = 0x5678;                             // two frames, 0x78 first
    wait_rxne();
    g_out[3] = half_at(SPI1->DR);

    wait_idle();
    SPI1->CR1 = kDuplex;
    SPI1->CR2 = SPI_CR2_DS; // 16-bit frames
    SPI1->CR1 = kDuplex | SPI_CR1_SPE;
    half_at(SPI1->DR) = 0xBEEF;
    wait_rxne();
    g_out[4] = half_at(SPI1->DR);
    g_out[5] = 0xD0E;
    Done();
}
