// Prints the simulated board's raw speed: register accesses per wall second on the host fast path,
// virtual seconds per wall second for a loop that polls a register, and the cost of one buffer fill.
#include <chrono>
#include <cstdio>

#include "main.h"
#include "sim/firmware/harness.h"
#include "wave.h"

using namespace sim;
using Clock = std::chrono::steady_clock;

static double wall_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int main() {
    board();
    install_firmware_vectors();
    run_on_cpu([] {
        HAL_Init();
        SystemClock_Config();
        __HAL_RCC_GPIOC_CLK_ENABLE();
    });

    // Reads of an input register: the generic access path (charge, dispatch, model).
    constexpr int kReads = 20'000'000;
    const uint64_t a0 = machine().accesses();
    auto t0 = Clock::now();
    run_on_cpu([] {
        uint32_t sum = 0;
        for (int i = 0; i < kReads; ++i)
            sum += GPIOC->IDR;
        (void)sum;
    });
    double wall = wall_since(t0);
    std::printf("register reads: %.1f million accesses per wall second (%.1f ns each)\n",
                static_cast<double>(machine().accesses() - a0) / wall / 1e6,
                wall * 1e9 / static_cast<double>(machine().accesses() - a0));

    // A poll of SysTick's COUNTFLAG, 1 ms apart: the poll loop runs access by access.
    const Tick v0 = now();
    t0 = Clock::now();
    run_on_cpu([] {
        for (int ms_ticks = 0; ms_ticks < 1000; ++ms_ticks)
            while (!(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk)) {
            }
    });
    wall = wall_since(t0);
    std::printf("register poll loop: %.2f virtual seconds per wall second\n", seconds(now() - v0) / wall);

    // One fill on the host, for the power-on settings.
    constexpr int kFills = 200'000;
    t0 = Clock::now();
    for (int i = 0; i < kFills; ++i)
        Wave_Buffer_Fill();
    wall = wall_since(t0);
    std::printf("Wave_Buffer_Fill on the host: %.0f ns per fill of 100 samples\n", wall * 1e9 / kFills);
    return 0;
}
