// The firmware powered on on the simulated board: outputs, picture and the main loop's clear requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "main.h"
#include "sim/chip.h"
#include "sim/harness.h"
#include "sim/panel_reader.h"
#include "wave.h"

namespace {

using namespace sim;

TEST(PowerOn, PlaysTheSineAndThePwmAndShowsTheDdsScreen) {
    power_on();
    run_for(ms(1500));
    Chip& c = chip();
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

    PanelReader r(c.panel);
    auto title = r.read(0, 10, 208);
    EXPECT_EQ(title.text, "DDS函数发生器");
    EXPECT_EQ(c.panel.violations(), 0u);
}

} // namespace
