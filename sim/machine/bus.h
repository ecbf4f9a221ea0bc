// The bus: one address map of the chip's peripheral windows (sim/board_facts.h) in pages of 1 KB,
// each page naming the model that owns it. CPU accesses charge their bus cycles to the machine;
// accesses from outside the CPU (the harness, a DMA reaching a register) are peeks and pokes.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "reg.h"
#include "memory_map.h"
#include "sim/machine/cpu_context.h"
#include "sim/machine/model.h"

namespace sim {

namespace bus {
// The register proxy's entry points (Drivers/Device/reg.h): `reg` points into the host window.
uint32_t read(const void* reg);
void write(void* reg, uint32_t value);
void write8(void* reg, uint8_t value);
void write_addr(void* reg, uintptr_t value);
} // namespace bus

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

    static constexpr uint32_t kAccessCycles = 2; // a load or store on the peripheral bus
    // CPU accesses: 2 core cycles each, then the model. Off the CPU (the harness) they are peeks/pokes.
    // (Defined in sim/machine.h.)
    uint32_t read32(uint32_t chip_addr);
    void write32(uint32_t chip_addr, uint32_t value);
    void write8(uint32_t chip_addr, uint8_t value);
    void write_addr(uint32_t chip_addr, uint64_t value);
    // Accesses of 8 or 16 bits (Model::read_sized, write_sized), charged as any other on the CPU.
    uint32_t read_sized(uint32_t chip_addr, unsigned size);
    void write_sized(uint32_t chip_addr, unsigned size, uint32_t value);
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

    // A peripheral clock was switched: the register proxy's direct paths follow (sim/cpu.cpp).
    void refresh_fast_paths();

    // Where DMA transfers reach memory (host memory unless a CPU backend sets its own).
    MemoryPort& memory() { return *memory_; }
    void set_memory(MemoryPort* m) { memory_ = m; }

  private:
    friend class Machine;
    friend uint32_t bus::read(const void*);
    friend void bus::write(void*, uint32_t);
    friend void bus::write8(void*, uint8_t);
    friend void bus::write_addr(void*, uintptr_t);

    // The pages: APB and AHB1 first, then AHB2 and the system control space, each at its place in the
    // host window (reg.h), so that a window offset's page is the offset over 1 KB.
    // Page kNoPage stands for every address without a model.
  public:
    struct alignas(64) Page { // (a power of two: one shift to index)
        Model* model = nullptr;
        uint32_t window_base = 0; // the model's base as a window offset (the page's own without a model)
        DirectModel direct = DirectModel::None;
        DirectModel hot = DirectModel::None; // `direct` while the model's clock is on
        // The CPU's accesses through the register proxy once charged (sim/cpu.cpp): the hot registers
        // of the SPI and the GPIO ports go straight to them while their clock is on; everything else,
        // and every access while the clock is off, goes to the model's own read and write (which
        // report a clock that is off). A page without a model reports the address.
        uint32_t (*read)(const Page&, uint32_t off) = nullptr;
        void (*write)(const Page&, uint32_t value, uint32_t off) = nullptr;
        void (*write8)(const Page&, uint32_t value, uint32_t off) = nullptr;
    };
    // The panel link's data path at its window offsets, for the register proxy's first test (sim/cpu.cpp):
    // the first SPI's SR and DR and the first GPIO port's ODR and BSRR, while their clocks are on and the
    // CPU is the host's (kNone otherwise). Every other access takes the page's way.
    struct Hot {
        static constexpr uintptr_t kNone = ~uintptr_t{0};
        uintptr_t sr = kNone, dr = kNone, odr = kNone, bsrr = kNone;
        Model* spi = nullptr;
        Model* gpio = nullptr;
    };
    // The same registers by chip address, for a CPU backend of its own (the chip image's core), while
    // their clocks are on (kNone otherwise: above every 32-bit address, so that no access matches).
    struct ChipHot {
        static constexpr uint64_t kNone = ~uint64_t{0};
        uint64_t sr = kNone, dr = kNone, odr = kNone, bsrr = kNone;
        Model* spi = nullptr;
        Model* gpio = nullptr;
    };
    const ChipHot& chip_hot() const { return chip_hot_; }
    // Stops the run naming the chip address at window offset w (or the window's gap there).
    [[noreturn]] static void no_model_in_window(uint32_t window_offset);
    // A CPU backend of its own (the chip image's core), on the CPU, by chip address: the page holding
    // `chip_addr` and the offset in its model (nullptr: no model there), and the access counted as the
    // register proxy's are; the backend then takes the page's way (Page::hot, the handlers).
    const Page* cpu_page(uint32_t chip_addr, uint32_t& off) const {
        const Page& p = pages_[chip_page(chip_addr)];
        if (!p.model) return nullptr;
        off = chip_addr - p.model->base();
        return &p;
    }
    void count_cpu_access(); // (sim/machine.h)

  private:
    static void set_fast_path(Page& p); // (sim/cpu.cpp)
    void update_hot();                  // (sim/cpu.cpp)
    // A CPU access at window offset w that came due, after serving (sim/cpu.cpp).
    const Page& window_page(uintptr_t w, uint32_t& off) const {
        const Page& p = pages_[w >> 10];
        off = static_cast<uint32_t>(w) - p.window_base;
        return p;
    }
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
    // The register proxy's fast path (sim/cpu.cpp): a CPU access at window offset w (measured from
    // t_cpu_window, so only on a host CPU's thread inside the window) gives the page and the offset in
    // it; anything else takes the chip-address path, which handles and reports it. (A page of the
    // window without a model has handlers that report the address, as that path would.)
    const Page* cpu_window_page(uintptr_t w, uint32_t& off) const {
        if (w >= uintptr_t{kNoPage} << 10) return nullptr;
        const Page& p = pages_[w >> 10];
        off = static_cast<uint32_t>(w) - p.window_base;
        return &p;
    }
    // The proxy's accesses as they were before the fast path: by chip address (w: the proxy's offset
    // from t_cpu_window, as the fast path measured it).
    uint32_t window_read_slow(uintptr_t w);
    void window_write_slow(uintptr_t w, uint32_t value);
    void window_write8_slow(uintptr_t w, uint8_t value);
    void window_write_addr_slow(void* reg, uintptr_t value);
    [[noreturn]] static void no_model(uint32_t chip_addr);

    Machine& machine_;
    Hot hot_;
    ChipHot chip_hot_;
    std::array<Page, kNoPage + 1> pages_{};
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
