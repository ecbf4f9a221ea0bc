// Real-time factor of the simulated board (virtual seconds per wall second) with the DAC stream at
// 100 000 and at 1 000 000 samples per second.
//
//   bench_dac_stream            the stream alone: set up by the firmware's routines, the CPU idle
//   bench_dac_stream firmware   the whole firmware, its main loop redrawing the panel
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dac.h"
#include "dma.h"
#include "generator_settings.h"
#include "gpio.h"
#include "main.h"
#include "sim/firmware/harness.h"
#include "tim.h"
#include "wave.h"

namespace {

using namespace sim;

void measure(const char* what, double virtual_seconds) {
    const uint64_t samples0 = board().dac_probe().count();
    const Tick t0 = now();
    const auto w0 = std::chrono::steady_clock::now();
    run_for(static_cast<Tick>(virtual_seconds * static_cast<double>(kTicksPerSecond)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double virt = seconds(now() - t0);
    const uint64_t samples = board().dac_probe().count() - samples0;
    std::printf("%-44s %8.2f virtual s per wall s  (%llu samples, %.1f ns wall per sample)\n", what,
                virt / wall, static_cast<unsigned long long>(samples),
                wall * 1e9 / static_cast<double>(samples));
}

void stream_alone() {
    board();
    install_firmware_vectors();
    run_on_cpu([] {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_DMA_Init();
        MX_TIM3_Init();
        MX_DAC_Init();
        Wave_Buffer_Fill();
        HAL_TIM_Base_Start(&htim3);
        HAL_DAC_Start(&hdac, DAC_CHANNEL_1);
        HAL_DAC_Start_DMA(&hdac, DAC_CHANNEL_1, reinterpret_cast<uint32_t*>(DualSine12bit), WAVE_SAMPLES,
                          DAC_ALIGN_12B_R);
    });
    measure("stream alone, CPU idle, 100000 samples/s:", 5.0);
    run_on_cpu([] { MX_TIM3_SET_Frequency(10000); });
    measure("stream alone, CPU idle, 1000000 samples/s:", 5.0);
}

void whole_firmware() {
    power_on();
    run_until_holds([] { return board().dma1.enabled(3); }, ms(3000));
    measure("firmware main loop, 100000 samples/s:", 2.0);
    press(Key::MENU2, ms(100)); // the frequency field
    run_for(ms(400));
    frequency1 = 9999;
    press(Key::R, ms(100)); // 10000 Hz: 1 000 000 samples/s
    run_for(ms(400));
    measure("firmware main loop, 1000000 samples/s:", 2.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "firmware") == 0)
        whole_firmware();
    else
        stream_alone();
    return 0;
}
