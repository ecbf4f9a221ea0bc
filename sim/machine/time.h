// Virtual time of the simulated board: ticks of 1/48 MHz.
#pragma once
#include <cstdint>

namespace sim {

using Tick = uint64_t;
constexpr Tick kTicksPerSecond = 48'000'000;
constexpr Tick kNever = ~Tick{0};

constexpr Tick ms(double v) {
    return static_cast<Tick>(v * 48'000.0 + 0.5);
}
constexpr Tick us(double v) {
    return static_cast<Tick>(v * 48.0 + 0.5);
}
constexpr double seconds(Tick t) {
    return static_cast<double>(t) / static_cast<double>(kTicksPerSecond);
}

} // namespace sim
