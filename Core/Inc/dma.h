// The DMA controller.
#pragma once
#include "main.h"

void MX_DMA_Init(void);
