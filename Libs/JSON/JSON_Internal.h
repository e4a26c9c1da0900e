// Shared inside the JSON module only: the path walk and the number conversions that the jansson and
// json-parser halves both use. Neither library's header may appear here (they clash).
#pragma once

#include "Libs/hex.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// member(node, name) answers the member of that name, or null (also for a node that is no object).
template <typename Node, typename MemberFn>
static Node* _JSON_Lookup(Node* node, const char* path, MemberFn member)
{
  if (node == nullptr || path == nullptr)
    return nullptr;
  const char* rest = path;
  for (bool first = true;; first = false)
  {
    const char* slash = strchr(rest, '/');
    if (slash == nullptr)
      return member(node, rest);
    // A member whose own name holds a "/" is found before the text is cut at it.
    Node* whole = member(node, rest);
    if (whole != nullptr)
      return whole;
    // Only the path's own leading "/" is dropped: further down a "/" there means an empty
    // segment ("a//b"), which names nothing.
    if (first && rest == slash)
    {
      rest++;
      slash = strchr(rest, '/');
      if (slash == nullptr)
        return member(node, rest);
    }
    size_t length = (size_t)(slash - rest);
    if (length == 0 || length > sizeof(g_StringBuffer) - 1)
      return nullptr;
    // memmove: the caller's path may itself live in the shared buffer.
    memmove(g_StringBuffer, rest, length);
    g_StringBuffer[length] = '\0';
    node = member(node, g_StringBuffer);
    if (node == nullptr)
      return nullptr;
    rest = slash + 1;
  }
}

// Out-of-range and NaN reals saturate: a plain cast of them is undefined and differs per target.
static inline int64_t _JSON_DoubleToInt64(double value)
{
  if (std::isnan(value))
    return 0;
  if (value >= 9223372036854775808.0)
    return INT64_MAX;
  if (value <= -9223372036854775808.0)
    return INT64_MIN;
  return (int64_t)value;
}

static inline int32_t _JSON_DoubleToInt32(double value)
{
  int64_t wide = _JSON_DoubleToInt64(value);
  if (wide > INT32_MAX)
    return INT32_MAX;
  if (wide < INT32_MIN)
    return INT32_MIN;
  return (int32_t)wide;
}

// Negative reals wrap like negative integers do (their low bits).
static inline uint64_t _JSON_DoubleToUInt64(double value)
{
  if (!std::isnan(value) && value >= 9223372036854775808.0)
    return value >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)value;
  return (uint64_t)_JSON_DoubleToInt64(value);
}

static inline uint32_t _JSON_DoubleToUInt32(double value)
{
  return (uint32_t)_JSON_DoubleToUInt64(value);
}

// Leading blanks, an optional sign, digits up to the first other character; 0 when there are none.
// Saturates instead of overflowing.
static inline int32_t _JSON_TextToInt32Leading(const char* text)
{
  while (isspace((unsigned char)*text))
    text++;
  bool negative = false;
  if (*text == '+' || *text == '-')
    negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++)
  {
    value = value * 10 + (*text - '0');
    if (value > (int64_t)INT32_MAX + 1)
      value = (int64_t)INT32_MAX + 1;
  }
  if (negative)
    value = -value;
  if (value > INT32_MAX)
    value = INT32_MAX;
  return (int32_t)value;
}

static inline double _JSON_TextToDoubleLeading(const char* text)
{
  char* end = nullptr;
  double value = strtod(text, &end);
  return end == text ? 0.0 : value;
}

// The whole text must be the number: 0, or -1 when it is empty or anything follows the number (the
// integer forms also refuse values outside their type).
static inline int32_t _JSON_TextToDoubleWhole(const char* text, double* out)
{
  char* end = nullptr;
  double value = strtod(text, &end);
  if (end == text || *end != '\0')
    return -1;
  *out = value;
  return 0;
}

static inline int32_t _JSON_TextToInt32Whole(const char* text, int32_t* out)
{
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return -1;
  *out = (int32_t)value;
  return 0;
}

// strtoull would take "-1" as its maximum; a sign is refused.
static inline int32_t _JSON_TextToUInt32Whole(const char* text, uint32_t* out)
{
  const char* digits = text;
  while (isspace((unsigned char)*digits))
    digits++;
  if (*digits == '-')
    return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value > UINT32_MAX)
    return -1;
  *out = (uint32_t)value;
  return 0;
}
