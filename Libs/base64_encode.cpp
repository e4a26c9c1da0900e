#include "Libs/base64.h"

#include <climits>

int32_t base64_encode_s(const uint8_t* bytes, size_t count, char* out, int32_t capacity)
{
  size_t length = base64_length(count);
  if (length > (size_t)INT32_MAX - 1)
    return -2;
  if (capacity > 0 && (size_t)capacity <= length)
    return -1;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= count; i += 3)
  {
    uint32_t group = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
    out[o++] = global_base64_chars[(group >> 18) & 0x3F];
    out[o++] = global_base64_chars[(group >> 12) & 0x3F];
    out[o++] = global_base64_chars[(group >> 6) & 0x3F];
    out[o++] = global_base64_chars[group & 0x3F];
  }
  size_t rest = count - i;
  if (rest > 0)
  {
    uint32_t group = (uint32_t)bytes[i] << 16 | (rest == 2 ? (uint32_t)bytes[i + 1] << 8 : 0);
    out[o++] = global_base64_chars[(group >> 18) & 0x3F];
    out[o++] = global_base64_chars[(group >> 12) & 0x3F];
    out[o++] = rest == 2 ? global_base64_chars[(group >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return (int32_t)o;
}

int32_t base64_encode_w(const uint8_t* bytes, size_t count, char* out)
{
  return base64_encode_s(bytes, count, out, 0);
}
