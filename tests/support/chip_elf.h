// Hand-made chip images for the emulator's tests: a 32-bit little-endian ARM ELF executable of one
// loadable segment at the start of flash, with a symbol table, as the cross linker would write it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace support {

struct ImageSymbol {
    std::string name;
    uint32_t value = 0; // a function's with the Thumb bit
    uint32_t size = 0;
    bool function = false;
};

// Bytes at 0x08000000 and the symbols: the ELF file's bytes. The file: header, one program header,
// the bytes, the string table, the symbol table (entry 0 the null symbol), three section headers
// (null, .symtab, .strtab).
inline std::vector<uint8_t> chip_elf(const std::vector<uint8_t>& flash,
                                     const std::vector<ImageSymbol>& symbols) {
    constexpr uint32_t kFlash = 0x08000000u, kHeader = 52, kProgramHeader = 32, kSection = 40, kSymbol = 16;
    auto align4 = [](std::size_t n) { return static_cast<uint32_t>((n + 3) & ~std::size_t{3}); };
    std::string strings(1, '\0');
    std::vector<uint32_t> name_at;
    for (const ImageSymbol& s : symbols) {
        name_at.push_back(static_cast<uint32_t>(strings.size()));
        strings += s.name;
        strings += '\0';
    }
    const uint32_t code_off = kHeader + kProgramHeader;
    const uint32_t strtab_off = align4(code_off + flash.size());
    const uint32_t symtab_off = align4(strtab_off + strings.size());
    const auto symtab_size = static_cast<uint32_t>(kSymbol * (symbols.size() + 1));
    const uint32_t shoff = symtab_off + symtab_size;
    std::vector<uint8_t> f(shoff + 3 * kSection, 0);

    auto put8 = [&](std::size_t off, uint32_t v) { f.at(off) = static_cast<uint8_t>(v); };
    auto put16 = [&](std::size_t off, uint32_t v) {
        put8(off, v);
        put8(off + 1, v >> 8);
    };
    auto put32 = [&](std::size_t off, uint32_t v) {
        put16(off, v);
        put16(off + 2, v >> 16);
    };
    put32(0, 0x464C457Fu); // "\x7FELF"
    put8(4, 1);            // 32-bit
    put8(5, 1);            // little-endian
    put8(6, 1);
    put16(16, 2);  // executable
    put16(18, 40); // ARM
    put32(20, 1);
    put32(24, kFlash);
    put32(28, kHeader); // program headers
    put32(32, shoff);   // section headers
    put16(40, kHeader);
    put16(42, kProgramHeader);
    put16(44, 1);
    put16(46, kSection);
    put16(48, 3);
    put32(kHeader, 1); // PT_LOAD
    put32(kHeader + 4, code_off);
    put32(kHeader + 8, kFlash);
    put32(kHeader + 12, kFlash);
    put32(kHeader + 16, static_cast<uint32_t>(flash.size()));
    put32(kHeader + 20, static_cast<uint32_t>(flash.size()));
    put32(kHeader + 24, 5); // read, execute
    for (std::size_t i = 0; i < flash.size(); ++i)
        put8(code_off + i, flash[i]);
    for (std::size_t i = 0; i < strings.size(); ++i)
        put8(strtab_off + i, static_cast<uint8_t>(strings[i]));
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::size_t e = symtab_off + kSymbol * (i + 1);
        put32(e, name_at[i]);
        put32(e + 4, symbols[i].value);
        put32(e + 8, symbols[i].size);
        put8(e + 12, 0x10u | (symbols[i].function ? 2u : 1u)); // global function or object
        put16(e + 14, 1);                                      // defined (any section but 0)
    }
    const std::size_t sym = shoff + kSection, str = shoff + 2 * kSection;
    put32(sym + 4, 2); // SHT_SYMTAB
    put32(sym + 16, symtab_off);
    put32(sym + 20, symtab_size);
    put32(sym + 24, 2); // its strings: section 2
    put32(sym + 36, kSymbol);
    put32(str + 4, 3); // SHT_STRTAB
    put32(str + 16, strtab_off);
    put32(str + 20, static_cast<uint32_t>(strings.size()));
    return f;
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Thumb code and data laid out in flash by address (offsets from 0x08000000), the rest zero.
class FlashImage {
  public:
    explicit FlashImage(std::size_t size) : bytes_(size, 0) {}
    // The vector table's entry `n` (0: the initial stack pointer).
    FlashImage& vector(int n, uint32_t value) { return word(4u * static_cast<uint32_t>(n), value); }
    FlashImage& word(uint32_t off, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i)
            bytes_.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    FlashImage& code(uint32_t off, const std::vector<uint16_t>& halfwords) {
        for (std::size_t i = 0; i < halfwords.size(); ++i) {
            bytes_.at(off + 2 * i) = static_cast<uint8_t>(halfwords[i]);
            bytes_.at(off + 2 * i + 1) = static_cast<uint8_t>(halfwords[i] >> 8);
        }
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// BL from `at` to `target` (flash offsets): its two halfwords.
inline std::vector<uint16_t> thumb_bl(uint32_t at, uint32_t target) {
    const int32_t off = static_cast<int32_t>(target) - static_cast<int32_t>(at + 4);
    return {static_cast<uint16_t>(0xF000u | ((static_cast<uint32_t>(off) >> 12) & 0x7FFu)),
            static_cast<uint16_t>(0xF800u | ((static_cast<uint32_t>(off) >> 1) & 0x7FFu))};
}

} // namespace support
