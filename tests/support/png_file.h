// Reads a PNG back as RGB888 pixels: screenshots, golden pictures, scope pictures, window shots.
#pragma once
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // RGB888, top row first
    const uint8_t* at(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                    3];
    }
};

// The file's pixels, converted to 8-bit RGB; nothing if it cannot be read or decoded (`error`, when
// given, says why).
inline std::optional<Image> read_png(const std::filesystem::path& path, std::string* error = nullptr) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, path.string().c_str())) {
        if (error) *error = "cannot read " + path.string() + ": " + pi.message;
        return std::nullopt;
    }
    pi.format = PNG_FORMAT_RGB;
    Image img;
    img.width = static_cast<int>(pi.width);
    img.height = static_cast<int>(pi.height);
    img.rgb.assign(PNG_IMAGE_SIZE(pi), 0);
    const bool ok = png_image_finish_read(&pi, nullptr, img.rgb.data(), 0, nullptr) != 0;
    if (!ok && error) *error = "cannot decode " + path.string() + ": " + pi.message;
    png_image_free(&pi);
    if (!ok) return std::nullopt;
    return img;
}

} // namespace support
