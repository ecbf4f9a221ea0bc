// Pin set-up of the keys and the panel control lines.
#pragma once
#include "main.h"

void MX_GPIO_Init(void);
