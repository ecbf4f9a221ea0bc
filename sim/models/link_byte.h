// A byte that has crossed a serial link: when the sender queued it and when its last bit left.
#pragma once
#include <cstdint>

#include "sim/machine/time.h"

namespace sim {

struct LinkByte {
    Tick queued;
    Tick last_bit;
    uint8_t value;
};

} // namespace sim
