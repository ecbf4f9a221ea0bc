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
// goes to the page's handler (the SPI's and the GPIO ports' hot registers without a virtual call or a
// clock check while their clock is on; see Bus::Page); everything else takes the bus's chip-address
// path. When the access brings something due, the machine serves it first, out of line, so the common
// path needs no stack frame. (Apart from machine.cpp, where the compiler would guess the system block
// for every virtual call.)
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

namespace {

// Any register: deferred work catches up first (sim/scheduler.h), then the model. (Out of line, so that
// the hot paths below that fall back to them need no registers saved.)
[[gnu::noinline]] uint32_t read_model(Model& md, uint32_t off) {
    md.machine().scheduler().catch_up();
    return md.read(off);
}
[[gnu::noinline]] void write_model(Model& md, uint32_t off, uint32_t value) {
    md.machine().scheduler().catch_up();
    md.write(off, value);
}
[[gnu::noinline]] void write8_model(Model& md, uint32_t off, uint8_t value) {
    md.machine().scheduler().catch_up();
    md.write8(off, value);
}

// The panel link's data path: SR polls and DR stores, the data/command line's ODR and BSRR.
uint32_t read_spi(Model& md, uint32_t off) {
    if (off == Spi::kSrOffset) [[likely]]
        return static_cast<Spi&>(md).cpu_status();
    return read_model(md, off);
}
void write8_spi(Model& md, uint32_t off, uint8_t value) {
    if (off == Spi::kDrOffset) [[likely]]
        return static_cast<Spi&>(md).write_dr(value);
    write8_model(md, off, value);
}
uint32_t read_gpio(Model& md, uint32_t off) {
    if (off == Gpio::kOdrOffset) [[likely]]
        return static_cast<Gpio&>(md).odr();
    return read_model(md, off);
}
void write_gpio(Model& md, uint32_t off, uint32_t value) {
    if (off == Gpio::kBsrrOffset) [[likely]]
        return static_cast<Gpio&>(md).write_bsrr(value);
    write_model(md, off, value);
}

} // namespace

void Bus::set_fast_path(Page& p) {
    p.read = read_model;
    p.write = write_model;
    p.write8 = write8_model;
    if (p.direct == DirectModel::Spi && static_cast<const Spi*>(p.model)->clock_on()) {
        p.read = read_spi;
        p.write8 = write8_spi;
    } else if (p.direct == DirectModel::Gpio && static_cast<const Gpio*>(p.model)->clock_on()) {
        p.read = read_gpio;
        p.write = write_gpio;
    }
}

namespace bus {

// Each a tail call once the access is charged, so the common path saves no registers.
uint32_t read(const void* reg) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_read_slow(reg);
    if (m.count_access_due()) [[unlikely]]
        return m.read_serviced(*p->model, off);
    return p->read(*p->model, off);
}

void write(void* reg, uint32_t value) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write_slow(reg, value);
    if (m.count_access_due()) [[unlikely]]
        return m.write_serviced(*p->model, off, value);
    p->write(*p->model, off, value);
}

void write8(void* reg, uint8_t value) {
    Machine& m = *Machine::current_;
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write8_slow(reg, value);
    if (m.count_access_due()) [[unlikely]]
        return m.write8_serviced(*p->model, off, value);
    p->write8(*p->model, off, value);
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
