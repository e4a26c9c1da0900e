#include "Libs/memory.h"

#include <cstring>

static void _Memory_PutBE(uint64_t value, uint8_t* out, int bytes)
{
  for (int i = bytes - 1; i >= 0; i--)
  {
    out[i] = (uint8_t)(value & 0xFF);
    value >>= 8;
  }
}

static void _Memory_PutLE(uint64_t value, uint8_t* out, int bytes)
{
  for (int i = 0; i < bytes; i++)
  {
    out[i] = (uint8_t)(value & 0xFF);
    value >>= 8;
  }
}

static uint64_t _Memory_GetBE(const uint8_t* in, int bytes)
{
  uint64_t value = 0;
  for (int i = 0; i < bytes; i++)
    value = (value << 8) | in[i];
  return value;
}

static uint64_t _Memory_GetLE(const uint8_t* in, int bytes)
{
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; i--)
    value = (value << 8) | in[i];
  return value;
}

size_t Memory_Copy(void* destination, const void* source, size_t length)
{
  if (length > 0)
    memmove(destination, source, length);
  return length;
}

size_t Memory_SetZero(void* bytes, size_t length)
{
  if (length > 0)
    memset(bytes, 0, length);
  return length;
}

size_t Memory_Set(void* bytes, uint8_t value, size_t length)
{
  if (length > 0)
    memset(bytes, value, length);
  return length;
}

void Memory_CopyS(void* destination, size_t destinationOffset, const void* source, size_t sourceOffset, size_t length)
{
  uint8_t* d = (uint8_t*)destination + destinationOffset;
  const uint8_t* s = (const uint8_t*)source + sourceOffset;
  for (size_t i = 0; i < length; i++)
    d[i] = s[i];
}

int32_t Memory_Find(const void* bytes, uint8_t value, size_t length)
{
  const uint8_t* b = (const uint8_t*)bytes;
  for (size_t i = 0; i < length; i++)
    if (b[i] == value)
      return (int32_t)i;
  return -1;
}

int32_t Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* out) { out[0] = *value; return 1; }
int32_t Memory_Int8ToBuffer(const int8_t* value, uint8_t* out) { out[0] = (uint8_t)*value; return 1; }
int32_t Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* out) { _Memory_PutBE(*value, out, 2); return 2; }
int32_t Memory_Int16ToBuffer(const int16_t* value, uint8_t* out) { _Memory_PutBE((uint16_t)*value, out, 2); return 2; }
int32_t Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* out) { _Memory_PutBE(*value & 0xFFFFFFu, out, 3); return 3; }
int32_t Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* out) { _Memory_PutBE(*value, out, 4); return 4; }
int32_t Memory_Int32ToBuffer(const int32_t* value, uint8_t* out) { _Memory_PutBE((uint32_t)*value, out, 4); return 4; }
int32_t Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* out) { _Memory_PutBE(*value, out, 8); return 8; }
int32_t Memory_Int64ToBuffer(const int64_t* value, uint8_t* out) { _Memory_PutBE((uint64_t)*value, out, 8); return 8; }

int32_t Memory_Float32ToBuffer(const float* value, uint8_t* out)
{
  uint32_t bits;
  memcpy(&bits, value, sizeof bits);
  _Memory_PutBE(bits, out, 4);
  return 4;
}

int32_t Memory_Double64ToBuffer(const double* value, uint8_t* out)
{
  uint64_t bits;
  memcpy(&bits, value, sizeof bits);
  _Memory_PutBE(bits, out, 8);
  return 8;
}

int32_t Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* out) { _Memory_PutLE(*value, out, 2); return 2; }
int32_t Memory_Int16ToBufferLE(const int16_t* value, uint8_t* out) { _Memory_PutLE((uint16_t)*value, out, 2); return 2; }
int32_t Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* out) { _Memory_PutLE(*value & 0xFFFFFFu, out, 3); return 3; }
int32_t Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* out) { _Memory_PutLE(*value, out, 4); return 4; }
int32_t Memory_Int32ToBufferLE(const int32_t* value, uint8_t* out) { _Memory_PutLE((uint32_t)*value, out, 4); return 4; }
int32_t Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* out) { _Memory_PutLE(*value, out, 8); return 8; }
int32_t Memory_Int64ToBufferLE(const int64_t* value, uint8_t* out) { _Memory_PutLE((uint64_t)*value, out, 8); return 8; }

int32_t Memory_ParseUInt8(const uint8_t* in, uint8_t* result) { *result = in[0]; return 1; }
int32_t Memory_ParseInt8(const uint8_t* in, int8_t* result) { *result = (int8_t)in[0]; return 1; }
int32_t Memory_ParseUInt16(const uint8_t* in, uint16_t* result) { *result = (uint16_t)_Memory_GetBE(in, 2); return 2; }
int32_t Memory_ParseInt16(const uint8_t* in, int16_t* result) { *result = (int16_t)(uint16_t)_Memory_GetBE(in, 2); return 2; }
int32_t Memory_ParseUInt32(const uint8_t* in, uint32_t* result) { *result = (uint32_t)_Memory_GetBE(in, 4); return 4; }
int32_t Memory_ParseInt32(const uint8_t* in, int32_t* result) { *result = (int32_t)(uint32_t)_Memory_GetBE(in, 4); return 4; }
int32_t Memory_ParseUInt64(const uint8_t* in, uint64_t* result) { *result = _Memory_GetBE(in, 8); return 8; }
int32_t Memory_ParseInt64(const uint8_t* in, int64_t* result) { *result = (int64_t)_Memory_GetBE(in, 8); return 8; }

int32_t Memory_ParseFloat32(const uint8_t* in, float* result)
{
  uint32_t bits = (uint32_t)_Memory_GetBE(in, 4);
  memcpy(result, &bits, sizeof bits);
  return 4;
}

int32_t Memory_ParseDouble64(const uint8_t* in, double* result)
{
  uint64_t bits = _Memory_GetBE(in, 8);
  memcpy(result, &bits, sizeof bits);
  return 8;
}

int32_t Memory_ParseUInt16LE(const uint8_t* in, uint16_t* result) { *result = (uint16_t)_Memory_GetLE(in, 2); return 2; }
int32_t Memory_ParseInt16LE(const uint8_t* in, int16_t* result) { *result = (int16_t)(uint16_t)_Memory_GetLE(in, 2); return 2; }
int32_t Memory_ParseUInt32LE(const uint8_t* in, uint32_t* result) { *result = (uint32_t)_Memory_GetLE(in, 4); return 4; }
int32_t Memory_ParseInt32LE(const uint8_t* in, int32_t* result) { *result = (int32_t)(uint32_t)_Memory_GetLE(in, 4); return 4; }
int32_t Memory_ParseUInt64LE(const uint8_t* in, uint64_t* result) { *result = _Memory_GetLE(in, 8); return 8; }
int32_t Memory_ParseInt64LE(const uint8_t* in, int64_t* result) { *result = (int64_t)_Memory_GetLE(in, 8); return 8; }

int32_t Memory_ParseRealFloat32LE(const uint8_t* in, float* result)
{
  return Memory_ParseFloat32(in, result);
}
