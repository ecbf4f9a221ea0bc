// siggen-sim's --fail CALL[:N]: which set-up call of the platform layer to make fail, and when.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace sim::app {

// The platform layer's set-up calls that can be made to fail (its HAL_FAULT_POINTs).
constexpr std::array<std::string_view, 10> kFaultPoints = {
    "HAL_RCC_OscConfig",
    "HAL_RCC_ClockConfig",
    "HAL_DMA_Init",
    "HAL_DAC_Init",
    "HAL_DAC_ConfigChannel",
    "HAL_TIM_Base_Init",
    "HAL_TIM_ConfigClockSource",
    "HAL_TIMEx_MasterConfigSynchronization",
    "HAL_TIM_PWM_Init",
    "HAL_TIM_PWM_ConfigChannel",
};

// "HAL_RCC_OscConfig, HAL_RCC_ClockConfig, ..." for messages and --help.
std::string fault_point_list();

struct FailRequest {
    std::string call;
    int nth = 1; // the nth call fails, from 1
};

// "CALL" or "CALL:N" with CALL one of kFaultPoints and N a count from 1; otherwise a message saying
// what is wrong (and, for an unknown call, listing the known ones).
std::variant<FailRequest, std::string> parse_fail_option(std::string_view text);

} // namespace sim::app
