// CPU primitives of the platform layer on the host: PRIMASK and NOP act on the simulated core, and the
// register proxy's loads and stores (Drivers/Device/reg.h) go to the bus. Both reach the current
// machine (Machine::current(), sim/machine.h): the register proxy has no machine of its own.
#include "core_cm0.h"
#include "sim/gpio.h"
#include "sim/machine.h"
#include "sim/spi.h"

namespace sim::cpu {

void set_primask(bool masked) {
    Machine& m = *Machine::current();
    m.system().set_primask(masked);
    m.charge(1);
    m.scheduler().catch_up();
}

bool primask() {
    return Machine::current()->system().primask();
}

void nop() {
    Machine::current()->idle();
}

} // namespace sim::cpu

// The register proxy's entry points: on the CPU, a register of a modelled page costs the access and
// goes straight to its model, the SPI and the GPIO ports without a virtual call; everything else takes
// the bus's chip-address path. When the access brings something due, the machine serves it first, out
// of line, so the common path needs no stack frame. (Apart from machine.cpp, where the compiler would
// guess the system block for every virtual call.)
namespace sim {

[[gnu::noinline]] uint32_t Machine::read_serviced(Model& m, uint32_t off) {
    service();
    sched_.catch_up();
    return m.read(off);
}

[[gnu::noinline]] void Machine::write_serviced(Model& m, uint32_t off, uint32_t value) {
    service();
    sched_.catch_up();
    m.write(off, value);
}

[[gnu::noinline]] void Machine::write8_serviced(Model& m, uint32_t off, uint8_t value) {
    service();
    sched_.catch_up();
    m.write8(off, value);
}

namespace bus {

uint32_t read(const void* reg) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_read_slow(reg);
    if (m.count_access_due()) [[unlikely]]
        return m.read_serviced(*p->model, off);
    if (p->direct == DirectModel::Spi && off == Spi::kSrOffset)
        return static_cast<Spi*>(p->model)->cpu_read(off);
    if (p->direct == DirectModel::Gpio && off == Gpio::kOdrOffset)
        return static_cast<Gpio*>(p->model)->read(off);
    m.sched_.catch_up();
    return p->model->read(off);
}

void write(void* reg, uint32_t value) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write_slow(reg, value);
    if (m.count_access_due()) [[unlikely]]
        return m.write_serviced(*p->model, off, value);
    if (p->direct == DirectModel::Gpio && Gpio::quiet_write(off))
        return static_cast<Gpio*>(p->model)->write(off, value);
    m.sched_.catch_up();
    p->model->write(off, value);
}

void write8(void* reg, uint8_t value) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write8_slow(reg, value);
    if (m.count_access_due()) [[unlikely]]
        return m.write8_serviced(*p->model, off, value);
    if (p->direct == DirectModel::Spi && off == Spi::kDrOffset)
        return static_cast<Spi*>(p->model)->write8(off, value);
    m.sched_.catch_up();
    p->model->write8(off, value);
}

void write_addr(void* reg, uintptr_t value) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write_addr_slow(reg, value);
    m.count_access();
    m.sched_.catch_up();
    p->model->write_addr(off, value);
}

} // namespace bus
} // namespace sim
