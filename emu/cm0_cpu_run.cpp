// The core's run and its peripheral accesses, in a file of their own: the interpreter (emu/cm0/core_run.h)
// is compiled here on this backend's bus, with the flags it needs (emu/CMakeLists.txt), so that the
// panel link's common accesses are code inside the loop instead of a virtual call each.
#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "emu/cm0/core_run.h"
#include "emu/cm0_cpu.h"

namespace emu {

using sim::Machine;
using sim::Tick;

// The board's fast registers first (Board::fast_models, by chip address while they are live), through
// their models' own fast paths inline: an access that finds an event due at its cycle takes the general
// path, which serves it first; the fast paths schedule nothing and call nothing, so only what they leave
// to the model's slow path or to a wait (made through `out`) ends with the check for an earlier event.
// Any other address is a Miss. (What is out of line finds its model by type: so that the loop keeps no
// model's address for it.)
template <class M> M& Cm0Cpu::fast_model() {
    return std::get<M&>(board_.fast_models());
}

template <class M, class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::fast_read(uint32_t& value, uint64_t cycle, Out out) {
    using cm0::HotAccess;
    const auto made = [](bool ok) { return ok ? HotAccess::Called : HotAccess::Fault; };
    Machine& b = board_.machine();
    if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
        return made(out([&] {
            return read_other(static_cast<uint32_t>(fast_model<M>().fast_registers().read_at), 4, value,
                              cycle);
        }));
    b.count_external_access();
    sim::FastRead r;
    if constexpr (requires { fast_model<M>().fast_read_external(b.now(), value); })
        r = fast_model<M>().fast_read_external(b.now(), value);
    else
        r = fast_model<M>().fast_read(b.now(), b.accesses(), value);
    if (r != sim::FastRead::Done) [[unlikely]] {
        // A read that would wait costs its bus access only, as on the chip: the core takes a poll loop
        // on by whole passes instead (steady_until).
        if (r == sim::FastRead::Wait) return HotAccess::Done;
        return made(out([&] { return slow_read<M>(value); }));
    }
    return HotAccess::Done;
}

template <class M, class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::fast_write(uint32_t value, uint64_t cycle, Out out) {
    using cm0::HotAccess;
    const auto made = [](bool ok) { return ok ? HotAccess::Called : HotAccess::Fault; };
    Machine& b = board_.machine();
    if (!b.scheduler().move_to(tick_at(cycle))) [[unlikely]]
        return made(out([&] {
            return write_other(static_cast<uint32_t>(fast_model<M>().fast_registers().write_at),
                               M::kFastWriteSize, value, cycle);
        }));
    b.count_external_access();
    if (!fast_model<M>().fast_write(b.now(), value)) [[unlikely]]
        return made(out([&] { return slow_write<M>(value); }));
    return HotAccess::Done;
}

// After an access a model may have scheduled an earlier event than the one the core runs to (never a
// later one: an early stop costs a slice only).
inline bool Cm0Cpu::hot_done() {
    const Tick due = board_.machine().scheduler().next_due();
    if (due < limit_tick_) [[unlikely]] {
        limit_tick_ = due;
        core_->lower_limit(cycle_of(limit_tick_));
    }
    return true;
}

template <class M> bool Cm0Cpu::slow_read(uint32_t& value) {
    value = fast_model<M>().slow_read();
    return hot_done();
}

template <class M> bool Cm0Cpu::slow_write(uint32_t value) {
    fast_model<M>().slow_write(board_.machine().now(), value);
    return hot_done();
}

// Each of the board's models in turn (Board::fast_models), from the I-th.
template <std::size_t I, class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::hot_read_from(uint32_t addr, uint32_t& value,
                                                                   uint64_t cycle, Out out) {
    using Models = decltype(board_.fast_models());
    if constexpr (I == std::tuple_size_v<Models>) {
        return cm0::HotAccess::Miss;
    } else {
        using M = std::remove_reference_t<std::tuple_element_t<I, Models>>;
        if (addr == fast_model<M>().fast_registers().read_at) [[likely]]
            return fast_read<M>(value, cycle, out);
        return hot_read_from<I + 1>(addr, value, cycle, out);
    }
}

template <std::size_t I, class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::hot_write_from(uint32_t addr, unsigned size,
                                                                    uint32_t value, uint64_t cycle, Out out) {
    using Models = decltype(board_.fast_models());
    if constexpr (I == std::tuple_size_v<Models>) {
        return cm0::HotAccess::Miss;
    } else {
        using M = std::remove_reference_t<std::tuple_element_t<I, Models>>;
        if (size == M::kFastWriteSize && addr == fast_model<M>().fast_registers().write_at) [[likely]]
            return fast_write<M>(value, cycle, out);
        return hot_write_from<I + 1>(addr, size, value, cycle, out);
    }
}

template <class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::hot_read(uint32_t addr, unsigned size, uint32_t& value,
                                                              uint64_t cycle, Out out) {
    if (size != 4) return cm0::HotAccess::Miss;
    return hot_read_from<0>(addr, value, cycle, out);
}

template <class Out>
[[gnu::always_inline]] inline cm0::HotAccess Cm0Cpu::hot_write(uint32_t addr, unsigned size, uint32_t value,
                                                               uint64_t cycle, Out out) {
    return hot_write_from<0>(addr, size, value, cycle, out);
}

// A poll of a fast register whose model says how long its value holds (Spi::steady_until): to the
// first cycle at or after that time; any other register, none.
uint64_t Cm0Cpu::steady_until(uint32_t addr, unsigned size, uint64_t cycle) {
    uint64_t until = cycle;
    if (size != 4) return until;
    std::apply(
        [&](auto&... m) {
            const auto ask = [&](auto& model) {
                if constexpr (requires { model.steady_until(Tick{}); }) {
                    if (addr == model.fast_registers().read_at)
                        until = std::max(cycle, cycle_of(model.steady_until(board_.machine().now())));
                }
            };
            (ask(m), ...);
        },
        board_.fast_models());
    return until;
}

// The reads a poll loop's passes would have made: counted, and the board's time at the last of them
// (no event falls due before it: the core's passes end by the limit).
void Cm0Cpu::repeat_reads(uint32_t, unsigned, uint64_t first, uint64_t period, uint64_t n) {
    Machine& b = board_.machine();
    b.count_external_accesses(n);
    b.scheduler().move_to(tick_at(first + (n - 1) * period));
}

namespace {
// An out-of-line call made as it is (the virtual read and write: no core state to give it).
constexpr auto kCallDirectly = [](auto&& call) { return call(); };
} // namespace

bool Cm0Cpu::read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    const cm0::HotAccess h = hot_read(addr, size, value, cycle, kCallDirectly);
    if (h == cm0::HotAccess::Miss) return read_other(addr, size, value, cycle);
    return h != cm0::HotAccess::Fault;
}

bool Cm0Cpu::write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    const cm0::HotAccess h = hot_write(addr, size, value, cycle, kCallDirectly);
    if (h == cm0::HotAccess::Miss) return write_other(addr, size, value, cycle);
    return h != cm0::HotAccess::Fault;
}

cm0::RunResult Cm0Cpu::run_core(uint64_t limit) {
    CoreBus bus{*this};
    return core_->run_on(bus, limit);
}

} // namespace emu
