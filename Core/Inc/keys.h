// The five keys: level readers, actions and their registration with the button engine.
#pragma once
#include <cstdint>

#include "button.h"

#define KEY_ON 1 // a pressed key reads high

extern Button_t Button_MENU1;
extern Button_t Button_MENU2;
extern Button_t Button_R;
extern Button_t Button_EN;
extern Button_t Button_L;

uint8_t Read_Button_MENU1_Level(void);
uint8_t Read_Button_MENU2_Level(void);
uint8_t Read_Button_R_Level(void);
uint8_t Read_Button_EN_Level(void);
uint8_t Read_Button_L_Level(void);

void Button_MENU1_Dowm_CallBack(void* btn);
void Button_MENU2_Dowm_CallBack(void* btn);
void Button_R_Dowm_CallBack(void* btn);
void Button_R_LONG_CallBack(void* btn);
void Button_EN_Dowm_CallBack(void* btn);
void Button_L_Dowm_CallBack(void* btn);
void Button_L_LONG_CallBack(void* btn);

// Registers the five keys in the order MENU1, MENU2, R, EN, L with their actions on a short and a
// long press.
void Keys_Register(void);
