#include "stm32f0xx_ll_gpio.h"

namespace {

void set_field(reg32_t& reg, uint32_t pos, uint32_t width, uint32_t value) {
    const uint32_t shift = pos * width, mask = ((1u << width) - 1u) << shift;
    reg = (static_cast<uint32_t>(reg) & ~mask) | ((value << shift) & mask);
}

} // namespace

ErrorStatus LL_GPIO_Init(GPIO_TypeDef* GPIOx, LL_GPIO_InitTypeDef* GPIO_InitStruct) {
    const uint32_t pins = GPIO_InitStruct->Pin & LL_GPIO_PIN_ALL, mode = GPIO_InitStruct->Mode & 3u;
    if (pins == 0u) return ERROR;
    for (uint32_t pos = 0; pos < 16u; ++pos) {
        if (!((pins >> pos) & 1u)) continue;
        if (mode == LL_GPIO_MODE_OUTPUT || mode == LL_GPIO_MODE_ALTERNATE) {
            set_field(GPIOx->OSPEEDR, pos, 2, GPIO_InitStruct->Speed);
            set_field(GPIOx->OTYPER, pos, 1, GPIO_InitStruct->OutputType);
        }
        set_field(GPIOx->PUPDR, pos, 2, GPIO_InitStruct->Pull);
        // The function is selected before the pin is handed to it.
        if (mode == LL_GPIO_MODE_ALTERNATE)
            set_field(GPIOx->AFR[pos >> 3], pos & 7u, 4, GPIO_InitStruct->Alternate);
        set_field(GPIOx->MODER, pos, 2, mode);
    }
    return SUCCESS;
}
