// Start-up and main loop of the signal generator.
#include "main.h"

#include "button.h"
#include "dac.h"
#include "dma.h"
#include "generator_settings.h"
#include "gpio.h"
#include "keys.h"
#include "lcd.h"
#include "screens.h"
#include "spi.h"
#include "tim.h"
#include "wave.h"

int main(void) {
    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_DMA_Init(); // before the DAC: its set-up initialises the DMA channel
    MX_SPI1_Init();
    MX_TIM3_Init();
    MX_DAC_Init();
    MX_TIM2_Init();
    MX_TIM17_Init();

    HAL_TIM_Base_Start_IT(&htim17); // the 20 ms key scan runs from here on

    MX_TIM2_SET_Frequency(frequency2);
    HAL_TIM_PWM_Start(&htim2, TIM_CHANNEL_3);
    HAL_DAC_Start(&hdac, DAC_CHANNEL_1);

    LCD_Init();
    LCD_direction(0);
    LCD_Clear(0xFFFF);

    Keys_Register();

    MX_TIM2_SET_Duty(duty);

    // The key scan is live and key actions refill the buffer with the shared Idx: keep them out
    // until the first fill is complete.
    HAL_NVIC_DisableIRQ(TIM17_IRQn);
    Wave_Buffer_Fill();
    HAL_NVIC_EnableIRQ(TIM17_IRQn);

    HAL_TIM_Base_Start(&htim3);
    HAL_DAC_Start_DMA(&hdac, DAC_CHANNEL_1, reinterpret_cast<uint32_t*>(DualSine12bit), WAVE_SAMPLES,
                      DAC_ALIGN_12B_R);

    while (1) {
        if (flag_flash == 1) {
            flag_flash = 0;
            LCD_Clear(0xFFFF);
        }
        if (mune_1 == 0) {
            Show_DDS_Screen();
        } else if (mune_1 == 1) {
            Show_PWM_Screen();
        }
        __NOP(); // one instruction on the chip; lets the host see a pass that drew nothing
    }
}

// 48 MHz from the internal 48 MHz oscillator, no PLL, bus dividers 1, one flash wait state.
void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI48;
    RCC_OscInitStruct.HSI48State = RCC_HSI48_ON;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
        Error_Handler();
    }
    RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI48;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
        Error_Handler();
    }
}

// Every timer update interrupt ends here; only TIM17's drives the key scan.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM17) {
        Button_Process();
    }
}

// The fatal stop: interrupts masked, the processor spins until a reset.
void Error_Handler(void) {
    __disable_irq();
    while (1) {
        __NOP();
    }
}
