// Both DAC channels streamed by DMA from tables of codes, each on its own timer, at 8 MHz: channel 2
// (PA5) on TIM6's update every 100 cycles through DMA channel 4, channel 1 on TIM2's every 150 cycles
// through DMA channel 3. g_ready says the streams are running.
#include "image.h"

const uint32_t kCodes2[8] = {100, 900, 1700, 2500, 3300, 4095, 0, 2048};
const uint32_t kCodes1[5] = {4000, 3000, 2000, 1000, 7};
volatile uint32_t g_ready = 0;

int main() {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN | RCC_AHBENR_DMAEN;
    RCC->APB1ENR = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM6EN | RCC_APB1ENR_DACEN;
    GPIOA->MODER = GPIOA->MODER | (GPIO_MODER_ANALOG << 8) | (GPIO_MODER_ANALOG << 10); // PA4, PA5

    const uint32_t words = DMA_CCR_MINC | DMA_CCR_CIRC | DMA_CCR_DIR | DMA_CCR_MSIZE_1 | DMA_CCR_PSIZE_1;
    DMA1_Channel4->CPAR = reinterpret_cast<uint32_t>(&DAC->DHR12R2);
    DMA1_Channel4->CMAR = reinterpret_cast<uint32_t>(kCodes2);
    DMA1_Channel4->CNDTR = 8;
    DMA1_Channel4->CCR = words | DMA_CCR_EN;
    DMA1_Channel3->CPAR = reinterpret_cast<uint32_t>(&DAC->DHR12R1);
    DMA1_Channel3->CMAR = reinterpret_cast<uint32_t>(kCodes1);
    DMA1_Channel3->CNDTR = 5;
    DMA1_Channel3->CCR = words | DMA_CCR_EN;

    // TSEL2 000: TIM6's trigger output; TSEL1 100: TIM2's.
    DAC->CR = DAC_CR_EN2 | DAC_CR_TEN2 | DAC_CR_DMAEN2 | DAC_CR_EN1 | DAC_CR_TEN1 | (4u << DAC_CR_TSEL1_Pos) |
              DAC_CR_DMAEN1;
    TIM6->ARR = 99;
    TIM6->CR2 = TIM_CR2_MMS_1; // TRGO on the update
    TIM2->ARR = 149;
    TIM2->CR2 = TIM_CR2_MMS_1;
    TIM6->CR1 = TIM_CR1_CEN;
    TIM2->CR1 = TIM_CR1_CEN;
    g_ready = 1;
    Done();
}
