// DMA channels: set-up, interrupt-driven start and the channel interrupt handling.
#pragma once
#include "stm32f0xx_hal_def.h"

typedef struct {
    uint32_t Direction;
    uint32_t PeriphInc;
    uint32_t MemInc;
    uint32_t PeriphDataAlignment;
    uint32_t MemDataAlignment;
    uint32_t Mode;
    uint32_t Priority;
} DMA_InitTypeDef;

typedef enum : uint8_t {
    HAL_DMA_STATE_RESET = 0x00u,
    HAL_DMA_STATE_READY = 0x01u,
    HAL_DMA_STATE_BUSY = 0x02u,
    HAL_DMA_STATE_TIMEOUT = 0x03u,
} HAL_DMA_StateTypeDef;

typedef struct __DMA_HandleTypeDef {
    DMA_Channel_TypeDef* Instance;
    DMA_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_DMA_StateTypeDef State;
    void* Parent;
    void (*XferCpltCallback)(struct __DMA_HandleTypeDef* hdma);
    void (*XferHalfCpltCallback)(struct __DMA_HandleTypeDef* hdma);
    void (*XferErrorCallback)(struct __DMA_HandleTypeDef* hdma);
    volatile uint32_t ErrorCode;
    DMA_TypeDef* DmaBaseAddress;
    uint32_t ChannelIndex; // position of the channel's flags in ISR/IFCR: 4 * (channel - 1)
} DMA_HandleTypeDef;

// Direction
#define DMA_PERIPH_TO_MEMORY 0x00000000u
#define DMA_MEMORY_TO_PERIPH DMA_CCR_DIR
#define DMA_MEMORY_TO_MEMORY DMA_CCR_MEM2MEM
// Address increments
#define DMA_PINC_ENABLE DMA_CCR_PINC
#define DMA_PINC_DISABLE 0x00000000u
#define DMA_MINC_ENABLE DMA_CCR_MINC
#define DMA_MINC_DISABLE 0x00000000u
// Item sizes
#define DMA_PDATAALIGN_BYTE 0x00000000u
#define DMA_PDATAALIGN_HALFWORD DMA_CCR_PSIZE_0
#define DMA_PDATAALIGN_WORD DMA_CCR_PSIZE_1
#define DMA_MDATAALIGN_BYTE 0x00000000u
#define DMA_MDATAALIGN_HALFWORD DMA_CCR_MSIZE_0
#define DMA_MDATAALIGN_WORD DMA_CCR_MSIZE_1
// Mode
#define DMA_NORMAL 0x00000000u
#define DMA_CIRCULAR DMA_CCR_CIRC
// Priority
#define DMA_PRIORITY_LOW 0x00000000u
#define DMA_PRIORITY_MEDIUM DMA_CCR_PL_0
#define DMA_PRIORITY_HIGH DMA_CCR_PL_1
#define DMA_PRIORITY_VERY_HIGH DMA_CCR_PL
// Error codes
#define HAL_DMA_ERROR_NONE 0x00000000u
#define HAL_DMA_ERROR_TE 0x00000001u

// Links a peripheral handle's DMA field and the DMA handle's parent.
#ifndef __HAL_LINKDMA
#define __HAL_LINKDMA(handle, field, dma_handle)                                                             \
    do {                                                                                                     \
        (handle)->field = &(dma_handle);                                                                     \
        (dma_handle).Parent = (handle);                                                                      \
    } while (0)
#endif

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
// Programs and enables the channel with its interrupts: transfer complete and error, and half
// transfer when a half-transfer callback is set. HAL_BUSY, with the channel untouched, while a
// transfer of the handle is under way (a circular transfer stays under way until an error).
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uintptr_t SrcAddress, uintptr_t DstAddress,
                                   uint32_t DataLength);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
