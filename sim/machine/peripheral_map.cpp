#include "sim/machine/peripheral_map.h"

#include <array>
#include <iterator>

namespace sim::chipmap {

namespace {

constexpr Access RO = Access::ReadOnly, WO = Access::WriteOnly;

// Register layouts of the peripheral kinds (offsets as the reference manual's register maps give them).
constexpr Register kTimGeneral[] = {
    {0x00, "CR1"},   {0x04, "CR2"},   {0x08, "SMCR"}, {0x0C, "DIER"}, {0x10, "SR"},  {0x14, "EGR", WO},
    {0x18, "CCMR1"}, {0x1C, "CCMR2"}, {0x20, "CCER"}, {0x24, "CNT"},  {0x28, "PSC"}, {0x2C, "ARR"},
    {0x34, "CCR1"},  {0x38, "CCR2"},  {0x3C, "CCR3"}, {0x40, "CCR4"}, {0x48, "DCR"}, {0x4C, "DMAR"}};
constexpr Register kTimAdvanced[] = {{0x00, "CR1"},  {0x04, "CR2"},     {0x08, "SMCR"},  {0x0C, "DIER"},
                                     {0x10, "SR"},   {0x14, "EGR", WO}, {0x18, "CCMR1"}, {0x1C, "CCMR2"},
                                     {0x20, "CCER"}, {0x24, "CNT"},     {0x28, "PSC"},   {0x2C, "ARR"},
                                     {0x30, "RCR"},  {0x34, "CCR1"},    {0x38, "CCR2"},  {0x3C, "CCR3"},
                                     {0x40, "CCR4"}, {0x44, "BDTR"},    {0x48, "DCR"},   {0x4C, "DMAR"}};
constexpr Register kTimBasic[] = {{0x00, "CR1"},     {0x04, "CR2"}, {0x0C, "DIER"}, {0x10, "SR"},
                                  {0x14, "EGR", WO}, {0x24, "CNT"}, {0x28, "PSC"},  {0x2C, "ARR"}};
constexpr Register kTim14[] = {{0x00, "CR1"},   {0x0C, "DIER"}, {0x10, "SR"},  {0x14, "EGR", WO},
                               {0x18, "CCMR1"}, {0x20, "CCER"}, {0x24, "CNT"}, {0x28, "PSC"},
                               {0x2C, "ARR"},   {0x34, "CCR1"}, {0x50, "OR"}};
constexpr Register kTim15[] = {
    {0x00, "CR1"},   {0x04, "CR2"},  {0x08, "SMCR"}, {0x0C, "DIER"}, {0x10, "SR"},  {0x14, "EGR", WO},
    {0x18, "CCMR1"}, {0x20, "CCER"}, {0x24, "CNT"},  {0x28, "PSC"},  {0x2C, "ARR"}, {0x30, "RCR"},
    {0x34, "CCR1"},  {0x38, "CCR2"}, {0x44, "BDTR"}, {0x48, "DCR"},  {0x4C, "DMAR"}};
constexpr Register kTim16[] = {{0x00, "CR1"},     {0x04, "CR2"},   {0x0C, "DIER"}, {0x10, "SR"},
                               {0x14, "EGR", WO}, {0x18, "CCMR1"}, {0x20, "CCER"}, {0x24, "CNT"},
                               {0x28, "PSC"},     {0x2C, "ARR"},   {0x30, "RCR"},  {0x34, "CCR1"},
                               {0x44, "BDTR"},    {0x48, "DCR"},   {0x4C, "DMAR"}};
constexpr Register kSpi[] = {{0x00, "CR1"},        {0x04, "CR2"},     {0x08, "SR"},
                             {0x0C, "DR"},         {0x10, "CRCPR"},   {0x14, "RXCRCR", RO},
                             {0x18, "TXCRCR", RO}, {0x1C, "I2SCFGR"}, {0x20, "I2SPR"}};
constexpr Register kDma[] = {
    {0x00, "ISR", RO}, {0x04, "IFCR", WO}, {0x08, "CCR1"},   {0x0C, "CNDTR1"}, {0x10, "CPAR1"},
    {0x14, "CMAR1"},   {0x1C, "CCR2"},     {0x20, "CNDTR2"}, {0x24, "CPAR2"},  {0x28, "CMAR2"},
    {0x30, "CCR3"},    {0x34, "CNDTR3"},   {0x38, "CPAR3"},  {0x3C, "CMAR3"},  {0x44, "CCR4"},
    {0x48, "CNDTR4"},  {0x4C, "CPAR4"},    {0x50, "CMAR4"},  {0x58, "CCR5"},   {0x5C, "CNDTR5"},
    {0x60, "CPAR5"},   {0x64, "CMAR5"},    {0x6C, "CCR6"},   {0x70, "CNDTR6"}, {0x74, "CPAR6"},
    {0x78, "CMAR6"},   {0x80, "CCR7"},     {0x84, "CNDTR7"}, {0x88, "CPAR7"},  {0x8C, "CMAR7"}};
constexpr Register kGpio[] = {{0x00, "MODER"},   {0x04, "OTYPER"}, {0x08, "OSPEEDR"},  {0x0C, "PUPDR"},
                              {0x10, "IDR", RO}, {0x14, "ODR"},    {0x18, "BSRR", WO}, {0x1C, "LCKR"},
                              {0x20, "AFRL"},    {0x24, "AFRH"},   {0x28, "BRR", WO}};
constexpr Register kRcc[] = {{0x00, "CR"},
                             {0x04, "CFGR"},
                             {0x08, "CIR"},
                             {0x0C, "APB2RSTR"},
                             {0x10, "APB1RSTR"},
                             {0x14, "AHBENR"},
                             {0x18, "APB2ENR"},
                             {0x1C, "APB1ENR"},
                             {0x20, "BDCR", Access::ReadWrite, 0x18},
                             {0x24, "CSR", Access::ReadWrite, 0x0C000000},
                             {0x28, "AHBRSTR"},
                             {0x2C, "CFGR2"},
                             {0x30, "CFGR3"},
                             {0x34, "CR2", Access::ReadWrite, 0x80}};
constexpr Register kFlash[] = {
    {0x00, "ACR"}, {0x04, "KEYR", WO}, {0x08, "OPTKEYR", WO},       {0x0C, "SR"},
    {0x10, "CR"},  {0x14, "AR", WO},   {0x1C, "OBR", RO, 0, false}, {0x20, "WRPR", RO, 0xFFFFFFFF}};
constexpr Register kDac[] = {{0x00, "CR"},       {0x04, "SWTRIGR", WO}, {0x08, "DHR12R1"}, {0x0C, "DHR12L1"},
                             {0x10, "DHR8R1"},   {0x14, "DHR12R2"},     {0x18, "DHR12L2"}, {0x1C, "DHR8R2"},
                             {0x20, "DHR12RD"},  {0x24, "DHR12LD"},     {0x28, "DHR8RD"},  {0x2C, "DOR1", RO},
                             {0x30, "DOR2", RO}, {0x34, "SR"}};
constexpr Register kIwdg[] = {
    {0x00, "KR", WO}, {0x04, "PR"}, {0x08, "RLR"}, {0x0C, "SR", RO}, {0x10, "WINR"}};
constexpr Register kWwdg[] = {{0x00, "CR"}, {0x04, "CFR"}, {0x08, "SR"}};
constexpr Register kDbgmcu[] = {{0x00, "IDCODE", RO}, {0x04, "CR"}, {0x08, "APB1_FZ"}, {0x0C, "APB2_FZ"}};
constexpr Register kUsart[] = {{0x00, "CR1"},     {0x04, "CR2"},     {0x08, "CR3"},     {0x0C, "BRR"},
                               {0x10, "GTPR"},    {0x14, "RTOR"},    {0x18, "RQR", WO}, {0x1C, "ISR", RO},
                               {0x20, "ICR", WO}, {0x24, "RDR", RO}, {0x28, "TDR"}};
constexpr Register kAdc[] = {{0x00, "ISR"},    {0x04, "IER"},  {0x08, "CR"}, {0x0C, "CFGR1"},
                             {0x10, "CFGR2"},  {0x14, "SMPR"}, {0x20, "TR"}, {0x28, "CHSELR"},
                             {0x40, "DR", RO}, {0x308, "CCR"}};
constexpr Register kI2c[] = {{0x00, "CR1"},      {0x04, "CR2"},      {0x08, "OAR1"}, {0x0C, "OAR2"},
                             {0x10, "TIMINGR"},  {0x14, "TIMEOUTR"}, {0x18, "ISR"},  {0x1C, "ICR", WO},
                             {0x20, "PECR", RO}, {0x24, "RXDR", RO}, {0x28, "TXDR"}};
constexpr Register kPwr[] = {{0x00, "CR"}, {0x04, "CSR"}};
constexpr Register kCrc[] = {{0x00, "DR"}, {0x04, "IDR"}, {0x08, "CR"}, {0x10, "INIT"}, {0x14, "POL"}};
constexpr Register kExti[] = {{0x00, "IMR"},  {0x04, "EMR"},   {0x08, "RTSR"},
                              {0x0C, "FTSR"}, {0x10, "SWIER"}, {0x14, "PR"}};
constexpr Register kSyscfg[] = {{0x00, "CFGR1"},   {0x08, "EXTICR1"}, {0x0C, "EXTICR2"}, {0x10, "EXTICR3"},
                                {0x14, "EXTICR4"}, {0x18, "CFGR2"},   {0x1C, "COMP_CSR"}};
constexpr Register kCrs[] = {{0x00, "CR"}, {0x04, "CFGR"}, {0x08, "ISR", RO}, {0x0C, "ICR"}};
constexpr Register kUid[] = {{0x00, "UID[31:0]", RO, 0, false},
                             {0x04, "UID[63:32]", RO, 0, false},
                             {0x08, "UID[95:64]", RO, 0, false},
                             {0x20, "FLASH_SIZE", RO, 0, false}};

constexpr Clock apb1(uint8_t bit) {
    return {kRccApb1Enr, bit};
}
constexpr Clock apb2(uint8_t bit) {
    return {kRccApb2Enr, bit};
}
constexpr Clock ahb(uint8_t bit) {
    return {kRccAhbEnr, bit};
}

template <std::size_t N>
constexpr Block block(uint32_t base, uint32_t size, const char* name, Clock c, uint8_t w,
                      const Register (&r)[N]) {
    return Block{base, size, name, c, w, r, static_cast<uint16_t>(N)};
}
constexpr Block bare(uint32_t base, uint32_t size, const char* name, Clock c = {}, uint8_t w = kWord) {
    return Block{base, size, name, c, w, nullptr, 0};
}

// In address order.
constexpr Block kBlocks[] = {
    // The device electronic signature (system memory): the unique ID and the flash size.
    block(0x1FFFF7AC, 0x24, "device ID", {}, kWord, kUid),
    bare(0x1FFFF800, 0x10, "option bytes"),
    // APB
    block(0x40000000, 0x400, "TIM2", apb1(0), kHalfOrWord, kTimGeneral),
    block(0x40000400, 0x400, "TIM3", apb1(1), kHalfOrWord, kTimGeneral),
    block(0x40001000, 0x400, "TIM6", apb1(4), kHalfOrWord, kTimBasic),
    block(0x40001400, 0x400, "TIM7", apb1(5), kHalfOrWord, kTimBasic),
    block(0x40002000, 0x400, "TIM14", apb1(8), kHalfOrWord, kTim14),
    bare(0x40002800, 0x400, "RTC"),
    block(0x40002C00, 0x400, "WWDG", apb1(11), kWord, kWwdg),
    block(0x40003000, 0x400, "IWDG", {}, kHalfOrWord, kIwdg),
    block(0x40003800, 0x400, "SPI2", apb1(14), kHalfOrWord, kSpi),
    block(0x40004400, 0x400, "USART2", apb1(17), kWord, kUsart),
    block(0x40004800, 0x400, "USART3", apb1(18), kWord, kUsart),
    block(0x40004C00, 0x400, "USART4", apb1(19), kWord, kUsart),
    block(0x40005400, 0x400, "I2C1", apb1(21), kWord, kI2c),
    block(0x40005800, 0x400, "I2C2", apb1(22), kWord, kI2c),
    bare(0x40005C00, 0x400, "USB", apb1(23), kHalfOrWord),
    bare(0x40006000, 0x400, "USB/CAN SRAM", {}, kHalfOrWord),
    bare(0x40006400, 0x400, "CAN", apb1(25)),
    block(0x40006C00, 0x400, "CRS", apb1(27), kWord, kCrs),
    block(0x40007000, 0x400, "PWR", apb1(28), kHalfOrWord, kPwr),
    block(0x40007400, 0x400, "DAC", apb1(29), kWord, kDac),
    bare(0x40007800, 0x400, "CEC", apb1(30)),
    block(0x40010000, 0x400, "SYSCFG/COMP", apb2(0), kWord, kSyscfg),
    block(0x40010400, 0x400, "EXTI", {}, kWord, kExti),
    block(0x40012400, 0x400, "ADC", apb2(9), kWord, kAdc),
    block(0x40012C00, 0x400, "TIM1", apb2(11), kHalfOrWord, kTimAdvanced),
    block(0x40013000, 0x400, "SPI1", apb2(12), kHalfOrWord, kSpi),
    block(0x40013800, 0x400, "USART1", apb2(14), kWord, kUsart),
    block(0x40014000, 0x400, "TIM15", apb2(16), kHalfOrWord, kTim15),
    block(0x40014400, 0x400, "TIM16", apb2(17), kHalfOrWord, kTim16),
    block(0x40014800, 0x400, "TIM17", apb2(18), kHalfOrWord, kTim16),
    block(0x40015800, 0x400, "DBGMCU", {}, kWord, kDbgmcu),
    // AHB1
    block(0x40020000, 0x400, "DMA1", ahb(0), kWord, kDma),
    block(0x40021000, 0x400, "RCC", {}, kWord, kRcc),
    block(0x40022000, 0x400, "FLASH", {}, kWord, kFlash),
    block(0x40023000, 0x400, "CRC", ahb(6), kAnyWidth, kCrc),
    bare(0x40024000, 0x400, "TSC", ahb(24)),
    // AHB2
    block(0x48000000, 0x400, "GPIOA", ahb(17), kAnyWidth, kGpio),
    block(0x48000400, 0x400, "GPIOB", ahb(18), kAnyWidth, kGpio),
    block(0x48000800, 0x400, "GPIOC", ahb(19), kAnyWidth, kGpio),
    block(0x48000C00, 0x400, "GPIOD", ahb(20), kAnyWidth, kGpio),
    block(0x48001000, 0x400, "GPIOE", ahb(21), kAnyWidth, kGpio),
    block(0x48001400, 0x400, "GPIOF", ahb(22), kAnyWidth, kGpio),
    // The Cortex-M0's private peripheral bus
    bare(0xE0001000, 0x1000, "DWT (data watchpoint unit)"),
    bare(0xE0002000, 0x1000, "BPU (breakpoint unit)"),
    bare(0xE000E000, 0x1000, "system control space (SysTick, NVIC, SCB)"),
    bare(0xE00FF000, 0x1000, "ROM table"),
};

} // namespace

const Block* block_at(uint32_t a) {
    for (const Block& b : kBlocks)
        if (b.holds(a)) return &b;
    return nullptr;
}

const Register* register_at(const Block& b, uint32_t off) {
    for (uint16_t i = 0; i < b.reg_count; ++i)
        if (b.regs[i].offset == off) return &b.regs[i];
    return nullptr;
}

} // namespace sim::chipmap
