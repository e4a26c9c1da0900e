#include "Libs/strcase.h"

#include <cstring>

const char* const upperLookupChar[3] = {"\xC3\x85", "\xC3\x84", "\xC3\x96"};
const char* const lowerLookupChar[3] = {"\xC3\xA5", "\xC3\xA4", "\xC3\xB6"};
const uint8_t upperLookupSize[3] = {2, 2, 2};
const uint8_t lowerLookupSize[3] = {2, 2, 2};

// Index of the table letter at position, or -1. Stops at the first differing byte, so it never reads
// past the text's terminator.
static int _strcase_Find(const char* position, const char* const table[3], const uint8_t sizes[3])
{
  for (int i = 0; i < 3; i++)
  {
    uint8_t n = 0;
    while (n < sizes[i] && position[n] == table[i][n])
      n++;
    if (n == sizes[i])
      return i;
  }
  return -1;
}

static int32_t _strcase_Convert(char* position, int32_t* counter, const char* const from[3],
                                const uint8_t fromSizes[3], const char* const to[3], char first, char last)
{
  int found = _strcase_Find(position, from, fromSizes);
  if (found >= 0)
  {
    memcpy(position, to[found], fromSizes[found]);
    if (counter != nullptr)
      (*counter)++;
    return fromSizes[found];
  }
  if (*position >= first && *position <= last)
  {
    *position = (char)(*position ^ 0x20);
    if (counter != nullptr)
      (*counter)++;
  }
  return 1;
}

int32_t caseLowerLookupChar(char* position, int32_t* counter)
{
  return _strcase_Convert(position, counter, upperLookupChar, upperLookupSize, lowerLookupChar, 'A', 'Z');
}

int32_t caseUpperLookupChar(char* position, int32_t* counter)
{
  return _strcase_Convert(position, counter, lowerLookupChar, lowerLookupSize, upperLookupChar, 'a', 'z');
}

int32_t toLowerCase(char* text)
{
  int32_t changed = 0;
  if (text == nullptr)
    return 0;
  for (char* p = text; *p != '\0';)
    p += caseLowerLookupChar(p, &changed);
  return changed;
}

int32_t toUpperCase(char* text)
{
  int32_t changed = 0;
  if (text == nullptr)
    return 0;
  for (char* p = text; *p != '\0';)
    p += caseUpperLookupChar(p, &changed);
  return changed;
}
