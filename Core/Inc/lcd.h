// Driver of the 240 x 240 TFT panel (ST7789-type controller) on SPI1, write-only.
#pragma once
#include <cstdint>
#include "main.h"

// Panel geometry and commands, filled by LCD_direction.
typedef struct {
    uint16_t width;
    uint16_t height;
    uint16_t id;
    uint8_t dir;
    uint16_t wramcmd;
    uint16_t setxcmd;
    uint16_t setycmd;
    uint8_t xoffset;
    uint8_t yoffset;
} _lcd_dev;

extern _lcd_dev lcddev;

#define LCD_W 240
#define LCD_H 240
#define USE_HORIZONTAL 3 // the orientation LCD_Init leaves the panel in

// Control lines: single stores to the port's set and reset registers.
#define LCD_RS 15 // PA15, data/command: high data, low command
#define LCD_RST 4 // PB4, reset: low holds the panel in reset
#define LCD_RS_SET (GPIOA->BSRR = 1u << LCD_RS)
#define LCD_RS_CLR (GPIOA->BRR = 1u << LCD_RS)
#define LCD_RST_SET (GPIOB->BSRR = 1u << LCD_RST)
#define LCD_RST_CLR (GPIOB->BRR = 1u << LCD_RST)

// RGB565 colours.
#define WHITE 0xFFFF
#define BLACK 0x0000
#define BLUE 0x001F
#define BRED 0xF81F
#define GRED 0xFFE0
#define GBLUE 0x07FF
#define RED 0xF800
#define MAGENTA 0xF81F
#define GREEN 0x07E0
#define CYAN 0x7FFF
#define YELLOW 0xFFE0
#define BROWN 0xBC40
#define BRRED 0xFC07
#define GRAY 0x8430
#define GRAY0 0xEF7D
#define GRAY1 0x8410
#define GRAY2 0x4208
#define GRID 0x738E
#define DARKBLUE 0x01CF
#define LIGHTBLUE 0x7D7C
#define GRAYBLUE 0x5458
#define LIGHTGREEN 0x841F
#define LIGHTGRAY 0xEF5B
#define LGRAY 0xC618
#define LGRAYBLUE 0xA651
#define LBBLUE 0x2B12

void LCD_WR_REG(uint8_t data);
void LCD_WR_DATA(uint8_t data);
void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue);
void LCD_WriteRAM_Prepare(void);
void Lcd_WriteData_16Bit(uint16_t Data);
// A 1-bit bitmap of `bytes` bytes, each byte's bits from 0x80 down to 0x01: one Lcd_WriteData_16Bit
// per bit, fc for a set bit and bc for a clear one.
void LCD_WriteBitmap(const uint8_t* msk, uint32_t bytes, uint16_t fc, uint16_t bc);
void LCD_SetWindows(uint16_t xStar, uint16_t yStar, uint16_t xEnd, uint16_t yEnd);
void LCD_direction(uint8_t direction);
void LCD_Clear(uint16_t Color);
void LCD_Init(void);
