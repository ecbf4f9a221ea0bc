// The firmware's settings as the simulator reads them, whichever CPU runs the firmware.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// Entries of the sample buffer the DAC stream plays (the firmware's DualSine12bit).
constexpr std::size_t kWaveSamples = 100;

// The generator's settings as the firmware holds them.
struct FirmwareSettings {
    uint8_t mune_1 = 0;
    uint8_t set_index = 0;
    int8_t Wave_type = 0;
    uint32_t frequency1 = 0;
    uint32_t frequency2 = 0;
    float amplitude = 0;
    float excursion = 0;
    uint8_t duty = 0;
    uint8_t flag_flash = 0;
    bool operator==(const FirmwareSettings&) const = default;
};

using DacBuffer = std::array<uint16_t, kWaveSamples>;

} // namespace sim
