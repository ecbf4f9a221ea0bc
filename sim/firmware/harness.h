// Harness calls for tests and tools on the process's host board (sim/firmware/host_cpu.h): run code on
// its host CPU context, drive virtual time, press keys.
#pragma once
#include <functional>

#include "sim/firmware/host_cpu.h"

namespace sim {

inline Board& board() {
    return host_cpu().board();
}
inline Machine& machine() {
    return host_cpu().board().machine();
}

// Powers the board on: the firmware's handlers go into the vector table and its main starts on the
// CPU. Virtual time then advances only through run_for / run_to.
inline void power_on() {
    host_cpu().power_on();
}

inline Tick now() {
    return machine().now();
}
inline void run_to(Tick t) {
    machine().cpu().run_to(t);
}
inline void run_for(Tick d) {
    machine().cpu().run_for(d);
}
// Runs until pred() holds, checking every `step`, for at most `limit`; returns whether it held.
inline bool run_until_holds(const std::function<bool()>& pred, Tick limit, Tick step = us(100)) {
    return machine().cpu().run_until_holds(pred, limit, step);
}

// Starts the CPU context with a program of its own (board-core tests; the firmware uses power_on()).
inline void start_cpu(std::function<void()> entry) {
    machine().cpu().start(std::move(entry));
}
// Runs fn in the CPU context and returns once it has finished; virtual time advances by what fn did.
inline void run_on_cpu(std::function<void()> fn, Tick limit = 60 * kTicksPerSecond) {
    machine().cpu().run_job(std::move(fn), limit);
}
inline void install_firmware_vectors() {
    install_firmware_vectors(machine());
}

// Keys: a pressed key drives its pin high; a released one is left to the pull-down.
inline void key_down(Key k) {
    board().key_down(k);
}
inline void key_up(Key k) {
    board().key_up(k);
}
inline bool key_is_down(Key k) {
    return board().key_is_down(k);
}
// Holds the key for `hold`, then releases it; returns after the release.
inline void press(Key k, Tick hold = ms(100)) {
    key_down(k);
    run_for(hold);
    key_up(k);
}

// The firmware is in its fatal stop: spinning with interrupts masked, or stuck in Default_Handler.
inline bool fatal_stop() {
    return host_cpu().fatal_stop();
}

} // namespace sim
