// The core's run and its peripheral accesses, in a file of their own: the interpreter (emu/cm0/core_run.h)
// is compiled here on this backend's bus, with the flags it needs (emu/CMakeLists.txt), so that the
// panel link's common accesses are code inside the loop instead of a virtual call each.
#include "emu/cm0/core_run.h"
#include "emu/cm0_cpu.h"
#include "sim/gpio.h"
#include "sim/spi.h"

namespace emu {

using sim::Machine;

// The panel link's data path first (SPI SR and DR, the GPIO port's ODR and BSRR, by chip address): the
// same steps as the general path (read_other, write_other), without the page lookup, and without the checks after a write
// that these registers never need (a clock change, FLASH_ACR, the system control space). An access that
// finds an event due at its cycle takes the general path, which serves it first; the models' common
// cases schedule nothing, so only their other cases end with the check for an earlier event.
inline bool Cm0Cpu::core_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    Machine& b = board_.machine();
    const sim::Bus::ChipHot& h = b.bus().chip_hot();
    if (size == 4 && addr == h.sr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return read_other(addr, size, value, cycle);
        b.count_external_access();
        if (!static_cast<sim::Spi*>(h.spi)->chip_status(b, value)) [[unlikely]]
            return status_slow(value);
        return true;
    }
    if (size == 4 && addr == h.odr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return read_other(addr, size, value, cycle);
        b.count_external_access();
        value = static_cast<sim::Gpio*>(h.gpio)->odr();
        return true;
    }
    return read_other(addr, size, value, cycle);
}

inline bool Cm0Cpu::core_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    Machine& b = board_.machine();
    const sim::Bus::ChipHot& h = b.bus().chip_hot();
    if (addr == h.dr && size == 1) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return write_other(addr, size, value, cycle);
        b.count_external_access();
        if (!static_cast<sim::Spi*>(h.spi)->chip_write_dr(static_cast<uint8_t>(value), b.now())) [[unlikely]]
            return write_dr_slow(static_cast<uint8_t>(value));
        return true;
    }
    if (addr == h.bsrr && size == 4) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return write_other(addr, size, value, cycle);
        b.count_external_access();
        if (!static_cast<sim::Gpio*>(h.gpio)->write_bsrr_quiet(value)) [[unlikely]]
            return write_bsrr_slow(value);
        return true;
    }
    return write_other(addr, size, value, cycle);
}

bool Cm0Cpu::read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    return core_read(addr, size, value, cycle);
}

bool Cm0Cpu::write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    return core_write(addr, size, value, cycle);
}

cm0::RunResult Cm0Cpu::run_core(uint64_t limit) {
    CoreBus bus{*this};
    return core_->run_on(bus, limit);
}

} // namespace emu
