/*
 * Keeps a run of bytes with a write end and a separate read cursor, and converts numbers, text and
 * tagged values to bytes and back. A typical append first makes room through _Buffer_Reserve,
 * writes at writePtr, and lets _Buffer_Commit move the write end and both counters together.
 * Consuming reads advance through _Buffer_Take, while positional writes only check the capacity
 * and leave the counters alone. Growth replaces the storage block, so a raw pointer obtained
 * earlier goes stale after any call that may expand. Buffer_Set or Buffer_Allocate must run first,
 * and Buffer_Free must follow an allocation.
 */
#include "Libs/Buffer.h"

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/md5.h"
#include "Libs/memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

/* ------------------------------------------------------------ storage */

int32_t Buffer_Set(Buffer* buffer, uint8_t* storage, uint32_t capacity)
{
  if (buffer == nullptr)
    return -1;
  if (storage == nullptr)
    return -2;
  // Every field is overwritten without being read, so the struct may be uninitialised. For the
  // same reason storage that the buffer already owns has to be released with Buffer_Free
  // beforehand. Buffer_Reset comes last because it derives both pointers from data.
  buffer->data = storage;
  buffer->capacity = capacity;
  buffer->owned = 0;
  buffer->growable = 0;
  buffer->littleEndian = 0;
  buffer->expandStep = 0;
  Buffer_Reset(buffer);
  return 0;
}

int32_t Buffer_Allocate(Buffer* buffer, uint32_t capacity, uint8_t growable)
{
  if (buffer == nullptr)
    return -1;
  // A capacity of 0 still allocates one byte, so data is non-null in an owned buffer even though
  // capacity stays 0.
  uint8_t* storage = (uint8_t*)WAllocator_Alloc(capacity > 0 ? capacity : 1);
  if (storage == nullptr)
  {
    // Zeroing the whole struct leaves owned at 0, so a later Buffer_Free on the failed buffer
    // releases nothing.
    memset(buffer, 0, sizeof *buffer);
    return -1;
  }
  Buffer_Set(buffer, storage, capacity);
  // Buffer_Set has just marked the storage as borrowed and set the step to 0, so these three
  // fields must be assigned after it.
  buffer->owned = 1;
  buffer->growable = growable ? 1 : 0;
  buffer->expandStep = Buffer_DefaultExpandStep;
  return 0;
}

void Buffer_Free(Buffer* buffer)
{
  if (buffer == nullptr)
    return;
  // Borrowed storage stays with the caller and is merely forgotten here. Since data becomes null
  // and owned becomes 0, a second call does nothing harmful. The byte-order flag and the expand
  // step keep their values.
  if (buffer->owned)
    WAllocator_Free(buffer->data);
  buffer->data = nullptr;
  buffer->writePtr = nullptr;
  buffer->readPtr = nullptr;
  buffer->capacity = 0;
  buffer->length = 0;
  buffer->unread = 0;
  buffer->owned = 0;
  buffer->growable = 0;
}

// The step is the minimum growth. With a step of 0, Buffer_Expand adds exactly the number of bytes
// asked for, which means a new allocation and copy each time a small append runs out of room.
void Buffer_SetExandSize(Buffer* buffer, uint32_t step)
{
  if (buffer != nullptr)
    buffer->expandStep = step;
}

int32_t Buffer_Expand(Buffer* buffer, uint32_t n)
{
  // Only ownership is checked, not growable: an owned buffer of fixed size can still be enlarged
  // by calling this directly, but appends will not do so on their own.
  if (buffer == nullptr || !buffer->owned)
    return -2;
  // With a step of 64, asking for 10 bytes adds 64, and asking for 100 adds 100. The sum is formed
  // in 64 bits so that it cannot wrap before the comparison with the 32-bit limit.
  uint32_t grow = n > buffer->expandStep ? n : buffer->expandStep;
  uint64_t capacity = (uint64_t)buffer->capacity + grow;
  if (capacity > UINT32_MAX)
    return -1;
  // The new block is obtained before the old one is given up, so a failure leaves the buffer and
  // its contents as they were.
  uint8_t* storage = (uint8_t*)WAllocator_Alloc(capacity > 0 ? (size_t)capacity : 1);
  if (storage == nullptr)
    return -1;
  // The cursor is saved as an offset because readPtr loses its meaning once the old block is
  // freed. Only the first length bytes are carried over; anything placed behind the write end is
  // not copied.
  uint32_t readOffset = (uint32_t)(buffer->readPtr - buffer->data);
  if (buffer->length > 0)
    memcpy(storage, buffer->data, buffer->length);
  WAllocator_Free(buffer->data);
  buffer->data = storage;
  buffer->capacity = (uint32_t)capacity;
  buffer->writePtr = storage + buffer->length;
  buffer->readPtr = storage + readOffset;
  return 0;
}

int32_t Buffer_ExpandTo(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr)
    return -2;
  // Enough capacity counts as success even for borrowed storage. Otherwise the shortfall goes to
  // Buffer_Expand, which may overshoot: going from 64 to 70 asks for 6 bytes, but a step of 64
  // yields a capacity of 128.
  if (buffer->capacity >= n)
    return 0;
  return Buffer_Expand(buffer, n - buffer->capacity);
}

int32_t Buffer_ValidateSize(Buffer* buffer, uint32_t position, uint32_t n)
{
  if (buffer == nullptr)
    return -1;
  // The end is computed in 64 bits, so a position near the 32-bit limit cannot wrap round to a
  // small value that seems to fit. The check is against capacity, not length, so a position behind
  // the written data is accepted.
  uint64_t end = (uint64_t)position + n;
  if (end <= buffer->capacity)
    return 0;
  if (!buffer->growable || end > UINT32_MAX)
    return -1;
  return Buffer_Expand(buffer, (uint32_t)(end - buffer->capacity)) == 0 ? 0 : -1;
}

void Buffer_Reset(Buffer* buffer)
{
  if (buffer == nullptr)
    return;
  // The bytes themselves are not cleared and the capacity is kept; only the counters and pointers
  // return to the start.
  buffer->length = 0;
  buffer->unread = 0;
  buffer->writePtr = buffer->data;
  buffer->readPtr = buffer->data;
}

void Buffer_ResetRead(Buffer* buffer)
{
  if (buffer == nullptr)
    return;
  // Makes all written bytes unread again, so the same content can be parsed a second time. The
  // write end does not move.
  buffer->readPtr = buffer->data;
  buffer->unread = buffer->length;
}

/* ------------------------------------------------------------ appends */

// Makes room for n more bytes: 0; -1 full and not growable; -2 expansion failed.
static inline int32_t _Buffer_Reserve(Buffer* buffer, uint32_t n)
{
  // Comparing with the free room, rather than adding n to length, avoids a 32-bit overflow. It
  // relies on length never exceeding capacity.
  if (n <= buffer->capacity - buffer->length)
    return 0;
  if (!buffer->growable)
    return -1;
  // The full n is requested, not just the shortfall, so the result has room to spare. With
  // capacity 64, length 60, n 100 and step 64, capacity becomes 164 and 104 bytes are free.
  return Buffer_Expand(buffer, n) == 0 ? 0 : -2;
}

// Moves the write end and both counters in one place, which keeps writePtr equal to data + length
// and unread equal to length minus the cursor offset. It checks nothing, so the caller must
// already have made sure that n bytes fit.
static inline void _Buffer_Commit(Buffer* buffer, uint32_t n)
{
  buffer->writePtr += n;
  buffer->length += n;
  buffer->unread += n;
}

// The fixed-size appends report any failure as full.
static inline uint8_t* _Buffer_Claim(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr || _Buffer_Reserve(buffer, n) != 0)
    return nullptr;
  // The address is taken before the commit moves writePtr. The claimed bytes count as written from
  // here on although they are still unset, so the caller must fill all n of them.
  uint8_t* at = buffer->writePtr;
  _Buffer_Commit(buffer, n);
  return at;
}

int32_t Buffer_AddUInt8(Buffer* buffer, uint8_t value)
{
  uint8_t* at = _Buffer_Claim(buffer, 1);
  if (at == nullptr)
    return -1;
  at[0] = value;
  return 0;
}

int32_t Buffer_AddInt8(Buffer* buffer, int8_t value)
{
  // The signed and char variants pass the same bit pattern on: -1 is stored as the byte 0xFF.
  return Buffer_AddUInt8(buffer, (uint8_t)value);
}

int32_t Buffer_AddUChar(Buffer* buffer, unsigned char value)
{
  return Buffer_AddUInt8(buffer, value);
}

int32_t Buffer_AddChar(Buffer* buffer, char value)
{
  return Buffer_AddUInt8(buffer, (uint8_t)value);
}

int32_t Buffer_AddBool(Buffer* buffer, uint8_t value)
{
  return Buffer_AddUInt8(buffer, value == 1 ? 1 : 0);
}

int32_t Buffer_AddUInt16(Buffer* buffer, uint16_t value)
{
  uint8_t* at = _Buffer_Claim(buffer, 2);
  if (at == nullptr)
    return -1;
  // The value is handed over by address and converted straight into the claimed bytes, so no
  // alignment of the write end is needed by this code.
  Memory_UInt16ToBuffer(&value, at);
  return 0;
}

int32_t Buffer_AddInt16(Buffer* buffer, int16_t value)
{
  return Buffer_AddUInt16(buffer, (uint16_t)value);
}

int32_t Buffer_AddUInt32(Buffer* buffer, uint32_t value)
{
  uint8_t* at = _Buffer_Claim(buffer, 4);
  if (at == nullptr)
    return -1;
  Memory_UInt32ToBuffer(&value, at);
  return 0;
}

int32_t Buffer_AddInt32(Buffer* buffer, int32_t value)
{
  return Buffer_AddUInt32(buffer, (uint32_t)value);
}

int32_t Buffer_AddUInt64(Buffer* buffer, uint64_t value)
{
  uint8_t* at = _Buffer_Claim(buffer, 8);
  if (at == nullptr)
    return -1;
  Memory_UInt64ToBuffer(&value, at);
  return 0;
}

int32_t Buffer_AddInt64(Buffer* buffer, int64_t value)
{
  return Buffer_AddUInt64(buffer, (uint64_t)value);
}

int32_t Buffer_AddFloat(Buffer* buffer, float value)
{
  uint8_t* at = _Buffer_Claim(buffer, 4);
  if (at == nullptr)
    return -1;
  Memory_Float32ToBuffer(&value, at);
  return 0;
}

int32_t Buffer_AddDouble(Buffer* buffer, double value)
{
  uint8_t* at = _Buffer_Claim(buffer, 8);
  if (at == nullptr)
    return -1;
  Memory_Double64ToBuffer(&value, at);
  return 0;
}

// Offset of bytes inside the buffer's own storage, or -1 when they lie elsewhere. Growth frees the
// old storage, so a source taken from the buffer itself must be found again in the new one.
static inline int64_t _Buffer_OwnOffset(const Buffer* buffer, const void* bytes)
{
  // Addresses are compared as integers, because relational comparison of pointers into different
  // objects is not defined. The range covers the whole capacity, not just the written part.
  uintptr_t at = (uintptr_t)bytes;
  uintptr_t start = (uintptr_t)buffer->data;
  if (buffer->data == nullptr || at < start || at >= start + buffer->capacity)
    return -1;
  return (int64_t)(at - start);
}

int32_t Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t n, const char* where)
{
  (void)where;
  if (buffer == nullptr)
    return -1;
  // An empty append succeeds before the source is looked at, so a null pointer with n 0 is not an
  // error.
  if (n == 0)
    return 0;
  if (bytes == nullptr)
    return -3;
  // The offset must be worked out before the reserve, while data still names the old block. If the
  // block starts at 1000 and the source is 1010, the offset is 10; after a move to 5000 the source
  // becomes 5010.
  int64_t own = _Buffer_OwnOffset(buffer, bytes);
  int32_t rc = _Buffer_Reserve(buffer, n);
  if (rc != 0)
    return rc;
  if (own >= 0)
    bytes = buffer->data + own;
  // The source may lie in this same storage and reach into the destination, which memmove allows
  // and memcpy does not.
  memmove(buffer->writePtr, bytes, n);
  _Buffer_Commit(buffer, n);
  return 0;
}

int32_t Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t n)
{
  return Buffer_AddBuffer_Debug(buffer, bytes, n, nullptr);
}

int32_t Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* where)
{
  if (text == nullptr)
    return -3;
  size_t length = strlen(text);
  // Leaves space for the terminator: without this limit, the length plus 1 could wrap to 0 in 32
  // bits and the append would report success having written nothing.
  if (length >= UINT32_MAX)
    return -1;
  return Buffer_AddBuffer_Debug(buffer, text, (uint32_t)length + 1, where);
}

int32_t Buffer_AddString(Buffer* buffer, const char* text)
{
  return Buffer_AddString_Debug(buffer, text, nullptr);
}

uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t n)
{
  if (buffer == nullptr || bytes == nullptr)
    return 0;
  // With 10 bytes free and n 25, only 10 are copied and 10 is returned; the caller keeps track of
  // the remaining 15. A full buffer and a null argument both return 0.
  uint32_t room = buffer->capacity - buffer->length;
  uint32_t count = n < room ? n : room;
  if (count > 0)
  {
    memcpy(buffer->writePtr, bytes, count);
    _Buffer_Commit(buffer, count);
  }
  return count;
}

int32_t Buffer_Addsprintf(Buffer* buffer, const char* format, ...)
{
  if (buffer == nullptr || format == nullptr)
    return -1;
  // The first formatting pass goes directly into the free room and also measures the text. With no
  // room, a null target of size 0 is passed, which vsnprintf permits and which still returns the
  // needed length.
  uint32_t room = buffer->capacity - buffer->length;
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(room > 0 ? (char*)buffer->writePtr : nullptr, room, format, arguments);
  va_end(arguments);
  if (length < 0)
    return -1;
  // One extra byte is needed because vsnprintf also writes a terminator. The five characters of
  // "hello" do not fit in a room of 5 and need 6.
  if ((uint64_t)length + 1 > room)
  {
    if (!buffer->growable)
      return -2;
    if ((uint64_t)length + 1 > UINT32_MAX || Buffer_Expand(buffer, (uint32_t)length + 1) != 0)
      return -3;
    room = buffer->capacity - buffer->length;
    // The first pass used up the argument list, so it has to be started afresh before the text is
    // formatted again into the enlarged storage.
    va_start(arguments, format);
    int again = vsnprintf((char*)buffer->writePtr, room, format, arguments);
    va_end(arguments);
    if (again != length)
      return -4;
  }
  // The terminator is left uncounted, so the next append overwrites it and successive calls join
  // into one text. On the failure paths nothing is committed, though truncated text may lie behind
  // the write end.
  _Buffer_Commit(buffer, (uint32_t)length);
  return length;
}

int32_t Buffer_AddComID(Buffer* buffer, const ComID* id)
{
  if (id == nullptr)
    return -3;
  // The identifier is packed into a local array first, so the append is a single step: either the
  // whole packed form goes in or nothing does. The result codes are those of Buffer_AddBuffer.
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  return Buffer_AddBuffer(buffer, packed, ComID_PackedSize);
}

// Wire bytes of the fixed-size types, type byte included; 0 where the size depends on the value.
static const uint8_t s_Buffer_WireSize[ComValue_Type_Count] = {1, 2, 3, 5, 9, 2, 3, 5, 9, 2, 5, 9, 0, 0, 17, 7, 7, 1};

int32_t Buffer_AddComValue(Buffer* buffer, const ComValue* value)
{
  if (buffer == nullptr)
    return -1;
  // The type is used as an index into the size table, so it must be range-checked before the
  // lookup.
  if (value == nullptr || value->type >= ComValue_Type_Count)
    return -3;
  uint32_t size = s_Buffer_WireSize[value->type];
  if (size == 0)
  {
    size = ComValue_GetWireSize(value);
    if (size == 0)
      return -3;
  }
  // The whole encoded size is reserved at once and committed only after the switch. A value that
  // does not fit therefore leaves no stray type byte behind.
  int32_t rc = _Buffer_Reserve(buffer, size);
  if (rc != 0)
  {
    // Only the types that carry a run of bytes report a failed expansion as such.
    uint8_t type = value->type;
    if (rc == -2 && type >= ComValue_Type_STRING && type <= ComValue_Type_MAC)
      return -2;
    return -1;
  }
  uint8_t* at = buffer->writePtr;
  at[0] = value->type;
  switch (value->type)
  {
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    // Signed and unsigned types of the same width share a case, because only the bit pattern is
    // written and the type byte tells the reader how to interpret it.
    at[1] = value->value.u8;
    break;
  case ComValue_Type_BOOL:
    at[1] = value->value.boolean == 1 ? 1 : 0;
    break;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    Memory_UInt16ToBuffer(&value->value.u16, at + 1);
    break;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    Memory_UInt32ToBuffer(&value->value.u32, at + 1);
    break;
  case ComValue_Type_FLOAT:
    Memory_Float32ToBuffer(&value->value.f32, at + 1);
    break;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    Memory_UInt64ToBuffer(&value->value.u64, at + 1);
    break;
  case ComValue_Type_DOUBLE:
    Memory_Double64ToBuffer(&value->value.f64, at + 1);
    break;
  case ComValue_Type_STRING:
    // The size counts the type byte and the terminator, hence the 2 subtracted. At size 5, the
    // type is at index 0, three characters are at 1 to 3, and the zero is at 4.
    memcpy(at + 1, value->value.text, size - 2);
    at[size - 1] = 0;
    break;
  case ComValue_Type_BUFFER:
    // A byte run has no terminator, so its count is stored in front of it; Buffer_LoadFromBuffer
    // reads that byte first to know how much follows.
    at[1] = value->size;
    memcpy(at + 2, value->value.bytes, value->size);
    break;
  case ComValue_Type_UUID:
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
    memcpy(at + 1, value->value.bytes, size - 1);
    break;
  default:
    break;
  }
  _Buffer_Commit(buffer, size);
  return 0;
}

/* ---------------------------------------------------- positional writes */

static inline uint8_t* _Buffer_At(Buffer* buffer, uint32_t position, uint32_t n)
{
  // Shared gate of the positional writes. The address is formed only after the size check, since
  // that check may expand the buffer and move data.
  if (buffer == nullptr || Buffer_ValidateSize(buffer, position, n) != 0)
    return nullptr;
  return buffer->data + position;
}

int32_t Buffer_WriteUInt8(Buffer* buffer, uint32_t position, uint8_t value)
{
  uint8_t* at = _Buffer_At(buffer, position, 1);
  if (at == nullptr)
    return -1;
  at[0] = value;
  return 1;
}

int32_t Buffer_WriteInt8(Buffer* buffer, uint32_t position, int8_t value)
{
  return Buffer_WriteUInt8(buffer, position, (uint8_t)value);
}

int32_t Buffer_WriteUChar(Buffer* buffer, uint32_t position, unsigned char value)
{
  return Buffer_WriteUInt8(buffer, position, value);
}

int32_t Buffer_WriteChar(Buffer* buffer, uint32_t position, char value)
{
  return Buffer_WriteUInt8(buffer, position, (uint8_t)value);
}

int32_t Buffer_WriteBool(Buffer* buffer, uint32_t position, uint8_t value)
{
  return Buffer_WriteUInt8(buffer, position, value == 1 ? 1 : 0);
}

int32_t Buffer_WriteUInt16(Buffer* buffer, uint32_t position, uint16_t value)
{
  uint8_t* at = _Buffer_At(buffer, position, 2);
  if (at == nullptr)
    return -1;
  return Memory_UInt16ToBuffer(&value, at);
}

int32_t Buffer_WriteInt16(Buffer* buffer, uint32_t position, int16_t value)
{
  return Buffer_WriteUInt16(buffer, position, (uint16_t)value);
}

int32_t Buffer_WriteUInt32(Buffer* buffer, uint32_t position, uint32_t value)
{
  uint8_t* at = _Buffer_At(buffer, position, 4);
  if (at == nullptr)
    return -1;
  return Memory_UInt32ToBuffer(&value, at);
}

int32_t Buffer_WriteInt32(Buffer* buffer, uint32_t position, int32_t value)
{
  return Buffer_WriteUInt32(buffer, position, (uint32_t)value);
}

int32_t Buffer_WriteFloat(Buffer* buffer, uint32_t position, float value)
{
  uint8_t* at = _Buffer_At(buffer, position, 4);
  if (at == nullptr)
    return -1;
  return Memory_Float32ToBuffer(&value, at);
}

int32_t Buffer_WriteUInt64(Buffer* buffer, uint32_t position, uint64_t value)
{
  uint8_t* at = _Buffer_At(buffer, position, 8);
  if (at == nullptr)
    return -1;
  return Memory_UInt64ToBuffer(&value, at);
}

int32_t Buffer_WriteInt64(Buffer* buffer, uint32_t position, int64_t value)
{
  return Buffer_WriteUInt64(buffer, position, (uint64_t)value);
}

int32_t Buffer_WriteDouble(Buffer* buffer, uint32_t position, double value)
{
  uint8_t* at = _Buffer_At(buffer, position, 8);
  if (at == nullptr)
    return -1;
  return Memory_Double64ToBuffer(&value, at);
}

int32_t Buffer_WriteBuffer(Buffer* buffer, uint32_t position, const void* bytes, uint32_t n)
{
  if (buffer == nullptr || (bytes == nullptr && n > 0))
    return -1;
  // As with appends, a source inside this buffer is remembered as an offset, because making room
  // may free the block it points into.
  int64_t own = _Buffer_OwnOffset(buffer, bytes);
  uint8_t* at = _Buffer_At(buffer, position, n);
  if (at == nullptr)
    return -1;
  if (own >= 0)
    bytes = buffer->data + own;
  if (n > 0)
    memmove(at, bytes, n);
  return (int32_t)n;
}

int32_t Buffer_WriteString(Buffer* buffer, uint32_t position, const char* text)
{
  if (text == nullptr)
    return -1;
  size_t length = strlen(text) + 1;
  // The count is returned as a signed 32-bit number, so longer text is refused to keep the result
  // from turning negative.
  if (length > INT32_MAX)
    return -1;
  return Buffer_WriteBuffer(buffer, position, text, (uint32_t)length);
}

/* --------------------------------------------------------------- reads */

// The next n unread bytes, consumed; null (nothing consumed) when fewer are unread.
static inline const uint8_t* _Buffer_Take(Buffer* buffer, uint32_t n)
{
  // All or nothing: a short buffer leaves the cursor where it was. The returned pointer refers to
  // the buffer's own storage, so callers should copy or parse it before anything can expand the
  // buffer. Taking 0 bytes yields the current cursor.
  if (buffer->unread < n)
    return nullptr;
  const uint8_t* at = buffer->readPtr;
  buffer->readPtr += n;
  buffer->unread -= n;
  return at;
}

int32_t Buffer_ReadUInt8(Buffer* buffer, uint8_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 1);
  if (at == nullptr)
    return 1;
  *value = at[0];
  return 0;
}

int32_t Buffer_ReadInt8(Buffer* buffer, int8_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 1);
  if (at == nullptr)
    return 1;
  *value = (int8_t)at[0];
  return 0;
}

int32_t Buffer_ReadBool(Buffer* buffer, uint8_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 1);
  if (at == nullptr)
    return 1;
  *value = at[0] == 1 ? 1 : 0;
  return 0;
}

int32_t Buffer_ReadUInt16(Buffer* buffer, uint16_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 2);
  if (at == nullptr)
    return 1;
  // The flag affects only how the bytes are interpreted. For the bytes 01 02, the big-endian
  // reading is 0x0102 and the little-endian one 0x0201.
  if (buffer->littleEndian)
    Memory_ParseUInt16LE(at, value);
  else
    Memory_ParseUInt16(at, value);
  return 0;
}

int32_t Buffer_ReadInt16(Buffer* buffer, int16_t* value)
{
  if (value == nullptr)
    return -1;
  // Reading into a local leaves the caller's value untouched on failure. The unsigned read checks
  // the buffer for null, so only value is checked here.
  uint16_t bits = 0;
  int32_t rc = Buffer_ReadUInt16(buffer, &bits);
  if (rc == 0)
    *value = (int16_t)bits;
  return rc;
}

int32_t Buffer_ReadUInt32(Buffer* buffer, uint32_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 4);
  if (at == nullptr)
    return 1;
  if (buffer->littleEndian)
    Memory_ParseUInt32LE(at, value);
  else
    Memory_ParseUInt32(at, value);
  return 0;
}

int32_t Buffer_ReadInt32(Buffer* buffer, int32_t* value)
{
  if (value == nullptr)
    return -1;
  uint32_t bits = 0;
  int32_t rc = Buffer_ReadUInt32(buffer, &bits);
  if (rc == 0)
    *value = (int32_t)bits;
  return rc;
}

int32_t Buffer_ReadUInt64(Buffer* buffer, uint64_t* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 8);
  if (at == nullptr)
    return 1;
  if (buffer->littleEndian)
    Memory_ParseUInt64LE(at, value);
  else
    Memory_ParseUInt64(at, value);
  return 0;
}

int32_t Buffer_ReadInt64(Buffer* buffer, int64_t* value)
{
  if (value == nullptr)
    return -1;
  uint64_t bits = 0;
  int32_t rc = Buffer_ReadUInt64(buffer, &bits);
  if (rc == 0)
    *value = (int64_t)bits;
  return rc;
}

int32_t Buffer_ReadFloat(Buffer* buffer, float* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 4);
  if (at == nullptr)
    return 1;
  // Peers that send little-endian integers still send floats most significant byte first.
  if (buffer->littleEndian)
    Memory_ParseRealFloat32LE(at, value);
  else
    Memory_ParseFloat32(at, value);
  return 0;
}

int32_t Buffer_ReadDouble(Buffer* buffer, double* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  const uint8_t* at = _Buffer_Take(buffer, 8);
  if (at == nullptr)
    return 1;
  Memory_ParseDouble64(at, value);
  return 0;
}

uint32_t Buffer_ReadBuffer_Peek(Buffer* buffer, void* out, uint32_t n)
{
  if (buffer == nullptr || out == nullptr)
    return 0;
  // Asking for more than is unread is not an error; the count is cut down instead. With 3 unread
  // and n 8, 3 bytes are copied. The cursor stays, so repeated peeks return the same data.
  uint32_t count = n < buffer->unread ? n : buffer->unread;
  if (count > 0)
    memcpy(out, buffer->readPtr, count);
  return count;
}

uint32_t Buffer_ReadBuffer(Buffer* buffer, void* out, uint32_t n)
{
  // Copies through the peek and then consumes exactly what was copied, so the cursor moves by the
  // returned count and not by n.
  uint32_t count = Buffer_ReadBuffer_Peek(buffer, out, n);
  if (count > 0)
    _Buffer_Take(buffer, count);
  return count;
}

int32_t Buffer_ReadString(Buffer* buffer, const char** text)
{
  if (buffer == nullptr || text == nullptr)
    return -1;
  // The search is limited to the unread bytes. On success the caller receives a pointer into the
  // storage, not a copy, so the text lives only until the storage is expanded, overwritten or
  // freed.
  const uint8_t* start = buffer->readPtr;
  const uint8_t* nul = buffer->unread > 0 ? (const uint8_t*)memchr(start, 0, buffer->unread) : nullptr;
  if (nul == nullptr)
  {
    *text = nullptr;
    _Buffer_Take(buffer, buffer->unread);
    return 1;
  }
  *text = (const char*)start;
  _Buffer_Take(buffer, (uint32_t)(nul - start) + 1);
  return 0;
}

int32_t Buffer_ReadStringBuffer(Buffer* buffer, char* out, uint32_t size)
{
  if (buffer == nullptr || out == nullptr || size == 0)
    return -1;
  // One byte of out is kept for the terminator, yet the scan covers one byte more than room. With
  // size 8, a text of 7 characters has its NUL at index 7 and still fits completely.
  uint32_t room = size - 1;
  uint32_t scan = buffer->unread < room + 1 ? buffer->unread : room + 1;
  const uint8_t* start = buffer->readPtr;
  const uint8_t* nul = scan > 0 ? (const uint8_t*)memchr(start, 0, scan) : nullptr;
  if (nul != nullptr)
  {
    uint32_t length = (uint32_t)(nul - start);
    memcpy(out, start, length + 1);
    _Buffer_Take(buffer, length + 1);
    return 0;
  }
  // No terminator came within reach, so the part that fits is copied and terminated by hand. With
  // size 8 and a 10-character text, 7 characters are consumed and the next read starts at the
  // eighth.
  uint32_t length = buffer->unread < room ? buffer->unread : room;
  if (length > 0)
    memcpy(out, start, length);
  out[length] = '\0';
  _Buffer_Take(buffer, length);
  return 1;
}

int32_t Buffer_ReadComID(Buffer* buffer, ComID* id)
{
  if (buffer == nullptr || id == nullptr)
    return -1;
  // Checking the count up front means that a short buffer loses nothing. Once the bytes are read,
  // a failed unpack does not move the cursor back.
  if (buffer->unread < ComID_PackedSize)
    return -1;
  uint8_t packed[ComID_PackedSize];
  if (Buffer_ReadBuffer(buffer, packed, ComID_PackedSize) != ComID_PackedSize)
    return -2;
  if (!ComID_Unpack(packed, id))
    return -3;
  return 0;
}

int32_t Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  uint8_t type = value->type;
  if (type >= ComValue_Type_Count)
    return -3;
  // Starts with the fixed size of the type, in bytes. The UUID, E48ID and MAC case uses it as the
  // number of bytes to take, while STRING and BUFFER replace it with what they actually read.
  value->size = (uint8_t)(ComValue_Type_BitSize[type] / 8);
  const uint8_t* at;
  switch (type)
  {
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    if ((at = _Buffer_Take(buffer, 1)) == nullptr)
      return 1;
    value->value.u8 = at[0];
    return 0;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    if ((at = _Buffer_Take(buffer, 2)) == nullptr)
      return 1;
    if (buffer->littleEndian)
      Memory_ParseUInt16LE(at, &value->value.u16);
    else
      Memory_ParseUInt16(at, &value->value.u16);
    return 0;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    if ((at = _Buffer_Take(buffer, 4)) == nullptr)
      return 1;
    if (buffer->littleEndian)
      Memory_ParseUInt32LE(at, &value->value.u32);
    else
      Memory_ParseUInt32(at, &value->value.u32);
    return 0;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    if ((at = _Buffer_Take(buffer, 8)) == nullptr)
      return 1;
    if (buffer->littleEndian)
      Memory_ParseUInt64LE(at, &value->value.u64);
    else
      Memory_ParseUInt64(at, &value->value.u64);
    return 0;
  case ComValue_Type_FLOAT:
    if ((at = _Buffer_Take(buffer, 4)) == nullptr)
      return 1;
    Memory_ParseFloat32(at, &value->value.f32);
    return 0;
  case ComValue_Type_DOUBLE:
    if ((at = _Buffer_Take(buffer, 8)) == nullptr)
      return 1;
    Memory_ParseDouble64(at, &value->value.f64);
    return 0;
  case ComValue_Type_BOOL:
  {
    const uint8_t* at = _Buffer_Take(buffer, 1);
    if (at == nullptr)
      return -1;
    // Any nonzero byte counts as true here, whereas Buffer_ReadBool accepts only the byte 1.
    value->value.boolean = at[0] != 0 ? 1 : 0;
    return 0;
  }
  case ComValue_Type_STRING:
  {
    // Up to 128 characters, then one more byte as the terminator whatever it is.
    const uint8_t* start = buffer->readPtr;
    uint32_t scan = buffer->unread < ComValue_StringMax ? buffer->unread : ComValue_StringMax;
    const uint8_t* nul = scan > 0 ? (const uint8_t*)memchr(start, 0, scan) : nullptr;
    // Without a NUL in the scanned range, the length is everything scanned. The check that follows
    // then requires one more byte: 3 unread characters with no NUL need 4 bytes and fail, while
    // 128 characters followed by any byte succeed.
    uint32_t length = nul != nullptr ? (uint32_t)(nul - start) : scan;
    if (buffer->unread < length + 1)
    {
      _Buffer_Take(buffer, buffer->unread);
      memset(value->value.text, 0, ComValue_BufferMax);
      value->size = 0;
      return -1;
    }
    memcpy(value->value.text, start, length);
    // The rest of the field is zeroed, which both terminates the text and removes leftovers of an
    // earlier, longer value. The stored size includes the terminator.
    memset(value->value.text + length, 0, ComValue_BufferMax - length);
    value->size = (uint8_t)(length + 1);
    _Buffer_Take(buffer, length + 1);
    return 0;
  }
  case ComValue_Type_BUFFER:
  {
    const uint8_t* count = _Buffer_Take(buffer, 1);
    if (count == nullptr)
      return -1;
    // The count comes from the data, so it must be checked against the field's capacity before the
    // copy. The count byte stays consumed on this path and also when too few bytes follow it.
    if (count[0] > ComValue_BufferMax)
      return 1;
    const uint8_t* bytes = _Buffer_Take(buffer, count[0]);
    if (bytes == nullptr)
      return -1;
    memcpy(value->value.bytes, bytes, count[0]);
    value->size = count[0];
    return 0;
  }
  case ComValue_Type_UUID:
  case ComValue_Type_E48ID:
  case ComValue_Type_MAC:
  {
    const uint8_t* bytes = _Buffer_Take(buffer, value->size);
    if (bytes == nullptr)
      return -1;
    memcpy(value->value.bytes, bytes, value->size);
    return 0;
  }
  default:
    // NONE and IP carry nothing behind the type byte.
    return 0;
  }
}

int32_t Buffer_ReadComValue(Buffer* buffer, ComValue* value)
{
  if (buffer == nullptr || value == nullptr)
    return -1;
  if (buffer->unread == 0)
    return -2;
  // The value is cleared before its type is filled in, because Buffer_LoadFromBuffer selects its
  // case by that type. The take cannot return null here, as at least one byte is unread.
  ComValue_Clear(value);
  value->type = *_Buffer_Take(buffer, 1);
  return Buffer_LoadFromBuffer(buffer, value);
}

/* ------------------------------------------------------------- cursors */

uint8_t* Buffer_GetReadPtr(Buffer* buffer)
{
  return buffer == nullptr ? nullptr : buffer->readPtr;
}

uint32_t Buffer_GetReadAddress(Buffer* buffer)
{
  return buffer == nullptr ? 0 : (uint32_t)(buffer->readPtr - buffer->data);
}

int32_t Buffer_SetReadPtr(Buffer* buffer, const uint8_t* pointer)
{
  if (buffer == nullptr)
    return -1;
  uintptr_t at = (uintptr_t)pointer;
  uintptr_t start = (uintptr_t)buffer->data;
  if (at < start)
    return -1;
  // In an empty buffer only the start itself is a valid position. Otherwise the position right
  // behind the last written byte is allowed too, and leaves nothing unread.
  if (buffer->length == 0)
  {
    if (at > start)
      return -3;
  }
  else if (at - start > buffer->length)
    return -2;
  uint32_t offset = (uint32_t)(at - start);
  buffer->readPtr = buffer->data + offset;
  buffer->unread = buffer->length - offset;
  return 0;
}

int32_t Buffer_SetReadAddress(Buffer* buffer, uint32_t offset)
{
  // An offset past the written data would let later reads run beyond it.
  if (buffer == nullptr || offset > buffer->length)
    return -1;
  buffer->readPtr = buffer->data + offset;
  buffer->unread = buffer->length - offset;
  return 0;
}

int32_t Buffer_ForwardRead(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr)
    return -1;
  // Skips all n bytes or none, returning 1 when fewer are unread.
  return _Buffer_Take(buffer, n) == nullptr ? 1 : 0;
}

int32_t Buffer_ReverseRead(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr)
    return -1;
  uint32_t position = (uint32_t)(buffer->readPtr - buffer->data);
  // Unlike the forward skip, going back is cut off at the start: at offset 3 with n 5, the cursor
  // moves back 3 and the call still succeeds.
  uint32_t distance = n < position ? n : position;
  buffer->readPtr -= distance;
  buffer->unread += distance;
  return 0;
}

uint32_t Buffer_GetWriteAddress(Buffer* buffer)
{
  return buffer == nullptr ? 0 : buffer->length;
}

int32_t Buffer_ForwardWrite(Buffer* buffer, uint32_t n)
{
  // Never expands, since the bytes being counted must already lie in the present storage. The sum
  // is widened to 64 bits so that a large n cannot wrap.
  if (buffer == nullptr || (uint64_t)buffer->length + n > buffer->capacity)
    return -1;
  _Buffer_Commit(buffer, n);
  return 0;
}

int32_t Buffer_ReverseWrite(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr || n > buffer->length)
    return -1;
  buffer->length -= n;
  buffer->writePtr -= n;
  // A cursor that lay in the dropped bytes comes back to the new end.
  if (buffer->readPtr > buffer->writePtr)
    buffer->readPtr = buffer->writePtr;
  // Recomputed from the cursor, because it may have been pulled back. With length 10, cursor at 8
  // and n 4, the length and the cursor both become 6 and nothing is unread.
  buffer->unread = buffer->length - (uint32_t)(buffer->readPtr - buffer->data);
  return 0;
}

int32_t Buffer_PushDataForward(Buffer* buffer, uint32_t n)
{
  if (buffer == nullptr)
    return -1;
  if (n == 0)
    return 0;
  int32_t rc = _Buffer_Reserve(buffer, n);
  if (rc != 0)
    return rc;
  // Source and destination overlap whenever n is less than length, so this must be memmove, and it
  // must run before the front is zeroed. The bytes A B shifted by 2 become 0 0 A B.
  if (buffer->length > 0)
    memmove(buffer->data + n, buffer->data, buffer->length);
  memset(buffer->data, 0, n);
  // The cursor keeps its offset and does not follow the shifted bytes. At offset 1 of 2 bytes, a
  // shift by 2 leaves it at offset 1 with 3 unread, now facing an inserted zero.
  _Buffer_Commit(buffer, n);
  return 0;
}

/* ------------------------------------------- searching, hashing, files */

uint8_t* Buffer_FindString(Buffer* buffer, const char* text)
{
  if (buffer == nullptr || text == nullptr)
    return nullptr;
  size_t length = strlen(text);
  if (length == 0 || length > buffer->unread)
    return nullptr;
  uint8_t* at = buffer->readPtr;
  // The last place where the text could still fit completely. With 10 unread bytes and a text of
  // 3, that is 7 past the cursor, so the comparison below never reads beyond the written data.
  const uint8_t* last = buffer->readPtr + (buffer->unread - length);
  while (at <= last)
  {
    at = (uint8_t*)memchr(at, (uint8_t)text[0], (size_t)(last - at) + 1);
    if (at == nullptr)
      return nullptr;
    if (memcmp(at, text, length) == 0)
    {
      // Bytes before the match are skipped for good, and the match itself stays unread. When
      // nothing is found, the cursor does not move.
      buffer->unread -= (uint32_t)(at - buffer->readPtr);
      buffer->readPtr = at;
      return at;
    }
    at++;
  }
  return nullptr;
}

int32_t Buffer_EndsWith(Buffer* buffer, const void* bytes, uint32_t n)
{
  // Looks at all written bytes, including those already read. An empty ending matches any buffer.
  if (buffer == nullptr || n > buffer->length)
    return 0;
  if (n == 0)
    return 1;
  if (bytes == nullptr)
    return 0;
  return memcmp(buffer->data + buffer->length - n, bytes, n) == 0 ? 1 : 0;
}

void Buffer_GetHash(Buffer* buffer, uint8_t out[16])
{
  if (buffer == nullptr || out == nullptr)
    return;
  MD5_Context context;
  MD5_Init(&context);
  // The digest covers everything written, wherever the read cursor stands. An empty buffer gives
  // the MD5 of an empty message.
  if (buffer->length > 0)
    MD5_Update(&context, buffer->data, buffer->length);
  MD5_Final(out, &context);
}

void Buffer_Print(Buffer* buffer)
{
  if (buffer == nullptr)
    return;
  hex_printf(buffer->data, buffer->length);
}

int32_t Buffer_WriteToFile(Buffer* buffer, const char* path)
{
  if (buffer == nullptr || path == nullptr)
    return -1;
  FILE* file = fopen(path, "w");
  if (file == nullptr)
    return -1;
  const uint8_t* at = buffer->data;
  uint32_t left = buffer->length;
  // fwrite may accept only part of the data, so the loop goes on from where it stopped. Zero
  // progress ends it, as it could otherwise run forever.
  while (left > 0)
  {
    size_t written = fwrite(at, 1, left, file);
    if (written == 0)
    {
      fclose(file);
      return -3;
    }
    at += written;
    left -= (uint32_t)written;
  }
  // Output may still sit in the stream's buffer until it is closed, so a failed close can mean
  // lost data and is reported.
  if (fclose(file) != 0)
    return -2;
  return 0;
}

int32_t Buffer_ReadFromFile(Buffer* buffer, const char* path)
{
  if (buffer == nullptr || path == nullptr)
    return -1;
  // Read-only: key and certificate files may lie on a read-only file system.
  FILE* file = fopen(path, "rb");
  if (file == nullptr)
    return -1;
  uint8_t piece[255];
  for (;;)
  {
    size_t count = fread(piece, 1, sizeof piece, file);
    if (count > 0 && Buffer_AddBuffer(buffer, piece, (uint32_t)count) != 0)
    {
      fclose(file);
      return -3;
    }
    // A short read means the end of the file or an error, and ferror tells them apart. A file of
    // exactly 510 bytes takes three reads: 255, 255 and 0.
    if (count < sizeof piece)
    {
      if (ferror(file))
      {
        fclose(file);
        return -3;
      }
      break;
    }
  }
  if (fclose(file) != 0)
    return -2;
  return 0;
}
