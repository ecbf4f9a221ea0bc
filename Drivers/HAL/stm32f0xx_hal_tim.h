// Timers: time base, internal clock, PWM output channels and the update interrupt.
#pragma once
#include "stm32f0xx_hal_def.h"

typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    uint32_t OCMode;
    uint32_t Pulse;
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef enum : uint8_t {
    HAL_TIM_STATE_RESET = 0x00u,
    HAL_TIM_STATE_READY = 0x01u,
    HAL_TIM_STATE_BUSY = 0x02u,
    HAL_TIM_STATE_TIMEOUT = 0x03u,
    HAL_TIM_STATE_ERROR = 0x04u,
} HAL_TIM_StateTypeDef;

typedef enum : uint8_t {
    HAL_TIM_CHANNEL_STATE_RESET = 0x00u,
    HAL_TIM_CHANNEL_STATE_READY = 0x01u,
    HAL_TIM_CHANNEL_STATE_BUSY = 0x02u,
} HAL_TIM_ChannelStateTypeDef;

typedef enum : uint8_t {
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00u,
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01u,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02u,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04u,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08u,
} HAL_TIM_ActiveChannel;

typedef struct {
    TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    HAL_TIM_ActiveChannel Channel;
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
    volatile HAL_TIM_ChannelStateTypeDef ChannelState[4];  // channels 1 to 4
    volatile HAL_TIM_ChannelStateTypeDef ChannelNState[4]; // their complementary outputs
} TIM_HandleTypeDef;

#define TIM_COUNTERMODE_UP 0x00000000u
#define TIM_CLOCKDIVISION_DIV1 0x00000000u
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000u
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE
#define TIM_CLOCKSOURCE_INTERNAL 0x00001000u // the only clock source of this subset

// Channels: four times the channel index, the shift of the channel's CCER bits.
#define TIM_CHANNEL_1 0x00000000u
#define TIM_CHANNEL_2 0x00000004u
#define TIM_CHANNEL_3 0x00000008u
#define TIM_CHANNEL_4 0x0000000Cu

// Output compare (field values of CCMRx for channel 1, shifted for the others)
#define TIM_OCMODE_TIMING 0x00000000u
#define TIM_OCMODE_PWM1 (6u << 4)
#define TIM_OCMODE_PWM2 (7u << 4)
#define TIM_OCPOLARITY_HIGH 0x00000000u
#define TIM_OCPOLARITY_LOW TIM_CCER_CC1P
#define TIM_OCNPOLARITY_HIGH 0x00000000u
#define TIM_OCFAST_DISABLE 0x00000000u
#define TIM_OCFAST_ENABLE TIM_CCMR1_OC1FE
#define TIM_OCIDLESTATE_RESET 0x00000000u
#define TIM_OCNIDLESTATE_RESET 0x00000000u

// Master mode (CR2.MMS)
#define TIM_TRGO_RESET 0x00000000u
#define TIM_TRGO_ENABLE TIM_CR2_MMS_0
#define TIM_TRGO_UPDATE TIM_CR2_MMS_1
#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000u
#define TIM_MASTERSLAVEMODE_ENABLE TIM_SMCR_MSM

// On a handle in reset state, runs HAL_TIM_Base_MspInit first. Writes the whole time base, forces an
// update event so that it applies at once (a running counter restarts from 0 and keeps running) and
// sets the handle and every channel state to ready.
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            const TIM_ClockConfigTypeDef* sClockSourceConfig);
// The time base for PWM; no set-up hook of its own (the firmware initialises its handles through
// HAL_TIM_Base_Init first).
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel);
// HAL_ERROR, changing nothing, unless the channel state is ready; then the channel output and the
// counter are switched on and the channel is marked busy.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t Channel);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

// Hooks defined by the firmware.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
