// A board of its own for a model test: a program on its CPU reaches the models through the register
// proxy, as firmware does, and the test looks at the board between programs.
#pragma once
#include <functional>

#include "sim/board/board.h"

namespace rig {

using namespace sim;

struct Rig {
    Board board;
    Rig() { board.machine().make_current(); }
    Machine& machine() { return board.machine(); }
    // Runs fn on the board's CPU; virtual time moves by what it does.
    void run(std::function<void()> fn) { machine().cpu().run_job(std::move(fn)); }
    // Lets time run with the CPU idle (taking interrupts) to t, or the first instruction boundary after.
    void run_to(Tick t) { machine().cpu().run_to(t); }
    // Moves time to exactly t without the CPU (the models' events served, the deferred work and the sync
    // hooks caught up, as at a hand-over to the harness): to look at the tick.
    void at(Tick t) {
        machine().scheduler().elapse_to(t);
        machine().sync();
    }
    Tick now() { return machine().now(); }
    // A register read or write by the harness: no time charged.
    uint32_t peek(const reg32_t& r) { return machine().bus().peek32(chip_address(&r)); }
    bool irq_pending(int irq) { return (machine().system().pending_irqs() >> irq) & 1u; }
};

// The time inside a program on the CPU (after the access just made).
inline Tick cpu_now() {
    return Machine::current()->now();
}

} // namespace rig
