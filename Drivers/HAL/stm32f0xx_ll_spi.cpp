#include "stm32f0xx_ll_spi.h"

ErrorStatus LL_SPI_Init(SPI_TypeDef* SPIx, LL_SPI_InitTypeDef* SPI_InitStruct) {
    if (SPIx->CR1 & SPI_CR1_SPE) return ERROR;

    SPIx->CR1 = SPI_InitStruct->TransferDirection | SPI_InitStruct->Mode | SPI_InitStruct->ClockPolarity |
                SPI_InitStruct->ClockPhase | (SPI_InitStruct->NSS & SPI_CR1_SSM) | SPI_InitStruct->BaudRate |
                SPI_InitStruct->BitOrder | SPI_InitStruct->CRCCalculation;

    // Frames of up to 8 bits raise RXNE per byte (FRXTH), as the data width suggests.
    uint32_t cr2 = SPI_InitStruct->DataWidth | ((SPI_InitStruct->NSS >> 16) & SPI_CR2_SSOE);
    if (SPI_InitStruct->DataWidth <= LL_SPI_DATAWIDTH_8BIT) cr2 |= SPI_CR2_FRXTH;
    SPIx->CR2 = cr2;

    if (SPI_InitStruct->CRCCalculation == LL_SPI_CRCCALCULATION_ENABLE) SPIx->CRCPR = SPI_InitStruct->CRCPoly;
    return SUCCESS;
}
