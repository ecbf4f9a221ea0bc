// What every CPU backend does at a sync point, checked on both: the firmware compiled for the host and
// the chip image on the emulated Cortex-M0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/chip_cpu.h"
#include "sim/firmware/host_cpu.h"

#ifndef SIGGEN_CHIP_ELF
#error "SIGGEN_CHIP_ELF comes from emu/CMakeLists.txt"
#endif

namespace {

using namespace sim;

class SyncPoint : public testing::TestWithParam<std::string> {
  protected:
    CpuBackend& cpu() {
        if (GetParam() == "host") return host_cpu();
        if (!arm_) arm_ = emu::make_chip_cpu(GetParam() == "arm" ? "unicorn" : "cm0", SIGGEN_CHIP_ELF);
        return *arm_;
    }

  private:
    std::unique_ptr<emu::ChipCpu> arm_;
};

// Every run_to ends with the machine's sync hooks, called once with the time the run stopped at, and
// the board's own hook has handed the panel every byte whose last bit has left by then (the firmware
// draws its first screen meanwhile, so bytes are on their way at most of these stops).
TEST_P(SyncPoint, EveryRunEndsWithTheSyncHooksAtItsTimeAndThePanelUpToDate) {
    CpuBackend& c = cpu();
    Board& b = c.board();
    std::vector<Tick> synced;
    b.machine().add_sync_hook([&](Tick t) { synced.push_back(t); });
    c.power_on();
    int with_bytes_in_flight = 0;
    for (int i = 1; i <= 2000; ++i) {
        c.run_for(us(997));
        ASSERT_EQ(synced.size(), static_cast<std::size_t>(i));
        EXPECT_EQ(synced.back(), c.now());
        const uint64_t bytes = b.panel.bytes_total();
        with_bytes_in_flight += b.spi1.busy();
        b.spi1.flush(c.now());
        EXPECT_EQ(b.panel.bytes_total(), bytes) << "the SPI still held bytes for the panel after run " << i;
    }
    EXPECT_GT(b.panel.bytes_total(), 1000u);
    EXPECT_GT(with_bytes_in_flight, 100);
    EXPECT_FALSE(c.fatal_stop());
}

INSTANTIATE_TEST_SUITE_P(Cpus, SyncPoint, testing::Values("host", "arm", "cm0"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

} // namespace
