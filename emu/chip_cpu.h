// The chip image on an emulated Cortex-M0, whichever core runs it: our own (emu::Cm0Cpu, the
// default) or unicorn (emu::UnicornCpu, the reference). Both load the same image into the same memories,
// run it on the same board models and answer the front end and the measurements alike.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "emu/chip_image.h"
#include "emu/core_debug.h"
#include "emu/elf.h"
#include "sim/board/cpu_backend.h"
#include "sim/machine/time.h"

namespace emu {

struct RunCounters {
    uint64_t instructions = 0; // executed
    uint64_t cycles = 0;       // core cycles (jumps excluded; exception entry and return included on cm0,
                               // excluded on unicorn)
    uint64_t blocks = 0;       // translated blocks run (unicorn)
    uint64_t exceptions = 0;   // taken
    uint64_t slices = 0;       // calls into the core
    uint64_t mmio = 0;         // peripheral accesses
    uint64_t wait_jumps = 0;   // polls answered by a jump in time
    sim::Tick waited = 0;      // ticks skipped by those jumps and by sleep (and idle loops, on unicorn)
    uint64_t resets = 0;       // system resets (SCB AIRCR SYSRESETREQ)
};

// What both cores share is the chip-image layer (emu/chip_image.h): the checked image, the memories
// it is loaded into, and the bookkeeping of exceptions and watched calls. The firmware's settings,
// sample buffer, fatal stop, heap and stack are read through it, the same on either core.
class ChipCpu : public sim::CpuBackend {
  public:
    // "cm0" (ours) or "unicorn".
    virtual const char* core_name() const = 0;
    const ChipImage& chip_image() const { return image_; }
    const ElfImage& image() const { return image_.elf(); }
    uint32_t symbol(std::string_view name) const { return image_.symbol(name); }
    virtual uint32_t pc() const = 0;
    // RAM or flash, as the core sees it now (no time charged). Throws outside both.
    uint32_t read32(uint32_t addr) const { return memories_.read32(addr); }
    virtual bool locked_up() const = 0;
    int exception_depth() const { return timing_.depth(); }
    virtual const RunCounters& counters() const = 0;
    virtual uint64_t spi_bytes() const = 0;
    // The core's debug interface for a debugger's session; it lives no longer than this CPU.
    virtual std::unique_ptr<CoreDebug> make_debug() = 0;

    // ---- sim::CpuBackend, from the image ----
    bool fatal_stop() const final { return image_.fatal_stop(core_state()); }
    std::optional<sim::FirmwareSettings> settings() const final { return image_.settings(memories_); }
    std::optional<sim::DacBuffer> dac_buffer() const final { return image_.dac_buffer(memories_); }

    // Calls `done` at every return from `function` (a function of the image; std::runtime_error when
    // there is none).
    void watch_calls(std::string_view function, std::function<void(const CallRecord&)> done);
    // Called at every exception return.
    std::function<void(const ExceptionRecord&)> on_exception_return;
    // Deepest stack use since power-on, in bytes below the top of RAM (from the painted RAM); unknown
    // in an image without the bounds (ChipImage::stack_peak).
    std::optional<uint32_t> stack_peak() const { return image_.stack_peak(memories_); }
    // Bytes the C library's heap has taken since power-on; unknown in an image without `heap_end`.
    std::optional<uint32_t> heap_used() const { return image_.heap_used(memories_); }

  protected:
    explicit ChipCpu(ChipImage image) : image_(std::move(image)), memories_(image_) {}
    // What the fatal stop is decided on.
    virtual CoreState core_state() const = 0;
    // The core stops at `entry` (a watched function's) from now on, for the timing's call_entry; called
    // once for each function watched.
    virtual void hook_call_entry(uint32_t entry) = 0;

    const ChipImage image_;
    ChipMemories memories_;
    ChipTiming timing_;
};

// The names --core takes, the default first.
constexpr const char* kCoreNames[] = {"cm0", "unicorn"};
// Loads the image on the named core. Throws std::runtime_error for an unknown core or a bad image.
std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, const std::string& elf_path);
std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, ChipImage image);

} // namespace emu
