// Hand-made chip images for siggen-emu: a vector table and a little code at the start of flash, in
// an ELF of one loadable segment.
#pragma once
#include "chip_elf.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace support {

namespace fs = std::filesystem;

constexpr uint32_t kFlash = 0x08000000u;

// A chip image of one loadable segment at the start of flash: a vector table (SP, reset, the rest)
// and code from 0x100.
struct ChipImage {
    uint32_t sp = 0x20004000u, reset = 0, hard_fault = kFlash + 0x201u; // a `b .` at 0x200
    std::vector<uint16_t> code;                                         // at 0x100
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(0x204, 0);
        auto put32 = [&](uint32_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[off + static_cast<uint32_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        };
        put32(0, sp);
        put32(4, reset);
        put32(12, hard_fault);
        for (std::size_t i = 0; i < code.size(); ++i) {
            b[0x100 + 2 * i] = static_cast<uint8_t>(code[i]);
            b[0x101 + 2 * i] = static_cast<uint8_t>(code[i] >> 8);
        }
        b[0x200] = 0xFE; // b .
        b[0x201] = 0xE7;
        return b;
    }
};

// The image as a 32-bit little-endian ARM ELF executable of one loadable segment at the start of
// flash, without symbols.
inline void write_elf(const fs::path& path, const std::vector<uint8_t>& seg) {
    write_file(path, chip_elf(seg, {}));
}

} // namespace support
