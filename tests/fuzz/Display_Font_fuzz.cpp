// Fonts arrive in bundles from outside: any bytes must either be refused by the check or draw and
// measure every character code without reading past the font or writing past the frame buffer.
#include "Libs/Veritane/Display/Display.h"

#include <cstdlib>
#include <cstring>

static int32_t _Fuzz_Flush(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* userData)
{
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 1 << 20)
    return 0;
  // An exact-size copy, so the sanitizer sees the first byte past the font.
  uint8_t* font = (uint8_t*)malloc(size == 0 ? 1 : size);
  if (font == nullptr)
    return 0;
  memcpy(font, data, size);
  if (Display_FontCheck(font, size) != 0)
  {
    free(font);
    return 0;
  }
  static Display* s_Display = nullptr;
  if (s_Display == nullptr && Display_Initialize(128, 64, _Fuzz_Flush, nullptr, &s_Display) != 0)
    abort();
  Display_Clear(s_Display);
  memset(s_Display->shadowBuffer, 0, sizeof(s_Display->shadowBuffer));

  char codes[256];
  for (int i = 0; i < 255; i++)
    codes[i] = (char)(i + 1);
  codes[255] = 0;
  uint16_t width = Display_GetStringWidth_Internal(codes, 255, font);
  static const int16_t s_Places[][2] = {{0, 0}, {-3, -3}, {-7, 61}, {120, 57}, {64, 32}, {-300, 10}, {5, -9}};
  for (const auto& place : s_Places)
    for (uint8_t alignment = 0; alignment < 4; alignment++)
      Display_DrawStringInternal(s_Display, place[0], place[1], codes, 255, width, font, alignment, (uint8_t)(alignment % 3));
  Display_DrawString(s_Display, 3, 2, "Ab\n\xC2\xB0\xE2\x82\xAC\n\n\xC3\xBFz", font, 3, 2);
  Display_DrawStringMaxWidth(s_Display, -2, 5, 40, "The quick-brown fox\njumps \xC3\xA9 over", font, 0, 0);
  Display_GetStringWidth(s_Display, "\xC2\xA0 x \xE2\x82\xAC", font);

  if (s_Display->width != 128 || s_Display->height != 64)
    abort();
  for (size_t i = 0; i < sizeof(s_Display->shadowBuffer); i++)
    if (s_Display->shadowBuffer[i] != 0)
      abort();
  free(font);
  return 0;
}
