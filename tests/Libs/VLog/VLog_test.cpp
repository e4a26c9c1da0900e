#include "Libs/VLog/VLog.h"
#include "Libs/SystemTime.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Captured
{
  VLog_Record record;
  std::string message;
  std::string tag;
  std::string path;
};

std::vector<Captured> s_Captured;
std::vector<std::string> s_Order;
int s_Flushes = 0;

void CaptureWrite(VLog_Sink* sink, const VLog_Record* record)
{
  Captured c = {*record, record->message ? record->message : "", record->tag ? record->tag : "",
                record->sourcePath ? record->sourcePath : ""};
  s_Captured.push_back(c);
  s_Order.push_back(sink->name);
}

void CountFlush(VLog_Sink*)
{
  s_Flushes++;
}

VLog_Sink s_First = {"first", 0, CaptureWrite, CountFlush, nullptr};
VLog_Sink s_Second = {"second", 0, CaptureWrite, nullptr, nullptr};
VLog_Sink s_Silent = {"silent", 0, nullptr, CountFlush, nullptr};

const char s_Tag[] = "main";

class VLogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    VLog_Shutdown();
    s_Captured.clear();
    s_Order.clear();
    s_Flushes = 0;
    s_First.minimumLevel = s_Second.minimumLevel = s_Silent.minimumLevel = 0;
  }
  void TearDown() override { VLog_Shutdown(); }
  FakeClock m_Clock{1700000000123u, 987654u};
};

std::string Format(const VLog_Record& record, uint32_t size = 1152)
{
  std::vector<char> buffer(size + 1, '#');
  int32_t n = VLog_FormatLine(&record, buffer.data(), size);
  EXPECT_EQ(n, (int32_t)strlen(buffer.data()));
  return std::string(buffer.data(), (size_t)n);
}

VLog_Record Record(int32_t level, const char* tag, const char* message, uint64_t wallMS = 1700000000123u,
                   const char* path = nullptr, uint16_t line = 0)
{
  return VLog_Record{0, wallMS, level, tag, path, line, message, (uint16_t)(message ? strlen(message) : 0)};
}

} // namespace

TEST(VLogFormat, Lines)
{
  struct
  {
    VLog_Record record;
    const char* want;
  } cases[] = {
    {Record(VLOG_LEVEL_DBG, "main", "Rebooting..."), "{2023-11-14 22:13:20.123}{DBG}{main} Rebooting..."},
    {Record(VLOG_LEVEL_DBG, "main", "Rebooting...", 1700000000123u, "main", 86),
     "{2023-11-14 22:13:20.123}{DBG}{main} Rebooting..."},
    {Record(VLOG_LEVEL_WRN, "main", "Rebooting...", 1700000000123u, "main", 86),
     "{2023-11-14 22:13:20.123}{WRN}{main} Rebooting... (main:86)"},
    {Record(VLOG_LEVEL_WRN, "main", "Rebooting...", 1700000000123u, nullptr, 86),
     "{2023-11-14 22:13:20.123}{WRN}{main} Rebooting..."},
    {Record(VLOG_LEVEL_FTL, "Core", "x", 5, "a/b.cpp", 65535), "{1970-01-01 00:00:00.005}{FTL}{Core} x (a/b.cpp:65535)"},
    {Record(VLOG_LEVEL_TRC, "t", "", 4102444800050u), "{2100-01-01 00:00:00.050}{TRC}{t} "},
    {Record(VLOG_LEVEL_INF, nullptr, "raw"), "{2023-11-14 22:13:20.123}{INF}{-} raw"},
    {Record(VLOG_LEVEL_ERR, "m", nullptr, 1700000000999u), "{2023-11-14 22:13:20.999}{ERR}{m} "},
    {Record(7, "m", "hi"), "{2023-11-14 22:13:20.123}{???}{m} hi"},
    {Record(-1, "m", "hi", 1700000000123u, "p", 1), "{2023-11-14 22:13:20.123}{???}{m} hi"},
    {Record(7, "m", "hi", 1700000000123u, "p", 1), "{2023-11-14 22:13:20.123}{???}{m} hi (p:1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format(c.record), c.want);
}

TEST(VLogFormat, LevelNames)
{
  const char* names[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};
  for (int32_t level = 0; level <= 5; level++)
    EXPECT_STREQ(VLog_LevelName(level), names[level]);
  EXPECT_STREQ(VLog_LevelName(6), "???");
  EXPECT_STREQ(VLog_LevelName(-1), "???");
}

TEST(VLogFormat, EverySizeCutsTheLineLikeOneString)
{
  VLog_Record record = Record(VLOG_LEVEL_WRN, "main", "Rebooting...", 1700000000123u, "main", 86);
  const std::string full = "{2023-11-14 22:13:20.123}{WRN}{main} Rebooting... (main:86)";
  const size_t firstPart = full.size() - strlen(" (main:86)");
  for (uint32_t size = 1; size <= full.size() + 3; size++)
  {
    SCOPED_TRACE(size);
    std::string got = Format(record, size);
    EXPECT_EQ(got, full.substr(0, size - 1));
    // A first part that fills the buffer leaves no room for any of the suffix.
    if (size - 1 == firstPart)
    {
      EXPECT_EQ(got.size(), firstPart);
    }
  }
}

TEST(VLogFormat, DegenerateArguments)
{
  char buffer[8] = "keep";
  VLog_Record record = Record(VLOG_LEVEL_INF, "m", "x");
  EXPECT_EQ(VLog_FormatLine(&record, buffer, 0), 0);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(VLog_FormatLine(&record, nullptr, 8), 0);
  EXPECT_EQ(VLog_FormatLine(nullptr, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "keep");
  EXPECT_EQ(VLog_FormatLine(&record, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(VLogFormat, SecondsChangeBetweenLines)
{
  // Alternating seconds, so that a remembered date part is never reused for the wrong second.
  EXPECT_EQ(Format(Record(VLOG_LEVEL_INF, "m", "a", 1700000000123u)), "{2023-11-14 22:13:20.123}{INF}{m} a");
  EXPECT_EQ(Format(Record(VLOG_LEVEL_INF, "m", "b", 1700000001000u)), "{2023-11-14 22:13:21.000}{INF}{m} b");
  EXPECT_EQ(Format(Record(VLOG_LEVEL_INF, "m", "c", 1700000000999u)), "{2023-11-14 22:13:20.999}{INF}{m} c");
  EXPECT_EQ(Format(Record(VLOG_LEVEL_INF, "m", "d", 951782400000u)), "{2000-02-29 00:00:00.000}{INF}{m} d");
}

TEST_F(VLogTest, FilterByGlobalLevelAndTagIdentity)
{
  EXPECT_EQ(VLog_GetGlobalLevel(), 0);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_TRC, s_Tag), 1);
  EXPECT_EQ(VLog_ShouldLog(-1, s_Tag), 0);

  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_WRN);
  EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_LEVEL_WRN);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_INF, s_Tag), 0);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_WRN, s_Tag), 1);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_INF, nullptr), 0);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_ERR, nullptr), 1);

  static char module[] = "Module";
  static char sameText[] = "Module";
  VLog_SetTagLevel(module, VLOG_LEVEL_DBG);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_DBG, module), 1);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_TRC, module), 0);
  // Another string with the same text is not the module's tag.
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_DBG, sameText), 0);
  // Setting through equal text takes the entry over, identity included.
  VLog_SetTagLevel(sameText, VLOG_LEVEL_TRC);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_TRC, sameText), 1);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_DBG, module), 0);
  // An override may also be stricter than the global level.
  VLog_SetTagLevel(s_Tag, VLOG_LEVEL_FTL);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_ERR, s_Tag), 0);
  VLog_SetTagLevel(nullptr, VLOG_LEVEL_TRC);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_INF, nullptr), 0);

  // Shutdown forgets the overrides.
  VLog_Shutdown();
  VLog_Initialize();
  EXPECT_EQ(VLog_GetGlobalLevel(), 0);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_ERR, s_Tag), 1);
}

TEST_F(VLogTest, ThirtyThirdOverrideIsIgnored)
{
  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  static char tags[33][8];
  for (int i = 0; i < 33; i++)
  {
    snprintf(tags[i], sizeof tags[i], "T%d", i);
    VLog_SetTagLevel(tags[i], VLOG_LEVEL_TRC);
  }
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_TRC, tags[i]), 1) << i;
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_TRC, tags[32]), 0);
  // A full table still takes updates of existing entries.
  VLog_SetTagLevel(tags[5], VLOG_LEVEL_ERR);
  EXPECT_EQ(VLog_ShouldLog(VLOG_LEVEL_WRN, tags[5]), 0);
}

TEST_F(VLogTest, WriteFillsTheRecordFromTheClocks)
{
  VLog_Write(VLOG_LEVEL_INF, s_Tag, "x.cpp", 1, "before");
  EXPECT_TRUE(s_Captured.empty());
  EXPECT_EQ(VLog_Initialize(), 0);
  EXPECT_EQ(VLog_Initialize(), 1);
  VLog_AddSink(&s_First);
  VLog_Write(VLOG_LEVEL_WRN, s_Tag, "src/x.cpp", 70000 + 42, "n=%d %s", 5, "ok");
  ASSERT_EQ(s_Captured.size(), 1u);
  const Captured& c = s_Captured[0];
  EXPECT_EQ(c.record.monotonicMS, 987654u);
  EXPECT_EQ(c.record.wallMS, 1700000000123u);
  EXPECT_EQ(c.record.level, VLOG_LEVEL_WRN);
  EXPECT_EQ(c.record.tag, s_Tag);
  EXPECT_EQ(c.path, "src/x.cpp");
  EXPECT_EQ(c.record.line, (uint16_t)(70000 + 42));
  EXPECT_EQ(c.message, "n=5 ok");
  EXPECT_EQ(c.record.messageLength, 6u);
}

TEST_F(VLogTest, MessagesAreCutAt1023Bytes)
{
  VLog_Initialize();
  VLog_AddSink(&s_First);
  std::string long2000(2000, 'a');
  VLog_Write(VLOG_LEVEL_INF, s_Tag, nullptr, 0, "%s", long2000.c_str());
  std::string exact(1023, 'b');
  VLog_Write(VLOG_LEVEL_INF, s_Tag, nullptr, 0, "%s", exact.c_str());
  ASSERT_EQ(s_Captured.size(), 2u);
  EXPECT_EQ(s_Captured[0].message, long2000.substr(0, 1023));
  EXPECT_EQ(s_Captured[0].record.messageLength, 1023u);
  EXPECT_EQ(s_Captured[1].message, exact);
  EXPECT_EQ(s_Captured[1].record.messageLength, 1023u);
}

TEST_F(VLogTest, FormattingErrorGivesAnEmptyMessage)
{
  VLog_Initialize();
  VLog_AddSink(&s_First);
  // A wide character the C locale cannot encode makes the formatter fail.
  static const wchar_t wide[] = {0x4E2D, 0};
  VLog_Write(VLOG_LEVEL_INF, s_Tag, nullptr, 0, "x%lsy", wide);
  ASSERT_EQ(s_Captured.size(), 1u);
  EXPECT_EQ(s_Captured[0].message, "");
  EXPECT_EQ(s_Captured[0].record.messageLength, 0u);
}

TEST_F(VLogTest, ChainKeepsOrderFiltersBySinkAndHoldsNoSinkTwice)
{
  VLog_Initialize();
  VLog_AddSink(&s_First);
  VLog_AddSink(&s_Silent);
  VLog_AddSink(&s_Second);
  VLog_AddSink(&s_First);
  VLog_AddSink(nullptr);
  EXPECT_EQ(s_First.next, &s_Silent);
  EXPECT_EQ(s_Second.next, nullptr);
  s_Second.minimumLevel = VLOG_LEVEL_ERR;
  // No filtering by the global level here: the caller asked VLog_ShouldLog.
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  VLog_Write(VLOG_LEVEL_WRN, s_Tag, nullptr, 0, "w");
  VLog_Write(VLOG_LEVEL_ERR, s_Tag, nullptr, 0, "e");
  EXPECT_EQ(s_Order, (std::vector<std::string>{"first", "first", "second"}));

  VLog_FlushAll();
  EXPECT_EQ(s_Flushes, 2);
  VLog_Shutdown();
  EXPECT_EQ(s_Flushes, 4);
  EXPECT_EQ(s_First.next, nullptr);
  EXPECT_EQ(s_Silent.next, nullptr);
  VLog_Write(VLOG_LEVEL_ERR, s_Tag, nullptr, 0, "after");
  EXPECT_EQ(s_Captured.size(), 3u);

  // A fresh start begins with an empty chain.
  VLog_Initialize();
  VLog_AddSink(&s_Second);
  VLog_Write(VLOG_LEVEL_FTL, s_Tag, nullptr, 0, "again");
  EXPECT_EQ(s_Order.back(), "second");
  EXPECT_EQ(s_Captured.size(), 4u);
}

TEST_F(VLogTest, MacrosSkipArgumentsWhenFilteredOut)
{
  VLog_Initialize();
  VLog_AddSink(&s_First);
  VLog_SetGlobalLevel(VLOG_LEVEL_INF);
  int evaluated = 0;
  VLOG_DBG(s_Tag, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(s_Captured.empty());
  VLOG_ERR(s_Tag, "Callee_Name: %i", -3);
  int line = __LINE__ - 1;
  ASSERT_EQ(s_Captured.size(), 1u);
  EXPECT_EQ(s_Captured[0].message, "Callee_Name: -3");
  EXPECT_EQ(s_Captured[0].record.level, VLOG_LEVEL_ERR);
  EXPECT_EQ(s_Captured[0].path, "tests/Libs/VLog/VLog_test.cpp");
  EXPECT_EQ(s_Captured[0].record.line, line);
  VLOG_TRC(s_Tag, "t");
  VLOG_INF(s_Tag, "i");
  VLOG_WRN(s_Tag, "w");
  VLOG_FTL(s_Tag, "f");
  ASSERT_EQ(s_Captured.size(), 4u);
  EXPECT_EQ(s_Captured[3].record.level, VLOG_LEVEL_FTL);
}

TEST_F(VLogTest, SourcePathsAreRelativeToTheTree)
{
  VLog_Initialize();
  VLog_AddSink(&s_First);
  VLOG_WRN(s_Tag, "from a test");
  // A module of the library: refusing time 0 is a warning of the clock module.
  const uint64_t zero = 0;
  EXPECT_EQ(SetSystemTimeMS(&zero), -2);
  ASSERT_EQ(s_Captured.size(), 2u);
  EXPECT_EQ(s_Captured[0].path, "tests/Libs/VLog/VLog_test.cpp");
  EXPECT_EQ(s_Captured[1].path, "Libs/SystemTime.cpp");
  // A compiler cache with a base directory names the sources from the build folder.
  const char* const named[][2] = {{"../../Libs/Services/Services.cpp", "Libs/Services/Services.cpp"},
                                  {"./tests/x_test.cpp", "tests/x_test.cpp"},
                                  {"Libs/a..b/c.cpp", "Libs/a..b/c.cpp"}};
  for (const auto& pair : named)
  {
    s_Captured.clear();
    VLog_Write(VLOG_LEVEL_WRN, s_Tag, pair[0], 1, "x");
    ASSERT_EQ(s_Captured.size(), 1u);
    EXPECT_EQ(s_Captured[0].path, pair[1]) << pair[0];
  }
}
