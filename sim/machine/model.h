// A peripheral model: one block of the chip's address space, with the registers' behaviour, owned by
// the machine it was built for (the machine's bus routes accesses to it, its scheduler calls it back).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/machine/time.h"

namespace sim {

class Machine;

// Stops the run with a message (an unmodelled register or bit, a harness misuse), exit status 70; or,
// while set_fatal_throws(true) is in force, throws FatalError with that message (an embedding, which
// reports it and makes the board anew: the machine that threw is not run again).
[[noreturn]] void fatal(const std::string& message);
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Returns the previous setting.
bool set_fatal_throws(bool on);

// True during a debugger's register access (Bus::debug_read32/debug_write32): a read has no side
// effect, and what would stop the run (an unmodelled register, a clock that is off) throws
// DebugAccessError instead.
extern __thread bool t_debug_access;
struct DebugAccessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Model;

// A model's fast registers: the register it is read at most and the one it is written at most on the
// CPU's busiest way (the panel link's: SPI SR and DR, the data/command port's ODR and BSRR, each met for
// every pixel). Every CPU path tests their addresses first and goes to the model's own functions: no
// page lookup, no virtual call, no clock check. The model fills this in (fast_registers_of,
// sim/machine/fast_register.h); the bus takes it onto the CPU's short way (Bus::add_fast) and keeps the
// addresses set while `live` holds (the model's clock on).
struct FastRegisters {
    static constexpr uint64_t kNone = ~uint64_t{0};
    // ---- filled in by the model ----
    uint32_t read_offset = 0, write_offset = 0; // in the model's block; the read is a word read
    unsigned write_size = 0;                    // 1 or 4 (0: no fast registers)
    bool (*live)(const Model&) = nullptr;
    // The register proxy's accesses (a host CPU), charged here as any of its accesses, what came due
    // served first. (The value where the proxy's own entry point has it, the model where the model's
    // functions want it.)
    uint32_t (*proxy_read)(Model&, Machine&) = nullptr;
    void (*proxy_write)(Model&, uint32_t value, Machine&) = nullptr; // write_size 4
    void (*proxy_write8)(Model&, uint8_t value, Machine&) = nullptr; // write_size 1
    // An external CPU's accesses (on the CPU, the time already at them), counted here.
    uint32_t (*external_read)(Model&, Machine&) = nullptr;
    void (*external_write)(Model&, uint32_t value, Machine&) = nullptr;
    // ---- kept by the bus ----
    // The registers' chip addresses while they are on the short way, kNone otherwise (above every
    // 32-bit address: no access matches).
    uint64_t read_at = kNone, write_at = kNone;
};

class Model {
  public:
    Model(Machine& machine, const char* name, uint32_t base, uint32_t size);
    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const char* name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // Register accesses; `off` is the byte offset inside the block.
    virtual uint32_t read(uint32_t off) = 0;
    virtual void write(uint32_t off, uint32_t value) = 0;
    virtual void write8(uint32_t off, uint8_t value);
    // Accesses of 8 or 16 bits at byte offset `off` (aligned to their size), as the chip image makes
    // them (a byte store comes as write8, which by default is write_sized). By default they stop the run
    // naming the register and the size; a model whose registers take them says what they do.
    virtual uint32_t read_sized(uint32_t off, unsigned size);
    virtual void write_sized(uint32_t off, unsigned size, uint32_t value);
    // A host pointer (or, on the ARM runner, a chip address) stored into an address register.
    virtual void write_addr(uint32_t off, uint64_t value) { write(off, static_cast<uint32_t>(value)); }
    // Called when virtual time reaches the time passed to schedule().
    virtual void on_event(Tick) {}
    // Clock tree change: HCLK/PCLK ticks per cycle may have changed.
    virtual void on_clock_change() {}
    // The scheduler's deferred model (Scheduler::defer) catches up with virtual time `now`.
    virtual void on_catch_up(Tick /*now*/) {}

    Tick next_event() const { return next_event_; }
    Machine& machine() const { return machine_; }
    // The model's fast registers (none: no `live`), with their addresses as the bus keeps them.
    const FastRegisters& fast_registers() const { return fast_; }

  protected:
    // Ask for on_event() at time t (kNever cancels). Defined in sim/machine/machine.h.
    void schedule(Tick t);
    // Filled in by a model with fast registers, in its constructor.
    FastRegisters fast_;
    // Stops the run: the firmware used something this model does not implement.
    [[noreturn]] void unsupported(uint32_t off, const std::string& what) const;

  private:
    friend class Scheduler;
    friend class Bus;
    Machine& machine_;
    const char* name_;
    uint32_t base_, size_;
    Tick next_event_ = kNever;
    uint64_t event_bit_ = 0; // this model's bit in the scheduler's set of models with an event
};

// Where DMA transfers reach memory: host pointers on the host build, chip RAM on the ARM runner.
class MemoryPort {
  public:
    virtual ~MemoryPort() = default;
    virtual uint32_t read(uint64_t addr, unsigned size) = 0;
    virtual void write(uint64_t addr, uint32_t value, unsigned size) = 0;
    // The host bytes behind [addr, addr + size) when they are plain memory a model may read directly
    // (nullptr: use read()).
    virtual const uint8_t* host_bytes(uint64_t /*addr*/, uint64_t /*size*/) { return nullptr; }
};

} // namespace sim
