// The DAC and the DMA through their registers, as firmware uses them, against the reference manual:
// the output register's delay after each kind of trigger, both channels with their triggers and DMA
// channels, the holding registers' formats; the DMA's flag clearing, a running channel stopped, one-shot
// passes, CNDTR while running, memory to memory with every item size, 32-bit items, peripheral to memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core_cm0.h"
#include "stm32f072xb.h"
#include "support/rig.h"

namespace {

using namespace rig;

constexpr Tick kApb = 6; // one APB cycle at the reset clock

void clocks_on() {
    RCC->APB1ENR = RCC_APB1ENR_TIM2EN | RCC_APB1ENR_TIM3EN | RCC_APB1ENR_TIM6EN | RCC_APB1ENR_DACEN;
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_DMAEN;
}

// TIM6 updating every `counts` counts of 1 MHz, its trigger output on the update, started at the return.
Tick start_tim6(uint32_t counts) {
    TIM6->PSC = 7;
    TIM6->ARR = counts - 1;
    TIM6->CR2 = TIM_CR2_MMS_1;
    TIM6->EGR = TIM_EGR_UG;
    TIM6->CR1 = TIM_CR1_CEN;
    return cpu_now();
}

// DORx takes the holding register three APB cycles after a hardware trigger, one after a write without
// a trigger or a software trigger (whose SWTRIG bit reads 1 until then).
TEST(DacOutput, OutputRegisterTakesTheCodeAfterItsApbCycles) {
    enum class How { Write, Software, Hardware };
    struct Case {
        const char* name;
        How how;
        Tick delay;
    };
    const Case cases[] = {{"no trigger", How::Write, 1 * kApb},
                          {"software trigger", How::Software, 1 * kApb},
                          {"TIM6 trigger", How::Hardware, 3 * kApb}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Tick t = 0;
        r.run([&] {
            clocks_on();
            DAC->CR = DAC_CR_EN1 | (c.how == How::Write ? 0u : DAC_CR_TEN1) |
                      (c.how == How::Software ? 7u << DAC_CR_TSEL1_Pos : 0u);
            // (TIM6's UG is an update event too: its trigger comes before the code is written.)
            if (c.how == How::Hardware) t = start_tim6(10) + us(10);
            DAC->DHR12R1 = 1234;
            if (c.how != How::Hardware) t = cpu_now();
            if (c.how == How::Software) {
                DAC->SWTRIGR = DAC_SWTRIGR_SWTRIG1;
                t = cpu_now();
            }
        });
        r.at(t + c.delay - 1);
        EXPECT_EQ(r.peek(DAC->DOR1), 0u);
        if (c.how == How::Software) {
            EXPECT_EQ(r.peek(DAC->SWTRIGR), DAC_SWTRIGR_SWTRIG1);
        }
        r.at(t + c.delay);
        EXPECT_EQ(r.peek(DAC->DOR1), 1234u);
        EXPECT_EQ(r.peek(DAC->SWTRIGR), 0u);
        EXPECT_EQ(r.board.dac_probe().last(), (DacProbe::Sample{t, 1234}));
    }
}

// Both channels at once: channel 1 on TIM6 with DMA channel 3, channel 2 on TIM2 with DMA channel 4,
// each playing its own circular buffer; every code reaches its channel's probe at its trigger, and the
// DMA counts say one item per trigger.
TEST(DacChannels, BothChannelsStreamTheirBuffersOnTheirOwnTriggersAndDmaChannels) {
    Rig r;
    static const uint16_t a[4] = {100, 200, 300, 400};
    static const uint16_t b[3] = {1000, 2000, 3000};
    Tick t6 = 0, t2 = 0;
    r.run([&] {
        clocks_on();
        for (DMA_Channel_TypeDef* ch : {DMA1_Channel3, DMA1_Channel4}) {
            const bool first = ch == DMA1_Channel3;
            reg_write_addr(ch->CPAR, reinterpret_cast<uintptr_t>(first ? &DAC->DHR12R1 : &DAC->DHR12R2));
            reg_write_addr(ch->CMAR, reinterpret_cast<uintptr_t>(first ? a : b));
            ch->CNDTR = first ? 4 : 3;
            ch->CCR =
                DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0 | DMA_CCR_EN;
        }
        DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_DMAEN1 |                           // TIM6
                  DAC_CR_EN2 | DAC_CR_TEN2 | (4u << DAC_CR_TSEL2_Pos) | DAC_CR_DMAEN2; // TIM2
        TIM2->ARR = 79;                                                                // 100 kHz at 8 MHz
        TIM2->CR2 = TIM_CR2_MMS_1;
        TIM2->EGR = TIM_EGR_UG;
        TIM2->CR1 = TIM_CR1_CEN;
        t2 = cpu_now();
        t6 = start_tim6(7); // 7 us
    });
    r.at(t6 + us(7) * 9);
    const auto s1 = r.board.dac.probe(1).samples(t6 + 1, r.now() + 1);
    const auto s2 = r.board.dac.probe(2).samples(t2 + 1, r.now() + 1);
    ASSERT_EQ(s1.size(), 9u);
    // Each trigger converts what the DMA loaded after the one before: the timer's UG (an update event)
    // made the first request, which loaded item 0.
    for (std::size_t k = 0; k < s1.size(); ++k) {
        EXPECT_EQ(s1[k].t, t6 + us(7) * (k + 1));
        EXPECT_EQ(s1[k].code, a[k % 4]) << k;
    }
    ASSERT_GE(s2.size(), 6u);
    for (std::size_t k = 0; k < s2.size(); ++k) {
        EXPECT_EQ(s2[k].t, t2 + 80 * kApb * (k + 1));
        EXPECT_EQ(s2[k].code, b[k % 3]) << k;
    }
    EXPECT_EQ(r.board.dma1.transfers(3), 1 + s1.size());
    EXPECT_EQ(r.board.dma1.transfers(4), 1 + s2.size());
    r.at(r.now() + 3 * kApb);
    EXPECT_EQ(r.peek(DAC->DOR2), s2.back().code);
}

// Every holding register format lands in the channel's 12 bits, the dual ones in both.
TEST(DacChannels, HoldingRegistersInEveryFormat) {
    struct Case {
        uint32_t off, value;
        uint16_t ch1, ch2;
    };
    const Case cases[] = {
        {0x08, 0xABC, 0xABC, 0},           {0x0C, 0xABC0, 0xABC, 0},          {0x10, 0xAB, 0xAB0, 0},
        {0x14, 0x123, 0, 0x123},           {0x18, 0x1230, 0, 0x123},          {0x1C, 0x12, 0, 0x120},
        {0x20, 0x0456'0123, 0x123, 0x456}, {0x24, 0x4560'1230, 0x123, 0x456}, {0x28, 0x4512, 0x120, 0x450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.off));
        Rig r;
        r.run([&] {
            clocks_on();
            DAC->CR = DAC_CR_EN1 | DAC_CR_EN2 | DAC_CR_BOFF2; // no triggers; channel 2's buffer off
            (&DAC->CR)[c.off / 4] = c.value;
        });
        r.at(r.now() + kApb);
        EXPECT_EQ(r.peek(DAC->DOR1), c.ch1);
        EXPECT_EQ(r.peek(DAC->DOR2), c.ch2);
    }
}

// IFCR reads 0, so `IFCR |= flag` clears just that flag; TC then HT of a circular pass.
TEST(DmaFlags, FlagClearByReadModifyWrite) {
    Rig r;
    static const uint16_t a[4] = {1, 2, 3, 4};
    uint32_t isr_before = 0, isr_after = 0, ifcr = 1;
    r.run([&] {
        clocks_on();
        reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&DAC->DHR12R1));
        reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(a));
        DMA1_Channel3->CNDTR = 4;
        DMA1_Channel3->CCR =
            DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_MINC | DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0 | DMA_CCR_EN;
        DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_DMAEN1;
        start_tim6(10);
    });
    r.run_to(r.now() + us(45));
    r.run([&] {
        isr_before = DMA1->ISR;
        ifcr = DMA1->IFCR;
        DMA1->IFCR = DMA1->IFCR | DMA_IFCR_CTCIF3;
        isr_after = DMA1->ISR;
    });
    EXPECT_EQ(ifcr, 0u);
    EXPECT_EQ(isr_before & (DMA_ISR_TCIF3 | DMA_ISR_HTIF3), DMA_ISR_TCIF3 | DMA_ISR_HTIF3);
    EXPECT_EQ(isr_after & (DMA_ISR_GIF3 | DMA_ISR_TCIF3 | DMA_ISR_HTIF3), DMA_ISR_GIF3 | DMA_ISR_HTIF3);
}

// A one-shot pass: after CNDTR items the channel is done (TC, CNDTR 0, still enabled) and serves no more;
// the DAC's next request waits, and the trigger after that is an underrun. A CNDTR write while the
// channel runs is ignored. CCR = 0 on a running channel stops it the same way.
TEST(DmaChannel, OneShotPassEndsAndTheDacUnderruns) {
    struct Case {
        const char* name;
        bool circular_then_stop;
    };
    for (const Case c : {Case{"one-shot", false}, Case{"CCR = 0 while running", true}}) {
        SCOPED_TRACE(c.name);
        Rig r;
        static const uint16_t a[4] = {10, 20, 30, 40};
        Tick t6 = 0;
        uint32_t cndtr = 0;
        r.run([&] {
            clocks_on();
            reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&DAC->DHR12R1));
            reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(a));
            DMA1_Channel3->CNDTR = 4;
            DMA1_Channel3->CCR = DMA_CCR_DIR | (c.circular_then_stop ? DMA_CCR_CIRC : 0u) | DMA_CCR_MINC |
                                 DMA_CCR_PSIZE_0 | DMA_CCR_MSIZE_0 | DMA_CCR_EN;
            DMA1_Channel3->CNDTR = 1; // ignored: the channel is enabled
            cndtr = DMA1_Channel3->CNDTR;
            DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_DMAEN1;
            t6 = start_tim6(10);
        });
        EXPECT_EQ(cndtr, 4u) << "the write changed nothing";
        if (c.circular_then_stop) {
            r.at(t6 + us(10) * 3 + 1); // items 1 to 3 moved
            r.run([] { DMA1_Channel3->CCR = 0; });
        }
        r.at(t6 + us(10) * 6 + 1);
        EXPECT_EQ(r.board.dma1.transfers(3), 4u);
        EXPECT_EQ(r.peek(DMA1_Channel3->CNDTR), c.circular_then_stop ? 4u : 0u);
        EXPECT_EQ(r.peek(DAC->SR) & DAC_SR_DMAUDR1, DAC_SR_DMAUDR1);
        if (!c.circular_then_stop) {
            EXPECT_EQ(r.peek(DMA1->ISR) & DMA_ISR_TCIF3, DMA_ISR_TCIF3);
        }
        // The UG's request loaded item 0 and triggers 1 to 3 items 1 to 3; trigger 4's request is not
        // served, trigger 5 finds it waiting (an underrun), and the output keeps the last item.
        const auto s = r.board.dac_probe().samples(t6 + 1, r.now());
        std::vector<uint16_t> codes;
        for (const auto& x : s)
            codes.push_back(x.code);
        EXPECT_EQ(codes, (std::vector<uint16_t>{10, 20, 30, 40, 40, 40}));
    }
}

// Memory to memory, every item size on either side (a narrower source zero-extended, a wider one
// truncated), with and without increments: every item moves as the channel is enabled.
TEST(DmaChannel, MemoryToMemoryWithEveryItemSize) {
    struct Case {
        unsigned psize, msize; // bytes: the source (peripheral side, DIR 0) and the destination
        bool pinc, minc;
    };
    const Case cases[] = {{1, 1, true, true},  {1, 2, true, true}, {1, 4, true, true}, {2, 1, true, true},
                          {2, 4, true, true},  {4, 2, true, true}, {4, 4, true, true}, {4, 1, true, true},
                          {2, 2, false, true}, {4, 4, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.psize) + " to " + std::to_string(c.msize) +
                     (c.pinc ? "" : " fixed source") + (c.minc ? "" : " fixed destination"));
        Rig r;
        alignas(4) uint8_t src[32];
        alignas(4) uint8_t dst[32];
        for (int i = 0; i < 32; ++i)
            src[i] = static_cast<uint8_t>(0x80 + i);
        std::memset(dst, 0xEE, sizeof dst);
        uint32_t isr = 0, cndtr = 9;
        const auto field = [](unsigned size) { return size == 1 ? 0u : size == 2 ? 1u : 2u; };
        r.run([&] {
            clocks_on();
            reg_write_addr(DMA1_Channel1->CPAR, reinterpret_cast<uintptr_t>(src));
            reg_write_addr(DMA1_Channel1->CMAR, reinterpret_cast<uintptr_t>(dst));
            DMA1_Channel1->CNDTR = 5;
            DMA1_Channel1->CCR = DMA_CCR_MEM2MEM | (c.pinc ? DMA_CCR_PINC : 0u) |
                                 (c.minc ? DMA_CCR_MINC : 0u) | (field(c.psize) << DMA_CCR_PSIZE_Pos) |
                                 (field(c.msize) << DMA_CCR_MSIZE_Pos) | DMA_CCR_EN;
            isr = DMA1->ISR;
            cndtr = DMA1_Channel1->CNDTR;
        });
        EXPECT_EQ(isr & DMA_ISR_TCIF1, DMA_ISR_TCIF1);
        EXPECT_EQ(cndtr, 0u);
        alignas(4) uint8_t want[32];
        std::memset(want, 0xEE, sizeof want);
        for (unsigned k = 0; k < 5; ++k) {
            uint32_t v = 0;
            std::memcpy(&v, src + (c.pinc ? k * c.psize : 0), c.psize);
            if (c.msize < 4) v &= (1u << (8 * c.msize)) - 1u;
            std::memcpy(want + (c.minc ? k * c.msize : 0), &v, c.msize);
        }
        EXPECT_EQ(std::memcmp(dst, want, sizeof dst), 0);
    }
}

// 32-bit items from memory into the dual holding register: each TIM6 trigger converts both channels.
// And a peripheral-to-memory channel: DOR1 read into memory at each request.
TEST(DmaChannel, WordItemsIntoTheDualRegisterAndPeripheralToMemory) {
    {
        Rig r;
        static const uint32_t pairs[3] = {0x0100'0010, 0x0200'0020, 0x0300'0030};
        Tick t6 = 0;
        r.run([&] {
            clocks_on();
            reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&DAC->DHR12RD));
            reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(pairs));
            DMA1_Channel3->CNDTR = 3;
            DMA1_Channel3->CCR = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_MINC | (2u << DMA_CCR_PSIZE_Pos) |
                                 (2u << DMA_CCR_MSIZE_Pos) | DMA_CCR_EN;
            DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_DMAEN1 | DAC_CR_EN2 | DAC_CR_TEN2; // both on TIM6
            t6 = start_tim6(10);
        });
        r.at(t6 + us(10) * 4 + 1);
        const auto s1 = r.board.dac.probe(1).samples(t6 + 1, r.now());
        const auto s2 = r.board.dac.probe(2).samples(t6 + 1, r.now());
        ASSERT_EQ(s1.size(), 4u);
        ASSERT_EQ(s2.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(s1[k].code, pairs[k % 3] & 0xFFF);
            EXPECT_EQ(s2[k].code, pairs[k % 3] >> 16);
        }
    }
    Rig r;
    alignas(4) static uint16_t seen[4] = {};
    Tick t6 = 0;
    r.run([&] {
        clocks_on();
        DAC->DHR12R1 = 777;
        reg_write_addr(DMA1_Channel3->CPAR, reinterpret_cast<uintptr_t>(&DAC->DOR1));
        reg_write_addr(DMA1_Channel3->CMAR, reinterpret_cast<uintptr_t>(seen));
        DMA1_Channel3->CNDTR = 4;
        DMA1_Channel3->CCR = DMA_CCR_MINC | DMA_CCR_PSIZE_1 | DMA_CCR_MSIZE_0 | DMA_CCR_EN; // 32 to 16 bits
        DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | DAC_CR_DMAEN1;
        t6 = start_tim6(10);
    });
    r.at(t6 + us(10) * 3 + 1);
    // The requests come with the triggers, before DOR1 takes the code three APB cycles later: the UG's
    // reads the reset value, the later ones 777.
    EXPECT_EQ((std::array<uint16_t, 4>{seen[0], seen[1], seen[2], seen[3]}),
              (std::array<uint16_t, 4>{0, 777, 777, 777}));
    EXPECT_EQ(r.peek(DMA1_Channel3->CNDTR), 0u);
}

// What the DAC and the DMA do not model stops the run naming it.
TEST(DacDmaRefused, UnmodelledFeaturesStopTheRunNamingThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const rig::Refused cases[] = {
        {"TIM7 trigger", [] { DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1 | (2u << DAC_CR_TSEL1_Pos); },
         "DAC at 0x40007400.*TIM7 TRGO"},
        {"EXTI9 trigger", [] { DAC->CR = DAC_CR_EN2 | DAC_CR_TEN2 | (6u << DAC_CR_TSEL2_Pos); },
         "DAC at 0x40007400.*EXTI line 9"},
        {"triangle", [] { DAC->CR = DAC_CR_EN1 | (2u << DAC_CR_WAVE1_Pos); }, "DAC at 0x40007400.*triangle"},
        {"software trigger not selected",
         [] {
             DAC->CR = DAC_CR_EN1 | DAC_CR_TEN1;
             DAC->SWTRIGR = DAC_SWTRIGR_SWTRIG1;
         },
         "DAC at 0x40007404.*software trigger"},
        {"CPAR while enabled",
         [] {
             DMA1_Channel1->CNDTR = 1;
             DMA1_Channel1->CCR = DMA_CCR_EN;
             DMA1_Channel1->CPAR = 0x40007408u;
         },
         "DMA1 at 0x40020010.*CPAR/CMAR written while the channel is enabled"},
        {"configuration while enabled",
         [] {
             DMA1_Channel2->CCR = DMA_CCR_EN;
             DMA1_Channel2->CCR = DMA_CCR_EN | DMA_CCR_CIRC;
         },
         "DMA1 at 0x4002001C.*configuration changed while the channel stays enabled"},
        {"circular memory to memory",
         [] { DMA1_Channel1->CCR = DMA_CCR_MEM2MEM | DMA_CCR_CIRC | DMA_CCR_EN; },
         "memory-to-memory in circular mode"},
    };
    rig::expect_refused(cases, clocks_on);
}

} // namespace
