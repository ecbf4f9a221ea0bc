// GPIO, RCC, USART1 and the system block through their registers, as firmware uses them, against the
// reference manual: open-drain levels, the configuration lock, the PLL and the bus dividers with the
// timer clock rule, the reset flags, bytes on the UART's wire at the tick with their flags and DMA,
// ICSR's pending state, and the refusals (sleep-on-exit, a system reset on the host CPU).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_cm0.h"
#include "stm32f072xb.h"
#include "support/rig.h"

namespace {

using namespace rig;

// ---- GPIO ----

// An open-drain output drives a 0 and lets go of a 1: then the outside drive or the pull decides, and
// without either the pin floats (it reads 0). A push-pull output is its ODR bit.
TEST(GpioOutput, OpenDrainLevelsFollowThePullAndTheOutsideDrive) {
    struct Case {
        bool open_drain, odr;
        uint32_t pull;
        std::optional<bool> drive;
        bool level, floating;
    };
    const Case cases[] = {
        {true, false, Gpio::kPullUp, std::nullopt, false, false},
        {true, true, Gpio::kPullUp, std::nullopt, true, false},
        {true, true, Gpio::kPullDown, std::nullopt, false, false},
        {true, true, Gpio::kNoPull, std::nullopt, false, true},
        {true, true, Gpio::kNoPull, true, true, false},
        {true, false, Gpio::kNoPull, true, false, false},
        {false, true, Gpio::kNoPull, std::nullopt, true, false},
        {false, false, Gpio::kPullUp, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open_drain ? "open drain" : "push-pull") + " ODR " + (c.odr ? "1" : "0") +
                     " pull " + std::to_string(c.pull) +
                     (c.drive ? (*c.drive ? " driven high" : " driven low") : ""));
        Rig r;
        r.board.gpiob.drive(7, c.drive);
        uint32_t idr = 0;
        r.run([&] {
            RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOBEN;
            GPIOB->PUPDR = c.pull << 14;
            GPIOB->OTYPER = c.open_drain ? 1u << 7 : 0u;
            GPIOB->BSRR = c.odr ? 1u << 7 : 1u << 23;
            GPIOB->MODER = GPIO_MODER_OUTPUT << 14;
            idr = GPIOB->IDR;
        });
        EXPECT_EQ(r.board.gpiob.level(7), c.level);
        EXPECT_EQ(bool((idr >> 7) & 1u), c.level);
        EXPECT_EQ(r.board.gpiob.floating(7), c.floating);
    }
}

// The lock key sequence (LCKK 1, 0, 1 with the same LCK bits, then a read) freezes the configuration of
// the pins it names until a reset; a sequence with a wrong step or changed LCK bits locks nothing.
TEST(GpioLock, TheKeySequenceFreezesTheNamedPinsConfiguration) {
    struct Case {
        const char* name;
        uint32_t writes[3];
        bool locks;
    };
    const Case cases[] = {
        {"the sequence", {GPIO_LCKR_LCKK | 0x0003u, 0x0003u, GPIO_LCKR_LCKK | 0x0003u}, true},
        {"second write keeps LCKK",
         {GPIO_LCKR_LCKK | 0x0003u, GPIO_LCKR_LCKK | 0x0003u, GPIO_LCKR_LCKK | 0x0003u},
         false},
        {"LCK bits changed", {GPIO_LCKR_LCKK | 0x0003u, 0x0001u, GPIO_LCKR_LCKK | 0x0003u}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        uint32_t lckr = 0, moder = 0;
        r.run([&] {
            RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN;
            GPIOA->MODER =
                0x28000000u | GPIO_MODER_OUTPUT | (GPIO_MODER_OUTPUT << 2) | (GPIO_MODER_OUTPUT << 4);
            for (uint32_t w : c.writes)
                GPIOA->LCKR = w;
            (void)static_cast<uint32_t>(GPIOA->LCKR);
            lckr = GPIOA->LCKR;
            GPIOA->MODER = 0x28000000u; // all three pins to input
            moder = GPIOA->MODER;
        });
        EXPECT_EQ(bool(lckr & GPIO_LCKR_LCKK), c.locks);
        // PA0 and PA1 keep their output mode when locked; PA2 is not locked.
        EXPECT_EQ(moder & 0x3Fu, c.locks ? (GPIO_MODER_OUTPUT | (GPIO_MODER_OUTPUT << 2)) : 0u);
    }
}

// ---- RCC ----

// The PLL from each source: PLLRDY the lock time after PLLON (a poll jumps there), the switch takes
// effect then, and the core runs at the PLL's frequency.
TEST(RccClock, PllFromTheInternalOscillatorsDrivesTheCore) {
    struct Case {
        const char* name;
        uint32_t src, prediv, mul; // CFGR PLLSRC, CFGR2 PREDIV field, CFGR PLLMUL field
        Tick cycle;
    };
    const Case cases[] = {{"HSI/2 x12", RCC_CFGR_PLLSRC_HSI_DIV2, 0, 10, 1},
                          {"HSI/2 x6", RCC_CFGR_PLLSRC_HSI_DIV2, 0, 4, 2},
                          {"HSI/PREDIV 2 x4", RCC_CFGR_PLLSRC_HSI_PREDIV, 1, 2, 3},
                          {"HSI48/PREDIV 4 x4", RCC_CFGR_PLLSRC_HSI48_PREDIV, 3, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Tick t_on = 0, t_ready = 0;
        uint32_t sws = 0;
        r.run([&] {
            if (c.src == RCC_CFGR_PLLSRC_HSI48_PREDIV) {
                RCC->CR2 = RCC->CR2 | RCC_CR2_HSI48ON;
                while (!(RCC->CR2 & RCC_CR2_HSI48RDY)) {
                }
            }
            FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_0;
            // (CFGR's bit 17 is PREDIV's bit 0: CFGR2 after CFGR.)
            RCC->CFGR = c.src | (c.mul << RCC_CFGR_PLLMUL_Pos);
            RCC->CFGR2 = c.prediv;
            RCC->CR = RCC->CR | RCC_CR_PLLON;
            t_on = cpu_now();
            while (!(RCC->CR & RCC_CR_PLLRDY)) {
            }
            t_ready = cpu_now();
            RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
            sws = RCC->CFGR & RCC_CFGR_SWS;
        });
        EXPECT_GE(t_ready - t_on, Rcc::kPllLock);
        EXPECT_LT(t_ready - t_on, Rcc::kPllLock + us(2));
        EXPECT_EQ(sws, RCC_CFGR_SWS_PLL);
        EXPECT_EQ(r.machine().cycle_ticks(), c.cycle);
    }
}

// The AHB and APB dividers: HCLK and PCLK follow them, and a timer's kernel clock is PCLK with an APB
// divider of 1 and twice PCLK otherwise.
TEST(RccClock, BusDividersAndTheTimerClockDoublingRule) {
    struct Case {
        uint32_t hpre, ppre; // CFGR fields
        Tick hclk, pclk, timer;
    };
    const Case cases[] = {{0, 0, 1, 1, 1}, {0, 4, 1, 2, 1},  {0, 5, 1, 4, 2},
                          {8, 0, 2, 2, 2}, {8, 6, 2, 16, 8}, {9, 7, 4, 64, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("HPRE " + std::to_string(c.hpre) + " PPRE " + std::to_string(c.ppre));
        Rig r;
        Tick t0 = 0;
        r.run([&] {
            RCC->APB1ENR = RCC_APB1ENR_TIM2EN;
            FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_0;
            RCC->CR2 = RCC->CR2 | RCC_CR2_HSI48ON;
            while (!(RCC->CR2 & RCC_CR2_HSI48RDY)) {
            }
            RCC->CFGR = RCC_CFGR_SW_HSI48 | (c.hpre << RCC_CFGR_HPRE_Pos) | (c.ppre << RCC_CFGR_PPRE_Pos);
            TIM2->ARR = 999;
            TIM2->CR1 = TIM_CR1_CEN;
            t0 = cpu_now();
        });
        EXPECT_EQ(r.machine().cycle_ticks(), c.hclk);
        EXPECT_EQ(r.machine().pclk_ticks(), c.pclk);
        r.at(t0 + 1000 * c.timer - 1);
        EXPECT_EQ(r.peek(TIM2->SR) & TIM_SR_UIF, 0u);
        r.at(t0 + 1000 * c.timer);
        EXPECT_EQ(r.peek(TIM2->SR) & TIM_SR_UIF, TIM_SR_UIF);
    }
}

// Reset flags: a power-on reset sets PORRSTF and PINRSTF; RMVF clears them.
TEST(RccReset, ResetFlagsAfterPowerOnAndTheirClear) {
    Rig r;
    uint32_t before = 0, after = 0;
    r.run([&] {
        before = RCC->CSR;
        RCC->CSR = 1u << 24;
        after = RCC->CSR;
    });
    EXPECT_EQ(before, (1u << 27) | (1u << 26));
    EXPECT_EQ(after, 0u);
}

// ---- USART1 ----

constexpr uint32_t kBrr = 69;   // 8 MHz / 69: 115 942 baud
constexpr Tick kBit = kBrr * 6; // ticks a bit at the reset clock
void usart_on(uint32_t cr1_extra = 0, uint32_t cr2 = 0) {
    RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN | RCC_AHBENR_DMAEN;
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN;
    GPIOA->AFR[1] = 1u << 4; // PA9: USART1_TX
    GPIOA->MODER = 0x28000000u | (GPIO_MODER_ALTERNATE << 18);
    USART1->BRR = kBrr;
    USART1->CR2 = cr2;
    USART1->CR1 = cr1_extra | USART_CR1_TE | USART_CR1_UE;
}

struct Level {
    Tick t;
    bool level;
    bool operator==(const Level&) const = default;
};

// One byte on PA9: the idle frame TE sends first (ten bits high), then the start bit, the data bits
// LSB first and the stop bit, each one bit time long; TXE and TC at their ticks.
TEST(UsartLine, ByteOnTheWireAtTheBaudRate) {
    Rig r;
    std::vector<Level> line;
    r.board.add_pin_trace([&](char port, int pin, bool level, Tick t) {
        if (port == 'A' && pin == 9) line.push_back({t, level});
    });
    std::vector<uint16_t> bytes;
    r.board.add_uart_listener([&](uint16_t data, Tick) { bytes.push_back(data); });
    Tick t_te = 0, t_write = 0;
    uint32_t isr_after_write = 0;
    r.run([&] {
        usart_on();
        t_te = cpu_now();
        USART1->TDR = 0xA5;
        t_write = cpu_now();
        isr_after_write = USART1->ISR;
    });
    EXPECT_EQ(isr_after_write & (USART_ISR_TXE | USART_ISR_TC), 0u) << "the byte waits behind the idle frame";
    const Tick start = t_te + 10 * kBit; // after the idle frame
    r.at(start);
    EXPECT_EQ(r.peek(USART1->ISR) & (USART_ISR_TXE | USART_ISR_TC), USART_ISR_TXE) << "in the shift register";
    r.at(start + 10 * kBit - 1);
    EXPECT_EQ(r.peek(USART1->ISR) & USART_ISR_TC, 0u);
    EXPECT_TRUE(bytes.empty());
    r.at(start + 10 * kBit);
    EXPECT_EQ(r.peek(USART1->ISR) & USART_ISR_TC, USART_ISR_TC);
    EXPECT_EQ(bytes, (std::vector<uint16_t>{0xA5}));
    // 0xA5 LSB first: 1 0 1 0 0 1 0 1, between the start bit (0) and the stop bit (1).
    const std::vector<Level> want = {{start, false},            // start bit
                                     {start + 1 * kBit, true},  // bit 0
                                     {start + 2 * kBit, false}, // bit 1
                                     {start + 3 * kBit, true},  // bit 2
                                     {start + 4 * kBit, false}, // bits 3, 4
                                     {start + 6 * kBit, true},  // bit 5
                                     {start + 7 * kBit, false}, // bit 6
                                     {start + 8 * kBit, true}}; // bit 7, then the stop bit
    // PA9 went high (the idle line) as it took its alternate function, before TE.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front().level, true);
    EXPECT_LT(line.front().t, t_te);
    EXPECT_EQ(std::vector<Level>(line.begin() + 1, line.end()), want);
    EXPECT_GT(t_write, t_te);
}

// Frame formats: 7, 8 or 9 bits with or without parity, 1, 1.5 or 2 stop bits, MSB first: the frame
// lasts its bits, the listener gets the data bits, and the line carries the parity bit.
TEST(UsartLine, FrameFormatsLastTheirBits) {
    struct Case {
        const char* name;
        uint32_t cr1, cr2;
        uint16_t tdr, data;
        Tick ticks;      // start bit to the end of the stop bits
        bool parity_bit; // the level of the last data-field bit on the line
    };
    const Case cases[] = {
        {"8N1", 0, 0, 0x81, 0x81, 10 * kBit, true},
        {"9N1", USART_CR1_M0, 0, 0x1FF, 0x1FF, 11 * kBit, true},
        {"7N1", USART_CR1_M1, 0, 0x7F, 0x7F, 9 * kBit, true},
        {"8E1 (7 data bits, even parity)", USART_CR1_PCE, 0, 0x03, 0x03, 10 * kBit, false},
        {"8O1 (7 data bits, odd parity)", USART_CR1_PCE | USART_CR1_PS, 0, 0x03, 0x03, 10 * kBit, true},
        {"8N2", 0, 2u << USART_CR2_STOP_Pos, 0x55, 0x55, 11 * kBit, false},
        {"8N1.5", 0, 3u << USART_CR2_STOP_Pos, 0x55, 0x55, 9 * kBit + kBit * 3 / 2, false},
        {"8N1 MSB first", 0, USART_CR2_MSBFIRST, 0x01, 0x01, 10 * kBit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<Level> line;
        r.board.add_pin_trace([&](char port, int pin, bool level, Tick t) {
            if (port == 'A' && pin == 9) line.push_back({t, level});
        });
        std::vector<std::pair<uint16_t, Tick>> got;
        r.board.add_uart_listener([&](uint16_t data, Tick t) { got.push_back({data, t}); });
        Tick t_te = 0;
        r.run([&] {
            usart_on(c.cr1, c.cr2);
            t_te = cpu_now();
            USART1->TDR = c.tdr;
        });
        const Tick start = t_te + c.ticks; // after the idle frame, a frame of the same format
        r.at(start + c.ticks + 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, c.data);
        EXPECT_EQ(got[0].second, start + c.ticks);
        // The line just before the stop bit: the last bit of the data field (the parity with PCE).
        const int bits = (c.cr1 & USART_CR1_M0) ? 9 : (c.cr1 & USART_CR1_M1) ? 7 : 8;
        const Tick last_bit = start + static_cast<Tick>(bits) * kBit;
        bool level = true;
        for (const Level& l : line)
            if (l.t <= last_bit) level = l.level;
        EXPECT_EQ(level, c.parity_bit);
    }
}

// Transmit DMA (channel 2): every byte of the buffer goes out back to back, TC sets at the end of the
// last, the DMA's transfer complete with the last item.
TEST(UsartDma, BufferSentByDma) {
    Rig r;
    static const char text[] = "board";
    std::string got;
    Tick last = 0;
    r.board.add_uart_listener([&](uint16_t data, Tick t) {
        got.push_back(static_cast<char>(data));
        last = t;
    });
    Tick t_te = 0;
    r.run([&] {
        usart_on();
        t_te = cpu_now();
        reg_write_addr(DMA1_Channel2->CPAR, reinterpret_cast<uintptr_t>(&USART1->TDR));
        reg_write_addr(DMA1_Channel2->CMAR, reinterpret_cast<uintptr_t>(text));
        DMA1_Channel2->CNDTR = 5;
        DMA1_Channel2->CCR = DMA_CCR_DIR | DMA_CCR_MINC | DMA_CCR_EN; // bytes
        USART1->CR3 = USART_CR3_DMAT;
    });
    r.at(t_te + 70 * kBit);
    EXPECT_EQ(got, "board");
    EXPECT_EQ(last, t_te + 60 * kBit) << "the idle frame, then five frames back to back";
    EXPECT_EQ(r.peek(DMA1->ISR) & (1u << 5), 1u << 5); // TCIF2
    EXPECT_EQ(r.peek(USART1->ISR) & USART_ISR_TC, USART_ISR_TC);
}

// ---- the system block ----

// ICSR: VECTPENDING names the pending enabled exception of highest priority (PRIMASK aside), the SET
// bits read the pending state, the CLR bits clear it.
TEST(SystemBlock, IcsrReadsThePendingState) {
    Rig r;
    struct Read {
        uint32_t icsr;
    };
    std::vector<uint32_t> reads;
    r.run([&] {
        __disable_irq(); // nothing is taken: the state stays to be read
        reads.push_back(SCB->ICSR);
        SCB->ICSR = SCB_ICSR_PENDSTSET_Msk;
        reads.push_back(SCB->ICSR);
        NVIC_SetPriority(TIM3_IRQn, 1);
        NVIC_SetPriority(SysTick_IRQn, 3);
        NVIC_SetPriority(PendSV_IRQn, 2);
        NVIC_EnableIRQ(TIM3_IRQn);
        NVIC_SetPendingIRQ(TIM3_IRQn);
        reads.push_back(SCB->ICSR);
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk | SCB_ICSR_PENDSTCLR_Msk;
        reads.push_back(SCB->ICSR);
        NVIC_ClearPendingIRQ(TIM3_IRQn);
        reads.push_back(SCB->ICSR);
        SCB->ICSR = SCB_ICSR_PENDSVCLR_Msk;
        reads.push_back(SCB->ICSR);
    });
    constexpr uint32_t kVect = SCB_ICSR_VECTPENDING_Pos;
    EXPECT_EQ(reads[0], 0u);
    EXPECT_EQ(reads[1], SCB_ICSR_PENDSTSET_Msk | (15u << kVect));
    EXPECT_EQ(reads[2], SCB_ICSR_PENDSTSET_Msk | SCB_ICSR_ISRPENDING_Msk | ((16u + TIM3_IRQn) << kVect));
    EXPECT_EQ(reads[3], SCB_ICSR_PENDSVSET_Msk | SCB_ICSR_ISRPENDING_Msk | ((16u + TIM3_IRQn) << kVect));
    EXPECT_EQ(reads[4], SCB_ICSR_PENDSVSET_Msk | (14u << kVect));
    EXPECT_EQ(reads[5], 0u);
}

TEST(SystemBlock, SleepOnExitAndAHostSystemResetAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Rig r;
            r.run([] { SCB->SCR = SCB_SCR_SLEEPONEXIT_Msk; });
        },
        testing::ExitedWithCode(70), "SCS at 0xE000ED10.*SLEEPONEXIT");
    EXPECT_EXIT(
        {
            Rig r;
            r.run([] { NVIC_SystemReset(); });
        },
        testing::ExitedWithCode(70), "SCS at 0xE000ED0C.*SYSRESETREQ.*chip image only");
}

TEST(UsartRefused, UnmodelledFeaturesStopTheRunNamingThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const rig::Refused cases[] = {
        {"TDR with TXE clear",
         [] {
             usart_on();
             USART1->TDR = 1;
             USART1->TDR = 2;
             USART1->TDR = 3;
         },
         "USART1 at 0x40013828.*TXE clear"},
        {"LIN", [] { USART1->CR2 = 1u << 14; }, "USART1 at 0x40013804.*LIN"},
        {"hardware flow control", [] { USART1->CR3 = 1u << 8; }, "USART1 at 0x40013808.*flow control"},
        {"BRR while enabled",
         [] {
             usart_on();
             USART1->BRR = 100;
         },
         "USART1 at 0x4001380C.*while UE is set"},
        {"port C lock",
         [] {
             RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOCEN;
             GPIOC->LCKR = GPIO_LCKR_LCKK;
         },
         "GPIOC at 0x4800081C.*only ports A and B"},
        {"clock not a divisor of 48 MHz",
         [] {
             RCC->CFGR = RCC_CFGR_PLLSRC_HSI_DIV2 | (3u << RCC_CFGR_PLLMUL_Pos); // 20 MHz
             RCC->CR = RCC->CR | RCC_CR_PLLON;
             while (!(RCC->CR & RCC_CR_PLLRDY)) {
             }
             RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
         },
         "RCC at 0x40021004.*HCLK 20000000 Hz"},
        {"PLL above 48 MHz",
         [] {
             RCC->CFGR = RCC_CFGR_PLLSRC_HSI_DIV2 | (14u << RCC_CFGR_PLLMUL_Pos); // 64 MHz
             RCC->CR = RCC->CR | RCC_CR_PLLON;
         },
         "RCC at 0x40021000.*above 48 MHz"},
        {"wait state without the prefetch buffer", [] { FLASH->ACR = FLASH_ACR_LATENCY_0; },
         "FLASH at 0x40022000.*ACR: LATENCY 1 with the prefetch buffer off"},
    };
    rig::expect_refused(cases, [] { RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN; });
}

} // namespace
