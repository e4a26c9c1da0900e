#include "Libs/hex.h"

#include "Libs/VLog/VLog.h"

static const char s_Tag[] = "hex";
static const char s_hex_Digits[] = "0123456789abcdef";

char g_StringBuffer[4096];

// The dumps keep their text here rather than on the stack of whoever dumps.
static char s_hex_DumpBuffer[4096];

int hex_DigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

char* hex_toString(const void* bytes, size_t count)
{
  if (count >= sizeof(g_StringBuffer) / 2)
    return nullptr;
  const uint8_t* data = (const uint8_t*)bytes;
  for (size_t i = 0; i < count; i++)
  {
    g_StringBuffer[2 * i] = s_hex_Digits[data[i] >> 4];
    g_StringBuffer[2 * i + 1] = s_hex_Digits[data[i] & 0x0F];
  }
  g_StringBuffer[2 * count] = '\0';
  return g_StringBuffer;
}

// limit < 0: only the terminator ends the text. Otherwise no character at or behind length is
// read, even where the limit (length rounded down to even) would let a pair start below it.
static int32_t _hex_Parse(const char* text, int32_t limit, int32_t length, uint8_t* out, int32_t capacity,
                          int skipDash, int32_t* consumed)
{
  if (text == nullptr)
    return -1;
  int32_t i = 0;
  int32_t written = 0;
  while (written < capacity && (limit < 0 || i < limit))
  {
    if (text[i] == '\0' || (limit >= 0 && i + 1 >= length) || text[i + 1] == '\0')
      break;
    if (text[i] == ':' || (skipDash && text[i] == '-'))
    {
      i++;
      continue;
    }
    int high = hex_DigitValue(text[i]);
    int low = hex_DigitValue(text[i + 1]);
    if (high < 0 || low < 0)
      return -1;
    out[written++] = (uint8_t)(high << 4 | low);
    i += 2;
  }
  if (consumed != nullptr)
    *consumed = i;
  return written;
}

static int32_t _hex_Limit(int32_t length)
{
  return length < 2 ? -1 : (length & ~1);
}

int32_t hex_parse(const char* text, int32_t length, uint8_t* out, int32_t capacity)
{
  return _hex_Parse(text, _hex_Limit(length), length, out, capacity, 0, nullptr);
}

int32_t hex_parse_ex(const char* text, int32_t length, uint8_t* out, int32_t capacity)
{
  return _hex_Parse(text, _hex_Limit(length), length, out, capacity, 1, nullptr);
}

int32_t hex_parse_string(const char* text, uint8_t* out, int32_t capacity, int32_t* consumed)
{
  int32_t used = 0;
  int32_t rc = _hex_Parse(text, -1, 0, out, capacity, 0, &used);
  if (rc >= 0 && consumed != nullptr)
    *consumed = used;
  return rc;
}

// Two digits a byte with an optional separator, cut with "..." once the text would pass limit
// characters; the buffer holds limit + 4 characters at least.
static void _hex_Format(char* buffer, size_t limit, const uint8_t* data, size_t count, char separator)
{
  size_t o = 0;
  for (size_t i = 0; i < count; i++)
  {
    size_t need = (separator != '\0' && i > 0) ? 3 : 2;
    if (o + need > limit)
    {
      buffer[o++] = '.';
      buffer[o++] = '.';
      buffer[o++] = '.';
      break;
    }
    if (separator != '\0' && i > 0)
      buffer[o++] = separator;
    buffer[o++] = s_hex_Digits[data[i] >> 4];
    buffer[o++] = s_hex_Digits[data[i] & 0x0F];
  }
  buffer[o] = '\0';
}

void hex_printf(const void* bytes, size_t count)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  _hex_Format(s_hex_DumpBuffer, 4088, (const uint8_t*)bytes, count, ':');
  VLOG_DBG(s_Tag, "%s", s_hex_DumpBuffer);
}

void hex_printf2(const char* label, const void* bytes, size_t count)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  _hex_Format(s_hex_DumpBuffer, 1016, (const uint8_t*)bytes, count < 1024 ? count : 1024, ':');
  VLOG_DBG(s_Tag, "%s(%u): %s", label != nullptr ? label : "", (unsigned)count, s_hex_DumpBuffer);
}

void hex_printf_ex(const void* bytes, size_t count)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  _hex_Format(s_hex_DumpBuffer, 1016, (const uint8_t*)bytes, count, '\0');
  VLOG_DBG(s_Tag, "%s", s_hex_DumpBuffer);
}
