#include "sim/models/png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace sim {

namespace {

struct ErrorState {
    jmp_buf jump;
    char message[200];
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    longjmp(state->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp, so everything alive across setjmp here is trivially destructible.
// Returns nullptr on success, else the libpng message.
const char* encode(std::FILE* file, ErrorState& state, png_uint_32 width, png_uint_32 height,
                   const uint8_t* rgb, int scale, uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (png == nullptr) return "cannot create the PNG writer";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "cannot create the PNG header";
    }
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        return state.message;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const png_uint_32 src_width = width / static_cast<png_uint_32>(scale);
    for (png_uint_32 y = 0; y < height; ++y) {
        if (y % static_cast<png_uint_32>(scale) == 0) {
            const uint8_t* src =
                rgb + static_cast<std::size_t>(y / static_cast<png_uint_32>(scale)) * src_width * 3;
            uint8_t* out = row;
            for (png_uint_32 x = 0; x < src_width; ++x, src += 3)
                for (int k = 0; k < scale; ++k, out += 3)
                    std::memcpy(out, src, 3);
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}

bool fail(std::string* error, const std::string& path, const char* cause) {
    if (error != nullptr) *error = path + ": " + cause;
    return false;
}

} // namespace

bool write_png_rgb(const std::string& path, int width, int height, const uint8_t* rgb, int scale,
                   std::string* error) {
    if (width <= 0 || height <= 0 || scale <= 0 || rgb == nullptr)
        return fail(error, path, "invalid image (size, scale or pixels)");
    constexpr int kMaxSide = 1 << 20;
    if (width > kMaxSide / scale || height > kMaxSide / scale) return fail(error, path, "image too large");

    std::vector<uint8_t> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(scale) * 3);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(error, path, std::strerror(errno));

    ErrorState state{};
    errno = 0;
    const char* cause = encode(file, state, static_cast<png_uint_32>(width * scale),
                               static_cast<png_uint_32>(height * scale), rgb, scale, row.data());
    const int write_errno = errno;
    const bool write_failed = cause != nullptr || std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    if (!write_failed && !close_failed) return true;

    std::string why = cause != nullptr ? cause : "";
    const int e = close_failed ? errno : write_errno;
    if (e != 0 || cause == nullptr)
        why += std::string(why.empty() ? "" : ": ") + std::strerror(e != 0 ? e : EIO);
    // Leave no truncated image behind (but never remove anything that is not a plain file).
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
    return fail(error, path, why.c_str());
}

} // namespace sim
