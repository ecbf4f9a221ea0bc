// The cores --core names, made by name, and what ChipCpu does the same on each.
#include <stdexcept>

#include "emu/cm0_cpu.h"
#if SIGGEN_UNICORN
#include "emu/unicorn_cpu.h"
#endif

namespace emu {

void ChipCpu::watch_calls(std::string_view function, std::function<void(const CallRecord&)> done) {
    const uint32_t entry = image_.function(function);
    if (timing_.watch(entry, std::move(done))) hook_call_entry(entry); // one stop arms every watch on it
}

namespace {

void check_core(std::string_view core) {
    if (core != "cm0" && core != "unicorn")
        throw std::runtime_error("unknown core '" + std::string(core) + "' (cm0 or unicorn)");
}

} // namespace

std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, ChipImage image) {
    check_core(core);
    if (core == "cm0") return std::make_unique<Cm0Cpu>(std::move(image));
#if SIGGEN_UNICORN
    return std::make_unique<UnicornCpu>(std::move(image));
#else
    throw std::runtime_error("core 'unicorn': this build has our own core only (cm0)");
#endif
}

std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, const std::string& elf_path) {
    check_core(core); // before the image is read
    return make_chip_cpu(core, ChipImage::load(elf_path));
}

} // namespace emu
