// Reads an RGB PNG back, for golden-picture comparisons.
#pragma once
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

namespace session {

struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> data; // RGB888, row by row
};

inline bool read_png_rgb(const std::string& path, Rgb& out) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.data.assign(PNG_IMAGE_SIZE(img), 0);
    const bool ok = png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

} // namespace session
