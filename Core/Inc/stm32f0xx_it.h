// Exception and interrupt handlers, named as in the vector table.
#pragma once

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void DMA1_Channel2_3_IRQHandler(void);
void TIM17_IRQHandler(void);
void Default_Handler(void);
}
