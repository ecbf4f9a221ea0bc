#include "app/csv.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/models/probes.h"

namespace sim::app {

char* put_time_s(char* buf, Tick t) {
    const uint64_t whole = t / kTicksPerSecond;
    const uint64_t rest = t % kTicksPerSecond;
    // rest / 48e6 s in nanoseconds is rest * 125 / 6; rounded, it stays below 10^9.
    uint64_t nanos = (rest * 125 + 3) / 6;
    char* p = std::to_chars(buf, buf + 20, whole).ptr;
    *p++ = '.';
    for (int i = 8; i >= 0; --i) {
        p[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
    }
    return p + 9;
}

std::string format_time_s(Tick t) {
    char buf[40];
    return std::string(buf, put_time_s(buf, t));
}

const std::array<CsvRows::CodeText, 4096>& CsvRows::code_texts() {
    static const std::array<CodeText, 4096> table = [] {
        std::array<CodeText, 4096> t{};
        for (unsigned code = 0; code < t.size(); ++code) {
            char buf[48];
            const int n = std::snprintf(buf, sizeof buf, ",%u,%.6f,", code, socket_volts(code));
            if (n <= 0 || static_cast<std::size_t>(n) > sizeof t[code].text)
                throw std::logic_error("CSV: code text too long");
            std::memcpy(t[code].text, buf, static_cast<std::size_t>(n));
            t[code].size = static_cast<uint8_t>(n);
        }
        return t;
    }();
    return table;
}

CsvRows::CsvRows() : code_text_(code_texts()) {}

void CsvRows::new_second(Tick t) {
    have_second_ = true;
    prefix_base_ = ~uint32_t{0} - 10'000;
    const Tick second = t / kTicksPerSecond;
    second_start_ = second * kTicksPerSecond;
    second_size_ =
        static_cast<std::size_t>(std::to_chars(second_text_, second_text_ + 21, second).ptr - second_text_);
    second_text_[second_size_++] = '.';
}

CsvWriter::CsvWriter(std::string& out) : out_(out) {}

void CsvWriter::header() {
    out_ += kHeader;
}

void CsvWriter::row(Tick t, uint16_t dac_code, bool pwm_level) {
    char buf[CsvRows::kMaxRow];
    out_.append(buf, static_cast<std::size_t>(rows_.put_row(buf, t, dac_code, pwm_level) - buf));
}

} // namespace sim::app
