// CPU primitives of the platform layer on the host: PRIMASK and NOP act on the simulated core, and the
// register proxy's loads and stores (Drivers/Device/reg.h) go to the bus. The primitives reach the
// current machine (Machine::current(), sim/machine/machine.h), the proxy its host CPU's (t_proxy).
#include <array>
#include <cstddef>

#include "core_cm0.h"
#include "sim/machine/machine.h"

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

// The register proxy's entry points: on a host CPU's thread, a fast register (ProxyView) costs the
// access and goes to its model's own function; any other register of a modelled page costs the access
// and goes to the page's handler; everything else takes the bus's chip-address path. When the access
// brings something due, the machine serves it first, out of line, so the common path needs no stack
// frame. (Apart from machine.cpp, where the compiler would guess the system block for every virtual
// call.)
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

// (Defined here, next to its reader, so that the proxy reads it in one instruction each.)
__thread ProxyView t_proxy;

namespace bus {

struct Proxy {
    // The offset of a proxy in the host window on a host CPU's thread; elsewhere (window 0) an address far
    // outside it.
    static uintptr_t window_offset(const void* reg) {
        return reinterpret_cast<uintptr_t>(reg) - t_proxy.window;
    }

    static bool at(const void* reg, uintptr_t a) { return reinterpret_cast<uintptr_t>(reg) == a; }

    // Any register but the fast ones: through its page.
    [[gnu::always_inline]] static uint32_t read_page(const void* reg) {
        const uintptr_t w = window_offset(reg);
        if (!Bus::in_window_pages(w)) [[unlikely]]
            return Bus::proxy_read_slow(reg);
        Machine& m = *t_proxy.machine;
        uint32_t off;
        const Bus::Page& p = m.bus_.window_page(w, off);
        if (m.proxy_access_due()) [[unlikely]]
            return m.read_serviced(p, off);
        return p.read(p, off);
    }

    [[gnu::always_inline]] static void write_page(void* reg, uint32_t value) {
        const uintptr_t w = window_offset(reg);
        if (!Bus::in_window_pages(w)) [[unlikely]]
            return Bus::proxy_write_slow(reg, value);
        Machine& m = *t_proxy.machine;
        uint32_t off;
        const Bus::Page& p = m.bus_.window_page(w, off);
        if (m.proxy_access_due()) [[unlikely]]
            return m.write_serviced(p, value, off);
        p.write(p, value, off);
    }

    [[gnu::always_inline]] static void write8_page(void* reg, uint8_t value) {
        const uintptr_t w = window_offset(reg);
        if (!Bus::in_window_pages(w)) [[unlikely]]
            return Bus::proxy_write8_slow(reg, value);
        Machine& m = *t_proxy.machine;
        uint32_t off;
        const Bus::Page& p = m.bus_.window_page(w, off);
        if (m.proxy_access_due()) [[unlikely]]
            return m.write8_serviced(p, value, off);
        p.write8(p, value, off);
    }

    // The view's fast registers from the I-th on, each tested by its proxy's host address, then the page.
    // (No fast register is set off a host CPU's thread, nor under an external CPU.) A fast register's access
    // is a tail call to its model's function (FastPath), which charges it: the common path saves no
    // registers and moves none of its arguments.
    template <std::size_t I> [[gnu::always_inline]] static uint32_t read_from(const void* reg) {
        if constexpr (I == ProxyView::kSlots) {
            return read_page(reg);
        } else {
            if (at(reg, t_proxy.read[I].at)) [[likely]]
                return t_proxy.read[I].read(*t_proxy.read[I].model, *t_proxy.machine);
            return read_from<I + 1>(reg);
        }
    }

    template <std::size_t I> [[gnu::always_inline]] static void write_from(void* reg, uint32_t value) {
        if constexpr (I == ProxyView::kSlots) {
            write_page(reg, value);
        } else {
            if (at(reg, t_proxy.write[I].at)) [[likely]]
                return t_proxy.write[I].write(*t_proxy.write[I].model, value, *t_proxy.machine);
            write_from<I + 1>(reg, value);
        }
    }

    template <std::size_t I> [[gnu::always_inline]] static void write8_from(void* reg, uint8_t value) {
        if constexpr (I == ProxyView::kSlots) {
            write8_page(reg, value);
        } else {
            if (at(reg, t_proxy.write8[I].at)) [[likely]]
                return t_proxy.write8[I].write(*t_proxy.write8[I].model, value, *t_proxy.machine);
            write8_from<I + 1>(reg, value);
        }
    }

    static void write_addr(void* reg, uintptr_t value) {
        const uintptr_t w = window_offset(reg);
        if (!Bus::in_window_pages(w)) [[unlikely]]
            return Bus::proxy_write_addr_slow(reg, value);
        Machine& m = *t_proxy.machine;
        uint32_t off;
        const Bus::Page& p = m.bus_.window_page(w, off);
        if (!p.model) [[unlikely]]
            return Bus::proxy_write_addr_slow(reg, value);
        m.charge_access();
        m.sched_.catch_up();
        p.model->write_addr(off, value);
    }
};

uint32_t read(const void* reg) {
    return Proxy::read_from<0>(reg);
}

void write(void* reg, uint32_t value) {
    Proxy::write_from<0>(reg, value);
}

void write8(void* reg, uint8_t value) {
    Proxy::write8_from<0>(reg, value);
}

void write_addr(void* reg, uintptr_t value) {
    Proxy::write_addr(reg, value);
}

} // namespace bus
} // namespace sim
