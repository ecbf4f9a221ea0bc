// The firmware's handlers at their positions in the chip's vector table.
#include "sim/board.h"
#include "sim/harness.h"
#include "stm32f0xx_it.h"

// An enabled interrupt without a handler of its own: an endless loop inside the exception, as on
// the chip. The board sees it as a stop of the CPU.
extern "C" void Default_Handler(void) {
    sim::board().note_default_handler();
    for (;;)
        sim::board().idle();
}

namespace sim {

void install_firmware_vectors() {
    Board& b = board();
    b.set_handler(kExcNmi, NMI_Handler);
    b.set_handler(kExcHardFault, HardFault_Handler);
    b.set_handler(kExcSvc, SVC_Handler);
    b.set_handler(kExcPendSv, PendSV_Handler);
    b.set_handler(kExcSysTick, SysTick_Handler);
    for (int irq = 0; irq < 32; ++irq)
        b.set_handler(kExcIrq0 + irq, Default_Handler);
    b.set_handler(kExcIrq0 + 10, DMA1_Channel2_3_IRQHandler);
    b.set_handler(kExcIrq0 + 22, TIM17_IRQHandler);
}

} // namespace sim
