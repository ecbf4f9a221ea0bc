// CSV export of the two outputs, one row per moment the caller samples them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/time.h"

namespace sim::app {

// Tick t as seconds with nine decimals, from integer arithmetic ("1.250000000"). Ticks are 20.8 ns
// apart, so every tick has its own text, and the nearest tick to the text is t again.
std::string format_time_s(Tick t);
// The same into buf (at least 32 bytes); returns the end of the text.
char* put_time_s(char* buf, Tick t);

// Row text without a buffer of its own: "TIME,CODE,VOLTS,LEVEL\n" at a pointer, for writers that
// format into their own memory (the streamed CSV capture formats pieces of a capture in parallel).
class CsvRows {
  public:
    CsvRows();
    // The row at p (at most kMaxRow bytes from p are touched); returns its end. dac_code is 12 bits
    // (higher bits are ignored).
    char* put_row(char* p, Tick t, uint16_t dac_code, bool pwm_level);
    static constexpr std::size_t kMaxRow = 64;

  private:
    struct CodeText {
        char text[23]; // ",CODE,VOLTS,"
        uint8_t size;
    };
    static const std::array<CodeText, 4096>& code_texts();
    const std::array<CodeText, 4096>& code_text_;
    // The whole seconds of the last row, as text, and the first tick of that second.
    Tick second_start_ = 0;
    bool have_second_ = false;
    char second_text_[24] = {};
    std::size_t second_size_ = 0;
};

// Rows "time_s,dac_code,socket_volts,pwm_level": time as format_time_s, the DAC code, the socket
// voltage of the code with 6 decimals (a code step is about 1.96 mV), the PWM pin as 0 or 1. Text is
// appended to `out`, which the caller drains as it grows.
class CsvWriter {
  public:
    explicit CsvWriter(std::string& out);
    void header();
    static constexpr std::string_view kHeader = "time_s,dac_code,socket_volts,pwm_level\n";
    // dac_code is 12 bits (higher bits are ignored).
    void row(Tick t, uint16_t dac_code, bool pwm_level);

  private:
    std::string& out_;
    CsvRows rows_;
};

} // namespace sim::app
