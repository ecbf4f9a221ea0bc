// The bus: one address map of the chip's peripheral windows (memory_map.h) in pages of 1 KB,
// each page naming the model that owns it. CPU accesses charge their bus cycles to the machine;
// accesses from outside the CPU (the harness, a DMA reaching a register) are peeks and pokes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "memory_map.h"
#include "reg.h"
#include "sim/machine/cpu_context.h"
#include "sim/machine/model.h"

namespace sim {

namespace bus {
// The register proxy's entry points (Drivers/Device/reg.h): `reg` points into the host window.
uint32_t read(const void* reg);
void write(void* reg, uint32_t value);
void write8(void* reg, uint8_t value);
void write_addr(void* reg, uintptr_t value);
struct Proxy; // their workings (sim/machine/cpu.cpp), a friend of the bus and the machine
} // namespace bus

// The register proxy's view of its machine on a host CPU's thread (t_proxy): the window's base, the
// machine, and the fast registers (FastRegisters) at their proxies' host addresses, in the order they are
// tested, kept by the bus while the registers are live. On every other thread the window's base is 0
// and no fast register is set, so that every access there takes the chip-address path
// (sim/machine/cpu.cpp).
struct ProxyView {
    static constexpr uintptr_t kNone = ~uintptr_t{0};
    struct Read {
        uintptr_t at = kNone;
        Model* model = nullptr;
        uint32_t (*read)(Model&, Machine&) = nullptr;
    };
    struct Write {
        uintptr_t at = kNone;
        Model* model = nullptr;
        void (*write)(Model&, uint32_t value, Machine&) = nullptr;
    };
    struct Write8 {
        uintptr_t at = kNone;
        Model* model = nullptr;
        void (*write)(Model&, uint8_t value, Machine&) = nullptr;
    };
    static constexpr std::size_t kSlots = 2; // of each kind: word reads, word writes, byte writes
    uintptr_t window = 0;
    Machine* machine = nullptr;
    std::array<Read, kSlots> read{};
    std::array<Write, kSlots> write{};
    std::array<Write8, kSlots> write8{};
};
extern __thread ProxyView t_proxy;

class Bus {
  public:
    explicit Bus(Machine& machine);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Puts a model on the bus at its base (and into the machine's scheduler). Stops the run when it
    // lies outside the peripheral windows or overlaps another model.
    void attach(Model& m);
    Model* model_at(uint32_t a) const { return pages_[chip_page(a)].model; }

    // Takes an attached model's fast registers onto every CPU path's short way, tested in the order
    // the models are added (at most ProxyView::kSlots models).
    void add_fast(Model& m);
    // Off, no fast register is live: every access takes the page's way to the model's own read and
    // write (a reference the short ways must agree with). On by default.
    void use_fast_registers(bool on);
    // A peripheral clock was switched, or the CPU changed: the fast registers follow.
    void refresh_fast_paths();

    static constexpr uint32_t kAccessCycles = 2; // a load or store on the peripheral bus
    // CPU accesses: 2 core cycles each, then the model. Off the CPU (the harness) they are peeks/pokes.
    uint32_t read32(uint32_t chip_addr);
    void write32(uint32_t chip_addr, uint32_t value);
    void write8(uint32_t chip_addr, uint8_t value);
    void write_addr(uint32_t chip_addr, uint64_t value);
    // Accesses of 8 or 16 bits (Model::read_sized, write_sized), charged as any other on the CPU.
    uint32_t read_sized(uint32_t chip_addr, unsigned size);
    void write_sized(uint32_t chip_addr, unsigned size, uint32_t value);
    // An external CPU's accesses (on the CPU, see Machine::set_external_cpu): the fast registers on
    // their short way, everything else as above.
    uint32_t external_read32(uint32_t chip_addr);
    void external_write32(uint32_t chip_addr, uint32_t value);
    void external_write8(uint32_t chip_addr, uint8_t value);
    // Harness-side accesses: no time charged.
    uint32_t peek32(uint32_t chip_addr);
    void poke32(uint32_t chip_addr, uint32_t value);
    // A debugger's accesses: no time charged, no side effect of a read. False, with the reason, for an
    // address without a model or a register its model refuses.
    // As the chip's peripheral map has it (sim/machine/peripheral_map.h): a reserved or write-only word
    // of a peripheral reads as 0 without calling its model, one whose clock is off reads as 0 and takes
    // no write. debug_write_part writes `size` bytes (1, 2) where the peripheral takes such writes, as a
    // read-modify-write of the word through these two.
    bool debug_read32(uint32_t chip_addr, uint32_t& value, std::string* why = nullptr);
    bool debug_write32(uint32_t chip_addr, uint32_t value, std::string* why = nullptr);
    bool debug_write_part(uint32_t chip_addr, uint32_t value, unsigned size, std::string* why = nullptr);
    // A CPU backend's access to an address where no model answers: when the chip has a peripheral there
    // the run stops naming it (exit status 70: the board does not model it, whatever its clock); a
    // reserved address returns, for the backend to fault as the chip does.
    static void stop_if_chip_peripheral(uint32_t chip_addr);

    // Where DMA transfers reach memory (host memory unless a CPU backend sets its own).
    MemoryPort& memory() { return *memory_; }
    void set_memory(MemoryPort* m) { memory_ = m; }

    // A host CPU's thread, at its first turn: the register proxy's view there (its thread's t_proxy),
    // which the bus keeps from now on (the thread parks for ever when the machine goes, so the view
    // outlives the bus).
    void set_proxy_view(ProxyView& view);

    // The pages: APB and AHB1 first, then AHB2 and the system control space, each at its place in the
    // host window (reg.h), so that a window offset's page is the offset over 1 KB.
    // Page kNoPage stands for every address without a model.
    struct alignas(64) Page { // (a power of two: one shift to index)
        Model* model = nullptr;
        uint32_t window_base = 0; // the model's base as a window offset (the page's own without a model)
        // The CPU's accesses once charged: the model's own read and write after deferred work has caught
        // up (the model checks its clock); a page without a model reports the address.
        uint32_t (*read)(const Page&, uint32_t off) = nullptr;
        void (*write)(const Page&, uint32_t value, uint32_t off) = nullptr;
        void (*write8)(const Page&, uint32_t value, uint32_t off) = nullptr;
    };
    // Stops the run naming the chip address at window offset w (or the window's gap there).
    [[noreturn]] static void no_model_in_window(uint32_t window_offset);
    // A CPU backend of its own (the chip image's core), on the CPU, by chip address: the page holding
    // `chip_addr` and the offset in its model (nullptr: no model there); the backend counts the access
    // and takes the page's handlers.
    const Page* cpu_page(uint32_t chip_addr, uint32_t& off) const {
        const Page& p = pages_[chip_page(chip_addr)];
        if (!p.model) return nullptr;
        off = chip_addr - p.model->base();
        return &p;
    }

  private:
    friend struct bus::Proxy;

    static void set_handlers(Page& p);
    void update_proxy_view();
    static constexpr uint32_t kAhb2Window = static_cast<uint32_t>(sim_window_offset(chip::kAhb2.base));
    static constexpr uint32_t kScsWindow = static_cast<uint32_t>(sim_window_offset(chip::kScs.base));
    static constexpr uint32_t kAhb2FirstPage = kAhb2Window >> 10;
    static constexpr uint32_t kScsFirstPage = kScsWindow >> 10;
    static constexpr uint32_t kNoPage = kScsFirstPage + (chip::kScs.size >> 10);
    static_assert(sim_window_offset(chip::kApbAhb1.base) == 0 && chip::kApbAhb1.size <= kAhb2Window);
    static_assert(kAhb2Window + chip::kAhb2.size <= kScsWindow && (kAhb2Window & 0x3FFu) == 0 &&
                  (kScsWindow & 0x3FFu) == 0);
    static constexpr uint32_t chip_page(uint32_t a) {
        if (chip::kApbAhb1.holds(a)) return (a - chip::kApbAhb1.base) >> 10;
        if (chip::kAhb2.holds(a)) return kAhb2FirstPage + ((a - chip::kAhb2.base) >> 10);
        if (chip::kScs.holds(a)) return kScsFirstPage + ((a - chip::kScs.base) >> 10);
        return kNoPage;
    }
    Model& cpu_access(uint32_t chip_addr);
    Model& must_model(uint32_t chip_addr) const;
    // The register proxy (sim/machine/cpu.cpp): a CPU access at window offset w (measured from the view's
    // window, so only on a host CPU's thread inside the window) gives the page and the offset in it;
    // anything else takes the chip-address path, which handles and reports it. (A page of the window
    // without a model has handlers that report the address, as that path would.)
    static constexpr bool in_window_pages(uintptr_t w) { return w < uintptr_t{kNoPage} << 10; }
    const Page& window_page(uintptr_t w, uint32_t& off) const {
        const Page& p = pages_[w >> 10];
        off = static_cast<uint32_t>(w) - p.window_base;
        return p;
    }
    // The proxy's accesses by chip address (off the CPU, or outside the window's pages).
    static uint32_t proxy_read_slow(const void* reg);
    static void proxy_write_slow(void* reg, uint32_t value);
    static void proxy_write8_slow(void* reg, uint8_t value);
    static void proxy_write_addr_slow(void* reg, uintptr_t value);
    [[noreturn]] static void no_model(uint32_t chip_addr);

    Machine& machine_;
    std::array<Page, kNoPage + 1> pages_{};
    std::array<Model*, ProxyView::kSlots> fast_{}; // the models with fast registers, in test order
    std::size_t fast_count_ = 0;
    bool fast_on_ = true;
    ProxyView* proxy_ = nullptr; // the host CPU thread's view (none before its first turn)
    MemoryPort* host_memory_;
    MemoryPort* memory_;
};

// The chip address of a register proxy inside the host window.
uint32_t chip_address(const void* reg);

// The chip address at offset w of the host window (false: w is outside the window's three parts).
constexpr bool window_chip_address(uint64_t w, uint32_t& chip) {
    constexpr uint64_t ahb2 = sim_window_offset(chip::kAhb2.base), scs = sim_window_offset(chip::kScs.base);
    if (w < chip::kApbAhb1.size)
        chip = chip::kApbAhb1.base + static_cast<uint32_t>(w);
    else if (w - ahb2 < chip::kAhb2.size)
        chip = chip::kAhb2.base + static_cast<uint32_t>(w - ahb2);
    else if (w - scs < chip::kScs.size)
        chip = chip::kScs.base + static_cast<uint32_t>(w - scs);
    else
        return false;
    return true;
}

} // namespace sim
