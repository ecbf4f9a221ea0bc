// Output timing on the simulated board: the DAC sample clock and stream, the PWM output and the key
// scan tick, set through the keys and measured on the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dac.h"
#include "dma.h"
#include "generator_settings.h"
#include "gpio.h"
#include "main.h"
#include "sim/firmware/harness.h"
#include "spi.h"
#include "tim.h"
#include "wave.h"

namespace {
int g_half_hooks = 0, g_full_hooks = 0, g_error_hooks = 0;
} // namespace

// The stream's hooks, counted (the platform's own are empty).
void HAL_DAC_ConvHalfCpltCallbackCh1(DAC_HandleTypeDef*) {
    ++g_half_hooks;
}
void HAL_DAC_ConvCpltCallbackCh1(DAC_HandleTypeDef*) {
    ++g_full_hooks;
}
void HAL_DAC_ErrorCallbackCh1(DAC_HandleTypeDef*) {
    ++g_error_hooks;
}

namespace {

using namespace sim;
constexpr int kDmaIrq = kExcIrq0 + DMA1_Channel2_3_IRQn, kTim17Irq = kExcIrq0 + facts::kTim17.irq;

// Powers on and runs until start-up has started the DAC stream.
void boot() {
    power_on();
    ASSERT_TRUE(run_until_holds([] { return board().dma1.enabled(3); }, ms(3000)));
    run_for(ms(1));
}

// A short press; returns once the action has run and the double-press window has passed.
void tap(Key k) {
    press(k, ms(100));
    run_for(ms(400));
}

std::vector<uint16_t> buffer() {
    return {DualSine12bit, DualSine12bit + WAVE_SAMPLES};
}

// The offset into `buf` at which `codes` follow it in a circle, or -1.
int follows(const std::vector<DacProbe::Sample>& s, std::size_t from, const std::vector<uint16_t>& buf) {
    for (std::size_t p = 0; p < buf.size(); ++p) {
        bool all = true;
        for (std::size_t k = from; k < s.size() && all; ++k)
            all = s[k].code == buf[(p + k - from) % buf.size()];
        if (all) return static_cast<int>(p);
    }
    return -1;
}

TEST(DacStream, PowerOnPlaysTheBufferAndThePwmPinRuns) {
    boot();
    const Tick t0 = now();
    run_for(ms(20));
    const auto s = board().dac_probe().samples(t0, now());
    ASSERT_EQ(s.size(), 2000u);
    EXPECT_GE(follows(s, 0, buffer()), 0) << "the output is not DualSine12bit in order";
    const auto m = board().dac_probe().measure(t0, now());
    EXPECT_EQ(m.min_spacing, 480u);
    EXPECT_EQ(m.max_spacing, 480u);
    EXPECT_DOUBLE_EQ(m.sample_rate, 100000.0);
    EXPECT_DOUBLE_EQ(m.frequency, 1000.0);
    EXPECT_GE(m.code_min, 1854);
    EXPECT_LE(m.code_max, 2366);
    EXPECT_NEAR(m.volts_pp, 1.0, 0.01); // amplitude 1.0 V around offset 0.0 V at the socket
    EXPECT_NEAR(m.volts_offset, 0.0, 0.01);

    const auto p = board().pwm_probe().measure(t0, now());
    EXPECT_DOUBLE_EQ(p.frequency, 1000.0);
    EXPECT_DOUBLE_EQ(p.duty, 50.0);
    EXPECT_DOUBLE_EQ(p.high_s, 500e-6);
    EXPECT_EQ(p.min_level, 0);
    EXPECT_EQ(p.max_level, 1);
}

// The sample clock's table: register values and the output measured from the DAC's conversions.
TEST(SampleClock, RetimingTableOnTheOutput) {
    struct Case {
        uint32_t f, prescaler, period;
        double output, tolerance; // Hz, as the table states it
    };
    const Case cases[] = {
        {1, 9, 47999, 1.0, 1e-9},     {7, 9, 6856, 7.0001, 5e-5},   {333, 9, 143, 333.33, 5e-3},
        {999, 9, 47, 1000.0, 1e-9},   {1000, 1, 239, 1000.0, 1e-9}, {1001, 1, 238, 1004.18, 5e-3},
        {7000, 1, 33, 7058.82, 5e-3}, {9600, 1, 24, 9600.0, 1e-9},  {10000, 1, 23, 10000.0, 1e-9},
    };
    boot();
    tap(Key::MENU2); // the frequency field
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        if (c.f > 1) {
            frequency1 = c.f - 1;
            tap(Key::R);
        } else {
            frequency1 = 2;
            tap(Key::L);
        }
        ASSERT_EQ(frequency1, c.f);
        EXPECT_EQ(TIM3->PSC, c.prescaler);
        EXPECT_EQ(TIM3->ARR, c.period);
        const Tick spacing = Tick{c.prescaler + 1} * (c.period + 1);
        const Tick t0 = now();
        run_for(std::max<Tick>(ms(20), 210 * spacing)); // two passes through the buffer at least
        const auto m = board().dac_probe().measure(t0, now());
        EXPECT_EQ(m.min_spacing, spacing);
        EXPECT_EQ(m.max_spacing, spacing);
        EXPECT_DOUBLE_EQ(m.sample_rate, 48e6 / static_cast<double>(spacing));
        EXPECT_EQ(m.pattern, 100u);
        EXPECT_NEAR(m.frequency, c.output, c.tolerance);
    }
}

// A frequency edit changes the rate only: the codes go on through the buffer without a jump.
TEST(SampleClock, RetimeKeepsTheBufferPosition) {
    boot();
    tap(Key::MENU2);
    const Tick t0 = now();
    tap(Key::R); // 1000 -> 1001 Hz
    ASSERT_EQ(frequency1, 1001u);
    const auto s = board().dac_probe().samples(t0, now());
    EXPECT_GE(follows(s, 0, buffer()), 0) << "the buffer position jumped at the retime";
    std::size_t before = 0, after = 0;
    for (std::size_t k = 1; k < s.size(); ++k) {
        before += s[k].t - s[k - 1].t == 480;
        after += s[k].t - s[k - 1].t == 478;
    }
    EXPECT_GT(before, 10000u);
    EXPECT_GT(after, 10000u);
}

// A DDS key action rewrites the buffer and starts the stream again, which must leave it running as
// it is: same DMA channel programming, no gap, the buffer position carried on.
TEST(DacStream, SecondStartLeavesTheRunningStreamAlone) {
    boot();
    Dma& dma = board().dma1;
    const uint64_t address = dma.memory_address(3);
    const auto sine = buffer();
    const Tick t0 = now();
    tap(Key::R); // waveform field: sine -> square, then HAL_DAC_Start_DMA
    ASSERT_EQ(Wave_type, 1);
    const auto square = buffer();
    const auto s = board().dac_probe().samples(t0, now());
    const auto m = board().dac_probe().measure(t0, now());
    EXPECT_EQ(m.min_spacing, 480u);
    EXPECT_EQ(m.max_spacing, 480u);
    EXPECT_EQ(dma.memory_address(3), address);
    EXPECT_EQ(dma.position(3), dma.transfers(3) % WAVE_SAMPLES) << "the channel was restarted";
    // The sine before the action and the square after it are read at one running buffer position.
    const int p0 = follows({s.begin(), s.begin() + 100}, 0, sine);
    ASSERT_GE(p0, 0);
    for (std::size_t k = s.size() - 200; k < s.size(); ++k)
        ASSERT_EQ(s[k].code, square[(static_cast<std::size_t>(p0) + k) % WAVE_SAMPLES]) << k;

    const uint32_t cndtr = DMA1_Channel3->CNDTR, position = dma.position(3);
    EXPECT_EQ(HAL_DAC_Start_DMA(&hdac, DAC_CHANNEL_1, reinterpret_cast<uint32_t*>(DualSine12bit),
                                WAVE_SAMPLES, DAC_ALIGN_12B_R),
              HAL_OK);
    EXPECT_EQ(DMA1_Channel3->CNDTR, cndtr);
    EXPECT_EQ(dma.memory_address(3), address);
    EXPECT_EQ(dma.position(3), position);
}

TEST(DacStream, DmaInterruptsCallTheHooksTwicePerPass) {
    boot();
    Dma& dma = board().dma1;
    const int half0 = g_half_hooks, full0 = g_full_hooks;
    const uint64_t irq0 = machine().system().exceptions_taken(kDmaIrq), n0 = dma.transfers(3);
    run_for(ms(100));
    const uint64_t n1 = dma.transfers(3);
    const uint64_t passes = n1 / 100 - n0 / 100, halves = (n1 + 50) / 100 - (n0 + 50) / 100;
    EXPECT_EQ(passes, 100u);
    EXPECT_EQ(static_cast<uint64_t>(g_full_hooks - full0), passes);
    EXPECT_EQ(static_cast<uint64_t>(g_half_hooks - half0), halves);
    EXPECT_EQ(machine().system().exceptions_taken(kDmaIrq) - irq0, passes + halves);
    EXPECT_EQ(hdac.State, HAL_DAC_STATE_READY); // transfer complete hands the DAC handle back
    EXPECT_EQ(hdma_dac_ch1.State, HAL_DMA_STATE_BUSY);
}

// A transfer error ends the stream: the output holds its last code. The next DDS action programs the
// channel afresh and the stream restarts from entry 0.
TEST(DacStream, TransferErrorStopsTheStreamUntilTheNextStart) {
    boot();
    const int errors0 = g_error_hooks;
    board().dma1.inject_transfer_error(3);
    run_for(ms(1));
    EXPECT_EQ(g_error_hooks - errors0, 1);
    EXPECT_EQ(hdma_dac_ch1.State, HAL_DMA_STATE_READY);
    EXPECT_EQ(hdma_dac_ch1.ErrorCode, HAL_DMA_ERROR_TE);
    EXPECT_EQ(hdac.State, HAL_DAC_STATE_READY);
    EXPECT_EQ(hdac.ErrorCode & HAL_DAC_ERROR_DMA, HAL_DAC_ERROR_DMA);
    EXPECT_EQ(DMA1_Channel3->CCR & (DMA_CCR_EN | DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE), 0u);
    Tick t0 = now();
    run_for(ms(50));
    const auto stuck = board().dac_probe().measure(t0, now());
    EXPECT_EQ(stuck.samples, 5000u); // the DAC goes on converting, the same code every time
    EXPECT_EQ(stuck.code_min, stuck.code_max);

    Wave_type = 1;
    t0 = now();
    tap(Key::R); // waveform field: square -> rising sawtooth, every entry different
    ASSERT_EQ(Wave_type, 2);
    const auto saw = buffer();
    const auto s = board().dac_probe().samples(t0, now());
    std::size_t k = 0;
    while (k < s.size() && s[k].code == stuck.code_min && s[k].code != saw[0])
        ++k;
    ASSERT_LE(k + 300, s.size());
    for (std::size_t j = 0; j < 300; ++j)
        ASSERT_EQ(s[k + j].code, saw[j % WAVE_SAMPLES]) << j;
    EXPECT_EQ(hdma_dac_ch1.State, HAL_DMA_STATE_BUSY);
}

// The PWM table: register values and frequency, duty and period measured on the pin.
TEST(PwmOutput, RetimingTableOnThePin) {
    struct Case {
        uint32_t f, prescaler;
        double output, tolerance;
    };
    const Case cases[] = {
        {8, 59999, 8.0, 1e-9},       {1000, 479, 1000.0, 1e-9},   {7000, 67, 7058.82, 5e-3},
        {100000, 3, 120000.0, 1e-9}, {240001, 0, 480000.0, 1e-9},
    };
    boot();
    tap(Key::MENU1); // the PWM screen, frequency field
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        frequency2 = c.f - 1;
        tap(Key::R);
        ASSERT_EQ(frequency2, c.f);
        EXPECT_EQ(TIM2->PSC, c.prescaler);
        EXPECT_EQ(TIM2->ARR, 99u);
        EXPECT_EQ(TIM2->CCR3, 50u);
        const Tick period = Tick{c.prescaler + 1} * 100;
        const Tick t0 = now();
        run_for(std::max<Tick>(ms(10), 4 * period));
        const auto m = board().pwm_probe().measure(t0, now());
        EXPECT_NEAR(m.frequency, c.output, c.tolerance);
        EXPECT_EQ(m.period_min, period);
        EXPECT_EQ(m.period_max, period);
        EXPECT_DOUBLE_EQ(m.duty, 50.0);
        EXPECT_EQ(m.min_level, 0);
        EXPECT_EQ(m.max_level, 1);
    }
}

// Outside 8 to 480000 Hz: below, the requested frequency with the duty kept; above, 480 kHz.
TEST(PwmOutput, BelowEightHertzAndAbove480kHz) {
    struct Case {
        uint32_t from, f;
        Key key;
        Tick period; // ticks
    };
    const Case cases[] = {
        {2, 1, Key::L, 48000000},
        {6, 7, Key::R, 6857142},
        {9, 8, Key::L, 6000000},
        {599999, 600000, Key::R, 100},
        {4294967294u, 4294967295u, Key::R, 100},
    };
    boot();
    tap(Key::MENU1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        frequency2 = c.from;
        tap(c.key);
        ASSERT_EQ(frequency2, c.f);
        const Tick t0 = now();
        run_for(std::max<Tick>(ms(10), 2 * c.period + 1)); // two rising edges at least
        const auto m = board().pwm_probe().measure(t0, now());
        EXPECT_EQ(m.period_min, c.period);
        EXPECT_EQ(m.period_max, c.period);
        EXPECT_NEAR(m.frequency, 48e6 / static_cast<double>(c.period), 1e-9);
        EXPECT_NEAR(m.duty, 50.0, 100.0 / static_cast<double>(c.period)); // within one tick
    }

    // At 1 Hz a duty edit scales the compare to the long period; back in range CCR3 is the percentage.
    frequency2 = 2;
    tap(Key::L);
    EXPECT_EQ(TIM2->CCR3, 24000000u);
    tap(Key::MENU2); // duty field
    duty = 24;
    tap(Key::R);
    ASSERT_EQ(duty, 25);
    EXPECT_EQ(TIM2->CCR3, 12000000u);
    run_for(ms(1000)); // the new compare applies from the next period
    Tick t0 = now();
    run_for(ms(2001));
    auto m = board().pwm_probe().measure(t0, now());
    EXPECT_DOUBLE_EQ(m.frequency, 1.0);
    EXPECT_DOUBLE_EQ(m.duty, 25.0);
    EXPECT_DOUBLE_EQ(m.high_s, 0.25);

    tap(Key::MENU2); // frequency field
    frequency2 = 999;
    tap(Key::R);
    EXPECT_EQ(TIM2->PSC, 479u);
    EXPECT_EQ(TIM2->ARR, 99u);
    EXPECT_EQ(TIM2->CCR3, 25u);
    t0 = now();
    run_for(ms(10));
    m = board().pwm_probe().measure(t0, now());
    EXPECT_DOUBLE_EQ(m.frequency, 1000.0);
    EXPECT_DOUBLE_EQ(m.duty, 25.0);
}

// The start refuses a channel that is not ready: only a retime makes it ready again.
TEST(PwmOutput, StartWithoutRetimeIsRefused) {
    boot();
    EXPECT_EQ(htim2.ChannelState[2], HAL_TIM_CHANNEL_STATE_BUSY);
    const uint32_t ccer = TIM2->CCER, cr1 = TIM2->CR1;
    const std::size_t segments = board().pwm_probe().segments().size();
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim2, TIM_CHANNEL_3), HAL_ERROR);
    EXPECT_EQ(TIM2->CCER, ccer);
    EXPECT_EQ(TIM2->CR1, cr1);
    EXPECT_EQ(board().pwm_probe().segments().size(), segments);

    tap(Key::MENU1);
    frequency2 = 1999;
    tap(Key::R); // retime to 2000 Hz, then the action's start
    EXPECT_EQ(htim2.ChannelState[2], HAL_TIM_CHANNEL_STATE_BUSY);
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim2, TIM_CHANNEL_3), HAL_ERROR);
    const Tick t0 = now();
    run_for(ms(10));
    const auto m = board().pwm_probe().measure(t0, now());
    EXPECT_DOUBLE_EQ(m.frequency, 2000.0);
    EXPECT_DOUBLE_EQ(m.duty, 50.0);
}

// The time of the first key scan interrupt from `earliest` on, to `step`.
Tick scan_after(Tick earliest, Tick step) {
    if (earliest > now()) run_for(earliest - now());
    const uint64_t seen = machine().system().exceptions_taken(kTim17Irq);
    while (machine().system().exceptions_taken(kTim17Irq) == seen)
        run_for(step);
    return now();
}

// One scan every 20 ms, also across retimes of the other two timers.
TEST(KeyScanTick, EveryTwentyMilliseconds) {
    boot();
    const Tick coarse = scan_after(now(), us(100));
    const Tick t0 = scan_after(coarse + ms(20) - us(200), us(1));
    const Tick t0_next = scan_after(t0 + ms(20) - us(50), us(1));
    EXPECT_NEAR(static_cast<double>(t0_next - t0), static_cast<double>(ms(20)), static_cast<double>(us(2)));
    const uint64_t n0 = machine().system().exceptions_taken(kTim17Irq);
    tap(Key::MENU2); // DDS frequency field
    tap(Key::R);     // retimes TIM3
    tap(Key::MENU1); // PWM screen
    frequency2 = 4999;
    tap(Key::R); // retimes TIM2
    ASSERT_EQ(frequency2, 5000u);
    const Tick t1 = scan_after(t0 + ms(3000) - us(50), us(1));
    EXPECT_EQ(machine().system().exceptions_taken(kTim17Irq) - n0, 149u);
    EXPECT_NEAR(static_cast<double>(t1 - t0), static_cast<double>(ms(3000)), static_cast<double>(us(5)));
    EXPECT_EQ(TIM17->PSC, 47u);
    EXPECT_EQ(TIM17->ARR, 19999u);
}

// The set-up routines leave the timers stopped, channel 3 off and the DAC and its DMA channel linked
// but idle.
TEST(BoardConfiguration, TimersDacAndDmaAfterTheirSetUp) {
    board();
    install_firmware_vectors();
    run_on_cpu([] {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_DMA_Init();
        MX_SPI1_Init();
        MX_TIM3_Init();
        MX_DAC_Init();
        MX_TIM2_Init();
        MX_TIM17_Init();
    });
    EXPECT_EQ(TIM3->CR1 & TIM_CR1_CEN, 0u);
    EXPECT_EQ(TIM3->CR2 & TIM_CR2_MMS, TIM_CR2_MMS_1); // trigger output = update event
    EXPECT_EQ(TIM3->PSC, 47u);
    EXPECT_EQ(TIM3->ARR, 9u);
    EXPECT_EQ(TIM2->CR1 & TIM_CR1_CEN, 0u);
    EXPECT_EQ(TIM2->CCMR2 & (TIM_CCMR2_OC3M | TIM_CCMR2_OC3PE | TIM_CCMR2_CC3S),
              (6u << TIM_CCMR2_OC3M_Pos) | TIM_CCMR2_OC3PE);
    EXPECT_EQ(TIM2->CCR3, 0u);
    EXPECT_EQ(TIM2->CCER & TIM_CCER_CC3E, 0u);
    EXPECT_EQ(board().gpiob.mode(10), Gpio::kAlternate);
    EXPECT_EQ(board().gpiob.af(10), 2u);
    EXPECT_EQ(board().gpioa.mode(4), Gpio::kAnalog);
    EXPECT_EQ(TIM17->CR1 & TIM_CR1_CEN, 0u);
    EXPECT_TRUE(machine().system().irq_enabled(TIM17_IRQn));
    EXPECT_EQ(machine().system().priority(kTim17Irq), 0);
    EXPECT_TRUE(machine().system().irq_enabled(DMA1_Channel2_3_IRQn));
    EXPECT_EQ(machine().system().priority(kDmaIrq), 0);
    for (const TIM_HandleTypeDef* h : {&htim2, &htim3, &htim17}) {
        EXPECT_EQ(h->State, HAL_TIM_STATE_READY);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(h->ChannelState[i], HAL_TIM_CHANNEL_STATE_READY);
            EXPECT_EQ(h->ChannelNState[i], HAL_TIM_CHANNEL_STATE_READY);
        }
    }
    EXPECT_EQ(hdac.DMA_Handle1, &hdma_dac_ch1);
    EXPECT_EQ(hdma_dac_ch1.Parent, &hdac);
    EXPECT_EQ(hdac.State, HAL_DAC_STATE_READY);
    EXPECT_EQ(hdma_dac_ch1.State, HAL_DMA_STATE_READY);
    EXPECT_EQ(DAC->CR, DAC_CR_TEN1 | DAC_CR_TSEL1_0); // TIM3 trigger, buffer on, channel off
    EXPECT_EQ(DMA1_Channel3->CCR,
              DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0 | DMA_CCR_CIRC); // not enabled
    EXPECT_EQ(board().dac_probe().count(), 0u);
}

// The DMA model: a transfer to an address behind which there is no peripheral register fails.
TEST(DmaModel, TransferWithoutAPeripheralBehindCparIsAnError) {
    static uint16_t source[4] = {1, 2, 3, 4};
    static uint32_t not_a_register = 0;
    board();
    run_on_cpu([] {
        __HAL_RCC_DMA1_CLK_ENABLE();
        DMA1_Channel3->CNDTR = 4;
        reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&not_a_register));
        reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(source));
        DMA1_Channel3->CCR = DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0 | DMA_CCR_CIRC |
                             DMA_CCR_TEIE | DMA_CCR_EN;
    });
    EXPECT_TRUE(board().dma1.request(3));
    EXPECT_EQ(DMA1->ISR & (DMA_ISR_TEIF3 | DMA_ISR_GIF3), DMA_ISR_TEIF3 | DMA_ISR_GIF3);
    EXPECT_EQ(DMA1_Channel3->CCR & DMA_CCR_EN, 0u);
    EXPECT_EQ(not_a_register, 0u);
    EXPECT_EQ(board().dma1.transfers(3), 0u);
}

} // namespace
