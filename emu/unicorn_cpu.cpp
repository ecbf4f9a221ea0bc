#include "emu/unicorn_cpu.h"
#include "emu/chip_memory.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emu/thumb_timing.h"
#include "sim/machine/peripheral_map.h"

namespace emu {

namespace {

using sim::Machine;
using sim::Tick;

std::string bus_fault_text(uint32_t addr) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bus fault: nothing answers at 0x%08X", addr);
    return buf;
}

constexpr uint32_t kExceptionCycles = 16; // stacking on entry, and again unstacking on return
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnThread = 0xFFFFFFF9u;
constexpr uint32_t kXpsrAlign = 1u << 9, kXpsrThumb = 1u << 24;

// Unicorn's exception numbers (its intr hook).
constexpr uint32_t kIntrSvc = 2, kIntrExceptionExit = 8;

// The peripheral windows of the chip (APB and AHB1 peripherals, the GPIO ports on AHB2, and the
// Cortex-M0 system control space), mapped in unicorn's 4 KB pages: a window that ends inside a page
// (AHB2) takes the whole page, and an access beyond the window's end reaches no model.
using sim::facts::kPeripheralWindows;
constexpr uint32_t unicorn_size(uint32_t size) {
    return (size + 0xFFFu) & ~0xFFFu;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("emu: ") + what + ": " + uc_strerror(e));
}

} // namespace

UnicornCpu::UnicornCpu(ChipImage image) : ChipCpu(std::move(image)), blocks_(kFlashSize / 2) {
    memory_ = std::make_unique<ChipMemory>(memories_.flash(), memories_.ram());

    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
    // Unicorn 2.0.1 keeps no dirty state for memory: every store to RAM takes its slow path, which
    // looks up the page's descriptor of translated code. Descriptors are allocated in groups of 1024
    // pages of its internal RAM space, so RAM placed a group away from the flash (where the code is)
    // has none, and its stores take the shorter way through that path (about half the cost). A
    // placeholder mapping between the two, removed at once, puts RAM there.
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, memories_.flash()),
          "flash");
    constexpr uint64_t kSpacer = 0x60000000u, kSpacerSize = 2u << 20; // unused on this chip
    check(uc_mem_map(uc_, kSpacer, kSpacerSize, UC_PROT_READ), "RAM placement");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, memories_.ram()), "RAM");
    check(uc_mem_unmap(uc_, kSpacer, kSpacerSize), "RAM placement");
    static_assert(std::size(kPeripheralWindows) == std::tuple_size_v<decltype(mmio_)>);
    for (std::size_t i = 0; i < std::size(kPeripheralWindows); ++i) {
        mmio_[i] = {this, kPeripheralWindows[i].base};
        check(uc_mmio_map(uc_, kPeripheralWindows[i].base, unicorn_size(kPeripheralWindows[i].size),
                          mmio_read, &mmio_[i], mmio_write, &mmio_[i]),
              "peripheral window");
    }
    // The system memory's last page (device ID, option bytes): no model answers there, so an access
    // stops the run naming the register, as on our core.
    constexpr uint32_t kSystemPage = 0x1FFFF000u;
    system_memory_ = {this, kSystemPage};
    check(uc_mmio_map(uc_, kSystemPage, 0x1000, mmio_read, &system_memory_, mmio_write, &system_memory_),
          "system memory");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "intr hook");

    // PRIMASK is mirrored to the board's interrupt controller by a hook on every instruction that can
    // change it (CPSID i, CPSIE i, MSR PRIMASK). The hooks sit at each place such an encoding occurs in
    // the code; one that is data or the second half of a wide instruction is never executed.
    for (uint32_t a = kFlashBase; a + 4 <= image_.text_end(); a += 2) {
        uint16_t hw, next;
        std::memcpy(&hw, memories_.flash() + (a - kFlashBase), 2);
        std::memcpy(&next, memories_.flash() + (a - kFlashBase) + 2, 2);
        const bool cps = hw == 0xB672u || hw == 0xB662u;
        const bool msr = (hw & 0xFFF0u) == 0xF380u && next == 0x8810u;
        if (cps || msr)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_primask), this, a, a),
                  "PRIMASK hook");
    }
}

UnicornCpu::~UnicornCpu() {
    if (uc_) uc_close(uc_);
}

// ---- memories and registers --------------------------------------------------------------------

uint32_t UnicornCpu::reg(int r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void UnicornCpu::set_reg(int r, uint32_t v) {
    uc_reg_write(uc_, r, &v);
}

uint32_t UnicornCpu::pc() const {
    return reg(UC_ARM_REG_PC);
}

bool UnicornCpu::primask() const {
    return reg(UC_ARM_REG_PRIMASK) & 1u;
}

std::string UnicornCpu::where(bool running) const {
    // While the code runs, unicorn's PC lags behind: name the block instead.
    return running ? image_.where(block_addr_, "block") : image_.where(pc());
}

// ---- power and run -------------------------------------------------------------------------------

void UnicornCpu::power_on() {
    if (powered_) sim::fatal("the ARM core is powered on once");
    powered_ = true;
    Machine& b = board_.machine();
    b.make_current();
    b.set_external_cpu(true);
    b.bus().set_memory(memory_.get());
    b.on_wait_hint = [this] { wait_hint(); };
    // A system reset request stops unicorn; the reset follows (system_reset).
    b.on_reset_request = [this] {
        reset_requested_ = true;
        uc_emu_stop(uc_);
    };
    b.system().set_primask(false);

    // Every model of the machine, for the time of the next event.
    models_ = b.scheduler().models();
    b.scheduler().on_deferred_memory = [this](sim::Scheduler::Span m) { watch_memory(m); };
    watch_memory(b.scheduler().deferred_memory());
    timing_.start(work());

    // Reset: the core takes its stack pointer and entry from the start of the vector table.
    set_reg(UC_ARM_REG_SP, read32(kFlashBase));
    set_reg(UC_ARM_REG_PC, read32(kFlashBase + 4) | 1u);
}

// SYSRESETREQ: the board as after a power-on reset (the panel and the keys as they are), and the core
// from the vector table again, in thread mode with PRIMASK clear. RAM keeps its contents.
void UnicornCpu::system_reset() {
    reset_requested_ = false;
    board_.system_reset();
    timing_.reset(work());
    locked_up_ = false;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
        set_reg(r, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    set_reg(UC_ARM_REG_SP, read32(kFlashBase));
    set_reg(UC_ARM_REG_PC, read32(kFlashBase + 4) | 1u);
    ++counters_.resets;
}

Tick UnicornCpu::next_event() const {
    Tick t = sim::kNever;
    for (const sim::Model* m : models_)
        t = std::min(t, m->next_event());
    return t;
}

Tick UnicornCpu::jump_bound() const {
    const sim::Scheduler& s = board_.machine().scheduler();
    return std::min(next_event(), s.deferred_step_after(s.now()));
}

// A store in a translated block comes after the block's cycles were added (UnicornCpu::block): the
// stream's steps up to that time read the buffer as it was before the store, as when each step was an
// event served at the block's start. Only a buffer in RAM: the code's stores reach nothing else.
// (Unicorn looks its memory hooks up at every store, in blocks translated before the hook too, so a
// hook set from inside a peripheral access takes effect at once; flushing its translations there, as
// the debugger's watchpoints do while the core stands, would crash it.)
void UnicornCpu::watch_memory(sim::Scheduler::Span m) {
    const bool in_ram = m.size && m.base >= kRamBase && m.base + m.size <= uint64_t{kRamBase} + kRamSize;
    if (!in_ram) m = {};
    if (m == stream_memory_) return;
    stream_memory_ = m;
    if (stream_hook_) {
        uc_hook_del(uc_, stream_hook_);
        stream_hook_ = 0;
    }
    if (m.size) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_stream_store), this,
                          m.base, m.base + m.size - 1),
              "stream store hook");
        stream_hook_ = h;
    }
}

bool UnicornCpu::hook_stream_store(uc_struct*, int, uint64_t, int, int64_t, void* self) {
    static_cast<UnicornCpu*>(self)->board_.machine().scheduler().catch_up();
    return true;
}

void UnicornCpu::run_to(Tick t) {
    if (!powered_) sim::fatal("run_to before power_on");
    deadline_ = t;
    sim::t_on_cpu = true;
    run_slices();
    sim::t_on_cpu = false;
    board_.machine().sync(); // the sync point: the same hooks as at the end of a host CPU run
}

void UnicornCpu::run_slices() {
    Machine& b = board_.machine();
    while (b.now() < deadline_) {
        if (reset_requested_) system_reset(); // (asked off the CPU: by a debugger's or the harness's write)
        if (locked_up_) {
            b.scheduler().elapse_to(deadline_); // the core has stopped; the peripherals go on
            break;
        }
        if (const int exc = b.system().exception_to_take()) {
            enter_exception(exc);
            continue;
        }
        stop_ = Stop::None;
        ++counters_.slices;
        const uc_err e = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, 0);
        if (reset_requested_) {
            system_reset();
            continue;
        }
        if (e != UC_ERR_OK) {
            hard_fault(uc_strerror(e));
            continue;
        }
        if (stop_ == Stop::Boundary)
            set_reg(UC_ARM_REG_PC, stop_value_ | 1u);
        else if (stop_ == Stop::ExceptionReturn)
            exception_return(stop_value_);
        else if (stop_ == Stop::Fault) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "exception %u of the instruction", stop_value_);
            hard_fault(buf);
        } else if (stop_ == Stop::BusFault)
            hard_fault(bus_fault_text(stop_value_));
        else if (stop_ == Stop::Debug)
            break; // a code hook stopped before an instruction: unicorn's PC is that instruction's
    }
}

CoreState UnicornCpu::core_state() const {
    return CoreState{locked_up_, timing_.exception(), pc(), primask()};
}

// ---- the block hook: time, exceptions, deadlines --------------------------------------------------

void UnicornCpu::hook_block(uc_struct*, uint64_t addr, uint32_t size, void* self) {
    static_cast<UnicornCpu*>(self)->block(static_cast<uint32_t>(addr), size);
}

void UnicornCpu::block(uint32_t addr, uint32_t size) {
    Machine& b = board_.machine();
    if (pass_break_ != ~0u && ++blocks_since_resume_ > 1) pass_break_ = ~0u;
    // The rest of a block the debugger stopped in: charged when the block was entered.
    if (addr == prepaid_) {
        prepaid_ = 0;
        return;
    }
    // The previous block's conditional branch was taken: its further cycles.
    if (taken_target_) {
        if (addr == taken_target_) {
            counters_.cycles += taken_extra_;
            b.scheduler().elapse_to(b.now() + Tick{taken_extra_} * b.cycle_ticks());
        }
        taken_target_ = 0;
    }
    // Between two blocks is between two instructions: stop for the deadline or a pending exception,
    // before the block runs.
    if (b.now() >= deadline_ || (!stepping_ && b.system().exception_to_take())) {
        // Unicorn's PC is not kept up to date across chained blocks: the run resumes from here.
        stop_ = Stop::Boundary;
        stop_value_ = addr;
        uc_emu_stop(uc_);
        return;
    }
    if (addr == armed_ret_) check_return(addr);
    const uint32_t slot = (addr - kFlashBase) >> 1;
    const BlockInfo& info =
        slot < blocks_.size() && blocks_[slot].size == size ? blocks_[slot] : decode_block(addr, size);
    block_addr_ = addr;
    block_start_ = {counters_.instructions, counters_.cycles};
    counters_.instructions += info.instructions;
    counters_.cycles += info.cycles;
    ++counters_.blocks;
    taken_target_ = info.taken_target;
    taken_extra_ = info.taken_extra;
    Tick t = b.now() + Tick{info.cycles} * b.cycle_ticks();
    if (info.idle) {
        // A loop of NOPs branching to itself changes nothing: run it until the next event at once.
        const Tick until = std::min(jump_bound(), deadline_);
        if (until > t) {
            counters_.waited += until - t;
            t = until;
        }
    }
    b.scheduler().elapse_to(t);
}

// Size, instruction count, cycles and idle-loop flag of a translated block, kept per flash address.
const UnicornCpu::BlockInfo& UnicornCpu::decode_block(uint32_t addr, uint32_t size) {
    BlockInfo info;
    info.size = static_cast<uint16_t>(size);
    uint32_t n = 0, cycles = 0;
    bool idle = size > 0;
    for (uint32_t off = 0; off < size;) {
        uint16_t hw;
        std::memcpy(&hw, host(addr + off, 2), 2);
        const ThumbTiming it = thumb_timing(addr + off, hw);
        const bool last = off + it.length >= size;
        // NOP (the hint, or `mov r8, r8` as the compiler writes it), or (last) an unconditional
        // branch back to the block's start.
        if (!last) {
            idle = idle && (hw == 0xBF00u || hw == 0x46C0u);
        } else {
            idle = idle && (hw & 0xF800u) == 0xE000u && it.target == addr;
            if (it.conditional) {
                info.taken_target = it.target;
                info.taken_extra = it.taken_extra;
            }
        }
        cycles += it.cycles;
        off += it.length;
        ++n;
    }
    if (n == 0) n = cycles = 1;
    info.instructions = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFFu));
    info.cycles = static_cast<uint16_t>(std::min<uint32_t>(cycles, 0xFFFFu));
    info.idle = idle;
    const uint32_t slot = (addr - kFlashBase) >> 1;
    BlockInfo& kept = slot < blocks_.size() ? blocks_[slot] : scratch_block_;
    kept = info;
    return kept;
}

// Instructions and cycles executed before the one at `addr` in the current block.
Work UnicornCpu::executed_before(uint32_t addr) const {
    Work w = block_start_;
    for (uint32_t a = block_addr_; a < addr;) {
        uint16_t hw;
        std::memcpy(&hw, host(a, 2), 2);
        const ThumbTiming it = thumb_timing(a, hw);
        a += it.length;
        w += Work{1, it.cycles};
    }
    return w;
}

// ---- polls ------------------------------------------------------------------------------------------

// A model found a flag that changes at a known time: jump there, but never past the next event (its
// interrupt is then taken at the next instruction boundary) nor past the deadline.
void UnicornCpu::wait_hint() {
    Machine& b = board_.machine();
    const Tick target = std::min({b.take_wait_hint(), jump_bound(), deadline_});
    if (target > b.now()) {
        ++counters_.wait_jumps;
        counters_.waited += target - b.now();
        b.scheduler().elapse_to(target);
    }
}

// ---- peripheral accesses --------------------------------------------------------------------------

// The system memory's page holds the device ID and the option bytes; the rest of it is reserved, where
// the chip answers with a bus fault. (Unicorn maps whole pages, so the fault is raised here: the
// instruction stops, and the HardFault is taken at once.)
bool UnicornCpu::reserved_system_address(uc_struct* uc, const MmioContext* c, uint32_t addr) {
    if (c != &c->cpu->system_memory_ || sim::chipmap::block_at(addr)) return false;
    c->cpu->stop_ = Stop::BusFault;
    c->cpu->stop_value_ = addr;
    uc_emu_stop(uc);
    return true;
}

uint64_t UnicornCpu::mmio_read(uc_struct* uc, uint64_t off, unsigned size, void* ctx) {
    const auto* c = static_cast<const MmioContext*>(ctx);
    const uint32_t addr = c->base + static_cast<uint32_t>(off);
    ++c->cpu->counters_.mmio;
    if (reserved_system_address(uc, c, addr)) return 0;
    if (addr & (size - 1u)) {
        char buf[112];
        std::snprintf(buf, sizeof buf, "unaligned %u-byte read of the peripheral register at 0x%08X (%s)",
                      size, addr, c->cpu->where(true).c_str());
        sim::fatal(buf);
    }
    if (size != 4) return c->cpu->board_.machine().bus().read_sized(addr, size);
    return c->cpu->board_.machine().bus().external_read32(addr);
}

void UnicornCpu::mmio_write(uc_struct* uc, uint64_t off, unsigned size, uint64_t value, void* ctx) {
    const auto* c = static_cast<const MmioContext*>(ctx);
    const uint32_t addr = c->base + static_cast<uint32_t>(off);
    ++c->cpu->counters_.mmio;
    if (reserved_system_address(uc, c, addr)) return;
    if (size == 4 && !(addr & 3u))
        return c->cpu->board_.machine().bus().external_write32(addr, static_cast<uint32_t>(value));
    if (size == 1) {
        if (addr == sim::facts::kSpi1Dr) ++c->cpu->spi_bytes_;
        return c->cpu->board_.machine().bus().external_write8(addr, static_cast<uint8_t>(value));
    }
    if (size == 2 && !(addr & 1u))
        return c->cpu->board_.machine().bus().write_sized(addr, size, static_cast<uint32_t>(value));
    char buf[112];
    std::snprintf(buf, sizeof buf, "unaligned %u-byte write of the peripheral register at 0x%08X (%s)", size,
                  addr, c->cpu->where(true).c_str());
    sim::fatal(buf);
}

// ---- PRIMASK -----------------------------------------------------------------------------------------

// Runs before the instruction: the board's mask changes one instruction early, which is invisible to
// it, since exceptions are only taken between blocks.
void UnicornCpu::hook_primask(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    uint16_t hw;
    std::memcpy(&hw, cpu->host(static_cast<uint32_t>(addr), 2), 2);
    bool masked;
    if (hw == 0xB672u)
        masked = true;
    else if (hw == 0xB662u)
        masked = false;
    else
        masked = cpu->reg(UC_ARM_REG_R0 + (hw & 0xFu)) & 1u; // MSR PRIMASK, Rn
    cpu->board_.machine().system().set_primask(masked);
}

// ---- exceptions ----------------------------------------------------------------------------------

void UnicornCpu::hook_intr(uc_struct* uc, uint32_t intno, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    if (intno == kIntrExceptionExit) {
        cpu->stop_ = Stop::ExceptionReturn;
        cpu->stop_value_ = cpu->pc() | 1u; // the EXC_RETURN value the handler branched to
    } else if (intno == kIntrSvc) {
        sim::fatal("emu: SVC (" + cpu->where(false) + "): supervisor calls are not modelled");
    } else {
        // An undefined instruction, a breakpoint without a debugger, a branch to ARM state, an
        // unaligned access: a HardFault on the Cortex-M0.
        cpu->stop_ = Stop::Fault;
        cpu->stop_value_ = intno;
    }
    uc_emu_stop(uc);
}

// Exception entry as the Cortex-M0 does it: eight words stacked on the main stack (R0-R3, R12, LR,
// return address, xPSR) on an 8-byte boundary (bit 9 of the stacked xPSR records the padding),
// LR = EXC_RETURN, IPSR = the exception number, PC from the vector table.
void UnicornCpu::enter_exception(int exc) {
    Machine& b = board_.machine();
    if (reg(UC_ARM_REG_CONTROL) & 2u)
        sim::fatal("emu: exception entry with the process stack selected is not modelled");
    const uint32_t sp = reg(UC_ARM_REG_SP);
    const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const uint32_t pad = sp & 4u;
    // In 64 bits: a stack pointer below 32 (or wrapped) must not wrap into a frame that looks valid.
    const int64_t frame64 = (int64_t{sp} - 32) & ~int64_t{4};
    const auto frame = static_cast<uint32_t>(frame64);
    const uint32_t words[8] = {reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1),
                               reg(UC_ARM_REG_R2),  reg(UC_ARM_REG_R3),
                               reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                               pc() & ~1u,          (xpsr & ~kXpsrAlign) | (pad ? kXpsrAlign : 0u)};
    if (frame64 < int64_t{kRamBase} || frame64 + 32 > int64_t{kRamBase} + kRamSize) {
        // The stacking faults; on the Cortex-M0 that escalates to HardFault, whose own stacking on the
        // same stack faults again: lock-up.
        std::fprintf(stderr,
                     "emu: exception %d cannot be stacked: the stack pointer 0x%08X leaves no room for its "
                     "frame in RAM (%s); the "
                     "core locks up\n",
                     exc, sp, where(false).c_str());
        locked_up_ = true;
        return;
    }
    b.scheduler().catch_up(); // (the frame may be stored into the stream's buffer)
    std::memcpy(host(frame, 32), words, 32);
    const uint32_t exc_return = timing_.depth() == 0 ? kExcReturnThread : kExcReturnHandler;
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF0000000u) | kXpsrThumb | static_cast<uint32_t>(exc));
    set_reg(UC_ARM_REG_PC, read32(kFlashBase + 4u * static_cast<uint32_t>(exc)) | 1u);

    timing_.exception_entered(exc, b.now(), work(), work(), frame); // entry cycles are not counted here
    b.system().exception_entered(exc);
    ++counters_.exceptions;
    b.scheduler().elapse_to(b.now() + kExceptionCycles * b.cycle_ticks());
}

void UnicornCpu::exception_return(uint32_t exc_return) {
    Machine& b = board_.machine();
    if (timing_.depth() == 0) return hard_fault("exception return in thread mode");
    const uint32_t given = timing_.depth() == 1 ? kExcReturnThread : kExcReturnHandler;
    if (exc_return != given) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "exception return with EXC_RETURN 0x%08X where 0x%08X was given",
                      exc_return, given);
        return hard_fault(buf);
    }
    const uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < kRamBase || uint64_t{sp} + 32u > uint64_t{kRamBase} + kRamSize)
        return hard_fault("exception return with the stack outside RAM");
    uint32_t w[8];
    std::memcpy(w, host(sp, 32), 32);
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    set_reg(UC_ARM_REG_SP, sp + 32u + ((w[7] & kXpsrAlign) ? 4u : 0u));
    set_reg(UC_ARM_REG_XPSR, w[7] & ~kXpsrAlign);
    set_reg(UC_ARM_REG_PC, w[6] | 1u);

    b.scheduler().catch_up();
    timing_.exception_leaving(work());
    b.system().exception_returned();
    b.scheduler().elapse_to(b.now() + kExceptionCycles * b.cycle_ticks());
    timing_.exception_returned(b.now(), work(), on_exception_return);
}

// A fault of the running code: HardFault, or lock-up when the HardFault (or NMI) handler faults itself.
void UnicornCpu::hard_fault(const std::string& why) {
    std::fprintf(stderr, "emu: hard fault: %s (%s, %.6f s virtual)\n", why.c_str(), where(false).c_str(),
                 sim::seconds(board_.machine().now()));
    if (timing_.active(sim::kExcHardFault) || timing_.active(sim::kExcNmi)) {
        std::fprintf(stderr, "emu: fault inside the fault handler: the core locks up\n");
        locked_up_ = true;
        return;
    }
    enter_exception(sim::kExcHardFault);
}

// ---- debugging -----------------------------------------------------------------------------------

namespace {
constexpr int kDebugRegs[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,     UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};
constexpr int kDebugPc = 15, kDebugXpsr = 16, kDebugPrimask = 19, kDebugControl = 20;
} // namespace

uint32_t UnicornCpu::debug_reg(int n) const {
    if (n < 0 || n >= static_cast<int>(std::size(kDebugRegs))) return 0;
    uint32_t v = reg(kDebugRegs[n]);
    if (n == kDebugPc) v &= ~1u;
    if (n == kDebugXpsr) v |= kXpsrThumb; // unicorn keeps the Thumb state apart
    return v;
}

bool UnicornCpu::set_debug_reg(int n, uint32_t v) {
    if (n < 0 || n >= static_cast<int>(std::size(kDebugRegs))) return false;
    if (n == kDebugControl && (v & ~3u)) return false;
    if (n == kDebugControl && (v & 2u)) return false; // the process stack is not modelled by this runner
    if (n == kDebugPc) {
        prepaid_ = 0; // the run resumes elsewhere: the block it was in is not resumed
        v |= 1u;
    }
    set_reg(kDebugRegs[n], v);
    if (n == kDebugPrimask) board_.machine().system().set_primask(v & 1u);
    return true;
}

bool UnicornCpu::debug_read(uint32_t addr, uint8_t* out, std::size_t len) const {
    const auto n = static_cast<uint32_t>(len);
    const bool in_ram = addr >= kRamBase && uint64_t{addr} + n <= uint64_t{kRamBase} + kRamSize;
    const bool in_flash = addr >= kFlashBase && uint64_t{addr} + n <= uint64_t{kFlashBase} + kFlashSize;
    if (!in_ram && !in_flash) return false;
    std::memcpy(out, host(addr, n), len);
    return true;
}

bool UnicornCpu::debug_write(uint32_t addr, const uint8_t* data, std::size_t len) {
    const auto n = static_cast<uint32_t>(len);
    const bool in_ram = addr >= kRamBase && uint64_t{addr} + n <= uint64_t{kRamBase} + kRamSize;
    const bool in_flash = addr >= kFlashBase && uint64_t{addr} + n <= uint64_t{kFlashBase} + kFlashSize;
    if (!in_ram && !in_flash) return false;
    std::memcpy(host(addr, n), data, len);
    if (in_flash) {
        // New code: unicorn translates it again, and the block table forgets the range.
        uc_ctl_remove_cache(uc_, addr, uint64_t{addr} + n);
        const uint32_t first = (addr - kFlashBase) >> 1, last = (addr + n - kFlashBase + 1) >> 1;
        // A block that starts before the range may run into it: forget every block up to its end.
        for (uint32_t i = 0; i < last && i < blocks_.size(); ++i)
            if (i >= first || i + (blocks_[i].size >> 1) > first) blocks_[i] = BlockInfo{};
    }
    return true;
}

void UnicornCpu::set_breakpoint(uint32_t addr, bool on) {
    addr &= ~1u;
    auto it = std::find_if(breaks_.begin(), breaks_.end(), [&](const auto& b) { return b.first == addr; });
    if (on == (it != breaks_.end())) return;
    if (on) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_break), this, addr, addr),
              "breakpoint");
        // Code hooks are compiled into translated blocks: the blocks holding the address are dropped.
        uc_ctl_remove_cache(uc_, addr, uint64_t{addr} + 2);
        breaks_.emplace_back(addr, h);
    } else {
        uc_hook_del(uc_, it->second);
        breaks_.erase(it);
    }
}

bool UnicornCpu::set_watchpoint(uint32_t addr, uint32_t len, bool reads, bool writes, bool on) {
    if (len == 0 || addr < kRamBase || uint64_t{addr} + len > uint64_t{kRamBase} + kRamSize) return false;
    auto it = std::find_if(watch_points_.begin(), watch_points_.end(), [&](const WatchPoint& w) {
        return w.addr == addr && w.len == len && w.reads == reads && w.writes == writes;
    });
    if (!on) {
        if (it == watch_points_.end()) return false;
        uc_hook_del(uc_, it->hook);
        watch_points_.erase(it);
    } else {
        const int types = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
        uc_hook h;
        check(uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(hook_watch_access), this, addr,
                          uint64_t{addr} + len - 1),
              "watchpoint");
        watch_points_.push_back(WatchPoint{addr, len, reads, writes, h});
    }
    // While any watchpoint is set, every instruction is hooked, to stop at the one after the access.
    if (watch_points_.empty() && watch_insn_hook_) {
        uc_hook_del(uc_, watch_insn_hook_);
        watch_insn_hook_ = 0;
    } else if (!watch_points_.empty() && !watch_insn_hook_) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_watch_insn), this, 1, 0),
              "watchpoint");
        watch_insn_hook_ = h;
    }
    uc_ctl_flush_tlb(uc_); // translated blocks hold the hooks they were translated with
    return true;
}

void UnicornCpu::clear_points() {
    while (!breaks_.empty())
        set_breakpoint(breaks_.back().first, false);
    while (!watch_points_.empty()) {
        const WatchPoint w = watch_points_.back();
        set_watchpoint(w.addr, w.len, w.reads, w.writes, false);
    }
    watch_hit_ = {};
}

void UnicornCpu::debug_stop(uint32_t addr, DebugStop s) {
    debug_stop_ = s;
    stop_ = Stop::Debug;
    prepaid_ = addr;
    uc_emu_stop(uc_);
}

void UnicornCpu::hook_break(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    const auto a = static_cast<uint32_t>(addr);
    if (!cpu->debugging_) return;
    if (a == cpu->pass_break_) {
        cpu->pass_break_ = ~0u;
        return;
    }
    cpu->debug_stop(a, DebugStop{DebugStop::Kind::Break, 0});
}

void UnicornCpu::hook_step(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    if (++cpu->step_calls_ < 2) return; // the first call is the stepped instruction itself
    cpu->debug_stop(static_cast<uint32_t>(addr), DebugStop{DebugStop::Kind::Stepped, 0});
}

bool UnicornCpu::hook_watch_access(uc_struct*, int type, uint64_t addr, int, int64_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    if (!cpu->debugging_ || cpu->watch_hit_.kind != DebugStop::Kind::None) return true;
    const bool write = type == UC_MEM_WRITE;
    const auto a = static_cast<uint32_t>(addr);
    for (const WatchPoint& w : cpu->watch_points_) {
        if (a - w.addr >= w.len || !(write ? w.writes : w.reads)) continue;
        const auto kind = w.reads && w.writes ? DebugStop::Kind::AccessWatch
                          : w.writes          ? DebugStop::Kind::Watch
                                              : DebugStop::Kind::ReadWatch;
        cpu->watch_hit_ = DebugStop{kind, a};
        break;
    }
    return true;
}

void UnicornCpu::hook_watch_insn(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    if (cpu->watch_hit_.kind == DebugStop::Kind::None) return;
    const DebugStop s = cpu->watch_hit_;
    cpu->watch_hit_ = {};
    cpu->debug_stop(static_cast<uint32_t>(addr), s);
}

DebugStop UnicornCpu::debug_run(Tick until, bool resuming) {
    if (!powered_) sim::fatal("debug_run before power_on");
    debug_stop_ = {};
    pass_break_ = resuming ? pc() & ~1u : ~0u;
    blocks_since_resume_ = 0;
    debugging_ = true;
    run_to(until);
    debugging_ = false;
    pass_break_ = ~0u;
    // An access in the last instruction before the deadline: reported now.
    if (debug_stop_.kind == DebugStop::Kind::None && watch_hit_.kind != DebugStop::Kind::None) {
        debug_stop_ = watch_hit_;
        watch_hit_ = {};
    }
    return debug_stop_;
}

DebugStop UnicornCpu::debug_step() {
    if (!powered_) sim::fatal("debug_step before power_on");
    Machine& b = board_.machine();
    sim::t_on_cpu = true;
    if (locked_up_) {
        b.scheduler().elapse_to(b.now() + b.cycle_ticks()); // a locked-up core executes nothing
    } else {
        // Interrupts stay pending during the step, as a probe masks them while it steps: the
        // instruction at the pc runs, and the next run takes them.
        stepping_ = true;
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_step), this, 1, 0), "step");
        uc_ctl_flush_tlb(uc_); // every block is translated again with the hook
        step_calls_ = 0;
        stop_ = Stop::None;
        deadline_ = b.now() + sim::kTicksPerSecond; // bounds an idle loop's jump
        ++counters_.slices;
        const uc_err e = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, 0);
        uc_hook_del(uc_, h);
        stepping_ = false;
        if (e != UC_ERR_OK) {
            hard_fault(uc_strerror(e));
        } else if (stop_ == Stop::Boundary) {
            set_reg(UC_ARM_REG_PC, stop_value_ | 1u);
        } else if (stop_ == Stop::ExceptionReturn) {
            exception_return(stop_value_);
        } else if (stop_ == Stop::Fault) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "exception %u of the instruction", stop_value_);
            hard_fault(buf);
        } else if (stop_ == Stop::BusFault) {
            hard_fault(bus_fault_text(stop_value_));
        }
        watch_hit_ = {}; // a step reports as a step
    }
    sim::t_on_cpu = false;
    b.sync();
    return DebugStop{DebugStop::Kind::Stepped, 0};
}

void UnicornCpu::debug_idle(Tick until) {
    if (!powered_) sim::fatal("debug_idle before power_on");
    Machine& b = board_.machine();
    sim::t_on_cpu = true;
    if (until > b.now()) b.scheduler().elapse_to(until);
    sim::t_on_cpu = false;
    b.sync();
}

bool UnicornCpu::debug_take_exception() {
    if (!powered_) sim::fatal("debug_take_exception before power_on");
    Machine& b = board_.machine();
    const int exc = locked_up_ ? 0 : b.system().exception_to_take();
    if (!exc) return false;
    sim::t_on_cpu = true;
    enter_exception(exc);
    sim::t_on_cpu = false;
    b.sync();
    return true;
}

// ---- measurement ---------------------------------------------------------------------------------

void UnicornCpu::hook_call_entry(uint32_t entry) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_watch), this, entry, entry),
          "call watch");
}

// At a watched function's entry (inside a block whose counts were added at its start).
void UnicornCpu::hook_watch(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* cpu = static_cast<UnicornCpu*>(self);
    const auto a = static_cast<uint32_t>(addr);
    const uint32_t ret = cpu->reg(UC_ARM_REG_LR) & ~1u;
    if (cpu->timing_.call_entry(a, ret, cpu->reg(UC_ARM_REG_SP), cpu->board_.machine().now(),
                                cpu->executed_before(a), cpu->spi_bytes_))
        cpu->armed_ret_ = cpu->timing_.innermost_return();
}

// The block at the innermost armed call's return address: the call is complete when the stack is
// back where it was at the entry.
void UnicornCpu::check_return(uint32_t addr) {
    if (timing_.call_return(addr, reg(UC_ARM_REG_SP), board_.machine().now(), work(), spi_bytes_))
        armed_ret_ = timing_.innermost_return();
}

namespace {

// The runner answers the interface itself; the debugger holds it through this handle.
class Forward final : public CoreDebug {
  public:
    explicit Forward(CoreDebug& d) : d_(d) {}
    uint32_t debug_reg(int n) const override { return d_.debug_reg(n); }
    bool set_debug_reg(int n, uint32_t v) override { return d_.set_debug_reg(n, v); }
    bool debug_read(uint32_t a, uint8_t* out, std::size_t len) const override {
        return d_.debug_read(a, out, len);
    }
    bool debug_write(uint32_t a, const uint8_t* data, std::size_t len) override {
        return d_.debug_write(a, data, len);
    }
    void set_breakpoint(uint32_t a, bool on) override { d_.set_breakpoint(a, on); }
    bool set_watchpoint(uint32_t a, uint32_t len, bool r, bool w, bool on) override {
        return d_.set_watchpoint(a, len, r, w, on);
    }
    void clear_points() override { d_.clear_points(); }
    DebugStop debug_run(sim::Tick until, bool resuming) override { return d_.debug_run(until, resuming); }
    DebugStop debug_step() override { return d_.debug_step(); }
    void debug_idle(sim::Tick until) override { d_.debug_idle(until); }
    bool debug_take_exception() override { return d_.debug_take_exception(); }

  private:
    CoreDebug& d_;
};

} // namespace

std::unique_ptr<CoreDebug> UnicornCpu::make_debug() {
    return std::make_unique<Forward>(*this);
}

} // namespace emu
