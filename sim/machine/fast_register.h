// How the CPU paths take a model's fast registers (FastRegisters, sim/machine/model.h): the functions a
// model with fast registers puts there, made from its own fast and slow paths. A model M (final)
// provides, inline where a CPU path is to inline them:
//
//   FastRead fast_read(Tick now, uint64_t access, uint32_t& value)
//       the common cases of the CPU's read at `now` (the access counted as `access`): Done, with the
//       value; Wait, with the value and the reader polling for a change at fast_read_until(): the host
//       board jumps there unless something comes due first and, if it got there, calls
//       fast_read_waited() (an external CPU takes the value as read, and unicorn's path the slow read);
//       Slow, nothing done: slow_read() answers.
//   Tick fast_read_until() const
//   void fast_read_waited()
//   uint32_t slow_read()
//       the CPU's read worked out in full, any jump in time asked for through Machine::wait_until: the
//       model's own read() on the CPU is this (the plain path every fast path must agree with);
//   bool fast_write(Tick now, uint32_t value)
//       the common case of the CPU's write (false: nothing done, slow_write() takes it);
//   void slow_write(Tick now, uint32_t value)
//       the write in full: the model's own write() on the CPU, after its clock check;
//   bool clock_on() const
//       whether the registers may take the short way (an access with the clock off goes to the model's
//       own read or write, which stops the run);
//   static constexpr unsigned kFastWriteSize
//       the fast write's size in bytes (1 or 4); the fast read is a word read.
#pragma once
#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

enum class FastRead : uint8_t { Done, Wait, Slow };

// The CPU paths' side (a friend of the machine: it counts and charges a fast register's access as the
// register proxy and the bus do every other one's).
struct FastPath {
    // ---- the register proxy (a host CPU) ----
    // The access charged, its time left for the model to store (a poll that jumps stores the later
    // time instead); a wait the model reports is a jump of the scheduler's time, made here when nothing
    // is due before it (then nothing is served), as Machine::wait_until would make it.
    template <class M> static uint32_t proxy_read(Model& model, Machine& m) {
        const uint64_t access = ++m.accesses_;
        Scheduler& s = m.sched_;
        const Tick now = s.now() + s.proxy_access_ticks();
        if (now >= s.next_due()) [[unlikely]] {
            s.advance_to(now);
            return read_serviced<M>(model, m);
        }
        return read_at<M>(s, static_cast<M&>(model), now, access);
    }
    template <class M, class Value> static void proxy_write(Model& model, Value value, Machine& m) {
        if (m.proxy_access_due()) [[unlikely]]
            return write_serviced<M>(model, value, m);
        write_at<M>(static_cast<M&>(model), m.now(), value);
    }

    // ---- an external CPU (a chip core's backend), which owns the clock ----
    // The access counted (it charges nothing); a wait is the slow read's, whose jump the backend makes
    // (Machine::wait_until, on_wait_hint).
    template <class M> static uint32_t external_read(Model& model, Machine& m) {
        M& x = static_cast<M&>(model);
        m.count_external_access();
        uint32_t value = 0;
        if (x.fast_read(m.now(), m.accesses(), value) == FastRead::Done) [[likely]]
            return value;
        return x.slow_read();
    }
    template <class M> static void external_write(Model& model, uint32_t value, Machine& m) {
        m.count_external_access();
        write_at<M>(static_cast<M&>(model), m.now(), value);
    }

    template <class M> static bool live(const Model& model) {
        return static_cast<const M&>(model).clock_on();
    }

  private:
    template <class M> static uint32_t read_at(Scheduler& s, M& x, Tick now, uint64_t access) {
        uint32_t value = 0;
        switch (x.fast_read(now, access, value)) {
        case FastRead::Done:
            s.advance_to(now);
            return value;
        case FastRead::Wait:
            if (const Tick until = x.fast_read_until(); until < s.next_due()) [[likely]] {
                s.advance_to(until);
                x.fast_read_waited();
                return value;
            }
            break;
        case FastRead::Slow:
            break;
        }
        s.advance_to(now);
        return x.slow_read();
    }
    template <class M> static void write_at(M& x, Tick now, uint32_t value) {
        if (!x.fast_write(now, value)) [[unlikely]]
            x.slow_write(now, value);
    }
    // After serving what came due: at the time and access count the serving left (an interrupt handler
    // may have run meanwhile; one that switched the model's clock off leaves the access to the model's
    // own read or write, which reports it).
    template <class M> [[gnu::noinline]] static uint32_t read_serviced(Model& model, Machine& m) {
        M& x = static_cast<M&>(model);
        m.serve_due();
        if (!x.clock_on()) [[unlikely]]
            return x.read(x.fast_registers().read_offset);
        return read_at<M>(m.sched_, x, m.now(), m.accesses_);
    }
    template <class M, class Value>
    [[gnu::noinline]] static void write_serviced(Model& model, Value value, Machine& m) {
        M& x = static_cast<M&>(model);
        m.serve_due();
        if (!x.clock_on()) [[unlikely]] {
            if constexpr (sizeof(Value) == 1)
                return x.write8(x.fast_registers().write_offset, value);
            else
                return x.write(x.fast_registers().write_offset, value);
        }
        write_at<M>(x, m.now(), value);
    }
};

// The fast registers of a model of type M: a word read at `read_offset` and a write of
// M::kFastWriteSize bytes at `write_offset`.
template <class M> FastRegisters fast_registers_of(uint32_t read_offset, uint32_t write_offset) {
    static_assert(M::kFastWriteSize == 1 || M::kFastWriteSize == 4);
    FastRegisters f;
    f.read_offset = read_offset;
    f.write_offset = write_offset;
    f.write_size = M::kFastWriteSize;
    f.live = FastPath::live<M>;
    f.proxy_read = FastPath::proxy_read<M>;
    if constexpr (M::kFastWriteSize == 4)
        f.proxy_write = FastPath::proxy_write<M, uint32_t>;
    else
        f.proxy_write8 = FastPath::proxy_write<M, uint8_t>;
    f.external_read = FastPath::external_read<M>;
    f.external_write = FastPath::external_write<M>;
    return f;
}

} // namespace sim
