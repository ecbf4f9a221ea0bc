// The timers through their registers, as firmware uses them, against the reference manual: counting,
// the update event's options, the compare flags and interrupts at the tick, the channel outputs in every
// modelled mode with their polarity, on the pins of the board, and what stays refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_cm0.h"
#include "stm32f072xb.h"
#include "support/rig.h"

namespace {

using namespace rig;
using Edge = PwmProbe::Edge;

constexpr Tick kCount = 6; // a timer count at the reset clock (8 MHz, prescaler 0)

void clocks_on() {
    RCC->APB1ENR = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM6EN | RCC_APB1ENR_DACEN;
    RCC->APB2ENR = RCC_APB2ENR_TIM17EN;
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN | RCC_AHBENR_GPIOBEN;
}

// The edges an up-counter from 0 at t0 gives, worked out count by count: the level at count c is
// (PWM mode 1: c < ccr; mode 2: c >= ccr) xor the polarity. Before t0 the stopped counter held 0.
std::vector<Edge> expected_edges(Tick t0, Tick to, uint32_t arr, uint32_t ccr, bool mode2, bool inverted) {
    const auto level = [&](uint32_t c) { return (mode2 ? c >= ccr : c < ccr) != inverted; };
    std::vector<Edge> out;
    bool last = level(0);
    uint32_t c = 0;
    for (Tick t = t0; t < to; t += kCount, c = c == arr ? 0 : c + 1) {
        if (level(c) != last) out.push_back({t, level(c)});
        last = level(c);
    }
    return out;
}

TEST(TimerCounter, ArrZeroBlocksTheCounterAndA16BitCounterWrapsAtItsTop) {
    Rig r;
    Tick t0 = 0;
    r.run([&] {
        clocks_on();
        TIM3->ARR = 0;
        TIM3->CNT = 5;
        TIM3->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    r.at(t0 + 1000 * kCount);
    EXPECT_EQ(r.peek(TIM3->CNT), 5u) << "ARR 0 blocks the counter";
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, 0u);

    // Above ARR the counter runs on to 0xFFFF and wraps to 0 with the update event, never beyond.
    r.run([&] {
        TIM3->ARR = 100;
        TIM3->CNT = 0xFFF0;
        t0 = cpu_now();
    });
    r.at(t0 + 15 * kCount);
    EXPECT_EQ(r.peek(TIM3->CNT), 0xFFFFu);
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, 0u);
    r.at(t0 + 16 * kCount);
    EXPECT_EQ(r.peek(TIM3->CNT), 0u);
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, TIM_SR_UIF);
    r.at(t0 + 16 * kCount + 101 * kCount);
    EXPECT_EQ(r.peek(TIM3->CNT), 0u) << "then it wraps at ARR";
}

// CCxIF sets at the tick the counter reaches CCRx, whatever the output mode (here frozen, the reset
// state), on every channel; a compare value above ARR is never met.
TEST(TimerCompare, FlagsSetWhenTheCounterReachesEachCompareValue) {
    const uint32_t values[] = {0, 1, 2, 10, 98, 99, 100, 150};
    for (const uint32_t v : values)
        for (int x = 0; x < 4; ++x) {
            SCOPED_TRACE("CCR" + std::to_string(x + 1) + " = " + std::to_string(v));
            Rig r;
            Tick t0 = 0;
            r.run([&] {
                clocks_on();
                TIM3->ARR = 99;
                (&TIM3->CCR1)[x] = v;
                TIM3->CR1 = TIM_CR1_CEN;
                t0 = cpu_now();
            });
            const uint32_t flag = TIM_SR_CC1IF << x;
            if (v > 99) {
                r.at(t0 + 250 * kCount);
                EXPECT_EQ(r.peek(TIM3->SR) & flag, 0u);
                continue;
            }
            // The counter reaches v at t0 + v counts (0: at the wrap after ARR + 1 counts).
            const Tick at = t0 + (v == 0 ? 100 : v) * kCount;
            r.at(at - 1);
            EXPECT_EQ(r.peek(TIM3->SR) & flag, 0u);
            r.at(at);
            EXPECT_EQ(r.peek(TIM3->SR) & flag, flag);
        }
}

// The chip's TIM2 after its first period with every compare register at its reset value 0.
TEST(TimerCompare, Tim2StatusReadsEveryFlagAfterAWrap) {
    Rig r;
    Tick t0 = 0;
    r.run([&] {
        clocks_on();
        TIM2->ARR = 9;
        TIM2->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    r.at(t0 + 10 * kCount);
    EXPECT_EQ(r.peek(TIM2->SR), 0x1Fu);
    // Flags are cleared by writing 0, left by 1; EGR reads 0, so a read-modify-write of it is a plain UG.
    uint32_t egr = 1;
    r.run([&] {
        TIM2->SR = ~(TIM_SR_CC2IF | TIM_SR_UIF);
        egr = TIM2->EGR;
        TIM2->EGR = TIM2->EGR | TIM_EGR_UG;
        t0 = cpu_now();
    });
    EXPECT_EQ(egr, 0u);
    EXPECT_EQ(r.peek(TIM2->SR) & (TIM_SR_CC2IF | TIM_SR_UIF), TIM_SR_UIF) << "the UG sets UIF again";
    EXPECT_EQ(r.peek(TIM2->CNT), 0u) << "the UG restarts the counter";
    r.run([] { TIM2->EGR = TIM_EGR_CC1G << 1; }); // CC2G: a software compare event
    EXPECT_EQ(r.peek(TIM2->SR) & TIM_SR_CC2IF, TIM_SR_CC2IF);
}

int g_taken = 0;

// A compare interrupt's line rises at the match, not before; taken, its handler clears the flag, and
// it comes again at every match.
TEST(TimerCompare, CompareInterruptAtTheMatch) {
    {
        Rig r;
        Tick t0 = 0;
        r.run([&] {
            clocks_on();
            TIM3->ARR = 999;
            TIM3->CCR2 = 300;
            TIM3->DIER = TIM_DIER_CC2IE;
            TIM3->CR1 = TIM_CR1_CEN;
            t0 = cpu_now();
        });
        r.at(t0 + 300 * kCount - 1);
        EXPECT_FALSE(r.irq_pending(TIM3_IRQn));
        r.at(t0 + 300 * kCount);
        EXPECT_TRUE(r.irq_pending(TIM3_IRQn));
    }
    Rig r;
    Tick t0 = 0;
    r.machine().system().set_handler(kExcIrq0 + TIM3_IRQn, [] {
        ++g_taken;
        TIM3->SR = ~TIM_SR_CC2IF;
    });
    r.run([&] {
        clocks_on();
        TIM3->ARR = 999;
        TIM3->CCR2 = 300;
        TIM3->DIER = TIM_DIER_CC2IE;
        NVIC_EnableIRQ(TIM3_IRQn);
        TIM3->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    r.run_to(t0 + 5 * 1000 * kCount);
    EXPECT_EQ(g_taken, 5);
}

// Every output mode the model has, with either polarity and compare values inside and outside the
// period, gives the edges of the counter worked out count by count; the output follows CCxE.
TEST(TimerOutput, PwmModesAndPolarityGiveTheEdgesOfTheCount) {
    struct Case {
        uint32_t ccr;
        bool mode2, inverted;
    };
    const Case cases[] = {{3, false, false}, {3, true, false},  {3, false, true}, {3, true, true},
                          {0, false, false}, {0, true, false},  {9, false, true}, {10, false, false},
                          {10, true, true},  {12, true, false}, {1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("CCR " + std::to_string(c.ccr) + (c.mode2 ? " PWM2" : " PWM1") +
                     (c.inverted ? " active low" : ""));
        Rig r;
        Tick t0 = 0;
        r.run([&] {
            clocks_on();
            TIM3->ARR = 9;
            TIM3->CCR2 = c.ccr;
            TIM3->CCMR1 = ((c.mode2 ? 7u : 6u) << TIM_CCMR1_OC2M_Pos) | TIM_CCMR1_OC2PE;
            TIM3->CCER = TIM_CCER_CC2E | (c.inverted ? TIM_CCER_CC2P : 0u);
            TIM3->EGR = TIM_EGR_UG;
            TIM3->CR1 = TIM_CR1_CEN;
            t0 = cpu_now();
        });
        r.at(t0 + 40 * kCount);
        EXPECT_EQ(r.board.tim3.channel(2).edges(t0, t0 + 40 * kCount),
                  expected_edges(t0, t0 + 40 * kCount, 9, c.ccr, c.mode2, c.inverted));
    }
}

// Frozen holds the level the output had; the forced modes set it; CCxE off leaves it low.
TEST(TimerOutput, FrozenHoldsAndForcedModesSetTheLevel) {
    Rig r;
    Tick t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    r.run([&] {
        clocks_on();
        TIM3->ARR = 99;
        TIM3->CCR1 = 50;
        TIM3->CCMR1 = 6u << TIM_CCMR1_OC1M_Pos;
        TIM3->CCER = TIM_CCER_CC1E;
        TIM3->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
        while (TIM3->CNT < 20) {
        }
        TIM3->CCMR1 = 0; // frozen while high
        t1 = cpu_now();
        while (TIM3->CNT < 70) { // past the compare value, where PWM mode 1 would fall
        }
        TIM3->CCMR1 = 4u << TIM_CCMR1_OC1M_Pos; // force inactive
        t2 = cpu_now();
        TIM3->CCMR1 = 5u << TIM_CCMR1_OC1M_Pos; // force active
        t3 = cpu_now();
        TIM3->CCER = 0;
        t4 = cpu_now();
    });
    r.at(t4 + 500 * kCount);
    // High from the start (count 0 below 50), held through the compare value while frozen.
    const auto edges = r.board.tim3.channel(1).edges(t0, r.now());
    EXPECT_TRUE(r.board.tim3.channel(1).level(t0));
    EXPECT_EQ(edges, (std::vector<Edge>{{t2, false}, {t3, true}, {t4, false}}));
    EXPECT_GT(t2, t1 + 40 * kCount); // (the counter read 70 in between)
}

// A channel on its pin: the pin's signal is the channel's output while the pin is in that alternate
// function, its GPIO level otherwise (its own toggles included), and IDR reads it in both.
TEST(TimerOutput, ThePinCarriesTheChannelOnlyInItsAlternateFunction) {
    Rig r;
    Tick t0 = 0, t_input = 0, t_other_af = 0, t_out = 0, t_toggle = 0, t_back = 0;
    const facts::Pin pb10 = facts::kPwmPin;
    r.run([&] {
        clocks_on();
        TIM2->ARR = 9;
        TIM2->CCR3 = 4;
        TIM2->CCMR2 = 6u << TIM_CCMR2_OC3M_Pos;
        TIM2->CCER = TIM_CCER_CC3E;
        TIM2->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
        GPIOB->AFR[1] = 2u << 8; // PB10: AF2, TIM2_CH3
        GPIOB->MODER = GPIO_MODER_ALTERNATE << 20;
    });
    const Tick t_af = t0 + 4 * 12; // the two configuration writes
    r.at(t_af + 30 * kCount);
    r.run([&] {
        GPIOB->MODER = 0; // input: floating, reads low
        t_input = cpu_now();
    });
    r.at(t_input + 30 * kCount);
    r.run([&] {
        GPIOB->AFR[1] = 1u << 8; // AF1 (I2C2_SCL): not the timer
        GPIOB->MODER = GPIO_MODER_ALTERNATE << 20;
        t_other_af = cpu_now();
    });
    r.at(t_other_af + 30 * kCount);
    r.run([&] {
        GPIOB->BSRR = 1u << 10;
        GPIOB->MODER = GPIO_MODER_OUTPUT << 20;
        t_out = cpu_now();
        GPIOB->BSRR = 1u << 26;
        t_toggle = cpu_now();
        GPIOB->AFR[1] = 2u << 8;
        GPIOB->MODER = GPIO_MODER_ALTERNATE << 20;
        t_back = cpu_now();
    });
    r.at(t_back + 30 * kCount);
    const PwmProbe& pin = r.board.pin_signal(pb10);
    const PwmProbe& ch = r.board.tim2.channel(3);
    EXPECT_EQ(pin.edges(t_af, t_input), ch.edges(t_af, t_input));
    EXPECT_FALSE(pin.edges(t_af, t_input).empty());
    EXPECT_TRUE(pin.edges(t_input + 1, t_out).empty()) << "input or another function: no timer edges";
    EXPECT_EQ(pin.edges(t_out, t_back), (std::vector<Edge>{{t_out, true}, {t_toggle, false}}));
    EXPECT_EQ(pin.edges(t_back + 1, r.now()), ch.edges(t_back + 1, r.now()));

    // IDR in the alternate function reads the channel's level at the time of the read.
    const Tick base = r.now();
    for (int k = 0; k < 20; ++k) {
        const Tick t = base + static_cast<Tick>(k) * 5;
        r.at(t);
        EXPECT_EQ(bool((r.peek(GPIOB->IDR) >> 10) & 1u), ch.level(t)) << "at " << t;
    }
}

// UDIS: no update event at the overflow (no flag, the preloaded values wait) until it is cleared; URS:
// a UG restarts without the flag.
TEST(TimerUpdate, UdisHoldsThePreloadAndUrsHidesTheUg) {
    Rig r;
    Tick t0 = 0;
    r.run([&] {
        clocks_on();
        TIM3->ARR = 9;
        TIM3->CR1 = TIM_CR1_ARPE | TIM_CR1_UDIS | TIM_CR1_CEN;
        TIM3->ARR = 4; // preloaded
        t0 = cpu_now();
    });
    r.at(t0 + 100 * kCount);
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, 0u);
    EXPECT_EQ(r.board.tim3.update_events(), 0u);
    r.run([&] {
        TIM3->CR1 = TIM_CR1_ARPE | TIM_CR1_URS | TIM_CR1_CEN;
        TIM3->EGR = TIM_EGR_UG; // loads ARR 4, no flag with URS
        t0 = cpu_now();
    });
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, 0u);
    r.at(t0 + 5 * kCount);
    EXPECT_EQ(r.peek(TIM3->SR) & TIM_SR_UIF, TIM_SR_UIF) << "the overflow at the new ARR";
}

// One-pulse mode: the counter stops at the update event (CEN cleared); PWM mode 2 gives one pulse. On
// TIM17 with a repetition count of 2 the update, and so the stop, comes after three periods.
TEST(TimerUpdate, OnePulseModeStopsAtTheUpdate) {
    {
        Rig r;
        Tick t0 = 0;
        r.run([&] {
            clocks_on();
            TIM3->ARR = 19;
            TIM3->CCR1 = 5;
            TIM3->CCMR1 = 7u << TIM_CCMR1_OC1M_Pos;
            TIM3->CCER = TIM_CCER_CC1E;
            TIM3->CR1 = TIM_CR1_OPM | TIM_CR1_CEN;
            t0 = cpu_now();
        });
        r.at(t0 + 100 * kCount);
        EXPECT_EQ(r.peek(TIM3->CR1) & TIM_CR1_CEN, 0u);
        EXPECT_EQ(r.peek(TIM3->CNT), 0u);
        EXPECT_EQ(r.board.tim3.channel(1).edges(t0, r.now()),
                  (std::vector<Edge>{{t0 + 5 * kCount, true}, {t0 + 20 * kCount, false}}));
    }
    {
        Rig r;
        Tick t0 = 0;
        r.run([&] {
            clocks_on();
            TIM17->ARR = 9;
            TIM17->RCR = 2;
            TIM17->EGR = TIM_EGR_UG; // loads the repetition counter
            TIM17->SR = 0;
            TIM17->CCR1 = 5;
            TIM17->CCMR1 = 7u << TIM_CCMR1_OC1M_Pos;
            TIM17->CCER = TIM_CCER_CC1E;
            TIM17->BDTR = TIM_BDTR_MOE;
            TIM17->CR1 = TIM_CR1_OPM | TIM_CR1_CEN;
            t0 = cpu_now();
        });
        r.at(t0 + 100 * kCount);
        EXPECT_EQ(r.peek(TIM17->CR1) & TIM_CR1_CEN, 0u);
        EXPECT_EQ(r.board.tim17.channel(1).edges(t0, r.now()).size(), 6u) << "three pulses";
        EXPECT_EQ(r.board.tim17.channel(1).level(r.now()), false);
    }
}

// TIM17's output needs MOE as well as CC1E; on PB9 (AF2) the pin carries it.
TEST(TimerOutput, Tim17ChannelOneNeedsTheMainOutputEnable) {
    Rig r;
    Tick t0 = 0, t_moe = 0;
    r.run([&] {
        clocks_on();
        GPIOB->AFR[1] = 2u << 4; // PB9: AF2, TIM17_CH1
        GPIOB->MODER = GPIO_MODER_ALTERNATE << 18;
        TIM17->ARR = 9;
        TIM17->CCR1 = 5;
        TIM17->CCMR1 = 6u << TIM_CCMR1_OC1M_Pos;
        TIM17->CCER = TIM_CCER_CC1E;
        TIM17->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    r.at(t0 + 50 * kCount);
    EXPECT_TRUE(r.board.pin_signal({'B', 9}).edges(t0, r.now()).empty());
    r.run([&] {
        TIM17->BDTR = TIM_BDTR_MOE;
        t_moe = cpu_now();
    });
    r.at(t_moe + 50 * kCount);
    EXPECT_EQ(r.board.pin_signal({'B', 9}).edges(t_moe + 1, r.now()).size(), 10u);
}

// A counter written above ARR in PWM mode 1: low (it is above the compare value) until it wraps at the
// top of its range, then the period as set.
TEST(TimerOutput, CounterAboveArrRunsToItsTopBeforeThePeriodResumes) {
    Rig r;
    Tick t0 = 0;
    r.run([&] {
        clocks_on();
        TIM3->ARR = 9;
        TIM3->CCR1 = 5;
        TIM3->CCMR1 = 6u << TIM_CCMR1_OC1M_Pos;
        TIM3->CCER = TIM_CCER_CC1E;
        TIM3->CNT = 0xFFF0;
        TIM3->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    r.at(t0 + 50 * kCount);
    const Tick wrap = t0 + 16 * kCount;
    const std::vector<Edge> want = {{wrap, true},
                                    {wrap + 5 * kCount, false},
                                    {wrap + 10 * kCount, true},
                                    {wrap + 15 * kCount, false},
                                    {wrap + 20 * kCount, true},
                                    {wrap + 25 * kCount, false}};
    EXPECT_EQ(r.board.tim3.channel(1).edges(t0 + 1, wrap + 30 * kCount), want);
}

// TIM6, the basic timer: update interrupt on its line (shared with the DAC), and its trigger output
// converts the DAC (TSEL1 000).
TEST(TimerBasic, Tim6UpdatesAndTriggersTheDac) {
    Rig r;
    Tick t0 = 0;
    r.run([&] {
        clocks_on();
        DAC->DHR12R1 = 1000;
        DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1; // TSEL1 000: TIM6 TRGO
        TIM6->PSC = 7;                      // 1 MHz
        TIM6->ARR = 99;                     // 10 kHz
        TIM6->CR2 = TIM_CR2_MMS_1;          // TRGO on the update
        TIM6->DIER = TIM_DIER_UIE;
        TIM6->EGR = TIM_EGR_UG;
        TIM6->SR = 0;
        TIM6->CR1 = TIM_CR1_CEN;
        t0 = cpu_now();
    });
    const uint64_t before = r.board.dac_probe().count();
    r.at(t0 + us(100) - 1);
    EXPECT_FALSE(r.irq_pending(TIM6_DAC_IRQn));
    r.at(t0 + us(100));
    EXPECT_TRUE(r.irq_pending(TIM6_DAC_IRQn));
    r.at(t0 + us(1000) + 1);
    EXPECT_EQ(r.board.dac_probe().count() - before, 10u);
    EXPECT_EQ(r.board.dac_probe().last(), (DacProbe::Sample{t0 + us(1000), 1000}));
}

// What the timer model does not have stops the run naming the register and the feature.
TEST(TimerRefused, UnmodelledFeaturesStopTheRunNamingThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const rig::Refused cases[] = {
        {"toggle", [] { TIM3->CCMR1 = 3u << TIM_CCMR1_OC1M_Pos; }, "TIM3 at 0x40000418.*toggle on match"},
        {"input capture", [] { TIM2->CCMR2 = 1u; }, "TIM2 at 0x4000001C.*input capture"},
        {"down-counting", [] { TIM3->CR1 = TIM_CR1_DIR; }, "TIM3 at 0x40000400.*only up-counting"},
        {"update DMA", [] { TIM6->DIER = TIM_DIER_UDE; }, "TIM6 at 0x4000100C.*no DMA requests"},
        {"no channel on TIM6", [] { TIM6->CCMR1 = 0x60; }, "TIM6 at 0x40001018.*no such channels"},
        {"complementary output", [] { TIM17->CCER = TIM_CCER_CC1NE; }, "TIM17 at 0x40014820.*CCxNE"},
        {"break input", [] { TIM17->BDTR = TIM_BDTR_BKE; }, "TIM17 at 0x40014844.*BKE"},
        {"trigger event", [] { TIM2->EGR = TIM_EGR_TG; }, "TIM2 at 0x40000014.*TG"},
    };
    rig::expect_refused(cases, clocks_on);
}

} // namespace
