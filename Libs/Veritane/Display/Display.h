// The drawing surface of the front panel: a 1-bit frame buffer for the 128 x 64 OLED in the
// controller's page layout, the primitives the page view draws with (pixels, lines, rectangles,
// circles, XBM bitmaps, proportional bitmap fonts fed with UTF-8) and an update step that hands only
// the changed 16 x 8 tiles to the OLED driver's flush callback. It knows nothing of I2C or pages.
#pragma once

#include <cstddef>
#include <cstdint>

#define DISPLAY_WIDTH 128
#define DISPLAY_HEIGHT 64
#define DISPLAY_BUFFER_SIZE 1024
#define DISPLAY_TILE_COUNT 64
#define DISPLAY_TEXT_SIZE 2048

#define DISPLAY_COLOR_WHITE 0
#define DISPLAY_COLOR_BLACK 1
#define DISPLAY_COLOR_INVERSE 2

#define DISPLAY_ALIGN_LEFT 0
#define DISPLAY_ALIGN_RIGHT 1
#define DISPLAY_ALIGN_CENTER 2
#define DISPLAY_ALIGN_CENTER_BOTH 3

// Returns 0 when the controller took the update; any other value is handed back by Display_Update.
typedef int32_t (*Display_FlushCallback)(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* userData);

struct Display
{
  uint16_t width;
  uint16_t height;
  // Byte x + width * (y / 8), bit y % 8 (bit 0 the top row of the page).
  uint8_t frameBuffer[DISPLAY_BUFFER_SIZE];
  // The frame buffer as the flush callback last accepted it.
  uint8_t shadowBuffer[DISPLAY_BUFFER_SIZE];
  int32_t updateCount;
  char textBuffer[DISPLAY_TEXT_SIZE];
  Display_FlushCallback flush;
  void* userData;
};

// Font data: width, height (= line height), first code, code count, then per code {offset high,
// offset low, byte count, advance}, offset 0xFFFF for a code without a glyph, then the glyphs
// column by column, ceil(height / 8) bytes per column, top byte first.
extern const uint8_t Monospaced_plain_8[2715];

// Construction. Only 128 x 64 is supported: -2 for any other size, -1 when no memory.
int32_t Display_Initialize(uint16_t width, uint16_t height, Display_FlushCallback flush, void* userData, Display** display);
void Display_Dispose(Display* display);

// Drawing. Colour 0 lights, 1 darkens, 2 inverts; anything else draws nothing. Everything clips.
void Display_Clear(Display* display);
void Display_SetPixel(Display* display, int16_t x, int16_t y, uint8_t color);
void Display_DrawHorizontalLine(Display* display, int16_t x, int16_t y, int16_t length, uint8_t color);
void Display_DrawVerticalLine(Display* display, int16_t x, int16_t y, int16_t length, uint8_t color);
void Display_DrawLine(Display* display, int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint8_t color);
void Display_DrawRect(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t color);
void Display_FillRect(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t color);
void Display_DrawCircle(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t color);
void Display_FillCircle(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t color);
// Quadrant bits: 1 upper right, 2 upper left, 4 lower left, 8 lower right.
void Display_DrawCircleQuads(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t quads, uint8_t color);
void Display_DrawProgressBar(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t progress, uint8_t color);
// Rows of ceil(width / 8) bytes, least significant bit leftmost; only set bits are drawn.
void Display_DrawXbm(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, const uint8_t* bitmap, uint8_t color);

// Fonts. Fonts from outside (bundles) must pass Display_FontCheck before anything draws with them:
// the drawing calls trust the offsets and counts of the font's table.
// 0 when every glyph of the table lies within size bytes; -1 no data, -2 shorter than the header,
// -3 height 0, -4 table past the end, -5 a glyph past the end.
int32_t Display_FontCheck(const uint8_t* fontData, size_t size);

// Text. The conversion keeps ASCII, maps UTF-8 for U+00A0..U+00FF to Latin-1 and the euro sign to
// 128 and drops everything else; it carries one byte of state across calls.
uint8_t Display_FontTableLookupFunction(uint8_t ch);
// The converted text in the record's text buffer; null for a text of 2048 bytes or more.
char* Display_UTF8ascii(Display* display, const char* text);
// Width of the widest line of already converted text (saturates at 65535).
uint16_t Display_GetStringWidth_Internal(const char* text, uint16_t length, const uint8_t* fontData);
uint16_t Display_GetStringWidth(Display* display, const char* text, const uint8_t* fontData);
void Display_DrawStringInternal(Display* display, int16_t x, int16_t y, const char* text, uint16_t length, uint16_t textWidth,
                                const uint8_t* fontData, uint8_t alignment, uint8_t color);
void Display_DrawString(Display* display, int16_t x, int16_t y, const char* text, const uint8_t* fontData, uint8_t alignment,
                        uint8_t color);
void Display_DrawStringMaxWidth(Display* display, int16_t x, int16_t y, uint16_t maxWidth, const char* text,
                                const uint8_t* fontData, uint8_t alignment, uint8_t color);

// Update. Sends the changed tiles (all of them while the count is 0..3, a multiple of 100, or when
// force is 1); 1 without calling the callback when nothing changed, else the callback's result.
int32_t Display_Update(Display* display, uint8_t force);
// The next four accepted updates send the whole screen.
void Display_Invalidate(Display* display);
