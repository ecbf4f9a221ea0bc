// The firmware powered on on the simulated board: outputs, picture and the main loop's clear requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "generator_settings.h"
#include "sim/firmware/harness.h"
#include "sim/firmware/glyphs.h"
#include "wave.h"
#include "button.h"
#include "tim.h"

namespace {

using namespace sim;

TEST(PowerOn, PlaysTheSineAndThePwmAndShowsTheDdsScreen) {
    power_on();
    run_for(ms(1500));
    Board& c = board();
    EXPECT_FALSE(fatal_stop());
    EXPECT_EQ(SystemCoreClock, 48000000u);

    auto m = c.dac_probe().measure(now() - ms(10), now());
    EXPECT_EQ(m.code_min, 1854);
    EXPECT_EQ(m.code_max, 2366);
    EXPECT_DOUBLE_EQ(m.sample_rate, 100000.0);
    EXPECT_DOUBLE_EQ(m.frequency, 1000.0);

    auto p = c.pwm_probe().measure(now() - ms(10), now());
    EXPECT_DOUBLE_EQ(p.frequency, 1000.0);
    EXPECT_DOUBLE_EQ(p.duty, 50.0);

    PanelReader r = firmware_text(c.panel);
    auto title = r.read(0, 10, 208);
    EXPECT_EQ(title.text, "DDS函数发生器");
    EXPECT_EQ(c.panel.violations(), 0u);
}

} // namespace

namespace {

using namespace sim;

size_t full_clears() {
    size_t n = 0;
    for (const auto& e : board().panel.log())
        n += e.command == 0x2C && e.data_bytes == 2u * 57600u;
    return n;
}

TEST(MainLoop, ServesOnlyAClearRequestOfExactlyOneAndDrawsNothingForAnUnknownScreen) {
    power_on();
    run_for(ms(1500));
    // Black by the panel's initialisation, white at start-up, white again on the first pass.
    EXPECT_EQ(full_clears(), 3u);
    flag_flash = 2;
    run_for(ms(300));
    EXPECT_EQ(flag_flash, 2);
    EXPECT_EQ(full_clears(), 3u);

    mune_1 = 7;
    run_for(ms(100)); // the pass under way ends
    const uint64_t pixels = board().panel.pixels_total();
    run_for(ms(300));
    EXPECT_EQ(board().panel.pixels_total(), pixels);
    flag_flash = 1;
    run_for(ms(100));
    EXPECT_EQ(flag_flash, 0);
    EXPECT_EQ(full_clears(), 4u);
    EXPECT_EQ(board().panel.glass_rgb(120, 60), 0xFFFFFFu);
    EXPECT_FALSE(fatal_stop());
}

int g_reads = 0;
uint8_t counting_reader() {
    ++g_reads;
    return 0;
}

TEST(MainLoop, PeriodCallbackScansTheKeysForTim17Only) {
    static Button_t key;
    Button_Create("probe", &key, counting_reader, 1);
    const int after_create = g_reads;
    htim17.Instance = TIM17;
    htim2.Instance = TIM2;
    htim3.Instance = TIM3;
    HAL_TIM_PeriodElapsedCallback(&htim17);
    EXPECT_EQ(g_reads, after_create + 1);
    HAL_TIM_PeriodElapsedCallback(&htim2);
    HAL_TIM_PeriodElapsedCallback(&htim3);
    EXPECT_EQ(g_reads, after_create + 1);
}

} // namespace
