// ComValue: the tagged value that crosses every module and wire boundary (message addresses, session
// and service names, point values, time-series slots, logic-block values). It is a fixed-size record
// copied by value and never allocates. Its text form ("UI8(0)", "STRING(Core)") names things in
// configuration and logs; its raw form fills fixed-size file slots; its wire form (type byte, then the
// big-endian value) is read and written by Buffer_ReadComValue and Buffer_AddComValue.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_t;
struct uuid;

enum ComValue_Type : uint8_t
{
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
};

constexpr uint32_t ComValue_Type_Count = 18;
constexpr uint32_t ComValue_ValueSize = 136;
// Longest text a STRING holds in memory; the wire form carries one character less.
constexpr uint32_t ComValue_StringMax = 128;
constexpr uint32_t ComValue_WireStringMax = 127;
// Bytes a BUFFER may hold (and the area that STRING and BUFFER raw forms move).
constexpr uint32_t ComValue_BufferMax = 129;

struct ComValue
{
  uint8_t type;
  // BUFFER: its byte count; STRING: text length + 1; fixed types: bit size / 8 once measured.
  uint8_t size;
  union
  {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int8_t s8;
    int16_t s16;
    int32_t s32;
    int64_t s64;
    uint8_t boolean; // 1 is true
    float f32;
    double f64;
    char text[ComValue_ValueSize];   // STRING, NUL-terminated, at most 128 characters
    uint8_t bytes[ComValue_ValueSize]; // BUFFER, UUID (16), E48ID and MAC (6), IP (4, dotted order)
  } value;
};

extern const char* const ComValue_Type_PRI[ComValue_Type_Count];
extern const int32_t ComValue_Type_BitSize[ComValue_Type_Count];

// The one shared value that ComValue_QuickParse fills.
extern ComValue g_ComValue;

void ComValue_Clear(ComValue* value);
const char* ComValue_Type_ToString(uint32_t type);
// Code of an exact (case-sensitive) name; 0 when none matches.
uint8_t ComValue_Type_Parse(const char* name);
int32_t ComValue_GetBitSize(uint32_t type);
int ComValue_IsNumber(const ComValue* value);
// Byte count of the value (BOOL 1, STRING length + 1, BUFFER its size); stores it for fixed types.
uint32_t ComValue_GetSize(ComValue* value);

void ComValue_SetUInt8(ComValue* value, uint8_t number);
// -1 (value unchanged) for a text over 128 characters unless cut is set.
int32_t ComValue_SetString(ComValue* value, const char* text, uint8_t cut);
// force: become FLOAT (DOUBLE); otherwise convert into the value's current type.
void ComValue_SetFloat(ComValue* value, float number, uint8_t force);
void ComValue_SetDouble(ComValue* value, double number, uint8_t force);
// The source converted into the target's own type; -1 for a target type that takes no conversion.
int32_t ComValue_SetSmart(ComValue* target, const ComValue* source);

// Floats and doubles are truncated toward zero into a 64-bit integer (saturating, NaN gives 0) and
// then narrowed like a 64-bit integer source: the low bits are kept.
int32_t ComValue_ToInt32(const ComValue* value);
uint32_t ComValue_ToUInt32(const ComValue* value);
int64_t ComValue_ToInt64(const ComValue* value);
uint64_t ComValue_ToUInt64(const ComValue* value);
float ComValue_ToFloat(const ComValue* value);
double ComValue_ToDouble(const ComValue* value);
uint8_t ComValue_ToBool(const ComValue* value);

void ComValue_Increment(ComValue* value, double step);
void ComValue_Decrement(ComValue* value, int32_t step);
void ComValue_Multiply(ComValue* value, double factor);
// out's value = a - b in their type (out's type as the caller set it): 0; 1 when the types differ.
int32_t ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);
// 0 equal, 1 different (FLOAT within 0.01, DOUBLE within 0.0001).
int32_t ComValue_Compare(const ComValue* a, const ComValue* b);

// Texts are built in g_StringBuffer: valid until its next user.
const char* ComValue_ToString(const ComValue* value);
const char* ComValue_ToString_ex(const ComValue* value);
// Characters consumed (through the ")"), or a negative code; out (may be null) is written only on success.
int32_t ComValue_Parse(const char* text, ComValue* out);
int32_t ComValue_ParseJSON(json_t* object, const char* name, ComValue* out);
// Parses into g_ComValue and returns it; null (and an ERR line) on failure.
ComValue* ComValue_QuickParse(const char* text);
// 0; -1 no record; -2 not a UUID value.
int32_t ComValue_ToUUID(const ComValue* value, uuid* record);

// Raw form: the value alone, big-endian. Bytes moved; -1 type above 17; -2 size below the type's width.
int32_t ComValue_WriteToBuffer(const ComValue* value, uint8_t* bytes, uint32_t size);
int32_t ComValue_ReadFromBuffer(ComValue* value, const uint8_t* bytes, uint32_t size);

void ComValue_Randomize(ComValue* value, uint8_t type);
const char* ComValue_RandomizeToString(uint8_t type);

// Bytes of the wire form (type byte included); 0 for a value that has none (type above 17,
// BUFFER count above 129).
uint32_t ComValue_GetWireSize(const ComValue* value);
