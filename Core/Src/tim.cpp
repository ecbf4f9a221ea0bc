// The three timers, all counting from the 48 MHz timer clock: TIM3 the DAC sample clock (its update
// event triggers the DAC), TIM2 the PWM output on PB10 (channel 3), TIM17 the 20 ms key scan tick.
#include "tim.h"

TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim3;
TIM_HandleTypeDef htim17;

namespace {

constexpr uint32_t TIM_CLOCK_HZ = 48000000u;
constexpr uint32_t PWM_COUNTS = 100u;                        // counts of one PWM period in the normal range
constexpr uint32_t PWM_COUNT_HZ = TIM_CLOCK_HZ / PWM_COUNTS; // 480000: count rate / counts per period
constexpr uint32_t PWM_MIN_HZ = 8u; // below this the prescaler would not fit its 16 bits
constexpr uint32_t PWM_MAX_HZ = PWM_COUNT_HZ;

// Counts per PWM period that CCR3 is scaled to. In the normal range CCR3 holds the duty in percent of
// 100 counts; below 8 Hz the counter runs undivided and a period is Period + 1 counts.
uint32_t TIM2_Period_Counts(const TIM_Base_InitTypeDef& init) {
    return init.Prescaler == 0u && init.Period >= PWM_COUNTS ? init.Period + 1u : PWM_COUNTS;
}

// Compare value for `percent` high time of a period of `counts` counts (counts a multiple of 100 or
// not); for 100 counts it is the percentage itself.
uint32_t TIM2_Compare(uint32_t percent, uint32_t counts) {
    return percent * (counts / 100u) + percent * (counts % 100u) / 100u;
}

} // namespace

void MX_TIM3_Init(void) {
    TIM_ClockConfigTypeDef sClockSourceConfig = {};
    TIM_MasterConfigTypeDef sMasterConfig = {};

    htim3.Instance = TIM3;
    htim3.Init.Prescaler = 47;
    htim3.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim3.Init.Period = 9;
    htim3.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim3.Init.RepetitionCounter = 0;
    htim3.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    if (HAL_TIM_Base_Init(&htim3) != HAL_OK) {
        Error_Handler();
    }
    sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    if (HAL_TIM_ConfigClockSource(&htim3, &sClockSourceConfig) != HAL_OK) {
        Error_Handler();
    }
    sMasterConfig.MasterOutputTrigger = TIM_TRGO_UPDATE;
    sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim3, &sMasterConfig) != HAL_OK) {
        Error_Handler();
    }
}

void MX_TIM2_Init(void) {
    TIM_ClockConfigTypeDef sClockSourceConfig = {};
    TIM_MasterConfigTypeDef sMasterConfig = {};
    TIM_OC_InitTypeDef sConfigOC = {};

    htim2.Instance = TIM2;
    htim2.Init.Prescaler = 1;
    htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim2.Init.Period = 1000;
    htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim2.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    if (HAL_TIM_Base_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }
    sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    if (HAL_TIM_ConfigClockSource(&htim2, &sClockSourceConfig) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_TIM_PWM_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }
    sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
    sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim2, &sMasterConfig) != HAL_OK) {
        Error_Handler();
    }
    sConfigOC.OCMode = TIM_OCMODE_PWM1;
    sConfigOC.Pulse = 0;
    sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
    sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
    if (HAL_TIM_PWM_ConfigChannel(&htim2, &sConfigOC, TIM_CHANNEL_3) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_MspPostInit(&htim2);
}

void MX_TIM17_Init(void) {
    htim17.Instance = TIM17;
    htim17.Init.Prescaler = 47;
    htim17.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim17.Init.Period = 19999;
    htim17.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim17.Init.RepetitionCounter = 0;
    htim17.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_Base_Init(&htim17) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* tim_baseHandle) {
    if (tim_baseHandle->Instance == TIM3) {
        __HAL_RCC_TIM3_CLK_ENABLE();
    } else if (tim_baseHandle->Instance == TIM2) {
        __HAL_RCC_TIM2_CLK_ENABLE();
    } else if (tim_baseHandle->Instance == TIM17) {
        __HAL_RCC_TIM17_CLK_ENABLE();
        HAL_NVIC_SetPriority(TIM17_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(TIM17_IRQn);
    }
}

void HAL_TIM_MspPostInit(TIM_HandleTypeDef* timHandle) {
    if (timHandle->Instance != TIM2) {
        return;
    }
    __HAL_RCC_GPIOB_CLK_ENABLE();
    // PB10: TIM2 channel 3, the PWM output
    GPIO_InitTypeDef GPIO_InitStruct = {};
    GPIO_InitStruct.Pin = GPIO_PIN_10;
    GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    GPIO_InitStruct.Alternate = GPIO_AF2_TIM2;
    HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

// 1000 Hz and up: the counter at 24 MHz, 240000 / f counts per sample; below: 4.8 MHz and
// 48000 / f counts. The sample rate is 100 x f (truncating division, so never below f). The forced
// update of the re-initialisation applies the new rate at once; the DAC and its DMA channel are not
// touched, so the stream continues from the buffer entry it has reached.
void MX_TIM3_SET_Frequency(uint32_t frequency) {
    if (frequency == 0) {
        frequency = 1;
    }
    uint32_t prescaler;
    uint32_t period;
    if (frequency >= 1000) {
        prescaler = 1;
        period = 240000 / frequency - 1;
    } else {
        prescaler = 9;
        period = 48000 / frequency - 1;
    }
    htim3.Instance = TIM3;
    htim3.Init.Prescaler = prescaler;
    htim3.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim3.Init.Period = period;
    htim3.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim3.Init.RepetitionCounter = 0;
    htim3.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_Base_Init(&htim3) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_Base_Start(&htim3);
}

// 8 to 480000 Hz: prescaler 480000 / f - 1 and 100 counts, CCR3 left as it is. Above 480000 Hz the
// fastest setting of that rule, 480 kHz. Below 8 Hz that prescaler would not fit its 16 bits: the
// 32-bit counter runs at 48 MHz with 48000000 / f counts a period, and the compare is rescaled to the
// new period length before the forced update loads both together.
void MX_TIM2_SET_Frequency(uint32_t frequency) {
    if (frequency == 0) {
        frequency = 1;
    }
    if (frequency > PWM_MAX_HZ) {
        frequency = PWM_MAX_HZ;
    }
    uint32_t prescaler;
    uint32_t period;
    if (frequency >= PWM_MIN_HZ) {
        prescaler = PWM_COUNT_HZ / frequency - 1;
        period = PWM_COUNTS - 1;
    } else {
        prescaler = 0;
        period = TIM_CLOCK_HZ / frequency - 1;
    }

    const uint32_t old_counts = TIM2_Period_Counts(htim2.Init);
    htim2.Instance = TIM2;
    htim2.Init.Prescaler = prescaler;
    htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim2.Init.Period = period;
    htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim2.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    const uint32_t new_counts = TIM2_Period_Counts(htim2.Init);
    if (new_counts != old_counts) {
        const uint64_t compare = TIM2->CCR3;
        const uint32_t percent = static_cast<uint32_t>((compare * 100u + old_counts / 2u) / old_counts);
        TIM2->CCR3 = TIM2_Compare(percent, new_counts);
    }
    if (HAL_TIM_Base_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }
}

// A new compare applies from the next period (compare preload).
void MX_TIM2_SET_Duty(uint8_t percent) {
    TIM2->CCR3 = TIM2_Compare(percent, TIM2_Period_Counts(htim2.Init));
}
