#include "stm32f0xx_hal.h"

namespace {

// TIM15 to TIM17 have the repetition counter and the break register; TIM2 and TIM3 the slave mode
// controller. Of these this board uses TIM17, TIM2 and TIM3.
bool has_repetition_counter(const TIM_TypeDef* tim) {
    return tim == TIM17;
}
bool has_break(const TIM_TypeDef* tim) {
    return tim == TIM17;
}
bool has_slave_mode(const TIM_TypeDef* tim) {
    return tim == TIM2 || tim == TIM3;
}

constexpr uint32_t kChannelBits = 0xFFu; // one channel's half of CCMRx

void set_time_base(TIM_TypeDef* tim, const TIM_Base_InitTypeDef& init) {
    uint32_t cr1 = tim->CR1;
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE);
    cr1 |= init.CounterMode | init.ClockDivision | init.AutoReloadPreload;
    tim->CR1 = cr1;
    tim->ARR = init.Period;
    tim->PSC = init.Prescaler;
    if (has_repetition_counter(tim)) tim->RCR = init.RepetitionCounter;
    tim->EGR = TIM_EGR_UG; // load prescaler, reload value and compares now; restarts the counter
    // The forced update is not an elapsed period: drop its flag, so that an update interrupt enabled
    // later first fires after a full period.
    tim->SR = ~TIM_SR_UIF;
}

void set_channel_states(TIM_HandleTypeDef* htim, HAL_TIM_ChannelStateTypeDef state) {
    for (int i = 0; i < 4; ++i) {
        htim->ChannelState[i] = state;
        htim->ChannelNState[i] = state;
    }
}

reg32_t& compare_register(TIM_TypeDef* tim, uint32_t channel) {
    switch (channel) {
    case TIM_CHANNEL_1:
        return tim->CCR1;
    case TIM_CHANNEL_2:
        return tim->CCR2;
    case TIM_CHANNEL_3:
        return tim->CCR3;
    default:
        return tim->CCR4;
    }
}

bool valid_channel(uint32_t channel) {
    return channel <= TIM_CHANNEL_4 && channel % 4u == 0;
}

} // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    HAL_FAULT_POINT("HAL_TIM_Base_Init");
    if (htim == nullptr) return HAL_ERROR;
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    set_time_base(htim->Instance, htim->Init);
    set_channel_states(htim, HAL_TIM_CHANNEL_STATE_READY);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
    if (htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->CR1 = htim->Instance->CR1 | TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    if (htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->DIER = htim->Instance->DIER | TIM_DIER_UIE;
    htim->Instance->CR1 = htim->Instance->CR1 | TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            const TIM_ClockConfigTypeDef* sClockSourceConfig) {
    HAL_FAULT_POINT("HAL_TIM_ConfigClockSource");
    if (htim == nullptr || sClockSourceConfig == nullptr) return HAL_ERROR;
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;
    HAL_StatusTypeDef status = HAL_OK;
    if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        status = HAL_ERROR; // external clocks are not part of this subset
    } else if (has_slave_mode(htim->Instance)) {
        TIM_TypeDef* tim = htim->Instance;
        tim->SMCR = tim->SMCR & ~(TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE |
                                  TIM_SMCR_ETP);
    }
    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return status;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    HAL_FAULT_POINT("HAL_TIM_PWM_Init");
    if (htim == nullptr) return HAL_ERROR;
    if (htim->State == HAL_TIM_STATE_RESET) htim->Lock = HAL_UNLOCKED;
    htim->State = HAL_TIM_STATE_BUSY;
    set_time_base(htim->Instance, htim->Init);
    set_channel_states(htim, HAL_TIM_CHANNEL_STATE_READY);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel) {
    HAL_FAULT_POINT("HAL_TIM_PWM_ConfigChannel");
    if (htim == nullptr || sConfig == nullptr || !valid_channel(Channel)) return HAL_ERROR;
    __HAL_LOCK(htim);
    TIM_TypeDef* tim = htim->Instance;
    reg32_t& ccmr = Channel < TIM_CHANNEL_3 ? tim->CCMR1 : tim->CCMR2;
    const uint32_t shift = (Channel & 4u) ? 8u : 0u;

    tim->CCER = tim->CCER & ~(TIM_CCER_CC1E << Channel); // the output stays off until the start
    ccmr = (ccmr & ~(kChannelBits << shift)) | ((sConfig->OCMode | sConfig->OCFastMode) << shift);
    tim->CCER = (tim->CCER & ~(TIM_CCER_CC1P << Channel)) | (sConfig->OCPolarity << Channel);
    compare_register(tim, Channel) = sConfig->Pulse;
    ccmr = ccmr | (TIM_CCMR1_OC1PE << shift); // compare preload: a new value applies from the next period

    __HAL_UNLOCK(htim);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel) {
    if (!valid_channel(Channel)) return HAL_ERROR;
    const uint32_t index = Channel / 4u;
    if (htim->ChannelState[index] != HAL_TIM_CHANNEL_STATE_READY) return HAL_ERROR;
    htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_BUSY;
    TIM_TypeDef* tim = htim->Instance;
    tim->CCER = tim->CCER | (TIM_CCER_CC1E << Channel);
    if (has_break(tim)) tim->BDTR = tim->BDTR | TIM_BDTR_MOE;
    tim->CR1 = tim->CR1 | TIM_CR1_CEN;
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* tim = htim->Instance;
    if ((tim->SR & TIM_SR_UIF) && (tim->DIER & TIM_DIER_UIE)) {
        tim->SR = ~TIM_SR_UIF;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}
