#include "sim/app/csv.h"

#include <cinttypes>
#include <cstdio>

namespace sim::app {

namespace {

// Writes t as seconds with nine decimals into buf; returns the length.
int put_time(char* buf, std::size_t size, Tick t) {
    const uint64_t whole = t / kTicksPerSecond;
    const uint64_t rest = t % kTicksPerSecond;
    // rest / 48e6 s in nanoseconds is rest * 125 / 6; rounded, it stays below 10^9.
    const uint64_t nanos = (rest * 125 + 3) / 6;
    return std::snprintf(buf, size, "%" PRIu64 ".%09" PRIu64, whole, nanos);
}

} // namespace

std::string format_time_s(Tick t) {
    char buf[40];
    const int n = put_time(buf, sizeof buf, t);
    return std::string(buf, static_cast<std::size_t>(n));
}

void CsvWriter::header() {
    out_ << "time_s,dac_code,socket_volts,pwm_level\n";
}

void CsvWriter::row(Tick t, uint16_t dac_code, double socket_volts, bool pwm_level) {
    char buf[96];
    int n = put_time(buf, sizeof buf, t);
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ",%u,%.6f,%d\n",
                       static_cast<unsigned>(dac_code), socket_volts, pwm_level ? 1 : 0);
    out_.write(buf, n);
}

} // namespace sim::app
