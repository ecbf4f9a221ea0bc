// A board of its own for a model test: a program on its CPU reaches the models through the register
// proxy, as firmware does, and the test looks at the board between programs.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <span>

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

// A program using what a model does not model, and the message the run stops with.
struct Refused {
    const char* name;
    void (*program)();
    const char* message;
};

// Each case's program, after `setup`, on a board of its own: the run stops (exit status 70) with a
// message matching the case's.
inline void expect_refused(std::span<const Refused> cases, void (*setup)()) {
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                Rig r;
                r.run([&] {
                    setup();
                    c.program();
                });
            },
            testing::ExitedWithCode(70), c.message);
    }
}

} // namespace rig
