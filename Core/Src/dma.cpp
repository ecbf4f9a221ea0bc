// The DMA controller: its clock and the interrupt of channels 2 and 3 (channel 3 feeds the DAC).
#include "dma.h"

void MX_DMA_Init(void) {
    __HAL_RCC_DMA1_CLK_ENABLE();
    HAL_NVIC_SetPriority(DMA1_Channel2_3_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel2_3_IRQn);
}
