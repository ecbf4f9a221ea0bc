#include "app/chip_debug.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>

#include "app/quote.h"
#include "app/step_runner.h"
#include "app/script.h"
#include "sim/board/board.h"

namespace emu {

namespace {

using sim::Tick;

constexpr int kSigAbrt = 6, kSigSegv = 11;
constexpr Tick kStepGap = sim::kTicksPerSecond / 1000;

bool in_ram(uint32_t a) {
    return a - kRamBase < kRamSize;
}
bool in_flash(uint32_t a) {
    return a - kFlashBase < kFlashSize;
}

std::string lower(std::string_view s) {
    std::string l(s);
    for (char& c : l)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

constexpr const char* kHelp =
    "monitor commands (keys: MENU1 MENU2 R L EN; files below --out, as the steps write them):\n"
    "  press KEY [D]          hold KEY for D (default 100ms) once the core runs\n"
    "  down KEY, up KEY       press or release KEY once the core runs, and keep it so\n"
    "  screenshot F.png       the panel as it is now\n"
    "  snapshot F.json        settings, measured outputs and panel text, now (as the step)\n"
    "  time                   the virtual time\n"
    "  stats                  instructions, cycles, exceptions, peripheral accesses\n"
    "  reset [halt|init|run]  power on again (flash as the debugger left it); halt and init (and\n"
    "                         plain reset) wait at the reset vector, run lets the core run\n"
    "  halt, resume           stop the core / let it run without gdb waiting (continue then waits)\n"
    "  mdw|mdh|mdb ADDR [N]   show N words, halfwords or bytes as the debugger reads them\n"
    "  mww|mwh|mwb ADDR V [N] write V to N words, halfwords or bytes\n"
    "  reg [NAME]             the core's registers, or one\n"
    "  status (or none)       running, halted, or which fatal stop the firmware is in\n"
    "  help                   this list\n";

constexpr const char* kSeeHelp = " (monitor help lists the commands)\n";

// User input quoted in a message, as the front end quotes it (escaped, cut to a readable length).
std::string shown(std::string_view s) {
    return sim::app::quote_input(s, '\'');
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> w;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t b = text.find_first_not_of(" \t", i);
        if (b == std::string_view::npos) break;
        const std::size_t e = std::min(text.find_first_of(" \t", b), text.size());
        w.emplace_back(text.substr(b, e - b));
        i = e;
    }
    return w;
}

std::optional<uint32_t> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-') return std::nullopt;
    return static_cast<uint32_t>(v);
}

constexpr const char* kRegNames[gdb::kRegisterCount] = {
    "r0",  "r1",  "r2", "r3", "r4", "r5",   "r6",  "r7",  "r8",      "r9",     "r10",
    "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};

} // namespace

namespace {
std::unique_ptr<CoreDebug> debug_of(ChipCpu& cpu) {
    auto d = cpu.make_debug();
    if (!d)
        throw std::runtime_error(std::string("--gdb: the ") + cpu.core_name() +
                                 " core has no debug interface");
    return d;
}
} // namespace

DebuggedCpu::DebuggedCpu(ChipCpu& cpu, DebugOptions options)
    : cpu_(&cpu), debug_(debug_of(cpu)), options_(std::move(options)) {
    gdb::Server::Options so;
    so.program = options_.program;
    so.after_detach = [this] {
        return std::string(steps_done_ ? "no steps are left: the run ends"
                                       : "the run goes on to the end of its steps, and the next debugger "
                                         "may attach meanwhile");
    };
    server_ = std::make_unique<gdb::Server>(options_.where, static_cast<gdb::Target&>(*this), so);
}

DebuggedCpu::~DebuggedCpu() = default;

void DebuggedCpu::power_on() {
    cpu_->power_on(); // the core is at the reset vector; nothing runs until the debugger continues
}

uint64_t DebuggedCpu::now() const {
    return CpuBackend::now();
}

void DebuggedCpu::run_to(Tick t) {
    const bool reached = server_->run_until(t, budget_);
    if (!reached && server_->state() == gdb::Server::State::Killed) throw DebuggerKilled();
}

void DebuggedCpu::run_on(const std::function<bool()>& stop) {
    steps_done_ = true;
    while (server_->attached() && !(stop && stop()))
        run_to(now() + sim::kTicksPerSecond);
}

// ---- keys ------------------------------------------------------------------------------------------

void DebuggedCpu::queue_key(sim::Key k, bool down, Tick gap) {
    const Tick at = std::max(now(), queue_end_) + gap;
    edges_.push_back(Edge{at, k, down});
    queue_end_ = at;
}

void DebuggedCpu::apply_due_keys() {
    while (!edges_.empty() && edges_.front().at <= now()) {
        const Edge e = edges_.front();
        edges_.pop_front();
        if (e.down)
            board().key_down(e.key);
        else
            board().key_up(e.key);
    }
}

void DebuggedCpu::user_key(sim::Key k, bool down) {
    using Clock = std::chrono::steady_clock;
    if (!halted() && edges_.empty()) {
        CpuBackend::user_key(k, down);
        return;
    }
    // Made while halted: kept, at the wall-clock spacing the user gave them, for when the core runs.
    Tick gap = 0;
    const auto t = Clock::now();
    if (halted() && !edges_.empty() && last_halted_key_ != Clock::time_point{})
        gap = static_cast<Tick>(std::min(10.0, std::chrono::duration<double>(t - last_halted_key_).count()) *
                                static_cast<double>(sim::kTicksPerSecond));
    last_halted_key_ = t;
    queue_key(k, down, gap);
}

// ---- memory ----------------------------------------------------------------------------------------

std::size_t DebuggedCpu::read_memory(uint32_t addr, uint8_t* out, std::size_t len) {
    std::size_t n = 0;
    while (n < len) {
        const uint32_t a = addr + static_cast<uint32_t>(n);
        if (in_ram(a) || in_flash(a)) {
            if (!debug_->debug_read(a, out + n, 1)) break;
            ++n;
            continue;
        }
        // A peripheral register: the word that holds the byte, read without side effects.
        uint32_t word;
        if (!board().machine().bus().debug_read32(a & ~3u, word)) break;
        for (uint32_t b = a & 3u; b < 4 && n < len; ++b)
            out[n++] = static_cast<uint8_t>(word >> (8 * b));
    }
    return n;
}

bool DebuggedCpu::write_memory(uint32_t addr, const uint8_t* data, std::size_t len) {
    std::size_t n = 0;
    while (n < len) {
        const uint32_t a = addr + static_cast<uint32_t>(n);
        if (in_ram(a) || in_flash(a)) {
            // To the end of the range or of this memory, whichever comes first.
            const uint32_t end = in_ram(a) ? kRamBase + kRamSize : kFlashBase + kFlashSize;
            const std::size_t part = std::min<std::size_t>(len - n, end - a);
            if (!debug_->debug_write(a, data + n, part)) return false;
            n += part;
            continue;
        }
        // A peripheral register: a bus write of the word, or of a halfword or byte where the chip's
        // peripheral takes them (the rest of the word as the debugger reads it).
        sim::Bus& bus = board().machine().bus();
        if (!(a & 3u) && len - n >= 4) {
            uint32_t word = 0;
            for (int b = 0; b < 4; ++b)
                word |= uint32_t{data[n + static_cast<std::size_t>(b)]} << (8 * b);
            if (!bus.debug_write32(a, word)) return false;
            n += 4;
            continue;
        }
        const unsigned size = !(a & 1u) && len - n >= 2 ? 2 : 1;
        const uint32_t part = size == 2 ? uint32_t{data[n]} | uint32_t{data[n + 1]} << 8 : data[n];
        if (!bus.debug_write_part(a, part, size)) return false;
        n += size;
    }
    return true;
}

// ---- points ----------------------------------------------------------------------------------------

bool DebuggedCpu::insert_point(gdb::PointKind kind, uint32_t addr, uint32_t len) {
    const bool is_break = kind == gdb::PointKind::Software || kind == gdb::PointKind::Hardware;
    const Point p{is_break ? gdb::PointKind::Hardware : kind, is_break ? addr & ~1u : addr,
                  is_break ? 0 : len};
    if (std::find(points_.begin(), points_.end(), p) != points_.end()) return true; // gdb inserts again
    if (options_.point_limits) {
        // The breakpoint unit serves software and hardware breakpoints alike (flash is never patched);
        // each watchpoint takes one of the data watchpoint unit's comparators.
        const auto used = std::count_if(points_.begin(), points_.end(), [&](const Point& q) {
            return (q.kind == gdb::PointKind::Hardware) == is_break;
        });
        if (used >= (is_break ? kBreakpointUnits : kWatchpointUnits)) return false;
    }
    bool ok = false;
    switch (kind) {
    case gdb::PointKind::Software:
    case gdb::PointKind::Hardware:
        if ((len != 2 && len != 4) || !(in_flash(addr) || in_ram(addr))) return false;
        debug_->set_breakpoint(addr, true);
        ok = true;
        break;
    case gdb::PointKind::Write:
        ok = debug_->set_watchpoint(addr, len, false, true, true);
        break;
    case gdb::PointKind::Read:
        ok = debug_->set_watchpoint(addr, len, true, false, true);
        break;
    case gdb::PointKind::Access:
        ok = debug_->set_watchpoint(addr, len, true, true, true);
        break;
    }
    if (ok) points_.push_back(p);
    return ok;
}

bool DebuggedCpu::remove_point(gdb::PointKind kind, uint32_t addr, uint32_t len) {
    const bool is_break = kind == gdb::PointKind::Software || kind == gdb::PointKind::Hardware;
    const Point p{is_break ? gdb::PointKind::Hardware : kind, is_break ? addr & ~1u : addr,
                  is_break ? 0 : len};
    const auto it = std::find(points_.begin(), points_.end(), p);
    if (it != points_.end()) points_.erase(it);
    switch (kind) {
    case gdb::PointKind::Software:
    case gdb::PointKind::Hardware:
        debug_->set_breakpoint(addr, false);
        return true;
    case gdb::PointKind::Write:
        return debug_->set_watchpoint(addr, len, false, true, false);
    case gdb::PointKind::Read:
        return debug_->set_watchpoint(addr, len, true, false, false);
    case gdb::PointKind::Access:
        return debug_->set_watchpoint(addr, len, true, true, false);
    }
    return false;
}

void DebuggedCpu::clear_points() {
    debug_->clear_points();
    points_.clear();
}

// ---- running ---------------------------------------------------------------------------------------

std::string DebuggedCpu::fatal_why(int& signal) const {
    signal = kSigSegv;
    if (cpu_->locked_up()) return "lock-up (a fault while handling a fault, or no stack to take one on)";
    const ElfSymbol* f = cpu_->image().function_at(cpu_->pc());
    const std::string name = f ? (f->demangled.empty() ? f->name : f->demangled) : "";
    if (name == "HardFault_Handler") return "HardFault (HardFault_Handler)";
    if (name == "NMI_Handler") return "NMI (NMI_Handler)";
    if (name == "Default_Handler") return "an interrupt without a handler of its own (Default_Handler)";
    signal = kSigAbrt;
    return "Error_Handler with interrupts masked (the firmware's fatal stop)";
}

gdb::Stop DebuggedCpu::run(uint64_t until, bool resuming) {
    if (!cpu_->fatal_stop()) fatal_reported_ = false;
    bool first = resuming;
    while (now() < until) {
        apply_due_keys();
        Tick to = until;
        if (!edges_.empty()) to = std::min<Tick>(to, edges_.front().at);
        const DebugStop s = debug_->debug_run(to, std::exchange(first, false));
        switch (s.kind) {
        case DebugStop::Kind::None:
        case DebugStop::Kind::Stepped:
            break;
        case DebugStop::Kind::Break:
            return {gdb::Stop::Kind::HardwareBreak, 0, 0, {}};
        case DebugStop::Kind::Watch:
            return {gdb::Stop::Kind::Watch, s.addr, 0, {}};
        case DebugStop::Kind::ReadWatch:
            return {gdb::Stop::Kind::ReadWatch, s.addr, 0, {}};
        case DebugStop::Kind::AccessWatch:
            return {gdb::Stop::Kind::AccessWatch, s.addr, 0, {}};
        }
        if (!fatal_reported_ && cpu_->fatal_stop()) {
            fatal_reported_ = true;
            gdb::Stop f{gdb::Stop::Kind::Fatal, 0, 0, {}};
            f.why = fatal_why(f.signal);
            return f;
        }
    }
    apply_due_keys();
    return {};
}

std::optional<gdb::Stop> DebuggedCpu::fatal_once() {
    if (fatal_reported_ || !cpu_->fatal_stop()) return std::nullopt;
    fatal_reported_ = true;
    gdb::Stop f{gdb::Stop::Kind::Fatal, 0, 0, {}};
    f.why = fatal_why(f.signal);
    return f;
}

// Before a single step, as OpenOCD's Cortex-M default (maskisr auto) does: the interrupts that are due
// run first, to their return to this instruction, then the instruction is stepped with them masked. So
// time and the SysTick go on between steps, and a loop that waits for the tick (HAL_Delay) ends under
// stepi, next and until, while a step never lands in a handler. Bounded by half a second of virtual
// time (the handlers not back by then: the core stops where it is); a breakpoint or watchpoint in a
// handler stops it there, as on the probe.
std::optional<gdb::Stop> DebuggedCpu::serve_due_interrupts() {
    if (cpu_->fatal_stop()) return std::nullopt;
    const uint32_t pc = cpu_->pc() & ~1u, sp = debug_->debug_reg(gdb::kSp);
    const int depth = cpu_->exception_depth();
    if (!debug_->debug_take_exception()) return std::nullopt;
    const Point here{gdb::PointKind::Hardware, pc, 0};
    const bool users = std::find(points_.begin(), points_.end(), here) != points_.end();
    if (!users) debug_->set_breakpoint(pc, true);
    const Tick bound = now() + sim::kTicksPerSecond / 2;
    std::optional<gdb::Stop> result;
    for (bool first = true; now() < bound; first = false) {
        const DebugStop s = debug_->debug_run(bound, !first);
        if ((result = fatal_once())) break;
        if (s.kind == DebugStop::Kind::None) break; // the bound: the handlers did not return
        const bool at = (cpu_->pc() & ~1u) == pc;
        const bool back = at && cpu_->exception_depth() == depth && debug_->debug_reg(gdb::kSp) == sp;
        if (s.kind == DebugStop::Kind::Break && back) break;            // served: now the step
        if (s.kind == DebugStop::Kind::Break && at && !users) continue; // the same code, in a handler
        switch (s.kind) {
        case DebugStop::Kind::Watch:
            result = gdb::Stop{gdb::Stop::Kind::Watch, s.addr, 0, {}};
            break;
        case DebugStop::Kind::ReadWatch:
            result = gdb::Stop{gdb::Stop::Kind::ReadWatch, s.addr, 0, {}};
            break;
        case DebugStop::Kind::AccessWatch:
            result = gdb::Stop{gdb::Stop::Kind::AccessWatch, s.addr, 0, {}};
            break;
        default: // a breakpoint of the debugger's in a handler
            result = gdb::Stop{gdb::Stop::Kind::HardwareBreak, 0, 0, {}};
            break;
        }
        break;
    }
    if (!users) debug_->set_breakpoint(pc, false);
    if (!result && !(cpu_->pc() == pc && cpu_->exception_depth() == depth))
        result = gdb::Stop{gdb::Stop::Kind::Stepped, 0, 0, {}}; // the handlers did not return in time
    return result;
}

gdb::Stop DebuggedCpu::step() {
    // The board runs on while the core stands between two of the debugger's steps, as the chip's clocks
    // do on a probe (the core alone is halted): the time one step takes there, about a millisecond.
    debug_->debug_idle(now() + kStepGap);
    apply_due_keys();
    if (const auto s = serve_due_interrupts()) return *s;
    debug_->debug_step();
    if (const auto f = fatal_once()) return *f;
    return {gdb::Stop::Kind::Stepped, 0, 0, {}};
}

// ---- reset -------------------------------------------------------------------------------------------

void DebuggedCpu::enable_reset(Remake remake, std::function<std::optional<std::string>()> reset_allowed) {
    remake_ = std::move(remake);
    reset_allowed_ = std::move(reset_allowed);
}

// Power-on again: the old CPU and its board go, a new one is made and its core waits at the reset
// vector. Flash keeps what the debugger wrote (load, M and X packets), as a chip's flash does; RAM and
// the peripherals start afresh. Break and watch points are gdb's to insert again (it does at the next
// continue); keys kept for the old board are dropped.
bool DebuggedCpu::power_on_again() {
    std::vector<uint8_t> flash(kFlashSize);
    const bool kept = debug_->debug_read(kFlashBase, flash.data(), flash.size());
    debug_.reset();
    cpu_ = &remake_();
    debug_ = debug_of(*cpu_);
    if (kept && !debug_->debug_write(kFlashBase, flash.data(), flash.size()))
        throw std::runtime_error("reset: the flash could not be carried over");
    cpu_->power_on();
    edges_.clear();
    queue_end_ = 0;
    fatal_reported_ = false;
    points_.clear();
    return true;
}

bool DebuggedCpu::restart() {
    if (!remake_) return false;
    if (reset_allowed_ && reset_allowed_()) return false;
    return power_on_again();
}

std::string DebuggedCpu::reset(std::string_view mode) {
    if (!remake_) return "reset: not available here (siggen-emu --gdb without --window offers it)\n";
    if (reset_allowed_)
        if (const auto why = reset_allowed_()) return "reset: not now: " + *why + "\n";
    power_on_again();
    const char* flush = "(gdb keeps registers it read before: maintenance flush register-cache)\n";
    if (mode == "run") {
        run_request_ = RunRequest::Run;
        return std::string("reset: powered on again, flash as the debugger left it; the core runs (gdb's "
                           "continue waits for its next stop, Ctrl-C halts it)\n") +
               flush;
    }
    run_request_ = RunRequest::Halt;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "reset: powered on again, halted at the reset vector (pc 0x%08X); flash as the debugger "
                  "left it\n",
                  cpu_->pc());
    return std::string(buf) + flush;
}

// ---- monitor commands --------------------------------------------------------------------------------

std::string DebuggedCpu::status() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "at %.6f s virtual time, pc 0x%08X", sim::seconds(now()), cpu_->pc());
    if (cpu_->fatal_stop()) {
        int sig;
        return "the firmware is in its fatal stop: " + fatal_why(sig) + ", " + buf + "\n";
    }
    return std::string(halted() ? "halted " : "running ") + buf + "\n";
}

std::string DebuggedCpu::memory_display(std::string_view word, const std::vector<std::string>& args) {
    const unsigned size = word == "mdw" ? 4 : word == "mdh" ? 2 : 1;
    if (args.size() < 2 || args.size() > 3)
        return "monitor: " + std::string(word) + " takes ADDR [COUNT]" + kSeeHelp;
    const auto addr = number(args[1]);
    const auto count = args.size() == 3 ? number(args[2]) : std::optional<uint32_t>(1);
    if (!addr) return "monitor: " + std::string(word) + ": not an address: " + shown(args[1]) + kSeeHelp;
    if (!count || *count == 0 || *count > 4096)
        return "monitor: " + std::string(word) + ": the count must be from 1 to 4096" + kSeeHelp;
    if (*addr % size) return "monitor: " + std::string(word) + ": the address is not aligned\n";
    std::string out;
    const unsigned per_line = 32 / size;
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t a = *addr + i * size;
        uint8_t b[4] = {};
        if (read_memory(a, b, size) != size) {
            char e[64];
            std::snprintf(e, sizeof e, "%scannot read 0x%08X\n",
                          out.empty() || out.back() == '\n' ? "" : "\n", a);
            return out + e;
        }
        char t[24];
        if (i % per_line == 0) {
            std::snprintf(t, sizeof t, "%s0x%08x:", i ? "\n" : "", a);
            out += t;
        }
        const uint32_t v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        std::snprintf(t, sizeof t, size == 4 ? " %08x" : size == 2 ? " %04x" : " %02x", v);
        out += t;
    }
    return out + "\n";
}

std::string DebuggedCpu::memory_write_command(std::string_view word, const std::vector<std::string>& args) {
    const unsigned size = word == "mww" ? 4 : word == "mwh" ? 2 : 1;
    if (args.size() < 3 || args.size() > 4)
        return "monitor: " + std::string(word) + " takes ADDR VALUE [COUNT]" + kSeeHelp;
    const auto addr = number(args[1]), value = number(args[2]);
    const auto count = args.size() == 4 ? number(args[3]) : std::optional<uint32_t>(1);
    if (!addr) return "monitor: " + std::string(word) + ": not an address: " + shown(args[1]) + kSeeHelp;
    if (!value || (size < 4 && *value >> (8 * size)))
        return "monitor: " + std::string(word) + ": not a value of " + std::to_string(size) +
               " byte(s): " + shown(args[2]) + kSeeHelp;
    if (!count || *count == 0 || *count > 4096)
        return "monitor: " + std::string(word) + ": the count must be from 1 to 4096" + kSeeHelp;
    if (*addr % size) return "monitor: " + std::string(word) + ": the address is not aligned\n";
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t a = *addr + i * size;
        uint8_t b[4];
        for (unsigned k = 0; k < 4; ++k)
            b[k] = static_cast<uint8_t>(*value >> (8 * k));
        if (!write_memory(a, b, size)) {
            char e[96];
            std::snprintf(e, sizeof e, "monitor: %.*s: cannot write 0x%08X\n", static_cast<int>(word.size()),
                          word.data(), a);
            return e;
        }
    }
    return std::string();
}

std::string DebuggedCpu::registers_command(const std::vector<std::string>& args) {
    if (args.size() > 2)
        return "monitor: reg takes at most a register's name (set it from gdb: set $r0 = 1)" +
               std::string(kSeeHelp);
    std::string out;
    for (int n = 0; n < gdb::kRegisterCount; ++n) {
        if (args.size() == 2 && lower(args[1]) != kRegNames[n]) continue;
        char t[48];
        std::snprintf(t, sizeof t, "%-8s 0x%08x\n", kRegNames[n], debug_->debug_reg(n));
        out += t;
    }
    if (out.empty()) return "monitor: reg: no register " + shown(args[1]) + kSeeHelp;
    return out;
}

std::string DebuggedCpu::monitor(std::string_view command) {
    using sim::app::Step;
    const std::string text(command);
    const std::vector<std::string> args = words_of(text);
    const std::string word = args.empty() ? "" : lower(args[0]);
    // The commands that take no word after them.
    auto alone = [&](const char* name) -> std::optional<std::string> {
        if (args.size() <= 1) return std::nullopt;
        return "monitor: " + std::string(name) + " takes nothing after it (" + shown(args[1]) + ")" +
               kSeeHelp;
    };
    if (word.empty() || word == "status") return alone("status").value_or(status());
    if (word == "help") return alone("help").value_or(kHelp);
    if (word == "time") {
        if (auto e = alone("time")) return *e;
        char buf[96];
        std::snprintf(buf, sizeof buf, "virtual time %.6f s (%" PRIu64 " ticks of 1/48 MHz)\n",
                      sim::seconds(now()), now());
        return buf;
    }
    if (word == "stats") {
        if (auto e = alone("stats")) return *e;
        const RunCounters& c = cpu_->counters();
        char buf[320];
        std::snprintf(buf, sizeof buf,
                      "%.6f s virtual; %" PRIu64 " instructions, %" PRIu64 " cycles (%.2f each), %" PRIu64
                      " exceptions, %" PRIu64 " peripheral accesses, %" PRIu64 " polls answered by a jump\n"
                      "pc 0x%08X, %d exception(s) active\n",
                      sim::seconds(now()), c.instructions, c.cycles,
                      c.instructions ? static_cast<double>(c.cycles) / static_cast<double>(c.instructions)
                                     : 0.0,
                      c.exceptions, c.mmio, c.wait_jumps, cpu_->pc(), cpu_->exception_depth());
        return buf;
    }
    if (word == "reset") {
        const std::string mode = args.size() > 1 ? lower(args[1]) : "halt";
        if (args.size() > 2 || (mode != "halt" && mode != "init" && mode != "run"))
            return "monitor: reset takes halt, init or run, nothing else (" + shown(text) + ")" + kSeeHelp;
        return reset(mode);
    }
    if (word == "halt") {
        if (auto e = alone("halt")) return *e;
        char buf[96];
        if (!halted()) {
            run_request_ = RunRequest::Halt;
            std::snprintf(buf, sizeof buf,
                          "halted at pc 0x%08X (gdb keeps registers it read before: maintenance flush "
                          "register-cache)\n",
                          cpu_->pc());
        } else {
            std::snprintf(buf, sizeof buf, "the core is halted already, at pc 0x%08X\n", cpu_->pc());
        }
        return buf;
    }
    if (word == "resume") {
        if (args.size() > 1)
            return "monitor: resume takes no address here (set $pc from gdb, then resume)" +
                   std::string(kSeeHelp);
        if (cpu_->fatal_stop()) return "monitor: resume: the firmware is in its fatal stop\n";
        run_request_ = RunRequest::Run;
        return "running (gdb does not know: its continue waits for the next stop, Ctrl-C halts the core)\n";
    }
    if (word == "mdw" || word == "mdh" || word == "mdb") return memory_display(word, args);
    if (word == "mww" || word == "mwh" || word == "mwb") return memory_write_command(word, args);
    if (word == "reg") return registers_command(args);
    // OpenOCD's words that have no meaning on the simulated board: refused by name.
    for (const char* w : {"flash", "program", "init", "shutdown", "targets", "adapter", "step", "bp", "rbp",
                          "wp", "rwp", "load_image", "dump_image", "verify_image", "arm", "cortex_m"})
        if (word == w)
            return "monitor: " + word + " is an OpenOCD command with no counterpart here (use gdb's own: " +
                   "load, break, watch, stepi, continue)" + kSeeHelp;
    if (word == "wait" || word == "capture")
        return "monitor: " + word + " takes virtual time: continue the core instead" + kSeeHelp;
    if (word != "press" && word != "down" && word != "up" && word != "screenshot" && word != "snapshot")
        return "monitor: unknown command " + shown(args[0]) + kSeeHelp;
    // The rest are the steps' own, in their words.
    std::vector<Step> steps;
    try {
        steps = sim::app::parse_steps(text, true);
    } catch (const sim::app::ScriptError& e) {
        return "monitor: " + e.detail + kSeeHelp;
    }
    if (steps.size() != 1) return "monitor: one command at a time" + std::string(kSeeHelp);
    const Step& s = steps[0];
    switch (s.kind) {
    case Step::Kind::Press: {
        queue_key(s.key, true, 0);
        queue_key(s.key, false, s.duration);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s: held for %.6f s from %.6f s virtual time%s\n",
                      std::string(sim::app::key_name(s.key)).c_str(), sim::seconds(s.duration),
                      sim::seconds(edges_.back().at - s.duration), halted() ? ", once the core runs" : "");
        return buf;
    }
    case Step::Kind::Down:
    case Step::Kind::Up:
        queue_key(s.key, s.kind == Step::Kind::Down, 0);
        return std::string(sim::app::key_name(s.key)) + (s.kind == Step::Kind::Down ? " down" : " up") +
               (halted() ? " once the core runs\n" : "\n");
    case Step::Kind::Screenshot:
    case Step::Kind::Snapshot: {
        sim::app::StepRunnerOptions so;
        so.out_dir = options_.out_dir;
        so.scale = options_.scale;
        sim::app::StepRunner runner(so, *this);
        try {
            runner.run(s);
        } catch (const sim::app::RunError& e) {
            return std::string("monitor: ") + e.what() + "\n";
        }
        std::string out;
        for (const auto& p : runner.written()) {
            written_.push_back(p);
            out += "wrote " + p.string() + "\n";
            std::printf("wrote %s (monitor)\n", p.string().c_str()); // listed at once, as the steps' files
            std::fflush(stdout);
        }
        return out;
    }
    case Step::Kind::Wait:
    case Step::Kind::Capture:
    case Step::Kind::Uart: // (no monitor command: filtered out above)
        break;
    }
    return "monitor: unknown command " + shown(args[0]) + kSeeHelp;
}

} // namespace emu
