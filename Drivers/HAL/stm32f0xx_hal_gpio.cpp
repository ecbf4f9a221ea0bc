#include "stm32f0xx_hal.h"

namespace {

// Replaces the `width`-bit field of pin `pos` in a register: one read and one write.
void set_field(reg32_t& reg, uint32_t pos, uint32_t width, uint32_t value) {
    const uint32_t shift = pos * width, mask = ((1u << width) - 1u) << shift;
    reg = (static_cast<uint32_t>(reg) & ~mask) | ((value << shift) & mask);
}

} // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    const uint32_t mode = GPIO_Init->Mode & 3u;
    for (uint32_t pos = 0; pos < 16u; ++pos) {
        if (!((GPIO_Init->Pin >> pos) & 1u)) continue;
        if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
            set_field(GPIOx->OSPEEDR, pos, 2, GPIO_Init->Speed);
            set_field(GPIOx->OTYPER, pos, 1, 0u); // push-pull
        }
        // The pull is in place before the pin changes mode; an analog pin has none.
        set_field(GPIOx->PUPDR, pos, 2, mode == GPIO_MODE_ANALOG ? GPIO_NOPULL : GPIO_Init->Pull);
        if (mode == GPIO_MODE_AF_PP) set_field(GPIOx->AFR[pos >> 3], pos & 7u, 4, GPIO_Init->Alternate);
        set_field(GPIOx->MODER, pos, 2, mode);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    if (PinState != GPIO_PIN_RESET)
        GPIOx->BSRR = GPIO_Pin;
    else
        GPIOx->BRR = GPIO_Pin;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    // One store: the pins now high are reset, the pins now low are set.
    const uint32_t odr = GPIOx->ODR;
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}
