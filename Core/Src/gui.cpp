// Glyph lookup and text drawing.
#include "gui.h"

#include "font.h"
#include "lcd.h"

namespace {

// Paints one cell of `width` x 32 pixels from its bitmap, row by row, ink in fc and the rest in bc.
// A cell that would not lie wholly on the panel is not drawn.
void GUI_DrawCell(uint16_t x, uint16_t y, uint16_t width, uint16_t fc, uint16_t bc, const unsigned char* msk,
                  uint32_t bytes) {
    if (static_cast<uint32_t>(x) + width > LCD_W || static_cast<uint32_t>(y) + 32u > LCD_H) return;
    LCD_SetWindows(x, y, static_cast<uint16_t>(x + width - 1), static_cast<uint16_t>(y + 31));
    // Every bit of every byte in order, one Lcd_WriteData_16Bit each: fc where it is set.
    LCD_WriteBitmap(msk, bytes, fc, bc);
}

} // namespace

void GUI_DrawFont3216(uint16_t x, uint16_t y, uint16_t fc, uint16_t bc, const uint8_t* str) {
    // Every record is visited; the keys are unique, so a character is drawn at most once.
    for (const typFNT_GB32_16& g : tfont3216) {
        if (g.Index[0] == str[0]) GUI_DrawCell(x, y, 16, fc, bc, g.Msk, sizeof g.Msk);
    }
}

void GUI_DrawFont3232(uint16_t x, uint16_t y, uint16_t fc, uint16_t bc, const uint8_t* str) {
    for (const typFNT_GB32_32& g : tfont3232) {
        // Compared byte by byte and abandoned at the first difference, so a byte that starts no key
        // is the only one read.
        if (g.Index[0] == str[0] && g.Index[1] == str[1] && g.Index[2] == str[2]) {
            GUI_DrawCell(x, y, 32, fc, bc, g.Msk, sizeof g.Msk);
        }
    }
}

void show_string(int32_t x, int32_t y, const uint8_t* str, uint32_t length, uint16_t fc, uint16_t bc) {
    // The byte counter is as wide as length, and a step never carries it past length, so any
    // length ends. The pen moves in unsigned arithmetic; only its low 16 bits reach the glyphs.
    uint32_t pen = static_cast<uint32_t>(x);
    const uint16_t row = static_cast<uint16_t>(y);
    uint32_t i = 0;
    while (i < length) {
        uint32_t step;
        if (*str >= 0x20 && *str <= 0x7E) {
            GUI_DrawFont3216(static_cast<uint16_t>(pen), row, fc, bc, str);
            pen += 16;
            step = 1;
        } else {
            GUI_DrawFont3232(static_cast<uint16_t>(pen), row, fc, bc, str);
            pen += 32;
            step = 3;
        }
        if (length - i <= step) break;
        str += step;
        i += step;
    }
}
