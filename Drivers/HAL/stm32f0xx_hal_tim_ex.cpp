#include "stm32f0xx_hal.h"

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* sMasterConfig) {
    HAL_FAULT_POINT("HAL_TIMEx_MasterConfigSynchronization");
    if (htim == nullptr || sMasterConfig == nullptr) return HAL_ERROR;
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;
    TIM_TypeDef* tim = htim->Instance;
    tim->CR2 = (tim->CR2 & ~TIM_CR2_MMS) | sMasterConfig->MasterOutputTrigger;
    if (tim == TIM2 || tim == TIM3) tim->SMCR = (tim->SMCR & ~TIM_SMCR_MSM) | sMasterConfig->MasterSlaveMode;
    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}
