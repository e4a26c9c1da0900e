// Text forms come from configuration files and messages: any text must parse to a result code or to
// a value whose printed form parses back to an equal value.
#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text(reinterpret_cast<const char*>(data), size);
  ComValue value;
  memset(&value, 0x5A, sizeof value);
  ComValue before = value;
  int32_t rc = ComValue_Parse(text.c_str(), &value);
  if (rc <= 0)
  {
    if (rc == 0 || memcmp(&value, &before, sizeof value) != 0)
      abort(); // failures never touch the output
    return 0;
  }
  if ((size_t)rc > strlen(text.c_str()) || text[rc - 1] != ')')
    abort();
  if (value.type >= ComValue_Type_Count)
    abort();
  if (value.type == ComValue_Type_STRING && (strnlen(value.value.text, 136) > 128 || value.size != strlen(value.value.text) + 1))
    abort();

  std::string printed = ComValue_ToString(&value);
  if (printed.size() >= 4096)
    abort();
  ComValue again;
  if (ComValue_Parse(printed.c_str(), &again) != (int32_t)printed.size())
    abort();
  bool isNan = (value.type == ComValue_Type_FLOAT && std::isnan(value.value.f32)) ||
               (value.type == ComValue_Type_DOUBLE && std::isnan(value.value.f64));
  if (!isNan && ComValue_Compare(&value, &again) != 0)
    abort();

  // The wire form reads back as the same value (a STRING keeps 127 characters on the wire).
  uint8_t storage[160];
  Buffer buffer;
  Buffer_Set(&buffer, storage, sizeof storage);
  if (Buffer_AddComValue(&buffer, &value) != 0 || buffer.length != ComValue_GetWireSize(&value))
    abort();
  ComValue read;
  if (Buffer_ReadComValue(&buffer, &read) != 0 || buffer.unread != 0)
    abort();
  bool cut = value.type == ComValue_Type_STRING && strlen(value.value.text) > 127;
  // An IP travels as its type byte alone.
  if (!isNan && !cut && value.type != ComValue_Type_IP && ComValue_Compare(&value, &read) != 0)
    abort();

  // The raw form of every type fits its slot and reads back.
  uint8_t raw[136];
  uint32_t width = value.type == ComValue_Type_BOOL ? 1 : (uint32_t)ComValue_GetBitSize(value.type) / 8;
  int32_t written = ComValue_WriteToBuffer(&value, raw, width);
  if (written < 0 || (uint32_t)written > width)
    abort();
  ComValue slot;
  ComValue_Clear(&slot);
  slot.type = value.type;
  if (ComValue_ReadFromBuffer(&slot, raw, width) != written)
    abort();

  // Conversions and arithmetic are defined for every value.
  (void)ComValue_ToInt32(&value);
  (void)ComValue_ToUInt64(&value);
  (void)ComValue_ToBool(&value);
  ComValue target;
  ComValue_Clear(&target);
  target.type = ComValue_Type_STRING;
  ComValue_SetSmart(&target, &value);
  if (strnlen(target.value.text, 136) > 128)
    abort();
  ComValue_Increment(&value, 1.5);
  ComValue_Multiply(&value, -3.0);
  (void)ComValue_ToString_ex(&value);
  return 0;
}
