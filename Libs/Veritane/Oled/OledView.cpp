#include "Libs/Veritane/Oled/OledView.h"

#include "Libs/Veritane/Display/Display.h"
#include "Libs/base64.h"

#include <cstdio>
#include <cstring>

static const int32_t s_ViewportHeight = OLEDVIEW_VIEWPORT_HEIGHT;
static const int32_t s_DefaultCanvasHeight = 64;
static const int32_t s_DefaultLedRadius = 4;
static const int32_t s_NoFontCharWidth = 6;
static const int32_t s_NoFontHeight = 8;
static const int32_t s_HomeGap = 6;
static const int32_t s_MaxIconBytes = 512;
static const int32_t s_DialSteps = 25600;  // 100 numbers x 256
static const int32_t s_PinBoxWidth = 24;
static const int32_t s_PinBoxPitch = 28;

// Documents come from app bundles: numbers are held far inside the 32-bit range so that sums of a
// few coordinates cannot overflow, and nothing a page holds comes near that bound on a 64-row panel.
static const json_int_t s_CoordinateLimit = 1 << 24;

static int32_t _OledView_Int(const json_t* object, const char* key, int32_t defaultValue)
{
  const json_t* node = json_object_get(object, key);
  if (node == nullptr || !json_is_number(node))
    return defaultValue;
  double limit = (double)s_CoordinateLimit;
  if (json_is_real(node))
  {
    double real = json_real_value(node);
    if (!(real > -limit))
      return (int32_t)-s_CoordinateLimit;
    if (!(real < limit))
      return (int32_t)s_CoordinateLimit;
    return (int32_t)real;
  }
  json_int_t value = json_integer_value(node);
  if (value < -s_CoordinateLimit)
    return (int32_t)-s_CoordinateLimit;
  if (value > s_CoordinateLimit)
    return (int32_t)s_CoordinateLimit;
  return (int32_t)value;
}

static const char* _OledView_String(const json_t* object, const char* key)
{
  return json_string_value(json_object_get(object, key));
}

static bool _OledView_NonEmpty(const char* text)
{
  return text != nullptr && text[0] != 0;
}

static bool _OledView_True(const json_t* object, const char* key)
{
  return json_is_true(json_object_get(object, key));
}

// The display works in 16-bit coordinates; anything beyond lies off the panel either way.
static int16_t _OledView_I16(int64_t value)
{
  if (value < -32768)
    return -32768;
  if (value > 32767)
    return 32767;
  return (int16_t)value;
}

static int32_t _OledView_Max(int32_t a, int32_t b)
{
  return a > b ? a : b;
}

static uint8_t _OledView_ColorOf(const json_t* element)
{
  const char* color = _OledView_String(element, "color");
  if (color != nullptr && strcmp(color, "black") == 0)
    return DISPLAY_COLOR_BLACK;
  if (color != nullptr && strcmp(color, "inverse") == 0)
    return DISPLAY_COLOR_INVERSE;
  return DISPLAY_COLOR_WHITE;
}

static const uint8_t* _OledView_Font(const OledView_Context* context, const char* name)
{
  if (context == nullptr || context->fontResolver == nullptr)
    return nullptr;
  return context->fontResolver(name, context->userData);
}

static int32_t _OledView_FontHeight(const uint8_t* font)
{
  return font != nullptr ? font[1] : s_NoFontHeight;
}

static const char* _OledView_Type(const json_t* element)
{
  const char* type = _OledView_String(element, "type");
  return _OledView_NonEmpty(type) ? type : nullptr;
}

static const json_t* _OledView_Elements(const json_t* page)
{
  const json_t* elements = json_object_get(page, "elements");
  return json_is_array(elements) ? elements : nullptr;
}

// The focusable element with that index among focusable elements, or null.
static const json_t* _OledView_Focusable(const json_t* page, int32_t focusableIndex)
{
  if (focusableIndex < 0)
    return nullptr;
  const json_t* elements = _OledView_Elements(page);
  size_t count = json_array_size(elements);
  int32_t seen = 0;
  for (size_t i = 0; i < count; i++)
  {
    const json_t* element = json_array_get(elements, i);
    if (!OledView_IsFocusable(element))
      continue;
    if (seen == focusableIndex)
      return element;
    seen++;
  }
  return nullptr;
}

int32_t OledView_IsFocusable(const json_t* element)
{
  if (!json_is_object(element))
    return 0;
  if (_OledView_NonEmpty(_OledView_String(element, "link")))
    return 1;
  const char* type = _OledView_String(element, "type");
  return type != nullptr && strcmp(type, "Button") == 0 ? 1 : 0;
}

uint8_t OledView_AlignOf(const json_t* element)
{
  const char* align = _OledView_String(element, "align");
  if (align != nullptr && strcmp(align, "right") == 0)
    return DISPLAY_ALIGN_RIGHT;
  if (align != nullptr && strcmp(align, "center") == 0)
    return DISPLAY_ALIGN_CENTER;
  return DISPLAY_ALIGN_LEFT;
}

int32_t OledView_TextWidth(const char* text, const uint8_t* fontData)
{
  if (text == nullptr)
    return 0;
  if (fontData == nullptr)
  {
    size_t bytes = strlen(text);
    return bytes > 0x7FFFFFFF / s_NoFontCharWidth ? 0x7FFFFFFF : (int32_t)bytes * s_NoFontCharWidth;
  }
  size_t length = strnlen(text, DISPLAY_TEXT_SIZE);
  // Same refusal as the display's own conversion: such a text is never drawn.
  if (length >= DISPLAY_TEXT_SIZE)
    return 0;
  char converted[DISPLAY_TEXT_SIZE];
  size_t kept = 0;
  for (size_t i = 0; i < length; i++)
  {
    uint8_t ch = Display_FontTableLookupFunction((uint8_t)text[i]);
    if (ch != 0)
      converted[kept++] = (char)ch;
  }
  converted[kept] = 0;
  return Display_GetStringWidth_Internal(converted, (uint16_t)kept, fontData);
}

int32_t OledView_FormatValue(const json_t* element, const OledView_Context* context, char* out)
{
  if (out == nullptr)
    return 0;
  out[0] = 0;
  OledView_PointReading reading = {};
  reading.kind = OLEDVIEW_READING_NONE;
  const char* point = _OledView_String(element, "point");
  if (_OledView_NonEmpty(point) && context != nullptr && context->pointResolver != nullptr)
  {
    if (context->pointResolver(point, &reading, context->userData) != 1)
      reading.kind = OLEDVIEW_READING_NONE;
  }
  switch (reading.kind)
  {
  case OLEDVIEW_READING_NUMBER:
  {
    const char* sign = _OledView_True(element, "showSign") && reading.number >= 0 ? "+" : "";
    int32_t decimals = _OledView_Int(element, "decimals", 0);
    if (decimals < 0)
      decimals = 0;
    // More digits than the buffer holds only cost formatting time.
    if (decimals > OLEDVIEW_VALUE_SIZE)
      decimals = OLEDVIEW_VALUE_SIZE;
    int written = snprintf(out, OLEDVIEW_VALUE_SIZE, "%s%.*f", sign, (int)decimals, reading.number);
    if (written < 0)
    {
      out[0] = 0;
      break;
    }
    if (_OledView_True(element, "showUnit") && _OledView_NonEmpty(reading.unit) && written >= 1 &&
        written < OLEDVIEW_VALUE_SIZE)
      snprintf(out + written, (size_t)(OLEDVIEW_VALUE_SIZE - written), "%s", reading.unit);
    break;
  }
  case OLEDVIEW_READING_BOOL:
    snprintf(out, OLEDVIEW_VALUE_SIZE, "%s", reading.truth ? "true" : "false");
    break;
  case OLEDVIEW_READING_TEXT:
    snprintf(out, OLEDVIEW_VALUE_SIZE, "%s", reading.text != nullptr ? reading.text : "");
    break;
  default:
  {
    const char* placeholder = _OledView_String(element, "placeholder");
    snprintf(out, OLEDVIEW_VALUE_SIZE, "%s", _OledView_NonEmpty(placeholder) ? placeholder : "--");
    break;
  }
  }
  return (int32_t)strlen(out);
}

// valueText: the formatted text of a "Value" element when the caller already has it, else null.
static int32_t _OledView_Extent(const json_t* element, const char* valueText, int32_t* x, int32_t* y, int32_t* width,
                                int32_t* height, const OledView_Context* context)
{
  const char* type = _OledView_Type(element);
  if (type == nullptr || !json_is_object(element))
    return 0;
  int32_t ex = _OledView_Int(element, "x", 0);
  int32_t ey = _OledView_Int(element, "y", 0);
  int32_t ew = 0;
  int32_t eh = 0;
  switch (type[0])
  {
  case 'B':
  case 'R':
    ew = _OledView_Int(element, "width", 0);
    eh = _OledView_Int(element, "height", 0);
    break;
  case 'C':
  {
    int32_t r = _OledView_Int(element, "radius", 0);
    ex -= r;
    ey -= r;
    ew = 2 * r;
    eh = 2 * r;
    break;
  }
  case 'I':
  {
    const json_t* icon = json_object_get(element, "icon");
    ew = _OledView_Int(icon, "w", 0);
    eh = _OledView_Int(icon, "h", 0);
    break;
  }
  case 'L':
    if (strcmp(type, "Led") == 0)
    {
      int32_t r = _OledView_Int(element, "radius", s_DefaultLedRadius);
      ex -= r;
      ey -= r;
      ew = 2 * r;
      eh = 2 * r;
    }
    else
    {
      int32_t x2 = _OledView_Int(element, "x2", ex);
      int32_t y2 = _OledView_Int(element, "y2", ey);
      ew = (x2 > ex ? x2 - ex : ex - x2) + 1;
      eh = (y2 > ey ? y2 - ey : ey - y2) + 1;
      ex = x2 < ex ? x2 : ex;
      ey = y2 < ey ? y2 : ey;
    }
    break;
  case 'T':
  case 'V':
  {
    const uint8_t* font = _OledView_Font(context, _OledView_String(element, "font"));
    char value[OLEDVIEW_VALUE_SIZE];
    const char* text = nullptr;
    if (type[0] == 'V' && valueText != nullptr)
      text = valueText;
    else if (type[0] == 'V')
    {
      OledView_FormatValue(element, context, value);
      text = value;
    }
    else
      text = _OledView_String(element, "text");
    ew = OledView_TextWidth(text, font);
    eh = _OledView_FontHeight(font);
    uint8_t align = OledView_AlignOf(element);
    if (align == DISPLAY_ALIGN_RIGHT)
      ex -= ew;
    else if (align == DISPLAY_ALIGN_CENTER)
      ex -= ew / 2;
    break;
  }
  default:
    return 0;
  }
  if (x != nullptr)
    *x = ex;
  if (y != nullptr)
    *y = ey;
  if (width != nullptr)
    *width = ew;
  if (height != nullptr)
    *height = eh;
  return 1;
}

int32_t OledView_ElementExtent(const json_t* element, int32_t* x, int32_t* y, int32_t* width, int32_t* height,
                               const OledView_Context* context)
{
  return _OledView_Extent(element, nullptr, x, y, width, height, context);
}

int32_t OledView_ContentHeight(const json_t* page, const OledView_Context* context)
{
  int32_t contentHeight = _OledView_Int(json_object_get(page, "canvas"), "height", s_DefaultCanvasHeight);
  const json_t* elements = _OledView_Elements(page);
  size_t count = json_array_size(elements);
  for (size_t i = 0; i < count; i++)
  {
    int32_t x = 0, y = 0, w = 0, h = 0;
    if (OledView_ElementExtent(json_array_get(elements, i), &x, &y, &w, &h, context) == 1)
      contentHeight = _OledView_Max(contentHeight, y + h);
  }
  return contentHeight;
}

int32_t OledView_FocusableCount(const json_t* page)
{
  const json_t* elements = _OledView_Elements(page);
  size_t count = json_array_size(elements);
  int32_t focusable = 0;
  for (size_t i = 0; i < count; i++)
    focusable += OledView_IsFocusable(json_array_get(elements, i));
  return focusable;
}

int32_t OledView_ElementBounds(const json_t* page, int32_t focusableIndex, int32_t* x, int32_t* y, int32_t* width,
                               int32_t* height, const OledView_Context* context)
{
  const json_t* element = _OledView_Focusable(page, focusableIndex);
  if (element == nullptr)
    return 0;
  return OledView_ElementExtent(element, x, y, width, height, context);
}

const char* OledView_FocusedLink(const json_t* page, int32_t focusableIndex)
{
  const char* link = _OledView_String(_OledView_Focusable(page, focusableIndex), "link");
  return _OledView_NonEmpty(link) ? link : nullptr;
}

// Bytes decoded, or -1 for a character outside the alphabet or more bytes than capacity.
static int32_t _OledView_DecodeBase64(const char* text, uint8_t* out, int32_t capacity)
{
  uint32_t bits = 0;
  int32_t bitCount = 0;
  int32_t written = 0;
  for (const char* p = text; *p != 0 && *p != '='; p++)
  {
    if (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ')
      continue;
    if (!base64_is_base64(*p))
      return -1;
    bits = (bits << 6) | (uint32_t)base64_findChar(*p);
    bitCount += 6;
    if (bitCount >= 8)
    {
      bitCount -= 8;
      if (written >= capacity)
        return -1;
      out[written++] = (uint8_t)(bits >> bitCount);
      bits &= (1u << bitCount) - 1u;
    }
  }
  return written;
}

int32_t OledView_DrawInlineIcon(Display* display, const json_t* icon, int32_t x, int32_t y, uint8_t color)
{
  if (display == nullptr || !json_is_object(icon))
    return -1;
  int32_t w = _OledView_Int(icon, "w", 0);
  int32_t h = _OledView_Int(icon, "h", 0);
  if (w <= 0 || h <= 0)
    return -2;
  int64_t expected = (int64_t)h * ((w + 7) / 8);
  if (expected > s_MaxIconBytes)
    return -2;
  const char* xbm = _OledView_String(icon, "xbm");
  if (!_OledView_NonEmpty(xbm))
    return -3;
  uint8_t bitmap[s_MaxIconBytes];
  if (_OledView_DecodeBase64(xbm, bitmap, (int32_t)expected) != (int32_t)expected)
    return -3;
  Display_DrawXbm(display, _OledView_I16(x), _OledView_I16(y), _OledView_I16(w), _OledView_I16(h), bitmap, color);
  return 0;
}

static void _OledView_DrawText(Display* display, int32_t x, int32_t y, const char* text, const uint8_t* font, uint8_t align,
                               uint8_t color)
{
  if (font == nullptr || !_OledView_NonEmpty(text))
    return;
  Display_DrawString(display, _OledView_I16(x), _OledView_I16(y), text, font, align, color);
}

// Cuts a span of the page to one pixel beyond each screen edge, so that the display's 16-bit
// coordinates hold it without moving what reaches the screen. False when nothing of it is left;
// spans of no length pass unchanged (the display gives them their own meaning).
static bool _OledView_ClipSpan(int32_t* start, int32_t* length, int32_t limit)
{
  if (*length <= 0)
    return true;
  int32_t end = *start + *length - 1;
  if (*start < -1)
    *start = -1;
  if (end > limit)
    end = limit;
  *length = end - *start + 1;
  return *length > 0;
}

static void _OledView_Rect(Display* display, int32_t x, int32_t y, int32_t w, int32_t h, bool fill, uint8_t color)
{
  if (!_OledView_ClipSpan(&x, &w, DISPLAY_WIDTH) || !_OledView_ClipSpan(&y, &h, DISPLAY_HEIGHT))
    return;
  if (fill)
    Display_FillRect(display, _OledView_I16(x), _OledView_I16(y), _OledView_I16(w), _OledView_I16(h), color);
  else
    Display_DrawRect(display, _OledView_I16(x), _OledView_I16(y), _OledView_I16(w), _OledView_I16(h), color);
}

static void _OledView_Line(Display* display, int32_t x, int32_t y, int32_t x2, int32_t y2, uint8_t color)
{
  if (y == y2)
  {
    int32_t start = x < x2 ? x : x2;
    int32_t length = (x2 > x ? x2 - x : x - x2) + 1;
    if (y >= 0 && y < DISPLAY_HEIGHT && _OledView_ClipSpan(&start, &length, DISPLAY_WIDTH))
      Display_DrawHorizontalLine(display, _OledView_I16(start), _OledView_I16(y), _OledView_I16(length), color);
  }
  else if (x == x2)
  {
    int32_t start = y < y2 ? y : y2;
    int32_t length = (y2 > y ? y2 - y : y - y2) + 1;
    if (x >= 0 && x < DISPLAY_WIDTH && _OledView_ClipSpan(&start, &length, DISPLAY_HEIGHT))
      Display_DrawVerticalLine(display, _OledView_I16(x), _OledView_I16(start), _OledView_I16(length), color);
  }
  else
    Display_DrawLine(display, _OledView_I16(x), _OledView_I16(y), _OledView_I16(x2), _OledView_I16(y2), color);
}

static bool _OledView_LedOn(const json_t* element, const OledView_Context* context)
{
  const char* point = _OledView_String(element, "point");
  if (!_OledView_NonEmpty(point) || context == nullptr || context->pointResolver == nullptr)
    return false;
  OledView_PointReading reading = {};
  if (context->pointResolver(point, &reading, context->userData) != 1)
    return false;
  return (reading.kind == OLEDVIEW_READING_NUMBER && reading.number != 0) ||
         (reading.kind == OLEDVIEW_READING_BOOL && reading.truth != 0);
}

// Draws one element and hands back the text of a "Value" element, so that its extent is measured on
// the very text that was drawn and the point is asked only once per render.
static void _OledView_DrawElement(Display* display, const json_t* element, int32_t scrollOffset, const OledView_Context* context,
                                  char* valueText)
{
  valueText[0] = 0;
  const char* type = _OledView_Type(element);
  if (type == nullptr)
    return;
  int32_t x = _OledView_Int(element, "x", 0);
  int32_t pageY = _OledView_Int(element, "y", 0);
  int32_t y = pageY - scrollOffset;
  uint8_t color = _OledView_ColorOf(element);
  if (strcmp(type, "Text") == 0)
  {
    const uint8_t* font = _OledView_Font(context, _OledView_String(element, "font"));
    _OledView_DrawText(display, x, y, _OledView_String(element, "text"), font, OledView_AlignOf(element), color);
  }
  else if (strcmp(type, "Value") == 0)
  {
    OledView_FormatValue(element, context, valueText);
    const uint8_t* font = _OledView_Font(context, _OledView_String(element, "font"));
    _OledView_DrawText(display, x, y, valueText, font, OledView_AlignOf(element), color);
  }
  else if (strcmp(type, "Button") == 0)
  {
    int32_t w = _OledView_Int(element, "width", 0);
    int32_t h = _OledView_Int(element, "height", 0);
    _OledView_Rect(display, x, y, w, h, false, color);
    const uint8_t* font = _OledView_Font(context, _OledView_String(element, "font"));
    _OledView_DrawText(display, x + w / 2, y + h / 2, _OledView_String(element, "text"), font, DISPLAY_ALIGN_CENTER_BOTH, color);
  }
  else if (strcmp(type, "Icon") == 0)
    OledView_DrawInlineIcon(display, json_object_get(element, "icon"), x, y, color);
  else if (strcmp(type, "Led") == 0)
  {
    int16_t radius = _OledView_I16(_OledView_Max(_OledView_Int(element, "radius", s_DefaultLedRadius), 1));
    if (_OledView_LedOn(element, context))
      Display_FillCircle(display, _OledView_I16(x), _OledView_I16(y), radius, color);
    else
      Display_DrawCircle(display, _OledView_I16(x), _OledView_I16(y), radius, color);
  }
  else if (strcmp(type, "Line") == 0)
    _OledView_Line(display, x, y, _OledView_Int(element, "x2", x), _OledView_Int(element, "y2", pageY) - scrollOffset, color);
  else if (strcmp(type, "Rectangle") == 0)
    _OledView_Rect(display, x, y, _OledView_Int(element, "width", 0), _OledView_Int(element, "height", 0),
                   _OledView_True(element, "fill"), color);
  else if (strcmp(type, "Circle") == 0)
  {
    int16_t radius = _OledView_I16(_OledView_Int(element, "radius", 0));
    if (_OledView_True(element, "fill"))
      Display_FillCircle(display, _OledView_I16(x), _OledView_I16(y), radius, color);
    else
      Display_DrawCircle(display, _OledView_I16(x), _OledView_I16(y), radius, color);
  }
}

void OledView_RenderPage(Display* display, const json_t* page, int32_t scrollOffset, int32_t focusedIndex,
                         const OledView_Context* context)
{
  if (display == nullptr)
    return;
  Display_Clear(display);
  if (page == nullptr)
    return;
  // The caller's offset is held to the same bound as the document's coordinates.
  if (scrollOffset < -s_CoordinateLimit)
    scrollOffset = (int32_t)-s_CoordinateLimit;
  if (scrollOffset > s_CoordinateLimit)
    scrollOffset = (int32_t)s_CoordinateLimit;

  // One walk draws, measures the content and finds the focused element's extent.
  int32_t contentHeight = _OledView_Int(json_object_get(page, "canvas"), "height", s_DefaultCanvasHeight);
  bool focusFound = false;
  int32_t fx = 0, fy = 0, fw = 0, fh = 0;
  int32_t focusable = 0;
  const json_t* elements = _OledView_Elements(page);
  size_t count = json_array_size(elements);
  for (size_t i = 0; i < count; i++)
  {
    const json_t* element = json_array_get(elements, i);
    char valueText[OLEDVIEW_VALUE_SIZE];
    _OledView_DrawElement(display, element, scrollOffset, context, valueText);
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t hasExtent = _OledView_Extent(element, valueText, &x, &y, &w, &h, context);
    if (hasExtent == 1)
      contentHeight = _OledView_Max(contentHeight, y + h);
    if (!OledView_IsFocusable(element))
      continue;
    if (focusable == focusedIndex && hasExtent == 1)
    {
      focusFound = true;
      fx = x, fy = y, fw = w, fh = h;
    }
    focusable++;
  }

  if (focusFound)
    _OledView_Rect(display, fx - 1, fy - scrollOffset - 1, fw + 2, fh + 2, false, DISPLAY_COLOR_INVERSE);

  if (contentHeight > s_ViewportHeight)
  {
    for (int16_t row = 0; row < s_ViewportHeight; row += 2)
      Display_SetPixel(display, DISPLAY_WIDTH - 1, row, DISPLAY_COLOR_WHITE);
    int32_t thumb = _OledView_Max(4096 / contentHeight, 4);
    int32_t top = _OledView_Max((int32_t)((int64_t)scrollOffset * s_ViewportHeight / contentHeight), 0);
    if (top + thumb > s_ViewportHeight)
      top = s_ViewportHeight - thumb;
    Display_FillRect(display, DISPLAY_WIDTH - 2, _OledView_I16(top), 2, _OledView_I16(thumb), DISPLAY_COLOR_WHITE);
  }
}

int32_t OledView_HomeCellWidth(const json_t* page, const OledView_Context* context)
{
  int32_t iconWidth = _OledView_Int(json_object_get(page, "icon"), "w", 0);
  int32_t nameWidth = OledView_TextWidth(_OledView_String(page, "name"), _OledView_Font(context, nullptr));
  int32_t width = _OledView_Max(iconWidth, nameWidth);
  return width > 0 ? width : 8;
}

void OledView_RenderHomepage(Display* display, const json_t* const* pages, int32_t count, int32_t selectedIndex,
                             const OledView_Context* context)
{
  if (display == nullptr)
    return;
  Display_Clear(display);
  const uint8_t* font = _OledView_Font(context, nullptr);
  if (pages == nullptr || count <= 0)
  {
    _OledView_DrawText(display, 64, 28, "No pages", font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_WHITE);
    return;
  }
  // 64-bit sums: a bundle may pin any number of pages with any names.
  int64_t total = 0;
  int64_t selectedOffset = 0;
  int32_t selectedWidth = 0;
  for (int32_t i = 0; i < count; i++)
  {
    int32_t width = OledView_HomeCellWidth(pages[i], context);
    if (i == selectedIndex)
    {
      selectedOffset = total;
      selectedWidth = width;
    }
    total += width + (i + 1 < count ? s_HomeGap : 0);
  }
  int64_t start = 0;
  if (total <= 122)
    start = (128 - total) / 2;
  else
  {
    start = 64 - (selectedOffset + selectedWidth / 2);
    if (start > 3)
      start = 3;
    if (start < 125 - total)
      start = 125 - total;
  }

  int32_t fontHeight = _OledView_FontHeight(font);
  int64_t x = start;
  for (int32_t i = 0; i < count; i++)
  {
    const json_t* page = pages[i];
    int32_t width = OledView_HomeCellWidth(page, context);
    // Only cells that reach the screen, with their one-pixel selection frame, are drawn.
    if (x + width >= -1 && x - 1 < DISPLAY_WIDTH)
    {
      const json_t* icon = json_object_get(page, "icon");
      int32_t iconWidth = _OledView_Int(icon, "w", 0);
      int32_t iconHeight = _OledView_Int(icon, "h", 0);
      int32_t gap = json_is_object(icon) ? 2 : 0;
      int32_t block = gap + iconHeight + fontHeight;
      int32_t top = _OledView_Max((s_ViewportHeight - block) / 2, 0);
      int32_t cellX = (int32_t)x;
      if (json_is_object(icon))
        OledView_DrawInlineIcon(display, icon, cellX + (width - iconWidth) / 2, top, DISPLAY_COLOR_WHITE);
      _OledView_DrawText(display, cellX + width / 2, top + iconHeight + gap, _OledView_String(page, "name"), font,
                         DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_WHITE);
      if (i == selectedIndex)
        _OledView_Rect(display, cellX - 1, top - 1, width + 2, block + 2, false, DISPLAY_COLOR_INVERSE);
    }
    x += width + s_HomeGap;
  }
}

// Signed distance from p to target on the dial, -12799..12800.
static int32_t _OledView_DialDistance(int32_t target, int32_t p)
{
  int32_t e = ((target - p) % s_DialSteps + s_DialSteps) % s_DialSteps;
  return e > s_DialSteps / 2 ? e - s_DialSteps : e;
}

void OledView_RenderPinEntry(Display* display, const int32_t* digits, int32_t currentIndex, int32_t digitCount,
                             int32_t dialPosition, const OledView_Context* context)
{
  if (display == nullptr)
    return;
  Display_Clear(display);
  const uint8_t* font = _OledView_Font(context, nullptr);
  int32_t fontHeight = _OledView_FontHeight(font);
  char text[8];

  // Digit boxes past the right edge would only be clipped away.
  int32_t shown = digitCount < 0 ? 0 : (digitCount > 8 ? 8 : digitCount);
  int32_t x0 = _OledView_Max((132 - s_PinBoxPitch * shown) / 2, 0);
  for (int32_t i = 0; i < shown; i++)
  {
    int32_t x = x0 + s_PinBoxPitch * i;
    if (i == currentIndex)
      Display_DrawRect(display, _OledView_I16(x), 0, s_PinBoxWidth, 13, DISPLAY_COLOR_WHITE);
    else
      Display_DrawHorizontalLine(display, _OledView_I16(x), 12, s_PinBoxWidth, DISPLAY_COLOR_WHITE);
    if (i < currentIndex && digits != nullptr)
    {
      snprintf(text, sizeof(text), "%02d", (int)(((digits[i] % 100) + 100) % 100));
      _OledView_DrawText(display, x + s_PinBoxWidth / 2, (13 - fontHeight) / 2 - 1, text, font, DISPLAY_ALIGN_CENTER,
                         DISPLAY_COLOR_WHITE);
    }
  }

  Display_DrawHorizontalLine(display, 62, 15, 5, DISPLAY_COLOR_WHITE);
  Display_DrawHorizontalLine(display, 63, 16, 3, DISPLAY_COLOR_WHITE);
  Display_SetPixel(display, 64, 17, DISPLAY_COLOR_WHITE);

  int32_t p = (dialPosition % s_DialSteps + s_DialSteps) % s_DialSteps;
  int32_t g = ((p + 128) / 256) % 100;
  bool chained = false;
  int32_t lastX = 0;
  int32_t lastY = 0;
  for (int32_t i = -6; i <= 6; i++)
  {
    int32_t e = _OledView_DialDistance((2 * g + i) * 128, p);
    int32_t o = e * 26 / 256;
    int32_t y = 32 + fontHeight + e * e / 16384;
    if (o < -63 || o > 63 || y >= 64)
    {
      chained = false;
      continue;
    }
    int32_t x = 64 - o;
    Display_DrawVerticalLine(display, _OledView_I16(x), _OledView_I16(y), i % 2 == 0 ? 6 : 3, DISPLAY_COLOR_WHITE);
    if (chained)
      Display_DrawLine(display, _OledView_I16(lastX), _OledView_I16(lastY), _OledView_I16(x), _OledView_I16(y), DISPLAY_COLOR_WHITE);
    chained = true;
    lastX = x;
    lastY = y;
  }

  if (font == nullptr)
    return;
  for (int32_t i = -3; i <= 3; i++)
  {
    int32_t r = ((g + i) % 100 + 100) % 100;
    int32_t e = _OledView_DialDistance(r * 256, p);
    int32_t o = e * 26 / 256;
    int32_t y = 30 + e * e / 16384;
    if (o < -74 || o > 74 || y > 64)
      continue;
    snprintf(text, sizeof(text), "%02d", (int)r);
    _OledView_DrawText(display, 64 - o, y, text, font, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_WHITE);
  }
  int32_t w = OledView_TextWidth("00", font);
  Display_DrawRect(display, _OledView_I16(62 - w / 2), 28, _OledView_I16(w + 4), _OledView_I16(fontHeight + 4), DISPLAY_COLOR_WHITE);
}
