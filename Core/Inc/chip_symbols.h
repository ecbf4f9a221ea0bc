// The names in the chip image that tools outside the firmware look up by symbol: siggen-emu reads
// the settings and the DAC's sample buffer for its snapshots, recognises the fatal stops by the
// handlers' addresses, and measures the stack and the heap from the memory bounds; its chip figures
// time the drawing and synthesis functions, and debugger sessions break on them. They are an
// interface, as a register is: renaming one breaks those tools (a host test checks that the built
// image has each name the emulator reads, in the form it reads it).
//
// Each name is declared once: here, or in the module header included here for it.
#pragma once
#include <cstdint>

#include "generator_settings.h" // mune_1, set_index, Wave_type, frequency1, frequency2, amplitude,
                                // excursion, duty: the snapshot's settings
#include "main.h"               // Error_Handler: the fatal stop (a spin with interrupts masked)
#include "screens.h"            // Show_DDS_Screen, Show_PWM_Screen: timed by the chip figures
#include "stm32f0xx_it.h"       // Default_Handler: an interrupt without a handler of its own
#include "wave.h"               // DualSine12bit: the snapshot's sample buffer; Wave_Buffer_Fill: timed

extern "C" {

// Set by the linker script (only their addresses carry meaning): where the heap starts, the top of
// RAM where the stack starts, and the end of the code.
extern uint8_t end;
extern uint8_t _estack;
extern uint8_t _etext;

// The heap's end as _sbrk has moved it: the first byte past the heap, 0 before the first call.
extern uintptr_t heap_end;
}
