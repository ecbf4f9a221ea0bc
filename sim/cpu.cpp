// CPU primitives of the platform layer on the host: PRIMASK and NOP act on the simulated core.
#include "core_cm0.h"
#include "sim/board.h"

namespace sim::cpu {

void set_primask(bool masked) {
    Board& b = board();
    b.set_primask(masked);
    b.charge(1);
}

bool primask() { return board().primask(); }

void nop() { board().idle(); }

} // namespace sim::cpu
