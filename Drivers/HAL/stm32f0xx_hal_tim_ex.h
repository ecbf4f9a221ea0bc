// Timer master mode: what the trigger output carries.
#pragma once
#include "stm32f0xx_hal_tim.h"

typedef struct {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* sMasterConfig);
