#include "Libs/base64.h"

#include <climits>

int32_t base64_decode_s(const char* text, size_t length, uint8_t* out, int32_t capacity)
{
  uint32_t group = 0;
  int inGroup = 0;
  size_t written = 0;
  // Every byte checks room, so a caller's capacity is never passed however long the text is.
  auto put = [&](uint8_t byte) -> bool {
    if ((capacity > 0 && written >= (size_t)capacity) || written >= (size_t)INT32_MAX)
      return false;
    out[written++] = byte;
    return true;
  };
  for (size_t i = 0; i < length; i++)
  {
    char c = text[i];
    if (!base64_is_base64(c))
      break;
    group = group << 6 | (uint32_t)base64_findChar(c);
    if (++inGroup == 4)
    {
      if (!put((uint8_t)(group >> 16)) || !put((uint8_t)(group >> 8)) || !put((uint8_t)group))
        return -1;
      group = 0;
      inGroup = 0;
    }
  }
  if (inGroup == 2)
  {
    if (!put((uint8_t)(group >> 4)))
      return -1;
  }
  else if (inGroup == 3)
  {
    if (!put((uint8_t)(group >> 10)) || !put((uint8_t)(group >> 2)))
      return -1;
  }
  return (int32_t)written;
}

int32_t base64_decode_w(const char* text, size_t length, uint8_t* out)
{
  return base64_decode_s(text, length, out, 0);
}
