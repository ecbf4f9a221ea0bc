// A reader of the chip image: 32-bit little-endian ARM ELF executables as the cross linker writes them.
// It gives the loadable segments (where their bytes go on the chip) and the symbol table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct ElfSegment {
    uint32_t paddr = 0;         // load address (flash for initialised data)
    uint32_t vaddr = 0;         // run address
    uint32_t mem_size = 0;      // bytes at the run address (file bytes, then zeros)
    std::vector<uint8_t> bytes; // file bytes
};

struct ElfSymbol {
    std::string name;      // as stored (C++ names mangled)
    std::string demangled; // the C++ name without its parameter list ("Wave_Buffer_Fill"), else empty
    uint32_t value = 0;    // address (bit 0 set for Thumb functions)
    uint32_t size = 0;
    bool function = false;
};

class ElfImage {
  public:
    // The largest file accepted: the chip's 128 KB of flash, with symbols and debug sections.
    static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

    // Reads `path`: a regular file of at most kMaxFileBytes (a device or a FIFO is refused at once).
    // Throws std::runtime_error naming the file and what is wrong with it.
    static ElfImage load(const std::string& path);
    // The image in the bytes of an ELF file; `file` names it in messages.
    static ElfImage parse(const std::vector<uint8_t>& data, const std::string& file);

    uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }

    // By stored name, or for C++ functions by the name without parameters. A function's address
    // comes without the Thumb bit.
    std::optional<ElfSymbol> find(std::string_view name) const;
    // Like find(), but throws std::runtime_error when the image lacks the symbol.
    ElfSymbol require(std::string_view name) const;
    // The function whose code holds `addr`, if any (for messages).
    const ElfSymbol* function_at(uint32_t addr) const;

  private:
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
};

} // namespace emu
