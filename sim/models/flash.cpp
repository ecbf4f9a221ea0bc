#include "sim/models/flash.h"

#include "stm32f072xb.h"

namespace sim {

FlashInterface::FlashInterface(Machine& machine, const char* name, uint32_t base)
    : Model(machine, name, base, 0x400) {}

uint32_t FlashInterface::read(uint32_t off) {
    if (off != 0x00) unsupported(off, "read of an unmodelled flash interface register");
    // The prefetch buffer status follows its enable at once.
    return latency_ | (prefetch_ ? FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS : 0u);
}

void FlashInterface::write(uint32_t off, uint32_t v) {
    if (off != 0x00) unsupported(off, "write of an unmodelled flash interface register");
    if (v & ~(FLASH_ACR_LATENCY | FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS))
        unsupported(off, "ACR: reserved bits");
    if ((v & FLASH_ACR_LATENCY) > 1u) unsupported(off, "ACR: LATENCY other than 0 or 1 wait states");
    // The chip image's time takes the wait state's cost with the prefetch buffer on (a cycle where
    // the fetch is not sequential); every fetch waiting is not modelled.
    if ((v & FLASH_ACR_LATENCY) && !(v & FLASH_ACR_PRFTBE))
        unsupported(off, "ACR: LATENCY 1 with the prefetch buffer off (PRFTBE clear): a wait state on "
                         "every fetch is not modelled");
    latency_ = v & FLASH_ACR_LATENCY;
    prefetch_ = v & FLASH_ACR_PRFTBE;
    check_latency(off);
}

void FlashInterface::on_clock_change() {
    check_latency(0x00);
}

void FlashInterface::check_latency(uint32_t off) const {
    if (latency_ == 0 && machine().hclk_hz() > kZeroWaitMaxHz)
        unsupported(off, "ACR: LATENCY is 0 wait states with the core clock above 24 MHz");
}

} // namespace sim
