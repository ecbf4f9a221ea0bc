// Byte and half-word accesses the chip allows, each result kept for the test in g_out: GPIO lanes (IDR
// bytes, BSRR halves, an ODR byte), half-words on a 16-bit timer, a half-word DAC holding register store,
// a half-word SPI DR store (two frames).
#include "image.h"

volatile uint32_t g_out[12];

int main() {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOBEN | RCC_AHBENR_GPIOCEN;
    RCC->APB1ENR = RCC_APB1ENR_TIM3EN | RCC_APB1ENR_DACEN;

    g_out[0] = byte_at(GPIOC->IDR, 1); // pins 8 to 15 (the test holds the key on PC13)
    g_out[1] = byte_at(GPIOC->IDR, 0);
    GPIOB->MODER = 0x55u;             // PB0 to PB3 outputs
    half_at(GPIOB->BSRR, 0) = 0x0005; // set PB0, PB2
    g_out[2] = GPIOB->ODR;
    half_at(GPIOB->BSRR, 1) = 0x0001; // reset PB0
    g_out[3] = GPIOB->ODR;
    byte_at(GPIOB->ODR, 0) = 0x0A; // PB1, PB3 and nothing else of the low byte
    g_out[4] = half_at(GPIOB->ODR, 0);
    byte_at(GPIOB->MODER, 0) = 0x01; // PB0 output, PB1 to PB3 inputs
    g_out[5] = GPIOB->MODER;

    half_at(TIM3->ARR) = 1234;
    half_at(TIM3->PSC) = 7;
    TIM3->EGR = TIM_EGR_UG;
    half_at(TIM3->SR) = 0;
    half_at(TIM3->CR1) = TIM_CR1_CEN;
    for (int i = 0; i < 100; ++i)
        __NOP();
    g_out[6] = TIM3->ARR;
    g_out[7] = half_at(TIM3->CNT);
    g_out[8] = half_at(TIM3->CR1);

    DAC->CR = DAC_CR_EN1;
    half_at(DAC->DHR12R1) = 0x0ABC;
    const uint32_t c0 = TIM3->CNT; // (a timer count later: well past the APB cycle DOR1 takes)
    while (TIM3->CNT == c0) {
    }
    g_out[9] = DAC->DOR1;
    g_out[10] = half_at(DAC->DHR12L1); // the same code left-aligned

    RCC->APB2ENR = RCC_APB2ENR_SPI1EN;
    SPI1->CR2 = SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH;
    SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE;
    half_at(SPI1->DR) = 0xBEEF;
    g_out[11] = 0xD0E;
    Done();
}
