// Buffer: the byte buffer behind every message payload, link frame, key file and board record. Data
// is appended at the write end and consumed from a separate read cursor; everything written is
// big-endian, and an owner that reads little-endian data sets the flag that switches the 16-, 32- and
// 64-bit integer reads. A buffer wraps its caller's storage (Buffer_Set) or owns storage it allocated
// (Buffer_Allocate), which may grow by the expand step. Only growth allocates; reads never do.
#pragma once

#include <cstdint>

struct ComID;
struct ComValue;

constexpr uint32_t Buffer_DefaultExpandStep = 64;

struct Buffer
{
  uint8_t* data;
  uint32_t capacity;
  uint8_t* writePtr; // data + length
  uint8_t* readPtr;  // within the written data
  uint32_t length;   // bytes written
  uint32_t unread;   // length - (readPtr - data)
  uint8_t owned;     // storage allocated here: only then can it grow and is it freed
  uint8_t growable;  // appends that do not fit expand the storage
  uint32_t littleEndian;
  uint32_t expandStep;
};

/* Construction and storage. */
// Wraps caller storage: not owned, not growable, big-endian, step 0, empty. -1 no buffer, -2 no storage.
int32_t Buffer_Set(Buffer* buffer, uint8_t* storage, uint32_t capacity);
// Owned storage, step 64. -1 when memory is exhausted (the buffer then holds nothing).
int32_t Buffer_Allocate(Buffer* buffer, uint32_t capacity, uint8_t growable);
void Buffer_Free(Buffer* buffer);
void Buffer_SetExandSize(Buffer* buffer, uint32_t step);
// Grows owned storage by max(n, step), keeping the written bytes. -1 no memory, -2 not owned.
int32_t Buffer_Expand(Buffer* buffer, uint32_t n);
int32_t Buffer_ExpandTo(Buffer* buffer, uint32_t n);
// 0 when position + n fits; a growable buffer expands by the shortfall; else -1.
int32_t Buffer_ValidateSize(Buffer* buffer, uint32_t position, uint32_t n);
void Buffer_Reset(Buffer* buffer);
void Buffer_ResetRead(Buffer* buffer);

/* Appends at the write end: 0, -1 full (nothing written). */
int32_t Buffer_AddUInt8(Buffer* buffer, uint8_t value);
int32_t Buffer_AddInt8(Buffer* buffer, int8_t value);
int32_t Buffer_AddUChar(Buffer* buffer, unsigned char value);
int32_t Buffer_AddChar(Buffer* buffer, char value);
// Appends 1 for the value 1 and 0 for anything else.
int32_t Buffer_AddBool(Buffer* buffer, uint8_t value);
int32_t Buffer_AddUInt16(Buffer* buffer, uint16_t value);
int32_t Buffer_AddInt16(Buffer* buffer, int16_t value);
int32_t Buffer_AddUInt32(Buffer* buffer, uint32_t value);
int32_t Buffer_AddInt32(Buffer* buffer, int32_t value);
int32_t Buffer_AddUInt64(Buffer* buffer, uint64_t value);
int32_t Buffer_AddInt64(Buffer* buffer, int64_t value);
int32_t Buffer_AddFloat(Buffer* buffer, float value);
int32_t Buffer_AddDouble(Buffer* buffer, double value);
// 0; -1 full and not growable; -2 expansion failed; -3 no bytes. The bytes may lie in the buffer's
// own written data.
int32_t Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t n);
int32_t Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t n, const char* where);
// The text and its NUL, as Buffer_AddBuffer.
int32_t Buffer_AddString(Buffer* buffer, const char* text);
int32_t Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* where);
// As many of the n bytes as fit in the free room (no growth); returns that count.
uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t n);
// Text without its NUL: its length; -1 format error; -2 does not fit and not growable; -3 expansion
// failed; -4 second formatting failed.
int32_t Buffer_Addsprintf(Buffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t Buffer_AddComID(Buffer* buffer, const ComID* id);
// The wire form, all or nothing: 0; -1 does not fit; -2 expansion of a byte run failed; -3 the
// value has no wire form (type above 17, BUFFER count above 129).
int32_t Buffer_AddComValue(Buffer* buffer, const ComValue* value);

/* Positional overwrites inside the capacity (length and cursors unchanged): the byte count, -1 no room. */
int32_t Buffer_WriteUInt8(Buffer* buffer, uint32_t position, uint8_t value);
int32_t Buffer_WriteInt8(Buffer* buffer, uint32_t position, int8_t value);
int32_t Buffer_WriteUChar(Buffer* buffer, uint32_t position, unsigned char value);
int32_t Buffer_WriteChar(Buffer* buffer, uint32_t position, char value);
int32_t Buffer_WriteBool(Buffer* buffer, uint32_t position, uint8_t value);
int32_t Buffer_WriteUInt16(Buffer* buffer, uint32_t position, uint16_t value);
int32_t Buffer_WriteInt16(Buffer* buffer, uint32_t position, int16_t value);
int32_t Buffer_WriteUInt32(Buffer* buffer, uint32_t position, uint32_t value);
int32_t Buffer_WriteInt32(Buffer* buffer, uint32_t position, int32_t value);
int32_t Buffer_WriteFloat(Buffer* buffer, uint32_t position, float value);
int32_t Buffer_WriteUInt64(Buffer* buffer, uint32_t position, uint64_t value);
int32_t Buffer_WriteInt64(Buffer* buffer, uint32_t position, int64_t value);
int32_t Buffer_WriteDouble(Buffer* buffer, uint32_t position, double value);
int32_t Buffer_WriteBuffer(Buffer* buffer, uint32_t position, const void* bytes, uint32_t n);
int32_t Buffer_WriteString(Buffer* buffer, uint32_t position, const char* text);

/* Reads at the cursor: 0, or 1 when too few bytes are unread (nothing consumed). */
int32_t Buffer_ReadUInt8(Buffer* buffer, uint8_t* value);
int32_t Buffer_ReadInt8(Buffer* buffer, int8_t* value);
// True only for the byte 1.
int32_t Buffer_ReadBool(Buffer* buffer, uint8_t* value);
int32_t Buffer_ReadUInt16(Buffer* buffer, uint16_t* value);
int32_t Buffer_ReadInt16(Buffer* buffer, int16_t* value);
int32_t Buffer_ReadUInt32(Buffer* buffer, uint32_t* value);
int32_t Buffer_ReadInt32(Buffer* buffer, int32_t* value);
int32_t Buffer_ReadUInt64(Buffer* buffer, uint64_t* value);
int32_t Buffer_ReadInt64(Buffer* buffer, int64_t* value);
// Float and double are big-endian whatever the little-endian flag says.
int32_t Buffer_ReadFloat(Buffer* buffer, float* value);
int32_t Buffer_ReadDouble(Buffer* buffer, double* value);
// Up to n bytes: the count copied.
uint32_t Buffer_ReadBuffer(Buffer* buffer, void* out, uint32_t n);
uint32_t Buffer_ReadBuffer_Peek(Buffer* buffer, void* out, uint32_t n);
// Points text at the NUL-terminated text at the cursor and moves past its NUL: 0; 1 when no NUL
// comes before the end (text null, everything unread consumed).
int32_t Buffer_ReadString(Buffer* buffer, const char** text);
// Copies the text and its NUL into out (always terminated): 0; 1 when out filled up (the rest of the
// text stays unread) or the data ended without a NUL; -1 no room at all.
int32_t Buffer_ReadStringBuffer(Buffer* buffer, char* out, uint32_t size);
// 0; -1 fewer than 16 unread; -2 fewer than 16 read; -3 bad form (the 16 bytes are consumed).
int32_t Buffer_ReadComID(Buffer* buffer, ComID* id);
// A wire-form value: 0; -2 nothing unread; else as Buffer_LoadFromBuffer (the type byte consumed).
int32_t Buffer_ReadComValue(Buffer* buffer, ComValue* value);
// The bytes behind the type byte for a value whose type is set: 0; 1 too few bytes for a number (none
// consumed) or a BUFFER count of 130 or more (count consumed); -1 data ended inside a BOOL, STRING,
// BUFFER, UUID, E48ID or MAC (a STRING consumes what it scanned and is left empty); -3 type above 17.
int32_t Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value);

/* Cursors. */
uint8_t* Buffer_GetReadPtr(Buffer* buffer);
uint32_t Buffer_GetReadAddress(Buffer* buffer);
// -1 before the start; -2 after the written data; -3 empty buffer and pointer after the start.
int32_t Buffer_SetReadPtr(Buffer* buffer, const uint8_t* pointer);
// -1 (cursor unchanged) for an offset past the written data.
int32_t Buffer_SetReadAddress(Buffer* buffer, uint32_t offset);
int32_t Buffer_ForwardRead(Buffer* buffer, uint32_t n);
int32_t Buffer_ReverseRead(Buffer* buffer, uint32_t n);
uint32_t Buffer_GetWriteAddress(Buffer* buffer);
// Counts n bytes the caller filled in place behind the write end; -1 past the capacity.
int32_t Buffer_ForwardWrite(Buffer* buffer, uint32_t n);
// Drops the last n written bytes; -1 when fewer are written.
int32_t Buffer_ReverseWrite(Buffer* buffer, uint32_t n);
// Moves the written bytes n places on and zero-fills the first n; -1 full and not growable; -2
// expansion failed.
int32_t Buffer_PushDataForward(Buffer* buffer, uint32_t n);

/* Searching, hashing and files. */
// Finds the text (without its NUL) in the unread bytes and moves the cursor to it; null when absent.
uint8_t* Buffer_FindString(Buffer* buffer, const char* text);
int32_t Buffer_EndsWith(Buffer* buffer, const void* bytes, uint32_t n);
void Buffer_GetHash(Buffer* buffer, uint8_t out[16]);
void Buffer_Print(Buffer* buffer);
// 0; -1 cannot open; -2 closing failed; -3 a write made no progress.
int32_t Buffer_WriteToFile(Buffer* buffer, const char* path);
// Appends the whole file: 0; -1 cannot open; -3 a read failed or an append did not fit (what was read
// so far stays appended); -2 closing failed.
int32_t Buffer_ReadFromFile(Buffer* buffer, const char* path);
