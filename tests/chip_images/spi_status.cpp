// SR read while the panel link's FIFO is full, as a driver's TXE wait does: the time a single read takes
// (SysTick on the processor clock around it) and how many passes the wait then makes. What it saw is
// kept in g_out.
#include "image.h"

volatile uint32_t g_out[4];

int main() {
    RCC->APB2ENR = RCC_APB2ENR_SPI1EN;
    // The panel link's setup: master, 1-line transmit, 8-bit frames, the slowest bit rate (PCLK / 256).
    SPI1->CR1 = SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_BR;
    SPI1->CR1 |= SPI_CR1_SPE;
    SysTick->LOAD = 0xFFFFFFu;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    for (unsigned k = 0; k < 5; ++k) // one byte shifting out, four in the FIFO
        byte_at(SPI1->DR) = static_cast<uint8_t>(k);
    const uint32_t before = SysTick->VAL;
    const uint32_t sr = SPI1->SR;
    const uint32_t after = SysTick->VAL;
    uint32_t passes = 0;
    while (!(SPI1->SR & SPI_SR_TXE))
        ++passes;
    g_out[0] = sr;
    g_out[1] = before - after; // (SysTick counts down)
    g_out[2] = passes;
    g_out[3] = 0xD0E;
    Done();
}
