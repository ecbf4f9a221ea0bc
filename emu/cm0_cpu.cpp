#include "emu/cm0_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "emu/chip_memory.h"
#include "sim/board/board_facts.h"

namespace emu {

namespace {

using sim::Machine;
using sim::Tick;

constexpr uint32_t kSpi1Dr = sim::facts::kSpi1Dr, kFlashAcr = sim::facts::kFlashInterface.base;
constexpr unsigned kMaxFaultMessages = 20;

} // namespace

Cm0Cpu::Cm0Cpu(ChipImage image) : ChipCpu(std::move(image)) {
    memory_ = std::make_unique<ChipMemory>(memories_.flash(), memories_.ram());

    cm0::MemoryMap m;
    m.flash = memories_.flash();
    m.flash_base = kFlashBase;
    m.flash_size = kFlashSize;
    m.ram = memories_.ram();
    m.ram_base = kRamBase;
    m.ram_size = kRamSize;
    core_ = std::make_unique<cm0::Core>(m, static_cast<cm0::Bus&>(*this),
                                        static_cast<cm0::ExceptionController&>(*this));
    core_->on_fault = [this](cm0::FaultCause c, uint32_t pc, uint32_t addr, bool lockup) {
        report_fault(c, pc, addr, lockup);
    };
    core_->on_code_hook = [this](uint32_t pc) { code_hook(pc); };
    core_->on_exception_entry = [this](int, uint32_t frame) { timing_.set_frame(frame); };
    core_->on_watched_store = [this](uint64_t cycle) { watched_store(cycle); };
    core_->on_exception_return = [this](int) {
        timing_.exception_returned(tick_at(core_->cycles()), work(), on_exception_return);
    };
}

Cm0Cpu::~Cm0Cpu() = default;

void Cm0Cpu::report_fault(cm0::FaultCause cause, uint32_t pc, uint32_t addr, bool lockup) {
    char buf[256];
    if (lockup) {
        std::snprintf(
            buf, sizeof buf,
            "lock-up: %s%s (address 0x%08X, stack pointer 0x%08X), taking the HardFault for: %s; the core "
            "locks up",
            cm0::fault_text(cause),
            cause == cm0::FaultCause::StackingFault ? ": the exception frame cannot be stacked" : "", addr,
            core_->reg(cm0::Sp),
            core_->last_fault() != cm0::FaultCause::None && core_->last_fault() != cause
                ? cm0::fault_text(core_->last_fault())
                : (core_->ipsr() == sim::kExcHardFault ? "a fault in the HardFault handler"
                                                       : "taking an exception"));
    } else {
        std::snprintf(buf, sizeof buf, "HardFault: %s (address 0x%08X)", cm0::fault_text(cause), addr);
    }
    fault_message_ = buf;
    if (faults_reported_++ < kMaxFaultMessages)
        std::fprintf(stderr, "cm0: %s, %s, at %.6f s virtual\n", buf, where(pc).c_str(),
                     sim::seconds(board_.machine().now()));
}

// ---- power and run ---------------------------------------------------------------------------------

void Cm0Cpu::power_on() {
    if (powered_) sim::fatal("the ARM core is powered on once per process");
    powered_ = true;
    Machine& b = board_.machine();
    b.set_external_cpu(true);
    b.bus().set_memory(memory_.get());
    b.on_wait_hint = [this] { wait_hint(); };
    // A system reset request ends the slice at this instruction; the reset follows (system_reset).
    b.on_reset_request = [this] {
        reset_requested_ = true;
        core_->end_slice();
    };
    b.scheduler().on_deferred_memory = [this](sim::Scheduler::Span m) { watch_memory(m); };
    watch_memory(b.scheduler().deferred_memory());
    b.system().set_primask(false);
    core_->reset();
    set_base(b.now(), core_->cycles(), b.cycle_ticks());
    accesses_at_power_on_ = b.accesses();
    spi_bytes_not_core_ = board_.spi1.bytes_written();
    timing_.start(work());
}

uint64_t Cm0Cpu::cycle_of(Tick t) const {
    if (t == sim::kNever) return std::numeric_limits<uint64_t>::max();
    if (t <= base_tick_) return base_cycle_;
    if (ct_ == 1) return base_cycle_ + static_cast<uint64_t>(t - base_tick_); // 48 MHz: no division
    return base_cycle_ + static_cast<uint64_t>((t - base_tick_ + ct_ - 1) / ct_);
}

// The board at the core's cycle `cycle`: time moved there, the events due by then served.
inline void Cm0Cpu::sync(uint64_t cycle) {
    board_.machine().scheduler().elapse_to(tick_at(cycle));
}

// The earliest time the core must stop at: the next event (or a newly pending interrupt), or the
// deadline.
Tick Cm0Cpu::next_due() {
    sim::Scheduler& s = board_.machine().scheduler();
    s.update_due();
    return s.next_due();
}

Tick Cm0Cpu::jump_bound() {
    const sim::Scheduler& s = board_.machine().scheduler();
    return std::min(next_due(), s.deferred_step_after(s.now()));
}

// Only a buffer in RAM: the core's own stores are what the stream must see in time (a DMA reading flash
// reads what cannot change).
void Cm0Cpu::watch_memory(sim::Scheduler::Span m) {
    const bool in_ram = m.size && m.base >= kRamBase && m.base + m.size <= uint64_t{kRamBase} + kRamSize;
    core_->set_store_watch(in_ram ? static_cast<uint32_t>(m.base) : 0,
                           in_ram ? static_cast<uint32_t>(m.size) : 0);
}

// The stream's steps up to the store's time read the buffer as it was before the store.
void Cm0Cpu::watched_store(uint64_t cycle) {
    Machine& b = board_.machine();
    sync(cycle);
    b.scheduler().catch_up();
    if (b.scheduler().next_due() < limit_tick_) {
        limit_tick_ = b.scheduler().next_due();
        core_->lower_limit(cycle_of(limit_tick_));
    }
}

void Cm0Cpu::jump_to(Tick t) {
    Machine& b = board_.machine();
    if (t <= b.now()) return;
    counters_.waited += t - b.now();
    set_base(base_tick_ + (t - b.now()), base_cycle_, ct_);
    b.scheduler().elapse_to(t);
}

void Cm0Cpu::run_to(Tick t) {
    if (!powered_) sim::fatal("run_to before power_on");
    Machine& b = board_.machine();
    deadline_ = t;
    b.scheduler().set_deadline(t);
    sim::t_on_cpu = true;
    for (;;) {
        if (reset_requested_) system_reset(); // (asked off the CPU: by a debugger's or the harness's write)
        sync(core_->cycles());
        if (b.now() >= deadline_) break;
        if (core_->locked_up()) {
            // The core has stopped; the peripherals go on.
            jump_to(deadline_);
            break;
        }
        if (core_->halted()) break; // stopped for the debugger: time stands still until it resumes
        ++counters_.slices;
        limit_tick_ = next_due();
        const cm0::RunResult r = run_core(cycle_of(limit_tick_));
        if (reset_requested_) {
            system_reset();
            continue;
        }
        if (r == cm0::RunResult::Sleep) {
            // Nothing happens until the next event: go there at once.
            sync(core_->cycles());
            jump_to(next_due());
        }
    }
    sim::t_on_cpu = false;
    b.sync(); // the sync point: the same hooks as at the end of a host CPU run
}

// SYSRESETREQ: the board as after a power-on reset (the panel and the keys as they are), and the core
// from the vector table again. RAM keeps its contents, as on the chip.
void Cm0Cpu::system_reset() {
    reset_requested_ = false;
    sync(core_->cycles());
    Machine& b = board_.machine();
    board_.system_reset();
    timing_.reset(work());
    core_->reset();
    core_->set_flash_wait_states(0);
    set_base(b.now(), core_->cycles(), b.cycle_ticks());
    ++counters_.resets;
}

void Cm0Cpu::idle_to(Tick t) {
    Machine& b = board_.machine();
    sim::t_on_cpu = true;
    sync(core_->cycles());
    jump_to(t);
    sim::t_on_cpu = false;
    b.sync();
}

CoreState Cm0Cpu::core_state() const {
    return CoreState{core_->locked_up(), core_->ipsr(), core_->pc(), core_->primask()};
}

const RunCounters& Cm0Cpu::counters() const {
    counters_.instructions = core_->instructions();
    counters_.cycles = core_->cycles();
    counters_.exceptions = core_->exceptions_taken();
    counters_.mmio = board_.machine().accesses() - accesses_at_power_on_;
    return counters_;
}

// ---- the bus ---------------------------------------------------------------------------------------

// After a peripheral access: the clock may have changed (a rebase), a model may have scheduled an
// earlier event or made an interrupt pending (the core stops at the next boundary for it). A line
// raised or an exception pended makes the scheduler due at once (SystemBlock::update_due_for_irq),
// which the event check sees; what else can make an exception takeable (enabling, pending or
// re-prioritising one through the NVIC and SCB) is a write to the system control space.
inline void Cm0Cpu::after_access(uint32_t addr, uint64_t cycle, bool wrote) {
    Machine& b = board_.machine();
    if (wrote) {
        if (b.cycle_ticks() != ct_) set_base(tick_at(cycle), cycle, b.cycle_ticks());
        if (addr == kFlashAcr) core_->set_flash_wait_states(board_.flash.latency());
        if (sim::facts::kScs.holds(addr)) {
            const sim::SystemBlock& sys = b.system();
            if (sys.deliverable() && sys.exception_to_take()) core_->end_slice();
        }
    }
    if (b.scheduler().next_due() < limit_tick_) [[unlikely]] {
        // Something earlier than what the core runs to (never later: an early stop costs a slice only).
        limit_tick_ = b.scheduler().next_due();
        core_->lower_limit(cycle_of(limit_tick_));
    }
}

// The core's accesses, made while it runs (on the CPU): the board brought to the access's cycle, then
// the access through the page handlers (an address without a model is a bus fault; the time moved
// there stands, as the fault's entry comes later still). The access counts (Machine::accesses) are the
// core's peripheral accesses: the run counters take them from there.
//
// The core's cycles only move forward, and the board's time only through them (tick_at, with the time
// base shifted as the board jumps ahead): an access's time is never earlier than the board's.

bool Cm0Cpu::read_other(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    Machine& b = board_.machine();
    if (size != 4) [[unlikely]]
        return sized_access(addr, size, value, cycle, false);
    sync(cycle);
    uint32_t off;
    const sim::Bus::Page* p = b.bus().cpu_page(addr, off);
    if (!p) {
        sim::Bus::stop_if_chip_peripheral(addr); // a peripheral the board has no model of
        return false;                            // reserved: a bus fault, as on the chip
    }
    b.count_external_access();
    value = p->read(*p, off);
    after_access(addr, cycle, false);
    return true;
}

bool Cm0Cpu::write_other(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
    Machine& b = board_.machine();
    if (size == 2) [[unlikely]]
        return sized_access(addr, size, value, cycle, true);
    sync(cycle);
    uint32_t off;
    const sim::Bus::Page* p = b.bus().cpu_page(addr, off);
    if (!p) {
        sim::Bus::stop_if_chip_peripheral(addr);
        return false;
    }
    b.count_external_access();
    if (size == 1)
        p->write8(*p, value & 0xFFu, off);
    else
        p->write(*p, value, off);
    after_access(addr, cycle, true);
    return true;
}

// A byte or half-word access other than a byte store (which takes the page's write8): the model's own
// read_sized or write_sized says what it does.
bool Cm0Cpu::sized_access(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, bool write) {
    Machine& b = board_.machine();
    if (!b.bus().model_at(addr)) {
        sim::Bus::stop_if_chip_peripheral(addr); // a peripheral the board has no model of
        return false;                            // reserved: a bus fault, as on the chip
    }
    sync(cycle);
    if (write)
        b.bus().write_sized(addr, size, value);
    else
        value = b.bus().read_sized(addr, size);
    after_access(addr, cycle, write);
    return true;
}

// The debugger's write, while the core stands: as the harness's, no time charged.
bool Cm0Cpu::poke(uint32_t addr, unsigned size, uint32_t value, uint64_t) {
    sim::Bus& bus = board_.machine().bus();
    if (!bus.model_at(addr) || (size != 4 && size != 1)) return false;
    const bool on = sim::t_on_cpu;
    sim::t_on_cpu = false; // off the CPU the bus's accesses are pokes
    if (size == 4) {
        bus.write32(addr, value);
    } else {
        bus.write8(addr, static_cast<uint8_t>(value));
        if (addr == kSpi1Dr) ++spi_bytes_not_core_;
    }
    sim::t_on_cpu = on;
    return true;
}

bool Cm0Cpu::peek(uint32_t addr, unsigned size, uint32_t& value) {
    Machine& b = board_.machine();
    if (size != 4 || (addr & 3u) || !b.bus().model_at(addr)) return false;
    const bool on = sim::t_on_cpu;
    sim::t_on_cpu = false; // off the CPU the bus's accesses are peeks
    value = b.bus().read32(addr);
    sim::t_on_cpu = on;
    return true;
}

// A model found a flag that changes at a known time: jump there, but never past the next event (its
// interrupt is then taken at the next instruction boundary) nor past the deadline.
void Cm0Cpu::wait_hint() {
    Machine& b = board_.machine();
    const Tick target = std::min(b.take_wait_hint(), jump_bound());
    if (target > b.now()) {
        ++counters_.wait_jumps;
        jump_to(target);
        // The same ticks are fewer cycles away now.
        core_->lower_limit(cycle_of(limit_tick_));
    }
}

// ---- the interrupt controller: the board's NVIC ----------------------------------------------------

int Cm0Cpu::pending(uint64_t cycle) {
    sync(cycle);
    if (hold_interrupts_) return 0;
    return board_.machine().system().exception_to_take();
}

bool Cm0Cpu::wake(uint64_t cycle) {
    sync(cycle);
    return board_.machine().system().exception_unmasked() != 0;
}

int Cm0Cpu::priority(int exc) {
    if (exc == sim::kExcNmi) return -2;
    if (exc == sim::kExcHardFault) return -1;
    return board_.machine().system().priority(exc);
}

int Cm0Cpu::execution_priority() {
    const int a = board_.machine().system().active_exception();
    return a ? priority(a) : 4;
}

// Exception entry and return are points where deferred work catches up, as on the host CPU.
void Cm0Cpu::entered(int exc) {
    board_.machine().scheduler().catch_up();
    board_.machine().system().exception_entered(exc);
    const Work after = work();
    timing_.exception_entered(exc, tick_at(core_->entry_start()),
                              Work{after.instructions, core_->entry_start()}, after);
}

void Cm0Cpu::returned(int) {
    board_.machine().scheduler().catch_up();
    returning_at_ = core_->instructions();
    timing_.exception_leaving(work());
    board_.machine().system().exception_returned();
}

void Cm0Cpu::primask_changed(bool masked) {
    board_.machine().system().set_primask(masked);
}

// ---- measurement -----------------------------------------------------------------------------------

// At a watched function's entry: arm its return. At an armed return address: the call is complete
// when the stack is back where it was at the entry.
void Cm0Cpu::code_hook(uint32_t pc) {
    const uint32_t sp = core_->reg(cm0::Sp);
    const Tick now = tick_at(core_->cycles());
    if (timing_.call_return(pc, sp, now, work(), spi_bytes()) && !timing_.watched(pc))
        core_->set_code_hook(pc, false);
    const uint32_t ret = core_->reg(cm0::Lr) & ~1u;
    if (timing_.call_entry(pc, ret, sp, now, work(), spi_bytes())) core_->set_code_hook(ret, true);
}

} // namespace emu
