// Configuration of our HAL subset for this board.
#pragma once

#define HSI_VALUE 8000000u    // internal 8 MHz oscillator
#define HSI48_VALUE 48000000u // internal 48 MHz oscillator
#define TICK_INT_PRIORITY 0u  // SysTick at the highest priority, as every interrupt of this firmware
#define PREFETCH_ENABLE 1
