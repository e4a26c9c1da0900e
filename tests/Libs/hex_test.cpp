/*
 * Checks the hex formatter and parser against literal text, then the functions that write hex
 * dumps to the log. The formatter returns the shared g_StringBuffer, so a later call overwrites
 * the text of an earlier one. For the dumps, one sink copies messages into s_Lines, which the
 * fixture empties before each test, so a test sees just its own lines.
 */
#include "Libs/VLog/VLog.h"
#include "Libs/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Hex, ToStringUsesTheSharedBufferAndRefusesWhatWouldNotFit)
{
  const uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ(hex_toString(bytes, 2), g_StringBuffer);
  EXPECT_STREQ(g_StringBuffer, "01ab");
  EXPECT_STREQ(hex_toString(bytes, 0), "");

  // 2047 bytes give 4094 digits plus the terminator and still fit; one byte more is refused with
  // null.
  std::vector<uint8_t> big(2048, 0xFF);
  EXPECT_EQ(hex_toString(big.data(), 2048), nullptr);
  ASSERT_NE(hex_toString(big.data(), 2047), nullptr);
  EXPECT_EQ(strlen(g_StringBuffer), 4094u);
}

TEST(Hex, ParseStringSkipsColonsAndReportsTheCharactersConsumed)
{
  uint8_t out[8];
  // The odd start value shows below that a failed parse leaves the count untouched.
  int32_t consumed = -5;
  EXPECT_EQ(hex_parse_string("01:ab:FF", out, sizeof(out), &consumed), 3);
  EXPECT_EQ(consumed, 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x01, 0xAB, 0xFF}));
  consumed = -5;
  EXPECT_EQ(hex_parse_string("0g", out, sizeof(out), &consumed), -1);
  EXPECT_EQ(consumed, -5);
  EXPECT_EQ(hex_parse_string("abc", out, sizeof(out), &consumed), 1); // the odd last digit is ignored
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(hex_parse_string("a1b2c3", out, 2, &consumed), 2); // capacity ends it
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(hex_parse_string("a1", out, 2, nullptr), 1);
}

TEST(Hex, ParseWithALength)
{
  // The length counts characters, colons included: "01:ab" with 4 ends at "01:a", whose lone last
  // digit makes no byte, so the result is 1.
  struct
  {
    const char* text;
    int32_t length;
    int32_t want;
  } cases[] = {
    {"01ab", 4, 2},  {"01ab", 3, 1},     {"01ab", 2, 1},  {"01ab", 1, 2}, // below 2: no limit
    {"01ab", 0, 2},  {"01:ab", 5, 2},    {"01:ab", 4, 1}, {"0x", 2, -1},
    {"01-ab", 5, -1}, {"", 0, 0},
  };
  for (const auto& c : cases)
  {
    uint8_t out[8];
    EXPECT_EQ(hex_parse(c.text, c.length, out, sizeof(out)), c.want) << c.text << " " << c.length;
  }
  uint8_t out[16];
  // Unlike hex_parse, which returns -1 for "01-ab", this variant skips dashes: 36 characters less
  // 4 dashes leave 32 digits, or 16 bytes.
  EXPECT_EQ(hex_parse_ex("12345678-1234-1234-1234-123456789abc", 36, out, 16), 16);
  EXPECT_EQ(out[15], 0xbc);
}

namespace
{
std::vector<std::string> s_Lines;

void Capture(VLog_Sink* sink, const VLog_Record* record)
{
  s_Lines.emplace_back(record->message, record->messageLength);
}

VLog_Sink s_Sink = {"test", VLOG_LEVEL_TRC, Capture, nullptr, nullptr};

class HexDumpTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    VLog_Initialize();
    VLog_AddSink(&s_Sink);
  }
  void SetUp() override
  {
    // The filter test below raises the level to INF, so it is set back before each test.
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    s_Lines.clear();
  }
};
} // namespace

TEST_F(HexDumpTest, DumpsInTheirThreeShapes)
{
  const uint8_t bytes[] = {0xAA, 0xBB, 0x0C};
  hex_printf(bytes, 3);
  hex_printf2("frame", bytes, 3);
  hex_printf_ex(bytes, 3);
  ASSERT_EQ(s_Lines.size(), 3u);
  EXPECT_EQ(s_Lines[0], "aa:bb:0c");
  EXPECT_EQ(s_Lines[1], "frame(3): aa:bb:0c");
  EXPECT_EQ(s_Lines[2], "aabb0c");
}

TEST_F(HexDumpTest, LongDumpsAreCutWithAnEllipsis)
{
  std::vector<uint8_t> bytes(3000, 0x5A);
  hex_printf2("big", bytes.data(), bytes.size());
  hex_printf_ex(bytes.data(), bytes.size());
  ASSERT_EQ(s_Lines.size(), 2u);
  std::string prefix = "big(3000): ";
  ASSERT_EQ(s_Lines[0].compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(s_Lines[0].substr(prefix.size(), 6), "5a:5a:");
  EXPECT_LE(s_Lines[0].size(), 1023u);
  // 508 bytes at two digits each make 1016 characters, and the ellipsis adds 3.
  EXPECT_EQ(s_Lines[1].size(), 1019u);
  EXPECT_EQ(s_Lines[1].substr(s_Lines[1].size() - 3), "...");

  std::vector<uint8_t> some(300, 0x11);
  hex_printf(some.data(), some.size());
  ASSERT_EQ(s_Lines.size(), 3u);
  // Each byte takes two digits, with 299 colons between them: 899 characters, uncut.
  EXPECT_EQ(s_Lines[2].size(), 300u * 3 - 1);
  EXPECT_EQ(s_Lines[2].substr(s_Lines[2].size() - 3), ":11");
}

TEST_F(HexDumpTest, NothingIsFormattedWhenDebugIsFilteredOut)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_INF);
  const uint8_t bytes[] = {1};
  hex_printf(bytes, 1);
  hex_printf2("x", bytes, 1);
  hex_printf_ex(bytes, 1);
  EXPECT_TRUE(s_Lines.empty());
}
