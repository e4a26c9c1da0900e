#include "Libs/crc.h"

#include <gtest/gtest.h>

#include <tomcrypt.h>

#include <random>
#include <vector>

namespace
{
const char s_Digits[] = "123456789";
}

TEST(CRC, Crc16StartValuesOfTheStoredFormats)
{
  struct
  {
    uint16_t start;
    uint16_t want;
  } cases[] = {
    {0xFFFF, 0x906E}, // CRC-16/X-25, link frames
    {0xAFAF, 0xA700}, // public-key records
    {0xFAFA, 0x7012}, // private-key records
    {1337, 0x0109},   // board memory blocks: only the bits of 0x0539 survive
    {0, 0},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(crc16(c.start, s_Digits, 9), c.want) << std::hex << c.start;
    EXPECT_EQ(crc16(c.start, s_Digits, 9) & ~c.start, 0);
  }
  EXPECT_EQ(crc16(0, "anything", 8), 0);
  EXPECT_EQ(crc16(0xFFFF, nullptr, 0), 0);
}

TEST(CRC, Crc16TableIsTheReflectedX25Table)
{
  EXPECT_EQ(crc16_table[0], 0u);
  EXPECT_EQ(crc16_table[1], 0x1189u);
  EXPECT_EQ(crc16_table[128], 0x8408u);
  EXPECT_EQ(crc16_table[255], 0x0f78u);
}

TEST(CRC, Crc16NoTableIsXmodemAndIbm3740)
{
  EXPECT_EQ(crc16_no_table(0, s_Digits, 9), 0x31C3);
  EXPECT_EQ(crc16_no_table(0xFFFF, s_Digits, 9), 0x29B1);
  EXPECT_EQ(crc16_no_table(0x1234, nullptr, 0), 0x1234);
}

TEST(CRC, Crc32CheckValueInOneCallAndContinued)
{
  EXPECT_EQ(crc32(0, s_Digits, 9), 0xCBF43926u);
  uint32_t first = crc32(0, s_Digits, 4);
  EXPECT_EQ(crc32(first, s_Digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(CRC, Crc32MatchesTomcryptAtEveryLengthAndAlignment)
{
  std::mt19937 generator(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data)
    b = (uint8_t)generator();
  for (size_t offset = 0; offset < 4; offset++)
  {
    for (size_t length = 0; length + offset <= data.size(); length += 7)
    {
      crc32_state state;
      crc32_init(&state);
      crc32_update(&state, data.data() + offset, (unsigned long)length);
      uint8_t bytes[4];
      crc32_finish(&state, bytes, 4);
      // libtomcrypt writes the value most significant byte first.
      uint32_t want = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
      EXPECT_EQ(crc32(0, data.data() + offset, length), want) << offset << " " << length;
    }
  }
}
