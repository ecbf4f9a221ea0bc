// CPU primitives of the platform layer on the host: PRIMASK and NOP act on the simulated core, and the
// register proxy's loads and stores (Drivers/Device/reg.h) go to the bus. Both reach the current
// machine (Machine::current(), sim/machine.h): the register proxy has no machine of its own.
#include "core_cm0.h"
#include "sim/models/gpio.h"
#include "sim/machine/machine.h"
#include "sim/models/spi.h"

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

[[gnu::noinline]] uint32_t Machine::read_serviced(const Bus::Page& p, uint32_t off) {
    if (!external_cpu_) service();
    sched_.catch_up();
    return p.model ? p.model->read(off) : p.read(p, off);
}

[[gnu::noinline]] void Machine::write_serviced(const Bus::Page& p, uint32_t value, uint32_t off) {
    if (!external_cpu_) service();
    sched_.catch_up();
    if (p.model) return p.model->write(off, value);
    p.write(p, value, off);
}

[[gnu::noinline]] void Machine::write8_serviced(const Bus::Page& p, uint32_t value, uint32_t off) {
    if (!external_cpu_) service();
    sched_.catch_up();
    if (p.model) return p.model->write8(off, static_cast<uint8_t>(value));
    p.write8(p, value, off);
}

namespace {

// Any register: deferred work catches up first (sim/scheduler.h), then the model. (Out of line, so that
// the hot paths below that fall back to them need no registers saved.)
[[gnu::noinline]] uint32_t read_model(const Bus::Page& p, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    return md.read(off);
}
[[gnu::noinline]] void write_model(const Bus::Page& p, uint32_t value, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    md.write(off, value);
}
[[gnu::noinline]] void write8_model(const Bus::Page& p, uint32_t value, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    md.write8(off, static_cast<uint8_t>(value));
}

// Under an external CPU (a chip core reaching the pages by chip address) the panel link's data path
// goes to the SPI and the GPIO port without a virtual call or a clock check while their clock is on,
// as the register proxy's first tests do on the host: SR and DR, ODR and BSRR (none of them deferred
// work needs to catch up for, see Scheduler::defer).
uint32_t read_spi(const Bus::Page& p, uint32_t off) {
    if (off == Spi::kSrOffset) [[likely]]
        return static_cast<Spi*>(p.model)->cpu_status();
    return read_model(p, off);
}
void write8_spi(const Bus::Page& p, uint32_t value, uint32_t off) {
    if (off == Spi::kDrOffset) [[likely]]
        return static_cast<Spi*>(p.model)->write_dr(static_cast<uint8_t>(value));
    write8_model(p, value, off);
}
uint32_t read_gpio(const Bus::Page& p, uint32_t off) {
    if (off == Gpio::kOdrOffset) [[likely]]
        return static_cast<const Gpio*>(p.model)->odr();
    return read_model(p, off);
}
void write_gpio(const Bus::Page& p, uint32_t value, uint32_t off) {
    if (off == Gpio::kBsrrOffset) [[likely]]
        return static_cast<Gpio*>(p.model)->write_bsrr(value);
    write_model(p, value, off);
}

// A page of the window without a model: the run stops naming the address.
uint32_t read_nothing(const Bus::Page& p, uint32_t off) {
    Bus::no_model_in_window(p.window_base + off);
}
void write_nothing(const Bus::Page& p, uint32_t, uint32_t off) {
    Bus::no_model_in_window(p.window_base + off);
}

} // namespace

void Bus::set_fast_path(Page& p) {
    p.hot = DirectModel::None;
    if (!p.model) {
        p.read = read_nothing;
        p.write = p.write8 = write_nothing;
        return;
    }
    p.read = read_model;
    p.write = write_model;
    p.write8 = write8_model;
    if (p.direct == DirectModel::Spi && static_cast<const Spi*>(p.model)->clock_on())
        p.hot = DirectModel::Spi;
    else if (p.direct == DirectModel::Gpio && static_cast<const Gpio*>(p.model)->clock_on())
        p.hot = DirectModel::Gpio;
    // (The register proxy tests `hot` itself before it calls a handler.)
    if (!p.model->machine().external_cpu()) return;
    if (p.hot == DirectModel::Spi) {
        p.read = read_spi;
        p.write8 = write8_spi;
    } else if (p.hot == DirectModel::Gpio) {
        p.read = read_gpio;
        p.write = write_gpio;
    }
}

void Bus::update_hot() {
    hot_ = Hot{};
    chip_hot_ = ChipHot{};
    for (const Page& p : pages_) {
        if (p.hot == DirectModel::Spi && !chip_hot_.spi) {
            chip_hot_.spi = p.model;
            chip_hot_.sr = p.model->base() + Spi::kSrOffset;
            chip_hot_.dr = p.model->base() + Spi::kDrOffset;
        } else if (p.hot == DirectModel::Gpio && !chip_hot_.gpio) {
            chip_hot_.gpio = p.model;
            chip_hot_.odr = p.model->base() + Gpio::kOdrOffset;
            chip_hot_.bsrr = p.model->base() + Gpio::kBsrrOffset;
        }
    }
    if (machine_.external_cpu()) return;
    for (const Page& p : pages_) {
        if (p.hot == DirectModel::Spi && !hot_.spi) {
            hot_.spi = p.model;
            hot_.sr = p.window_base + Spi::kSrOffset;
            hot_.dr = p.window_base + Spi::kDrOffset;
        } else if (p.hot == DirectModel::Gpio && !hot_.gpio) {
            hot_.gpio = p.model;
            hot_.odr = p.window_base + Gpio::kOdrOffset;
            hot_.bsrr = p.window_base + Gpio::kBsrrOffset;
        }
    }
}

[[gnu::noinline]] uint32_t Machine::read_serviced_at(uintptr_t w) {
    uint32_t off;
    const Bus::Page& p = bus_.window_page(w, off);
    return read_serviced(p, off);
}
[[gnu::noinline]] void Machine::write_serviced_at(uintptr_t w, uint32_t value) {
    uint32_t off;
    const Bus::Page& p = bus_.window_page(w, off);
    write_serviced(p, value, off);
}
[[gnu::noinline]] void Machine::write8_serviced_at(uintptr_t w, uint32_t value) {
    uint32_t off;
    const Bus::Page& p = bus_.window_page(w, off);
    write8_serviced(p, value, off);
}

// (Defined here, next to its reader, so that the proxy reads it in one instruction.)
__thread uintptr_t t_cpu_window = 0;

namespace bus {

namespace {
// The offset of a proxy in the host window on a host CPU's thread; elsewhere (t_cpu_window 0) an
// address far outside it.
uintptr_t window_offset(const void* reg) {
    return reinterpret_cast<uintptr_t>(reg) - t_cpu_window;
}
} // namespace

// First the panel link's data path (Bus::Hot), then any register through its page. Each a tail call
// once the access is charged, so the common path saves no registers. once the access is charged, so the
// common path saves no registers.
uint32_t read(const void* reg) {
    Machine& m = *Machine::current_;
    const uintptr_t w = window_offset(reg);
    const Bus::Hot& h = m.bus_.hot_;
    if (w == h.sr) [[likely]] {
        // The access charged as proxy_access_due() does, its time left for the SPI to store (a TXE wait
        // stores the later time it jumps to instead).
        const uint64_t access = ++m.accesses_;
        Scheduler& s = m.sched_;
        const Tick now = s.now() + s.proxy_access_ticks();
        if (now >= s.next_due()) [[unlikely]] {
            s.advance_to(now);
            return m.read_serviced_at(w);
        }
        return static_cast<Spi*>(h.spi)->cpu_status_host(s, now,
                                                         access); // (no hot path under an external CPU)
    }
    if (w == h.odr) [[likely]] {
        if (m.proxy_access_due()) [[unlikely]]
            return m.read_serviced_at(w);
        return static_cast<Gpio*>(h.gpio)->odr();
    }
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(w, off);
    if (!p) [[unlikely]]
        return m.bus_.window_read_slow(w);
    if (m.proxy_access_due()) [[unlikely]]
        return m.read_serviced(*p, off);
    // The panel link's data path: SR polls, the data/command line's ODR.
    if (p->hot == DirectModel::Spi) {
        if (off == Spi::kSrOffset) [[likely]]
            return static_cast<Spi*>(p->model)->cpu_status(m);
    } else if (p->hot == DirectModel::Gpio) {
        if (off == Gpio::kOdrOffset) [[likely]]
            return static_cast<Gpio*>(p->model)->odr();
    }
    return p->read(*p, off);
}

void write(void* reg, uint32_t value) {
    Machine& m = *Machine::current_;
    const uintptr_t w = window_offset(reg);
    if (w == m.bus_.hot_.bsrr) [[likely]] {
        if (m.proxy_access_due()) [[unlikely]]
            return m.write_serviced_at(w, value);
        return static_cast<Gpio*>(m.bus_.hot_.gpio)->write_bsrr(value);
    }
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(w, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write_slow(w, value);
    if (m.proxy_access_due()) [[unlikely]]
        return m.write_serviced(*p, value, off);
    // The data/command line's BSRR.
    if (p->hot == DirectModel::Gpio && off == Gpio::kBsrrOffset) [[likely]]
        return static_cast<Gpio*>(p->model)->write_bsrr(value);
    p->write(*p, value, off);
}

void write8(void* reg, uint8_t value) {
    Machine& m = *Machine::current_;
    const uintptr_t w = window_offset(reg);
    if (w == m.bus_.hot_.dr) [[likely]] {
        if (m.proxy_access_due()) [[unlikely]]
            return m.write8_serviced_at(w, value);
        return static_cast<Spi*>(m.bus_.hot_.spi)->write_dr(value, m.now());
    }
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(w, off);
    if (!p) [[unlikely]]
        return m.bus_.window_write8_slow(w, value);
    if (m.proxy_access_due()) [[unlikely]]
        return m.write8_serviced(*p, value, off);
    // The panel's bytes: DR stores.
    if (p->hot == DirectModel::Spi && off == Spi::kDrOffset) [[likely]]
        return static_cast<Spi*>(p->model)->write_dr(value, m.now());
    p->write8(*p, value, off);
}

void write_addr(void* reg, uintptr_t value) {
    Machine& m = *Machine::current_;
    const uintptr_t w = window_offset(reg);
    uint32_t off;
    const Bus::Page* p = m.bus_.cpu_window_page(w, off);
    if (!p || !p->model) [[unlikely]]
        return m.bus_.window_write_addr_slow(reg, value);
    m.count_access();
    m.sched_.catch_up();
    p->model->write_addr(off, value);
}

} // namespace bus
} // namespace sim
