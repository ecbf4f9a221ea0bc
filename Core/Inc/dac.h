// DAC channel 1 and the DMA channel that feeds it.
#pragma once
#include "main.h"

extern DAC_HandleTypeDef hdac;
extern DMA_HandleTypeDef hdma_dac_ch1;

void MX_DAC_Init(void);
