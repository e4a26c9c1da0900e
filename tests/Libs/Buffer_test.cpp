/*
 * Checks the byte buffer by comparing exact return codes, stored bytes and cursor positions after
 * each step. Bytes enter through the write cursor by appends, by positional writes, or by marking
 * storage already filled as written, and leave through a separate read cursor. The tests run calls
 * in sequence on shared buffers, so a later expectation often depends on the length, capacity or
 * read position left by earlier lines. Typed values are then layered on top as a type byte
 * followed by a payload, and the last tests carry whole buffers to and from files.
 */
#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/md5.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Copies everything from the start up to length, whether or not the read cursor has passed it.
std::vector<uint8_t> Written(const Buffer& buffer)
{
  return std::vector<uint8_t>(buffer.data, buffer.data + buffer.length);
}

// Taking ints lets character literals and values such as 0xFF stand in one list without narrowing
// errors; the cast keeps the low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
  std::vector<uint8_t> v;
  for (int b : list)
    v.push_back((uint8_t)b);
  return v;
}

// A buffer wrapped around a vector's bytes, all of them written and unread.
struct Loaded
{
  // The buffer points into this object's own vector, so the vector must not be resized afterwards,
  // and a copy of the object would still point at the source's bytes.
  explicit Loaded(std::vector<uint8_t> bytes) : storage(std::move(bytes))
  {
    // An empty vector may return a null data pointer, which Buffer_Set refuses with -2. Reserving
    // one byte gives a real address while the size stays 0.
    if (storage.empty())
      storage.reserve(1);
    Buffer_Set(&buffer, storage.data(), (uint32_t)storage.size());
    // Buffer_Set leaves the length at 0. Moving the write cursor over bytes that are already in
    // place makes them count as written and unread.
    Buffer_ForwardWrite(&buffer, (uint32_t)storage.size());
  }
  std::vector<uint8_t> storage;
  Buffer buffer;
};

// The order is data <= readPtr <= writePtr, with writePtr exactly length bytes from the start and
// length within the capacity. With 5 bytes written and 2 read, unread must be 3.
void ExpectInvariants(const Buffer& b)
{
  EXPECT_LE(b.length, b.capacity);
  EXPECT_EQ(b.writePtr, b.data + b.length);
  EXPECT_GE(b.readPtr, b.data);
  EXPECT_LE(b.readPtr, b.writePtr);
  EXPECT_EQ(b.unread, b.length - (uint32_t)(b.readPtr - b.data));
}

class BufferFileTest : public TempDirTest
{
};

} // namespace

TEST(Buffer, WrappedAndOwnedStorage)
{
  uint8_t storage[8];
  Buffer b;
  EXPECT_EQ(Buffer_Set(&b, nullptr, 8), -2);
  ASSERT_EQ(Buffer_Set(&b, storage, sizeof storage), 0);
  EXPECT_EQ(b.owned, 0);
  EXPECT_EQ(b.growable, 0);
  EXPECT_EQ(b.expandStep, 0u);
  EXPECT_EQ(b.length, 0u);
  // Wrapped storage cannot grow. ExpandTo fails only when the target is above the capacity: 100
  // exceeds 8, while 8 is already met and gives 0.
  EXPECT_EQ(Buffer_Expand(&b, 10), -2);
  EXPECT_EQ(Buffer_ExpandTo(&b, 100), -2);
  EXPECT_EQ(Buffer_ExpandTo(&b, 8), 0);
  Buffer_Free(&b); // forgets wrapped storage
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.data, nullptr);

  // The last argument becomes the growable flag, which decides whether an append may enlarge the
  // storage by itself.
  ASSERT_EQ(Buffer_Allocate(&b, 10, 1), 0);
  EXPECT_EQ(b.owned, 1);
  EXPECT_EQ(b.expandStep, 64u);
  const uint8_t eleven[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(Buffer_AddBuffer(&b, eleven, 11), 0);
  // One byte is missing, but growth is at least the step, so 10 + 64 = 74.
  EXPECT_EQ(b.capacity, 74u);
  EXPECT_EQ(Written(b), std::vector<uint8_t>(eleven, eleven + 11));
  ExpectInvariants(b);
  // A large append grows by its own size.
  std::vector<uint8_t> big(200, 7);
  EXPECT_EQ(Buffer_AddBuffer(&b, big.data(), 200), 0);
  EXPECT_EQ(b.capacity, 274u);
  Buffer_SetExandSize(&b, 1000);
  // The step is a minimum here as well: one byte is missing from 274, and the capacity becomes 274
  // + 1000.
  EXPECT_EQ(Buffer_ExpandTo(&b, 275), 0);
  EXPECT_EQ(b.capacity, 1274u);
  EXPECT_EQ(b.length, 211u);
  Buffer_Free(&b);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.unread, 0u);

  ASSERT_EQ(Buffer_Allocate(&b, 10, 0), 0);
  EXPECT_EQ(Buffer_AddBuffer(&b, eleven, 11), -1);
  EXPECT_EQ(b.length, 0u);
  // Its owner may still grow it by hand.
  EXPECT_EQ(Buffer_Expand(&b, 1), 0);
  // The single byte asked for is raised to the step of 64, so 10 becomes 74 again.
  EXPECT_EQ(b.capacity, 74u);
  Buffer_Free(&b);
}

TEST(Buffer, SourcesInTheOwnStorageSurviveGrowth)
{
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
  Buffer_AddUInt32(&b, 0x01020304);
  EXPECT_EQ(Buffer_AddBuffer(&b, b.data + 1, 3), 0); // grows, freeing the storage it copies from
  EXPECT_EQ(Written(b), Bytes({1, 2, 3, 4, 2, 3, 4}));
  // Positions 100 to 103 lie beyond the 68 bytes of capacity, so the storage moves once more. A
  // positional write does not advance the write cursor, which is why the length stays 7.
  EXPECT_EQ(Buffer_WriteBuffer(&b, 100, b.data, 4), 4); // grows too
  EXPECT_EQ(std::vector<uint8_t>(b.data + 100, b.data + 104), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(b.length, 7u);
  ExpectInvariants(b);
  Buffer_Free(&b);
}

TEST(Buffer, ExpandKeepsDataAndCursors)
{
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
  Buffer_AddUInt32(&b, 0x01020304);
  uint8_t first;
  Buffer_ReadUInt8(&b, &first);
  // The cursors are pointers into the storage, so growth has to carry them over by offset. The
  // read position stays 1 and the next byte read is still 2.
  EXPECT_EQ(Buffer_Expand(&b, 1), 0);
  ExpectInvariants(b);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);
  uint8_t next;
  EXPECT_EQ(Buffer_ReadUInt8(&b, &next), 0);
  EXPECT_EQ(next, 2);
  // The arguments are a position and a size. The capacity is 4 + 64 = 68, so 60 + 8 just fits,
  // while 68 + 8 is short by 8 and adds a full step, giving 132.
  EXPECT_EQ(Buffer_ValidateSize(&b, 60, 8), 0);
  EXPECT_EQ(Buffer_ValidateSize(&b, 68, 8), 0); // grows by the shortfall (at least the step)
  EXPECT_EQ(b.capacity, 132u);
  // In 32 bits this sum wraps round to 1, which would look as if it fitted; it has to be refused
  // instead.
  EXPECT_EQ(Buffer_ValidateSize(&b, 0xFFFFFFFF, 2), -1);
  Buffer_Free(&b);

  uint8_t storage[4];
  Buffer_Set(&b, storage, 4);
  // Ending exactly at the capacity is allowed: 2 + 2 = 4 fits, 3 + 2 = 5 does not.
  EXPECT_EQ(Buffer_ValidateSize(&b, 2, 2), 0);
  EXPECT_EQ(Buffer_ValidateSize(&b, 3, 2), -1);
}

TEST(Buffer, AppendsAreBigEndianAndAllOrNothing)
{
  uint8_t storage[64];
  Buffer b;
  Buffer_Set(&b, storage, sizeof storage);
  EXPECT_EQ(Buffer_AddUInt8(&b, 0xAB), 0);
  EXPECT_EQ(Buffer_AddInt8(&b, -1), 0);
  EXPECT_EQ(Buffer_AddChar(&b, 'x'), 0);
  EXPECT_EQ(Buffer_AddUChar(&b, 0x80), 0);
  EXPECT_EQ(Buffer_AddBool(&b, 1), 0);
  // The value 2 is stored as 0, not as true; see the sixth byte of the expected list.
  EXPECT_EQ(Buffer_AddBool(&b, 2), 0);
  EXPECT_EQ(Buffer_AddUInt16(&b, 258), 0);
  EXPECT_EQ(Buffer_AddInt16(&b, -2), 0);
  EXPECT_EQ(Buffer_AddUInt32(&b, 0x01020304), 0);
  EXPECT_EQ(Buffer_AddInt32(&b, -2), 0);
  EXPECT_EQ(Buffer_AddUInt64(&b, 0x0102030405060708ull), 0);
  EXPECT_EQ(Buffer_AddInt64(&b, -2), 0);
  EXPECT_EQ(Buffer_AddFloat(&b, 1.0f), 0);
  EXPECT_EQ(Buffer_AddDouble(&b, -2.5), 0);
  EXPECT_EQ(Buffer_AddString(&b, "ab"), 0);
  // High bytes come first: 258 is 0x0102 and gives 1, 2. The float 1.0 is 0x3F800000, the double
  // -2.5 starts with 0xC0, 0x04, and the string brings its NUL along.
  EXPECT_EQ(Written(b), Bytes({0xAB, 0xFF, 'x', 0x80, 1, 0, 1, 2, 0xFF, 0xFE, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE,
                               1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                               0x3F, 0x80, 0, 0, 0xC0, 0x04, 0, 0, 0, 0, 0, 0, 'a', 'b', 0}));
  EXPECT_EQ(b.unread, b.length);
  ExpectInvariants(b);

  uint8_t small[3];
  Buffer_Set(&b, small, sizeof small);
  EXPECT_EQ(Buffer_AddUInt16(&b, 1), 0);
  // One byte is left after the first append. Every wider append, including "a" with its NUL, must
  // fail without using that byte, so the later AddUInt8 can still take it.
  EXPECT_EQ(Buffer_AddUInt16(&b, 1), -1);
  EXPECT_EQ(Buffer_AddUInt32(&b, 1), -1);
  EXPECT_EQ(Buffer_AddDouble(&b, 1), -1);
  EXPECT_EQ(Buffer_AddString(&b, "a"), -1);
  EXPECT_EQ(b.length, 2u);
  EXPECT_EQ(Buffer_AddUInt8(&b, 9), 0);
  EXPECT_EQ(Buffer_AddUInt8(&b, 9), -1);
  // Appending nothing succeeds even when the buffer is full.
  EXPECT_EQ(Buffer_AddBuffer(&b, small, 0), 0);
  EXPECT_EQ(b.length, 3u);

  uint8_t room[6];
  Buffer_Set(&b, room, sizeof room);
  Buffer_AddUInt16(&b, 0);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // Unlike the other appends, this one takes what fits and returns the count: 6 - 2 = 4 bytes,
  // then 0 once the buffer is full.
  EXPECT_EQ(Buffer_AddBufferFill(&b, six, 6), 4u);
  EXPECT_EQ(b.length, 6u);
  EXPECT_EQ(Buffer_AddBufferFill(&b, six, 6), 0u);
}

TEST(Buffer, Addsprintf)
{
  uint8_t storage[7];
  Buffer b;
  Buffer_Set(&b, storage, sizeof storage);
  Buffer_AddUInt16(&b, 0);
  // Five bytes are free, just enough for four characters and the NUL. The NUL needs room but is
  // not counted in the length.
  EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "abcd"), 4);
  EXPECT_EQ(b.length, 6u);
  EXPECT_EQ(storage[6], 0); // the NUL stays behind the data

  Buffer_Set(&b, storage, sizeof storage);
  Buffer_AddUInt16(&b, 0);
  // Five digits and the NUL need 6 bytes where 5 are free, so the call fails and the length stays
  // at 2.
  EXPECT_EQ(Buffer_Addsprintf(&b, "%d", 12345), -2);
  EXPECT_EQ(b.length, 2u);

  Buffer g;
  ASSERT_EQ(Buffer_Allocate(&g, 4, 1), 0);
  EXPECT_EQ(Buffer_Addsprintf(&g, "value=%d;", 42), 9);
  EXPECT_EQ(std::string((char*)g.data, g.length), "value=42;");
  // The new text starts at the length, on top of the previous NUL, so the two pieces join without
  // a gap.
  EXPECT_EQ(Buffer_Addsprintf(&g, "%s", "!"), 1);
  EXPECT_EQ(std::string((char*)g.data, g.length), "value=42;!");
  Buffer_Free(&g);
}

TEST(Buffer, PositionalWrites)
{
  uint8_t storage[16] = {};
  Buffer b;
  Buffer_Set(&b, storage, sizeof storage);
  Buffer_AddUInt32(&b, 0);
  // Positional writes return the number of bytes written, not 0, and a negative value on failure.
  EXPECT_EQ(Buffer_WriteUInt16(&b, 1, 0x0102), 2);
  EXPECT_EQ(Buffer_WriteUInt8(&b, 0, 9), 1);
  EXPECT_EQ(Buffer_WriteBool(&b, 3, 5), 1);
  EXPECT_EQ(Written(b), Bytes({9, 1, 2, 0}));
  EXPECT_EQ(b.length, 4u);
  EXPECT_EQ(b.unread, 4u);
  // Inside the capacity but past the written data: allowed, length unchanged.
  EXPECT_EQ(Buffer_WriteUInt64(&b, 8, 0x1122334455667788ull), 8);
  EXPECT_EQ(storage[8], 0x11);
  EXPECT_EQ(storage[15], 0x88);
  EXPECT_EQ(b.length, 4u);
  // The limit is the capacity: 8 + 8 = 16 fits, 9 + 8 = 17 does not.
  EXPECT_EQ(Buffer_WriteUInt64(&b, 9, 1), -1);
  EXPECT_EQ(Buffer_WriteInt32(&b, 12, -2), 4);
  EXPECT_EQ(storage[15], 0xFE);
  EXPECT_EQ(Buffer_WriteFloat(&b, 4, 1.0f), 4);
  EXPECT_EQ(storage[4], 0x3F);
  EXPECT_EQ(Buffer_WriteDouble(&b, 8, 2.0), 8);
  EXPECT_EQ(storage[8], 0x40);
  EXPECT_EQ(Buffer_WriteString(&b, 0, "hey"), 4);
  EXPECT_EQ(storage[3], 0);
  EXPECT_EQ(Buffer_WriteString(&b, 14, "hey"), -1);
  // An empty write may sit exactly at the end, position 16, but not beyond it.
  EXPECT_EQ(Buffer_WriteBuffer(&b, 16, storage, 0), 0);
  EXPECT_EQ(Buffer_WriteBuffer(&b, 17, storage, 0), -1);
  EXPECT_EQ(Buffer_WriteInt8(&b, 15, -1), 1);
  EXPECT_EQ(Buffer_WriteChar(&b, 16, 'x'), -1);
  // Adding the size 2 to this position would wrap to 1 in 32 bits, so the range check must not be
  // fooled by the sum.
  EXPECT_EQ(Buffer_WriteInt16(&b, 0xFFFFFFFF, 1), -1);

  Buffer g;
  ASSERT_EQ(Buffer_Allocate(&g, 4, 1), 0);
  // Growth covers position plus size, 10 + 4 = 14. The length stays 0, so these bytes are not yet
  // part of the written data.
  EXPECT_EQ(Buffer_WriteUInt32(&g, 10, 0xAABBCCDD), 4);
  EXPECT_GE(g.capacity, 14u);
  EXPECT_EQ(g.data[10], 0xAA);
  EXPECT_EQ(g.length, 0u);
  Buffer_Free(&g);
}

TEST(Buffer, ReadsConsumeOnlyWhenComplete)
{
  Loaded l(Bytes({0x01, 0x02, 0x03}));
  uint32_t u32 = 77;
  // A read that lacks bytes returns 1 and leaves both the output and the cursor alone: 77
  // survives, and the same bytes can then be read as a smaller type.
  EXPECT_EQ(Buffer_ReadUInt32(&l.buffer, &u32), 1);
  EXPECT_EQ(u32, 77u);
  EXPECT_EQ(l.buffer.unread, 3u);
  EXPECT_EQ(Buffer_GetReadAddress(&l.buffer), 0u);
  uint16_t u16;
  EXPECT_EQ(Buffer_ReadUInt16(&l.buffer, &u16), 0);
  EXPECT_EQ(u16, 0x0102);
  uint64_t u64;
  // One byte is left. The failed wider reads must not consume it, or the following ReadUInt8 would
  // fail.
  EXPECT_EQ(Buffer_ReadUInt64(&l.buffer, &u64), 1);
  double d;
  EXPECT_EQ(Buffer_ReadDouble(&l.buffer, &d), 1);
  float f;
  EXPECT_EQ(Buffer_ReadFloat(&l.buffer, &f), 1);
  uint8_t u8;
  EXPECT_EQ(Buffer_ReadUInt8(&l.buffer, &u8), 0);
  EXPECT_EQ(Buffer_ReadUInt8(&l.buffer, &u8), 1);
  int8_t i8;
  EXPECT_EQ(Buffer_ReadInt8(&l.buffer, &i8), 1);
  uint8_t boolean;
  EXPECT_EQ(Buffer_ReadBool(&l.buffer, &boolean), 1);
  ExpectInvariants(l.buffer);

  Loaded all(Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 2, 1, 0x3F, 0x80, 0, 0, 0xC0, 4, 0, 0, 0, 0, 0, 0}));
  int16_t i16;
  int32_t i32;
  EXPECT_EQ(Buffer_ReadInt16(&all.buffer, &i16), 0);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(Buffer_ReadInt32(&all.buffer, &i32), 0);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(Buffer_ReadBool(&all.buffer, &boolean), 0);
  EXPECT_EQ(boolean, 0); // true only for the byte 1
  EXPECT_EQ(Buffer_ReadBool(&all.buffer, &boolean), 0);
  EXPECT_EQ(boolean, 1);
  EXPECT_EQ(Buffer_ReadFloat(&all.buffer, &f), 0);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(Buffer_ReadDouble(&all.buffer, &d), 0);
  EXPECT_EQ(d, -2.5);
  EXPECT_EQ(all.buffer.unread, 0u);
}

TEST(Buffer, LittleEndianFlagSwitchesIntegerReadsOnly)
{
  Loaded l(Bytes({0x01, 0x02, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0x3F, 0x80, 0, 0, 0xC0, 4, 0, 0, 0, 0, 0, 0}));
  l.buffer.littleEndian = 1;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f;
  double d;
  EXPECT_EQ(Buffer_ReadUInt16(&l.buffer, &u16), 0);
  // With the flag set, the bytes 01 02 give 0x0201, which is 513 rather than 258.
  EXPECT_EQ(u16, 513);
  EXPECT_EQ(Buffer_ReadUInt32(&l.buffer, &u32), 0);
  EXPECT_EQ(u32, 0x04030201u);
  EXPECT_EQ(Buffer_ReadUInt64(&l.buffer, &u64), 0);
  EXPECT_EQ(u64, 0x0807060504030201ull);
  EXPECT_EQ(Buffer_ReadFloat(&l.buffer, &f), 0);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(Buffer_ReadDouble(&l.buffer, &d), 0);
  EXPECT_EQ(d, -2.5);

  // Wire-form values take their integers by the flag too, their floats big-endian.
  Loaded w(Bytes({0x02, 0x01, 0x02, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0x0A, 0x3F, 0x80, 0, 0}));
  w.buffer.littleEndian = 1;
  ComValue v;
  EXPECT_EQ(Buffer_ReadComValue(&w.buffer, &v), 0);
  EXPECT_EQ(v.value.u16, 513);
  EXPECT_EQ(Buffer_ReadComValue(&w.buffer, &v), 0);
  EXPECT_EQ(v.value.s32, -2);
  EXPECT_EQ(Buffer_ReadComValue(&w.buffer, &v), 0);
  EXPECT_EQ(v.value.f32, 1.0f);

  // Appends stay big-endian, and wrapping again clears the flag.
  uint8_t storage[4];
  Buffer_Set(&l.buffer, storage, sizeof storage);
  EXPECT_EQ(l.buffer.littleEndian, 0u);
  l.buffer.littleEndian = 1;
  Buffer_AddUInt16(&l.buffer, 258);
  // 258 is 0x0102, so a first byte of 1 shows the high byte was stored first although the flag is
  // set.
  EXPECT_EQ(storage[0], 1);
}

TEST(Buffer, ReadBufferAndPeek)
{
  Loaded l(Bytes({1, 2, 3, 4, 5}));
  uint8_t out[8] = {};
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&l.buffer, out, 2), 2u);
  EXPECT_EQ(l.buffer.unread, 5u);
  EXPECT_EQ(Buffer_ReadBuffer(&l.buffer, out, 2), 2u);
  EXPECT_EQ(out[1], 2);
  // A short read is not an error: of the 8 bytes asked for, the remaining 3 are copied and
  // counted. An empty buffer gives 0.
  EXPECT_EQ(Buffer_ReadBuffer(&l.buffer, out, 8), 3u);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(Buffer_ReadBuffer(&l.buffer, out, 8), 0u);
  ExpectInvariants(l.buffer);
}

TEST(Buffer, StringReads)
{
  Loaded l(Bytes({'a', 'b', 0, 'c', 'd'}));
  const char* text = nullptr;
  EXPECT_EQ(Buffer_ReadString(&l.buffer, &text), 0);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(l.buffer.unread, 2u);
  // Without a NUL the read fails with a null pointer, yet it consumes the remaining "cd", unlike a
  // failed integer read.
  EXPECT_EQ(Buffer_ReadString(&l.buffer, &text), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(l.buffer.unread, 0u);
  EXPECT_EQ(Buffer_ReadString(&l.buffer, &text), 1);

  Loaded s(Bytes({'h', 'e', 'l', 'l', 'o', 0, 'x', 'y', 0, 'z'}));
  char out[4];
  // Four bytes hold three characters and the NUL. The rest stays unread, 10 - 3 = 7, so the next
  // call continues with "lo".
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, sizeof out), 1); // filled up
  EXPECT_STREQ(out, "hel");
  EXPECT_EQ(s.buffer.unread, 7u);
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, sizeof out), 0);
  EXPECT_STREQ(out, "lo");
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, 3), 0); // exactly fits with its NUL
  EXPECT_STREQ(out, "xy");
  // The code 1 covers both a full output and data that ends before a NUL, so a caller has to look
  // at unread to tell them apart.
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, sizeof out), 1); // ended without NUL
  EXPECT_STREQ(out, "z");
  EXPECT_EQ(s.buffer.unread, 0u);
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, sizeof out), 1);
  EXPECT_STREQ(out, "");
  // With size 0 there is no room even for the NUL, so nothing can be stored.
  EXPECT_EQ(Buffer_ReadStringBuffer(&s.buffer, out, 0), -1);
}

TEST(Buffer, ReadComValueOfUntrustedBytes)
{
  // A type byte that is present is consumed and stored in the value even when the payload then
  // fails, so unreadAfter counts only what follows it. Code -2 means there was no type byte and -3
  // an unknown type; short payloads give 1 or -1 depending on the type.
  struct
  {
    std::vector<uint8_t> bytes;
    int32_t rc;
    uint8_t type;
    uint32_t unreadAfter;
  } cases[] = {
    {{}, -2, 0, 0},
    {{0x0D, 0x82}, 1, ComValue_Type_BUFFER, 0},                 // count 130 refused, count consumed
    {{0x0D, 0x81, 1}, -1, ComValue_Type_BUFFER, 1},             // count 129, too few bytes
    {{0x0D}, -1, ComValue_Type_BUFFER, 0},                      // no count
    {{0x0C, 0x41, 0x42}, -1, ComValue_Type_STRING, 0},          // no NUL: all scanned bytes consumed
    {{0x11}, 0, ComValue_Type_IP, 0},                           // IP travels as its type alone
    {{0x12, 1, 2}, -3, 0x12, 2},                                // unknown type
    {{0xFF}, -3, 0xFF, 0},
    {{0x02, 0x01}, 1, ComValue_Type_UI16, 1},                   // truncated integer: nothing consumed
    {{0x04, 1, 2, 3, 4, 5, 6, 7}, 1, ComValue_Type_UI64, 7},
    {{0x0B, 1, 2, 3}, 1, ComValue_Type_DOUBLE, 3},
    {{0x0A, 1, 2, 3}, 1, ComValue_Type_FLOAT, 3},
    {{0x09}, -1, ComValue_Type_BOOL, 0},
    {{0x0E, 1, 2, 3}, -1, ComValue_Type_UUID, 3},
    {{0x10, 1, 2, 3, 4, 5}, -1, ComValue_Type_MAC, 5},
    {{0x0F, 1}, -1, ComValue_Type_E48ID, 1},
    {{0x00, 0x55}, 0, ComValue_Type_NONE, 1},
  };
  for (const auto& c : cases)
  {
    Loaded l(c.bytes);
    ComValue v;
    // The filler keeps stale zeros from passing for results: an empty text or a size of 0 must
    // really have been set by the reader.
    memset(&v, 0xAA, sizeof v);
    EXPECT_EQ(Buffer_ReadComValue(&l.buffer, &v), c.rc) << (c.bytes.empty() ? -1 : c.bytes[0]);
    EXPECT_EQ(l.buffer.unread, c.unreadAfter) << (c.bytes.empty() ? -1 : c.bytes[0]);
    ExpectInvariants(l.buffer);
    // Without input there is no type byte to compare.
    if (!c.bytes.empty())
    {
      EXPECT_EQ(v.type, c.type);
    }
    if (c.type == ComValue_Type_STRING)
    {
      EXPECT_STREQ(v.value.text, "");
      EXPECT_EQ(v.size, 0);
    }
    // No address follows the type, so the reader has to supply a zero address and its size of 4
    // itself.
    if (c.type == ComValue_Type_IP)
    {
      EXPECT_STREQ(ComValue_ToString(&v), "IP(0.0.0.0)");
      EXPECT_EQ(v.size, 4);
    }
  }
}

TEST(Buffer, ReadComValueStringLimits)
{
  // 128 characters are taken, then one more byte whatever it is.
  std::vector<uint8_t> bytes = {0x0C};
  bytes.insert(bytes.end(), 130, 'x');
  Loaded l(bytes);
  ComValue v;
  EXPECT_EQ(Buffer_ReadComValue(&l.buffer, &v), 0);
  EXPECT_EQ(strlen(v.value.text), 128u);
  // The size includes the NUL, 128 + 1. The 129th character is consumed in place of the
  // terminator, which leaves 130 - 129 = 1 byte unread.
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(l.buffer.unread, 1u);

  // Exactly 128 characters and nothing behind them: the terminator is missing.
  std::vector<uint8_t> exact = {0x0C};
  exact.insert(exact.end(), 128, 'y');
  Loaded e(exact);
  EXPECT_EQ(Buffer_ReadComValue(&e.buffer, &v), -1);
  EXPECT_EQ(v.size, 0);
  EXPECT_EQ(e.buffer.unread, 0u);

  Loaded ok(Bytes({0x0C, 'C', 'o', 'r', 'e', 0, 0x01, 0x07}));
  EXPECT_EQ(Buffer_ReadComValue(&ok.buffer, &v), 0);
  EXPECT_STREQ(ComValue_ToString(&v), "STRING(Core)");
  EXPECT_EQ(v.size, 5);
  // The second value starts directly behind the NUL of the first, so the string read must consume
  // exactly its terminator and no more.
  EXPECT_EQ(Buffer_ReadComValue(&ok.buffer, &v), 0);
  EXPECT_STREQ(ComValue_ToString(&v), "UI8(7)");

  // This differs from Buffer_ReadBool, which reports true only for the byte 1.
  Loaded boolean(Bytes({0x09, 0x05}));
  EXPECT_EQ(Buffer_ReadComValue(&boolean.buffer, &v), 0);
  EXPECT_EQ(v.value.boolean, 1); // any non-zero byte is true on the wire
}

TEST(Buffer, ComValueWireRoundTrips)
{
  // IP is not in this list: the reader takes no address for it, so a non-zero address would not
  // survive the trip.
  const char* texts[] = {"NONE()",        "UI8(200)",     "UI16(65535)", "UI32(4000000000)", "UI64(18446744073709551615)",
                         "I8(-100)",      "I16(-30000)",  "I32(-5)",     "I64(-9000000000)", "BOOL(True)",
                         "FLOAT(-21.25)", "DOUBLE(1e-3)", "STRING(Core)", "BUFFER(00ff7f)",  "UUID(00112233-4455-6677-8899-aabbccddeeff)",
                         "E48ID(0102030405ff)", "MAC(a1b2c3d4e5f6)", "STRING()", "BUFFER()"};
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
  for (const char* text : texts)
  {
    ComValue v;
    ASSERT_GT(ComValue_Parse(text, &v), 0) << text;
    ASSERT_EQ(Buffer_AddComValue(&b, &v), 0) << text;
  }
  // All values lie back to back, so one that consumed too many or too few bytes would upset those
  // after it. The final unread of 0 confirms that the sizes add up.
  for (const char* text : texts)
  {
    ComValue expected, read;
    ComValue_Parse(text, &expected);
    ASSERT_EQ(Buffer_ReadComValue(&b, &read), 0) << text;
    EXPECT_EQ(ComValue_Compare(&expected, &read), 0) << text;
    EXPECT_EQ(read.size, expected.size) << text;
    // Both sides go through ComValue_ToString, so the input text need not match its printed form.
    EXPECT_STREQ(ComValue_ToString(&read), ComValue_ToString(&expected)) << text;
  }
  EXPECT_EQ(b.unread, 0u);
  // The buffer is empty here, which alone would give -2; the -1 shows that the null output is
  // checked first.
  EXPECT_EQ(Buffer_ReadComValue(&b, nullptr), -1);
  Buffer_Free(&b);

  // LoadFromBuffer reads the value of a type given by the caller.
  Loaded l(Bytes({0x01, 0x02}));
  ComValue v;
  ComValue_Clear(&v);
  v.type = ComValue_Type_UI16;
  // No type byte is read in this call, so both bytes belong to the value: 0x0102 is 258.
  EXPECT_EQ(Buffer_LoadFromBuffer(&l.buffer, &v), 0);
  EXPECT_EQ(v.value.u16, 258);
  EXPECT_EQ(v.size, 2);
  v.type = 40;
  EXPECT_EQ(Buffer_LoadFromBuffer(&l.buffer, &v), -3);
  EXPECT_EQ(v.type, 40);
}

TEST(Buffer, AddComValueWhenFull)
{
  uint8_t storage[4];
  Buffer b;
  Buffer_Set(&b, storage, sizeof storage);
  ComValue s;
  ComValue_SetString(&s, "long", 0);
  // The string needs 1 type byte, 4 characters and a NUL, 6 bytes in all, and the UI32 needs 5.
  // Only the UI16 with 3 fits into 4.
  EXPECT_EQ(Buffer_AddComValue(&b, &s), -1);
  EXPECT_EQ(b.length, 0u); // not even the type byte
  ComValue u32;
  ComValue_Parse("UI32(1)", &u32);
  EXPECT_EQ(Buffer_AddComValue(&b, &u32), -1);
  ComValue u16;
  ComValue_Parse("UI16(1)", &u16);
  EXPECT_EQ(Buffer_AddComValue(&b, &u16), 0);
  EXPECT_EQ(b.length, 3u);

  ComValue bad;
  ComValue_Clear(&bad);
  bad.type = 18;
  // Emptying the buffer first makes sure that the refusals below come from the value and not from
  // lack of room.
  Buffer_Reset(&b);
  EXPECT_EQ(Buffer_AddComValue(&b, &bad), -3);
  bad.type = ComValue_Type_BUFFER;
  bad.size = 200; // more than a BUFFER holds
  EXPECT_EQ(Buffer_AddComValue(&b, &bad), -3);
  EXPECT_EQ(Buffer_AddComValue(&b, nullptr), -3);
  EXPECT_EQ(b.length, 0u);
}

TEST(Buffer, Cursors)
{
  Loaded l(Bytes({1, 2, 3, 4, 5}));
  Buffer& b = l.buffer;
  EXPECT_EQ(Buffer_ForwardRead(&b, 2), 0);
  EXPECT_EQ(Buffer_GetReadPtr(&b), b.data + 2);
  // Only 3 bytes are unread, so moving by 4 is refused and the cursor stays at 2.
  EXPECT_EQ(Buffer_ForwardRead(&b, 4), 1);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 2u);
  // Moving back is clamped: only 2 bytes were read, so asking for 5 stops at the start and still
  // returns 0.
  EXPECT_EQ(Buffer_ReverseRead(&b, 5), 0);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 0u);
  EXPECT_EQ(b.unread, 5u);

  // The end of the written data is a valid read position, meaning nothing is left. One byte
  // further, or before the start, is refused and the cursor keeps its place.
  EXPECT_EQ(Buffer_SetReadPtr(&b, b.data + 5), 0);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_EQ(Buffer_SetReadPtr(&b, b.data + 6), -2);
  EXPECT_EQ(Buffer_SetReadPtr(&b, b.data - 1), -1);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 5u);
  EXPECT_EQ(Buffer_SetReadAddress(&b, 1), 0);
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_SetReadAddress(&b, 6), -1);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);

  EXPECT_EQ(Buffer_GetWriteAddress(&b), 5u);
  EXPECT_EQ(Buffer_ForwardWrite(&b, 1), -1);
  // Moving the write cursor back is not clamped: more than the written length is refused.
  EXPECT_EQ(Buffer_ReverseWrite(&b, 6), -1);
  EXPECT_EQ(Buffer_ReverseWrite(&b, 2), 0);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.unread, 2u);
  // The two dropped bytes are still in the storage, so moving forward makes them written and
  // unread again: 5 - 1 = 4.
  EXPECT_EQ(Buffer_ForwardWrite(&b, 2), 0);
  EXPECT_EQ(b.unread, 4u);
  Buffer_ForwardRead(&b, 4);
  EXPECT_EQ(Buffer_ReverseWrite(&b, 3), 0); // the cursor lay in the dropped bytes
  // The read cursor stood at 5 while the length fell to 2. It has to be pulled back to the write
  // cursor, or unread would drop below zero and wrap.
  ExpectInvariants(b);
  EXPECT_EQ(b.unread, 0u);
  Buffer_ResetRead(&b);
  EXPECT_EQ(b.unread, 2u);
  Buffer_Reset(&b);
  EXPECT_EQ(b.length, 0u);
  // With nothing written, the start is the only position accepted; other pointers get their own
  // code, -3.
  EXPECT_EQ(Buffer_SetReadPtr(&b, b.data + 1), -3);
  EXPECT_EQ(Buffer_SetReadPtr(&b, b.data), 0);

  Loaded two(Bytes({0xAA, 0xBB}));
  EXPECT_EQ(Buffer_ReverseWrite(&two.buffer, 3), -1);
}

TEST(Buffer, PushDataForward)
{
  uint8_t storage[5];
  Buffer b;
  Buffer_Set(&b, storage, sizeof storage);
  Buffer_AddUInt8(&b, 0xAA);
  Buffer_AddUInt8(&b, 0xBB);
  uint8_t first;
  Buffer_ReadUInt8(&b, &first);
  // The written bytes move up by 3 and the gap is filled with zeros. 2 + 3 = 5 uses the capacity
  // exactly, so the next push fails and changes nothing.
  EXPECT_EQ(Buffer_PushDataForward(&b, 3), 0);
  EXPECT_EQ(Written(b), Bytes({0, 0, 0, 0xAA, 0xBB}));
  EXPECT_EQ(b.length, 5u);
  // The cursor keeps its offset instead of following the data: it now stands on a zero of the gap,
  // not on 0xBB, and unread is 5 - 1 = 4.
  EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_PushDataForward(&b, 1), -1);
  EXPECT_EQ(b.length, 5u);

  Buffer g;
  ASSERT_EQ(Buffer_Allocate(&g, 2, 1), 0);
  Buffer_AddUInt16(&g, 0x0102);
  EXPECT_EQ(Buffer_PushDataForward(&g, 4), 0);
  EXPECT_EQ(Written(g), Bytes({0, 0, 0, 0, 1, 2}));
  ExpectInvariants(g);
  Buffer_Free(&g);
}

TEST(Buffer, FindStringAndEndsWith)
{
  const char crlf2[] = "\r\n\r\n";
  {
    std::string s = "HTTP/1.1 200 OK\r\n\r\n";
    Loaded l(std::vector<uint8_t>(s.begin(), s.end()));
    uint8_t* at = Buffer_FindString(&l.buffer, crlf2);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at - l.buffer.data, 15);
    // A match also moves the read cursor to its first byte: of 19 bytes, the 4 from position 15 on
    // stay unread.
    EXPECT_EQ(l.buffer.unread, 4u);
  }
  {
    Loaded l(Bytes({'\r', '\n', '\r', '\n'}));
    EXPECT_EQ(Buffer_FindString(&l.buffer, crlf2), l.buffer.data);
  }
  {
    std::string s = "ab\r\n\rx\r\n\r";
    Loaded l(std::vector<uint8_t>(s.begin(), s.end()));
    Buffer_ForwardRead(&l.buffer, 1);
    // The data holds a broken match and one cut off by its end. Neither may count, the search must
    // stop at the written length, and a miss leaves the cursor where it was.
    EXPECT_EQ(Buffer_FindString(&l.buffer, crlf2), nullptr);
    EXPECT_EQ(Buffer_GetReadAddress(&l.buffer), 1u);
    EXPECT_EQ(Buffer_FindString(&l.buffer, "b"), l.buffer.data + 1);
    // Only unread bytes are searched.
    Buffer_ForwardRead(&l.buffer, 1);
    EXPECT_EQ(Buffer_FindString(&l.buffer, "ab"), nullptr);
    EXPECT_EQ(Buffer_FindString(&l.buffer, ""), nullptr);
  }
  Loaded l(Bytes({1, 2, 3}));
  const uint8_t tail[] = {2, 3};
  const uint8_t other[] = {1, 3};
  EXPECT_EQ(Buffer_EndsWith(&l.buffer, tail, 2), 1);
  EXPECT_EQ(Buffer_EndsWith(&l.buffer, other, 2), 0);
  // The length asked for exceeds the 3 written bytes, so the answer must be 0 before any
  // comparison; tail itself has only 2 bytes.
  EXPECT_EQ(Buffer_EndsWith(&l.buffer, tail, 4), 0);
}

TEST(Buffer, HashIsMd5OfWrittenData)
{
  Loaded l(Bytes({'a', 'b', 'c'}));
  Buffer_ForwardRead(&l.buffer, 2); // the cursor does not matter
  uint8_t digest[16];
  // The hash covers all written bytes from the start, although only 'c' is still unread.
  Buffer_GetHash(&l.buffer, digest);
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(memcmp(digest, expected, 16), 0);
  Buffer_Print(&l.buffer);
}

TEST_F(BufferFileTest, WriteAndReadRealFiles)
{
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 16, 1), 0);
  std::string content;
  // Steps of 7 wrapped to a byte run through all 256 values, zero included, so code that stopped
  // at a NUL or treated the data as text would be noticed.
  for (int i = 0; i < 1000; i++)
    content.push_back((char)(i * 7));
  Buffer_AddBuffer(&b, content.data(), (uint32_t)content.size());
  EXPECT_EQ(Buffer_WriteToFile(&b, "out.bin"), 0);
  EXPECT_EQ(ReadFileText("out.bin"), content);

  Buffer in;
  ASSERT_EQ(Buffer_Allocate(&in, 4, 1), 0);
  Buffer_AddUInt8(&in, 0x42);
  EXPECT_EQ(Buffer_ReadFromFile(&in, "out.bin"), 0); // appends
  EXPECT_EQ(in.length, 1001u);
  EXPECT_EQ(in.data[0], 0x42);
  EXPECT_EQ(std::string((char*)in.data + 1, 1000), content);
  Buffer_Free(&in);

  WriteFileText("empty", "");
  ASSERT_EQ(Buffer_Allocate(&in, 4, 1), 0);
  EXPECT_EQ(Buffer_ReadFromFile(&in, "empty"), 0);
  EXPECT_EQ(in.length, 0u);
  EXPECT_EQ(Buffer_ReadFromFile(&in, "missing"), -1);
  // A missing directory is not created; the write fails.
  EXPECT_EQ(Buffer_WriteToFile(&b, "no/such/dir/file"), -1);
  Buffer_Free(&in);

  // A read-only file reads.
  ASSERT_EQ(chmod(PathOf("out.bin").c_str(), 0444), 0);
  ASSERT_EQ(Buffer_Allocate(&in, 4, 1), 0);
  EXPECT_EQ(Buffer_ReadFromFile(&in, "out.bin"), 0);
  EXPECT_EQ(in.length, 1000u);
  Buffer_Free(&in);

  // A wrapped buffer too small keeps what fitted, piece by piece.
  uint8_t storage[600];
  Buffer small;
  Buffer_Set(&small, storage, sizeof storage);
  // The file is appended in pieces, each taken whole or not at all. After 510 bytes only 90 are
  // free, so the next piece is refused and the call ends with -3.
  EXPECT_EQ(Buffer_ReadFromFile(&small, "out.bin"), -3);
  EXPECT_EQ(small.length, 510u);
  EXPECT_EQ(memcmp(storage, content.data(), 510), 0);

  // Writing replaces the file.
  Buffer_Reset(&b);
  Buffer_AddString(&b, "hi");
  EXPECT_EQ(Buffer_WriteToFile(&b, "out2.bin"), 0);
  // The count of 3 takes in the literal's NUL, which Buffer_AddString stores and the file
  // therefore contains.
  EXPECT_EQ(ReadFileText("out2.bin"), std::string("hi", 3));
  Buffer_Free(&b);
}

TEST_F(BufferFileTest, WriteToFullDeviceStops)
{
  // On Linux, writes to this device fail as if the disk were full; where it does not exist, the
  // test is skipped.
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  Buffer b;
  ASSERT_EQ(Buffer_Allocate(&b, 8192, 0), 0);
  std::vector<uint8_t> bytes(8192, 1);
  Buffer_AddBuffer(&b, bytes.data(), 8192);
  int32_t rc = Buffer_WriteToFile(&b, "/dev/full");
  // The failure may be reported by either of two codes, and the test accepts both as long as the
  // loss is not passed off as success.
  EXPECT_TRUE(rc == -3 || rc == -2) << rc;
  Buffer_Free(&b);
}
