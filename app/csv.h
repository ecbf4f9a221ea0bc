// CSV export of the two outputs, one row per moment the caller samples them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/machine/time.h"

namespace sim::app {

// Tick t as seconds with nine decimals, from integer arithmetic ("1.250000000"). Ticks are 20.8 ns
// apart, so every tick has its own text, and the nearest tick to the text is t again.
std::string format_time_s(Tick t);
// The same into buf (at least 32 bytes); returns the end of the text.
char* put_time_s(char* buf, Tick t);

// "00" to "99".
inline constexpr char kDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight decimal digits of n (below 10^8, with leading zeros) as the bytes of a little-endian
// word: stored to memory, the most significant digit comes first.
inline uint64_t digits8(uint32_t n) {
    static_assert(std::endian::native == std::endian::little);
    const uint32_t hi = n / 10'000, lo = n % 10'000;
    const uint32_t pairs[4] = {hi / 100, hi % 100, lo / 100, lo % 100};
    uint64_t word = 0;
    for (int i = 3; i >= 0; --i) {
        uint16_t two;
        std::memcpy(&two, kDecimalPairs + 2 * pairs[i], 2);
        word = word << 16 | two;
    }
    return word;
}

// Row text without a buffer of its own: "TIME,CODE,VOLTS,LEVEL\n" at a pointer, for writers that
// format into their own memory (the streamed CSV capture formats pieces of a capture in parallel).
class CsvRows {
  public:
    CsvRows();
    // The row at p (at most kMaxRow bytes from p are touched); returns its end. dac_code is 12 bits
    // (higher bits are ignored).
    char* put_row(char* p, Tick t, uint16_t dac_code, bool pwm_level) {
        // Rows come a few ticks apart: the whole seconds change rarely.
        if (!have_second_ || t < second_start_ || t - second_start_ >= kTicksPerSecond) new_second(t);
        std::memcpy(p, second_text_, sizeof second_text_); // whole arrays: fixed-size copies
        p += second_size_;
        // (t - second start) / 48e6 s in nanoseconds, rounded: below 10^9, nine digits. Rows a few
        // microseconds apart share the first five.
        const auto nanos = static_cast<uint32_t>(((t - second_start_) * 125 + 3) / 6);
        if (nanos - prefix_base_ < 10'000) {
            const uint32_t low = nanos - prefix_base_;
            std::memcpy(p, prefix_, 8);
            std::memcpy(p + 5, kDecimalPairs + 2 * (low / 100), 2);
            std::memcpy(p + 7, kDecimalPairs + 2 * (low % 100), 2);
        } else {
            *p = static_cast<char>('0' + nanos / 100'000'000);
            const uint64_t low = digits8(nanos % 100'000'000);
            std::memcpy(p + 1, &low, 8);
            std::memcpy(prefix_, p, 8);
            prefix_base_ = nanos - nanos % 10'000;
        }
        p += 9;
        const CodeText& c = code_text_[dac_code & 0xFFFu];
        std::memcpy(p, c.text, sizeof c.text);
        p += c.size;
        p[0] = pwm_level ? '1' : '0';
        p[1] = '\n';
        return p + 2;
    }
    static constexpr std::size_t kMaxRow = 64;

  private:
    struct CodeText {
        char text[23]; // ",CODE,VOLTS,"
        uint8_t size;
    };
    static const std::array<CodeText, 4096>& code_texts();
    void new_second(Tick t);

    const std::array<CodeText, 4096>& code_text_;
    // The whole seconds of the last row, as text, and the first tick of that second.
    Tick second_start_ = 0;
    bool have_second_ = false;
    char second_text_[24] = {};
    std::size_t second_size_ = 0;
    // The first five digits of the nanoseconds from prefix_base_ to prefix_base_ + 9999 (none: a base
    // no count of nanoseconds reaches).
    uint32_t prefix_base_ = ~uint32_t{0} - 10'000;
    char prefix_[8] = {};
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
