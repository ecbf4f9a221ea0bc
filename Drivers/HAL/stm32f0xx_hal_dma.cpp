#include "stm32f0xx_hal.h"

namespace {

constexpr uint32_t kConfigBits = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PINC | DMA_CCR_MINC | DMA_CCR_PSIZE |
                                 DMA_CCR_MSIZE | DMA_CCR_PL | DMA_CCR_MEM2MEM;
constexpr uint32_t kInterruptBits = DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE;
// Flags of channel 1; channel n has them ChannelIndex bits higher.
constexpr uint32_t kGif = DMA_ISR_GIF1, kTcif = DMA_ISR_TCIF1, kHtif = DMA_ISR_HTIF1, kTeif = DMA_ISR_TEIF1;

} // namespace

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    HAL_FAULT_POINT("HAL_DMA_Init");
    if (hdma == nullptr) return HAL_ERROR;
    hdma->State = HAL_DMA_STATE_BUSY;
    DMA_Channel_TypeDef* ch = hdma->Instance;
    uint32_t ccr = ch->CCR;
    ccr &= ~(kConfigBits | kInterruptBits | DMA_CCR_EN);
    ccr |= hdma->Init.Direction | hdma->Init.PeriphInc | hdma->Init.MemInc | hdma->Init.PeriphDataAlignment |
           hdma->Init.MemDataAlignment | hdma->Init.Mode | hdma->Init.Priority;
    ch->CCR = ccr;

    const uintptr_t index = (reinterpret_cast<uintptr_t>(ch) - reinterpret_cast<uintptr_t>(DMA1_Channel1)) /
                            sizeof(DMA_Channel_TypeDef);
    hdma->DmaBaseAddress = DMA1;
    hdma->ChannelIndex = static_cast<uint32_t>(index) * 4u;

    hdma->XferCpltCallback = nullptr;
    hdma->XferHalfCpltCallback = nullptr;
    hdma->XferErrorCallback = nullptr;
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    hdma->State = HAL_DMA_STATE_READY;
    hdma->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, uintptr_t SrcAddress, uintptr_t DstAddress,
                                   uint32_t DataLength) {
    __HAL_LOCK(hdma);
    if (hdma->State != HAL_DMA_STATE_READY) {
        __HAL_UNLOCK(hdma);
        return HAL_BUSY;
    }
    hdma->State = HAL_DMA_STATE_BUSY;
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;

    DMA_Channel_TypeDef* ch = hdma->Instance;
    ch->CCR = ch->CCR & ~DMA_CCR_EN;
    hdma->DmaBaseAddress->IFCR = kGif << hdma->ChannelIndex;
    ch->CNDTR = DataLength;
    if (hdma->Init.Direction == DMA_MEMORY_TO_PERIPH) {
        reg_write_addr(ch->CPAR, DstAddress);
        reg_write_addr(ch->CMAR, SrcAddress);
    } else {
        reg_write_addr(ch->CPAR, SrcAddress);
        reg_write_addr(ch->CMAR, DstAddress);
    }
    uint32_t irqs = DMA_CCR_TCIE | DMA_CCR_TEIE;
    if (hdma->XferHalfCpltCallback != nullptr) irqs |= DMA_CCR_HTIE;
    ch->CCR = (ch->CCR & ~kInterruptBits) | irqs | DMA_CCR_EN;
    __HAL_UNLOCK(hdma);
    return HAL_OK;
}

// One flag per call, in the order half transfer, transfer complete, error; a flag still pending keeps
// the interrupt line up, so the handler is entered again for it.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    const uint32_t isr = hdma->DmaBaseAddress->ISR;
    DMA_Channel_TypeDef* ch = hdma->Instance;
    const uint32_t ccr = ch->CCR;
    const uint32_t shift = hdma->ChannelIndex;

    if ((isr & (kHtif << shift)) && (ccr & DMA_CCR_HTIE)) {
        if (!(ccr & DMA_CCR_CIRC)) ch->CCR = ccr & ~DMA_CCR_HTIE;
        hdma->DmaBaseAddress->IFCR = kHtif << shift;
        if (hdma->XferHalfCpltCallback != nullptr) hdma->XferHalfCpltCallback(hdma);
    } else if ((isr & (kTcif << shift)) && (ccr & DMA_CCR_TCIE)) {
        if (!(ccr & DMA_CCR_CIRC)) {
            // A single transfer is over: the channel can be started again.
            ch->CCR = ccr & ~(DMA_CCR_TCIE | DMA_CCR_TEIE);
            hdma->State = HAL_DMA_STATE_READY;
        }
        hdma->DmaBaseAddress->IFCR = kTcif << shift;
        __HAL_UNLOCK(hdma);
        if (hdma->XferCpltCallback != nullptr) hdma->XferCpltCallback(hdma);
    } else if ((isr & (kTeif << shift)) && (ccr & DMA_CCR_TEIE)) {
        // The hardware has disabled the channel; stop its interrupts and hand it back.
        ch->CCR = ccr & ~kInterruptBits;
        hdma->DmaBaseAddress->IFCR = kGif << shift;
        hdma->ErrorCode = HAL_DMA_ERROR_TE;
        hdma->State = HAL_DMA_STATE_READY;
        __HAL_UNLOCK(hdma);
        if (hdma->XferErrorCallback != nullptr) hdma->XferErrorCallback(hdma);
    }
}
