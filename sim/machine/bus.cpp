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
        set_fast_path(pages_[i]);
    }
}

Bus::~Bus() {
    delete host_memory_;
}

void Bus::attach(Model& m) {
    const uint32_t b = m.base(), end = m.base() + m.size();
    for (uint32_t a = b; a < end; a += 0x400) {
        const uint32_t idx = chip_page(a);
        if (idx == kNoPage)
            fatal(std::string("model ") + m.name() + " lies outside the modelled address space");
        if (pages_[idx].model)
            fatal(std::string("model ") + m.name() + " overlaps " + pages_[idx].model->name());
        pages_[idx] = Page{&m, static_cast<uint32_t>(sim_window_offset(b)), m.direct_};
        set_fast_path(pages_[idx]);
    }
    update_hot();
    machine_.scheduler().add(m);
}

void Bus::refresh_fast_paths() {
    for (Page& p : pages_)
        set_fast_path(p);
    update_hot();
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

// (On the CPU through the page's handler: under an external CPU the panel's bytes go straight to DR.)
void Bus::write8(uint32_t a, uint8_t v) {
    if (!t_on_cpu) {
        Model& m = must_model(a);
        return m.write8(a - m.base(), v);
    }
    const Page& p = pages_[chip_page(a)];
    if (!p.model) no_model(a);
    machine_.count_access();
    p.write8(p, v, a - p.model->base());
}

void Bus::write_addr(uint32_t a, uint64_t v) {
    Model& m = t_on_cpu ? cpu_access(a) : must_model(a);
    m.write_addr(a - m.base(), v);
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
    const uintptr_t cpu_window = t_cpu_window;
    t_on_cpu = false;
    t_cpu_window = 0;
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
    t_cpu_window = cpu_window;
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

// (The proxy again from its offset: so that the register proxy's fast path need not keep it.)
namespace {
const void* proxy_at(uintptr_t w) {
    return reinterpret_cast<const void*>(w + t_cpu_window);
}
} // namespace

uint32_t Bus::window_read_slow(uintptr_t w) {
    return read32(chip_address(proxy_at(w)));
}
void Bus::window_write_slow(uintptr_t w, uint32_t value) {
    write32(chip_address(proxy_at(w)), value);
}
void Bus::window_write8_slow(uintptr_t w, uint8_t value) {
    write8(chip_address(proxy_at(w)), value);
}
void Bus::window_write_addr_slow(void* reg, uintptr_t value) {
    write_addr(chip_address(reg), value);
}

} // namespace sim
