// The chip image on an emulated Cortex-M0, wired to the simulated board.
//
// Unicorn executes the Thumb code; everything around the core is ours: the memories (flash 128 KB at
// 0x08000000, RAM 16 KB at 0x20000000, host buffers the board's DMA reads directly), the peripheral
// space routed to the board models, exception entry and return with the stacked frame, PRIMASK, and
// virtual time. Time advances by the Cortex-M0's cycle counts of the executed instructions, counted per
// translated block (a taken conditional branch at the next block); the block hook takes pending
// exceptions between blocks, which are instruction boundaries. A poll
// that a model knows the answer to (the SPI's TXE, the oscillator's ready flag) jumps time as on the
// host build.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/chip_cpu.h"
#include "emu/elf.h"
#include "emu/core_debug.h"
#include "sim/board/board.h"
#include "sim/board/board_facts.h"
#include "sim/board/cpu_backend.h"

struct uc_struct;

namespace emu {

class UnicornCpu final : public ChipCpu, public CoreDebug {
  public:
    // Loads the image; throws std::runtime_error when it cannot be read or is not fit to run
    // (ChipImage).
    explicit UnicornCpu(const std::string& elf_path) : UnicornCpu(ChipImage::load(elf_path)) {}
    explicit UnicornCpu(ChipImage image);
    ~UnicornCpu() override;
    UnicornCpu(const UnicornCpu&) = delete;
    UnicornCpu& operator=(const UnicornCpu&) = delete;

    // ---- sim::CpuBackend ----
    const char* name() const override { return "arm"; }
    sim::Board& board() override { return board_; }
    void power_on() override;
    void run_to(sim::Tick t) override;

    // ---- core state ----
    const char* core_name() const override { return "unicorn"; }
    uint32_t pc() const override;
    bool primask() const;
    bool locked_up() const override { return locked_up_; }
    const RunCounters& counters() const override { return counters_; }
    uint64_t spi_bytes() const override { return spi_bytes_; }

    // ---- CoreDebug (the GDB server's interface to the core) ----
    uint32_t debug_reg(int n) const override;
    bool set_debug_reg(int n, uint32_t value) override;
    bool debug_read(uint32_t addr, uint8_t* out, std::size_t len) const override;
    // Flash writes drop unicorn's translated code of the range.
    bool debug_write(uint32_t addr, const uint8_t* data, std::size_t len) override;
    void set_breakpoint(uint32_t addr, bool on) override;
    // A watchpoint stops the core after the instruction that made the access (unicorn cannot stop
    // inside one).
    bool set_watchpoint(uint32_t addr, uint32_t len, bool reads, bool writes, bool on) override;
    void clear_points() override;
    DebugStop debug_run(sim::Tick until, bool resuming) override;
    DebugStop debug_step() override;
    void debug_idle(sim::Tick until) override;
    bool debug_take_exception() override;

    std::unique_ptr<CoreDebug> make_debug() override;

  private:
    // ---- ChipCpu ----
    CoreState core_state() const override;
    void hook_call_entry(uint32_t entry) override;

    // What the block hook needs of a translated block, decoded once per flash address.
    struct BlockInfo {
        uint16_t size = 0; // bytes (0: not decoded yet)
        uint16_t instructions = 0;
        uint16_t cycles = 0;      // with a conditional branch at its end falling through
        uint16_t taken_extra = 0; // further cycles when that branch is taken
        uint32_t taken_target = 0;
        bool idle = false; // NOPs branching back to the block's start
    };
    enum class Stop : uint8_t { None, Boundary, ExceptionReturn, Fault, BusFault, Debug };
    struct MmioContext {
        UnicornCpu* cpu;
        uint32_t base;
    };

    static void hook_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_intr(uc_struct* uc, uint32_t intno, void* self);
    static void hook_primask(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_watch(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_break(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_step(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_watch_insn(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static bool hook_watch_access(uc_struct* uc, int type, uint64_t addr, int size, int64_t value,
                                  void* self);
    void debug_stop(uint32_t addr, DebugStop s);
    void run_slices();
    static uint64_t mmio_read(uc_struct* uc, uint64_t off, unsigned size, void* base);
    static void mmio_write(uc_struct* uc, uint64_t off, unsigned size, uint64_t value, void* base);
    static bool reserved_system_address(uc_struct* uc, const MmioContext* c, uint32_t addr);

    void block(uint32_t addr, uint32_t size);
    const BlockInfo& decode_block(uint32_t addr, uint32_t size);
    Work executed_before(uint32_t addr) const;
    void check_return(uint32_t addr);
    void wait_hint();
    sim::Tick next_event() const;
    // Where a jump in time from now stops: the next event, or the deferred stream's next step.
    sim::Tick jump_bound() const;
    // The deferred stream's buffer (Scheduler::deferred_memory): stores there catch the stream up first.
    void watch_memory(sim::Scheduler::Span memory);
    static bool hook_stream_store(uc_struct* uc, int type, uint64_t addr, int size, int64_t value,
                                  void* self);
    void system_reset();
    void enter_exception(int exc);
    void exception_return(uint32_t exc_return);
    void hard_fault(const std::string& why);
    const uint8_t* host(uint32_t addr, uint32_t len) const { return memories_.host(addr, len); }
    uint8_t* host(uint32_t addr, uint32_t len) { return memories_.host(addr, len); }
    Work work() const { return Work{counters_.instructions, counters_.cycles}; }
    uint32_t reg(int r) const;
    void set_reg(int r, uint32_t v);
    std::string where(bool running) const;

    sim::Board board_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<sim::MemoryPort> memory_;
    std::array<MmioContext, 3> mmio_{};
    MmioContext system_memory_{};     // the device ID page: routed to the bus, which names what is read
    std::vector<sim::Model*> models_; // every model of the board, for the next event time
    std::size_t stream_hook_ = 0; // unicorn's hook on the stores to the deferred stream's buffer (0: none)
    sim::Scheduler::Span stream_memory_;

    // Per 2-byte step of flash: the translated block starting there.
    std::vector<BlockInfo> blocks_;
    BlockInfo scratch_block_; // a block outside flash (never expected: RAM holds no code)
    uint32_t block_addr_ = 0;
    Work block_start_;          // executed before the current block
    uint32_t taken_target_ = 0; // where the current block's conditional branch goes when taken
    uint16_t taken_extra_ = 0;  // and its further cycles then

    sim::Tick deadline_ = 0;
    Stop stop_ = Stop::None;
    uint32_t stop_value_ = 0;
    bool powered_ = false, locked_up_ = false;
    bool reset_requested_ = false;
    RunCounters counters_;
    uint64_t spi_bytes_ = 0;
    uint32_t armed_ret_ = 0; // return address of the innermost armed call (0: none)

    // Debugging. A stop inside a translated block leaves the rest of the block charged (time and
    // counts were added at its start): the block that resumes there is not charged again.
    struct WatchPoint {
        uint32_t addr, len;
        bool reads, writes;
        std::size_t hook; // unicorn's uc_hook
    };
    std::vector<std::pair<uint32_t, std::size_t>> breaks_;
    std::vector<WatchPoint> watch_points_;
    std::size_t watch_insn_hook_ = 0;
    DebugStop debug_stop_, watch_hit_;
    bool debugging_ = false;
    uint32_t pass_break_ = ~0u; // a breakpoint the first instruction of a resumed run passes
    int blocks_since_resume_ = 0;
    uint32_t prepaid_ = 0; // the address where a charged block was left (0: none)
    int step_calls_ = 0;
    bool stepping_ = false; // exceptions stay pending
};

} // namespace emu
