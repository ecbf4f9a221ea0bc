// Clock tree, flash wait states, GPIO and SPI: the platform layer and the firmware's set-up routines
// on the simulated CPU, against the register models.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpio.h"
#include "lcd.h"
#include "sim/firmware/harness.h"
#include "spi.h"

namespace {

using sim::machine;
using sim::Tick;

// The board's models, with the 1 ms tick counted and the SPI clock's idle level on PB3.
sim::Board& io() {
    static bool wired = false;
    sim::Board& c = sim::board();
    if (!wired) {
        wired = true;
        c.spi1.on_clock_idle = [&c](bool level, Tick t) { c.gpiob.set_af_source(3, 0, level, t); };
        machine().system().set_handler(sim::kExcSysTick, [] { HAL_IncTick(); });
    }
    return c;
}

// HAL_RCC_OscConfig and HAL_RCC_ClockConfig with the board's clock settings.
struct ClockResult {
    HAL_StatusTypeDef osc, clk;
};
ClockResult system_clock_config() {
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI48;
    osc.HSI48State = RCC_HSI48_ON;
    osc.PLL.PLLState = RCC_PLL_NONE;
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSI48;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    const HAL_StatusTypeDef o = HAL_RCC_OscConfig(&osc);
    return {o, HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1)};
}

struct PinEvent {
    int pin;
    bool level;
    Tick t;
    bool operator==(const PinEvent&) const = default;
};

TEST(IoGpio, AfterGpioInitPanelLinesAreLowOutputsAndKeysReadTheirLevel) {
    sim::Board& b = io();
    std::vector<PinEvent> a_events, b_events;
    b.gpioa.on_change = [&](int pin, bool level, Tick t) { a_events.push_back({pin, level, t}); };
    b.gpiob.on_change = [&](int pin, bool level, Tick t) { b_events.push_back({pin, level, t}); };

    sim::run_on_cpu([] { MX_GPIO_Init(); });

    for (sim::Gpio* g : {&b.gpioa, &b.gpiob}) {
        const int pin = g == &b.gpioa ? 15 : 4;
        SCOPED_TRACE(g->name());
        EXPECT_EQ(g->mode(pin), sim::Gpio::kOutput);
        EXPECT_EQ(g->pull(pin), sim::Gpio::kNoPull);
        EXPECT_EQ(g->speed(pin), GPIO_OSPEEDR_LOW);
        EXPECT_FALSE(g->level(pin));
    }
    EXPECT_TRUE(a_events.empty() && b_events.empty()) << "a panel line changed level during set-up";
    // The debug port keeps its reset configuration.
    EXPECT_EQ(b.gpioa.mode(13), sim::Gpio::kAlternate);
    EXPECT_EQ(b.gpioa.pull(13), sim::Gpio::kPullUp);
    EXPECT_EQ(b.gpioa.pull(14), sim::Gpio::kPullDown);

    struct Key {
        sim::Gpio& model;
        GPIO_TypeDef* port;
        uint16_t pin;
    };
    const Key keys[] = {{b.gpioc, KEY_MENU1_GPIO_Port, KEY_MENU1_Pin},
                        {b.gpioc, KEY_MENU2_GPIO_Port, KEY_MENU2_Pin},
                        {b.gpioc, KEY_R_GPIO_Port, KEY_R_Pin},
                        {b.gpiof, KEY_EN_GPIO_Port, KEY_EN_Pin},
                        {b.gpiof, KEY_L_GPIO_Port, KEY_L_Pin}};
    for (const Key& k : keys) {
        const int n = __builtin_ctz(k.pin);
        SCOPED_TRACE(std::string(k.model.name()) + " pin " + std::to_string(n));
        EXPECT_EQ(k.model.mode(n), sim::Gpio::kInput);
        EXPECT_EQ(k.model.pull(n), sim::Gpio::kPullDown);
        GPIO_PinState released = GPIO_PIN_SET, pressed = GPIO_PIN_RESET, let_go = GPIO_PIN_SET;
        sim::run_on_cpu([&] { released = HAL_GPIO_ReadPin(k.port, k.pin); });
        k.model.drive(n, true);
        sim::run_on_cpu([&] { pressed = HAL_GPIO_ReadPin(k.port, k.pin); });
        k.model.drive(n, std::nullopt);
        sim::run_on_cpu([&] { let_go = HAL_GPIO_ReadPin(k.port, k.pin); });
        EXPECT_EQ(released, GPIO_PIN_RESET);
        EXPECT_EQ(pressed, GPIO_PIN_SET);
        EXPECT_EQ(let_go, GPIO_PIN_RESET);
    }

    // Writes and toggles reach the pin at the time of the store, each change reported once.
    Tick t_set = 0, t_toggle = 0;
    sim::run_on_cpu([&] {
        HAL_GPIO_WritePin(LCD_DC_GPIO_Port, LCD_DC_Pin, GPIO_PIN_SET);
        t_set = sim::now();
        HAL_GPIO_WritePin(LCD_DC_GPIO_Port, LCD_DC_Pin, GPIO_PIN_SET); // no change
        HAL_GPIO_TogglePin(LCD_DC_GPIO_Port, LCD_DC_Pin);
        t_toggle = sim::now();
    });
    EXPECT_EQ(a_events, (std::vector<PinEvent>{{15, true, t_set}, {15, false, t_toggle}}));
}

TEST(IoClock, ClockConfigRunsTheCoreAt48MHzAndReArmsTheTick) {
    sim::Board& b = io();
    ClockResult r{};
    Tick osc_time = 0, delay_time = 0;
    uint64_t osc_accesses = 0;
    sim::run_on_cpu([&] {
        ASSERT_EQ(HAL_InitTick(TICK_INT_PRIORITY), HAL_OK);
        const Tick t0 = sim::now();
        const uint64_t a0 = machine().accesses();
        RCC_OscInitTypeDef osc = {};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSI48;
        osc.HSI48State = RCC_HSI48_ON;
        r.osc = HAL_RCC_OscConfig(&osc);
        osc_time = sim::now() - t0;
        osc_accesses = machine().accesses() - a0;
        r.clk = system_clock_config().clk;
        const Tick t1 = sim::now();
        HAL_Delay(1);
        delay_time = sim::now() - t1;
    });
    EXPECT_EQ(r.osc, HAL_OK);
    EXPECT_EQ(r.clk, HAL_OK);
    EXPECT_EQ(SystemCoreClock, 48000000u);
    EXPECT_EQ(machine().cycle_ticks(), 1u);
    EXPECT_EQ(machine().pclk_ticks(), 1u);
    EXPECT_EQ(b.rcc.system_clock(), sim::Rcc::SysClk::Hsi48);
    EXPECT_EQ(b.flash.latency(), 1u);
    // The ready poll jumps to the oscillator's start-up instead of spinning through it.
    EXPECT_GE(osc_time, sim::Rcc::kHsi48StartUp);
    EXPECT_LT(osc_time, sim::Rcc::kHsi48StartUp + sim::us(5));
    EXPECT_LT(osc_accesses, 12u);
    // With the tick re-armed for 48 MHz a delay of 1 lasts between 1 and 2 ms.
    EXPECT_GE(delay_time, sim::ms(1));
    EXPECT_LE(delay_time, sim::ms(2) + sim::us(10)); // plus the tick interrupt's own latency

    uint32_t sys = 0, hclk = 0, pclk = 0;
    sim::run_on_cpu([&] {
        sys = HAL_RCC_GetSysClockFreq();
        hclk = HAL_RCC_GetHCLKFreq();
        pclk = HAL_RCC_GetPCLK1Freq();
    });
    EXPECT_EQ(sys, 48000000u);
    EXPECT_EQ(hclk, 48000000u);
    EXPECT_EQ(pclk, 48000000u);
}

TEST(IoClock, OscillatorThatNeverStartsMakesTheOscillatorSetUpTimeOut) {
    sim::Board& b = io();
    b.rcc.set_hsi48_never_ready(true);
    ClockResult r{};
    Tick elapsed = 0;
    sim::run_on_cpu([&] {
        ASSERT_EQ(HAL_InitTick(TICK_INT_PRIORITY), HAL_OK);
        const Tick t0 = sim::now();
        r = system_clock_config();
        elapsed = sim::now() - t0;
    });
    EXPECT_EQ(r.osc, HAL_TIMEOUT);
    EXPECT_NE(r.clk, HAL_OK); // the clock switch refuses an oscillator that is not ready
    EXPECT_GT(elapsed, sim::ms(2));
    EXPECT_LT(elapsed, sim::ms(4));
    EXPECT_EQ(SystemCoreClock, 8000000u);
    EXPECT_EQ(machine().cycle_ticks(), 6u);
    EXPECT_EQ(b.rcc.system_clock(), sim::Rcc::SysClk::Hsi);
}

struct SentByte {
    uint8_t value;
    Tick queued, last_bit;
};

TEST(IoSpi, AfterSpiInitBytesLeaveInMode3At24MHzBackToBackThroughTheFifo) {
    sim::Board& b = io();
    std::vector<SentByte> sent;
    b.spi1.on_byte = [&](uint8_t v, Tick q, Tick l) { sent.push_back({v, q, l}); };
    ClockResult r{};
    sim::run_on_cpu([&] {
        ASSERT_EQ(HAL_InitTick(TICK_INT_PRIORITY), HAL_OK);
        r = system_clock_config();
        MX_SPI1_Init();
    });
    ASSERT_EQ(r.clk, HAL_OK);
    EXPECT_TRUE(b.spi1.enabled());
    EXPECT_EQ(b.spi1.spi_mode(), 3);
    EXPECT_TRUE(b.spi1.clock_idle_high());
    EXPECT_TRUE(b.spi1.msb_first());
    EXPECT_EQ(b.spi1.bit_rate_hz(), 24000000u);
    for (int pin : {3, 5}) {
        EXPECT_EQ(b.gpiob.mode(pin), sim::Gpio::kAlternate) << "PB" << pin;
        EXPECT_EQ(b.gpiob.af(pin), 0u) << "PB" << pin;
        EXPECT_EQ(b.gpiob.speed(pin), GPIO_OSPEEDR_HIGH) << "PB" << pin;
    }
    EXPECT_TRUE(b.gpiob.level(3)) << "the clock pin idles high";

    // One byte: 8 bits at 24 MHz are 16 ticks from the store to the last bit.
    Tick before = 0;
    bool busy_after_store = false;
    sim::run_on_cpu([&] {
        before = sim::now();
        LL_SPI_TransmitData8(SPI1, 0xA5);
        busy_after_store = LL_SPI_IsActiveFlag_BSY(SPI1);
        while (LL_SPI_IsActiveFlag_BSY(SPI1)) {
        }
    });
    EXPECT_TRUE(busy_after_store);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0xA5);
    EXPECT_EQ(sent[0].queued, before + 2); // the store's bus access
    EXPECT_EQ(sent[0].last_bit - sent[0].queued, 16u);
    sent.clear();

    // Four bytes back to back: one shifting, three queued, so TXE is clear and the FIFO is full.
    uint32_t sr_full = 0;
    uint64_t txe_reads = 0;
    Tick txe_at = 0;
    bool busy_before_last = false;
    Tick idle_seen = 0;
    uint64_t bsy_reads = 0;
    sim::run_on_cpu([&] {
        for (uint8_t v : {0x11, 0x22, 0x33, 0x44})
            LL_SPI_TransmitData8(SPI1, v);
        sr_full = SPI1->SR;
        const uint64_t a0 = machine().accesses();
        while (!LL_SPI_IsActiveFlag_TXE(SPI1)) {
        }
        txe_reads = machine().accesses() - a0;
        txe_at = sim::now();
        LL_SPI_TransmitData8(SPI1, 0x55);
        busy_before_last = LL_SPI_IsActiveFlag_BSY(SPI1);
        const uint64_t a1 = machine().accesses();
        while (LL_SPI_IsActiveFlag_BSY(SPI1)) {
        }
        bsy_reads = machine().accesses() - a1;
        idle_seen = sim::now();
    });
    EXPECT_EQ(sr_full & SPI_SR_TXE, 0u);
    EXPECT_EQ(sr_full & SPI_SR_FTLVL, LL_SPI_TX_FIFO_FULL);
    EXPECT_LE(txe_reads, 2u) << "the TXE poll should jump to the moment TXE sets";
    ASSERT_EQ(sent.size(), 5u);
    // TXE sets when the first byte is out and the second moves into the shift register.
    EXPECT_GE(txe_at, sent[0].last_bit);
    EXPECT_LE(txe_at, sent[0].last_bit + 2);
    const uint8_t order[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].value, order[i]) << i;
        if (i > 0) {
            EXPECT_EQ(sent[i].last_bit, sent[i - 1].last_bit + 16) << "gap before byte " << i;
        }
    }
    // BSY covers the last byte, and its poll jumps through the queue rather than spinning.
    EXPECT_TRUE(busy_before_last);
    EXPECT_GE(idle_seen, sent[4].last_bit);
    EXPECT_LE(idle_seen, sent[4].last_bit + 2);
    EXPECT_LE(bsy_reads, 10u);
    EXPECT_FALSE(b.spi1.busy());
}

// Configurations the firmware does not use stop the run with the register and bit named.
struct Misuse {
    const char* what;
    std::function<void()> on_cpu;
    const char* message;
};

LL_SPI_InitTypeDef panel_link() {
    LL_SPI_InitTypeDef s = {};
    s.TransferDirection = LL_SPI_HALF_DUPLEX_TX;
    s.Mode = LL_SPI_MODE_MASTER;
    s.DataWidth = LL_SPI_DATAWIDTH_8BIT;
    s.ClockPolarity = LL_SPI_POLARITY_HIGH;
    s.ClockPhase = LL_SPI_PHASE_2EDGE;
    s.NSS = LL_SPI_NSS_SOFT;
    s.BaudRate = LL_SPI_BAUDRATEPRESCALER_DIV2;
    s.BitOrder = LL_SPI_MSB_FIRST;
    s.CRCCalculation = LL_SPI_CRCCALCULATION_DISABLE;
    s.CRCPoly = 7;
    return s;
}

std::function<void()> spi_with(void (*change)(LL_SPI_InitTypeDef&)) {
    return [change] {
        LL_APB1_GRP2_EnableClock(LL_APB1_GRP2_PERIPH_SPI1);
        LL_SPI_InitTypeDef s = panel_link();
        change(s);
        LL_SPI_Init(SPI1, &s);
        LL_SPI_Enable(SPI1);
    };
}

// The panel link's registers through the register proxy off the CPU (the harness, a debugger's view)
// are peeks and pokes, as every other register: no time, no bus access, no poll jumping to TXE.
TEST(IoSpi, PanelLinkRegistersFromTheHarnessArePeeksAndPokes) {
    sim::Board& b = io();
    sim::run_on_cpu([] {
        ASSERT_EQ(HAL_InitTick(TICK_INT_PRIORITY), HAL_OK);
        ASSERT_EQ(system_clock_config().clk, HAL_OK);
        MX_GPIO_Init();
        MX_SPI1_Init();
        for (uint8_t v : {0x11, 0x22, 0x33, 0x44})
            LL_SPI_TransmitData8(SPI1, v); // one shifting, three queued: TXE clear
    });
    const Tick t = sim::now();
    const uint64_t accesses = machine().accesses();
    const uint32_t sr = SPI1->SR, sr_again = SPI1->SR;
    const uint32_t odr = GPIOA->ODR;
    GPIOA->BSRR = 1u << LCD_RS;
    EXPECT_EQ(sim::now(), t);
    EXPECT_EQ(machine().accesses(), accesses);
    EXPECT_EQ(sr & SPI_SR_TXE, 0u);
    EXPECT_EQ(sr_again, sr);
    EXPECT_EQ(sr, machine().bus().peek32(SPI1_BASE + offsetof(SPI_TypeDef, SR)));
    EXPECT_EQ(odr & (1u << LCD_RS), 0u);
    EXPECT_TRUE(b.gpioa.level(LCD_RS));
}

TEST(IoModels, UnsupportedConfigurationStopsTheRunNamingRegisterAndBit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Misuse cases[] = {
        {"LSB first", spi_with([](LL_SPI_InitTypeDef& s) { s.BitOrder = LL_SPI_LSB_FIRST; }),
         "SPI1 at 0x40013000 \\(offset 0x000\\): CR1: LSBFIRST"},
        {"CRC on", spi_with([](LL_SPI_InitTypeDef& s) { s.CRCCalculation = LL_SPI_CRCCALCULATION_ENABLE; }),
         "SPI1 .*: CR1: CRCEN"},
        {"1-line receive",
         spi_with([](LL_SPI_InitTypeDef& s) { s.TransferDirection = LL_SPI_HALF_DUPLEX_RX; }),
         "SPI1 .*: CR1: BIDIMODE with BIDIOE clear"},
        {"receive only", spi_with([](LL_SPI_InitTypeDef& s) { s.TransferDirection = LL_SPI_SIMPLEX_RX; }),
         "SPI1 .*: CR1: RXONLY"},
        {"slave", spi_with([](LL_SPI_InitTypeDef& s) { s.Mode = LL_SPI_MODE_SLAVE; }), "SPI1 .*: CR1: MSTR"},
        {"16-bit frames written by bytes",
         [] {
             spi_with([](LL_SPI_InitTypeDef& s) { s.DataWidth = LL_SPI_DATAWIDTH_16BIT; })();
             LL_SPI_TransmitData8(SPI1, 0x5A);
         },
         "SPI1 .*\\(offset 0x00C\\): DR: byte store with frames of more than 8 bits"},
        {"no TXE check",
         [] {
             spi_with([](LL_SPI_InitTypeDef&) {})();
             for (int i = 0; i < 6; ++i)
                 LL_SPI_TransmitData8(SPI1, 0);
         },
         "SPI1 .*\\(offset 0x00C\\): DR: written with the transmit FIFO full"},
        {"port clock off", [] { (void)static_cast<uint32_t>(GPIOC->IDR); },
         "GPIOC .*\\(offset 0x010\\): .*clock is off"},
        // The panel link's data path (taken directly while the clock is on) refuses alike, also once
        // the clock has been switched off again.
        {"port clock off, data/command line", [] { GPIOA->BSRR = 1u << 15; },
         "GPIOA .*\\(offset 0x018\\): .*clock is off"},
        {"port clock switched off again",
         [] {
             LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOA);
             GPIOA->BSRR = 1u << 15;
             (void)static_cast<uint32_t>(GPIOA->ODR);
             RCC->AHBENR &= ~RCC_AHBENR_GPIOAEN;
             (void)static_cast<uint32_t>(GPIOA->ODR);
         },
         "GPIOA .*\\(offset 0x014\\): .*clock is off"},
        {"SPI clock off, status poll", [] { (void)static_cast<uint32_t>(SPI1->SR); },
         "SPI1 .*\\(offset 0x008\\): SR: access while the SPI clock is off"},
        {"SPI clock switched off again",
         [] {
             spi_with([](LL_SPI_InitTypeDef&) {})();
             LL_SPI_TransmitData8(SPI1, 0x5A);
             RCC->APB2ENR &= ~RCC_APB2ENR_SPI1EN;
             LL_SPI_TransmitData8(SPI1, 0x5A);
         },
         "SPI1 .*\\(offset 0x00C\\): DR: access while the SPI clock is off"},
        {"no wait state at 48 MHz",
         [] {
             RCC->CR2 |= RCC_CR2_HSI48ON;
             while (!(RCC->CR2 & RCC_CR2_HSI48RDY)) {
             }
             RCC->CFGR = RCC_CFGR_SW_HSI48;
         },
         "FLASH .*ACR: LATENCY is 0 wait states"},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                io();
                sim::run_on_cpu(c.on_cpu);
            },
            ::testing::ExitedWithCode(70), c.message);
    }
}

} // namespace
