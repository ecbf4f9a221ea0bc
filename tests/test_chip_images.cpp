// Bare chip images (tests/chip_images/) on both cores, each doing what firmware could do with the chip's
// registers: byte and half-word accesses, SPI frames exchanged in full duplex, the accesses the model
// refuses, a system reset from a configured chip, USART1's bytes through siggen-emu's outputs, both DAC
// channels streamed into captures and snapshots, every timer channel on its pin; and a system reset of
// the firmware on both cores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/csv.h"
#include "app/script.h"
#include "app/step_runner.h"
#include "emu/chip_cpu.h"
#include "emu/core_debug.h"
#include "support/program.h"

#ifndef SIGGEN_TEST_IMAGES
#error "SIGGEN_TEST_IMAGES comes from tests/CMakeLists.txt"
#endif

namespace {

using namespace sim;

std::string image_path(const char* name) {
    return std::string(SIGGEN_TEST_IMAGES) + "/" + name + ".elf";
}

uint32_t word(const emu::ChipCpu& c, const char* symbol, unsigned i = 0) {
    return c.read32(c.symbol(symbol) + 4 * i);
}

class ChipImageOnCore : public testing::TestWithParam<std::string> {
  protected:
    std::unique_ptr<emu::ChipCpu> load(const char* name) {
        return emu::make_chip_cpu(GetParam(), image_path(name));
    }
};

TEST_P(ChipImageOnCore, BytesAndHalfWordsReachTheirLanesAndRegisters) {
    auto held = load("accesses");
    emu::ChipCpu& cpu = *held;
    cpu.board().key_down(Key::MENU1); // PC13
    std::vector<uint8_t> wire;
    cpu.board().spi1.on_byte = [&](uint8_t v, Tick, Tick) { wire.push_back(v); };
    cpu.power_on();
    cpu.run_to(ms(1));
    ASSERT_EQ(word(cpu, "g_out", 11), 0xD0Eu) << "the image did not finish";
    EXPECT_EQ(word(cpu, "g_out", 0), 0x20u) << "IDR's second byte: pins 8 to 15";
    EXPECT_EQ(word(cpu, "g_out", 1), 0u);
    EXPECT_EQ(word(cpu, "g_out", 2), 0x5u) << "BSRR's low half sets";
    EXPECT_EQ(word(cpu, "g_out", 3), 0x4u) << "BSRR's high half resets";
    EXPECT_EQ(word(cpu, "g_out", 4), 0x0Au) << "an ODR byte";
    EXPECT_EQ(word(cpu, "g_out", 5), 0x01u) << "a MODER byte";
    EXPECT_EQ(word(cpu, "g_out", 6), 1234u) << "a half-word ARR";
    const uint32_t cnt = word(cpu, "g_out", 7);
    EXPECT_GT(cnt, 0u);
    EXPECT_LT(cnt, 100u);
    EXPECT_EQ(word(cpu, "g_out", 8), TIM_CR1_CEN);
    EXPECT_EQ(word(cpu, "g_out", 9), 0xABCu) << "a half-word DHR12R1, in DOR1 an APB cycle later";
    EXPECT_EQ(word(cpu, "g_out", 10), 0xABC0u);
    EXPECT_EQ(cpu.board().dac_probe().last().code, 0xABCu);
    EXPECT_EQ(wire, (std::vector<uint8_t>{0xEF, 0xBE}))
        << "a half-word DR store: two frames, the low byte first";
}

// Full duplex with MOSI wired back to MISO: each byte read back as sent, a packed half-word read taking
// two frames (the older low), a 16-bit frame read whole; on the wire the frames' bytes back to back,
// a 16-bit frame high byte first.
TEST_P(ChipImageOnCore, FullDuplexFramesReadBackFromDr) {
    auto held = load("spi_duplex");
    emu::ChipCpu& cpu = *held;
    std::vector<uint8_t> wire;
    std::vector<Tick> last_bits;
    cpu.board().spi1.on_byte = [&](uint8_t v, Tick, Tick last) {
        wire.push_back(v);
        last_bits.push_back(last);
    };
    cpu.board().spi1.miso = [](uint32_t sent, unsigned) { return sent; };
    cpu.power_on();
    cpu.run_to(ms(1));
    ASSERT_EQ(word(cpu, "g_out", 5), 0xD0Eu) << "the image did not finish";
    EXPECT_EQ(word(cpu, "g_out", 0), 0x12u);
    EXPECT_EQ(word(cpu, "g_out", 1), 0x34u);
    EXPECT_EQ(word(cpu, "g_out", 2), 0x56u);
    EXPECT_EQ(word(cpu, "g_out", 3), 0x5678u) << "a packed half-word read";
    EXPECT_EQ(word(cpu, "g_out", 4), 0xBEEFu) << "a 16-bit frame";
    ASSERT_EQ(wire, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x56, 0xBE, 0xEF}));
    const Tick byte_time = 8 * 12; // PCLK 8 MHz, divider 2
    EXPECT_EQ(last_bits[4] - last_bits[3], byte_time) << "the packed frames back to back";
    EXPECT_EQ(last_bits[6] - last_bits[5], byte_time) << "the 16-bit frame's two bytes";
}

// An SR read costs its bus access, as on the chip, also while the FIFO is full: the read does not wait
// for TXE, and a TXE wait polls until the first byte has left (a byte is 2 048 cycles at PCLK / 256).
TEST_P(ChipImageOnCore, AnSrReadCostsItsBusAccessAndATxeWaitPolls) {
    auto held = load("spi_status");
    emu::ChipCpu& cpu = *held;
    cpu.power_on();
    cpu.run_to(ms(5));
    ASSERT_EQ(word(cpu, "g_out", 3), 0xD0Eu) << "the image did not finish";
    EXPECT_EQ(word(cpu, "g_out", 0) & (SPI_SR_TXE | SPI_SR_BSY | SPI_SR_FTLVL), SPI_SR_BSY | SPI_SR_FTLVL)
        << "the FIFO full, the bus busy";
    EXPECT_LE(word(cpu, "g_out", 1), 8u) << "cycles between the two SysTick reads around one SR read";
    EXPECT_GT(word(cpu, "g_out", 2), 100u) << "passes of the TXE wait";
    EXPECT_LT(word(cpu, "g_out", 2), 2048u / 4);
}

TEST_P(ChipImageOnCore, AccessesTheModelDoesNotTakeStopTheRunNamingTheRegister) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t selector;
        const char* message;
    };
    const Case cases[] = {
        {1, "TIM3 at 0x40000400 \\(offset 0x000\\): CR1: byte write"},
        {2, "TIM2 at 0x4000002C.*half-word write of a 32-bit register \\(TIM2 CNT, ARR"},
        {3, "DAC at 0x4000742C \\(offset 0x02C\\): DOR1: byte read"},
        {4, "DAC at 0x40007400.*half-word write of a register whose upper half holds bits \\(CR,"},
        {5, "GPIOA at 0x4800001C.*LCKR.*word writes"},
        {6, "DMA1 at 0x4002000C \\(offset 0x00C\\): CNDTR1: 16-bit write is not modelled"},
        {7, "USART1 at 0x4001380C \\(offset 0x00C\\): BRR: byte or half-word write"},
        {8, "SPI1 at 0x4001300C.*half-word read with one frame"},
        {9, "SPI1 at 0x4001300C.*byte store with frames of more than 8 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EXIT(
            {
                auto cpu = load("refused");
                cpu->power_on();
                const uint32_t v = c.selector;
                uint8_t bytes[4];
                std::memcpy(bytes, &v, 4);
                cpu->make_debug()->debug_write(cpu->symbol("g_case"), bytes, 4);
                cpu->run_to(ms(1));
                std::exit(0);
            },
            testing::ExitedWithCode(70), c.message);
    }
}

// NVIC_SystemReset: the second boot finds every register as after a power-on reset (the clocks back on
// HSI, the flags saying a software reset), RAM as it was, and the key held through it still down.
TEST_P(ChipImageOnCore, SystemResetFromAConfiguredChipBootsItAsAfterPowerOn) {
    auto held = load("reset");
    emu::ChipCpu& cpu = *held;
    cpu.board().key_down(Key::MENU1);
    cpu.power_on();
    cpu.run_to(ms(5));
    EXPECT_EQ(word(cpu, "g_boots"), 2u);
    EXPECT_EQ(cpu.counters().resets, 1u);
    EXPECT_EQ(word(cpu, "g_seen", 0), 0u) << "APB1ENR";
    EXPECT_EQ(word(cpu, "g_seen", 1), 0u) << "CFGR: HSI, no prescaler";
    EXPECT_EQ(word(cpu, "g_seen", 2), (1u << 28) | (1u << 27) | (1u << 26))
        << "CSR: SFTRSTF, with power-on's";
    EXPECT_EQ(word(cpu, "g_seen", 3), FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS) << "FLASH ACR: no wait state";
    EXPECT_EQ(word(cpu, "g_seen", 4), 0u) << "TIM3 CR1";
    EXPECT_EQ(word(cpu, "g_seen", 5), 0xFFFFu) << "TIM3 ARR";
    EXPECT_EQ(word(cpu, "g_seen", 6), 0u) << "SysTick CTRL";
    EXPECT_EQ(word(cpu, "g_seen", 7), 0u) << "NVIC ISER";
    EXPECT_EQ(word(cpu, "g_seen", 8), 0u) << "GPIOB MODER";
    EXPECT_EQ(word(cpu, "g_seen", 9) & (1u << 13), 1u << 13) << "the key on PC13";
    EXPECT_EQ(cpu.board().machine().cycle_ticks(), 6u);
    EXPECT_FALSE(cpu.board().tim3.running());
}

// The changes of the VCD signal named `name` (its identifier code found in the declarations): VCD time
// and the value's text.
std::vector<std::pair<uint64_t, std::string>> vcd_changes(const std::string& vcd, const std::string& name) {
    std::vector<std::pair<uint64_t, std::string>> out;
    const std::size_t var = vcd.find(" " + name + " $end");
    if (var == std::string::npos) return out;
    const std::size_t id_start = vcd.rfind(' ', var - 1) + 1;
    const std::string id = vcd.substr(id_start, var - id_start);
    std::istringstream lines(vcd.substr(vcd.find("$enddefinitions")));
    uint64_t time = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) {
            time = std::stoull(line.substr(1));
        } else if (line.starts_with("r") && line.ends_with(" " + id)) {
            out.emplace_back(time, line.substr(1, line.size() - id.size() - 2));
        } else if (line.size() == id.size() + 1 && line.substr(1) == id) {
            out.emplace_back(time, line.substr(0, 1));
        }
    }
    return out;
}

// The VCD time of tick t at the default 10 ns timescale: the nearest whole unit (halves up).
uint64_t vcd_10ns(Tick t, Tick origin) {
    return ((t - origin) * 50 + 12) / 24;
}

// Both DAC channels streamed by DMA on two timers: each channel's conversions come at its timer's period
// with its table's codes in order, and a VCD and a CSV begun while channel 2 runs hold every
// conversion of both, channel 2 on PA5_DAC_OUT2 and in the CSV's last columns, at their ticks; the
// snapshot shows channel 2's code.
TEST_P(ChipImageOnCore, DacChannelTwoStreamsIntoTheCapturesAtItsTicks) {
    using namespace sim::app;
    auto held = load("dac_two_streams");
    emu::ChipCpu& cpu = *held;
    const auto dir = support::fresh_dir("dac2-" + GetParam());
    cpu.power_on();
    StepRunnerOptions o;
    o.out_dir = dir;
    StepRunner runner(o, cpu);
    runner.run(parse_steps("wait 200us", true).at(0));
    ASSERT_EQ(word(cpu, "g_ready"), 1u) << "the image did not start its streams";

    const uint16_t codes2[8] = {100, 900, 1700, 2500, 3300, 4095, 0, 2048};
    const uint16_t codes1[5] = {4000, 3000, 2000, 1000, 7};
    const auto at = [](const uint16_t* table, std::size_t n, uint16_t code) {
        return static_cast<std::size_t>(std::find(table, table + n, code) - table);
    };
    // A channel's conversions over [t0, t1): every `period` ticks (100 and 150 cycles of 6 ticks), the
    // codes running through its table.
    const auto check_stream = [&](const std::vector<DacProbe::Sample>& s, Tick period, const uint16_t* table,
                                  std::size_t n) {
        ASSERT_GT(s.size(), 5u);
        std::size_t k = at(table, n, s[0].code);
        ASSERT_LT(k, n) << s[0].code;
        for (std::size_t i = 1; i < s.size(); ++i) {
            EXPECT_EQ(s[i].t - s[i - 1].t, period) << i;
            k = (k + 1) % n;
            EXPECT_EQ(s[i].code, table[k]) << i;
        }
    };
    for (const char* file : {"two.vcd", "two.csv"}) {
        SCOPED_TRACE(file);
        const Step step = parse_steps(std::string("capture 1ms ") + file, true).at(0);
        const uint16_t before1 = cpu.board().dac_probe().last().code;
        const uint16_t before2 = cpu.board().dac.probe(2).last().code;
        const Tick t1 = runner.begin(step);
        const Tick t0 = t1 - step.duration;
        runner.advance_to(t1);
        runner.finish();
        const auto s1 = cpu.board().dac_probe().samples(t0, t1);
        const auto s2 = cpu.board().dac.probe(2).samples(t0, t1);
        check_stream(s2, 600, codes2, 8);
        check_stream(s1, 900, codes1, 5);
        const std::string text = support::read_text(dir / file);
        if (std::string(file).ends_with(".vcd")) {
            // The value at the start, then a change at each conversion (consecutive codes differ).
            for (const auto& [name, s, first] :
                 {std::tuple{"PA5_DAC_OUT2", s2, before2}, std::tuple{"DAC_code", s1, before1}}) {
                SCOPED_TRACE(name);
                std::vector<std::pair<uint64_t, std::string>> want = {{0, std::to_string(first)}};
                for (const DacProbe::Sample& x : s)
                    want.emplace_back(vcd_10ns(x.t, t0), std::to_string(x.code));
                EXPECT_EQ(vcd_changes(text, name), want);
            }
            EXPECT_NE(text.find("$var real 64 "), std::string::npos);
        } else {
            // A row per conversion of either channel in time order, each with both channels' codes.
            std::istringstream in(text);
            std::string line;
            std::getline(in, line);
            EXPECT_EQ(line, "time_s,dac_code,socket_volts,pwm_level,dac2_code,dac2_pin_volts");
            std::vector<std::string> want;
            uint16_t c1 = before1, c2 = before2;
            std::size_t i = 0, j = 0;
            while (i < s1.size() || j < s2.size()) {
                const bool two = j < s2.size() && (i == s1.size() || s2[j].t < s1[i].t);
                const Tick t = two ? s2[j].t : s1[i].t;
                (two ? c2 : c1) = two ? s2[j++].code : s1[i++].code;
                char volts[32];
                std::snprintf(volts, sizeof volts, "%.6f,0,%u,%.6f", socket_volts(c1), c2, c2 * 3.3 / 4096);
                want.push_back(format_time_s(t) + "," + std::to_string(c1) + "," + volts);
            }
            std::vector<std::string> got;
            while (std::getline(in, line))
                got.push_back(line);
            EXPECT_EQ(got, want);
        }
    }
    runner.run(parse_steps("snapshot two.json", true).at(0));
    const auto snap = nlohmann::json::parse(support::read_text(dir / "two.json"));
    EXPECT_EQ(snap["dac2"]["code"], cpu.board().dac.output(2));
    EXPECT_EQ(snap["dac2"]["conversions"], cpu.board().dac.probe(2).count());
    EXPECT_NEAR(snap["dac2"]["pin_volts"].get<double>(), cpu.board().dac.output(2) * 3.3 / 4096, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cores, ChipImageOnCore, testing::Values("cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// A system reset of the firmware on either core (requested by a write of AIRCR, as a debugger makes it):
// the firmware starts again from its reset vector and comes back to its power-on state, with the setting
// a key changed before the reset back at its default and the same picture on the panel.
class FirmwareReset : public testing::TestWithParam<std::string> {};

TEST_P(FirmwareReset, TheFirmwareBootsAgainToItsPowerOnState) {
    auto cpu = emu::make_chip_cpu(GetParam(), SIGGEN_CHIP_ELF);
    Board& b = cpu->board();
    cpu->power_on();
    cpu->run_to(ms(1500));
    const FirmwareSettings fresh = cpu->settings().value();
    const Panel::Glass glass = b.panel.glass();
    cpu->press(Key::R, ms(100)); // the first field (the wave type) changes
    cpu->run_for(ms(400));
    ASSERT_NE(cpu->settings()->Wave_type, fresh.Wave_type);
    b.machine().bus().poke32(SCB_BASE + 0x0C, (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | SCB_AIRCR_SYSRESETREQ_Msk);
    const Tick t_reset = cpu->now();
    cpu->run_for(ms(1500));
    EXPECT_EQ(cpu->counters().resets, 1u);
    EXPECT_EQ(cpu->settings()->Wave_type, fresh.Wave_type);
    EXPECT_EQ(cpu->settings()->frequency1, fresh.frequency1);
    EXPECT_EQ(b.panel.glass(), glass);
    EXPECT_EQ(b.panel.violations(), 0u);
    EXPECT_FALSE(cpu->fatal_stop());
    EXPECT_TRUE(b.tim3.running()) << "the DAC's sample clock started again";
    EXPECT_GT(b.dac_probe().measure(t_reset + ms(1000), cpu->now()).frequency, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cores, FirmwareReset, testing::Values("cm0", "unicorn"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// The image's USART1 bytes through siggen-emu: into --uart's file and to stderr as they leave, into
// nothing for a uart step opened after them, and as PA9's line in a capture begun while PA9 carries it.
TEST(ChipUart, BytesReachTheFilesStderrAndTheCapture) {
    const auto dir = support::fresh_dir("chip-uart");
    const auto r = support::run_program({SIGGEN_EMU_BINARY, "--elf", image_path("uart_hello"), "--out",
                                         (dir / "out").string(), "--uart", "console.txt", "--uart-stderr",
                                         "--do", "wait 50us; capture 3ms line.vcd; uart late.txt; wait 1ms"},
                                        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = "hello, board\n";
    EXPECT_EQ(support::read_text(dir / "out" / "console.txt"), text);
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(support::read_text(dir / "out" / "late.txt"), "");
    // The line: idle high, then per byte a start bit, eight data bits LSB first and a stop bit.
    unsigned want = 0;
    bool level = true;
    for (const char ch : text) {
        const auto byte = static_cast<uint8_t>(ch);
        bool bits[10] = {false};
        for (int i = 0; i < 8; ++i)
            bits[1 + i] = (byte >> i) & 1u;
        bits[9] = true;
        for (const bool bit : bits) {
            want += bit != level;
            level = bit;
        }
    }
    const std::string vcd = support::read_text(dir / "out" / "line.vcd");
    const std::size_t var = vcd.find(" PA9_USART1_TX $end");
    ASSERT_NE(var, std::string::npos) << "no PA9 line in the capture";
    const std::size_t id_end = vcd.rfind(' ', var - 1);
    const std::string id = vcd.substr(id_end + 1, var - id_end - 1);
    unsigned changes = 0;
    std::istringstream lines(vcd.substr(vcd.find("$enddefinitions")));
    for (std::string line; std::getline(lines, line);)
        if (line == "0" + id || line == "1" + id) ++changes;
    EXPECT_EQ(changes, want + 1) << "its value at the start, then every edge";
}

// Through siggen-emu: every channel of TIM2 and TIM3 on its pin, each its own signal in the capture
// (named pin, timer and channel) with the channel's period and pulse length, and in the snapshot's pins
// with its frequency and duty; no other pin carries a channel.
TEST(ChipTimerPins, EveryChannelOnItsPinInTheCaptureAndTheSnapshot) {
    const auto dir = support::fresh_dir("chip-timer-pins");
    const auto r = support::run_program({SIGGEN_EMU_BINARY, "--elf", image_path("timer_pins"), "--out",
                                         (dir / "out").string(), "--do",
                                         "wait 1ms; capture 1ms pins.vcd; snapshot pins.json"},
                                        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    struct Pin {
        const char* pin;
        const char* carries;
        uint64_t period, high; // in 10 ns units: 12.5 a count
        double hz, duty;
    };
    const Pin pins[] = {
        {"PA0", "TIM2_CH1", 1250, 125, 80'000, 10}, {"PA1", "TIM2_CH2", 1250, 950, 80'000, 76},
        {"PA2", "TIM2_CH3", 1250, 625, 80'000, 50}, {"PA3", "TIM2_CH4", 1250, 1125, 80'000, 90},
        {"PA6", "TIM3_CH1", 2500, 250, 40'000, 10}, {"PA7", "TIM3_CH2", 2500, 1250, 40'000, 50},
        {"PB0", "TIM3_CH3", 2500, 625, 40'000, 25}, {"PB1", "TIM3_CH4", 2500, 1875, 40'000, 75},
    };
    const std::string vcd = support::read_text(dir / "out" / "pins.vcd");
    const auto snap = nlohmann::json::parse(support::read_text(dir / "out" / "pins.json"));
    for (const Pin& p : pins) {
        SCOPED_TRACE(p.pin);
        const auto changes = vcd_changes(vcd, std::string(p.pin) + "_" + p.carries);
        ASSERT_GT(changes.size(), 10u);
        std::vector<uint64_t> rises, highs;
        for (std::size_t i = 1; i < changes.size(); ++i) {
            if (changes[i].second == "1" && changes[i - 1].second == "0") rises.push_back(changes[i].first);
            if (changes[i].second == "0" && changes[i - 1].second == "1")
                highs.push_back(changes[i].first - changes[i - 1].first);
        }
        ASSERT_GE(rises.size(), 10u);
        for (std::size_t i = 1; i < rises.size(); ++i)
            EXPECT_EQ(rises[i] - rises[i - 1], p.period) << i;
        for (std::size_t i = 1; i < highs.size(); ++i) // (the first may be cut by the capture's start)
            EXPECT_EQ(highs[i], p.high) << i;
        const auto& pin = snap["pins"][p.pin];
        EXPECT_EQ(pin["carries"], p.carries);
        EXPECT_NEAR(pin["frequency_hz"].get<double>(), p.hz, 1e-6 * p.hz);
        EXPECT_NEAR(pin["duty_percent"].get<double>(), p.duty, 1e-6);
    }
    EXPECT_EQ(snap["pins"].size(), std::size(pins));
    std::size_t timer_signals = 0;
    for (std::size_t at = vcd.find("_TIM"); at != std::string::npos; at = vcd.find("_TIM", at + 1))
        ++timer_signals;
    EXPECT_EQ(timer_signals, std::size(pins));
}

// Through siggen-emu: a capture begun before the image enables channel 2 has no signal of it (the
// firmware's captures stay as they were), one begun after has it, and so does the snapshot.
TEST(ChipDac2, SiggenEmuCapturesChannelTwoOnceItIsEnabled) {
    const auto dir = support::fresh_dir("chip-dac2");
    const auto r = support::run_program({SIGGEN_EMU_BINARY, "--elf", image_path("dac_two_streams"), "--out",
                                         (dir / "out").string(), "--do",
                                         "capture 5us early.vcd; wait 100us; capture 100us late.vcd; "
                                         "capture 100us late.csv; snapshot s.json"},
                                        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string early = support::read_text(dir / "out" / "early.vcd");
    ASSERT_NE(early.find("DAC_code"), std::string::npos);
    EXPECT_EQ(early.find("PA5_DAC_OUT2"), std::string::npos);
    const auto late = vcd_changes(support::read_text(dir / "out" / "late.vcd"), "PA5_DAC_OUT2");
    // 100 us at 12.5 us a conversion: the value at the start and eight changes, 1250 units apart.
    ASSERT_EQ(late.size(), 9u);
    for (std::size_t i = 2; i < late.size(); ++i)
        EXPECT_EQ(late[i].first - late[i - 1].first, 1250u) << i;
    const std::string csv = support::read_text(dir / "out" / "late.csv");
    EXPECT_TRUE(csv.starts_with("time_s,dac_code,socket_volts,pwm_level,dac2_code,dac2_pin_volts\n")) << csv;
    const auto snap = nlohmann::json::parse(support::read_text(dir / "out" / "s.json"));
    EXPECT_GT(snap["dac2"]["conversions"].get<uint64_t>(), 8u);
}

} // namespace
