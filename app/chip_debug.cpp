#include "app/chip_debug.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "app/step_runner.h"
#include "app/script.h"
#include "sim/board/board.h"

namespace emu {

namespace {

using sim::Tick;

constexpr int kSigAbrt = 6, kSigSegv = 11;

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
    "  press KEY [D]      hold KEY for D (default 100ms) once the core runs\n"
    "  down KEY, up KEY   press or release KEY once the core runs, and keep it so\n"
    "  screenshot F.png   the panel as it is now\n"
    "  snapshot F.json    settings, measured outputs and panel text, now (as the step)\n"
    "  time               the virtual time\n"
    "  stats              instructions, cycles, exceptions, peripheral accesses\n"
    "  reset              power on again, halted at the reset vector\n"
    "  status (or none)   running, halted, or which fatal stop the firmware is in\n"
    "  help               this list\n";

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
        // A peripheral register: a bus write of whole words only (the models take word writes).
        if ((a & 3u) || len - n < 4) return false;
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b)
            word |= uint32_t{data[n + static_cast<std::size_t>(b)]} << (8 * b);
        if (!board().machine().bus().debug_write32(a, word)) return false;
        n += 4;
    }
    return true;
}

// ---- points ----------------------------------------------------------------------------------------

bool DebuggedCpu::insert_point(gdb::PointKind kind, uint32_t addr, uint32_t len) {
    switch (kind) {
    case gdb::PointKind::Software:
    case gdb::PointKind::Hardware:
        if ((len != 2 && len != 4) || !(in_flash(addr) || in_ram(addr))) return false;
        debug_->set_breakpoint(addr, true);
        return true;
    case gdb::PointKind::Write:
        return debug_->set_watchpoint(addr, len, false, true, true);
    case gdb::PointKind::Read:
        return debug_->set_watchpoint(addr, len, true, false, true);
    case gdb::PointKind::Access:
        return debug_->set_watchpoint(addr, len, true, true, true);
    }
    return false;
}

bool DebuggedCpu::remove_point(gdb::PointKind kind, uint32_t addr, uint32_t len) {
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

gdb::Stop DebuggedCpu::step() {
    apply_due_keys();
    debug_->debug_step();
    if (!fatal_reported_ && cpu_->fatal_stop()) {
        fatal_reported_ = true;
        gdb::Stop f{gdb::Stop::Kind::Fatal, 0, 0, {}};
        f.why = fatal_why(f.signal);
        return f;
    }
    return {gdb::Stop::Kind::Stepped, 0, 0, {}};
}

// ---- reset -------------------------------------------------------------------------------------------

void DebuggedCpu::enable_reset(Remake remake, std::function<std::optional<std::string>()> reset_allowed) {
    remake_ = std::move(remake);
    reset_allowed_ = std::move(reset_allowed);
}

// Power-on again: the old CPU and its board go, a new one is made with the image loaded afresh, and
// its core waits at the reset vector. Break and watch points are gdb's to insert again (it does at the
// next continue); keys kept for the old board are dropped.
std::string DebuggedCpu::reset() {
    if (!remake_) return "reset: not available here (siggen-emu --gdb without --window offers it)\n";
    if (reset_allowed_)
        if (const auto why = reset_allowed_()) return "reset: not now: " + *why + "\n";
    debug_.reset();
    cpu_ = &remake_();
    debug_ = debug_of(*cpu_);
    cpu_->power_on();
    edges_.clear();
    queue_end_ = 0;
    fatal_reported_ = false;
    char buf[96];
    std::snprintf(buf, sizeof buf, "reset: powered on again, halted at the reset vector (pc 0x%08X)\n",
                  cpu_->pc());
    return std::string(buf) + "(gdb keeps registers it read before: maintenance flush register-cache)\n";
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

std::string DebuggedCpu::monitor(std::string_view command) {
    using sim::app::Step;
    const std::string text(command);
    const std::size_t b = text.find_first_not_of(" \t");
    const std::string word =
        b == std::string::npos ? "" : lower(text.substr(b, text.find_first_of(" \t", b) - b));
    if (word.empty() || word == "status") return status();
    if (word == "help") return kHelp;
    if (word == "time") {
        char buf[96];
        std::snprintf(buf, sizeof buf, "virtual time %.6f s (%" PRIu64 " ticks of 1/48 MHz)\n",
                      sim::seconds(now()), now());
        return buf;
    }
    if (word == "stats") {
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
    if (word == "reset") return reset();
    // The rest are steps, in the steps' own words.
    std::vector<Step> steps;
    try {
        steps = sim::app::parse_steps(text, true);
    } catch (const sim::app::ScriptError& e) {
        return "monitor: " + e.detail + " (monitor help lists the commands)\n";
    }
    if (steps.size() != 1) return "monitor: one command at a time (monitor help lists them)\n";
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
        }
        return out;
    }
    case Step::Kind::Wait:
    case Step::Kind::Capture:
        return "monitor: " + word +
               " takes virtual time: continue the core instead (monitor help lists the commands)\n";
    case Step::Kind::Uart:
        return "monitor: uart lasts to the end of the run: give it with --do or --uart instead\n";
    }
    return "monitor: unknown command\n";
}

} // namespace emu
