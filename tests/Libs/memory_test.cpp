/*
 * Checks the byte-order readers and writers, block operations, bit helpers and allocator against
 * hand-worked bytes. Writers and readers take pointers to both value and buffer, and those whose
 * result is checked return the number of bytes handled. The allocator tests follow blocks through
 * growing, shrinking and refused requests, and free what they allocate.
 */
#include "Libs/BitHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
  std::vector<uint8_t> v;
  for (int b : list)
    v.push_back((uint8_t)b);
  return v;
}

} // namespace

TEST(Memory, BigAndLittleEndianIntegerWriters)
{
  uint8_t out[8] = {};
  uint32_t v32 = 0x12345678;
  EXPECT_EQ(Memory_UInt32ToBuffer(&v32, out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(Memory_UInt32ToBufferLE(&v32, out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({0x78, 0x56, 0x34, 0x12}));
  // The 24-bit writers drop the top byte, 0x12, and keep the low three.
  EXPECT_EQ(Memory_UInt24ToBuffer(&v32, out), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), Bytes({0x34, 0x56, 0x78}));
  EXPECT_EQ(Memory_UInt24ToBufferLE(&v32, out), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), Bytes({0x78, 0x56, 0x34}));

  uint64_t v64 = 0x0102030405060708ull;
  EXPECT_EQ(Memory_UInt64ToBuffer(&v64, out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Memory_UInt64ToBufferLE(&v64, out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Bytes({8, 7, 6, 5, 4, 3, 2, 1}));

  // -2 is 0xFFFE in two's complement, so the high byte 0xFF comes first.
  int16_t s16 = -2;
  Memory_Int16ToBuffer(&s16, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 2), Bytes({0xFF, 0xFE}));
}

TEST(Memory, ReadersZeroAndSignExtend)
{
  const uint8_t be[] = {0xFF, 0xFE};
  const uint8_t le[] = {0xFE, 0xFF};
  int16_t s = 0;
  EXPECT_EQ(Memory_ParseInt16(be, &s), 2);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(Memory_ParseInt16LE(le, &s), 2);
  EXPECT_EQ(s, -2);

  // Read from the first byte this is 0x8000000000000001, the smallest int64 plus one; read from
  // the last it is 0x0100000000000080.
  const uint8_t b64[] = {0x80, 0, 0, 0, 0, 0, 0, 1};
  int64_t i64 = 0;
  Memory_ParseInt64(b64, &i64);
  EXPECT_EQ(i64, INT64_MIN + 1);
  uint64_t u64 = 0;
  Memory_ParseUInt64LE(b64, &u64);
  EXPECT_EQ(u64, 0x0100000000000080ull);

  // Starting with all bits set shows that the reader replaces the whole value and does not merge
  // into it.
  uint32_t u32 = 0xFFFFFFFF;
  const uint8_t b32[] = {0, 0, 1, 0};
  Memory_ParseUInt32(b32, &u32);
  EXPECT_EQ(u32, 256u);
  Memory_ParseUInt32LE(b32, &u32);
  EXPECT_EQ(u32, 0x10000u);
}

TEST(Memory, FloatsAreMostSignificantByteFirst)
{
  uint8_t out[8];
  float one = 1.0f;
  Memory_Float32ToBuffer(&one, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({0x3F, 0x80, 0, 0}));
  // -2.5 is -1.25 times 2: the sign bit and the biased exponent 0x400 give 0xC00, and the fraction
  // .25 gives the following 4.
  double d = -2.5;
  Memory_Double64ToBuffer(&d, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Bytes({0xC0, 0x04, 0, 0, 0, 0, 0, 0}));
  double back = 0;
  Memory_ParseDouble64(out, &back);
  EXPECT_EQ(back, -2.5);

  const uint8_t f[] = {0x3F, 0x80, 0, 0};
  float a = 0, b = 0;
  Memory_ParseFloat32(f, &a);
  // This reader takes the same most-significant-first bytes as Memory_ParseFloat32.
  Memory_ParseRealFloat32LE(f, &b);
  EXPECT_EQ(a, 1.0f);
  EXPECT_EQ(b, 1.0f);
}

TEST(Memory, BlockOperations)
{
  uint8_t bytes[] = {5, 6, 7, 8};
  EXPECT_EQ(Memory_Find(bytes, 7, 4), 2);
  EXPECT_EQ(Memory_Find(bytes, 9, 4), -1);
  uint8_t dst[4] = {};
  // The offsets are 1 in the target and 2 in the source, so 7 and 8 land in dst[1] and dst[2].
  Memory_CopyS(dst, 1, bytes, 2, 2);
  EXPECT_EQ(dst[1], 7);
  EXPECT_EQ(dst[2], 8);
  EXPECT_EQ(Memory_Set(dst, 0xAA, 4), 4u);
  EXPECT_EQ(dst[3], 0xAA);
  EXPECT_EQ(Memory_SetZero(dst, 4), 4u);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(Memory_Copy(dst, bytes, 4), 4u);
  EXPECT_EQ(dst[3], 8);
}

TEST(BitHelper, SetAndGet)
{
  uint8_t byte = 0;
  BitHelper_SetBit(&byte, 3, 1);
  EXPECT_EQ(byte, 0x08);
  // A value of 2 does not count as set: it clears bit 3.
  BitHelper_SetBit(&byte, 3, 2);
  EXPECT_EQ(byte, 0x00);
  byte = 0x55;
  // Index 8 lies outside a byte and changes nothing, whereas BitHelper_GetBit below wraps its
  // index.
  BitHelper_SetBit(&byte, 8, 1);
  EXPECT_EQ(byte, 0x55);

  uint16_t word = 0;
  BitHelper_SetBit16(&word, 9, 1);
  EXPECT_EQ(word, 0x0200);
  EXPECT_EQ(BitHelper_GetBit16(0x0200, 9), 1);
  // Bit 1 is where 9 would land modulo 8, so a 0 here shows that the index is not cut to a byte.
  EXPECT_EQ(BitHelper_GetBit16(0x0200, 1), 0);
  EXPECT_EQ(BitHelper_GetBit(0x80000000u, 31), 1);
  EXPECT_EQ(BitHelper_GetBit(0x1u, 32), 1); // modulo 32
}

TEST(WAllocator, ReallocGrowsOnly)
{
  void* block = WAllocator_Alloc(8);
  ASSERT_NE(block, nullptr);
  memcpy(block, "abcdefgh", 8);
  void* before = block;
  // The arguments are the old size, then the new one. An equal or smaller size succeeds without
  // touching the block.
  EXPECT_EQ(WAllocator_Realloc(&block, 8, 8), 0);
  EXPECT_EQ(block, before);
  EXPECT_EQ(WAllocator_Realloc(&block, 8, 4), 0);
  EXPECT_EQ(block, before);
  // Growing may move the block, which is why its pointer is passed by address; the first 8 bytes
  // must survive.
  EXPECT_EQ(WAllocator_Realloc(&block, 8, 64), 0);
  EXPECT_EQ(memcmp(block, "abcdefgh", 8), 0);
  WAllocator_Free(block);
  WAllocator_Free(nullptr);

  uint8_t* zeros = (uint8_t*)WAllocator_Calloc(16);
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(zeros[i], 0);
  WAllocator_Free(zeros);
}

TEST(WAllocator, CompressionHooks)
{
  // A request for zero bytes still yields a block that has to be freed.
  void* one = miniz_walloc(0);
  ASSERT_NE(one, nullptr);
  miniz_wfree(one);
  EXPECT_EQ(miniz_walloc(0xFFFFFF01u), nullptr);

  void* fresh = miniz_wrealloc(nullptr, 0, 10);
  ASSERT_NE(fresh, nullptr);
  miniz_wfree(fresh);

  void* hundred = miniz_walloc(100);
  ASSERT_NE(hundred, nullptr);
  memset(hundred, 0x5A, 100);
  EXPECT_EQ(miniz_wrealloc(hundred, 100, 40), hundred);
  // From here the old pointer must not be used. Byte 99 is the last of the old contents.
  void* bigger = miniz_wrealloc(hundred, 100, 200);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(((uint8_t*)bigger)[99], 0x5A);
  // A refused growth leaves the old block with the caller, so it is still freed below.
  EXPECT_EQ(miniz_wrealloc(bigger, 200, 0xFFFFFF01u), nullptr);
  miniz_wfree(bigger);
  miniz_wfree(nullptr);

  // These two take an opaque pointer first, as zlib's allocator hooks do, then a count and an item
  // size.
  void* z = WAllocator_ZAlloc(nullptr, 4, 8);
  ASSERT_NE(z, nullptr);
  WAllocator_ZFree(nullptr, z);
}
