#include "sim/machine/machine.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/machine/peripheral_map.h"

namespace sim {

namespace {
constexpr uint32_t kExceptionCycles = 16; // exception entry, and again for the return
}

Machine* Machine::current_ = nullptr;

__thread bool t_debug_access = false;

namespace {
std::atomic<bool> fatal_throws{false};
}

bool set_fatal_throws(bool on) {
    return fatal_throws.exchange(on);
}

[[noreturn]] void fatal(const std::string& message) {
    if (t_debug_access) throw DebugAccessError(message);
    std::string text = message;
    if (const Machine* m = Machine::current()) {
        char at[48];
        std::snprintf(at, sizeof at, " (at %.9f s virtual)", seconds(m->now()));
        text += at;
    }
    if (fatal_throws) throw FatalError(text);
    std::fprintf(stderr, "sim: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(70);
}

Model::Model(Machine& machine, const char* name, uint32_t base, uint32_t size)
    : machine_(machine), name_(name), base_(base), size_(size) {}

void Model::write8(uint32_t off, uint8_t value) {
    write_sized(off, 1, value);
}

uint32_t Model::read_sized(uint32_t off, unsigned size) {
    unsupported(off, std::to_string(8 * size) + "-bit read is not modelled for this register");
}

void Model::write_sized(uint32_t off, unsigned size, uint32_t) {
    unsupported(off, std::to_string(8 * size) + "-bit write is not modelled for this register");
}

namespace {

// `word` stands in `text` as a word of its own (no letter or digit next to it).
bool names(const std::string& text, std::string_view word) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !alnum(text[at - 1])) && (end == text.size() || !alnum(text[end]))) return true;
    }
    return false;
}

} // namespace

void Model::unsupported(uint32_t off, const std::string& what) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s at 0x%08X (offset 0x%03X): ", name_, base_ + off, off);
    // The register by its name in the chip's map, where the message does not name it already.
    std::string text = buf;
    const uint32_t addr = (base_ + off) & ~3u; // (a byte or half-word's register)
    if (const chipmap::Block* b = chipmap::block_at(addr))
        if (const chipmap::Register* r = chipmap::register_at(*b, addr - b->base); r && !names(what, r->name))
            text += std::string(r->name) + ": ";
    fatal(text + what);
}

Machine::Machine() : bus_(*this), system_(*this), cpu_(*this) {
    bus_.attach(system_);
    if (!current_) current_ = this;
}

Machine::~Machine() {
    if (current_ == this) current_ = nullptr;
}

void Machine::service() {
    sched_.run_events();
    if (system_.deliverable()) deliver();
    if (sched_.now() >= sched_.deadline() && t_on_cpu) {
        sched_.catch_up();
        cpu_.yield_to_harness();
    }
    sched_.update_due();
}

void Machine::wait_hint(Tick t) {
    if (t < wait_hint_) wait_hint_ = t;
    if (on_wait_hint) on_wait_hint();
}

void Machine::idle() {
    cpu_.masked_idle_ = system_.primask();
    const Tick due = sched_.next_due();
    if (cpu_.idle_accesses_ == accesses_ && due != kNever) sched_.jump_to(due);
    cpu_.idle_accesses_ = accesses_;
    charge(1);
    sched_.catch_up();
}

void Machine::sync() {
    sched_.catch_up();
    for (auto& hook : sync_hooks_)
        hook(sched_.now());
}

// Interrupts on the host CPU: each handler runs to its end inside the access that let it in (all
// sources share one priority, so nothing pre-empts a handler).
void Machine::deliver() {
    for (;;) {
        const int best = system_.exception_to_take();
        if (!best) return;
        Handler h = system_.handler(best);
        if (!h) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "exception %d taken with no handler installed", best);
            fatal(buf);
        }
        system_.exception_entered(best);
        sched_.jump_to(sched_.now() + kExceptionCycles * sched_.cycle_ticks());
        sched_.catch_up();
        h();
        sched_.jump_to(sched_.now() + kExceptionCycles * sched_.cycle_ticks());
        system_.exception_returned();
        sched_.run_events();
        sched_.catch_up();
    }
}

} // namespace sim
