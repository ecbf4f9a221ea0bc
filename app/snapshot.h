// The board's state now, as the files the screenshot and snapshot steps write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/board/cpu_backend.h"

namespace sim::app {

// The board as it is now, with the firmware's state read through `cpu`: time (to the microsecond),
// settings and DAC buffer (each null for an image without them: a bare test image), measured outputs
// (the PWM duty null without a whole period), panel text, fatal stop.
nlohmann::ordered_json snapshot_json(const CpuBackend& cpu);
// snapshot_json() as text, with amplitude and excursion in their shortest exact float form.
std::string snapshot_text(const CpuBackend& cpu);

// The panel glass as a PNG, every pixel repeated scale x scale times.
bool write_screenshot(const Board& board, const std::string& path, int scale, std::string* error);

} // namespace sim::app
