// SPI of our LL subset: set-up from an init structure, enable, status flags and byte transmission.
#pragma once
#include "stm32f0xx_hal_def.h"
#include "stm32f0xx_ll_def.h"

// Field values of LL_SPI_InitTypeDef: the register bits they stand for.
#define LL_SPI_FULL_DUPLEX 0u
#define LL_SPI_SIMPLEX_RX SPI_CR1_RXONLY
#define LL_SPI_HALF_DUPLEX_RX SPI_CR1_BIDIMODE
#define LL_SPI_HALF_DUPLEX_TX (SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE)

#define LL_SPI_MODE_MASTER (SPI_CR1_MSTR | SPI_CR1_SSI)
#define LL_SPI_MODE_SLAVE 0u

#define LL_SPI_DATAWIDTH_8BIT (SPI_CR2_DS_2 | SPI_CR2_DS_1 | SPI_CR2_DS_0)
#define LL_SPI_DATAWIDTH_16BIT SPI_CR2_DS

#define LL_SPI_POLARITY_LOW 0u
#define LL_SPI_POLARITY_HIGH SPI_CR1_CPOL
#define LL_SPI_PHASE_1EDGE 0u
#define LL_SPI_PHASE_2EDGE SPI_CR1_CPHA

// Software slave select: SSM in CR1. The hardware output variant is SSOE in CR2 (stored shifted up).
#define LL_SPI_NSS_SOFT SPI_CR1_SSM
#define LL_SPI_NSS_HARD_INPUT 0u
#define LL_SPI_NSS_HARD_OUTPUT (SPI_CR2_SSOE << 16)

#define LL_SPI_BAUDRATEPRESCALER_DIV2 0u
#define LL_SPI_BAUDRATEPRESCALER_DIV4 SPI_CR1_BR_0
#define LL_SPI_BAUDRATEPRESCALER_DIV8 SPI_CR1_BR_1
#define LL_SPI_BAUDRATEPRESCALER_DIV16 (SPI_CR1_BR_1 | SPI_CR1_BR_0)

#define LL_SPI_MSB_FIRST 0u
#define LL_SPI_LSB_FIRST SPI_CR1_LSBFIRST

#define LL_SPI_CRCCALCULATION_DISABLE 0u
#define LL_SPI_CRCCALCULATION_ENABLE SPI_CR1_CRCEN

#define LL_SPI_PROTOCOL_MOTOROLA 0u
#define LL_SPI_PROTOCOL_TI SPI_CR2_FRF

#define LL_SPI_TX_FIFO_EMPTY 0u
#define LL_SPI_TX_FIFO_QUARTER_FULL SPI_SR_FTLVL_0
#define LL_SPI_TX_FIFO_HALF_FULL SPI_SR_FTLVL_1
#define LL_SPI_TX_FIFO_FULL SPI_SR_FTLVL

typedef struct {
    uint32_t TransferDirection; // LL_SPI_FULL_DUPLEX, LL_SPI_HALF_DUPLEX_TX, ...
    uint32_t Mode;              // LL_SPI_MODE_MASTER / LL_SPI_MODE_SLAVE
    uint32_t DataWidth;         // LL_SPI_DATAWIDTH_*
    uint32_t ClockPolarity;     // LL_SPI_POLARITY_*
    uint32_t ClockPhase;        // LL_SPI_PHASE_*
    uint32_t NSS;               // LL_SPI_NSS_*
    uint32_t BaudRate;          // LL_SPI_BAUDRATEPRESCALER_*
    uint32_t BitOrder;          // LL_SPI_MSB_FIRST / LL_SPI_LSB_FIRST
    uint32_t CRCCalculation;    // LL_SPI_CRCCALCULATION_*
    uint32_t CRCPoly;           // written only with the CRC calculation enabled
} LL_SPI_InitTypeDef;

// Configures a disabled SPI; ERROR (and nothing written) while it is enabled.
ErrorStatus LL_SPI_Init(SPI_TypeDef* SPIx, LL_SPI_InitTypeDef* SPI_InitStruct);

inline void LL_SPI_SetStandard(SPI_TypeDef* SPIx, uint32_t Standard) {
    SPIx->CR2 = (SPIx->CR2 & ~SPI_CR2_FRF) | Standard;
}
inline void LL_SPI_DisableNSSPulseMgt(SPI_TypeDef* SPIx) {
    SPIx->CR2 &= ~SPI_CR2_NSSP;
}
inline void LL_SPI_Enable(SPI_TypeDef* SPIx) {
    SPIx->CR1 |= SPI_CR1_SPE;
}
inline uint32_t LL_SPI_IsEnabled(SPI_TypeDef* SPIx) {
    return (SPIx->CR1 & SPI_CR1_SPE) != 0u ? 1u : 0u;
}

// 1 while the transmit FIFO is at most half full, so it takes at least two more bytes.
inline uint32_t LL_SPI_IsActiveFlag_TXE(SPI_TypeDef* SPIx) {
    return (SPIx->SR & SPI_SR_TXE) != 0u ? 1u : 0u;
}
// 1 while a byte is being shifted out or is still waiting in the FIFO.
inline uint32_t LL_SPI_IsActiveFlag_BSY(SPI_TypeDef* SPIx) {
    return (SPIx->SR & SPI_SR_BSY) != 0u ? 1u : 0u;
}
inline uint32_t LL_SPI_GetTxFIFOLevel(SPI_TypeDef* SPIx) {
    return SPIx->SR & SPI_SR_FTLVL;
}

// One byte store to DR: queues exactly one 8-bit frame.
inline void LL_SPI_TransmitData8(SPI_TypeDef* SPIx, uint8_t TxData) {
    reg_write8(SPIx->DR, TxData);
}
