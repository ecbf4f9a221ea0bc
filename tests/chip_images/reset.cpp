// NVIC_SystemReset from a configured chip: the first boot sets up clocks, a timer, SysTick, an interrupt
// enable and a port, then resets; the second records what it finds. g_boots and g_seen are in .noinit,
// so they survive the reset (RAM keeps its contents); the first boot tells power-on RAM by g_magic.
#include "image.h"

__attribute__((section(".noinit"))) volatile uint32_t g_magic;
__attribute__((section(".noinit"))) volatile uint32_t g_boots;
__attribute__((section(".noinit"))) volatile uint32_t g_seen[10];

int main() {
    if (g_magic != 0x600DB007u) {
        g_magic = 0x600DB007u;
        g_boots = 0;
    }
    const uint32_t boot = g_boots + 1;
    g_boots = boot;
    if (boot == 1) {
        FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_0;
        RCC->CR2 = RCC->CR2 | RCC_CR2_HSI48ON;
        while (!(RCC->CR2 & RCC_CR2_HSI48RDY)) {
        }
        RCC->CFGR = RCC_CFGR_SW_HSI48;
        RCC->APB1ENR = RCC_APB1ENR_TIM3EN;
        RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOBEN;
        TIM3->ARR = 99;
        TIM3->CR1 = TIM_CR1_CEN;
        GPIOB->MODER = GPIO_MODER_OUTPUT << 20;
        SysTick->LOAD = 999;
        SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
        NVIC_EnableIRQ(TIM3_IRQn);
        NVIC_SystemReset();
    }
    g_seen[0] = RCC->APB1ENR;
    g_seen[1] = RCC->CFGR;
    g_seen[2] = RCC->CSR;
    g_seen[3] = FLASH->ACR;
    RCC->APB1ENR = RCC_APB1ENR_TIM3EN;
    g_seen[4] = TIM3->CR1;
    g_seen[5] = TIM3->ARR;
    g_seen[6] = SysTick->CTRL;
    g_seen[7] = NVIC->ISER[0];
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOBEN | RCC_AHBENR_GPIOCEN;
    g_seen[8] = GPIOB->MODER;
    g_seen[9] = GPIOC->IDR; // the key held through the reset
    Done();
}
