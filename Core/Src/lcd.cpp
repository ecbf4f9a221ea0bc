// Panel driver: command and data bytes over SPI1, reset, orientation, address window, full fill.
#include "lcd.h"

#include "spi.h"

_lcd_dev lcddev;

namespace {

// Every byte queued under one data/command level must be on the panel before the line changes:
// wait for an empty transmit queue and an idle bus.
void LCD_WaitIdle(void) {
    while (LL_SPI_GetTxFIFOLevel(SPI1) != LL_SPI_TX_FIFO_EMPTY) {
    }
    while (LL_SPI_IsActiveFlag_BSY(SPI1)) {
    }
}

// The per-byte helpers are forced inline: on the Cortex-M0 a call and its return cost more than the
// byte's own work, and every pixel passes here.
#define LCD_INLINE inline __attribute__((always_inline))

// The level the line is driven to now, read back from the port's output register (no RAM access on
// the per-byte path).
LCD_INLINE bool LCD_DC_Is_Data(void) {
    return (GPIOA->ODR & (1u << LCD_RS)) != 0;
}

LCD_INLINE void LCD_Command_Mode(void) {
    if (LCD_DC_Is_Data()) LCD_WaitIdle();
    LCD_RS_CLR;
}

LCD_INLINE void LCD_Data_Mode(void) {
    if (!LCD_DC_Is_Data()) LCD_WaitIdle();
    LCD_RS_SET;
}

// LL_SPI_IsActiveFlag_TXE, read here directly so that it is inline wherever the driver waits.
LCD_INLINE void LCD_WaitTxe(void) {
    while ((SPI1->SR & SPI_SR_TXE) == 0u) {
    }
}

} // namespace

void LCD_WR_REG(uint8_t data) {
    LCD_Command_Mode();
    LCD_WaitTxe();
    LL_SPI_TransmitData8(SPI1, data);
}

void LCD_WR_DATA(uint8_t data) {
    LCD_Data_Mode();
    LCD_WaitTxe();
    LL_SPI_TransmitData8(SPI1, data);
}

void LCD_WriteReg(uint8_t LCD_Reg, uint16_t LCD_RegValue) {
    LCD_WR_REG(LCD_Reg);
    LCD_WR_DATA(static_cast<uint8_t>(LCD_RegValue));
}

void LCD_WriteRAM_Prepare(void) {
    LCD_WR_REG(static_cast<uint8_t>(lcddev.wramcmd));
}

namespace {

// One pixel: one wait, then both bytes: with at most two bytes queued when TXE is set, both fit.
LCD_INLINE void LCD_Pixel(uint8_t hi, uint8_t lo) {
    LCD_Data_Mode();
    LCD_WaitTxe();
    LL_SPI_TransmitData8(SPI1, hi);
    LL_SPI_TransmitData8(SPI1, lo);
}

} // namespace

void Lcd_WriteData_16Bit(uint16_t Data) {
    LCD_Pixel(static_cast<uint8_t>(Data >> 8), static_cast<uint8_t>(Data));
}

// Exactly Lcd_WriteData_16Bit per bit, in a loop of its own: at 24 MHz a pixel's two bytes take 32
// processor cycles on the wire, and a call per pixel would leave the transmit queue empty between
// pixels. The colours are kept with their bytes swapped, so that one register per pixel stores both
// bytes, high byte first. Compiled at -O2: at -Os the compiler keeps the colours and the bits on the
// stack, about 38 cycles a pixel; here they stay in registers, about 27 (on the chip's Cortex-M0).
__attribute__((optimize("O2"))) void LCD_WriteBitmap(const uint8_t* msk, uint32_t bytes, uint16_t fc,
                                                     uint16_t bc) {
    const uint32_t fs = static_cast<uint32_t>(fc >> 8) | static_cast<uint32_t>((fc & 0xFFu) << 8);
    const uint32_t bs = static_cast<uint32_t>(bc >> 8) | static_cast<uint32_t>((bc & 0xFFu) << 8);
    for (const uint8_t* end = msk + bytes; msk != end; msk++) {
        // The byte's bits from 0x80 down, then a marker bit: the byte is done when only it is shifted out.
        uint32_t bits = (static_cast<uint32_t>(*msk) << 24) | 0x00800000u;
        for (;;) {
            const bool ink = static_cast<int32_t>(bits) < 0;
            bits <<= 1;
            if (bits == 0) break;
            if (__builtin_expect(!LCD_DC_Is_Data(), 0)) LCD_WaitIdle();
            LCD_RS_SET;
            LCD_WaitTxe();
            uint32_t c = ink ? fs : bs;
            LL_SPI_TransmitData8(SPI1, static_cast<uint8_t>(c));
            c >>= 8;
            LL_SPI_TransmitData8(SPI1, static_cast<uint8_t>(c));
        }
    }
}

void LCD_SetWindows(uint16_t xStar, uint16_t yStar, uint16_t xEnd, uint16_t yEnd) {
    const uint16_t x1 = static_cast<uint16_t>(xStar + lcddev.xoffset);
    const uint16_t x2 = static_cast<uint16_t>(xEnd + lcddev.xoffset);
    const uint16_t y1 = static_cast<uint16_t>(yStar + lcddev.yoffset);
    const uint16_t y2 = static_cast<uint16_t>(yEnd + lcddev.yoffset);
    LCD_WR_REG(static_cast<uint8_t>(lcddev.setxcmd));
    LCD_WR_DATA(static_cast<uint8_t>(x1 >> 8));
    LCD_WR_DATA(static_cast<uint8_t>(x1));
    LCD_WR_DATA(static_cast<uint8_t>(x2 >> 8));
    LCD_WR_DATA(static_cast<uint8_t>(x2));
    LCD_WR_REG(static_cast<uint8_t>(lcddev.setycmd));
    LCD_WR_DATA(static_cast<uint8_t>(y1 >> 8));
    LCD_WR_DATA(static_cast<uint8_t>(y1));
    LCD_WR_DATA(static_cast<uint8_t>(y2 >> 8));
    LCD_WR_DATA(static_cast<uint8_t>(y2));
    LCD_WriteRAM_Prepare();
}

void LCD_direction(uint8_t direction) {
    lcddev.setxcmd = 0x2A;
    lcddev.setycmd = 0x2B;
    lcddev.wramcmd = 0x2C;
    // Memory access control per orientation: row order (0x80), column order (0x40), exchange (0x20).
    // In orientations 2 and 3 the visible lines lie 80 addresses into the controller's 320.
    static constexpr struct {
        uint8_t madctl, xoffset, yoffset;
    } orient[4] = {{0x00, 0, 0}, {0x60, 0, 0}, {0xC0, 0, 80}, {0xA0, 80, 0}};
    if (direction > 3) return;
    lcddev.width = LCD_W;
    lcddev.height = LCD_H;
    lcddev.xoffset = orient[direction].xoffset;
    lcddev.yoffset = orient[direction].yoffset;
    LCD_WriteReg(0x36, orient[direction].madctl);
}

void LCD_Clear(uint16_t Color) {
    LCD_SetWindows(0, 0, static_cast<uint16_t>(lcddev.width - 1), static_cast<uint16_t>(lcddev.height - 1));
    LCD_Data_Mode();
    const uint8_t hi = static_cast<uint8_t>(Color >> 8), lo = static_cast<uint8_t>(Color);
    for (uint32_t i = 0; i < static_cast<uint32_t>(LCD_H) * LCD_W; i++) {
        LCD_WaitTxe();
        LL_SPI_TransmitData8(SPI1, hi);
        LCD_WaitTxe();
        LL_SPI_TransmitData8(SPI1, lo);
    }
}

namespace {

// The controller's set-up: command, then its parameter bytes.
struct LcdInitCommand {
    uint8_t cmd;
    uint8_t count;
    uint8_t data[14];
};

constexpr LcdInitCommand lcd_init_sequence[] = {
    {0x36, 1, {0x00}},                         // memory data access control
    {0x3A, 1, {0x05}},                         // 16 bits per pixel
    {0xB2, 5, {0x0C, 0x0C, 0x00, 0x33, 0x33}}, // porch setting
    {0xB7, 1, {0x35}},                         // gate control
    {0xBB, 1, {0x19}},                         // VCOM
    {0xC0, 1, {0x2C}},                         // LCM control
    {0xC2, 1, {0x01}},                         // VDV and VRH command enable
    {0xC3, 1, {0x12}},                         // VRH
    {0xC4, 1, {0x20}},                         // VDV
    {0xC6, 1, {0x0F}},                         // frame rate in normal mode
    {0xD0, 2, {0xA4, 0xA1}},                   // power control 1
    {0xE0, 14, {0xD0, 0x04, 0x0D, 0x11, 0x13, 0x2B, 0x3F, 0x54, 0x4C, 0x18, 0x0D, 0x0B, 0x1F, 0x23}},
    {0xE1, 14, {0xD0, 0x04, 0x0C, 0x11, 0x13, 0x2C, 0x3F, 0x44, 0x51, 0x2F, 0x1F, 0x1F, 0x20, 0x23}},
    {0x21, 0, {}}, // display inversion on
    {0x11, 0, {}}, // sleep out
    {0x29, 0, {}}, // display on
};

} // namespace

void LCD_Init(void) {
    LCD_RST_CLR;
    HAL_Delay(200);
    LCD_RST_SET;
    HAL_Delay(200);
    for (const LcdInitCommand& c : lcd_init_sequence) {
        LCD_WR_REG(c.cmd);
        for (uint8_t i = 0; i < c.count; i++)
            LCD_WR_DATA(c.data[i]);
    }
    LCD_direction(USE_HORIZONTAL);
    LCD_Clear(BLACK);
}
