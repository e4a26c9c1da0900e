#include "Libs/random.h"
#include "Libs/SystemTime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Random, IntegersStayInTheHalfOpenRange)
{
  std::set<int> seen;
  for (int i = 0; i < 2000; i++)
  {
    uint16_t v = getRandomUInt16(100, 110);
    EXPECT_GE(v, 100);
    EXPECT_LT(v, 110);
    seen.insert(v);
    uint8_t b = getRandomUInt8(3, 5);
    EXPECT_TRUE(b == 3 || b == 4);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(getRandomUInt16(7, 7), 7);
  EXPECT_EQ(getRandomUInt8(7, 6), 7); // maximum - minimum == -1
  EXPECT_EQ(getRandomUInt8(200, 200), 200);
}

TEST(Random, FloatBounds)
{
  EXPECT_EQ(getRandomFloat(2.5f, 2.5f), 2.5f);
  EXPECT_EQ(getRandomFloat(3.0f, 1.0f), 0.0f);
  for (int i = 0; i < 2000; i++)
  {
    float v = getRandomFloat(-1.0f, 1.0f);
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
  }
}

TEST(Random, UniqueIdsAndBufferFills)
{
  uint8_t a[8];
  uint8_t b[8];
  GenerateUniqueID(a);
  GenerateUniqueID(b);
  EXPECT_NE(std::string((char*)a, 8), std::string((char*)b, 8));
  EXPECT_NE(std::string((char*)a, 8), std::string(8, '\0'));

  uint8_t fill[40] = {};
  generateRandom(fill, 37); // three UUIDs' worth, the last one partly
  EXPECT_NE(std::string((char*)fill, 15), std::string(15, '\0'));
  EXPECT_NE(std::string((char*)fill + 30, 7), std::string(7, '\0'));
  EXPECT_EQ(fill[37], 0);

  uint8_t bytes[64] = {};
  EXPECT_EQ(Random_Buffer(bytes, sizeof(bytes)), 0);
  EXPECT_NE(std::string((char*)bytes, 64), std::string(64, '\0'));
}

// An uptime under 49 days (the usual case right after a boot) must still give an identifier that
// carries the clock and the draws unchanged.
TEST(Random, UniqueIdCarriesTheClocksLowHalfAndTwoDrawsBigEndian)
{
  g_SystemTime_ReadMonotonicClock = [](clockid_t, struct timespec* now) {
    now->tv_sec = 305419; // 305419896 ms = 0x12345678
    now->tv_nsec = 896000000;
    return 0;
  };
  std::set<std::string> draws;
  for (int i = 0; i < 20; i++)
  {
    uint8_t id[8];
    GenerateUniqueID(id);
    EXPECT_EQ(id[0], 0x12);
    EXPECT_EQ(id[1], 0x34);
    EXPECT_EQ(id[2], 0x56);
    EXPECT_EQ(id[3], 0x78);
    draws.insert(std::string((char*)id + 4, 4));
  }
  SystemTime_RestoreClocks();
  EXPECT_GT(draws.size(), 15u);
}
