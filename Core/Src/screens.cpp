// DDS function generator and PWM square-wave generator screens.
#include "screens.h"

#include <cstdio>

#include "generator_settings.h"
#include "gui.h"
#include "lcd.h"

namespace {

constexpr int32_t VALUE_X = 112; // every label is 112 pixels wide

// A fixed text, its byte count taken from the literal.
template <size_t N> void show_text(int32_t x, int32_t y, const char (&text)[N], uint16_t fc, uint16_t bc) {
    show_string(x, y, reinterpret_cast<const uint8_t*>(text), N - 1, fc, bc);
}

// The formatted value in disbuff, drawn with the colours of field n.
void show_value(int32_t y, int len, uint8_t field) {
    if (len < 0) return;
    if (len >= static_cast<int>(sizeof disbuff)) len = sizeof disbuff - 1;
    // set_index is read once for the foreground and once for the background.
    const uint16_t fc = set_index == field ? BLUE : RED;
    const uint16_t bc = set_index == field ? RED : WHITE;
    show_string(VALUE_X, y, disbuff, static_cast<uint32_t>(len), fc, bc);
}

int format_frequency(uint32_t hz) {
    // Unsigned, so frequencies past 2^31 Hz still print as themselves.
    return snprintf(reinterpret_cast<char*>(disbuff), sizeof disbuff, "%5uHz", static_cast<unsigned>(hz));
}

struct WaveName {
    const char* text;
    uint8_t bytes;
};
// Every name is 112 pixels wide, so a new name covers the old one completely.
constexpr WaveName wave_names[5] = {
    {"正弦波 ", 10}, {" 方波  ", 9}, {"锯齿波1", 10}, {"锯齿波2", 10}, {"三角波 ", 10},
};

} // namespace

void Show_DDS_Screen(void) {
    show_text(0, 10, "DDS函数发生器", RED, WHITE);

    show_text(0, 50, "波形  :", RED, WHITE);
    const int8_t wave = Wave_type;
    if (wave >= 0 && wave <= 4) {
        const uint16_t fc = set_index == 0 ? BLUE : RED;
        const uint16_t bc = set_index == 0 ? RED : WHITE;
        show_string(VALUE_X, 50, reinterpret_cast<const uint8_t*>(wave_names[wave].text),
                    wave_names[wave].bytes, fc, bc);
    }

    show_text(0, 90, "频率  :", RED, WHITE);
    show_value(90, format_frequency(frequency1), 1);

    show_text(0, 130, "峰峰值:", RED, WHITE);
    show_value(
        130,
        snprintf(reinterpret_cast<char*>(disbuff), sizeof disbuff, "%4.1fV", static_cast<double>(amplitude)),
        2);

    show_text(0, 170, "偏置值:", RED, WHITE);
    show_value(
        170,
        snprintf(reinterpret_cast<char*>(disbuff), sizeof disbuff, "%4.1fV ", static_cast<double>(excursion)),
        3);
}

void Show_PWM_Screen(void) {
    show_text(10, 10, "PWM方波发生器", RED, WHITE);

    show_text(0, 50, "频率  :", RED, WHITE);
    show_value(50, format_frequency(frequency2), 0);

    show_text(0, 90, "占空比:", RED, WHITE);
    show_value(
        90, snprintf(reinterpret_cast<char*>(disbuff), sizeof disbuff, "%2d  ", static_cast<int>(duty)), 1);
}
