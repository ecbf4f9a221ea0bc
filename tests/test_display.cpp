// The panel driver's byte protocol, text drawing, and both screens as the panel shows them.
#include <cstdlib>
#include <cstring>

#include "gpio.h"
#include "gui.h"
#include "lcd.h"
#include "spi.h"
#include "support/user.h"
#include "support/png_file.h"
#include "sim/models/png.h"

namespace {

using namespace user;
using Entry = Panel::LogEntry;

// The board brought up to a panel that has been reset and initialised, without the application.
void driver_ready(Tick* init_started = nullptr) {
    board();
    install_firmware_vectors();
    run_on_cpu([init_started] {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_SPI1_Init();
        if (init_started) *init_started = now();
        LCD_Init();
    });
}

std::vector<Entry> commands_of(const std::function<void()>& draw) {
    board().panel.clear_log();
    run_on_cpu(draw);
    run_for(us(10)); // the last bytes reach the panel
    return board().panel.log();
}

std::vector<uint8_t> data_of(const Entry& e) {
    return {e.bytes().begin(), e.bytes().end()};
}

TEST(PanelDriver, InitResetsFirstAndSendsTheCommandListWithoutViolations) {
    Tick t0 = 0;
    driver_ready(&t0);
    Panel& p = board().panel;
    EXPECT_GE(p.first_command_after_reset() - t0, ms(400));
    const auto log = p.log();
    auto first =
        std::find_if(log.begin(), log.end(), [](const Entry& e) { return e.kind == Entry::Kind::Command; });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(first->command, 0x36);
    EXPECT_TRUE(!p.asleep() && p.display_on() && p.inverted());
    EXPECT_EQ(p.madctl(), 0xA0); // orientation 3
    EXPECT_EQ(p.colmod(), 0x05);
    EXPECT_EQ(p.glass_rgb(0, 0), 0x000000u);
    EXPECT_EQ(p.glass_rgb(239, 239), 0x000000u);
    EXPECT_EQ(p.violations(), 0u);
}

TEST(PanelDriver, ByteLevelCases) {
    driver_ready();
    auto log = commands_of([] { LCD_WriteReg(0x36, 0x1A0); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, 0x36);
    EXPECT_EQ(data_of(log[0]), (std::vector<uint8_t>{0xA0}));

    struct Window {
        uint8_t direction;
        std::vector<uint8_t> x, y;
    };
    for (const Window& w : {Window{3, {0x00, 0x50, 0x00, 0x6F}, {0x00, 0x00, 0x00, 0x1F}},
                            Window{2, {0x00, 0x00, 0x00, 0x1F}, {0x00, 0x50, 0x00, 0x6F}},
                            Window{0, {0x00, 0x00, 0x00, 0x1F}, {0x00, 0x00, 0x00, 0x1F}}}) {
        run_on_cpu([&] { LCD_direction(w.direction); });
        log = commands_of([] { LCD_SetWindows(0, 0, 31, 31); });
        ASSERT_EQ(log.size(), 3u) << "direction " << int(w.direction);
        EXPECT_EQ(log[0].command, 0x2A);
        EXPECT_EQ(data_of(log[0]), w.x) << "direction " << int(w.direction);
        EXPECT_EQ(log[1].command, 0x2B);
        EXPECT_EQ(data_of(log[1]), w.y) << "direction " << int(w.direction);
        EXPECT_EQ(log[2].command, 0x2C);
    }

    // An unsupported orientation sets the command fields and nothing else.
    run_on_cpu([] { LCD_direction(2); });
    lcddev.wramcmd = lcddev.setxcmd = lcddev.setycmd = 0;
    const _lcd_dev before = lcddev;
    log = commands_of([] { LCD_direction(4); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(lcddev.setxcmd, 0x2A);
    EXPECT_EQ(lcddev.setycmd, 0x2B);
    EXPECT_EQ(lcddev.wramcmd, 0x2C);
    EXPECT_EQ(lcddev.width, before.width);
    EXPECT_EQ(lcddev.xoffset, before.xoffset);
    EXPECT_EQ(lcddev.yoffset, before.yoffset);

    run_on_cpu([] { LCD_direction(0); });
    const uint64_t pixels = board().panel.pixels_total();
    log = commands_of([] { LCD_Clear(0x1234); });
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].command, 0x2C);
    EXPECT_EQ(log[2].data_bytes, 2u * 57600u);
    EXPECT_EQ(board().panel.pixels_total() - pixels, 57600u);
    EXPECT_EQ(board().panel.memory_pixel(239, 239), 0x1234);
    EXPECT_EQ(board().panel.violations(), 0u);
}

// Text on a white panel in orientation 0.
void text_ready() {
    driver_ready();
    run_on_cpu([] {
        LCD_direction(0);
        LCD_Clear(WHITE);
    });
}

void draw(int32_t x, int32_t y, const std::string& s, uint32_t length, uint16_t fc = RED,
          uint16_t bc = WHITE) {
    run_on_cpu([&] { show_string(x, y, reinterpret_cast<const uint8_t*>(s.data()), length, fc, bc); });
    run_for(us(10));
}

// Every memory write of a log: its window's columns and rows.
std::vector<std::array<int, 4>> windows_of(const std::vector<Entry>& log) {
    std::vector<std::array<int, 4>> out;
    std::array<int, 4> w{};
    for (const Entry& e : log) {
        auto d = data_of(e);
        if (e.command == 0x2A) w[0] = d[0] << 8 | d[1], w[1] = d[2] << 8 | d[3];
        if (e.command == 0x2B) w[2] = d[0] << 8 | d[1], w[3] = d[2] << 8 | d[3];
        if (e.command == 0x2C) out.push_back(w);
    }
    return out;
}

TEST(ShowString, CellsPenAndGlyphLookup) {
    text_ready();
    const std::string label = "频率  :";
    auto log = commands_of(
        [&] { show_string(8, 40, reinterpret_cast<const uint8_t*>(label.data()), 9, RED, WHITE); });
    const std::vector<std::array<int, 4>> cells = {
        {8, 39, 40, 71}, {40, 71, 40, 71}, {72, 87, 40, 71}, {88, 103, 40, 71}, {104, 119, 40, 71}};
    EXPECT_EQ(windows_of(log), cells); // two 32 x 32 cells and three 16 x 32 cells: 112 pixels
    EXPECT_EQ(reader().read(8, 40, 112).text, "频率  :");

    struct Case {
        const char* what;
        std::string text;
        uint32_t length;
        std::vector<int> cell_x; // left column of every cell drawn
    };
    const std::vector<Case> cases = {
        {"missing ASCII glyphs leave a gap", "A1%2", 4, {16, 48}},
        {"a zero byte is a three-byte character", std::string("\0xx1", 4), 4, {32}},
        {"a length ending inside a Chinese character draws it whole", "频率", 4, {0, 32}},
        {"cells past the last column are not drawn",
         "0123456789012345",
         16,
         {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224}},
    };
    for (const Case& c : cases) {
        log = commands_of([&] {
            show_string(0, 120, reinterpret_cast<const uint8_t*>(c.text.data()), c.length, BLUE, WHITE);
        });
        std::vector<int> xs;
        for (auto& w : windows_of(log))
            xs.push_back(w[0]);
        EXPECT_EQ(xs, c.cell_x) << c.what;
        run_on_cpu([] { LCD_Clear(WHITE); });
    }

    // A gap keeps the old pixels.
    run_on_cpu([] { LCD_Clear(GREEN); });
    draw(0, 0, "1A1", 3, BLACK, WHITE);
    EXPECT_EQ(board().panel.memory_pixel(16 + 8, 16), GREEN);
    EXPECT_EQ(board().panel.memory_pixel(0, 0), WHITE);

    // Lengths past 253 end, and only cells on the panel are drawn.
    const std::string long_text(300, '8');
    log = commands_of(
        [&] { show_string(0, 200, reinterpret_cast<const uint8_t*>(long_text.data()), 300, RED, WHITE); });
    EXPECT_EQ(windows_of(log).size(), 15u);
    // Positions whose cells would leave the panel draw nothing: right edge, bottom edge, negative x.
    for (auto [x, y] : {std::pair{232, 0}, std::pair{0, 220}, std::pair{-8, 0}}) {
        log = commands_of(
            [&, x = x, y = y] { show_string(x, y, reinterpret_cast<const uint8_t*>("8"), 1, RED, WHITE); });
        EXPECT_TRUE(windows_of(log).empty()) << x << "," << y;
    }

    // Drawing the same text twice leaves exactly the same pixels.
    draw(0, 160, "DDS函数", 9);
    const Panel::Glass once = board().panel.glass();
    draw(0, 160, "DDS函数", 9);
    EXPECT_EQ(board().panel.glass(), once);
    EXPECT_EQ(board().panel.violations(), 0u);
}

struct Field {
    int x, y, width;
    std::string text;
    uint16_t fg, bg;
};

void expect_fields(const std::vector<Field>& fields, const char* screen) {
    PanelReader r = reader();
    for (const Field& f : fields) {
        const TextRun got = r.read(f.x, f.y, f.width);
        EXPECT_EQ(got.text, f.text) << screen << " at (" << f.x << "," << f.y << ")";
        if (f.text.find_first_not_of(' ') != std::string::npos) {
            EXPECT_EQ(rgb565_hex(got.fg), rgb565_hex(f.fg)) << screen << " " << f.text;
            EXPECT_EQ(rgb565_hex(got.bg), rgb565_hex(f.bg)) << screen << " " << f.text;
        }
    }
}

constexpr uint16_t kHiFg = BLUE, kHiBg = RED, kFg = RED, kBg = WHITE;

std::vector<Field> dds_screen(int selected, const std::string& wave, const std::string& freq,
                              const std::string& amp, const std::string& offset) {
    auto fg = [&](int n) { return selected == n ? kHiFg : kFg; };
    auto bg = [&](int n) { return selected == n ? kHiBg : kBg; };
    return {
        {0, 10, 208, "DDS函数发生器", kFg, kBg}, {0, 50, 112, "波形  :", kFg, kBg},
        {112, 50, 112, wave, fg(0), bg(0)},      {0, 90, 112, "频率  :", kFg, kBg},
        {112, 90, 112, freq, fg(1), bg(1)},      {0, 130, 112, "峰峰值:", kFg, kBg},
        {112, 130, 80, amp, fg(2), bg(2)},       {0, 170, 112, "偏置值:", kFg, kBg},
        {112, 170, 96, offset, fg(3), bg(3)},
    };
}

std::vector<Field> pwm_screen(int selected, const std::string& freq, const std::string& duty_text) {
    return {
        {10, 10, 208, "PWM方波发生器", kFg, kBg},
        {0, 50, 112, "频率  :", kFg, kBg},
        {112, 50, 112, freq, selected == 0 ? kHiFg : kFg, selected == 0 ? kHiBg : kBg},
        {0, 90, 112, "占空比:", kFg, kBg},
        {112, 90, 64, duty_text, selected == 1 ? kHiFg : kFg, selected == 1 ? kHiBg : kBg},
    };
}

// Compares the glass with a committed picture; SIGGEN_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const char* name) {
    const std::string path = std::string(SIGGEN_SOURCE_DIR) + "/tests/golden/" + name;
    const auto& glass = board().panel.glass();
    if (std::getenv("SIGGEN_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_png_rgb(path, 240, 240, glass.data()));
        return;
    }
    std::string error;
    const auto want = support::read_png(path, &error);
    ASSERT_TRUE(want) << error;
    ASSERT_EQ(want->width, 240);
    ASSERT_EQ(want->height, 240);
    size_t differing = 0;
    for (size_t i = 0; i < glass.size(); ++i)
        differing += glass[i] != want->rgb[i];
    EXPECT_EQ(differing, 0u) << name << " differs from the golden picture in " << differing << " bytes";
}

TEST(Screens, PowerOnPictureThenEveryFieldHighlightedInTurn) {
    boot();
    expect_fields(dds_screen(0, "正弦波 ", " 1000Hz", " 1.0V", " 0.0V "), "power-on");
    expect_golden("dds_power_on.png");
    for (int field = 1; field <= 3; ++field) {
        click(Key::MENU2);
        expect_fields(dds_screen(field, "正弦波 ", " 1000Hz", " 1.0V", " 0.0V "), "after MENU2");
    }
    EXPECT_EQ(board().panel.violations(), 0u);
}

TEST(Screens, PwmScreenAfterMenu1) {
    boot();
    click(Key::MENU1);
    expect_fields(pwm_screen(0, " 1000Hz", "50  "), "PWM");
    expect_golden("pwm_power_on.png");
    click(Key::MENU2);
    expect_fields(pwm_screen(1, " 1000Hz", "50  "), "PWM duty selected");
    EXPECT_EQ(board().panel.violations(), 0u);
}

TEST(Screens, ValueFormatsAtTheirEdges) {
    boot();
    const Field t_dds{0, 10, 208, "DDS函数发生器", kFg, kBg};
    const std::vector<std::pair<std::function<void()>, Field>> cases = {
        {[] { frequency1 = 1; }, {112, 90, 112, "    1Hz", kFg, kBg}},
        {[] { frequency1 = 10000; }, {112, 90, 112, "10000Hz", kFg, kBg}},
        {[] { excursion = -3.0f; }, {112, 170, 96, "-3.0V ", kFg, kBg}},
        {[] { excursion = static_cast<float>(static_cast<double>(-0.1f) + 0.1); },
         {112, 170, 96, "-0.0V ", kFg, kBg}},
        {[] { amplitude = 1.5e-9f; }, {112, 130, 80, " 0.0V", kFg, kBg}},
        {[] { amplitude = 5.9999967f; }, {112, 130, 80, " 6.0V", kFg, kBg}},
        {[] { Wave_type = 1; }, {112, 50, 112, " 方波  ", kHiFg, kHiBg}},
        {[] { Wave_type = 2; }, {112, 50, 112, "锯齿波1", kHiFg, kHiBg}},
        {[] { Wave_type = 3; }, {112, 50, 112, "锯齿波2", kHiFg, kHiBg}},
        {[] { Wave_type = 4; }, {112, 50, 112, "三角波 ", kHiFg, kHiBg}},
        // An unknown waveform leaves the field as the previous pass left it.
        {[] { Wave_type = 9; }, {112, 50, 112, "三角波 ", kHiFg, kHiBg}},
    };
    for (const auto& [set, field] : cases) {
        set();
        run_for(ms(150)); // at least one complete pass
        expect_fields({t_dds, field}, "format");
    }
    Wave_type = 0;
    mune_1 = 1;
    flag_flash = 1;
    const std::vector<std::pair<std::function<void()>, Field>> pwm_cases = {
        {[] { duty = 5; }, {112, 90, 64, " 5  ", kFg, kBg}},
        {[] { duty = 99; }, {112, 90, 64, "99  ", kFg, kBg}},
        // Six digits end at x 239, the panel's last column.
        {[] { frequency2 = 123456; }, {112, 50, 128, "123456Hz", kHiFg, kHiBg}},
    };
    for (const auto& [set, field] : pwm_cases) {
        set();
        run_for(ms(150));
        expect_fields({field}, "PWM format");
    }
    EXPECT_EQ(board().panel.violations(), 0u);
}

} // namespace
