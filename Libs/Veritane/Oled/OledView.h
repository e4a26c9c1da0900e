// OledView: the front panel's page format. It turns a page document that an app bundle delivered
// (a JSON object) into pixels on the display, draws the home screen strip of pinned pages and the PIN
// entry dial, and answers navigation's questions about a page (content height, focusable elements,
// their extents and links). It keeps no state: every call is a function of the document, the scroll
// offset, the focus and the view context the front-panel service passes in.
#pragma once

#include <jansson.h>

#include <cstdint>

struct Display;

#define OLEDVIEW_VALUE_SIZE 64
#define OLEDVIEW_VIEWPORT_HEIGHT 64

// Kinds of a point reading.
enum OledView_ReadingKind : int32_t
{
  OLEDVIEW_READING_NONE = 0,
  OLEDVIEW_READING_NUMBER = 1,
  OLEDVIEW_READING_BOOL = 2,
  OLEDVIEW_READING_TEXT = 3,
};

struct OledView_PointReading
{
  int32_t kind;        // OledView_ReadingKind
  double number;
  uint8_t truth;
  const char* text;    // valid until the next resolution; null counts as empty
  const char* unit;    // the point's unit text, or null
};

// Returns the font to draw with; without a name, or for a name no registered font has, the panel's
// default font. A null result means no font: texts are then left out, shapes are still drawn.
typedef const uint8_t* (*OledView_FontResolver)(const char* fontName, void* userData);
// Fills the reading and returns 1, or 0 when there is nothing to show. The reference is a point's
// address text: the device's UUID text, a dot and the point's name.
typedef int32_t (*OledView_PointResolver)(const char* pointReference, OledView_PointReading* reading, void* userData);

struct OledView_Context
{
  OledView_FontResolver fontResolver;
  OledView_PointResolver pointResolver;
  void* userData;
};

// Rendering. Each clears the display first; a missing display draws nothing, a missing page leaves
// the display cleared. A negative focused index means no focus.
void OledView_RenderPage(Display* display, const json_t* page, int32_t scrollOffset, int32_t focusedIndex,
                         const OledView_Context* context);
void OledView_RenderHomepage(Display* display, const json_t* const* pages, int32_t count, int32_t selectedIndex,
                             const OledView_Context* context);
// Dial position in 1/256 steps of a number (any value; reduced to one turn of 100 numbers).
void OledView_RenderPinEntry(Display* display, const int32_t* digits, int32_t currentIndex, int32_t digitCount,
                             int32_t dialPosition, const OledView_Context* context);

// Questions navigation asks. Focusable indexes count focusable elements only, from 0.
int32_t OledView_ContentHeight(const json_t* page, const OledView_Context* context);
int32_t OledView_FocusableCount(const json_t* page);
// 1 and the extent (page coordinates) of that focusable element, or 0.
int32_t OledView_ElementBounds(const json_t* page, int32_t focusableIndex, int32_t* x, int32_t* y, int32_t* width,
                               int32_t* height, const OledView_Context* context);
// The element's "link" text (owned by the document), or null when it has no non-empty link.
const char* OledView_FocusedLink(const json_t* page, int32_t focusableIndex);

// Element helpers.
int32_t OledView_IsFocusable(const json_t* element);
// Display alignment code: 1 "right", 2 "center", else 0.
uint8_t OledView_AlignOf(const json_t* element);
// 1 and the element's extent in page coordinates, or 0 when its kind has none.
int32_t OledView_ElementExtent(const json_t* element, int32_t* x, int32_t* y, int32_t* width, int32_t* height,
                               const OledView_Context* context);
// Width of the text as drawn (after the UTF-8 conversion, widest line); 6 per byte without a font.
int32_t OledView_TextWidth(const char* text, const uint8_t* fontData);
int32_t OledView_HomeCellWidth(const json_t* page, const OledView_Context* context);
// The text of a "Value" element into out (OLEDVIEW_VALUE_SIZE bytes, always terminated); its length.
int32_t OledView_FormatValue(const json_t* element, const OledView_Context* context, char* out);
// 0 drawn; -1 missing display or icon, -2 bad size, -3 bad or wrongly sized Base64.
int32_t OledView_DrawInlineIcon(Display* display, const json_t* icon, int32_t x, int32_t y, uint8_t color);
