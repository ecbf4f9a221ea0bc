#include "emu/cm0_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "emu/chip_memory.h"
#include "sim/board/board_facts.h"
#include "sim/models/gpio.h"
#include "sim/models/spi.h"

namespace emu {

namespace {

using sim::Machine;
using sim::Tick;

constexpr uint32_t kSpi1Dr = sim::facts::kSpi1Dr, kFlashAcr = sim::facts::kFlashInterface.base;
constexpr unsigned kMaxFaultMessages = 20;

} // namespace

void ChipCpu::load_memories(const ElfImage& elf, const std::string& elf_path, uint8_t* flash, uint8_t* ram) {
    std::memset(flash, 0xFF, kFlashSize);
    for (uint32_t i = 0; i < kRamSize; i += 4)
        std::memcpy(ram + i, &kRamPaint, 4);
    for (const ElfSegment& s : elf.segments()) {
        if (s.bytes.empty()) continue;
        if (s.paddr < kFlashBase || s.paddr - kFlashBase + uint64_t{s.bytes.size()} > kFlashSize)
            throw std::runtime_error(elf_path + ": a segment lies outside the chip's flash");
        std::memcpy(flash + (s.paddr - kFlashBase), s.bytes.data(), s.bytes.size());
    }
}

uint32_t ChipCpu::heap_used() const {
    if (!heap_top_var_) return 0;
    const uint32_t top = read32(heap_top_var_);
    return top ? top - heap_start_ : 0;
}

uint32_t ChipCpu::stack_peak() const {
    // The heap grows up from `end`, the stack down from the top of RAM: the lowest word above the
    // heap that is no longer painted is the deepest the stack has reached.
    if (!stack_top_ || !heap_start_) return 0;
    uint32_t a = heap_start_ + heap_used();
    a = (a + 3u) & ~3u;
    while (a < stack_top_ && read32(a) == kRamPaint)
        a += 4;
    return stack_top_ - a;
}

Cm0Cpu::Cm0Cpu(const std::string& elf_path)
    : elf_(ElfImage::load(elf_path)), flash_(new uint8_t[kFlashSize]), ram_(new uint8_t[kRamSize]) {
    load_memories(elf_, elf_path, flash_.get(), ram_.get());
    memory_ = std::make_unique<ChipMemory>(flash_.get(), ram_.get());

    cm0::MemoryMap m;
    m.flash = flash_.get();
    m.flash_base = kFlashBase;
    m.flash_size = kFlashSize;
    m.ram = ram_.get();
    m.ram_base = kRamBase;
    m.ram_size = kRamSize;
    core_ = std::make_unique<cm0::Core>(m, static_cast<cm0::Bus&>(*this),
                                        static_cast<cm0::ExceptionController&>(*this));
    core_->on_fault = [this](cm0::FaultCause c, uint32_t pc, uint32_t addr, bool lockup) {
        report_fault(c, pc, addr, lockup);
    };
    core_->on_code_hook = [this](uint32_t pc) { code_hook(pc); };
    core_->on_exception_entry = [this](int, uint32_t frame) {
        if (!frames_.empty() && frame) frames_.back().frame = frame;
    };
    core_->on_exception_return = [this](int exc) {
        if (frames_.empty()) return;
        const Frame f = frames_.back();
        frames_.pop_back();
        if (!on_exception_return) return;
        ExceptionRecord r;
        r.exc = exc;
        r.start = f.start;
        r.ticks = tick_at(core_->cycles()) - f.start;
        const Work own = returned_own_ - f.own_before;
        r.own = own.instructions;
        r.own_cycles = own.cycles;
        r.instructions = core_->instructions() - f.instructions;
        r.frame = f.frame;
        on_exception_return(r);
    };

    // The firmware's own symbols, where the image has them (a hand-made image may not).
    auto range = [&](std::string_view name) {
        if (auto s = elf_.find(name)) return Range{s->value, s->value + std::max<uint32_t>(s->size, 2)};
        return Range{};
    };
    error_handler_ = range("Error_Handler");
    default_handler_ = range("Default_Handler");
    auto addr = [&](std::string_view name) {
        auto s = elf_.find(name);
        return s ? s->value : 0u;
    };
    // The settings where the image has them all, with the sizes the list gives.
    have_settings_ = true;
    for (std::size_t i = 0; i < settings_at_.size(); ++i) {
        const auto s = elf_.find(sim::kSettings[i].name);
        have_settings_ = have_settings_ && s && s->size == sim::kSettings[i].size;
        settings_at_[i] = s ? s->value : 0u;
    }
    dac_buffer_at_ = addr("DualSine12bit");
    have_settings_ = have_settings_ && dac_buffer_at_;
    heap_start_ = addr("end");
    stack_top_ = addr("_estack");
    heap_top_var_ = addr("_ZZ5_sbrkE8heap_top");
}

Cm0Cpu::~Cm0Cpu() = default;

// ---- memories ------------------------------------------------------------------------------------

const uint8_t* Cm0Cpu::host(uint32_t addr, uint32_t len) const {
    if (addr >= kRamBase && uint64_t{addr} + len <= uint64_t{kRamBase} + kRamSize)
        return ram_.get() + (addr - kRamBase);
    if (addr >= kFlashBase && uint64_t{addr} + len <= uint64_t{kFlashBase} + kFlashSize)
        return flash_.get() + (addr - kFlashBase);
    char buf[80];
    std::snprintf(buf, sizeof buf, "emu: address 0x%08X is neither RAM nor flash", addr);
    throw std::out_of_range(buf);
}

uint32_t Cm0Cpu::read32(uint32_t addr) const {
    uint32_t v;
    std::memcpy(&v, host(addr, 4), 4);
    return v;
}

uint8_t Cm0Cpu::read8(uint32_t addr) const {
    return *host(addr, 1);
}

std::string Cm0Cpu::where(uint32_t pc) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "pc 0x%08X", pc);
    std::string s = buf;
    if (const ElfSymbol* f = elf_.function_at(pc))
        s += " in " + (f->demangled.empty() ? f->name : f->demangled);
    return s;
}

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
    b.system().set_primask(false);
    core_->reset();
    set_base(b.now(), core_->cycles(), b.cycle_ticks());
    accesses_at_power_on_ = b.accesses();
    spi_bytes_not_core_ = board_.spi1.bytes_written();
    last_ = Work{core_->instructions(), core_->cycles()};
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
    frames_.clear();
    armed_.clear();
    core_->reset();
    core_->set_flash_wait_states(0);
    set_base(b.now(), core_->cycles(), b.cycle_ticks());
    ++counters_.resets;
}

bool Cm0Cpu::fatal_stop() const {
    if (core_->locked_up()) return true;
    const int exc = core_->ipsr();
    if (exc == sim::kExcHardFault || exc == sim::kExcNmi) return true;
    const uint32_t p = core_->pc();
    if (default_handler_.holds(p)) return true;
    return core_->primask() && error_handler_.holds(p);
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
//
// After an access a model may have scheduled an earlier event than the one the core runs to (never a
// later one: an early stop costs a slice only).
inline bool Cm0Cpu::hot_done() {
    const Tick due = board_.machine().scheduler().next_due();
    if (due < limit_tick_) [[unlikely]] {
        limit_tick_ = due;
        core_->lower_limit(cycle_of(limit_tick_));
    }
    return true;
}

bool Cm0Cpu::status_slow(uint32_t& value) {
    Machine& b = board_.machine();
    sim::Spi& spi = *static_cast<sim::Spi*>(b.bus().chip_hot().spi);
    Tick txe_time;
    if (spi.chip_txe_wait(b, value, txe_time)) {
        // A wait for room in the FIFO: the jump the model's hint asks for (wait_hint), made here.
        const Tick target = std::min(txe_time, next_due());
        if (target > b.now()) {
            ++counters_.wait_jumps;
            jump_to(target);
            core_->lower_limit(cycle_of(limit_tick_));
        }
        if (b.now() == txe_time) spi.txe_reached();
    } else {
        value = spi.status_slow();
    }
    return hot_done();
}

bool Cm0Cpu::write_dr_slow(uint8_t value) {
    Machine& b = board_.machine();
    static_cast<sim::Spi*>(b.bus().chip_hot().spi)->write_dr(value, b.now());
    return hot_done();
}

bool Cm0Cpu::write_bsrr_slow(uint32_t value) {
    static_cast<sim::Gpio*>(board_.machine().bus().chip_hot().gpio)->write_bsrr(value);
    return hot_done();
}

bool Cm0Cpu::read_other(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
    Machine& b = board_.machine();
    if (size != 4) [[unlikely]]
        return sized_access(addr, size, value, cycle, false);
    sync(cycle);
    uint32_t off;
    const sim::Bus::Page* p = b.bus().cpu_page(addr, off);
    if (!p) return false;
    b.bus().count_cpu_access();
    // The panel link's data path straight to its model, as the register proxy's (sim/cpu.cpp).
    if (p->hot == sim::DirectModel::Spi && off == sim::Spi::kSrOffset) [[likely]]
        value = static_cast<sim::Spi*>(p->model)->cpu_status(b);
    else if (p->hot == sim::DirectModel::Gpio && off == sim::Gpio::kOdrOffset) [[likely]]
        value = static_cast<sim::Gpio*>(p->model)->odr();
    else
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
    if (!p) return false;
    b.bus().count_cpu_access();
    if (size == 1) [[likely]] {
        if (p->hot == sim::DirectModel::Spi && off == sim::Spi::kDrOffset) [[likely]]
            static_cast<sim::Spi*>(p->model)->write_dr(static_cast<uint8_t>(value), b.now());
        else
            p->write8(*p, value & 0xFFu, off);
    } else if (p->hot == sim::DirectModel::Gpio && off == sim::Gpio::kBsrrOffset) [[likely]] {
        static_cast<sim::Gpio*>(p->model)->write_bsrr(value);
    } else {
        p->write(*p, value, off);
    }
    after_access(addr, cycle, true);
    return true;
}

// A byte or half-word access other than a byte store (which takes the page's write8): the model's own
// read_sized or write_sized says what it does.
bool Cm0Cpu::sized_access(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle, bool write) {
    Machine& b = board_.machine();
    if (!b.bus().model_at(addr)) return false;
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
    const Tick target = std::min(b.take_wait_hint(), next_due());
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
    const sim::SystemBlock& s = board_.machine().system();
    for (uint32_t p = s.pending_irqs(); p; p &= p - 1)
        if (s.irq_enabled(__builtin_ctz(p))) return true;
    return s.exception_to_take() != 0;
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

// The instructions and cycles since the last depth change belong to the depth that ran them.
void Cm0Cpu::account() {
    const Work now{core_->instructions(), core_->cycles()};
    own_[std::min(frames_.size(), own_.size() - 1)] += now - last_;
    last_ = now;
}

Cm0Cpu::Work Cm0Cpu::own_now(std::size_t depth) const {
    Work w = own_[std::min(depth, own_.size() - 1)];
    if (depth == frames_.size()) w += Work{core_->instructions(), core_->cycles()} - last_;
    return w;
}

void Cm0Cpu::entered(int exc) {
    account();
    board_.machine().system().exception_entered(exc);
    const uint64_t start = core_->entry_start();
    frames_.push_back(Frame{exc, tick_at(start), core_->instructions(), own_now(frames_.size() + 1), 0});
}

void Cm0Cpu::returned(int) {
    account();
    returned_own_ = own_now(frames_.size());
    board_.machine().system().exception_returned();
}

void Cm0Cpu::primask_changed(bool masked) {
    board_.machine().system().set_primask(masked);
}

// ---- measurement -----------------------------------------------------------------------------------

void Cm0Cpu::watch_calls(std::string_view function, std::function<void(const CallRecord&)> done) {
    const ElfSymbol s = elf_.require(function);
    if (!s.function) throw std::runtime_error("emu: " + std::string(function) + " is not a function");
    watches_.push_back(Watch{s.value & ~1u, std::move(done)});
    core_->set_code_hook(s.value, true);
}

// At a watched function's entry: arm its return. At an armed return address: the call is complete
// when the stack is back where it was at the entry.
void Cm0Cpu::code_hook(uint32_t pc) {
    if (!armed_.empty() && armed_.back().ret == pc && core_->reg(cm0::Sp) == armed_.back().sp) {
        Armed m = armed_.back();
        armed_.pop_back();
        if (std::none_of(armed_.begin(), armed_.end(), [&](const Armed& a) { return a.ret == pc; }) &&
            std::none_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.entry == pc; }))
            core_->set_code_hook(pc, false);
        CallRecord r = m.rec;
        r.ticks = tick_at(core_->cycles()) - r.start;
        r.instructions = core_->instructions() - r.instructions;
        const Work own = own_now(static_cast<std::size_t>(r.depth)) - m.own_before;
        r.own = own.instructions;
        r.own_cycles = own.cycles;
        r.spi_bytes = spi_bytes() - r.spi_bytes;
        if (watches_[m.watch].done) watches_[m.watch].done(r);
    }
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i].entry != pc) continue;
        Armed m;
        m.watch = i;
        m.ret = core_->reg(cm0::Lr) & ~1u;
        m.sp = core_->reg(cm0::Sp);
        m.rec.sp = m.sp;
        m.rec.start = tick_at(core_->cycles());
        m.rec.instructions = core_->instructions();
        m.rec.spi_bytes = spi_bytes();
        m.rec.depth = static_cast<int>(frames_.size());
        m.own_before = own_now(frames_.size());
        armed_.push_back(m);
        core_->set_code_hook(m.ret, true);
    }
}

// ---- firmware state --------------------------------------------------------------------------------

sim::FirmwareSettings Cm0Cpu::settings() const {
    sim::FirmwareSettings s;
    if (!have_settings_) return s;
    for (std::size_t i = 0; i < settings_at_.size(); ++i)
        sim::kSettings[i].set(s, host(settings_at_[i], static_cast<uint32_t>(sim::kSettings[i].size)));
    return s;
}

sim::DacBuffer Cm0Cpu::dac_buffer() const {
    sim::DacBuffer d{};
    if (have_settings_) std::memcpy(d.data(), host(dac_buffer_at_, sizeof d), sizeof d);
    return d;
}

} // namespace emu
