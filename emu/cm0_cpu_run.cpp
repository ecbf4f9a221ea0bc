// The core's run and its peripheral accesses, in a file of their own: the interpreter (emu/cm0/core_run.h)
// is compiled here on this backend's bus, with the flags it needs (emu/CMakeLists.txt), so that the
// panel link's common accesses are code inside the loop instead of a virtual call each.
#include "emu/cm0/core_run.h"
#include "emu/cm0_cpu.h"
#include "sim/models/gpio.h"
#include "sim/models/spi.h"

namespace emu {

using sim::Machine;

// The panel link's data path first (SPI SR and DR, the GPIO port's ODR and BSRR, by chip address): the
// same steps as the general path (read_other, write_other), without the page lookup, and without the
// checks after a write that these registers never need (a clock change, FLASH_ACR, the system control
// space). An access that finds an event due at its cycle takes the general path, which serves it
// first; the models' common cases schedule nothing and call nothing, so only their other cases (made
// through `out`) end with the check for an earlier event. Any other address is a Miss.
template <class Out>
inline cm0::HotAccess Cm0Cpu::hot_read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle,
                                       Out out) {
    using cm0::HotAccess;
    Machine& b = board_.machine();
    const sim::Bus::ChipHot& h = b.bus().chip_hot();
    const auto made = [](bool ok) { return ok ? HotAccess::Done : HotAccess::Fault; };
    if (size == 4 && addr == h.sr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return made(out([&] { return read_other(addr, size, value, cycle); }));
        b.count_external_access();
        if (!static_cast<sim::Spi*>(h.spi)->chip_status(b, value)) [[unlikely]]
            return made(out([&] { return status_slow(value); }));
        return HotAccess::Done;
    }
    if (size == 4 && addr == h.odr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return made(out([&] { return read_other(addr, size, value, cycle); }));
        b.count_external_access();
        value = static_cast<sim::Gpio*>(h.gpio)->odr();
        return HotAccess::Done;
    }
    return HotAccess::Miss;
}

template <class Out>
inline cm0::HotAccess Cm0Cpu::hot_write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle,
                                        Out out) {
    using cm0::HotAccess;
    Machine& b = board_.machine();
    const sim::Bus::ChipHot& h = b.bus().chip_hot();
    const auto made = [](bool ok) { return ok ? HotAccess::Done : HotAccess::Fault; };
    if (size == 1 && addr == h.dr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return made(out([&] { return write_other(addr, size, value, cycle); }));
        b.count_external_access();
        if (!static_cast<sim::Spi*>(h.spi)->chip_write_dr(static_cast<uint8_t>(value), b.now())) [[unlikely]]
            return made(out([&] { return write_dr_slow(static_cast<uint8_t>(value)); }));
        return HotAccess::Done;
    }
    if (size == 4 && addr == h.bsrr) [[likely]] {
        if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
            return made(out([&] { return write_other(addr, size, value, cycle); }));
        b.count_external_access();
        if (!static_cast<sim::Gpio*>(h.gpio)->write_bsrr_quiet(value)) [[unlikely]]
            return made(out([&] { return write_bsrr_slow(value); }));
        return HotAccess::Done;
    }
    return HotAccess::Miss;
}

namespace {
// An out-of-line call made as it is (the virtual read and write: no core state to give it).
constexpr auto kCallDirectly = [](auto&& call) { return call(); };
} // namespace

bool Cm0Cpu::read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    const cm0::HotAccess h = hot_read(addr, size, value, cycle, kCallDirectly);
    if (h == cm0::HotAccess::Miss) return read_other(addr, size, value, cycle);
    return h == cm0::HotAccess::Done;
}

bool Cm0Cpu::write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    const cm0::HotAccess h = hot_write(addr, size, value, cycle, kCallDirectly);
    if (h == cm0::HotAccess::Miss) return write_other(addr, size, value, cycle);
    return h == cm0::HotAccess::Done;
}

cm0::RunResult Cm0Cpu::run_core(uint64_t limit) {
    CoreBus bus{*this};
    return core_->run_on(bus, limit);
}

} // namespace emu
