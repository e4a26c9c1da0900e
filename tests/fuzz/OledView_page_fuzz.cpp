// Page documents arrive in app bundles: any JSON must render, measure and answer navigation's
// questions without reading or writing out of bounds, whatever its kinds and numbers.
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/Oled/OledView.h"

#include <cstdlib>

// Drops the frame and reports success; its address doubles as a known value that the check after
// rendering looks for.
static int32_t _Fuzz_Flush(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* userData)
{
  return 0;
}

// Names starting with 'n' get no font, so fuzzed pages also reach the handling of a missing one; a
// null name gets the font.
static const uint8_t* _Fuzz_Font(const char* name, void* userData)
{
  return name != nullptr && name[0] == 'n' ? nullptr : Monospaced_plain_8;
}

// Readings of every kind, chosen by the reference, so that all formatting paths see fuzzed elements.
static int32_t _Fuzz_Point(const char* reference, OledView_PointReading* reading, void* userData)
{
  static const char s_Unit[] = "kWh\xC2\xB0";
  // An empty reference gives 0 and so no reading, while 'a' (97) gives 2, a truth value. Where
  // char is signed, bytes above 127 can leave a negative remainder, which lands in default.
  switch (reference[0] % 5)
  {
  case 0:
    return 0;
  case 1:
    reading->kind = OLEDVIEW_READING_NUMBER;
    reading->number = -1234567.891;
    reading->unit = s_Unit;
    break;
  case 2:
    reading->kind = OLEDVIEW_READING_BOOL;
    reading->truth = 1;
    break;
  case 3:
    reading->kind = OLEDVIEW_READING_TEXT;
    reading->text = reference;
    break;
  default:
    reading->kind = 7;
    break;
  }
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 1 << 16)
    return 0;
  json_t* page = json_loadb((const char*)data, size, JSON_DECODE_ANY, nullptr);
  if (page == nullptr)
    return 0;
  static Display* s_Display = nullptr;
  if (s_Display == nullptr && Display_Initialize(128, 64, _Fuzz_Flush, nullptr, &s_Display) != 0)
    abort();
  OledView_Context context = {_Fuzz_Font, _Fuzz_Point, nullptr};

  static const int32_t s_Scrolls[] = {0, 13, -70, 1 << 30, -(1 << 30)};
  int32_t focusable = OledView_FocusableCount(page);
  // Scroll 0 focuses index 0, the others the last focusable element, or -1 when there is none.
  for (int32_t scroll : s_Scrolls)
    OledView_RenderPage(s_Display, page, scroll, scroll == 0 ? 0 : focusable - 1, &context);
  OledView_ContentHeight(page, &context);
  // Goes one index past each end: with 3 focusable elements it asks for -1 to 3.
  for (int32_t i = -1; i <= focusable && i < 64; i++)
  {
    int32_t x, y, w, h;
    OledView_ElementBounds(page, i, &x, &y, &w, &h, &context);
    OledView_FocusedLink(page, i);
  }
  // The third entry is null when the page is no object or has no "elements"; it is borrowed from
  // page, so only page is released.
  const json_t* pages[] = {page, page, json_object_get(page, "elements")};
  OledView_RenderHomepage(s_Display, pages, 3, 1, &context);
  OledView_DrawInlineIcon(s_Display, json_object_get(page, "icon"), -5, 60, 2);
  const json_t* elements = json_object_get(page, "elements");
  for (size_t i = 0; i < json_array_size(elements) && i < 16; i++)
  {
    char value[OLEDVIEW_VALUE_SIZE];
    OledView_FormatValue(json_array_get(elements, i), &context, value);
  }

  // The display is kept across inputs, so a stray write into its fields must stop the run here.
  if (s_Display->width != 128 || s_Display->height != 64 || s_Display->flush != _Fuzz_Flush)
    abort();
  json_decref(page);
  return 0;
}
