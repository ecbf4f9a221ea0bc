// The DMA's view of the chip image's memories, shared by both cores: its memory side reaches the
// emulated RAM (read and write) and flash (read only); anything else stops the run naming the address.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emu/chip_cpu.h"
#include "sim/machine/model.h"

namespace emu {

class ChipMemory final : public sim::MemoryPort {
  public:
    ChipMemory(uint8_t* flash, uint8_t* ram) : flash_(flash), ram_(ram) {}
    uint32_t read(uint64_t addr, unsigned size) override {
        uint32_t v = 0;
        std::memcpy(&v, at(addr, size), size);
        return v;
    }
    void write(uint64_t addr, uint32_t value, unsigned size) override {
        if (addr - kRamBase >= kRamSize) bad(addr, "DMA write outside RAM");
        std::memcpy(at(addr, size), &value, size);
    }

    // RAM and flash are plain bytes: the DAC stream reads its items there directly.
    const uint8_t* host_bytes(uint64_t addr, uint64_t size) override {
        if (addr >= kRamBase && addr + size <= uint64_t{kRamBase} + kRamSize) return ram_ + (addr - kRamBase);
        if (addr >= kFlashBase && addr + size <= uint64_t{kFlashBase} + kFlashSize)
            return flash_ + (addr - kFlashBase);
        return nullptr;
    }

  private:
    uint8_t* at(uint64_t addr, unsigned size) {
        if (addr >= kRamBase && addr + size <= uint64_t{kRamBase} + kRamSize) return ram_ + (addr - kRamBase);
        if (addr >= kFlashBase && addr + size <= uint64_t{kFlashBase} + kFlashSize)
            return flash_ + (addr - kFlashBase);
        bad(addr, "DMA access outside RAM and flash");
    }
    [[noreturn]] static void bad(uint64_t addr, const char* what) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s at 0x%08llX", what, static_cast<unsigned long long>(addr));
        sim::fatal(buf);
    }
    uint8_t* flash_;
    uint8_t* ram_;
};

} // namespace emu
