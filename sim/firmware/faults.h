// Injected failures of the platform layer's set-up calls (HAL_FAULT_POINT in stm32f0xx_hal_def.h), for
// the firmware's failure paths: a call made to fail returns HAL_ERROR before it touches the hardware.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

// The nth call of `call` from now on (1: the next one) fails. Several faults may be pending at once.
void fail_next(const char* call, int nth = 1);
// Drops every pending fault; the counters stay.
void clear_faults();

// Calls that passed the fault point `call` since the process started (failed ones included).
uint64_t fault_point_calls(const char* call);
// Failures injected so far.
uint64_t faults_injected();
// The fault point passed most recently ("" before the first), and the one that failed last.
std::string last_fault_point();
std::string last_injected_fault();

} // namespace sim
