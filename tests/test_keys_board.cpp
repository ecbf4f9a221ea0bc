// The five keys on the simulated board: each edit through real key presses, and the outputs that
// follow (DAC codes and sample rate, PWM frequency and duty).
#include "support/user.h"

#include "tim.h"

namespace {

using namespace user;

// The stored value after n steps of the voltage arithmetic (float widened, double 0.1 added, rounded).
float stepped(float v, int n, double step) {
    // Each step is rounded back to float before the next, so the error builds up step by step; v +
    // n * step computed once could end on a different float and break the exact comparisons.
    for (int i = 0; i < n; ++i)
        v = static_cast<float>(static_cast<double>(v) + step);
    return v;
}

size_t pwm_segments() {
    return board().pwm_probe().segments().size();
}

TEST(KeysOnBoard, WaveformFieldCyclesThroughTheFiveTables) {
    boot();
    // Taken after boot, so the PWM's own start-up is not counted; an equal count at the end means
    // that no DDS edit added a segment.
    const size_t pwm_before = pwm_segments();
    click(Key::R);
    EXPECT_EQ(Wave_type, 1);
    expect_dds_output("square after R");
    EXPECT_EQ(board().dac_probe().measure(now() - ms(5), now()).code_min, 1854);
    // From 1 the two presses go to 0 and then wrap to 4.
    click(Key::L);
    click(Key::L);
    EXPECT_EQ(Wave_type, 4);
    expect_dds_output("triangle after R, L, L");
    // Five presses are one full turn of the cycle: 4, 0, 1, 2, 3, 4 with R, and the reverse with
    // L.
    clicks(Key::R, 5);
    EXPECT_EQ(Wave_type, 4);
    clicks(Key::L, 5);
    EXPECT_EQ(Wave_type, 4);
    expect_dds_output("triangle after five R and five L");
    // DDS edits leave the PWM alone.
    EXPECT_EQ(pwm_segments(), pwm_before);
    expect_pwm_output("PWM untouched");
}

TEST(KeysOnBoard, DdsFrequencySteppingClampsAndRetimesTheSampleClock) {
    boot();
    click(Key::MENU2);
    ASSERT_EQ(set_index, 1);
    click(Key::R);
    EXPECT_EQ(frequency1, 1001u);
    expect_dds_output("1001 Hz");

    struct Case {
        uint32_t from;
        bool up, long_press;
        uint32_t to;
    };
    // A long press moves by 10 and a short one by 1. 9995 + 10 is cut to 10000; a long press down
    // lands on 10 whenever the result would be lower, so 15 and even 5 give 10, while short
    // presses reach 1.
    const Case cases[] = {
        {9995, true, true, 10000}, {10000, true, false, 10000}, {10000, true, true, 10000},
        {1, false, false, 1},      {15, false, true, 10},       {5, false, true, 10},
        {25, false, true, 15},     {2, false, false, 1},
    };
    for (const Case& c : cases) {
        frequency1 = c.from;
        const Key k = c.up ? Key::R : Key::L;
        if (c.long_press)
            long_press(k, 1);
        else
            click(k);
        EXPECT_EQ(frequency1, c.to) << c.from << (c.up ? " up" : " down")
                                    << (c.long_press ? " long" : " short");
    }
    frequency1 = 9231;
    // At 100 samples a wave, 9230 Hz needs 923000 samples a second; 24 MHz over that is about
    // 26.002 ticks, a count from 0 to 25.
    click(Key::L); // 9230 Hz: period 25 in the 24 MHz range
    EXPECT_EQ(frequency1, 9230u);
    expect_dds_output("9230 Hz");
}

TEST(KeysOnBoard, AmplitudeRunsUpToSixVoltsAndAlternatesAtTheFloor) {
    boot();
    clicks(Key::MENU2, 2);
    ASSERT_EQ(set_index, 2);
    long_press(Key::R, 50);
    EXPECT_EQ(amplitude, stepped(1.0f, 50, 0.1));
    EXPECT_NEAR(amplitude, 5.9999967f, 1e-6f);
    EXPECT_LT(amplitude, 6.0f);
    // Rounding left the value just under 6.0, so the 51st step still adds 0.1 and the result,
    // about 6.1, is cut to exactly 6.0.
    long_press(Key::R, 1);
    EXPECT_EQ(amplitude, 6.0f);
    click(Key::R);
    EXPECT_EQ(amplitude, 6.0f);
    expect_dds_output("6.0 V");

    amplitude = 1.0f;
    long_press(Key::L, 9);
    EXPECT_NEAR(amplitude, 0.0999999f, 1e-7f);
    // From 0.0999999 a step down falls below zero and gives 0.1f. As a double, 0.1f is slightly
    // more than 0.1, so the next step leaves about 1.5e-9, which is positive and is kept; the step
    // after that falls below zero again.
    const float floor_values[] = {0.1f, stepped(0.1f, 1, -0.1), 0.1f, stepped(0.1f, 1, -0.1)};
    for (float want : floor_values) {
        click(Key::L);
        EXPECT_EQ(amplitude, want);
    }
    EXPECT_GT(amplitude, 0.0f);
    EXPECT_LT(amplitude, 1e-8f);
    expect_dds_output("amplitude a little above zero");
}

TEST(KeysOnBoard, OffsetRunsToItsLimitsAndDrifts) {
    boot();
    clicks(Key::MENU2, 3);
    ASSERT_EQ(set_index, 3);
    const size_t pwm_before = pwm_segments();
    long_press(Key::R, 30);
    EXPECT_EQ(excursion, stepped(0.0f, 30, 0.1));
    EXPECT_NEAR(excursion, 2.9999993f, 1e-6f);
    long_press(Key::R, 1);
    EXPECT_EQ(excursion, 3.0f);
    expect_dds_output("+3.0 V");

    excursion = 0.0f;
    long_press(Key::L, 30);
    // Float rounding is symmetric about zero, so thirty steps down give the exact negative of
    // thirty steps up.
    EXPECT_EQ(excursion, -stepped(0.0f, 30, 0.1));
    long_press(Key::L, 1);
    EXPECT_EQ(excursion, -3.0f);

    excursion = 0.0f;
    long_press(Key::R, 5);
    long_press(Key::L, 5);
    // The rounding errors on the way up and on the way down do not cancel, so the offset misses
    // zero.
    EXPECT_NE(excursion, 0.0f);
    EXPECT_NEAR(excursion, 1.6e-8f, 1e-8f);
    expect_dds_output("offset drifted from zero");
    EXPECT_EQ(pwm_segments(), pwm_before);
}

TEST(KeysOnBoard, PwmFrequencyAndDutyRowsWithTheirFloors) {
    boot();
    click(Key::MENU1);
    ASSERT_EQ(mune_1, 1);
    ASSERT_EQ(set_index, 0);
    std::array<uint16_t, 100> buffer;
    std::copy(std::begin(DualSine12bit), std::end(DualSine12bit), buffer.begin());

    click(Key::R);
    EXPECT_EQ(frequency2, 1001u);
    expect_pwm_output("1001 Hz");
    // Exactly one of u8 and u32 is set in each row, because duty is 8 bits wide and frequency2 is
    // 32.
    struct Case {
        volatile uint8_t* u8;
        volatile uint32_t* u32;
        uint32_t from;
        Key key;
        bool long_press;
        uint32_t to;
    };
    // The floor differs from the DDS one: a long press from 21 gives 11, but from 20 it gives 1,
    // not 10. The last row leaves 7010 for the output check after the loop, so keep it last.
    const Case freq_cases[] = {
        {nullptr, &frequency2, 1, Key::L, false, 1},  {nullptr, &frequency2, 1, Key::L, true, 1},
        {nullptr, &frequency2, 21, Key::L, true, 11}, {nullptr, &frequency2, 20, Key::L, true, 1},
        {nullptr, &frequency2, 2, Key::L, false, 1},  {nullptr, &frequency2, 7000, Key::R, true, 7010},
    };
    for (const Case& c : freq_cases) {
        *c.u32 = c.from;
        c.long_press ? long_press(c.key, 1) : click(c.key);
        EXPECT_EQ(*c.u32, c.to) << "frequency2 from " << c.from;
    }
    expect_pwm_output("7010 Hz");

    click(Key::MENU2);
    ASSERT_EQ(set_index, 1);
    // Long presses are uneven here: up moves by 1 (50 to 51), down by 10 with a floor of 10, so 5
    // rises to 10. The last row sets the 51 % checked below.
    const Case duty_cases[] = {
        {&duty, nullptr, 99, Key::R, false, 99}, {&duty, nullptr, 99, Key::R, true, 99},
        {&duty, nullptr, 2, Key::L, false, 1},   {&duty, nullptr, 20, Key::L, true, 10},
        {&duty, nullptr, 5, Key::L, true, 10},   {&duty, nullptr, 25, Key::L, true, 15},
        {&duty, nullptr, 50, Key::R, true, 51},
    };
    for (const Case& c : duty_cases) {
        *c.u8 = static_cast<uint8_t>(c.from);
        c.long_press ? long_press(c.key, 1) : click(c.key);
        EXPECT_EQ(*c.u8, c.to) << "duty from " << c.from;
        EXPECT_EQ(static_cast<uint32_t>(TIM2->CCR3), c.to);
    }
    expect_pwm_output("duty 51 %");
    // PWM edits never touch the sample buffer or the stream.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), std::begin(DualSine12bit)));
    expect_dds_output("DDS untouched by PWM edits");
}

TEST(KeysOnBoard, HeldMenuKeysRepeatEvery20msAfterOneSecond) {
    boot();
    // Seven long-press events: the screen toggles seven times and ends on the PWM screen.
    hold(Key::MENU1, 49 + 7);
    EXPECT_EQ(mune_1, 1);
    EXPECT_EQ(set_index, 0);
    // The 50th period of 20 ms completes the first second and brings the first event, so 49 + n
    // gives n events; two toggles return to the same screen.
    hold(Key::MENU1, 49 + 2);
    EXPECT_EQ(mune_1, 1);
    run_for(ms(400));
    EXPECT_EQ(reader().read(10, 10, 208).text, "PWM方波发生器");
    // On the PWM screen the field runs 0, 1, 0: six steps end on 0, seven on 1.
    hold(Key::MENU2, 49 + 7);
    EXPECT_EQ(set_index, 1);
    // set_index is 1 at this point; the count below starts from 0 because changing the screen puts
    // the field back to 0.
    click(Key::MENU1);
    hold(Key::MENU2, 49 + 6);
    EXPECT_EQ(set_index, 2); // DDS screen: 0, 1, 2, 3, 0, 1, 2
}

TEST(KeysOnBoard, TwoQuickPressesChangeTheValueOnceAndEnDoesNothing) {
    boot();
    click(Key::MENU2);
    hold(Key::R, 5);
    run_for(ms(100));
    // This press comes only 100 ms after the first, inside the double-press window, so the pair
    // counts as one step.
    hold(Key::R, 5);
    run_for(ms(400));
    EXPECT_EQ(frequency1, 1001u);
    // A third press after the window is a new click.
    click(Key::R);
    EXPECT_EQ(frequency1, 1002u);

    const auto buffer_before = expected_codes();
    click(Key::EN);
    long_press(Key::EN, 3);
    EXPECT_EQ(frequency1, 1002u);
    EXPECT_EQ(mune_1, 0);
    EXPECT_EQ(set_index, 1);
    EXPECT_EQ(expected_codes(), buffer_before);
    expect_dds_output("after EN");
}

} // namespace
