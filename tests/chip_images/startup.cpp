// Start-up of a test image: the vector table, the reset handler (.data copied, .bss cleared, main
// called) and the handlers an image does not define, which end in Done's sleep.
#include "image.h"

extern "C" {
extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
int main();

void Done() {
    for (;;)
        __asm volatile("wfi");
}

void Default_Handler() {
    for (;;) {
    }
}

[[noreturn]] void Reset_Handler() {
    const uint32_t* src = &_sidata;
    for (uint32_t* dst = &_sdata; dst < &_edata;)
        *dst++ = *src++;
    for (uint32_t* dst = &_sbss; dst < &_ebss;)
        *dst++ = 0;
    main();
    Done();
}

#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler() WEAK_DEFAULT;
void HardFault_Handler() WEAK_DEFAULT;
void SysTick_Handler() WEAK_DEFAULT;
void TIM2_IRQHandler() WEAK_DEFAULT;
void TIM3_IRQHandler() WEAK_DEFAULT;
void TIM6_DAC_IRQHandler() WEAK_DEFAULT;
void USART1_IRQHandler() WEAK_DEFAULT;
void DMA1_Channel2_3_IRQHandler() WEAK_DEFAULT;
}

using Vector = void (*)();
struct VectorTable {
    const void* sp;
    Vector handlers[47];
};

// The stack pointer, then the exceptions and the 32 device interrupts.
__attribute__((section(".isr_vector"), used))
const VectorTable kVectors = {&_estack,
                              {
                                  Reset_Handler,
                                  NMI_Handler,
                                  HardFault_Handler,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  Default_Handler, // SVCall
                                  nullptr,
                                  nullptr,
                                  Default_Handler, // PendSV
                                  SysTick_Handler,
                                  // Device interrupts 0 to 31.
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  DMA1_Channel2_3_IRQHandler, // 10
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  TIM2_IRQHandler,     // 15
                                  TIM3_IRQHandler,     // 16
                                  TIM6_DAC_IRQHandler, // 17
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  USART1_IRQHandler, // 27
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                                  Default_Handler,
                              }};
