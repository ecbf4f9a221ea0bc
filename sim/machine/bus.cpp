#include "sim/machine/bus.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/machine/peripheral_map.h"

namespace {

// The host window: address space for the register proxies of every peripheral window, laid out as
// reg.h's sim_window_offset() says. It holds no state (a proxy's storage is never read).
constexpr uintptr_t kWindowScs = sim_window_offset(chip::kScs.base);
constexpr uintptr_t kWindowSize = kWindowScs + chip::kScs.size;
static_assert(sim_window_offset(chip::kAhb2.base) + chip::kAhb2.size <= kWindowScs);

uint8_t* map_window() {
    void* p = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        std::perror("sim: cannot map the peripheral window");
        std::abort();
    }
    return static_cast<uint8_t*>(p);
}

} // namespace

uint8_t* const sim_window = map_window();

namespace sim {

uint32_t chip_address(const void* reg) {
    const uintptr_t off = reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(sim_window);
    uint32_t chip = 0;
    if (!window_chip_address(off, chip)) fatal("register access outside the peripheral window");
    return chip;
}

namespace {

bool in_window(uintptr_t p) {
    return p - reinterpret_cast<uintptr_t>(sim_window) < kWindowSize;
}

// DMA reaches host memory through host pointers; pointers into the peripheral window go to the models.
class HostMemory final : public MemoryPort {
  public:
    explicit HostMemory(Bus& bus) : bus_(bus) {}
    uint32_t read(uint64_t addr, unsigned size) override {
        auto p = static_cast<uintptr_t>(addr);
        if (in_window(p)) return bus_.peek32(chip_address(reinterpret_cast<void*>(p)));
        // Fixed-size loads for the sizes DMA uses (a variable-size copy would call the C library).
        const void* src = reinterpret_cast<const void*>(p);
        switch (size) {
        case 1:
            return *static_cast<const uint8_t*>(src);
        case 2: {
            uint16_t v;
            std::memcpy(&v, src, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, src, 4);
            return v;
        }
        default: {
            uint32_t v = 0;
            std::memcpy(&v, src, size);
            return v;
        }
        }
    }
    void write(uint64_t addr, uint32_t value, unsigned size) override {
        auto p = static_cast<uintptr_t>(addr);
        if (in_window(p)) {
            bus_.poke32(chip_address(reinterpret_cast<void*>(p)), value);
            return;
        }
        void* dst = reinterpret_cast<void*>(p);
        switch (size) {
        case 1:
            *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(value);
            return;
        case 2: {
            const auto v = static_cast<uint16_t>(value);
            std::memcpy(dst, &v, 2);
            return;
        }
        case 4:
            std::memcpy(dst, &value, 4);
            return;
        default:
            std::memcpy(dst, &value, size);
            return;
        }
    }

    const uint8_t* host_bytes(uint64_t addr, uint64_t size) override {
        const auto p = static_cast<uintptr_t>(addr);
        const auto w = reinterpret_cast<uintptr_t>(sim_window);
        if (p == 0 || p + size < p || (p < w + kWindowSize && p + size > w)) return nullptr;
        return reinterpret_cast<const uint8_t*>(p);
    }

  private:
    Bus& bus_;
};

} // namespace

Bus::Bus(Machine& machine) : machine_(machine), host_memory_(new HostMemory(*this)), memory_(host_memory_) {
    for (uint32_t i = 0; i < kNoPage; ++i) {
        pages_[i].window_base = i << 10;
        set_handlers(pages_[i]);
    }
}

Bus::~Bus() {
    delete host_memory_;
}

namespace {

// Any register: deferred work catches up first (sim/machine/scheduler.h), then the model. (Out of line, so
// that the register proxy's paths that fall back to them need no registers saved.)
[[gnu::noinline]] uint32_t read_model(const Bus::Page& p, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    return md.read(off);
}
[[gnu::noinline]] void write_model(const Bus::Page& p, uint32_t value, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    md.write(off, value);
}
[[gnu::noinline]] void write8_model(const Bus::Page& p, uint32_t value, uint32_t off) {
    Model& md = *p.model;
    md.machine().scheduler().catch_up();
    md.write8(off, static_cast<uint8_t>(value));
}

// A page of the window without a model: the run stops naming the address.
uint32_t read_nothing(const Bus::Page& p, uint32_t off) {
    Bus::no_model_in_window(p.window_base + off);
}
void write_nothing(const Bus::Page& p, uint32_t, uint32_t off) {
    Bus::no_model_in_window(p.window_base + off);
}

} // namespace

void Bus::set_handlers(Page& p) {
    if (!p.model) {
        p.read = read_nothing;
        p.write = p.write8 = write_nothing;
        return;
    }
    p.read = read_model;
    p.write = write_model;
    p.write8 = write8_model;
}

void Bus::attach(Model& m) {
    const uint32_t b = m.base(), end = m.base() + m.size();
    for (uint32_t a = b; a < end; a += 0x400) {
        const uint32_t idx = chip_page(a);
        if (idx == kNoPage)
            fatal(std::string("model ") + m.name() + " lies outside the modelled address space");
        if (pages_[idx].model)
            fatal(std::string("model ") + m.name() + " overlaps " + pages_[idx].model->name());
        pages_[idx] = Page{&m, static_cast<uint32_t>(sim_window_offset(b)), nullptr, nullptr, nullptr};
        set_handlers(pages_[idx]);
    }
    machine_.scheduler().add(m);
}

// (Each such model has one fast read and one fast write: the view has room for kSlots models.)
void Bus::add_fast(Model& m) {
    if (!m.fast_.live || model_at(m.base()) != &m)
        fatal(std::string("model ") + m.name() + ": no fast registers, or not on this bus");
    for (std::size_t i = 0; i < fast_count_; ++i)
        if (fast_[i] == &m) fatal(std::string("model ") + m.name() + ": fast registers added twice");
    if (fast_count_ == fast_.size())
        fatal(std::string("model ") + m.name() + ": no room left for its fast registers");
    fast_[fast_count_++] = &m;
    refresh_fast_paths();
}

void Bus::use_fast_registers(bool on) {
    fast_on_ = on;
    refresh_fast_paths();
}

void Bus::refresh_fast_paths() {
    for (std::size_t i = 0; i < fast_count_; ++i) {
        Model& m = *fast_[i];
        FastRegisters& f = m.fast_;
        const bool on = fast_on_ && f.live(m);
        f.read_at = on ? uint64_t{m.base()} + f.read_offset : FastRegisters::kNone;
        f.write_at = on ? uint64_t{m.base()} + f.write_offset : FastRegisters::kNone;
    }
    update_proxy_view();
}

void Bus::set_proxy_view(ProxyView& view) {
    proxy_ = &view;
    view.window = reinterpret_cast<uintptr_t>(sim_window);
    view.machine = &machine_;
    update_proxy_view();
}

// The host CPU's view: the live fast registers at their proxies, none under an external CPU (its
// accesses do not come through the register proxy's short way).
void Bus::update_proxy_view() {
    if (!proxy_) return;
    ProxyView& v = *proxy_;
    v.read = {};
    v.write = {};
    v.write8 = {};
    if (machine_.external_cpu()) return;
    std::size_t reads = 0, words = 0, bytes = 0;
    const uintptr_t window = reinterpret_cast<uintptr_t>(sim_window);
    for (std::size_t i = 0; i < fast_count_; ++i) {
        Model& m = *fast_[i];
        const FastRegisters& f = m.fast_;
        const uintptr_t base = window + sim_window_offset(m.base());
        if (f.read_at == FastRegisters::kNone) continue;
        v.read[reads++] = {base + f.read_offset, &m, f.proxy_read};
        if (f.write_size == 4)
            v.write[words++] = {base + f.write_offset, &m, f.proxy_write};
        else
            v.write8[bytes++] = {base + f.write_offset, &m, f.proxy_write8};
    }
}

void Bus::no_model_in_window(uint32_t w) {
    uint32_t chip = 0;
    if (!window_chip_address(w, chip)) fatal("register access outside the peripheral window");
    no_model(chip);
}

void Bus::no_model(uint32_t a) {
    char buf[200];
    if (const chipmap::Block* b = chipmap::block_at(a)) {
        const chipmap::Register* r = chipmap::register_at(*b, (a - b->base) & ~3u);
        std::snprintf(
            buf, sizeof buf,
            "access to 0x%08X: no peripheral model at this address: %s %s(offset 0x%03X), a peripheral "
            "of the chip the board does not model",
            a, b->name, r ? (std::string(r->name) + " ").c_str() : "", a - b->base);
        fatal(buf);
    }
    std::snprintf(buf, sizeof buf, "access to 0x%08X: no peripheral model at this address", a);
    fatal(buf);
}

void Bus::stop_if_chip_peripheral(uint32_t a) {
    if (chipmap::block_at(a)) no_model(a);
}

Model& Bus::must_model(uint32_t a) const {
    Model* m = model_at(a);
    if (!m) no_model(a);
    return *m;
}

// A CPU access by chip address: counted and charged (what came due served first), deferred work caught
// up, then the model.
Model& Bus::cpu_access(uint32_t a) {
    machine_.charge_access();
    machine_.scheduler().catch_up();
    return must_model(a);
}

uint32_t Bus::read32(uint32_t a) {
    if (!t_on_cpu) return peek32(a);
    Model& m = cpu_access(a);
    return m.read(a - m.base());
}

void Bus::write32(uint32_t a, uint32_t v) {
    if (!t_on_cpu) return poke32(a, v);
    Model& m = cpu_access(a);
    m.write(a - m.base(), v);
}

// (On the CPU through the page's handler.)
void Bus::write8(uint32_t a, uint8_t v) {
    if (!t_on_cpu) {
        Model& m = must_model(a);
        return m.write8(a - m.base(), v);
    }
    const Page& p = pages_[chip_page(a)];
    if (!p.model) no_model(a);
    machine_.charge_access();
    p.write8(p, v, a - p.model->base());
}

void Bus::write_addr(uint32_t a, uint64_t v) {
    Model& m = t_on_cpu ? cpu_access(a) : must_model(a);
    m.write_addr(a - m.base(), v);
}

// An external CPU's access to a fast register goes to the model's short way (FastPath::external_read),
// which counts it: nothing there needs deferred work to catch up (Scheduler::defer).
uint32_t Bus::external_read32(uint32_t a) {
    if (t_on_cpu) {
        for (std::size_t i = 0; i < fast_count_; ++i) {
            Model& m = *fast_[i];
            if (a == m.fast_.read_at) return m.fast_.external_read(m, machine_);
        }
    }
    return read32(a);
}

void Bus::external_write32(uint32_t a, uint32_t v) {
    if (t_on_cpu) {
        for (std::size_t i = 0; i < fast_count_; ++i) {
            Model& m = *fast_[i];
            if (a == m.fast_.write_at && m.fast_.write_size == 4)
                return m.fast_.external_write(m, v, machine_);
        }
    }
    write32(a, v);
}

void Bus::external_write8(uint32_t a, uint8_t v) {
    if (t_on_cpu) {
        for (std::size_t i = 0; i < fast_count_; ++i) {
            Model& m = *fast_[i];
            if (a == m.fast_.write_at && m.fast_.write_size == 1)
                return m.fast_.external_write(m, v, machine_);
        }
    }
    write8(a, v);
}

uint32_t Bus::read_sized(uint32_t a, unsigned size) {
    if (size == 4) return read32(a);
    Model& m = t_on_cpu ? cpu_access(a) : must_model(a);
    if (!t_on_cpu) machine_.scheduler().catch_up();
    return m.read_sized(a - m.base(), size);
}

void Bus::write_sized(uint32_t a, unsigned size, uint32_t v) {
    if (size == 4) return write32(a, v);
    if (size == 1) return write8(a, static_cast<uint8_t>(v));
    Model& m = t_on_cpu ? cpu_access(a) : must_model(a);
    if (!t_on_cpu) machine_.scheduler().catch_up();
    m.write_sized(a - m.base(), size, v);
}

uint32_t Bus::peek32(uint32_t a) {
    machine_.scheduler().catch_up();
    Model& m = must_model(a);
    return m.read(a - m.base());
}

void Bus::poke32(uint32_t a, uint32_t v) {
    machine_.scheduler().catch_up();
    Model& m = must_model(a);
    m.write(a - m.base(), v);
}

namespace {
template <class F> bool debug_access(const Bus& bus, uint32_t a, std::string* why, F f) {
    if (!bus.model_at(a)) {
        if (why) *why = "no peripheral at this address";
        return false;
    }
    const bool on_cpu = t_on_cpu;
    t_on_cpu = false;
    t_debug_access = true;
    bool ok = true;
    try {
        f();
    } catch (const DebugAccessError& e) {
        if (why) *why = e.what();
        ok = false;
    }
    t_debug_access = false;
    t_on_cpu = on_cpu;
    return ok;
}
} // namespace

namespace {
// What the chip's map says of a debugger's access at `a`: a word the model must not see (reserved,
// write-only or the clock off: reads 0, writes go nowhere), or one for the model.
enum class DebugWord : uint8_t { Model, Zero, ClockOff };
DebugWord debug_word(const Bus& bus, uint32_t a) {
    const chipmap::Block* b = chipmap::block_at(a);
    if (!b) return DebugWord::Model;
    if (b->clock.rcc_offset) {
        uint32_t enr = 0;
        if (Model* rcc = bus.model_at(chipmap::kRccBase)) enr = rcc->read(b->clock.rcc_offset);
        if (!((enr >> b->clock.bit) & 1u)) return DebugWord::ClockOff;
    }
    if (!b->regs) return DebugWord::Model;
    const chipmap::Register* r = chipmap::register_at(*b, (a - b->base) & ~3u);
    return !r || r->access == chipmap::Access::WriteOnly ? DebugWord::Zero : DebugWord::Model;
}
} // namespace

bool Bus::debug_read32(uint32_t a, uint32_t& value, std::string* why) {
    DebugWord w = DebugWord::Model;
    if (!debug_access(*this, a, why, [&] { w = debug_word(*this, a); })) return false;
    if (w != DebugWord::Model && model_at(a)) {
        value = 0;
        return true;
    }
    if (debug_access(*this, a, why, [&] { value = peek32(a); })) return true;
    // A register of the chip's that the model does not implement reads as after power-on.
    const chipmap::Block* b = chipmap::block_at(a);
    const chipmap::Register* r = b ? chipmap::register_at(*b, (a - b->base) & ~3u) : nullptr;
    if (!r || !r->reset_known) return false;
    value = r->reset;
    return true;
}

bool Bus::debug_write32(uint32_t a, uint32_t value, std::string* why) {
    DebugWord w = DebugWord::Model;
    if (!debug_access(*this, a, why, [&] { w = debug_word(*this, a); })) return false;
    if (w != DebugWord::Model && model_at(a)) {
        // A reserved word, or a peripheral without its clock: the chip ignores the write.
        const chipmap::Block* b = chipmap::block_at(a);
        if (w == DebugWord::ClockOff || (b && !chipmap::register_at(*b, (a - b->base) & ~3u))) return true;
    }
    return debug_access(*this, a, why, [&] { poke32(a, value); });
}

bool Bus::debug_write_part(uint32_t a, uint32_t value, unsigned size, std::string* why) {
    const chipmap::Block* b = chipmap::block_at(a);
    if (!b || !model_at(a) || !(b->widths & size) || (a & (size - 1))) {
        if (why) *why = "the peripheral does not take writes of that width";
        return false;
    }
    uint32_t word = 0;
    if (!debug_read32(a & ~3u, word, why)) return false;
    const unsigned shift = 8 * (a & 3u);
    const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    return debug_write32(a & ~3u, (word & ~mask) | ((value << shift) & mask), why);
}

// The register proxy's accesses by chip address: off a host CPU's thread (peeks and pokes, on the
// current machine), or outside the window's pages (which stops the run naming the address).
namespace {
Bus& proxy_bus() {
    return (t_proxy.machine ? t_proxy.machine : Machine::current())->bus();
}
} // namespace

uint32_t Bus::proxy_read_slow(const void* reg) {
    return proxy_bus().read32(chip_address(reg));
}
void Bus::proxy_write_slow(void* reg, uint32_t value) {
    proxy_bus().write32(chip_address(reg), value);
}
void Bus::proxy_write8_slow(void* reg, uint8_t value) {
    proxy_bus().write8(chip_address(reg), value);
}
void Bus::proxy_write_addr_slow(void* reg, uintptr_t value) {
    proxy_bus().write_addr(chip_address(reg), value);
}

} // namespace sim
