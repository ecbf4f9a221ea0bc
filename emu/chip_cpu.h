// The chip image on an emulated Cortex-M0, whichever core runs it: our own (emu::Cm0Cpu, the
// default) or unicorn (emu::UnicornCpu, the reference). Both load the same image into the same memories,
// run it on the same board models and answer the front end and the measurements alike.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "emu/core_debug.h"
#include "emu/elf.h"
#include "sim/board/board_facts.h"
#include "sim/board/cpu_backend.h"
#include "sim/machine/time.h"

namespace emu {

constexpr uint32_t kFlashBase = sim::facts::kFlash.base, kFlashSize = sim::facts::kFlash.size;
constexpr uint32_t kRamBase = sim::facts::kRam.base, kRamSize = sim::facts::kRam.size;
// Power-on contents of RAM, so that the stack's high-water mark can be read afterwards.
constexpr uint32_t kRamPaint = 0xA5A5A5A5u;

// One completed call of a watched function.
struct CallRecord {
    sim::Tick start = 0;       // virtual time of the entry
    sim::Tick ticks = 0;       // entry to return, interrupts included
    uint64_t instructions = 0; // entry to return, interrupts included
    uint64_t own = 0;          // the function's own instructions (interrupts that came meanwhile excluded)
    uint64_t own_cycles = 0;   // the core cycles of those
    uint64_t spi_bytes = 0;    // bytes written to SPI1 DR meanwhile
    int depth = 0;             // exception nesting at the entry (0: thread mode)
    uint32_t sp = 0;           // stack pointer at the entry
};

// One completed exception: entry to return.
struct ExceptionRecord {
    int exc = 0;
    sim::Tick start = 0;
    sim::Tick ticks = 0;       // stacking and unstacking included
    uint64_t own = 0;          // instructions of the handler itself
    uint64_t own_cycles = 0;   // the core cycles of those
    uint64_t instructions = 0; // with nested exceptions
    uint32_t frame = 0;        // where the exception frame was stacked
};

struct RunCounters {
    uint64_t instructions = 0; // executed
    uint64_t cycles = 0;       // core cycles (jumps excluded; exception entry and return included on cm0,
                               // excluded on unicorn)
    uint64_t blocks = 0;       // translated blocks run (unicorn)
    uint64_t exceptions = 0;   // taken
    uint64_t slices = 0;       // calls into the core
    uint64_t mmio = 0;         // peripheral accesses
    uint64_t wait_jumps = 0;   // polls answered by a jump in time
    sim::Tick waited = 0;      // ticks skipped by those jumps and by idle loops
    uint64_t resets = 0;       // system resets (SCB AIRCR SYSRESETREQ)
};

class ChipCpu : public sim::CpuBackend {
  public:
    // "cm0" (ours) or "unicorn".
    virtual const char* core_name() const = 0;
    virtual const ElfImage& image() const = 0;
    uint32_t symbol(std::string_view name) const { return image().require(name).value; }
    virtual uint32_t pc() const = 0;
    // RAM or flash, as the core sees it now (no time charged). Throws outside both.
    virtual uint32_t read32(uint32_t addr) const = 0;
    virtual bool locked_up() const = 0;
    virtual int exception_depth() const = 0;
    virtual const RunCounters& counters() const = 0;
    virtual uint64_t spi_bytes() const = 0;
    // The core's debug interface for a debugger's session; it lives no longer than this CPU.
    virtual std::unique_ptr<CoreDebug> make_debug() = 0;

    // Calls `done` at every return from `function` (a symbol of the image).
    virtual void watch_calls(std::string_view function, std::function<void(const CallRecord&)> done) = 0;
    // Called at every exception return.
    std::function<void(const ExceptionRecord&)> on_exception_return;
    // Deepest stack use since power-on, in bytes below the top of RAM (from the painted RAM).
    uint32_t stack_peak() const;
    // Bytes the C library's heap has taken since power-on.
    uint32_t heap_used() const;

  protected:
    // The chip's memories at power-on: flash erased (ones) with every segment of the image at its load
    // address (code, constants, and the initial values of .data that the reset handler copies to RAM),
    // RAM painted for stack_peak(). Throws std::runtime_error for a segment outside the flash.
    static void load_memories(const ElfImage& elf, const std::string& elf_path, uint8_t* flash, uint8_t* ram);
    // The image's `end` (where the heap starts), `_estack` and _sbrk's heap top variable; 0 where the
    // image has no such symbol.
    uint32_t heap_start_ = 0, heap_top_var_ = 0, stack_top_ = 0;
};

// The names --core takes, the default first.
constexpr const char* kCoreNames[] = {"cm0", "unicorn"};
// Loads the image on the named core. Throws std::runtime_error for an unknown core or a bad image.
std::unique_ptr<ChipCpu> make_chip_cpu(std::string_view core, const std::string& elf_path);

} // namespace emu
