// The cores --core names, made by name.
#include <stdexcept>

#include "emu/cm0_cpu.h"
#if SIGGEN_UNICORN
#include "emu/unicorn_cpu.h"
#endif

namespace emu {

std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, const std::string& elf_path) {
    if (core == "cm0") return std::make_unique<Cm0Cpu>(elf_path);
#if SIGGEN_UNICORN
    if (core == "unicorn") return std::make_unique<UnicornCpu>(elf_path);
#endif
    throw std::runtime_error("unknown core '" + std::string(core) + "' (cm0 or unicorn)");
}

} // namespace emu
