// Faults on the simulated board: set-up calls that fail and an oscillator that never starts (the fatal
// stop), a retime that fails at run time, a DMA transfer error in the stream, a key held down through
// power-on, and keys that bounce.
#include "support/user.h"

#include <algorithm>
#include <map>
#include <string>

#include "button.h"
#include "dac.h"
#include "dma.h"
#include "keys.h"
#include "sim/firmware/faults.h"
#include "tim.h"

namespace {

using namespace user;

constexpr int kTim17Exc = kExcIrq0 + TIM17_IRQn;

struct Stopped {
    uint64_t tim17, systick, panel_bytes, dac_samples;
};

Stopped stopped_state() {
    return {machine().system().exceptions_taken(kTim17Exc), machine().system().exceptions_taken(kExcSysTick),
            board().panel.bytes_total(), board().dac_probe().count()};
}

using Settings = sim::FirmwareSettings;

Settings settings() {
    return *host_cpu().settings();
}

// After the fatal stop: every key, short and long, changes nothing; no key scan and no tick run; the
// panel receives nothing and keeps its picture.
void expect_keys_dead() {
    const Settings before = settings();
    const Stopped s0 = stopped_state();
    const auto glass = board().panel.glass();
    for (Key k : kAllKeys) {
        press(k, ms(100));
        run_for(ms(100));
        press(k, ms(1500));
        run_for(ms(100));
    }
    EXPECT_TRUE(fatal_stop());
    EXPECT_TRUE(machine().system().primask());
    EXPECT_EQ(settings(), before);
    const Stopped s1 = stopped_state();
    EXPECT_EQ(s1.tim17, s0.tim17);
    EXPECT_EQ(s1.systick, s0.systick);
    EXPECT_EQ(s1.panel_bytes, s0.panel_bytes);
    EXPECT_TRUE(board().panel.glass() == glass);
}

// ---- set-up failures at power-on ----------------------------------------------------------------

struct SetupFault {
    const char* name;
    const char* call;    // the call made to fail; nullptr: the 48 MHz oscillator never becomes ready
    int nth;             // which call of it
    const char* stop_in; // the last fault point passed before the stop
};

const SetupFault kSetupFaults[] = {
    {"OscillatorNeverReady", nullptr, 0, "HAL_RCC_OscConfig"},
    {"OscConfig", "HAL_RCC_OscConfig", 1, "HAL_RCC_OscConfig"},
    {"ClockConfig", "HAL_RCC_ClockConfig", 1, "HAL_RCC_ClockConfig"},
    {"Tim3BaseInit", "HAL_TIM_Base_Init", 1, "HAL_TIM_Base_Init"},
    {"Tim3ClockSource", "HAL_TIM_ConfigClockSource", 1, "HAL_TIM_ConfigClockSource"},
    {"Tim3Master", "HAL_TIMEx_MasterConfigSynchronization", 1, "HAL_TIMEx_MasterConfigSynchronization"},
    {"DacInit", "HAL_DAC_Init", 1, "HAL_DAC_Init"},
    {"DmaInit", "HAL_DMA_Init", 1, "HAL_DMA_Init"},
    {"DacChannel", "HAL_DAC_ConfigChannel", 1, "HAL_DAC_ConfigChannel"},
    {"Tim2BaseInit", "HAL_TIM_Base_Init", 2, "HAL_TIM_Base_Init"},
    {"Tim2ClockSource", "HAL_TIM_ConfigClockSource", 2, "HAL_TIM_ConfigClockSource"},
    {"Tim2PwmInit", "HAL_TIM_PWM_Init", 1, "HAL_TIM_PWM_Init"},
    {"Tim2Master", "HAL_TIMEx_MasterConfigSynchronization", 2, "HAL_TIMEx_MasterConfigSynchronization"},
    {"Tim2Channel", "HAL_TIM_PWM_ConfigChannel", 1, "HAL_TIM_PWM_ConfigChannel"},
    {"Tim17BaseInit", "HAL_TIM_Base_Init", 3, "HAL_TIM_Base_Init"},
    {"Tim2RetimeAtStart", "HAL_TIM_Base_Init", 4, "HAL_TIM_Base_Init"},
};

void PrintTo(const SetupFault& f, std::ostream* os) {
    *os << f.name;
}

class SetupFailure : public testing::TestWithParam<SetupFault> {};

// Every set-up call comes before the panel's initialisation: the stop leaves the panel dark and
// untouched, no output running and the keys dead.
TEST_P(SetupFailure, StopsWithInterruptsMaskedBeforeAnythingRuns) {
    const SetupFault& f = GetParam();
    if (f.call)
        sim::fail_next(f.call, f.nth);
    else
        board().rcc.set_hsi48_never_ready(true);
    power_on();
    run_for(ms(1500));

    ASSERT_TRUE(fatal_stop());
    EXPECT_TRUE(machine().system().primask());
    // The stop came at the failing call: no set-up call ran after it.
    EXPECT_EQ(sim::last_fault_point(), f.stop_in);
    if (f.call) {
        EXPECT_EQ(sim::faults_injected(), 1u);
        EXPECT_EQ(sim::fault_point_calls(f.call), static_cast<uint64_t>(f.nth));
    } else {
        EXPECT_EQ(sim::faults_injected(), 0u);
        EXPECT_EQ(SystemCoreClock, 8000000u);
        EXPECT_EQ(board().rcc.system_clock(), sim::Rcc::SysClk::Hsi);
    }
    EXPECT_EQ(board().panel.bytes_total(), 0u);
    EXPECT_TRUE(board().panel.in_reset() || board().panel.asleep());
    EXPECT_EQ(board().panel.glass_rgb(120, 120), 0u);
    EXPECT_EQ(board().dac_probe().count(), 0u);
    EXPECT_EQ(board().pwm_probe().measure(0, now()).rising, 0u);
    EXPECT_EQ(machine().system().exceptions_taken(kTim17Exc), 0u);
    expect_keys_dead();
}

// The table covers every set-up call of a normal power-on: each fault point is passed exactly as many
// times as the table's last row for it expects.
TEST(Faults, TheSetupTableCoversEverySetupCallOfAPowerOn) {
    boot();
    ASSERT_FALSE(fatal_stop());
    std::map<std::string, int> calls;
    for (const SetupFault& f : kSetupFaults)
        if (f.call) calls[f.call] = std::max(calls[f.call], f.nth);
    const char* const points[] = {"HAL_RCC_OscConfig",
                                  "HAL_RCC_ClockConfig",
                                  "HAL_DMA_Init",
                                  "HAL_DAC_Init",
                                  "HAL_DAC_ConfigChannel",
                                  "HAL_TIM_Base_Init",
                                  "HAL_TIM_ConfigClockSource",
                                  "HAL_TIMEx_MasterConfigSynchronization",
                                  "HAL_TIM_PWM_Init",
                                  "HAL_TIM_PWM_ConfigChannel"};
    for (const char* p : points)
        EXPECT_EQ(sim::fault_point_calls(p), static_cast<uint64_t>(calls[p])) << p;
    EXPECT_EQ(sim::faults_injected(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, SetupFailure, testing::ValuesIn(kSetupFaults),
                         [](const testing::TestParamInfo<SetupFault>& i) {
                             return std::string(i.param.name);
                         });

// ---- a retime that fails at run time ------------------------------------------------------------

struct RetimeFault {
    const char* name;
    bool pwm_screen; // the PWM frequency field, else the DDS frequency field
};

const RetimeFault kRetimeFaults[] = {{"PwmFrequencyEdit", true}, {"DdsFrequencyEdit", false}};

void PrintTo(const RetimeFault& f, std::ostream* os) {
    *os << f.name;
}

class RetimeFailure : public testing::TestWithParam<RetimeFault> {};

// The edit changes the value, its retime fails and the key scan stops inside the interrupt: the panel
// keeps the picture it had (the old value), the keys are dead, and the hardware runs on untouched:
// the PWM at its old timing, the DAC stream at its old rate.
TEST_P(RetimeFailure, StopsInTheKeyScanAndThePanelKeepsItsPicture) {
    const RetimeFault& f = GetParam();
    boot();
    if (f.pwm_screen)
        click(Key::MENU1);
    else
        click(Key::MENU2);
    run_for(ms(300));
    ASSERT_FALSE(fatal_stop());
    const auto glass = board().panel.glass();
    const std::array<uint16_t, 100> codes = expected_codes();

    sim::fail_next("HAL_TIM_Base_Init");
    hold(Key::R, 5);
    ASSERT_TRUE(fatal_stop());
    EXPECT_TRUE(machine().system().primask());
    EXPECT_EQ(sim::faults_injected(), 1u);
    EXPECT_EQ(sim::last_fault_point(), "HAL_TIM_Base_Init");
    EXPECT_EQ(f.pwm_screen ? frequency2 : frequency1, 1001u);    // changed before the retime failed
    EXPECT_EQ(machine().system().active_exception(), kTim17Exc); // spinning inside the key scan

    run_for(ms(1)); // the bytes still in the transmit queue reach the panel
    const uint64_t bytes = board().panel.bytes_total();
    EXPECT_TRUE(board().panel.glass() == glass);
    EXPECT_EQ(reader().read(112, f.pwm_screen ? 50 : 90, 112).text, " 1000Hz");
    EXPECT_EQ(board().panel.violations(), 0u);
    expect_keys_dead();
    EXPECT_EQ(board().panel.bytes_total(), bytes);

    const auto pwm = board().pwm_probe().measure(now() - ms(10), now());
    EXPECT_DOUBLE_EQ(pwm.frequency, 1000.0);
    EXPECT_DOUBLE_EQ(pwm.duty, 50.0);
    const auto dds = board().dac_probe().measure(now() - ms(10), now());
    EXPECT_DOUBLE_EQ(dds.sample_rate, 100000.0);
    EXPECT_EQ(dds.code_min, *std::min_element(codes.begin(), codes.end()));
    EXPECT_EQ(dds.code_max, *std::max_element(codes.begin(), codes.end()));
}

INSTANTIATE_TEST_SUITE_P(Faults, RetimeFailure, testing::ValuesIn(kRetimeFaults),
                         [](const testing::TestParamInfo<RetimeFault>& i) {
                             return std::string(i.param.name);
                         });

// ---- a DMA transfer error in the stream ---------------------------------------------------------

// The stream stops and the DAC holds its last code through screen switches and PWM edits, which work
// as ever, on the pin and on the panel. The next DDS edit restarts the stream from entry 0.
TEST(Faults, DmaTransferErrorStopsTheStreamUntilTheNextDdsEdit) {
    boot();
    board().dma1.inject_transfer_error(3);
    run_for(ms(5));
    EXPECT_EQ(hdac.ErrorCode & HAL_DAC_ERROR_DMA, HAL_DAC_ERROR_DMA);
    const auto held = board().dac_probe().last().code;
    auto constant_since = [held](Tick t0) {
        const auto m = board().dac_probe().measure(t0, now());
        return m.samples > 0 && m.code_min == held && m.code_max == held;
    };
    const Tick stopped_at = now();

    click(Key::MENU1);
    click(Key::R);
    click(Key::MENU2);
    long_press(Key::L, 2);
    run_for(ms(300));
    EXPECT_EQ(frequency2, 1001u);
    EXPECT_EQ(duty, 30);
    expect_pwm_output("PWM edits after the DMA error");
    EXPECT_EQ(reader().read(10, 10, 208).text, "PWM方波发生器");
    EXPECT_EQ(reader().read(112, 50, 112).text, " 1001Hz");
    EXPECT_EQ(reader().read(112, 90, 64).text, "30  ");

    click(Key::MENU1);
    run_for(ms(300));
    EXPECT_EQ(reader().read(0, 10, 208).text, "DDS函数发生器");
    EXPECT_TRUE(constant_since(stopped_at)) << "screen switches and PWM edits leave the stream stopped";

    Wave_type = 1;
    const Tick t0 = now();
    click(Key::R); // square to rising sawtooth: every entry differs from its neighbours
    ASSERT_EQ(Wave_type, 2);
    const auto saw = expected_codes();
    const auto s = board().dac_probe().samples(t0, now());
    size_t k = 0;
    while (k < s.size() && s[k].code == held)
        ++k;
    ASSERT_LE(k + 300, s.size());
    for (size_t j = 0; j < 300; ++j)
        ASSERT_EQ(s[k + j].code, saw[j % 100]) << "sample " << j << " after the restart";
    expect_dds_output("stream restarted");
    expect_pwm_output("PWM after the restart");
    EXPECT_EQ(hdma_dac_ch1.State, HAL_DMA_STATE_BUSY);
    EXPECT_EQ(board().panel.violations(), 0u);
    EXPECT_FALSE(fatal_stop());
}

// ---- keys -----------------------------------------------------------------------------------------

// Keys held through power-on are registered pressed: nothing happens while they stay down (no long
// press), their release raises nothing, and from then on they work as any key.
TEST(Faults, KeysHeldThroughPowerOnFallBackIntoStepAfterTheirRelease) {
    key_down(Key::MENU1);
    key_down(Key::MENU2);
    key_down(Key::R);
    power_on();
    run_for(ms(4000));
    const Settings at_start = settings();
    EXPECT_EQ(at_start, (Settings{0, 0, 0, 1000, 1000, 1.0f, 0.0f, 50}));
    EXPECT_EQ(reader().read(0, 10, 208).text, "DDS函数发生器");
    key_up(Key::MENU1);
    key_up(Key::MENU2);
    key_up(Key::R);
    run_for(ms(1000));
    EXPECT_EQ(settings(), at_start);

    click(Key::R);
    EXPECT_EQ(Wave_type, 1);
    click(Key::MENU2);
    EXPECT_EQ(set_index, 1);
    long_press(Key::R, 3);
    EXPECT_EQ(frequency1, 1030u);
    click(Key::MENU1);
    EXPECT_EQ(mune_1, 1);
    expect_dds_output("after the held keys");
    EXPECT_FALSE(fatal_stop());
}

// Levels sampled by the key scan, one character per scan ('1' pressed), optionally with contact
// chatter between the samples (two extra edges 4 and 6 ms after each sample, back before the next).
void play(Key k, const std::string& samples, bool chatter) {
    align_to_scan();
    for (char c : samples) {
        const bool down = c == '1';
        down ? key_down(k) : key_up(k);
        if (chatter) {
            run_for(ms(4));
            down ? key_up(k) : key_down(k);
            run_for(ms(2));
            down ? key_down(k) : key_up(k);
            run_for(ms(14));
        } else {
            run_for(kScan);
        }
    }
    key_up(k);
    run_for(3 * kScan + ms(400)); // every report is out and the double-press window has closed
}

// The engine needs two samples differing from the debounced level to accept a change, and a sample
// back at the old level does not restart that count. So single bouncing samples at the press or the
// release delay nothing and add nothing: one click, no double press; chatter between two samples is
// never seen. Two isolated one-sample glitches, however far apart, add up to a press.
TEST(Faults, BouncingKeysGiveOneEventPerPress) {
    struct Case {
        const char* name;
        std::string samples;
        bool chatter;
        uint32_t steps; // frequency1 change: 1 per click, 10 per long-press event
        uint8_t event;  // the key's last recorded event afterwards
    };
    const Case cases[] = {
        {"clean press", "11111", false, 1, BUTTON_DOWM},
        {"bounce at the press", "1011111", false, 1, BUTTON_DOWM},
        {"bounce at the release", "111110100", false, 1, BUTTON_DOWM},
        {"bounce at both", "10111110100", false, 1, BUTTON_DOWM},
        {"chatter between samples", "11111", true, 1, BUTTON_DOWM},
        {"bounces with chatter", "10111110100", true, 1, BUTTON_DOWM},
        {"one sample then nothing", "1", false, 0, BUTTON_DOWM},
        {"the second isolated sample", std::string(40, '0') + "1", false, 1, BUTTON_DOWM},
        // Pressed from the third sample for 60 samples, then 1 0 1 0 at the release: the debounced
        // level stays pressed for 62 scans, so the long event runs on scans 50 to 62.
        {"long press with bounces", "10" + std::string(60, '1') + "010", false, 130, BUTTON_LONG},
    };
    boot();
    click(Key::MENU2);
    ASSERT_EQ(set_index, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t f0 = frequency1;
        play(Key::R, c.samples, c.chatter);
        EXPECT_EQ(frequency1 - f0, c.steps);
        EXPECT_EQ(Get_Button_Event(&Button_R), c.event);
        EXPECT_LE(Button_R.Debounce_Time, 1);
    }
    expect_dds_output("after the bounces");
    EXPECT_EQ(board().panel.violations(), 0u);
}

} // namespace
