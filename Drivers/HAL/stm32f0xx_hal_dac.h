// DAC channel 1: set-up, start, and the DMA-fed stream with its completion hooks.
#pragma once
#include "stm32f0xx_hal_def.h"
#include "stm32f0xx_hal_dma.h"

typedef enum : uint8_t {
    HAL_DAC_STATE_RESET = 0x00u,
    HAL_DAC_STATE_READY = 0x01u,
    HAL_DAC_STATE_BUSY = 0x02u,
    HAL_DAC_STATE_TIMEOUT = 0x03u,
    HAL_DAC_STATE_ERROR = 0x04u,
} HAL_DAC_StateTypeDef;

typedef struct {
    DAC_TypeDef* Instance;
    volatile HAL_DAC_StateTypeDef State;
    HAL_LockTypeDef Lock;
    DMA_HandleTypeDef* DMA_Handle1;
    DMA_HandleTypeDef* DMA_Handle2;
    volatile uint32_t ErrorCode;
} DAC_HandleTypeDef;

typedef struct {
    uint32_t DAC_Trigger;
    uint32_t DAC_OutputBuffer;
} DAC_ChannelConfTypeDef;

// Channels: the shift of the channel's fields in CR.
#define DAC_CHANNEL_1 0x00000000u
#define DAC_CHANNEL_2 0x00000010u
// Triggers: TSEL1 with TEN1.
#define DAC_TRIGGER_NONE 0x00000000u
#define DAC_TRIGGER_T6_TRGO DAC_CR_TEN1
#define DAC_TRIGGER_T3_TRGO (DAC_CR_TSEL1_0 | DAC_CR_TEN1)
#define DAC_TRIGGER_SOFTWARE (DAC_CR_TSEL1 | DAC_CR_TEN1)
#define DAC_OUTPUTBUFFER_ENABLE 0x00000000u
#define DAC_OUTPUTBUFFER_DISABLE DAC_CR_BOFF1
// Data alignment: offset of the holding register from DHR12R1.
#define DAC_ALIGN_12B_R 0x00000000u
#define DAC_ALIGN_12B_L 0x00000004u
#define DAC_ALIGN_8B_R 0x00000008u
// Error codes
#define HAL_DAC_ERROR_NONE 0x00u
#define HAL_DAC_ERROR_DMAUNDERRUNCH1 0x01u
#define HAL_DAC_ERROR_DMAUNDERRUNCH2 0x02u
#define HAL_DAC_ERROR_DMA 0x04u

HAL_StatusTypeDef HAL_DAC_Init(DAC_HandleTypeDef* hdac);
void HAL_DAC_MspInit(DAC_HandleTypeDef* hdac); // defined by the firmware
HAL_StatusTypeDef HAL_DAC_ConfigChannel(DAC_HandleTypeDef* hdac, const DAC_ChannelConfTypeDef* sConfig,
                                        uint32_t Channel);
HAL_StatusTypeDef HAL_DAC_Start(DAC_HandleTypeDef* hdac, uint32_t Channel);
// Streams Length items from pData to the channel through its DMA channel, one per trigger, in a
// circle. A start while the stream runs leaves the DMA channel as it is and returns HAL_OK.
HAL_StatusTypeDef HAL_DAC_Start_DMA(DAC_HandleTypeDef* hdac, uint32_t Channel, const uint32_t* pData,
                                    uint32_t Length, uint32_t Alignment);
void HAL_DAC_IRQHandler(DAC_HandleTypeDef* hdac);

// Hooks of the channel-1 stream; empty unless the firmware defines them.
void HAL_DAC_ConvCpltCallbackCh1(DAC_HandleTypeDef* hdac);
void HAL_DAC_ConvHalfCpltCallbackCh1(DAC_HandleTypeDef* hdac);
void HAL_DAC_ErrorCallbackCh1(DAC_HandleTypeDef* hdac);
void HAL_DAC_DMAUnderrunCallbackCh1(DAC_HandleTypeDef* hdac);
