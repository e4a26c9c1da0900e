// Fixed-width codecs between values and byte arrays, used by every wire and file format.
// Names without a suffix are big-endian (the default everywhere), names ending in LE little-endian.
// The bytes are the same on any host: values are assembled by shifts, never by casting pointers.
// Writers return the bytes written, readers zero the result first and return the bytes consumed;
// none checks room, the caller guarantees it.
#pragma once

#include <cstddef>
#include <cstdint>

size_t Memory_Copy(void* destination, const void* source, size_t length);
size_t Memory_SetZero(void* bytes, size_t length);
size_t Memory_Set(void* bytes, uint8_t value, size_t length);
void Memory_CopyS(void* destination, size_t destinationOffset, const void* source, size_t sourceOffset, size_t length);
// Position of the first byte equal to value; -1 when none is.
int32_t Memory_Find(const void* bytes, uint8_t value, size_t length);

int32_t Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* out);
int32_t Memory_Int8ToBuffer(const int8_t* value, uint8_t* out);
int32_t Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* out);
int32_t Memory_Int16ToBuffer(const int16_t* value, uint8_t* out);
int32_t Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* out);
int32_t Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* out);
int32_t Memory_Int32ToBuffer(const int32_t* value, uint8_t* out);
int32_t Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* out);
int32_t Memory_Int64ToBuffer(const int64_t* value, uint8_t* out);
int32_t Memory_Float32ToBuffer(const float* value, uint8_t* out);
int32_t Memory_Double64ToBuffer(const double* value, uint8_t* out);

int32_t Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* out);
int32_t Memory_Int16ToBufferLE(const int16_t* value, uint8_t* out);
int32_t Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* out);
int32_t Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* out);
int32_t Memory_Int32ToBufferLE(const int32_t* value, uint8_t* out);
int32_t Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* out);
int32_t Memory_Int64ToBufferLE(const int64_t* value, uint8_t* out);

int32_t Memory_ParseUInt8(const uint8_t* in, uint8_t* result);
int32_t Memory_ParseInt8(const uint8_t* in, int8_t* result);
int32_t Memory_ParseUInt16(const uint8_t* in, uint16_t* result);
int32_t Memory_ParseInt16(const uint8_t* in, int16_t* result);
int32_t Memory_ParseUInt32(const uint8_t* in, uint32_t* result);
int32_t Memory_ParseInt32(const uint8_t* in, int32_t* result);
int32_t Memory_ParseUInt64(const uint8_t* in, uint64_t* result);
int32_t Memory_ParseInt64(const uint8_t* in, int64_t* result);
int32_t Memory_ParseFloat32(const uint8_t* in, float* result);
int32_t Memory_ParseDouble64(const uint8_t* in, double* result);

int32_t Memory_ParseUInt16LE(const uint8_t* in, uint16_t* result);
int32_t Memory_ParseInt16LE(const uint8_t* in, int16_t* result);
int32_t Memory_ParseUInt32LE(const uint8_t* in, uint32_t* result);
int32_t Memory_ParseInt32LE(const uint8_t* in, int32_t* result);
int32_t Memory_ParseUInt64LE(const uint8_t* in, uint64_t* result);
int32_t Memory_ParseInt64LE(const uint8_t* in, int64_t* result);
// Reads the same most-significant-first order as Memory_ParseFloat32: peers send floats that way.
int32_t Memory_ParseRealFloat32LE(const uint8_t* in, float* result);
