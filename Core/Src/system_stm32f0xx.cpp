// Core clock variable and the start-up hook of the reset entry.
#include "stm32f0xx_hal.h"

// The core runs from the 8 MHz internal oscillator until SystemClock_Config switches to 48 MHz.
uint32_t SystemCoreClock = 8000000u;

// Called by the reset entry before static constructors; the clock tree is set up later in main.
extern "C" void SystemInit(void) {}
