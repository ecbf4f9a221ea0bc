// USART1 on PA9 at 115 200 baud from the 8 MHz clock (BRR 69: 115 942 baud), 8N1: a line of text written
// byte by byte as TXE allows, then a wait for TC. g_tc_seen says TC was read set at the end.
#include "image.h"

volatile uint32_t g_tc_seen = 0;

int main() {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN;
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN;
    GPIOA->AFR[1] = (GPIOA->AFR[1] & ~(0xFu << 4)) | (1u << 4); // PA9: AF1
    GPIOA->MODER = (GPIOA->MODER & ~(3u << 18)) | (GPIO_MODER_ALTERNATE << 18);
    USART1->BRR = 69;
    USART1->CR1 = USART_CR1_TE | USART_CR1_UE;
    for (const char* p = "hello, board\n"; *p; ++p) {
        while (!(USART1->ISR & USART_ISR_TXE)) {
        }
        USART1->TDR = static_cast<uint8_t>(*p);
    }
    while (!(USART1->ISR & USART_ISR_TC)) {
    }
    g_tc_seen = 1;
    Done();
}
