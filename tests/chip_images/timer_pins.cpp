// Every channel of TIM2 and TIM3 in PWM on a pin of its own, at 8 MHz: TIM2 at 100 counts a period on
// PA0, PA1, PA2 and PA3 (AF2), TIM3 at 200 counts on PA6, PA7, PB0 and PB1 (AF1), with PWM mode 2 and
// an inverted polarity among them. g_ready says both timers run.
#include "image.h"

volatile uint32_t g_ready = 0;

int main() {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN | RCC_AHBENR_GPIOBEN;
    RCC->APB1ENR = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN;
    const uint32_t pwm1 = 6u, pwm2 = 7u;

    TIM2->ARR = 99;
    TIM2->CCR1 = 10;
    TIM2->CCR2 = 24; // PWM mode 2: high from 24 to the end, 76 counts
    TIM2->CCR3 = 50;
    TIM2->CCR4 = 90;
    TIM2->CCMR1 = (pwm1 << TIM_CCMR1_OC1M_Pos) | (pwm2 << TIM_CCMR1_OC2M_Pos);
    TIM2->CCMR2 = (pwm1 << TIM_CCMR2_OC3M_Pos) | (pwm1 << TIM_CCMR2_OC4M_Pos);
    TIM2->CCER = TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC4E;

    TIM3->ARR = 199;
    TIM3->CCR1 = 20;
    TIM3->CCR2 = 100;
    TIM3->CCR3 = 150; // active low: high from 150 to the end, 50 counts
    TIM3->CCR4 = 50;  // PWM mode 2: 150 counts high
    TIM3->CCMR1 = (pwm1 << TIM_CCMR1_OC1M_Pos) | (pwm1 << TIM_CCMR1_OC2M_Pos);
    TIM3->CCMR2 = (pwm1 << TIM_CCMR2_OC3M_Pos) | (pwm2 << TIM_CCMR2_OC4M_Pos);
    TIM3->CCER = TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC3P | TIM_CCER_CC4E;

    GPIOA->AFR[0] = (2u << 0) | (2u << 4) | (2u << 8) | (2u << 12) | (1u << 24) | (1u << 28);
    GPIOB->AFR[0] = (1u << 0) | (1u << 4);
    GPIOA->MODER = (GPIOA->MODER & ~0xF0FFu) | 0xA0AAu; // PA0-PA3, PA6, PA7: alternate function
    GPIOB->MODER = (GPIOB->MODER & ~0xFu) | 0xAu;       // PB0, PB1
    TIM2->CR1 = TIM_CR1_CEN;
    TIM3->CR1 = TIM_CR1_CEN;
    g_ready = 1;
    Done();
}
