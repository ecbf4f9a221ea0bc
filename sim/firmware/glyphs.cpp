#include "sim/firmware/glyphs.h"

#include <cstddef>

#include "font.h"

namespace sim {

const Glyphs& firmware_glyphs() {
    static const Glyphs glyphs{
        {reinterpret_cast<const unsigned char*>(tfont3216), std::size(tfont3216), sizeof(typFNT_GB32_16),
         sizeof(typFNT_GB32_16::Msk), offsetof(typFNT_GB32_16, Index)},
        {reinterpret_cast<const unsigned char*>(tfont3232), std::size(tfont3232), sizeof(typFNT_GB32_32),
         sizeof(typFNT_GB32_32::Msk), offsetof(typFNT_GB32_32, Index)},
    };
    return glyphs;
}

} // namespace sim
