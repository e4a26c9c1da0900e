#include "Libs/ComValue.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/hex.h"
#include "Libs/memory.h"
#include "Libs/uuid.h"

#include <cmath>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ComValue";

const char* const ComValue_Type_PRI[ComValue_Type_Count] = {
  "NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64",
  "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

static const uint8_t s_ComValue_NameLength[ComValue_Type_Count] = {
  4, 3, 4, 4, 4, 2, 3, 3, 3, 4, 5, 6, 6, 6, 4, 5, 3, 2,
};

const int32_t ComValue_Type_BitSize[ComValue_Type_Count] = {
  0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

ComValue g_ComValue;

static const char s_ComValue_HexDigits[] = "0123456789abcdef";

// Largest value text: a DOUBLE near its maximum printed with "%2.4lf" (309 digits and the fraction),
// or a full BUFFER as hex (258 digits).
static const uint32_t s_ComValue_ValueTextMax = 400;

static inline uint32_t _ComValue_TextLength(const ComValue* value)
{
  return (uint32_t)strnlen(value->value.text, ComValue_StringMax);
}

static inline uint32_t _ComValue_FixedSize(uint8_t type)
{
  return (uint32_t)ComValue_Type_BitSize[type] / 8;
}

// Two halves: a single clear of the whole record becomes a string instruction with a long start-up
// on x86, and this runs for every value read off the wire.
static inline void _ComValue_Zero(ComValue* value)
{
  static_assert(sizeof(ComValue) % 2 == 0, "halves");
  memset(value, 0, sizeof *value / 2);
  memset((uint8_t*)value + sizeof *value / 2, 0, sizeof *value / 2);
}

static inline void _ComValue_ZeroArea(ComValue* value)
{
  memset(value->value.bytes, 0, ComValue_ValueSize / 2);
  memset(value->value.bytes + ComValue_ValueSize / 2, 0, ComValue_ValueSize / 2);
}

void ComValue_Clear(ComValue* value)
{
  if (value != nullptr)
    _ComValue_Zero(value);
}

const char* ComValue_Type_ToString(uint32_t type)
{
  if (type >= ComValue_Type_Count)
    return "UNKNOWN";
  return ComValue_Type_PRI[type];
}

static int32_t _ComValue_TypeFromName(const char* name, size_t length)
{
  for (uint32_t t = 0; t < ComValue_Type_Count; t++)
    if (s_ComValue_NameLength[t] == length && memcmp(ComValue_Type_PRI[t], name, length) == 0)
      return (int32_t)t;
  return -1;
}

uint8_t ComValue_Type_Parse(const char* name)
{
  if (name == nullptr)
    return 0;
  int32_t type = _ComValue_TypeFromName(name, strlen(name));
  return type < 0 ? 0 : (uint8_t)type;
}

int32_t ComValue_GetBitSize(uint32_t type)
{
  if (type >= ComValue_Type_Count)
    return 0;
  return ComValue_Type_BitSize[type];
}

int ComValue_IsNumber(const ComValue* value)
{
  if (value == nullptr)
    return 0;
  return (value->type >= ComValue_Type_UI8 && value->type <= ComValue_Type_I64) || value->type == ComValue_Type_FLOAT ||
         value->type == ComValue_Type_DOUBLE;
}

uint32_t ComValue_GetSize(ComValue* value)
{
  if (value == nullptr)
    return 0;
  switch (value->type)
  {
  case ComValue_Type_NONE:
    return 0;
  case ComValue_Type_BOOL:
    return 1;
  case ComValue_Type_STRING:
    return _ComValue_TextLength(value) + 1;
  case ComValue_Type_BUFFER:
    return value->size;
  default:
    if (value->type >= ComValue_Type_Count)
      return 0;
    value->size = (uint8_t)_ComValue_FixedSize(value->type);
    return value->size;
  }
}

uint32_t ComValue_GetWireSize(const ComValue* value)
{
  if (value == nullptr)
    return 0;
  switch (value->type)
  {
  case ComValue_Type_NONE:
  case ComValue_Type_IP:
    return 1;
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
  case ComValue_Type_BOOL:
    return 2;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    return 3;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
  case ComValue_Type_FLOAT:
    return 5;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
  case ComValue_Type_DOUBLE:
    return 9;
  case ComValue_Type_STRING:
    return 1 + (uint32_t)strnlen(value->value.text, ComValue_WireStringMax) + 1;
  case ComValue_Type_BUFFER:
    return value->size > ComValue_BufferMax ? 0 : 2 + (uint32_t)value->size;
  case ComValue_Type_UUID:
    return 17;
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
    return 7;
  default:
    return 0;
  }
}

/* ---------------------------------------------------------------- setters */

void ComValue_SetUInt8(ComValue* value, uint8_t number)
{
  if (value == nullptr)
    return;
  ComValue_Clear(value);
  value->type = ComValue_Type_UI8;
  value->size = 1;
  value->value.u8 = number;
}

int32_t ComValue_SetString(ComValue* value, const char* text, uint8_t cut)
{
  if (value == nullptr || text == nullptr)
    return -1;
  size_t length = strnlen(text, ComValue_StringMax + 1);
  if (length > ComValue_StringMax)
  {
    if (!cut)
      return -1;
    length = ComValue_StringMax;
  }
  // The text may be the value's own (cutting or shifting its text in place).
  memmove(value->value.text, text, length);
  memset(value->value.text + length, 0, ComValue_ValueSize - length);
  memset(value, 0, offsetof(ComValue, value));
  value->type = ComValue_Type_STRING;
  value->size = (uint8_t)(length + 1);
  return 0;
}

// Truncation toward zero into 64 bits; out-of-range values saturate and NaN gives 0. Negative numbers
// reach unsigned targets through the signed conversion, so they wrap like integer sources do.
static int64_t _ComValue_RealToInt64(double number)
{
  if (std::isnan(number))
    return 0;
  if (number >= 9223372036854775808.0)
    return INT64_MAX;
  if (number < -9223372036854775808.0)
    return INT64_MIN;
  return (int64_t)number;
}

static uint64_t _ComValue_RealToUInt64(double number)
{
  if (std::isnan(number))
    return 0;
  if (number >= 18446744073709551616.0)
    return UINT64_MAX;
  if (number >= 9223372036854775808.0)
    return (uint64_t)number;
  return (uint64_t)_ComValue_RealToInt64(number);
}

// Stores a number that lies in double precision into the value's own type. Returns 0 when the
// value's type takes no number.
static int _ComValue_StoreReal(ComValue* value, double number)
{
  switch (value->type)
  {
  case ComValue_Type_UI8:
    value->value.u8 = (uint8_t)_ComValue_RealToUInt64(number);
    return 1;
  case ComValue_Type_UI16:
    value->value.u16 = (uint16_t)_ComValue_RealToUInt64(number);
    return 1;
  case ComValue_Type_UI32:
    value->value.u32 = (uint32_t)_ComValue_RealToUInt64(number);
    return 1;
  case ComValue_Type_UI64:
    value->value.u64 = _ComValue_RealToUInt64(number);
    return 1;
  case ComValue_Type_I8:
    value->value.s8 = (int8_t)_ComValue_RealToInt64(number);
    return 1;
  case ComValue_Type_I16:
    value->value.s16 = (int16_t)_ComValue_RealToInt64(number);
    return 1;
  case ComValue_Type_I32:
    value->value.s32 = (int32_t)_ComValue_RealToInt64(number);
    return 1;
  case ComValue_Type_I64:
    value->value.s64 = _ComValue_RealToInt64(number);
    return 1;
  case ComValue_Type_FLOAT:
    value->value.f32 = (float)number;
    return 1;
  case ComValue_Type_DOUBLE:
    value->value.f64 = number;
    return 1;
  default:
    return 0;
  }
}

static void _ComValue_SetStringText(ComValue* value, const char* text, size_t length)
{
  if (length > ComValue_StringMax)
    length = ComValue_StringMax;
  _ComValue_ZeroArea(value);
  memcpy(value->value.text, text, length);
  value->size = (uint8_t)(length + 1);
}

void ComValue_SetFloat(ComValue* value, float number, uint8_t force)
{
  if (value == nullptr)
    return;
  if (force)
  {
    value->type = ComValue_Type_FLOAT;
    value->value.f32 = number;
    return;
  }
  if (value->type == ComValue_Type_BOOL)
    value->value.boolean = number >= 1.0f ? 1 : 0;
  else if (value->type == ComValue_Type_STRING)
  {
    char text[s_ComValue_ValueTextMax];
    int length = snprintf(text, sizeof text, "%2.2f", (double)number);
    if (length >= 0)
      _ComValue_SetStringText(value, text, strnlen(text, sizeof text));
  }
  else if (value->type == ComValue_Type_FLOAT)
    value->value.f32 = number;
  else
    _ComValue_StoreReal(value, (double)number);
}

void ComValue_SetDouble(ComValue* value, double number, uint8_t force)
{
  if (value == nullptr)
    return;
  if (force)
  {
    value->type = ComValue_Type_DOUBLE;
    value->value.f64 = number;
    return;
  }
  if (value->type == ComValue_Type_BOOL)
    value->value.boolean = number >= 1.0 ? 1 : 0;
  else if (value->type == ComValue_Type_STRING)
  {
    char text[s_ComValue_ValueTextMax];
    int length = snprintf(text, sizeof text, "%2.4lf", number);
    if (length >= 0)
      _ComValue_SetStringText(value, text, strnlen(text, sizeof text));
  }
  else
    _ComValue_StoreReal(value, number);
}

/* ------------------------------------------------------------ conversions */

// The value as a 64-bit integer pattern: unsigned types zero-extended, signed types sign-extended.
// ok is 0 for types that are not integers.
static inline uint64_t _ComValue_IntegerBits(const ComValue* value, int* ok)
{
  *ok = 1;
  switch (value->type)
  {
  case ComValue_Type_UI8:
    return value->value.u8;
  case ComValue_Type_UI16:
    return value->value.u16;
  case ComValue_Type_UI32:
    return value->value.u32;
  case ComValue_Type_UI64:
    return value->value.u64;
  case ComValue_Type_I8:
    return (uint64_t)(int64_t)value->value.s8;
  case ComValue_Type_I16:
    return (uint64_t)(int64_t)value->value.s16;
  case ComValue_Type_I32:
    return (uint64_t)(int64_t)value->value.s32;
  case ComValue_Type_I64:
    return (uint64_t)value->value.s64;
  case ComValue_Type_BOOL:
    return value->value.boolean == 1 ? 1 : 0;
  default:
    *ok = 0;
    return 0;
  }
}

int64_t ComValue_ToInt64(const ComValue* value)
{
  if (value == nullptr)
    return 0;
  int ok;
  uint64_t bits = _ComValue_IntegerBits(value, &ok);
  if (ok)
    return (int64_t)bits;
  if (value->type == ComValue_Type_FLOAT)
    return _ComValue_RealToInt64((double)value->value.f32);
  if (value->type == ComValue_Type_DOUBLE)
    return _ComValue_RealToInt64(value->value.f64);
  return 0;
}

uint64_t ComValue_ToUInt64(const ComValue* value)
{
  if (value == nullptr)
    return 0;
  int ok;
  uint64_t bits = _ComValue_IntegerBits(value, &ok);
  if (ok)
    return bits;
  if (value->type == ComValue_Type_FLOAT)
    return _ComValue_RealToUInt64((double)value->value.f32);
  if (value->type == ComValue_Type_DOUBLE)
    return _ComValue_RealToUInt64(value->value.f64);
  return 0;
}

int32_t ComValue_ToInt32(const ComValue* value)
{
  return (int32_t)(uint32_t)(uint64_t)ComValue_ToInt64(value);
}

uint32_t ComValue_ToUInt32(const ComValue* value)
{
  return (uint32_t)ComValue_ToUInt64(value);
}

double ComValue_ToDouble(const ComValue* value)
{
  if (value == nullptr)
    return 0.0;
  switch (value->type)
  {
  case ComValue_Type_UI8:
    return value->value.u8;
  case ComValue_Type_UI16:
    return value->value.u16;
  case ComValue_Type_UI32:
    return value->value.u32;
  case ComValue_Type_UI64:
    return (double)value->value.u64;
  case ComValue_Type_I8:
    return value->value.s8;
  case ComValue_Type_I16:
    return value->value.s16;
  case ComValue_Type_I32:
    return value->value.s32;
  case ComValue_Type_I64:
    return (double)value->value.s64;
  case ComValue_Type_BOOL:
    return value->value.boolean == 1 ? 1.0 : 0.0;
  case ComValue_Type_FLOAT:
    return (double)value->value.f32;
  case ComValue_Type_DOUBLE:
    return value->value.f64;
  default:
    return 0.0;
  }
}

float ComValue_ToFloat(const ComValue* value)
{
  if (value == nullptr)
    return 0.0f;
  switch (value->type)
  {
  case ComValue_Type_UI32:
    return (float)value->value.u32;
  case ComValue_Type_UI64:
    return (float)value->value.u64;
  case ComValue_Type_I32:
    return (float)value->value.s32;
  case ComValue_Type_I64:
    return (float)value->value.s64;
  case ComValue_Type_FLOAT:
    return value->value.f32;
  default:
    return (float)ComValue_ToDouble(value);
  }
}

static inline int _ComValue_IsTrueText(const char* text)
{
  return strcmp(text, "true") == 0 || strcmp(text, "True") == 0;
}

uint8_t ComValue_ToBool(const ComValue* value)
{
  if (value == nullptr)
    return 0;
  switch (value->type)
  {
  case ComValue_Type_UI8:
    return value->value.u8 != 0;
  case ComValue_Type_UI16:
    return value->value.u16 != 0;
  case ComValue_Type_UI32:
    return value->value.u32 != 0;
  case ComValue_Type_UI64:
    return value->value.u64 != 0;
  case ComValue_Type_I8:
    return value->value.s8 > 0;
  case ComValue_Type_I16:
    return value->value.s16 > 0;
  case ComValue_Type_I32:
    return value->value.s32 > 0;
  case ComValue_Type_I64:
    return value->value.s64 > 0;
  case ComValue_Type_BOOL:
    return value->value.boolean != 0;
  case ComValue_Type_FLOAT:
    return value->value.f32 >= 1.0f;
  case ComValue_Type_DOUBLE:
    return value->value.f64 >= 1.0;
  case ComValue_Type_STRING:
  {
    char text[ComValue_StringMax + 1];
    uint32_t length = _ComValue_TextLength(value);
    memcpy(text, value->value.text, length);
    text[length] = '\0';
    return (uint8_t)_ComValue_IsTrueText(text);
  }
  default:
    return 0;
  }
}

static uint32_t _ComValue_FormatValue(const ComValue* value, char* out, int exStyle);

int32_t ComValue_SetSmart(ComValue* target, const ComValue* source)
{
  if (target == nullptr || source == nullptr)
    return -1;
  switch (target->type)
  {
  case ComValue_Type_UI8:
    target->value.u8 = (uint8_t)ComValue_ToUInt32(source);
    break;
  case ComValue_Type_UI16:
    target->value.u16 = (uint16_t)ComValue_ToUInt32(source);
    break;
  case ComValue_Type_UI32:
    target->value.u32 = ComValue_ToUInt32(source);
    break;
  case ComValue_Type_UI64:
    target->value.u64 = ComValue_ToUInt64(source);
    break;
  case ComValue_Type_I8:
    target->value.s8 = (int8_t)ComValue_ToInt32(source);
    break;
  case ComValue_Type_I16:
    target->value.s16 = (int16_t)ComValue_ToInt32(source);
    break;
  case ComValue_Type_I32:
    target->value.s32 = ComValue_ToInt32(source);
    break;
  case ComValue_Type_I64:
    target->value.s64 = ComValue_ToInt64(source);
    break;
  case ComValue_Type_BOOL:
    target->value.boolean = ComValue_ToBool(source);
    break;
  case ComValue_Type_FLOAT:
    target->value.f32 = ComValue_ToFloat(source);
    break;
  case ComValue_Type_DOUBLE:
    target->value.f64 = ComValue_ToDouble(source);
    break;
  case ComValue_Type_STRING:
  {
    // Formatted locally (the source may itself be the target) and cut to what a STRING holds.
    char text[s_ComValue_ValueTextMax];
    uint32_t length = _ComValue_FormatValue(source, text, 1);
    _ComValue_SetStringText(target, text, length);
    return 0;
  }
  default:
    return -1;
  }
  target->size = (uint8_t)_ComValue_FixedSize(target->type);
  return 0;
}

/* ------------------------------------------------------------- arithmetic */

static inline void _ComValue_StoreIntegerBits(ComValue* value, uint64_t bits)
{
  switch (value->type)
  {
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    value->value.u8 = (uint8_t)bits;
    break;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    value->value.u16 = (uint16_t)bits;
    break;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    value->value.u32 = (uint32_t)bits;
    break;
  default:
    value->value.u64 = bits;
    break;
  }
}

void ComValue_Increment(ComValue* value, double step)
{
  if (value == nullptr)
    return;
  if (value->type >= ComValue_Type_UI8 && value->type <= ComValue_Type_I64 && step == std::trunc(step) &&
      std::fabs(step) <= 9007199254740992.0)
  {
    // Whole steps are added as integers so 64-bit counters stay exact past 2^53; for the narrower
    // types the result is the same as through double precision.
    int ok;
    uint64_t bits = _ComValue_IntegerBits(value, &ok);
    _ComValue_StoreIntegerBits(value, bits + (uint64_t)(int64_t)step);
    return;
  }
  if (value->type == ComValue_Type_BOOL || !ComValue_IsNumber(value))
    return;
  _ComValue_StoreReal(value, ComValue_ToDouble(value) + step);
}

void ComValue_Decrement(ComValue* value, int32_t step)
{
  ComValue_Increment(value, -(double)step);
}

void ComValue_Multiply(ComValue* value, double factor)
{
  if (value == nullptr || !ComValue_IsNumber(value))
    return;
  _ComValue_StoreReal(value, ComValue_ToDouble(value) * factor);
}

int32_t ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out)
{
  if (a == nullptr || b == nullptr || out == nullptr)
    return -1;
  if (a->type != b->type)
    return 1;
  switch (a->type)
  {
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    out->value.u8 = (uint8_t)(a->value.u8 - b->value.u8);
    break;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    out->value.u16 = (uint16_t)(a->value.u16 - b->value.u16);
    break;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    out->value.u32 = a->value.u32 - b->value.u32;
    break;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    out->value.u64 = a->value.u64 - b->value.u64;
    break;
  case ComValue_Type_BOOL:
    out->value.boolean = a->value.boolean != b->value.boolean ? 1 : 0;
    break;
  case ComValue_Type_FLOAT:
    out->value.f32 = a->value.f32 - b->value.f32;
    break;
  case ComValue_Type_DOUBLE:
    out->value.f64 = a->value.f64 - b->value.f64;
    break;
  default:
    break;
  }
  return 0;
}

/* ------------------------------------------------------------- comparison */

// Equal infinities have no finite difference, so they are matched first; NaN equals nothing.
static inline int _ComValue_FloatClose(float a, float b, int boundIsEqual)
{
  if (a == b)
    return 1;
  float difference = std::fabs(a - b);
  return boundIsEqual ? difference <= 0.01f : difference < 0.01f;
}

static inline int _ComValue_DoubleClose(double a, double b, int boundIsEqual)
{
  if (a == b)
    return 1;
  double difference = std::fabs(a - b);
  return boundIsEqual ? difference <= 0.0001 : difference < 0.0001;
}

int32_t ComValue_Compare(const ComValue* a, const ComValue* b)
{
  if (a == nullptr || b == nullptr)
    return a == b ? 0 : 1;
  if (a->type != b->type)
  {
    if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE)
      return _ComValue_FloatClose(a->value.f32, (float)b->value.f64, 1) ? 0 : 1;
    if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT)
      return _ComValue_DoubleClose(a->value.f64, (double)b->value.f32, 1) ? 0 : 1;
    return 1;
  }
  switch (a->type)
  {
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
  case ComValue_Type_BOOL:
    return a->value.u8 != b->value.u8;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    return a->value.u16 != b->value.u16;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    return a->value.u32 != b->value.u32;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    return a->value.u64 != b->value.u64;
  case ComValue_Type_FLOAT:
    return _ComValue_FloatClose(a->value.f32, b->value.f32, 0) ? 0 : 1;
  case ComValue_Type_DOUBLE:
    return _ComValue_DoubleClose(a->value.f64, b->value.f64, 0) ? 0 : 1;
  case ComValue_Type_STRING:
  {
    uint32_t length = _ComValue_TextLength(a);
    if (length != _ComValue_TextLength(b))
      return 1;
    return memcmp(a->value.text, b->value.text, length) != 0;
  }
  case ComValue_Type_BUFFER:
  {
    if (a->size != b->size)
      return 1;
    uint32_t length = a->size > ComValue_ValueSize ? ComValue_ValueSize : a->size;
    return memcmp(a->value.bytes, b->value.bytes, length) != 0;
  }
  case ComValue_Type_UUID:
    return memcmp(a->value.bytes, b->value.bytes, 16) != 0;
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
    return memcmp(a->value.bytes, b->value.bytes, 6) != 0;
  case ComValue_Type_IP:
    return memcmp(a->value.bytes, b->value.bytes, 4) != 0;
  default:
    return 0;
  }
}

/* -------------------------------------------------------------- text form */

static inline uint32_t _ComValue_FormatUInt64(uint64_t number, char* out)
{
  char digits[20];
  uint32_t count = 0;
  do
  {
    digits[count++] = (char)('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (uint32_t i = 0; i < count; i++)
    out[i] = digits[count - 1 - i];
  return count;
}

static inline uint32_t _ComValue_FormatInt64(int64_t number, char* out)
{
  if (number < 0)
  {
    out[0] = '-';
    return 1 + _ComValue_FormatUInt64(0 - (uint64_t)number, out + 1);
  }
  return _ComValue_FormatUInt64((uint64_t)number, out);
}

static inline uint32_t _ComValue_FormatHex(const uint8_t* bytes, uint32_t count, char* out)
{
  for (uint32_t i = 0; i < count; i++)
  {
    out[2 * i] = s_ComValue_HexDigits[bytes[i] >> 4];
    out[2 * i + 1] = s_ComValue_HexDigits[bytes[i] & 0x0F];
  }
  return 2 * count;
}

// Writes the value text into out (at least s_ComValue_ValueTextMax bytes), terminated; returns its
// length. exStyle selects the lower-case BOOL words of ComValue_ToString_ex.
static uint32_t _ComValue_FormatValue(const ComValue* value, char* out, int exStyle)
{
  uint32_t length = 0;
  switch (value->type)
  {
  case ComValue_Type_UI8:
    length = _ComValue_FormatUInt64(value->value.u8, out);
    break;
  case ComValue_Type_UI16:
    length = _ComValue_FormatUInt64(value->value.u16, out);
    break;
  case ComValue_Type_UI32:
    length = _ComValue_FormatUInt64(value->value.u32, out);
    break;
  case ComValue_Type_UI64:
    length = _ComValue_FormatUInt64(value->value.u64, out);
    break;
  case ComValue_Type_I8:
    length = _ComValue_FormatInt64(value->value.s8, out);
    break;
  case ComValue_Type_I16:
    length = _ComValue_FormatInt64(value->value.s16, out);
    break;
  case ComValue_Type_I32:
    length = _ComValue_FormatInt64(value->value.s32, out);
    break;
  case ComValue_Type_I64:
    length = _ComValue_FormatInt64(value->value.s64, out);
    break;
  case ComValue_Type_BOOL:
  {
    const char* word = value->value.boolean == 1 ? (exStyle ? "true" : "True") : (exStyle ? "false" : "False");
    length = (uint32_t)strlen(word);
    memcpy(out, word, length);
    break;
  }
  case ComValue_Type_FLOAT:
  {
    int written = snprintf(out, s_ComValue_ValueTextMax, "%2.2f", (double)value->value.f32);
    length = written < 0 ? 0 : (uint32_t)strnlen(out, s_ComValue_ValueTextMax - 1);
    break;
  }
  case ComValue_Type_DOUBLE:
  {
    int written = snprintf(out, s_ComValue_ValueTextMax, "%2.4lf", value->value.f64);
    length = written < 0 ? 0 : (uint32_t)strnlen(out, s_ComValue_ValueTextMax - 1);
    break;
  }
  case ComValue_Type_STRING:
    length = _ComValue_TextLength(value);
    memcpy(out, value->value.text, length);
    break;
  case ComValue_Type_BUFFER:
    length = _ComValue_FormatHex(value->value.bytes, value->size > ComValue_BufferMax ? ComValue_BufferMax : value->size,
                                 out);
    break;
  case ComValue_Type_UUID:
    uuid_ToString(value->value.bytes, out);
    length = 36;
    break;
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
    length = _ComValue_FormatHex(value->value.bytes, 6, out);
    break;
  case ComValue_Type_IP:
    for (uint32_t i = 0; i < 4; i++)
    {
      if (i > 0)
        out[length++] = '.';
      length += _ComValue_FormatUInt64(value->value.bytes[i], out + length);
    }
    break;
  default:
    break;
  }
  out[length] = '\0';
  return length;
}

const char* ComValue_ToString(const ComValue* value)
{
  char* out = g_StringBuffer;
  if (value == nullptr)
  {
    memcpy(out, "NULL()", 7);
    return out;
  }
  uint32_t length = 7;
  const char* name = "UNKNOWN";
  if (value->type < ComValue_Type_Count)
  {
    name = ComValue_Type_PRI[value->type];
    length = s_ComValue_NameLength[value->type];
  }
  memcpy(out, name, length);
  out[length++] = '(';
  length += _ComValue_FormatValue(value, out + length, 0);
  out[length++] = ')';
  out[length] = '\0';
  return out;
}

const char* ComValue_ToString_ex(const ComValue* value)
{
  char* out = g_StringBuffer;
  if (value == nullptr)
  {
    out[0] = '\0';
    return out;
  }
  _ComValue_FormatValue(value, out, 1);
  return out;
}

/* ---------------------------------------------------------------- parsing */

static inline int _ComValue_IsSpace(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline int _ComValue_DigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

// One integer conversion as the C library's scanf does it ("%u" with base 10, "%i" with base 0):
// leading white space, an optional sign, for base 0 the "0x" and "0" prefixes; a magnitude past 64
// bits saturates, a minus sign negates modulo 2^64; the caller keeps the low bits. Returns the
// characters consumed, 0 when nothing matched.
static size_t _ComValue_ScanInteger(const char* text, size_t length, int base, uint64_t* result)
{
  size_t i = 0;
  while (i < length && _ComValue_IsSpace(text[i]))
    i++;
  int negative = 0;
  if (i < length && (text[i] == '+' || text[i] == '-'))
  {
    negative = text[i] == '-';
    i++;
  }
  if (base == 0)
  {
    base = 10;
    if (i < length && text[i] == '0')
    {
      if (i + 1 < length && (text[i + 1] | 0x20) == 'x')
      {
        if (i + 2 >= length || _ComValue_DigitValue(text[i + 2]) >= 16)
        {
          // "0x" without a hex digit reads as 0 having taken both characters.
          *result = 0;
          return i + 2;
        }
        base = 16;
        i += 2;
      }
      else
        base = 8;
    }
  }
  size_t start = i;
  uint64_t magnitude = 0;
  int overflow = 0;
  while (i < length)
  {
    int digit = _ComValue_DigitValue(text[i]);
    if (digit >= base)
      break;
    if (!overflow)
    {
      if (magnitude > (UINT64_MAX - (uint64_t)digit) / (uint64_t)base)
        overflow = 1;
      else
        magnitude = magnitude * (uint64_t)base + (uint64_t)digit;
    }
    i++;
  }
  if (i == start)
    return 0;
  if (overflow)
    *result = UINT64_MAX;
  else
    *result = negative ? 0 - magnitude : magnitude;
  return i;
}

static int32_t _ComValue_ParseInteger(ComValue* value, const char* text, size_t length, int base, int32_t noMatch)
{
  uint64_t number = 0;
  size_t consumed = _ComValue_ScanInteger(text, length, base, &number);
  if (consumed == 0)
    return noMatch;
  if (consumed != length)
    return noMatch - 1;
  _ComValue_StoreIntegerBits(value, number);
  return 0;
}

// Parses the value text (length characters at text, followed in the caller's string by its ")").
static int32_t _ComValue_ParseValue(ComValue* value, const char* text, size_t length)
{
  switch (value->type)
  {
  case ComValue_Type_NONE:
    return 0;
  case ComValue_Type_UI8:
    return _ComValue_ParseInteger(value, text, length, 10, -6);
  case ComValue_Type_UI16:
    return _ComValue_ParseInteger(value, text, length, 10, -8);
  case ComValue_Type_UI32:
    return _ComValue_ParseInteger(value, text, length, 10, -10);
  case ComValue_Type_UI64:
    return _ComValue_ParseInteger(value, text, length, 10, -12);
  case ComValue_Type_I8:
    return _ComValue_ParseInteger(value, text, length, 0, -14);
  case ComValue_Type_I16:
    return _ComValue_ParseInteger(value, text, length, 0, -16);
  case ComValue_Type_I32:
    return _ComValue_ParseInteger(value, text, length, 0, -18);
  case ComValue_Type_I64:
    return _ComValue_ParseInteger(value, text, length, 0, -20);
  case ComValue_Type_BOOL:
    if (length == 4)
    {
      if (memcmp(text, "true", 4) != 0 && memcmp(text, "True", 4) != 0)
        return -22;
      value->value.boolean = 1;
      return 0;
    }
    if (length == 5)
    {
      if (memcmp(text, "false", 5) != 0 && memcmp(text, "False", 5) != 0)
        return -23;
      value->value.boolean = 0;
      return 0;
    }
    return -24;
  case ComValue_Type_FLOAT:
  case ComValue_Type_DOUBLE:
  {
    // The conversion runs on the caller's terminated string; a text that only parses by running past
    // the value text's ")" (as "nan(...)" can) counts as not consumed whole.
    int isFloat = value->type == ComValue_Type_FLOAT;
    char* end = nullptr;
    if (isFloat)
      value->value.f32 = strtof(text, &end);
    else
      value->value.f64 = strtod(text, &end);
    size_t consumed = (size_t)(end - text);
    if (consumed == 0)
      return isFloat ? -25 : -27;
    if (consumed != length)
      return isFloat ? -26 : -28;
    return 0;
  }
  case ComValue_Type_STRING:
    _ComValue_SetStringText(value, text, length);
    return 0;
  case ComValue_Type_BUFFER:
  {
    if (length % 2 != 0 || length / 2 > ComValue_BufferMax)
      return -29;
    for (size_t i = 0; i < length / 2; i++)
    {
      int high = hex_DigitValue(text[2 * i]);
      int low = hex_DigitValue(text[2 * i + 1]);
      if (high < 0 || low < 0)
        return -29;
      value->value.bytes[i] = (uint8_t)(high << 4 | low);
    }
    value->size = (uint8_t)(length / 2);
    return 0;
  }
  case ComValue_Type_UUID:
  {
    if (length < 36)
      return -30;
    char uuidText[37];
    memcpy(uuidText, text, 36);
    uuidText[36] = '\0';
    uuid parsed;
    if (uuid_Parse(&parsed, uuidText) != 0)
      return -30;
    memcpy(value->value.bytes, parsed.data, 16);
    return 0;
  }
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
  {
    // A hex pair never spans the ")", so parsing the caller's string stops inside the value text
    // whenever it succeeds.
    int32_t noMatch = value->type == ComValue_Type_E48ID ? -31 : -33;
    int32_t consumed = 0;
    if (hex_parse_string(text, value->value.bytes, 6, &consumed) != 6)
    {
      memset(value->value.bytes, 0, 6);
      return noMatch;
    }
    if ((size_t)consumed != length)
      return noMatch - 1;
    return 0;
  }
  case ComValue_Type_IP:
  {
    size_t i = 0;
    for (int part = 0; part < 4; part++)
    {
      if (part > 0)
      {
        if (i >= length || text[i] != '.')
          return -35;
        i++;
      }
      uint64_t number = 0;
      size_t consumed = _ComValue_ScanInteger(text + i, length - i, 10, &number);
      if (consumed == 0)
        return -35;
      value->value.bytes[part] = (uint8_t)number;
      i += consumed;
    }
    if (i != length)
      return -36;
    return 0;
  }
  default:
    return -4;
  }
}

int32_t ComValue_Parse(const char* text, ComValue* out)
{
  if (text == nullptr)
    return -1;
  const char* open = strchr(text, '(');
  if (open == nullptr)
    return -2;
  size_t nameLength = (size_t)(open - text);
  if (nameLength < 1 || nameLength > 15)
    return -3;
  int32_t type = _ComValue_TypeFromName(text, nameLength);
  if (type < 0)
    return -4;
  const char* close = strchr(open + 1, ')');
  if (close == nullptr)
    return -5;
  size_t consumed = (size_t)(close - text) + 1;
  if (consumed > INT32_MAX)
    return -5;

  ComValue value;
  _ComValue_Zero(&value);
  value.type = (uint8_t)type;
  value.size = (uint8_t)_ComValue_FixedSize(value.type);
  int32_t rc = _ComValue_ParseValue(&value, open + 1, (size_t)(close - open - 1));
  if (rc != 0)
    return rc;
  if (out != nullptr)
    *out = value;
  return (int32_t)consumed;
}

int32_t ComValue_ParseJSON(json_t* object, const char* name, ComValue* out)
{
  ComValue_Clear(out);
  const char* text = nullptr;
  if (jansson_extend_getStringValueByName(object, name, &text) != 0 || text == nullptr)
    return -1;
  return ComValue_Parse(text, out);
}

ComValue* ComValue_QuickParse(const char* text)
{
  int32_t rc = ComValue_Parse(text, &g_ComValue);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", text ? text : "", rc);
    return nullptr;
  }
  return &g_ComValue;
}

int32_t ComValue_ToUUID(const ComValue* value, uuid* record)
{
  if (record == nullptr)
    return -1;
  if (value == nullptr || value->type != ComValue_Type_UUID)
    return -2;
  uuid_Set(record, value->value.bytes);
  return 0;
}

/* --------------------------------------------------------------- raw form */

static inline uint32_t _ComValue_RawSize(uint8_t type)
{
  return type == ComValue_Type_BOOL ? 1 : _ComValue_FixedSize(type);
}

int32_t ComValue_WriteToBuffer(const ComValue* value, uint8_t* bytes, uint32_t size)
{
  if (value == nullptr || value->type >= ComValue_Type_Count)
    return -1;
  if (size < _ComValue_RawSize(value->type) || (bytes == nullptr && _ComValue_RawSize(value->type) > 0))
    return -2;
  switch (value->type)
  {
  case ComValue_Type_NONE:
    return 0;
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    bytes[0] = value->value.u8;
    return 1;
  case ComValue_Type_BOOL:
    bytes[0] = value->value.boolean == 1 ? 1 : 0;
    return 1;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    return Memory_UInt16ToBuffer(&value->value.u16, bytes);
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    return Memory_UInt32ToBuffer(&value->value.u32, bytes);
  case ComValue_Type_FLOAT:
    return Memory_Float32ToBuffer(&value->value.f32, bytes);
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    return Memory_UInt64ToBuffer(&value->value.u64, bytes);
  case ComValue_Type_DOUBLE:
    return Memory_Double64ToBuffer(&value->value.f64, bytes);
  case ComValue_Type_STRING:
  {
    uint32_t count = size < ComValue_BufferMax ? size : ComValue_BufferMax;
    uint32_t length = _ComValue_TextLength(value);
    if (length > count)
      length = count;
    memcpy(bytes, value->value.text, length);
    memset(bytes + length, 0, count - length);
    return (int32_t)count;
  }
  case ComValue_Type_BUFFER:
  {
    uint32_t count = size < ComValue_BufferMax ? size : ComValue_BufferMax;
    memcpy(bytes, value->value.bytes, count);
    return (int32_t)count;
  }
  default:
  {
    uint32_t count = _ComValue_FixedSize(value->type);
    memcpy(bytes, value->value.bytes, count);
    return (int32_t)count;
  }
  }
}

int32_t ComValue_ReadFromBuffer(ComValue* value, const uint8_t* bytes, uint32_t size)
{
  if (value == nullptr || value->type >= ComValue_Type_Count)
    return -1;
  if (size < _ComValue_RawSize(value->type) || (bytes == nullptr && _ComValue_RawSize(value->type) > 0))
    return -2;
  _ComValue_ZeroArea(value);
  value->size = (uint8_t)_ComValue_FixedSize(value->type);
  switch (value->type)
  {
  case ComValue_Type_NONE:
    return 0;
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    value->value.u8 = bytes[0];
    return 1;
  case ComValue_Type_BOOL:
    value->value.boolean = bytes[0] == 1 ? 1 : 0;
    return 1;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    return Memory_ParseUInt16(bytes, &value->value.u16);
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    return Memory_ParseUInt32(bytes, &value->value.u32);
  case ComValue_Type_FLOAT:
    return Memory_ParseFloat32(bytes, &value->value.f32);
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    return Memory_ParseUInt64(bytes, &value->value.u64);
  case ComValue_Type_DOUBLE:
    return Memory_ParseDouble64(bytes, &value->value.f64);
  case ComValue_Type_STRING:
  {
    uint32_t count = size < ComValue_BufferMax ? size : ComValue_BufferMax;
    memcpy(value->value.bytes, bytes, count);
    value->value.text[ComValue_StringMax] = '\0';
    value->size = (uint8_t)(_ComValue_TextLength(value) + 1);
    return (int32_t)count;
  }
  case ComValue_Type_BUFFER:
  {
    uint32_t count = size < ComValue_BufferMax ? size : ComValue_BufferMax;
    memcpy(value->value.bytes, bytes, count);
    value->size = (uint8_t)count;
    return (int32_t)count;
  }
  default:
  {
    uint32_t count = _ComValue_FixedSize(value->type);
    memcpy(value->value.bytes, bytes, count);
    return (int32_t)count;
  }
  }
}

/* ---------------------------------------------------------- random values */

void ComValue_Randomize(ComValue* value, uint8_t type)
{
  if (value == nullptr)
    return;
  ComValue_Clear(value);
  value->type = type;
  if (type >= ComValue_Type_Count)
    return;
  if (type == ComValue_Type_STRING)
    value->size = 1;
  if (type == ComValue_Type_NONE || type == ComValue_Type_STRING || type == ComValue_Type_BUFFER)
    return;
  value->size = (uint8_t)_ComValue_FixedSize(type);
  uuid random;
  uuid_Generate(&random);
  if (type == ComValue_Type_BOOL)
    value->value.boolean = random.data[0] > 128 ? 1 : 0;
  else
    memcpy(value->value.bytes, random.data, _ComValue_FixedSize(type));
}

const char* ComValue_RandomizeToString(uint8_t type)
{
  ComValue value;
  ComValue_Randomize(&value, type);
  return ComValue_ToString(&value);
}
