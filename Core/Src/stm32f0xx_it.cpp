// Exception and interrupt handlers.
#include "stm32f0xx_it.h"

#include "dac.h"
#include "main.h"
#include "tim.h"

extern "C" {

void NMI_Handler(void) {
    while (1) {
        __NOP();
    }
}

void HardFault_Handler(void) {
    while (1) {
        __NOP();
    }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
    HAL_IncTick();
}

void DMA1_Channel2_3_IRQHandler(void) {
    HAL_DMA_IRQHandler(&hdma_dac_ch1);
}

void TIM17_IRQHandler(void) {
    HAL_TIM_IRQHandler(&htim17);
}

} // extern "C"
