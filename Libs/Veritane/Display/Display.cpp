#include "Libs/Veritane/Display/Display.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <climits>
#include <cstring>
#include <utility>

static const char s_Tag[] = "Display";

// Last byte of 128 or above the conversion saw, 0 after an ASCII byte. Shared by every text on
// purpose: a sequence cut between two texts continues into the next one.
static uint8_t s_LASTCHAR = 0;

static const int32_t s_Width = DISPLAY_WIDTH;
static const int32_t s_Height = DISPLAY_HEIGHT;

struct _Display_Glyph
{
  uint8_t hasGlyph;
  uint16_t offset;
  uint8_t byteCount;
  uint8_t advance;
};

static inline void _Display_Combine(uint8_t* target, uint8_t bits, uint8_t color)
{
  if (color == DISPLAY_COLOR_WHITE)
    *target |= bits;
  else if (color == DISPLAY_COLOR_BLACK)
    *target &= (uint8_t)~bits;
  else if (color == DISPLAY_COLOR_INVERSE)
    *target ^= bits;
}

static void _Display_SetPixel(Display* display, int32_t x, int32_t y, uint8_t color)
{
  if (x < 0 || x >= s_Width || y < 0 || y >= s_Height)
    return;
  _Display_Combine(&display->frameBuffer[x + s_Width * (y / 8)], (uint8_t)(1u << (y & 7)), color);
}

static void _Display_HorizontalLine(Display* display, int32_t x, int32_t y, int32_t length, uint8_t color)
{
  if (y < 0 || y >= s_Height || color > DISPLAY_COLOR_INVERSE)
    return;
  if (x < 0)
  {
    length += x;
    x = 0;
  }
  if (x + length > s_Width)
    length = s_Width - x;
  if (length <= 0)
    return;
  uint8_t* bytes = &display->frameBuffer[x + s_Width * (y / 8)];
  uint8_t bit = (uint8_t)(1u << (y & 7));
  for (int32_t i = 0; i < length; i++)
    _Display_Combine(&bytes[i], bit, color);
}

static void _Display_VerticalLine(Display* display, int32_t x, int32_t y, int32_t length, uint8_t color)
{
  if (x < 0 || x >= s_Width || color > DISPLAY_COLOR_INVERSE)
    return;
  if (y < 0)
  {
    length += y;
    y = 0;
  }
  if (y + length > s_Height)
    length = s_Height - y;
  if (length <= 0)
    return;
  int32_t page = y / 8;
  int32_t first = y & 7;
  if (first != 0)
  {
    int32_t rows = 8 - first < length ? 8 - first : length;
    uint8_t mask = (uint8_t)(((1u << rows) - 1u) << first);
    _Display_Combine(&display->frameBuffer[x + s_Width * page], mask, color);
    length -= rows;
    page++;
  }
  while (length >= 8)
  {
    _Display_Combine(&display->frameBuffer[x + s_Width * page], 0xFF, color);
    length -= 8;
    page++;
  }
  if (length > 0)
    _Display_Combine(&display->frameBuffer[x + s_Width * page], (uint8_t)((1u << length) - 1u), color);
}

static void _Display_Line(Display* display, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t color)
{
  int32_t spanY = y1 > y0 ? y1 - y0 : y0 - y1;
  int32_t spanX = x1 > x0 ? x1 - x0 : x0 - x1;
  bool steep = spanY > spanX;
  if (steep)
  {
    std::swap(x0, y0);
    std::swap(x1, y1);
  }
  if (x1 < x0)
  {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  int32_t dx = x1 - x0;
  int32_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
  int32_t error = dx / 2;
  int32_t step = y0 < y1 ? 1 : -1;
  int32_t y = y0;
  for (int32_t x = x0; x <= x1; x++)
  {
    if (steep)
      _Display_SetPixel(display, y, x, color);
    else
      _Display_SetPixel(display, x, y, color);
    error -= dy;
    if (error < 0)
    {
      y += step;
      error += dx;
    }
  }
}

static void _Display_FillRect(Display* display, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t color)
{
  int32_t end = x + width;
  // Columns off the screen draw nothing; skipping them keeps a huge width from costing time.
  for (int32_t i = x < 0 ? 0 : x; i < end && i < s_Width; i++)
    _Display_VerticalLine(display, i, y, height, color);
}

static void _Display_FillCircle(Display* display, int32_t x0, int32_t y0, int32_t radius, uint8_t color)
{
  int32_t x = 0;
  int32_t y = radius;
  int32_t d = 1 - radius;
  do
  {
    x++;
    if (d < 0)
      d += 2 * x + 3;
    else
    {
      y--;
      d += 2 * x - 2 * y + 5;
    }
    _Display_HorizontalLine(display, x0 - x, y0 - y, 2 * x, color);
    _Display_HorizontalLine(display, x0 - x, y0 + y, 2 * x, color);
    _Display_HorizontalLine(display, x0 - y, y0 - x, 2 * y, color);
    _Display_HorizontalLine(display, x0 - y, y0 + x, 2 * y, color);
  } while (x < y);
  _Display_HorizontalLine(display, x0 - radius, y0, 2 * radius, color);
}

static void _Display_CircleQuads(Display* display, int32_t x0, int32_t y0, int32_t radius, uint8_t quads, uint8_t color)
{
  int32_t x = 0;
  int32_t y = radius;
  int32_t d = 1 - radius;
  while (x < y)
  {
    x++;
    if (d < 0)
      d += 2 * x + 3;
    else
    {
      y--;
      d += 2 * x - 2 * y + 5;
    }
    if (quads & 0x1)
    {
      _Display_SetPixel(display, x0 + x, y0 - y, color);
      _Display_SetPixel(display, x0 + y, y0 - x, color);
    }
    if (quads & 0x2)
    {
      _Display_SetPixel(display, x0 - y, y0 - x, color);
      _Display_SetPixel(display, x0 - x, y0 - y, color);
    }
    if (quads & 0x4)
    {
      _Display_SetPixel(display, x0 - y, y0 + x, color);
      _Display_SetPixel(display, x0 - x, y0 + y, color);
    }
    if (quads & 0x8)
    {
      _Display_SetPixel(display, x0 + x, y0 + y, color);
      _Display_SetPixel(display, x0 + y, y0 + x, color);
    }
  }
  if ((quads & 0x1) && (quads & 0x8))
    _Display_SetPixel(display, x0 + radius, y0, color);
  if ((quads & 0x4) && (quads & 0x8))
    _Display_SetPixel(display, x0, y0 + radius, color);
  if ((quads & 0x2) && (quads & 0x4))
    _Display_SetPixel(display, x0 - radius, y0, color);
  if ((quads & 0x1) && (quads & 0x2))
    _Display_SetPixel(display, x0, y0 - radius, color);
}

// 0 for a code the font does not cover: below its first code or past its table.
static int32_t _Display_ReadGlyph(const uint8_t* fontData, uint8_t code, _Display_Glyph* glyph)
{
  uint8_t first = fontData[2];
  uint8_t count = fontData[3];
  if (code < first || code - first >= count)
    return 0;
  const uint8_t* entry = fontData + 4 + 4 * (code - first);
  Memory_ParseUInt16(entry, &glyph->offset);
  glyph->hasGlyph = glyph->offset != 0xFFFF ? 1 : 0;
  glyph->byteCount = entry[2];
  glyph->advance = entry[3];
  return 1;
}

static uint32_t _Display_GlyphSize(const uint8_t* fontData, const _Display_Glyph* glyph)
{
  uint32_t rows = (fontData[1] + 7u) / 8u;
  return glyph->byteCount != 0 ? glyph->byteCount : glyph->advance * rows;
}

static void _Display_DrawGlyph(Display* display, int32_t x, int32_t y, const uint8_t* fontData, const _Display_Glyph* glyph,
                               uint8_t color)
{
  int32_t rows = (fontData[1] + 7) / 8;
  if (rows == 0)
    return;
  const uint8_t* bytes = fontData + 4 + 4 * fontData[3] + glyph->offset;
  int32_t size = (int32_t)_Display_GlyphSize(fontData, glyph);
  int32_t shift = ((y % 8) + 8) % 8;
  int32_t topPage = (y - shift) / 8;
  for (int32_t i = 0; i < size; i++)
  {
    int32_t column = x + i / rows;
    int32_t page = topPage + i % rows;
    if (column < 0 || column >= s_Width)
      continue;
    int32_t index = column + s_Width * page;
    if (index < 0 || index >= DISPLAY_BUFFER_SIZE)
      continue;
    _Display_Combine(&display->frameBuffer[index], (uint8_t)(bytes[i] << shift), color);
    if (index < DISPLAY_BUFFER_SIZE - s_Width)
      _Display_Combine(&display->frameBuffer[index + s_Width], (uint8_t)(bytes[i] >> (8 - shift)), color);
  }
}

static void _Display_DrawTextLine(Display* display, int32_t x, int32_t y, const char* text, uint16_t length, uint16_t textWidth,
                              const uint8_t* fontData, uint8_t alignment, uint8_t color)
{
  if (display == nullptr || text == nullptr || fontData == nullptr || color > DISPLAY_COLOR_INVERSE)
    return;
  int32_t height = fontData[1];
  int32_t startX = x;
  if (alignment == DISPLAY_ALIGN_RIGHT)
    startX = x - textWidth;
  else if (alignment == DISPLAY_ALIGN_CENTER)
    startX = x - textWidth / 2;
  else if (alignment == DISPLAY_ALIGN_CENTER_BOTH)
  {
    startX = x - textWidth / 2;
    y -= height / 2;
  }
  if (startX + textWidth < 0 || startX > s_Width || y + height < 0)
    return;
  // Wide enough to never wrap: a 16-bit cursor would bring characters far past the right edge
  // back onto the screen.
  int32_t cursor = 0;
  for (uint16_t j = 0; j < length; j++)
  {
    if (startX + cursor > s_Width)
      break;
    _Display_Glyph glyph = {};
    if (_Display_ReadGlyph(fontData, (uint8_t)text[j], &glyph) == 0)
      continue;
    if (glyph.hasGlyph && y <= s_Height && startX + cursor + glyph.advance >= 0)
      _Display_DrawGlyph(display, startX + cursor, y, fontData, &glyph, color);
    cursor += glyph.advance;
  }
}

int32_t Display_Initialize(uint16_t width, uint16_t height, Display_FlushCallback flush, void* userData, Display** display)
{
  if (display == nullptr)
    return -3;
  *display = nullptr;
  if (width != DISPLAY_WIDTH || height != DISPLAY_HEIGHT)
  {
    VLOG_ERR(s_Tag, "Display_Initialize: unsupported size %ux%u", (unsigned)width, (unsigned)height);
    return -2;
  }
  Display* record = (Display*)WAllocator_Calloc(sizeof(Display));
  if (record == nullptr)
  {
    VLOG_ERR(s_Tag, "Display_Initialize: no memory");
    return -1;
  }
  record->width = width;
  record->height = height;
  record->updateCount = 0;
  record->flush = flush;
  record->userData = userData;
  *display = record;
  return 0;
}

void Display_Dispose(Display* display)
{
  VLOG_DBG(s_Tag, "Display_Dispose");
  WAllocator_Free(display);
}

void Display_Clear(Display* display)
{
  if (display != nullptr)
    Memory_SetZero(display->frameBuffer, sizeof(display->frameBuffer));
}

void Display_SetPixel(Display* display, int16_t x, int16_t y, uint8_t color)
{
  if (display != nullptr)
    _Display_SetPixel(display, x, y, color);
}

void Display_DrawHorizontalLine(Display* display, int16_t x, int16_t y, int16_t length, uint8_t color)
{
  if (display != nullptr)
    _Display_HorizontalLine(display, x, y, length, color);
}

void Display_DrawVerticalLine(Display* display, int16_t x, int16_t y, int16_t length, uint8_t color)
{
  if (display != nullptr)
    _Display_VerticalLine(display, x, y, length, color);
}

void Display_DrawLine(Display* display, int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint8_t color)
{
  if (display != nullptr && color <= DISPLAY_COLOR_INVERSE)
    _Display_Line(display, x0, y0, x1, y1, color);
}

void Display_DrawRect(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t color)
{
  if (display == nullptr)
    return;
  _Display_HorizontalLine(display, x, y, width, color);
  _Display_VerticalLine(display, x, y, height, color);
  _Display_VerticalLine(display, (int32_t)x + width - 1, y, height, color);
  _Display_HorizontalLine(display, x, (int32_t)y + height - 1, width, color);
}

void Display_FillRect(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t color)
{
  if (display != nullptr)
    _Display_FillRect(display, x, y, width, height, color);
}

void Display_DrawCircle(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t color)
{
  if (display == nullptr || color > DISPLAY_COLOR_INVERSE)
    return;
  int32_t x = 0;
  int32_t y = radius;
  int32_t d = 1 - radius;
  do
  {
    x++;
    if (d < 0)
      d += 2 * x + 3;
    else
    {
      y--;
      d += 2 * x - 2 * y + 5;
    }
    _Display_SetPixel(display, x0 + x, y0 + y, color);
    _Display_SetPixel(display, x0 - x, y0 + y, color);
    _Display_SetPixel(display, x0 + x, y0 - y, color);
    _Display_SetPixel(display, x0 - x, y0 - y, color);
    _Display_SetPixel(display, x0 + y, y0 + x, color);
    _Display_SetPixel(display, x0 - y, y0 + x, color);
    _Display_SetPixel(display, x0 + y, y0 - x, color);
    _Display_SetPixel(display, x0 - y, y0 - x, color);
  } while (x < y);
  _Display_SetPixel(display, x0 + radius, y0, color);
  _Display_SetPixel(display, x0, y0 + radius, color);
  _Display_SetPixel(display, x0 - radius, y0, color);
  _Display_SetPixel(display, x0, y0 - radius, color);
}

void Display_FillCircle(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t color)
{
  if (display != nullptr)
    _Display_FillCircle(display, x0, y0, radius, color);
}

void Display_DrawCircleQuads(Display* display, int16_t x0, int16_t y0, int16_t radius, uint8_t quads, uint8_t color)
{
  if (display != nullptr && color <= DISPLAY_COLOR_INVERSE)
    _Display_CircleQuads(display, x0, y0, radius, quads, color);
}

void Display_DrawProgressBar(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, uint8_t progress, uint8_t color)
{
  if (display == nullptr || color > DISPLAY_COLOR_INVERSE)
    return;
  int32_t radius = height / 2;
  int32_t cx = x + radius;
  int32_t cy = y + radius;
  int32_t inner = width - 2 * radius + 1;
  _Display_CircleQuads(display, cx, cy, radius, 0x6, color);
  _Display_HorizontalLine(display, cx, y, inner, color);
  _Display_HorizontalLine(display, cx, (int32_t)y + height, inner, color);
  _Display_CircleQuads(display, (int32_t)x + width - radius, cy, radius, 0x9, color);
  _Display_FillCircle(display, cx, cy, radius - 2, color);
  int32_t fill = (progress > 100 ? 100 : progress) * inner / 100;
  _Display_FillRect(display, cx + 1, (int32_t)y + 2, fill, (int32_t)height - 3, color);
  _Display_FillCircle(display, cx + fill, cy, radius - 2, color);
}

void Display_DrawXbm(Display* display, int16_t x, int16_t y, int16_t width, int16_t height, const uint8_t* bitmap, uint8_t color)
{
  if (display == nullptr || bitmap == nullptr || width <= 0 || height <= 0 || color > DISPLAY_COLOR_INVERSE)
    return;
  int32_t rowBytes = (width + 7) / 8;
  for (int32_t row = 0; row < height; row++)
  {
    const uint8_t* line = bitmap + row * rowBytes;
    for (int32_t i = 0; i < width; i++)
    {
      if (line[i / 8] & (1u << (i % 8)))
        _Display_SetPixel(display, (int32_t)x + i, (int32_t)y + row, color);
    }
  }
}

int32_t Display_FontCheck(const uint8_t* fontData, size_t size)
{
  if (fontData == nullptr)
    return -1;
  if (size < 4)
    return -2;
  if (fontData[1] == 0)
    return -3;
  size_t tableEnd = 4 + 4 * (size_t)fontData[3];
  if (tableEnd > size)
    return -4;
  for (uint32_t i = 0; i < fontData[3]; i++)
  {
    _Display_Glyph glyph = {};
    _Display_ReadGlyph(fontData, (uint8_t)(fontData[2] + i), &glyph);
    if (!glyph.hasGlyph)
      continue;
    if (tableEnd + glyph.offset + _Display_GlyphSize(fontData, &glyph) > size)
      return -5;
  }
  return 0;
}

uint8_t Display_FontTableLookupFunction(uint8_t ch)
{
  if (ch < 128)
  {
    s_LASTCHAR = 0;
    return ch;
  }
  uint8_t last = s_LASTCHAR;
  s_LASTCHAR = ch;
  switch (last)
  {
  case 0xC2:
    return ch;
  case 0xC3:
    return (uint8_t)(ch | 0xC0);
  case 0x82:
    if (ch == 0xAC)
      return 0x80;
    break;
  }
  return 0;
}

char* Display_UTF8ascii(Display* display, const char* text)
{
  if (display == nullptr || text == nullptr)
    return nullptr;
  size_t length = strnlen(text, DISPLAY_TEXT_SIZE);
  if (length >= DISPLAY_TEXT_SIZE)
    return nullptr;
  char* out = display->textBuffer;
  size_t kept = 0;
  for (size_t i = 0; i < length; i++)
  {
    uint8_t converted = Display_FontTableLookupFunction((uint8_t)text[i]);
    if (converted != 0)
      out[kept++] = (char)converted;
  }
  out[kept] = 0;
  return out;
}

uint16_t Display_GetStringWidth_Internal(const char* text, uint16_t length, const uint8_t* fontData)
{
  if (text == nullptr || fontData == nullptr)
    return 0;
  uint32_t widest = 0;
  uint32_t line = 0;
  for (uint16_t i = 0; i < length; i++)
  {
    if (text[i] == '\n')
    {
      line = 0;
      continue;
    }
    _Display_Glyph glyph = {};
    if (_Display_ReadGlyph(fontData, (uint8_t)text[i], &glyph) == 0)
      continue;
    line += glyph.advance;
    if (line > widest)
      widest = line;
  }
  // A wrapped width would place right- and centre-aligned text somewhere arbitrary.
  return widest > 0xFFFF ? 0xFFFF : (uint16_t)widest;
}

uint16_t Display_GetStringWidth(Display* display, const char* text, const uint8_t* fontData)
{
  char* converted = Display_UTF8ascii(display, text);
  if (converted == nullptr)
    return 0;
  return Display_GetStringWidth_Internal(converted, (uint16_t)strlen(converted), fontData);
}

void Display_DrawStringInternal(Display* display, int16_t x, int16_t y, const char* text, uint16_t length, uint16_t textWidth,
                                const uint8_t* fontData, uint8_t alignment, uint8_t color)
{
  _Display_DrawTextLine(display, x, y, text, length, textWidth, fontData, alignment, color);
}

void Display_DrawString(Display* display, int16_t x, int16_t y, const char* text, const uint8_t* fontData, uint8_t alignment,
                        uint8_t color)
{
  if (fontData == nullptr)
    return;
  char* converted = Display_UTF8ascii(display, text);
  if (converted == nullptr)
    return;
  int32_t height = fontData[1];
  int32_t top = y;
  if (alignment == DISPLAY_ALIGN_CENTER_BOTH)
  {
    int32_t breaks = 0;
    for (const char* p = converted; *p != 0; p++)
      breaks += *p == '\n' ? 1 : 0;
    top -= height * breaks / 2;
  }
  int32_t line = 0;
  const char* p = converted;
  while (*p != 0)
  {
    while (*p == '\n')
      p++;
    if (*p == 0)
      break;
    const char* end = p;
    while (*end != 0 && *end != '\n')
      end++;
    uint16_t length = (uint16_t)(end - p);
    int32_t lineY = top + line * height;
    if (lineY > s_Height)
      break;
    _Display_DrawTextLine(display, x, lineY, p, length, Display_GetStringWidth_Internal(p, length, fontData), fontData, alignment,
                      color);
    line++;
    p = end;
  }
}

void Display_DrawStringMaxWidth(Display* display, int16_t x, int16_t y, uint16_t maxWidth, const char* text,
                                const uint8_t* fontData, uint8_t alignment, uint8_t color)
{
  if (fontData == nullptr)
    return;
  char* converted = Display_UTF8ascii(display, text);
  if (converted == nullptr)
    return;
  int32_t height = fontData[1];
  int32_t length = (int32_t)strlen(converted);
  int32_t lastDrawn = 0;
  int32_t line = 0;
  int32_t width = 0;
  int32_t breakPoint = 0;
  int32_t widthAtBreak = 0;
  for (int32_t i = 0; i < length; i++)
  {
    _Display_Glyph glyph = {};
    int32_t advance = _Display_ReadGlyph(fontData, (uint8_t)converted[i], &glyph) ? glyph.advance : 0;
    width += advance;
    if (converted[i] == ' ' || converted[i] == '-')
    {
      breakPoint = i;
      widthAtBreak = width;
    }
    if (width < maxWidth)
      continue;
    int32_t lineY = y + line * height;
    line++;
    if (breakPoint != 0 && breakPoint >= lastDrawn)
    {
      _Display_DrawTextLine(display, x, lineY, converted + lastDrawn, (uint16_t)(breakPoint - lastDrawn), (uint16_t)widthAtBreak,
                        fontData, alignment, color);
      lastDrawn = breakPoint + 1;
      width -= widthAtBreak;
    }
    else if (i > lastDrawn)
    {
      // A word longer than the line breaks before the character that overflows, which then
      // starts the next line instead of being lost.
      _Display_DrawTextLine(display, x, lineY, converted + lastDrawn, (uint16_t)(i - lastDrawn), (uint16_t)(width - advance), fontData,
                        alignment, color);
      lastDrawn = i;
      width = advance;
    }
    else
    {
      _Display_DrawTextLine(display, x, lineY, converted + i, 1, (uint16_t)width, fontData, alignment, color);
      lastDrawn = i + 1;
      width = 0;
    }
    breakPoint = 0;
  }
  if (lastDrawn < length)
  {
    uint16_t rest = (uint16_t)(length - lastDrawn);
    _Display_DrawTextLine(display, x, y + line * height, converted + lastDrawn, rest,
                      Display_GetStringWidth_Internal(converted + lastDrawn, rest, fontData), fontData, alignment, color);
  }
}

int32_t Display_Update(Display* display, uint8_t force)
{
  if (display == nullptr || display->flush == nullptr)
    return -1;
  uint8_t flags[DISPLAY_TILE_COUNT];
  bool full = force == 1 || display->updateCount <= 3 || display->updateCount % 100 == 0;
  if (full)
    Memory_Set(flags, 1, sizeof(flags));
  else
  {
    bool any = false;
    for (int32_t k = 0; k < DISPLAY_TILE_COUNT; k++)
    {
      size_t start = (size_t)(k / 8) * s_Width + (size_t)(k % 8) * 16;
      flags[k] = memcmp(display->frameBuffer + start, display->shadowBuffer + start, 16) != 0 ? 1 : 0;
      any = any || flags[k] != 0;
    }
    if (!any)
      return 1;
  }
  int32_t rc = display->flush(display->frameBuffer, flags, display->userData);
  if (rc == 0)
  {
    // Years of updates must not overflow the count; 4 keeps partial updates and the periodic full one.
    display->updateCount = display->updateCount == INT32_MAX ? 4 : display->updateCount + 1;
    Memory_Copy(display->shadowBuffer, display->frameBuffer, sizeof(display->shadowBuffer));
  }
  return rc;
}

void Display_Invalidate(Display* display)
{
  if (display != nullptr)
    display->updateCount = 0;
}
