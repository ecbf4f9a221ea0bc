// The machine core on its own: models built on a bare machine (no firmware, no board), and machines
// with every model of the board made and destroyed more than once in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core_cm0.h"
#include "sim/board/board.h"
#include "sim/models/dma.h"
#include "sim/machine/machine.h"
#include "sim/models/spi.h"
#include "sim/models/tim.h"
#include "stm32f072xb.h"

namespace {

using namespace sim;

// TIM3 alone on a machine at reset clocks (8 MHz, 6 ticks a cycle): a prescaler of 8 counts at 1 MHz;
// the counter wraps at ARR with the update flag set and the interrupt line raised.
TEST(BareMachine, TimerCountsAtThePrescaledClockAndRaisesItsInterruptAtTheUpdate) {
    Machine m;
    Timer tim(m, facts::kTim3.name, facts::kTim3.base, facts::kTim3.irq, 16);
    m.bus().attach(tim);
    Bus& bus = m.bus();
    const uint32_t base = facts::kTim3.base;
    ASSERT_EQ(m.cycle_ticks(), 6u);

    bus.poke32(base + offsetof(TIM_TypeDef, PSC), 7);
    bus.poke32(base + offsetof(TIM_TypeDef, ARR), 999);
    bus.poke32(base + offsetof(TIM_TypeDef, EGR), TIM_EGR_UG); // loads PSC and ARR, restarts the count
    bus.poke32(base + offsetof(TIM_TypeDef, SR), 0);
    bus.poke32(base + offsetof(TIM_TypeDef, DIER), TIM_DIER_UIE);
    const Tick t0 = m.now();
    bus.poke32(base + offsetof(TIM_TypeDef, CR1), TIM_CR1_CEN);

    m.scheduler().elapse_to(t0 + us(250) + 10);
    EXPECT_EQ(bus.peek32(base + offsetof(TIM_TypeDef, CNT)), 250u);
    EXPECT_EQ(bus.peek32(base + offsetof(TIM_TypeDef, SR)) & TIM_SR_UIF, 0u);
    EXPECT_EQ(m.system().pending_irqs() & (1u << TIM3_IRQn), 0u);

    m.scheduler().elapse_to(t0 + ms(1) + us(3) + 10);
    EXPECT_EQ(bus.peek32(base + offsetof(TIM_TypeDef, CNT)), 3u);
    EXPECT_NE(bus.peek32(base + offsetof(TIM_TypeDef, SR)) & TIM_SR_UIF, 0u);
    EXPECT_NE(m.system().pending_irqs() & (1u << TIM3_IRQn), 0u);
    EXPECT_EQ(tim.update_events(), 2u); // the UG and the wrap
}

// SPI1 alone: a byte stored into DR leaves at the configured bit rate (divider 2 of an 8 MHz PCLK:
// 12 ticks a bit), BSY covers it, and it reaches the byte callback with the time its last bit left.
TEST(BareMachine, SpiByteLeavesAtTheBitRateWithBsySetUntilItsLastBit) {
    Machine m;
    Spi spi(m, facts::kSpi1.name, facts::kSpi1.base);
    m.bus().attach(spi);
    struct Byte {
        uint8_t value;
        Tick last_bit;
    };
    std::vector<Byte> sent;
    spi.on_byte = [&](uint8_t v, Tick, Tick last) { sent.push_back({v, last}); };
    Bus& bus = m.bus();
    const uint32_t base = facts::kSpi1.base;
    const uint32_t cr1 = SPI_CR1_MSTR | SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_SSM | SPI_CR1_SSI;
    bus.poke32(base + offsetof(SPI_TypeDef, CR2), SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH);
    bus.poke32(base + offsetof(SPI_TypeDef, CR1), cr1);
    bus.poke32(base + offsetof(SPI_TypeDef, CR1), cr1 | SPI_CR1_SPE);
    ASSERT_EQ(spi.bit_rate_hz(), 4'000'000u);

    const Tick t0 = m.now();
    bus.write8(base + offsetof(SPI_TypeDef, DR), 0xA5);
    EXPECT_NE(bus.peek32(base + offsetof(SPI_TypeDef, SR)) & SPI_SR_BSY, 0u);
    m.scheduler().elapse_to(t0 + 8 * 12 - 1);
    EXPECT_NE(bus.peek32(base + offsetof(SPI_TypeDef, SR)) & SPI_SR_BSY, 0u);
    spi.flush(m.now());
    EXPECT_TRUE(sent.empty());
    m.scheduler().elapse_to(t0 + 8 * 12);
    EXPECT_EQ(bus.peek32(base + offsetof(SPI_TypeDef, SR)) & SPI_SR_BSY, 0u);
    spi.flush(m.now());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0xA5);
    EXPECT_EQ(sent[0].last_bit, t0 + 8 * 12);
}

// SPI1 driven by an external CPU (a chip core), whose accesses each arrive at their own time: stores
// and SR reads at irregular gaps, onto an idle bus, a busy one and a full FIFO's edge. Every SR read
// and every byte on the wire agrees with the link worked out from first principles: each byte starts
// when it is stored or when the one before has left, 8 bits at 12 ticks; TXE while at most two wait.
TEST(BareMachine, SpiUnderAnExternalCpuAgreesWithTheLinkWorkedOutByteByByte) {
    Machine m;
    Spi spi(m, facts::kSpi1.name, facts::kSpi1.base);
    m.bus().attach(spi);
    struct Byte {
        uint8_t value;
        Tick queued, last_bit;
        bool operator==(const Byte&) const = default;
    };
    std::vector<Byte> sent, expected;
    std::vector<Tick> starts;
    spi.on_byte = [&](uint8_t v, Tick q, Tick last) { sent.push_back({v, q, last}); };
    Bus& bus = m.bus();
    const uint32_t base = facts::kSpi1.base;
    const uint32_t cr1 = SPI_CR1_MSTR | SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_SSM | SPI_CR1_SSI;
    bus.poke32(base + offsetof(SPI_TypeDef, CR2), SPI_CR2_DS_0 | SPI_CR2_DS_1 | SPI_CR2_DS_2 | SPI_CR2_FRXTH);
    bus.poke32(base + offsetof(SPI_TypeDef, CR1), cr1 | SPI_CR1_SPE);
    constexpr Tick kByte = 8 * 12;
    m.set_external_cpu(true);
    t_on_cpu = true;

    auto waiting_at = [&](Tick t) {
        unsigned n = 0;
        for (Tick s : starts)
            n += s > t;
        return n;
    };
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    unsigned reads = 0, idle_stores = 0, busy_stores = 0, no_txe = 0;
    for (int i = 0; i < 6000; ++i) {
        // Gaps from none to past a whole queue's drain, mostly within a byte or two.
        const uint32_t r = next();
        const Tick gap = r % 8 == 0 ? r % (6 * kByte) : r % (kByte + kByte / 2);
        m.scheduler().elapse_to(m.now() + gap);
        const Tick now = m.now();
        const unsigned waiting = waiting_at(now);
        const bool busy = !expected.empty() && expected.back().last_bit > now;
        if (next() % 3 != 0 && waiting < Spi::kFifoBytes) {
            const auto v = static_cast<uint8_t>(i);
            const Tick start = busy ? expected.back().last_bit : now;
            (busy ? busy_stores : idle_stores)++;
            bus.write8(base + offsetof(SPI_TypeDef, DR), v);
            expected.push_back({v, now, start + kByte});
            starts.push_back(start);
        } else {
            const uint32_t want = (waiting <= 2 ? SPI_SR_TXE : 0u) | (busy ? SPI_SR_BSY : 0u) |
                                  (std::min(waiting, 3u) << SPI_SR_FTLVL_Pos);
            ASSERT_EQ(bus.read32(base + offsetof(SPI_TypeDef, SR)), want) << "read at " << now;
            ASSERT_EQ(m.now(), now) << "under an external CPU a poll never moves time";
            ++reads;
            no_txe += !(want & SPI_SR_TXE);
        }
    }
    t_on_cpu = false;
    m.scheduler().elapse_to(m.now() + 6 * kByte);
    spi.flush(m.now());
    EXPECT_EQ(sent, expected);
    // Each kind of access was met many times.
    EXPECT_GT(reads, 1000u);
    EXPECT_GT(no_txe, 50u);
    EXPECT_GT(idle_stores, 300u);
    EXPECT_GT(busy_stores, 1000u);
}

// A whole board, twice in one process: each time every model is on its machine's bus at its base, a
// program runs on the machine's own CPU context and reaches the machine through the register proxy,
// and the board's wiring works (SysTick counts, the DAC converts, the panel sees its reset line).
TEST(BareMachine, BoardWithEveryModelIsCreatedAndDestroyedTwice) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Board b;
        Machine& m = b.machine();
        m.make_current();
        EXPECT_EQ(m.now(), 0u);
        const std::pair<const facts::Peripheral&, const Model*> placed[] = {
            {facts::kRcc, &b.rcc},     {facts::kFlashInterface, &b.flash},
            {facts::kGpioA, &b.gpioa}, {facts::kGpioB, &b.gpiob},
            {facts::kGpioC, &b.gpioc}, {facts::kGpioF, &b.gpiof},
            {facts::kSpi1, &b.spi1},   {facts::kDma1, &b.dma1},
            {facts::kDac, &b.dac},     {facts::kTim2, &b.tim2},
            {facts::kTim3, &b.tim3},   {facts::kTim17, &b.tim17}};
        for (const auto& [p, model] : placed) {
            EXPECT_EQ(m.bus().model_at(p.base), model) << p.name;
            EXPECT_STREQ(model->name(), p.name);
        }
        EXPECT_EQ(m.bus().model_at(facts::kScs.base), &m.system());

        int ticks = 0;
        m.system().set_handler(kExcSysTick, [] {});
        m.cpu().run_job([&] {
            RCC->APB1ENR |= RCC_APB1ENR_DACEN;
            RCC->AHBENR |= RCC_AHBENR_GPIOBEN;
            DAC->DHR12R1 = 1234;  // disabled: held, not converted
            DAC->CR = DAC_CR_EN1; // enabled without a trigger: every write converts at once
            DAC->DHR12R1 = 2345;
            GPIOB->MODER = 1u << 8; // PB4 (the panel's reset) an output, low: the panel in reset
            const Tick released = Machine::current()->now() + ms(1);
            while (Machine::current()->now() < released)
                (void)static_cast<uint32_t>(
                    GPIOB->IDR);      // each read a bus access (a NOP would skip to the next event)
            GPIOB->BSRR = 1u << 4;    // reset released
            SysTick->LOAD = 8000 - 1; // 1 ms at 8 MHz
            SysTick->VAL = 0;
            SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
            const Tick end = Machine::current()->now() + ms(10);
            while (Machine::current()->now() < end)
                __NOP();
            ticks = static_cast<int>(m.system().exceptions_taken(kExcSysTick));
        });
        EXPECT_EQ(ticks, 10);
        EXPECT_EQ(b.dac_probe().count(), 1u);
        EXPECT_EQ(b.dac_probe().last().code, 2345u);
        EXPECT_TRUE(b.gpiob.level(4));
        EXPECT_EQ(b.panel.violations(), 0u)
            << (b.panel.violation_messages().empty() ? "" : b.panel.violation_messages()[0]);
    }
}

// Asked for something the board does not have, the board and the DMA refuse, naming it.
TEST(BareMachine, AnUnknownPortOrDmaChannelStopsTheRunNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Board b;
            b.port('D');
        },
        testing::ExitedWithCode(70), "no GPIO port D on this board");
    EXPECT_EXIT(
        {
            Machine m;
            Dma dma(m, facts::kDma1.name, facts::kDma1.base);
            m.bus().attach(dma);
            dma.request(8);
        },
        testing::ExitedWithCode(70), "DMA1: no DMA channel 8 \\(channels 1 to 7\\)");
}

} // namespace
