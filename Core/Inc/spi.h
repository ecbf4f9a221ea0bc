// SPI1, the write-only link to the panel: PB3 clock, PB5 data.
#pragma once
#include "main.h"
#include "stm32f0xx_ll_bus.h"
#include "stm32f0xx_ll_gpio.h"
#include "stm32f0xx_ll_spi.h"

void MX_SPI1_Init(void);
