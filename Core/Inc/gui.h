// Text drawing from the glyph tables: 16 x 32 ASCII cells and 32 x 32 Chinese cells.
#pragma once
#include <cstdint>

void GUI_DrawFont3216(uint16_t x, uint16_t y, uint16_t fc, uint16_t bc, const uint8_t* str);
void GUI_DrawFont3232(uint16_t x, uint16_t y, uint16_t fc, uint16_t bc, const uint8_t* str);
void show_string(int32_t x, int32_t y, const uint8_t* str, uint32_t length, uint16_t fc, uint16_t bc);
