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

// "0000\n" to "9999\n": four decimal digits and a newline as the bytes of a little-endian word (stored
// to memory, the first digit comes first), for 0 to 9999.
extern const std::array<uint64_t, 10'000> kDigits4;

// Text that steps by a whole number d dividing 10^K, 20 to 199 times a block of 10^K (a capture's
// times at a fixed rate): its last K digits take only the 10^K / d values r + j * d, so the text of a
// position j in the block is a 16-byte word of those digits or'ed with the block's word (the bytes
// before them, and zeros where the digits go).
using TextWord = char __attribute__((vector_size(16)));
struct StepDigits {
    uint64_t d = 0, r = 0;
    int k = 0;
    std::size_t at = 0; // the digits' first byte in the word
    char suffix = 0;    // a byte after them (0: none)
    uint32_t count = 0; // positions in a block: 10^K / d
    TextWord pos[200];
};
// K for a step d (0: no K from 1 to 18 fits).
int step_digits_k(uint64_t d);
// The table of the values r + j * d (r below d), made anew only when one of its inputs changes (one
// table a thread, kept for its next calls).
const StepDigits& step_digits(uint64_t d, uint64_t r, int k, std::size_t at, char suffix);

// Row text without a buffer of its own: "TIME,CODE,VOLTS,LEVEL\n" at a pointer, for writers that
// format into their own memory (the streamed CSV capture formats pieces of a capture in parallel).
class CsvRows {
  public:
    CsvRows();
    // The row at p (at most kMaxRow bytes from p are touched); returns its end. dac_code is 12 bits
    // (higher bits are ignored).
    char* put_row(char* p, Tick t, uint16_t dac_code, bool pwm_level);
    // The rows of the conversions ticks[i], codes[i] from i on (ticks in time order) up to n, all with
    // one PWM level, at p (at most kMaxRow bytes a row are touched); returns their end and leaves i at
    // the first conversion not written.
    char* put_rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& i, std::size_t n,
                   bool pwm_level);
    // The same, but only those before tick `before`.
    char* put_rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& i, std::size_t n,
                   Tick before, bool pwm_level);
    static constexpr std::size_t kMaxRow = 64;

  private:
    // ",CODE,VOLTS," of each code (16 bytes at most: ",4095,-3.884562,").
    struct CodeTexts {
        char text[4096][16];
        uint8_t size[4096];
    };
    static const CodeTexts& code_texts();
    template <bool Bounded>
    char* rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& first, std::size_t n,
               Tick before, bool pwm_level);
    void new_second(Tick t);
    void new_block(uint32_t nanos);
    void block_prefix(char* out, uint32_t block) const;
    char* stepped(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& first, std::size_t stop,
                  Tick t, uint32_t nanos, Tick step, uint16_t tail) const;

    const CodeTexts& codes_;
    // The whole seconds of the last row as text ("23."), and the first tick of that second.
    Tick second_start_ = 0;
    char second_text_[24] = {};
    std::size_t second_size_ = 0;
    // Rows come a few microseconds apart: the time's text up to the last four digits of the
    // nanoseconds ("23.50000") holds for the nanoseconds block_ to block_ + 9999 (none: a block no
    // count of nanoseconds reaches).
    uint32_t block_ = 0;
    char prefix_[32] = {};
    std::size_t prefix_size_ = 0;
};

// ",CODE,VOLTS\n" for DAC channel 2 at p: its 12-bit code (higher bits are ignored) and the pin's volts
// with 6 decimals (dac_pin_volts); returns the end (at most 24 bytes).
char* put_dac2_columns(char* p, uint16_t code);

// Rows "time_s,dac_code,socket_volts,pwm_level": time as format_time_s, the DAC code, the socket
// voltage of the code with 6 decimals (a code step is about 1.96 mV), the PWM pin as 0 or 1; with DAC
// channel 2, ",dac2_code,dac2_pin_volts" besides. Text is appended to `out`, which the caller drains as
// it grows.
class CsvWriter {
  public:
    explicit CsvWriter(std::string& out);
    void header(bool dac2 = false); // dac2: the columns of channel 2
    static constexpr std::string_view kHeader = "time_s,dac_code,socket_volts,pwm_level\n";
    static constexpr std::string_view kHeaderDac2 =
        "time_s,dac_code,socket_volts,pwm_level,dac2_code,dac2_pin_volts\n";
    // dac_code is 12 bits (higher bits are ignored).
    void row(Tick t, uint16_t dac_code, bool pwm_level);
    // A row with channel 2's code.
    void row(Tick t, uint16_t dac_code, bool pwm_level, uint16_t dac2_code);

  private:
    std::string& out_;
    CsvRows rows_;
};

} // namespace sim::app
