// Small ComValue builders the wCom tests address messages and sessions with.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/uuid.h"

#include <cstdint>
#include <cstring>

inline ComValue Str(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetString(&value, text, 0);
  return value;
}

// A UUID value whose 16 bytes are all `fill`.
inline ComValue Uuid(uint8_t fill)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UUID;
  value.size = 16;
  std::memset(value.value.bytes, fill, 16);
  return value;
}

// A UUID value holding the given id.
inline ComValue UuidValue(const uuid& id)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UUID;
  value.size = 16;
  std::memcpy(value.value.bytes, id.data, 16);
  return value;
}

inline ComValue None()
{
  ComValue value;
  ComValue_Clear(&value);
  return value;
}

inline ComValue U64(uint64_t number)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.value.u64 = number;
  return value;
}

inline bool Same(const ComValue& a, const ComValue& b)
{
  return ComValue_Compare(&a, &b) == 0;
}
