// Register map of the STM32F072CB: the peripherals this firmware uses, at the reference manual's
// addresses and offsets, with the bit names the platform layer needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include "reg.h"

// ---- Interrupt numbers (exceptions negative, device interrupts from 0) ----
typedef enum : int8_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    SVC_IRQn = -5,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    RCC_CRS_IRQn = 4,
    DMA1_Channel1_IRQn = 9,
    DMA1_Channel2_3_IRQn = 10,
    DMA1_Channel4_5_6_7_IRQn = 11,
    TIM2_IRQn = 15,
    TIM3_IRQn = 16,
    TIM6_DAC_IRQn = 17,
    TIM17_IRQn = 22,
    SPI1_IRQn = 25,
    USART1_IRQn = 27,
} IRQn_Type;

#define __NVIC_PRIO_BITS 2u

// ---- Register blocks ----
typedef struct {
    reg32_t CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2, CFGR3,
        CR2;
} RCC_TypeDef;

typedef struct {
    reg32_t ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
} FLASH_TypeDef;

typedef struct {
    reg32_t MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR;
    reg32_t AFR[2];
    reg32_t BRR;
} GPIO_TypeDef;

typedef struct {
    reg32_t ISR, IFCR;
} DMA_TypeDef;

typedef struct {
    reg32_t CCR, CNDTR, CPAR, CMAR;
    reg32_t RESERVED;
} DMA_Channel_TypeDef;

typedef struct {
    reg32_t CR, SWTRIGR, DHR12R1, DHR12L1, DHR8R1, DHR12R2, DHR12L2, DHR8R2, DHR12RD, DHR12LD, DHR8RD, DOR1,
        DOR2, SR;
} DAC_TypeDef;

typedef struct {
    reg32_t CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
} SPI_TypeDef;

typedef struct {
    reg32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR, CCR1, CCR2, CCR3, CCR4,
        BDTR, DCR, DMAR, OR;
} TIM_TypeDef;

typedef struct {
    reg32_t CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR;
} USART_TypeDef;

typedef struct {
    reg32_t CTRL, LOAD, VAL, CALIB;
} SysTick_Type;

typedef struct {
    reg32_t ISER[1];
    reg32_t RESERVED0[31];
    reg32_t ICER[1];
    reg32_t RESERVED1[31];
    reg32_t ISPR[1];
    reg32_t RESERVED2[31];
    reg32_t ICPR[1];
    reg32_t RESERVED3[31];
    reg32_t RESERVED4[64];
    reg32_t IP[8];
} NVIC_Type;

typedef struct {
    reg32_t CPUID, ICSR, RESERVED0, AIRCR, SCR, CCR, RESERVED1;
    reg32_t SHP[2];
    reg32_t SHCSR;
} SCB_Type;

// Layouts pinned to the reference manual's offsets.
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14 && offsetof(RCC_TypeDef, APB1ENR) == 0x1C &&
              offsetof(RCC_TypeDef, CR2) == 0x34);
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00 && offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10 && offsetof(GPIO_TypeDef, BSRR) == 0x18 &&
              offsetof(GPIO_TypeDef, AFR) == 0x20 && offsetof(GPIO_TypeDef, BRR) == 0x28);
static_assert(sizeof(DMA_Channel_TypeDef) == 20);
static_assert(offsetof(DAC_TypeDef, DHR12R1) == 0x08 && offsetof(DAC_TypeDef, DOR1) == 0x2C &&
              offsetof(DAC_TypeDef, SR) == 0x34);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C && offsetof(SPI_TypeDef, I2SPR) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24 && offsetof(TIM_TypeDef, ARR) == 0x2C &&
              offsetof(TIM_TypeDef, CCR3) == 0x3C && offsetof(TIM_TypeDef, OR) == 0x50);
static_assert(offsetof(USART_TypeDef, BRR) == 0x0C && offsetof(USART_TypeDef, ISR) == 0x1C &&
              offsetof(USART_TypeDef, TDR) == 0x28);
static_assert(offsetof(NVIC_Type, ICER) == 0x80 && offsetof(NVIC_Type, ISPR) == 0x100 &&
              offsetof(NVIC_Type, ICPR) == 0x180 && offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(SCB_Type, ICSR) == 0x04 && offsetof(SCB_Type, AIRCR) == 0x0C &&
              offsetof(SCB_Type, SHP) == 0x1C && offsetof(SCB_Type, SHCSR) == 0x24);

// ---- Base addresses ----
#define FLASH_BASE 0x08000000u
#define SRAM_BASE 0x20000000u
#define PERIPH_BASE 0x40000000u
#define APBPERIPH_BASE PERIPH_BASE
#define AHBPERIPH_BASE (PERIPH_BASE + 0x00020000u)
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x08000000u)

#define TIM2_BASE (APBPERIPH_BASE + 0x0000u)
#define TIM3_BASE (APBPERIPH_BASE + 0x0400u)
#define TIM6_BASE (APBPERIPH_BASE + 0x1000u)
#define TIM7_BASE (APBPERIPH_BASE + 0x1400u)
#define PWR_BASE (APBPERIPH_BASE + 0x7000u)
#define DAC_BASE (APBPERIPH_BASE + 0x7400u)
#define SYSCFG_BASE (APBPERIPH_BASE + 0x00010000u)
#define SPI1_BASE (APBPERIPH_BASE + 0x00013000u)
#define USART1_BASE (APBPERIPH_BASE + 0x00013800u)
#define TIM17_BASE (APBPERIPH_BASE + 0x00014800u)
#define DMA1_BASE (AHBPERIPH_BASE + 0x0000u)
#define DMA1_Channel1_BASE (DMA1_BASE + 0x0008u)
#define DMA1_Channel2_BASE (DMA1_BASE + 0x001Cu)
#define DMA1_Channel3_BASE (DMA1_BASE + 0x0030u)
#define DMA1_Channel4_BASE (DMA1_BASE + 0x0044u)
#define DMA1_Channel5_BASE (DMA1_BASE + 0x0058u)
#define DMA1_Channel6_BASE (DMA1_BASE + 0x006Cu)
#define DMA1_Channel7_BASE (DMA1_BASE + 0x0080u)
#define RCC_BASE (AHBPERIPH_BASE + 0x1000u)
#define FLASH_R_BASE (AHBPERIPH_BASE + 0x2000u)
#define GPIOA_BASE (AHB2PERIPH_BASE + 0x0000u)
#define GPIOB_BASE (AHB2PERIPH_BASE + 0x0400u)
#define GPIOC_BASE (AHB2PERIPH_BASE + 0x0800u)
#define GPIOF_BASE (AHB2PERIPH_BASE + 0x1400u)
#define SCS_BASE 0xE000E000u
#define SysTick_BASE (SCS_BASE + 0x0010u)
#define NVIC_BASE (SCS_BASE + 0x0100u)
#define SCB_BASE (SCS_BASE + 0x0D00u)

#define TIM2 SIM_PERIPH(TIM_TypeDef, TIM2_BASE)
#define TIM3 SIM_PERIPH(TIM_TypeDef, TIM3_BASE)
#define TIM6 SIM_PERIPH(TIM_TypeDef, TIM6_BASE)
#define USART1 SIM_PERIPH(USART_TypeDef, USART1_BASE)
#define TIM17 SIM_PERIPH(TIM_TypeDef, TIM17_BASE)
#define DAC SIM_PERIPH(DAC_TypeDef, DAC_BASE)
#define DAC1 DAC
#define SPI1 SIM_PERIPH(SPI_TypeDef, SPI1_BASE)
#define DMA1 SIM_PERIPH(DMA_TypeDef, DMA1_BASE)
#define DMA1_Channel1 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel1_BASE)
#define DMA1_Channel2 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel2_BASE)
#define DMA1_Channel3 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel3_BASE)
#define DMA1_Channel4 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel4_BASE)
#define DMA1_Channel5 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel5_BASE)
#define DMA1_Channel6 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel6_BASE)
#define DMA1_Channel7 SIM_PERIPH(DMA_Channel_TypeDef, DMA1_Channel7_BASE)
#define RCC SIM_PERIPH(RCC_TypeDef, RCC_BASE)
#define FLASH SIM_PERIPH(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA SIM_PERIPH(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB SIM_PERIPH(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC SIM_PERIPH(GPIO_TypeDef, GPIOC_BASE)
#define GPIOF SIM_PERIPH(GPIO_TypeDef, GPIOF_BASE)
#define SysTick SIM_PERIPH(SysTick_Type, SysTick_BASE)
#define NVIC SIM_PERIPH(NVIC_Type, NVIC_BASE)
#define SCB SIM_PERIPH(SCB_Type, SCB_BASE)

// ---- Bit names ----
// RCC
#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSITRIM_Pos 3u
#define RCC_CR_HSITRIM (0x1Fu << 3)
#define RCC_CR_HSICAL (0xFFu << 8)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)
#define RCC_CFGR_SW_Pos 0u
#define RCC_CFGR_SW (3u << 0)
#define RCC_CFGR_SW_HSI (0u << 0)
#define RCC_CFGR_SW_HSE (1u << 0)
#define RCC_CFGR_SW_PLL (2u << 0)
#define RCC_CFGR_SW_HSI48 (3u << 0)
#define RCC_CFGR_SWS_Pos 2u
#define RCC_CFGR_SWS (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_SWS_HSI48 (3u << 2)
#define RCC_CFGR_HPRE_Pos 4u
#define RCC_CFGR_HPRE (0xFu << 4)
#define RCC_CFGR_PPRE_Pos 8u
#define RCC_CFGR_PPRE (7u << 8)
#define RCC_CFGR_HPRE_DIV1 (0u << 4)
#define RCC_CFGR_PPRE_DIV1 (0u << 8)
#define RCC_CFGR_HPRE_DIV2 (8u << 4)
#define RCC_CFGR_PPRE_DIV2 (4u << 8)
#define RCC_CFGR_PPRE_DIV4 (5u << 8)
#define RCC_CFGR_ADCPRE (1u << 14)
#define RCC_CFGR_PLLSRC_Pos 15u
#define RCC_CFGR_PLLSRC (3u << 15)
#define RCC_CFGR_PLLSRC_HSI_DIV2 (0u << 15)
#define RCC_CFGR_PLLSRC_HSI_PREDIV (1u << 15)
#define RCC_CFGR_PLLSRC_HSE_PREDIV (2u << 15)
#define RCC_CFGR_PLLSRC_HSI48_PREDIV (3u << 15)
#define RCC_CFGR_PLLMUL_Pos 18u
#define RCC_CFGR_PLLMUL (0xFu << 18)
#define RCC_CFGR_PLLNODIV (1u << 31)
#define RCC_CFGR_MCO (0xFu << 24)
#define RCC_CFGR_MCOPRE (7u << 28)
#define RCC_CFGR2_PREDIV (0xFu << 0)
#define RCC_CR2_HSI14ON (1u << 0)
#define RCC_CR2_HSI14RDY (1u << 1)
#define RCC_CR2_HSI14DIS (1u << 2)
#define RCC_CR2_HSI14TRIM (0x1Fu << 3)
#define RCC_CR2_HSI14CAL (0xFFu << 8)
#define RCC_CR2_HSI48ON (1u << 16)
#define RCC_CR2_HSI48RDY (1u << 17)
#define RCC_CR2_HSI48CAL (0xFFu << 24)
#define RCC_AHBENR_DMAEN (1u << 0)
#define RCC_AHBENR_SRAMEN (1u << 2)
#define RCC_AHBENR_FLITFEN (1u << 4)
#define RCC_AHBENR_GPIOAEN (1u << 17)
#define RCC_AHBENR_GPIOBEN (1u << 18)
#define RCC_AHBENR_GPIOCEN (1u << 19)
#define RCC_AHBENR_GPIOFEN (1u << 22)
#define RCC_APB2ENR_SYSCFGEN (1u << 0)
#define RCC_APB2ENR_SPI1EN (1u << 12)
#define RCC_APB2ENR_USART1EN (1u << 14)
#define RCC_APB2ENR_TIM17EN (1u << 18)
#define RCC_APB1ENR_TIM2EN (1u << 0)
#define RCC_APB1ENR_TIM3EN (1u << 1)
#define RCC_APB1ENR_TIM6EN (1u << 4)
#define RCC_APB1ENR_PWREN (1u << 28)
#define RCC_APB1ENR_DACEN (1u << 29)

// FLASH
#define FLASH_ACR_LATENCY (7u << 0)
#define FLASH_ACR_LATENCY_0 (1u << 0)
#define FLASH_ACR_PRFTBE (1u << 4)
#define FLASH_ACR_PRFTBS (1u << 5)

// GPIO lock key of LCKR
#define GPIO_LCKR_LCKK (1u << 16)
// GPIO modes of MODER (2 bits a pin)
#define GPIO_MODER_INPUT 0u
#define GPIO_MODER_OUTPUT 1u
#define GPIO_MODER_ALTERNATE 2u
#define GPIO_MODER_ANALOG 3u
// GPIO pull field of PUPDR (2 bits a pin) and speed field of OSPEEDR
#define GPIO_PUPDR_NONE 0u
#define GPIO_PUPDR_UP 1u
#define GPIO_PUPDR_DOWN 2u
#define GPIO_OSPEEDR_LOW 0u
#define GPIO_OSPEEDR_MEDIUM 1u
#define GPIO_OSPEEDR_HIGH 3u

// DMA (channel n: flags at 4 * (n - 1))
#define DMA_ISR_GIF1 (1u << 0)
#define DMA_ISR_TCIF1 (1u << 1)
#define DMA_ISR_HTIF1 (1u << 2)
#define DMA_ISR_TEIF1 (1u << 3)
#define DMA_ISR_GIF3 (1u << 8)
#define DMA_ISR_TCIF3 (1u << 9)
#define DMA_ISR_HTIF3 (1u << 10)
#define DMA_ISR_TEIF3 (1u << 11)
#define DMA_IFCR_CGIF1 (1u << 0)
#define DMA_IFCR_CTCIF1 (1u << 1)
#define DMA_IFCR_CHTIF1 (1u << 2)
#define DMA_IFCR_CTEIF1 (1u << 3)
#define DMA_IFCR_CGIF3 (1u << 8)
#define DMA_IFCR_CTCIF3 (1u << 9)
#define DMA_IFCR_CHTIF3 (1u << 10)
#define DMA_IFCR_CTEIF3 (1u << 11)
#define DMA_CCR_EN (1u << 0)
#define DMA_CCR_TCIE (1u << 1)
#define DMA_CCR_HTIE (1u << 2)
#define DMA_CCR_TEIE (1u << 3)
#define DMA_CCR_DIR (1u << 4)
#define DMA_CCR_CIRC (1u << 5)
#define DMA_CCR_PINC (1u << 6)
#define DMA_CCR_MINC (1u << 7)
#define DMA_CCR_PSIZE_Pos 8u
#define DMA_CCR_PSIZE (3u << 8)
#define DMA_CCR_PSIZE_0 (1u << 8)
#define DMA_CCR_MSIZE_Pos 10u
#define DMA_CCR_MSIZE (3u << 10)
#define DMA_CCR_MSIZE_0 (1u << 10)
#define DMA_CCR_PL_Pos 12u
#define DMA_CCR_PL (3u << 12)
#define DMA_CCR_PL_0 (1u << 12)
#define DMA_CCR_PL_1 (2u << 12)
#define DMA_CCR_MSIZE_1 (2u << 10)
#define DMA_CCR_PSIZE_1 (2u << 8)
#define DMA_CCR_MEM2MEM (1u << 14)

// DAC
#define DAC_CR_EN1 (1u << 0)
#define DAC_CR_BOFF1 (1u << 1)
#define DAC_CR_TEN1 (1u << 2)
#define DAC_CR_TSEL1_Pos 3u
#define DAC_CR_TSEL1 (7u << 3)
#define DAC_CR_TSEL1_0 (1u << 3)
#define DAC_CR_WAVE1_Pos 6u
#define DAC_CR_MAMP1_Pos 8u
#define DAC_CR_WAVE1 (3u << 6)
#define DAC_CR_MAMP1 (0xFu << 8)
#define DAC_CR_DMAEN1 (1u << 12)
#define DAC_CR_DMAUDRIE1 (1u << 13)
#define DAC_CR_CH2 (0xFFFFu << 16) // every channel-2 field
#define DAC_CR_EN2 (1u << 16)
#define DAC_CR_BOFF2 (1u << 17)
#define DAC_CR_TEN2 (1u << 18)
#define DAC_CR_TSEL2_Pos 19u
#define DAC_CR_TSEL2 (7u << 19)
#define DAC_CR_DMAEN2 (1u << 28)
#define DAC_CR_DMAUDRIE2 (1u << 29)
#define DAC_SWTRIGR_SWTRIG2 (1u << 1)
#define DAC_SR_DMAUDR2 (1u << 29)
#define DAC_SWTRIGR_SWTRIG1 (1u << 0)
#define DAC_DHR12R1_DACC1DHR 0xFFFu
#define DAC_DOR1_DACC1DOR 0xFFFu
#define DAC_SR_DMAUDR1 (1u << 13)

// SPI
#define SPI_CR1_CPHA (1u << 0)
#define SPI_CR1_CPOL (1u << 1)
#define SPI_CR1_MSTR (1u << 2)
#define SPI_CR1_BR_Pos 3u
#define SPI_CR1_BR (7u << 3)
#define SPI_CR1_BR_0 (1u << 3)
#define SPI_CR1_BR_1 (2u << 3)
#define SPI_CR1_BR_2 (4u << 3)
#define SPI_CR1_SPE (1u << 6)
#define SPI_CR1_LSBFIRST (1u << 7)
#define SPI_CR1_SSI (1u << 8)
#define SPI_CR1_SSM (1u << 9)
#define SPI_CR1_RXONLY (1u << 10)
#define SPI_CR1_CRCL (1u << 11)
#define SPI_CR1_CRCNEXT (1u << 12)
#define SPI_CR1_CRCEN (1u << 13)
#define SPI_CR1_BIDIOE (1u << 14)
#define SPI_CR1_BIDIMODE (1u << 15)
#define SPI_CR2_RXDMAEN (1u << 0)
#define SPI_CR2_TXDMAEN (1u << 1)
#define SPI_CR2_SSOE (1u << 2)
#define SPI_CR2_NSSP (1u << 3)
#define SPI_CR2_FRF (1u << 4)
#define SPI_CR2_ERRIE (1u << 5)
#define SPI_CR2_RXNEIE (1u << 6)
#define SPI_CR2_TXEIE (1u << 7)
#define SPI_CR2_DS_Pos 8u
#define SPI_CR2_DS (0xFu << 8)
#define SPI_CR2_DS_0 (1u << 8)
#define SPI_CR2_DS_1 (2u << 8)
#define SPI_CR2_DS_2 (4u << 8)
#define SPI_CR2_DS_3 (8u << 8)
#define SPI_CR2_FRXTH (1u << 12)
#define SPI_CR2_LDMARX (1u << 13)
#define SPI_CR2_LDMATX (1u << 14)
#define SPI_SR_RXNE (1u << 0)
#define SPI_SR_TXE (1u << 1)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_BSY (1u << 7)
#define SPI_SR_FRLVL_Pos 9u
#define SPI_SR_FRLVL (3u << 9)
#define SPI_SR_FRLVL_0 (1u << 9)
#define SPI_SR_FRLVL_1 (2u << 9)
#define SPI_SR_FTLVL_Pos 11u
#define SPI_SR_FTLVL (3u << 11)
#define SPI_SR_FTLVL_0 (1u << 11)
#define SPI_SR_FTLVL_1 (2u << 11)
#define SPI_I2SCFGR_I2SMOD (1u << 11)

// TIM
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_UDIS (1u << 1)
#define TIM_CR1_URS (1u << 2)
#define TIM_CR1_OPM (1u << 3)
#define TIM_CR1_DIR (1u << 4)
#define TIM_CR1_CMS (3u << 5)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR1_CKD (3u << 8)
#define TIM_CR1_UIFREMAP (1u << 11)
#define TIM_CR2_MMS_Pos 4u
#define TIM_CR2_MMS (7u << 4)
#define TIM_CR2_MMS_0 (1u << 4)
#define TIM_CR2_MMS_1 (2u << 4)
#define TIM_SMCR_SMS (7u << 0)
#define TIM_SMCR_OCCS (1u << 3)
#define TIM_SMCR_TS (7u << 4)
#define TIM_SMCR_MSM (1u << 7)
#define TIM_SMCR_ETF (0xFu << 8)
#define TIM_SMCR_ETPS (3u << 12)
#define TIM_SMCR_ECE (1u << 14)
#define TIM_SMCR_ETP (1u << 15)
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_DIER_CC2IE (1u << 2)
#define TIM_DIER_CC3IE (1u << 3)
#define TIM_DIER_CC4IE (1u << 4)
#define TIM_DIER_UDE (1u << 8)
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CC1IF (1u << 1)
#define TIM_SR_CC2IF (1u << 2)
#define TIM_SR_CC3IF (1u << 3)
#define TIM_SR_CC4IF (1u << 4)
#define TIM_EGR_UG (1u << 0)
#define TIM_EGR_CC1G (1u << 1)
#define TIM_EGR_TG (1u << 6)
#define TIM_CCMR1_CC1S (3u << 0)
#define TIM_CCMR1_OC1FE (1u << 2)
#define TIM_CCMR1_OC1PE (1u << 3)
#define TIM_CCMR1_OC1M (7u << 4)
#define TIM_CCMR1_OC1CE (1u << 7)
#define TIM_CCMR1_OC1M_Pos 4u
#define TIM_CCMR1_OC2PE (1u << 11)
#define TIM_CCMR1_OC2M_Pos 12u
#define TIM_CCMR2_CC3S (3u << 0)
#define TIM_CCMR2_OC3FE (1u << 2)
#define TIM_CCMR2_OC3PE (1u << 3)
#define TIM_CCMR2_OC3M_Pos 4u
#define TIM_CCMR2_OC3M (7u << 4)
#define TIM_CCMR2_OC3CE (1u << 7)
#define TIM_CCMR2_OC4M_Pos 12u
#define TIM_CCER_CC1E (1u << 0)
#define TIM_CCER_CC1P (1u << 1)
#define TIM_CCER_CC1NE (1u << 2)
#define TIM_CCER_CC1NP (1u << 3)
#define TIM_CCER_CC3E (1u << 8)
#define TIM_CCER_CC3P (1u << 9)
#define TIM_CCER_CC3NP (1u << 11)
#define TIM_CCER_CC2E (1u << 4)
#define TIM_CCER_CC2P (1u << 5)
#define TIM_CCER_CC4E (1u << 12)
#define TIM_CCER_CC4P (1u << 13)
#define TIM_BDTR_DTG (0xFFu << 0)
#define TIM_BDTR_LOCK (3u << 8)
#define TIM_BDTR_OSSI (1u << 10)
#define TIM_BDTR_OSSR (1u << 11)
#define TIM_BDTR_BKE (1u << 12)
#define TIM_BDTR_BKP (1u << 13)
#define TIM_BDTR_AOE (1u << 14)
#define TIM_BDTR_MOE (1u << 15)

// USART
#define USART_CR1_UE (1u << 0)
#define USART_CR1_UESM (1u << 1)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_IDLEIE (1u << 4)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_TXEIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_M0 (1u << 12)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR1_M1 (1u << 28)
#define USART_CR2_STOP_Pos 12u
#define USART_CR2_STOP (3u << 12)
#define USART_CR2_MSBFIRST (1u << 19)
#define USART_CR3_DMAT (1u << 7)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE (1u << 7)
#define USART_ISR_TEACK (1u << 21)
#define USART_ICR_TCCF (1u << 6)

// SysTick
#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFu

// SCB
#define SCB_ICSR_VECTACTIVE_Msk 0x1FFu
#define SCB_ICSR_VECTPENDING_Pos 12u
#define SCB_ICSR_VECTPENDING_Msk (0x1FFu << 12)
#define SCB_ICSR_ISRPENDING_Msk (1u << 22)
#define SCB_ICSR_PENDSTCLR_Msk (1u << 25)
#define SCB_ICSR_PENDSTSET_Msk (1u << 26)
#define SCB_ICSR_PENDSVCLR_Msk (1u << 27)
#define SCB_ICSR_PENDSVSET_Msk (1u << 28)
#define SCB_ICSR_NMIPENDSET_Msk (1u << 31)
#define SCB_AIRCR_VECTKEY_Pos 16u
#define SCB_AIRCR_VECTCLRACTIVE_Msk (1u << 1)
#define SCB_AIRCR_SYSRESETREQ_Msk (1u << 2)
#define SCB_SCR_SLEEPONEXIT_Msk (1u << 1)
#define SCB_SCR_SLEEPDEEP_Msk (1u << 2)
#define SCB_SCR_SEVONPEND_Msk (1u << 4)
