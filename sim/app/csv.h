// CSV export of the two outputs, one row per moment the caller samples them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/time.h"

namespace sim::app {

// Tick t as seconds with nine decimals, from integer arithmetic ("1.250000000"). Ticks are 20.8 ns
// apart, so every tick has its own text, and the nearest tick to the text is t again.
std::string format_time_s(Tick t);

// Rows "time_s,dac_code,socket_volts,pwm_level": time as format_time_s, the DAC code, the socket
// voltage with 6 decimals (a code step is about 1.96 mV), the PWM pin as 0 or 1.
class CsvWriter {
  public:
    explicit CsvWriter(std::ostream& out) : out_(out) {}
    void header();
    void row(Tick t, uint16_t dac_code, double socket_volts, bool pwm_level);

  private:
    std::ostream& out_;
};

} // namespace sim::app
