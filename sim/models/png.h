// PNG export of RGB888 images (panel glass, plots).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Writes `rgb` (height rows of width pixels, 3 bytes each, top row first) to `path` as an 8-bit RGB PNG,
// every pixel repeated `scale` times in both directions. On failure returns false and, if `error` is
// given, stores a message naming the path and the cause.
bool write_png_rgb(const std::string& path, int width, int height, const uint8_t* rgb, int scale = 1,
                   std::string* error = nullptr);

} // namespace sim
