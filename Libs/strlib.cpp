#include "Libs/strlib.h"

#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"

#include <cstring>

static uint8_t _strlib_Lower(uint8_t c)
{
  return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c;
}

char* strdup_(const char* string)
{
  if (string == nullptr)
    return nullptr;
  size_t length = strlen(string);
  char* copy = (char*)WAllocator_Alloc(length + 1);
  if (copy != nullptr)
    memcpy(copy, string, length + 1);
  return copy;
}

void strset(char** owned, const char* string)
{
  if (owned == nullptr || string == nullptr)
    return;
  char* copy = strdup_(string);
  if (copy == nullptr)
    return;
  WAllocator_Free(*owned);
  *owned = copy;
}

void strToLower(char* string)
{
  if (string == nullptr)
    return;
  for (char* p = string; *p != '\0'; p++)
    *p = (char)_strlib_Lower((uint8_t)*p);
}

int32_t strcmpi(const char* a, const char* b)
{
  const uint8_t* x = (const uint8_t*)a;
  const uint8_t* y = (const uint8_t*)b;
  for (;; x++, y++)
  {
    uint8_t cx = _strlib_Lower(*x);
    uint8_t cy = _strlib_Lower(*y);
    if (cx != cy || cx == 0)
      return (int32_t)cx - (int32_t)cy;
  }
}

// The byte at index folded for comparison: ASCII lower-cased, and the second byte of Ä, Å, Ö moved to
// that of ä, å, ö.
static uint8_t _strlib_Fold(const uint8_t* s, int32_t index)
{
  uint8_t c = s[index];
  if (index > 0 && s[index - 1] == 0xC3 && (c == 0x84 || c == 0x85 || c == 0x96))
    return (uint8_t)(c + 0x20);
  return _strlib_Lower(c);
}

int32_t strncmpi(const char* a, const char* b, int32_t count)
{
  if (count <= 0)
    return 0;
  const uint8_t* x = (const uint8_t*)a;
  const uint8_t* y = (const uint8_t*)b;
  int32_t difference = 0;
  for (int32_t i = 0; i < count; i++)
  {
    difference = (int32_t)_strlib_Fold(x, i) - (int32_t)_strlib_Fold(y, i);
    if (difference != 0 || x[i] == 0)
      break;
  }
  return difference;
}

int32_t strEndsWith(const char* a, const char* b)
{
  if (a == nullptr || b == nullptr)
    return 0;
  size_t la = strlen(a);
  size_t lb = strlen(b);
  return lb <= la && memcmp(a + la - lb, b, lb) == 0 ? 1 : 0;
}

int32_t strtrim(char* string, const char* pattern)
{
  if (string == nullptr || pattern == nullptr || pattern[0] == '\0')
    return string != nullptr ? (int32_t)strlen(string) : 0;
  size_t length = strlen(string);
  size_t patternLength = strlen(pattern);
  size_t start = 0;
  while (start + patternLength < length && memcmp(string + start, pattern, patternLength) == 0)
    start += patternLength;
  size_t end = length;
  while (end - start >= patternLength && memcmp(string + end - patternLength, pattern, patternLength) == 0)
    end -= patternLength;
  memmove(string, string + start, end - start);
  string[end - start] = '\0';
  return (int32_t)(end - start);
}

int32_t strtrim_all(char* string, const char* pattern)
{
  if (string == nullptr)
    return 0;
  size_t length = strlen(string);
  if (pattern == nullptr || pattern[0] == '\0')
    return (int32_t)length;
  size_t patternLength = strlen(pattern);
  size_t kept = 0;
  for (size_t i = 0; i < length;)
  {
    if (i + patternLength <= length && memcmp(string + i, pattern, patternLength) == 0)
    {
      i += patternLength;
      continue;
    }
    string[kept++] = string[i++];
  }
  return (int32_t)kept;
}

int32_t strspl(char* string, const char* separator, LinkedList* list)
{
  if (string == nullptr || list == nullptr)
    return 0;
  int32_t pieces = 0;
  if (LinkedList_AddLast(list, string) == 0)
    pieces++;
  if (separator == nullptr || separator[0] == '\0')
    return pieces;
  size_t separatorLength = strlen(separator);
  for (char* at = strstr(string, separator); at != nullptr; at = strstr(at + separatorLength, separator))
  {
    *at = '\0';
    if (LinkedList_AddLast(list, at + separatorLength) == 0)
      pieces++;
  }
  return pieces;
}
