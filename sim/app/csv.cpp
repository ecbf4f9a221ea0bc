#include "sim/app/csv.h"

#include <charconv>
#include <cstdio>

#include "sim/probes.h"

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

CsvWriter::CsvWriter(std::string& out) : out_(out) {
    for (unsigned code = 0; code < code_text_.size(); ++code) {
        char buf[48];
        const int n = std::snprintf(buf, sizeof buf, ",%u,%.6f,", code, socket_volts(code));
        code_text_[code].assign(buf, static_cast<std::size_t>(n));
    }
}

void CsvWriter::header() {
    out_ += "time_s,dac_code,socket_volts,pwm_level\n";
}

void CsvWriter::row(Tick t, uint16_t dac_code, bool pwm_level) {
    char buf[40];
    out_.append(buf, put_time_s(buf, t));
    out_ += code_text_[dac_code & 0xFFFu];
    out_ += pwm_level ? "1\n" : "0\n";
}

} // namespace sim::app
