// One access the chip's registers do not take as the model has them, chosen by g_case (set by the test
// before the image starts; .noinit keeps it through the start-up code).
#include "image.h"

__attribute__((section(".noinit"))) volatile uint32_t g_case;

int main() {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN | RCC_AHBENR_DMAEN;
    RCC->APB1ENR = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_DACEN;
    RCC->APB2ENR = RCC_APB2ENR_USART1EN;
    switch (g_case) {
    case 1:
        byte_at(TIM3->CR1) = 1;
        break;
    case 2:
        half_at(TIM2->ARR) = 100;
        break;
    case 3:
        g_case = byte_at(DAC->DOR1);
        break;
    case 4:
        half_at(DAC->CR) = DAC_CR_EN1;
        break;
    case 5:
        half_at(GPIOA->LCKR) = 1;
        break;
    case 6:
        half_at(DMA1_Channel1->CNDTR) = 4;
        break;
    case 7:
        byte_at(USART1->BRR) = 69;
        break;
    case 8: // full duplex, 8-bit frames: a packed read with one frame received
        RCC->APB2ENR = RCC_APB2ENR_SPI1EN;
        SPI1->CR2 = SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH;
        SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE;
        byte_at(SPI1->DR) = 1;
        while (!(SPI1->SR & SPI_SR_RXNE)) {
        }
        g_case = half_at(SPI1->DR);
        break;
    case 9: // 16-bit frames written a byte at a time
        RCC->APB2ENR = RCC_APB2ENR_SPI1EN;
        SPI1->CR2 = SPI_CR2_DS;
        SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | SPI_CR1_SPE;
        byte_at(SPI1->DR) = 1;
        break;
    default:
        break;
    }
    Done();
}
