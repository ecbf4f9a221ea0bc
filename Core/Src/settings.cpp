// The generator settings with their power-on values.
#include "generator_settings.h"

volatile uint8_t mune_1 = 0;
volatile uint8_t set_index = 0;
volatile int8_t Wave_type = 0;
volatile uint32_t frequency1 = 1000;
volatile uint32_t frequency2 = 1000;
volatile float amplitude = 1.0f;
volatile float excursion = 0.0f;
volatile uint8_t duty = 50;
volatile uint8_t flag_flash = 1;
uint32_t Idx = 0;
uint8_t disbuff[100];
