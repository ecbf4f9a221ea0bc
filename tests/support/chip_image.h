// Hand-made chip images for siggen-emu: a vector table and a little code at the start of flash, in
// an ELF of one loadable segment.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// A 32-bit little-endian ARM ELF executable: header, one PT_LOAD program header, the bytes.
inline void write_elf(const fs::path& path, const std::vector<uint8_t>& seg) {
    std::vector<uint8_t> f(52 + 32, 0);
    auto put16 = [&](std::size_t off, uint16_t v) {
        f[off] = static_cast<uint8_t>(v);
        f[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
    put16(16, 2);  // executable
    put16(18, 40); // ARM
    put32(20, 1);
    put32(24, kFlash);
    put32(28, 52); // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1); // PT_LOAD
    put32(56, 84);
    put32(60, kFlash);
    put32(64, kFlash);
    put32(68, static_cast<uint32_t>(seg.size()));
    put32(72, static_cast<uint32_t>(seg.size()));
    put32(76, 5);
    f.insert(f.end(), seg.begin(), seg.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

} // namespace support
