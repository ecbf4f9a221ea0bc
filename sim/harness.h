// Harness API for tests and tools: run code on the simulated CPU and drive virtual time.
#pragma once
#include <functional>

#include "sim/board.h"

namespace sim {

// Starts the CPU context with a program of its own (board-core tests; the firmware uses power_on()).
void start_cpu(std::function<void()> entry);

// Runs fn in the CPU context and returns once it has finished; virtual time advances by what fn did.
// The first call starts a job runner on the CPU. Stops the run if fn takes longer than `limit`.
void run_on_cpu(std::function<void()> fn, Tick limit = 60 * kTicksPerSecond);

// Installs the firmware's exception and interrupt handlers in the board's vector table, at the
// chip's positions (every device interrupt without a handler of its own goes to Default_Handler).
void install_firmware_vectors();

// Runs until pred() holds, checking every `step`, for at most `limit`; returns whether it held.
bool run_until(const std::function<bool()>& pred, Tick limit, Tick step = us(100));

inline Tick now() {
    return board().now();
}
inline void run_for(Tick d) {
    board().run_for(d);
}

} // namespace sim
