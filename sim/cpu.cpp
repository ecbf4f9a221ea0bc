// CPU primitives of the platform layer on the host: PRIMASK and NOP act on the simulated core, and the
// register proxy's loads and stores (Drivers/Device/reg.h) go to the board's bus.
#include "core_cm0.h"
#include "sim/board.h"
#include "sim/gpio.h"
#include "sim/spi.h"

namespace sim::cpu {

void set_primask(bool masked) {
    Board& b = board();
    b.set_primask(masked);
    b.charge(1);
    b.catch_up();
}

bool primask() {
    return board().primask();
}

void nop() {
    board().idle();
}

} // namespace sim::cpu

// The register proxy's entry points: on the CPU, a register of a modelled page costs the access and
// goes straight to its model, the SPI and the GPIO ports without a virtual call; everything else takes
// the board's chip-address path. When the access brings something due, the board serves it first, out
// of line, so the common path needs no stack frame. (Apart from board.cpp, where the compiler would
// guess the core model for every virtual call.)
namespace sim {

[[gnu::noinline]] uint32_t Board::read_serviced(Model& m, uint32_t off) {
    service();
    catch_up();
    return m.read(off);
}

[[gnu::noinline]] void Board::write_serviced(Model& m, uint32_t off, uint32_t value) {
    service();
    catch_up();
    m.write(off, value);
}

[[gnu::noinline]] void Board::write8_serviced(Model& m, uint32_t off, uint8_t value) {
    service();
    catch_up();
    m.write8(off, value);
}

namespace bus {

uint32_t read(const void* reg) {
    Board& b = *g_board;
    uint32_t off;
    const Board::Page* p = b.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return b.window_read_slow(reg);
    if (b.count_access_due()) [[unlikely]]
        return b.read_serviced(*p->model, off);
    if (p->direct == DirectModel::Spi && off == Spi::kSrOffset)
        return static_cast<Spi*>(p->model)->cpu_read(off);
    if (p->direct == DirectModel::Gpio && off == Gpio::kOdrOffset)
        return static_cast<Gpio*>(p->model)->read(off);
    b.catch_up();
    return p->model->read(off);
}

void write(void* reg, uint32_t value) {
    Board& b = *g_board;
    uint32_t off;
    const Board::Page* p = b.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return b.window_write_slow(reg, value);
    if (b.count_access_due()) [[unlikely]]
        return b.write_serviced(*p->model, off, value);
    if (p->direct == DirectModel::Gpio && Gpio::quiet_write(off))
        return static_cast<Gpio*>(p->model)->write(off, value);
    b.catch_up();
    p->model->write(off, value);
}

void write8(void* reg, uint8_t value) {
    Board& b = *g_board;
    uint32_t off;
    const Board::Page* p = b.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return b.window_write8_slow(reg, value);
    if (b.count_access_due()) [[unlikely]]
        return b.write8_serviced(*p->model, off, value);
    if (p->direct == DirectModel::Spi && off == Spi::kDrOffset)
        return static_cast<Spi*>(p->model)->write8(off, value);
    b.catch_up();
    p->model->write8(off, value);
}

void write_addr(void* reg, uintptr_t value) {
    Board& b = *g_board;
    uint32_t off;
    const Board::Page* p = b.cpu_window_page(reg, off);
    if (!p) [[unlikely]]
        return b.window_write_addr_slow(reg, value);
    b.count_access();
    b.catch_up();
    p->model->write_addr(off, value);
}

} // namespace bus
} // namespace sim
