#include "Libs/uuid.h"

#include "Libs/md5.h"

#include "Libs/hex.h"

#include <cstring>

#include <uuid/uuid.h>

static const char s_uuid_Digits[] = "0123456789abcdef";

static int _uuid_IsDashPosition(size_t i)
{
  return i == 8 || i == 13 || i == 18 || i == 23;
}

void uuid_Generate(uuid* value)
{
  uuid_t raw;
  uuid_generate_random(raw);
  uuid_Set(value, raw);
}

void uuid_GenerateHash(uuid* value, const char* text)
{
  MD5_Context context;
  uint8_t digest[16];
  MD5_Init(&context);
  MD5_Update(&context, text, strlen(text));
  MD5_Final(digest, &context);
  uuid_Set(value, digest);
}

int32_t uuid_Parse(uuid* value, const char* text)
{
  return uuid_ParseL(value, text) == 36 ? 0 : 1;
}

int32_t uuid_tryParse(uuid* value, const char* text)
{
  return uuid_Parse(value, text) == 0 ? 1 : 0;
}

int32_t uuid_ParseL(uuid* value, const char* text)
{
  if (text == nullptr)
    return -1;
  return uuid_Parse_(value, text, strlen(text));
}

int32_t uuid_Parse_(uuid* value, const char* text, size_t length)
{
  // Nothing at or behind length is read, and a length that claims more than the text holds does
  // not lead past its terminator.
  if (text == nullptr || strnlen(text, length) < 36)
    return -1;
  if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-')
    return -2;
  size_t limit = length & ~(size_t)1;
  size_t i = 0;
  int read = 0;
  while (i < limit && i + 1 < length && text[i] != '\0' && text[i + 1] != '\0' && read < 16)
  {
    if (text[i] == '-')
    {
      i++;
      continue;
    }
    int high = hex_DigitValue(text[i]);
    int low = hex_DigitValue(text[i + 1]);
    if (high < 0 || low < 0)
      return -3;
    value->data[read++] = (uint8_t)(high << 4 | low);
    i += 2;
  }
  uuid_Update(value);
  return (int32_t)i;
}

int32_t uuid_Validate(const char* text)
{
  if (text == nullptr || strlen(text) != 36)
    return 0;
  for (size_t i = 0; i < 36; i++)
  {
    if (_uuid_IsDashPosition(i) ? text[i] != '-' : hex_DigitValue(text[i]) < 0)
      return 0;
  }
  return 1;
}

int32_t uuid_ValidateData(const uint8_t* bytes, size_t count)
{
  if (bytes == nullptr || count != 16)
    return 0;
  for (size_t i = 0; i < 16; i++)
  {
    if (bytes[i] != 0)
      return 1;
  }
  return 0;
}

void uuid_Set(uuid* value, const uint8_t bytes[16])
{
  memmove(value->data, bytes, 16);
  uuid_Update(value);
}

void uuid_Copy(uuid* value, const uuid* other)
{
  uuid_Set(value, other->data);
}

void uuid_SetData(uuid* value, const uint8_t* bytes, size_t count)
{
  memmove(value->data, bytes, count < 16 ? count : 16);
  uuid_Update(value);
}

void uuid_Clear(uuid* value)
{
  memset(value->data, 0, 16);
  uuid_Update(value);
}

void uuid_Export(uint8_t out[16], const uuid* value)
{
  memmove(out, value->data, 16);
}

uint8_t* uuid_GetData(uuid* value)
{
  return value->data;
}

int32_t uuid_IsEmpty(const uuid* value)
{
  return uuid_ValidateData(value->data, 16) ? 0 : 1;
}

int32_t uuid_Compare(const uuid* a, const uuid* b)
{
  return memcmp(a->data, b->data, 16);
}

void uuid_Update(uuid* value)
{
  uuid_ToString(value->data, value->text);
}

int32_t uuid_ToString(const uint8_t bytes[16], char* out)
{
  size_t o = 0;
  for (size_t i = 0; i < 16; i++)
  {
    out[o++] = s_uuid_Digits[bytes[i] >> 4];
    out[o++] = s_uuid_Digits[bytes[i] & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9)
      out[o++] = '-';
  }
  out[o] = '\0';
  return 0;
}

int32_t uuid_ToStringEx(const uint8_t bytes[16], char* out)
{
  for (size_t i = 0; i < 16; i++)
  {
    out[2 * i] = s_uuid_Digits[bytes[i] >> 4];
    out[2 * i + 1] = s_uuid_Digits[bytes[i] & 0x0F];
  }
  out[32] = '\0';
  return 0;
}
