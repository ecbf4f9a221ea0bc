// Key actions: switch screens, select fields, and step the selected value up or down.
#include "keys.h"

#include "dac.h"
#include "generator_settings.h"
#include "main.h"
#include "tim.h"
#include "wave.h"

Button_t Button_MENU1;
Button_t Button_MENU2;
Button_t Button_R;
Button_t Button_EN;
Button_t Button_L;

// The increase key is wired to PF1, named KEY_L_Pin, and the decrease key to PC15, named KEY_R_Pin.
uint8_t Read_Button_MENU1_Level(void) {
    return HAL_GPIO_ReadPin(KEY_MENU1_GPIO_Port, KEY_MENU1_Pin);
}
uint8_t Read_Button_MENU2_Level(void) {
    return HAL_GPIO_ReadPin(KEY_MENU2_GPIO_Port, KEY_MENU2_Pin);
}
uint8_t Read_Button_R_Level(void) {
    return HAL_GPIO_ReadPin(KEY_L_GPIO_Port, KEY_L_Pin);
}
uint8_t Read_Button_EN_Level(void) {
    return HAL_GPIO_ReadPin(KEY_EN_GPIO_Port, KEY_EN_Pin);
}
uint8_t Read_Button_L_Level(void) {
    return HAL_GPIO_ReadPin(KEY_R_GPIO_Port, KEY_R_Pin);
}

void Button_MENU1_Dowm_CallBack(void* btn) {
    (void)btn;
    if (mune_1 == 0) {
        mune_1 = 1;
    } else if (mune_1 == 1) {
        mune_1 = 0;
    }
    set_index = 0;
    flag_flash = 1;
}

void Button_MENU2_Dowm_CallBack(void* btn) {
    (void)btn;
    const uint8_t next = static_cast<uint8_t>(set_index + 1);
    set_index = mune_1 == 0 ? (next & 0x03) : (next & 0x01);
}

void Button_EN_Dowm_CallBack(void* btn) {
    (void)btn;
}

namespace {

enum KeyStep : uint8_t { UP_SHORT, UP_LONG, DOWN_SHORT, DOWN_LONG };

// Voltages: the float is widened, the double 0.1 added, and the sum rounded back to float.
float Volts_Step(float v, bool up) {
    return static_cast<float>(static_cast<double>(v) + (up ? 0.1 : -0.1));
}

void DDS_Step(KeyStep step) {
    const bool up = step == UP_SHORT || step == UP_LONG;
    switch (set_index) {
    case 0:
        Wave_type = up ? static_cast<int8_t>((Wave_type + 1) % 5)
                       : static_cast<int8_t>(Wave_type == 0 ? 4 : Wave_type - 1);
        break;
    case 1: {
        uint32_t f = frequency1;
        switch (step) {
        case UP_SHORT:
            f = f + 1 > 9999 ? 10000 : f + 1;
            break;
        case UP_LONG:
            f = f + 10 > 9999 ? 10000 : f + 10;
            break;
        case DOWN_SHORT:
            f = f > 1 ? f - 1 : 1;
            break;
        case DOWN_LONG:
            f = f < 20 ? 10 : f - 10;
            break;
        }
        frequency1 = f;
        MX_TIM3_SET_Frequency(frequency1);
        break;
    }
    case 2: {
        float a = Volts_Step(amplitude, up);
        if (up && a >= 6.0f) a = 6.0f;
        if (!up && a <= 0.0f) a = 0.1f;
        amplitude = a;
        break;
    }
    case 3: {
        float e = Volts_Step(excursion, up);
        if (up && e >= 3.0f) e = 3.0f;
        if (!up && e <= -3.0f) e = -3.0f;
        excursion = e;
        break;
    }
    default:
        break;
    }
    // Whatever the field, the buffer is rewritten in place; the running stream is left as it is.
    Wave_Buffer_Fill();
    HAL_DAC_Start_DMA(&hdac, DAC_CHANNEL_1, reinterpret_cast<uint32_t*>(DualSine12bit), WAVE_SAMPLES,
                      DAC_ALIGN_12B_R);
}

void PWM_Step(KeyStep step) {
    switch (set_index) {
    case 0: {
        uint32_t f = frequency2;
        switch (step) {
        case UP_SHORT:
            f = f + 1;
            break;
        case UP_LONG:
            f = f + 10;
            break;
        case DOWN_SHORT:
            f = f > 2 ? f - 1 : 1;
            break;
        case DOWN_LONG:
            f = f > 20 ? f - 10 : 1;
            break;
        }
        frequency2 = f;
        MX_TIM2_SET_Frequency(frequency2);
        HAL_TIM_PWM_Start(&htim2, TIM_CHANNEL_3);
        break;
    }
    case 1: {
        uint8_t d = duty;
        switch (step) {
        case UP_SHORT:
        case UP_LONG:
            d = d > 98 ? 99 : static_cast<uint8_t>(d + 1);
            break;
        case DOWN_SHORT:
            d = d > 2 ? static_cast<uint8_t>(d - 1) : 1;
            break;
        case DOWN_LONG:
            d = d > 20 ? static_cast<uint8_t>(d - 10) : 10;
            break;
        }
        duty = d;
        MX_TIM2_SET_Duty(duty);
        break;
    }
    default:
        break;
    }
}

void Key_Step(KeyStep step) {
    if (mune_1 == 0) {
        DDS_Step(step);
    } else {
        PWM_Step(step);
    }
}

} // namespace

void Button_R_Dowm_CallBack(void* btn) {
    (void)btn;
    Key_Step(UP_SHORT);
}

void Button_R_LONG_CallBack(void* btn) {
    (void)btn;
    Key_Step(UP_LONG);
}

void Button_L_Dowm_CallBack(void* btn) {
    (void)btn;
    Key_Step(DOWN_SHORT);
}

void Button_L_LONG_CallBack(void* btn) {
    (void)btn;
    Key_Step(DOWN_LONG);
}

void Keys_Register(void) {
    struct Key {
        const char* name;
        Button_t* record;
        uint8_t (*reader)(void);
        Button_CallBack on_press;
        Button_CallBack on_long;
    };
    static constexpr Key keys[5] = {
        {"Button_MENU1", &Button_MENU1, Read_Button_MENU1_Level, Button_MENU1_Dowm_CallBack,
         Button_MENU1_Dowm_CallBack},
        {"Button_MENU2", &Button_MENU2, Read_Button_MENU2_Level, Button_MENU2_Dowm_CallBack,
         Button_MENU2_Dowm_CallBack},
        {"Button_R", &Button_R, Read_Button_R_Level, Button_R_Dowm_CallBack, Button_R_LONG_CallBack},
        {"Button_EN", &Button_EN, Read_Button_EN_Level, Button_EN_Dowm_CallBack, Button_EN_Dowm_CallBack},
        {"Button_L", &Button_L, Read_Button_L_Level, Button_L_Dowm_CallBack, Button_L_LONG_CallBack},
    };
    for (const Key& k : keys) {
        Button_Create(k.name, k.record, k.reader, KEY_ON);
        Button_Attach(k.record, BUTTON_DOWM, k.on_press);
        Button_Attach(k.record, BUTTON_LONG, k.on_long);
    }
}
