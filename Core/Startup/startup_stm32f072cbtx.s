/* Reset entry and vector table of the STM32F072CB (Cortex-M0, Thumb only).
 *
 * Reset_Handler brings up the C/C++ run-time: stack pointer, .data copied from flash, .bss
 * cleared, then SystemInit, the static constructors and main. The vector table holds the 16
 * core entries followed by the chip's 32 device interrupts; the firmware handles SysTick,
 * DMA1 channels 2-3 (IRQ 10) and TIM17 (IRQ 22), every other device interrupt ends in
 * Default_Handler. The core handlers are required symbols: a missing or mis-named one fails
 * the link instead of falling back silently.
 */

    .syntax unified
    .cpu cortex-m0
    .fpu softvfp
    .thumb

    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    /* The core loads SP from the table on reset; load it again for entries by a debugger. */
    ldr     r0, =_estack
    mov     sp, r0

    /* Copy the initial values of .data from flash, one word at a time. */
    ldr     r0, =_sdata
    ldr     r1, =_edata
    ldr     r2, =_sidata
    b       2f
1:  ldmia   r2!, {r3}
    stmia   r0!, {r3}
2:  cmp     r0, r1
    blo     1b

    /* Clear .bss, one word at a time. */
    ldr     r0, =_sbss
    ldr     r1, =_ebss
    movs    r3, #0
    b       4f
3:  stmia   r0!, {r3}
4:  cmp     r0, r1
    blo     3b

    bl      SystemInit
    bl      __libc_init_array
    bl      main

    /* main never returns; should it, stay here. */
5:  b       5b
    .size Reset_Handler, . - Reset_Handler
    .ltorg

/* Every interrupt the firmware does not handle: stop here, state preserved for a debugger. */
    .section .text.Default_Handler, "ax", %progbits
    .global Default_Handler
    .type Default_Handler, %function
Default_Handler:
    b       Default_Handler
    .size Default_Handler, . - Default_Handler

    .section .isr_vector, "a", %progbits
    .align  2
    .global vector_table
    .type vector_table, %object
vector_table:
    /* Core: initial stack pointer and exceptions 1..15. */
    .word   _estack
    .word   Reset_Handler
    .word   NMI_Handler
    .word   HardFault_Handler
    .word   0                               /* 4..10 reserved on ARMv6-M */
    .word   0
    .word   0
    .word   0
    .word   0
    .word   0
    .word   0
    .word   SVC_Handler                     /* 11 */
    .word   0                               /* 12, 13 reserved */
    .word   0
    .word   PendSV_Handler                  /* 14 */
    .word   SysTick_Handler                 /* 15 */

    /* Device interrupts, IRQ 0..31. */
    .word   Default_Handler                 /*  0 WWDG */
    .word   Default_Handler                 /*  1 PVD_VDDIO2 */
    .word   Default_Handler                 /*  2 RTC */
    .word   Default_Handler                 /*  3 FLASH */
    .word   Default_Handler                 /*  4 RCC_CRS */
    .word   Default_Handler                 /*  5 EXTI0_1 */
    .word   Default_Handler                 /*  6 EXTI2_3 */
    .word   Default_Handler                 /*  7 EXTI4_15 */
    .word   Default_Handler                 /*  8 TSC */
    .word   Default_Handler                 /*  9 DMA1_Channel1 */
    .word   DMA1_Channel2_3_IRQHandler      /* 10 DMA1_Channel2_3: DAC channel 1 stream */
    .word   Default_Handler                 /* 11 DMA1_Channel4_5_6_7 */
    .word   Default_Handler                 /* 12 ADC1_COMP */
    .word   Default_Handler                 /* 13 TIM1_BRK_UP_TRG_COM */
    .word   Default_Handler                 /* 14 TIM1_CC */
    .word   Default_Handler                 /* 15 TIM2 */
    .word   Default_Handler                 /* 16 TIM3 */
    .word   Default_Handler                 /* 17 TIM6_DAC */
    .word   Default_Handler                 /* 18 TIM7 */
    .word   Default_Handler                 /* 19 TIM14 */
    .word   Default_Handler                 /* 20 TIM15 */
    .word   Default_Handler                 /* 21 TIM16 */
    .word   TIM17_IRQHandler                /* 22 TIM17: key scan tick */
    .word   Default_Handler                 /* 23 I2C1 */
    .word   Default_Handler                 /* 24 I2C2 */
    .word   Default_Handler                 /* 25 SPI1 */
    .word   Default_Handler                 /* 26 SPI2 */
    .word   Default_Handler                 /* 27 USART1 */
    .word   Default_Handler                 /* 28 USART2 */
    .word   Default_Handler                 /* 29 USART3_4 */
    .word   Default_Handler                 /* 30 CEC_CAN */
    .word   Default_Handler                 /* 31 USB */
    .if (. - vector_table) != (16 + 32) * 4
    .error "vector table must hold 16 core and 32 device entries"
    .endif
    .size vector_table, . - vector_table
