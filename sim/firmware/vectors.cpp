// The firmware's handlers at their positions in the chip's vector table.
#include "sim/firmware/host_cpu.h"
#include "stm32f0xx_it.h"

// An enabled interrupt without a handler of its own: an endless loop inside the exception, as on
// the chip. The host CPU context sees it as a stop of the CPU.
extern "C" void Default_Handler(void) {
    sim::Machine& m = *sim::Machine::current();
    m.cpu().note_default_handler();
    for (;;)
        m.idle();
}

namespace sim {

void install_firmware_vectors(Machine& machine) {
    SystemBlock& s = machine.system();
    s.set_handler(kExcNmi, NMI_Handler);
    s.set_handler(kExcHardFault, HardFault_Handler);
    s.set_handler(kExcSvc, SVC_Handler);
    s.set_handler(kExcPendSv, PendSV_Handler);
    s.set_handler(kExcSysTick, SysTick_Handler);
    for (int irq = 0; irq < 32; ++irq)
        s.set_handler(kExcIrq0 + irq, Default_Handler);
    s.set_handler(kExcIrq0 + DMA1_Channel2_3_IRQn, DMA1_Channel2_3_IRQHandler);
    s.set_handler(kExcIrq0 + TIM17_IRQn, TIM17_IRQHandler);
}

} // namespace sim
