#include "stm32f0xx_hal.h"

namespace {

constexpr uint32_t kChannelConfig = DAC_CR_MAMP1 | DAC_CR_WAVE1 | DAC_CR_TSEL1 | DAC_CR_TEN1 | DAC_CR_BOFF1;

DAC_HandleTypeDef* parent(DMA_HandleTypeDef* hdma) {
    return static_cast<DAC_HandleTypeDef*>(hdma->Parent);
}

void DAC_DMAConvCpltCh1(DMA_HandleTypeDef* hdma) {
    DAC_HandleTypeDef* hdac = parent(hdma);
    HAL_DAC_ConvCpltCallbackCh1(hdac);
    hdac->State = HAL_DAC_STATE_READY;
}

void DAC_DMAHalfConvCpltCh1(DMA_HandleTypeDef* hdma) {
    HAL_DAC_ConvHalfCpltCallbackCh1(parent(hdma));
}

void DAC_DMAErrorCh1(DMA_HandleTypeDef* hdma) {
    DAC_HandleTypeDef* hdac = parent(hdma);
    hdac->ErrorCode = hdac->ErrorCode | HAL_DAC_ERROR_DMA;
    HAL_DAC_ErrorCallbackCh1(hdac);
    hdac->State = HAL_DAC_STATE_READY;
}

} // namespace

HAL_StatusTypeDef HAL_DAC_Init(DAC_HandleTypeDef* hdac) {
    HAL_FAULT_POINT("HAL_DAC_Init");
    if (hdac == nullptr) return HAL_ERROR;
    if (hdac->State == HAL_DAC_STATE_RESET) {
        hdac->Lock = HAL_UNLOCKED;
        HAL_DAC_MspInit(hdac);
    }
    hdac->State = HAL_DAC_STATE_BUSY;
    hdac->ErrorCode = HAL_DAC_ERROR_NONE;
    hdac->State = HAL_DAC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DAC_ConfigChannel(DAC_HandleTypeDef* hdac, const DAC_ChannelConfTypeDef* sConfig,
                                        uint32_t Channel) {
    HAL_FAULT_POINT("HAL_DAC_ConfigChannel");
    if (hdac == nullptr || sConfig == nullptr) return HAL_ERROR;
    __HAL_LOCK(hdac);
    hdac->State = HAL_DAC_STATE_BUSY;
    DAC_TypeDef* dac = hdac->Instance;
    uint32_t cr = dac->CR;
    cr &= ~(kChannelConfig << Channel);
    cr |= (sConfig->DAC_Trigger | sConfig->DAC_OutputBuffer) << Channel;
    dac->CR = cr;
    hdac->State = HAL_DAC_STATE_READY;
    __HAL_UNLOCK(hdac);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DAC_Start(DAC_HandleTypeDef* hdac, uint32_t Channel) {
    if (hdac == nullptr) return HAL_ERROR;
    __HAL_LOCK(hdac);
    hdac->State = HAL_DAC_STATE_BUSY;
    DAC_TypeDef* dac = hdac->Instance;
    dac->CR = dac->CR | (DAC_CR_EN1 << Channel);
    if ((dac->CR & ((DAC_CR_TSEL1 | DAC_CR_TEN1) << Channel)) == (DAC_TRIGGER_SOFTWARE << Channel))
        dac->SWTRIGR = DAC_SWTRIGR_SWTRIG1 << (Channel >> 4);
    hdac->State = HAL_DAC_STATE_READY;
    __HAL_UNLOCK(hdac);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DAC_Start_DMA(DAC_HandleTypeDef* hdac, uint32_t Channel, const uint32_t* pData,
                                    uint32_t Length, uint32_t Alignment) {
    if (hdac == nullptr || Channel != DAC_CHANNEL_1 || hdac->DMA_Handle1 == nullptr) return HAL_ERROR;
    __HAL_LOCK(hdac);
    hdac->State = HAL_DAC_STATE_BUSY;
    DAC_TypeDef* dac = hdac->Instance;
    DMA_HandleTypeDef* hdma = hdac->DMA_Handle1;
    hdma->XferCpltCallback = DAC_DMAConvCpltCh1;
    hdma->XferHalfCpltCallback = DAC_DMAHalfConvCpltCh1;
    hdma->XferErrorCallback = DAC_DMAErrorCh1;

    // After an underrun the channel makes no DMA request until the flag is cleared.
    if (dac->SR & DAC_SR_DMAUDR1) dac->SR = DAC_SR_DMAUDR1;
    dac->CR = dac->CR | DAC_CR_DMAEN1 | DAC_CR_DMAUDRIE1;
    const uintptr_t holding = reinterpret_cast<uintptr_t>(&dac->DHR12R1) + Alignment;
    const HAL_StatusTypeDef status =
        HAL_DMA_Start_IT(hdma, reinterpret_cast<uintptr_t>(pData), holding, Length);
    __HAL_UNLOCK(hdac);
    // HAL_BUSY: the circular stream of this handle is running; it goes on from where it is.
    if (status == HAL_ERROR) {
        hdac->ErrorCode = hdac->ErrorCode | HAL_DAC_ERROR_DMA;
        return HAL_ERROR;
    }
    dac->CR = dac->CR | DAC_CR_EN1;
    return HAL_OK;
}

void HAL_DAC_IRQHandler(DAC_HandleTypeDef* hdac) {
    DAC_TypeDef* dac = hdac->Instance;
    if ((dac->CR & DAC_CR_DMAUDRIE1) && (dac->SR & DAC_SR_DMAUDR1)) {
        hdac->State = HAL_DAC_STATE_ERROR;
        hdac->ErrorCode = hdac->ErrorCode | HAL_DAC_ERROR_DMAUNDERRUNCH1;
        dac->SR = DAC_SR_DMAUDR1;
        dac->CR = dac->CR & ~DAC_CR_DMAEN1;
        HAL_DAC_DMAUnderrunCallbackCh1(hdac);
    }
}

__attribute__((weak)) void HAL_DAC_ConvCpltCallbackCh1(DAC_HandleTypeDef* hdac) {
    UNUSED(hdac);
}
__attribute__((weak)) void HAL_DAC_ConvHalfCpltCallbackCh1(DAC_HandleTypeDef* hdac) {
    UNUSED(hdac);
}
__attribute__((weak)) void HAL_DAC_ErrorCallbackCh1(DAC_HandleTypeDef* hdac) {
    UNUSED(hdac);
}
__attribute__((weak)) void HAL_DAC_DMAUnderrunCallbackCh1(DAC_HandleTypeDef* hdac) {
    UNUSED(hdac);
}
