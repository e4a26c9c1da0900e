#include "Libs/VLog/VLog.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// How the log names this file: relative to the tree, however the build named it.
const char kThisFile[] = "tests/Libs/VLog/VLog_Stdout_test.cpp";

const char s_Tag[] = "main";

class StdoutSinkTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    VLog_Shutdown();
    VLog_Initialize();
  }
  void TearDown() override { VLog_Shutdown(); }

  std::string Emit(const VLog_Record& record)
  {
    testing::internal::CaptureStdout();
    g_VLog_Sink_Stdout.write(&g_VLog_Sink_Stdout, &record);
    return testing::internal::GetCapturedStdout();
  }

  FakeClock m_Clock{1700000000123u, 5000u};
};

} // namespace

TEST_F(StdoutSinkTest, LinesEndInCarriageReturnLineFeed)
{
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_INF);
  testing::internal::CaptureStdout();
  VLOG_DBG(s_Tag, "not shown");
  VLOG_INF(s_Tag, "Rebooting...");
  VLOG_WRN(s_Tag, "careful");
  int line = __LINE__ - 1;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "{2023-11-14 22:13:20.123}{INF}{main} Rebooting...\r\n"
                 "{2023-11-14 22:13:20.123}{WRN}{main} careful (" + std::string(kThisFile) + ":" +
                   std::to_string(line) + ")\r\n");
}

TEST_F(StdoutSinkTest, RawTextsGetALineEndOnlyWhenTheyLackOne)
{
  struct
  {
    const char* text;
    const char* want;
  } cases[] = {
    {"ready\r\n", "ready\r\n"},
    {"ready", "ready\r\n"},
    {"ready\n", "ready\n\r\n"},
    {"\n", "\n\r\n"},
    {"", "\r\n"},
  };
  for (const auto& c : cases)
  {
    VLog_Record raw = {0, 0, VLOG_LEVEL_INF, nullptr, nullptr, 0, c.text, (uint16_t)strlen(c.text)};
    EXPECT_EQ(Emit(raw), c.want) << c.text;
  }
}

TEST_F(StdoutSinkTest, FormattedLinesAreCutAt1151Characters)
{
  std::string tag(1200, 't');
  VLog_Record record = {0, 1700000000123u, VLOG_LEVEL_INF, tag.c_str(), nullptr, 0, "m", 1};
  std::string out = Emit(record);
  ASSERT_EQ(out.size(), 1151u + 2u);
  EXPECT_EQ(out.substr(0, 31), "{2023-11-14 22:13:20.123}{INF}{");
  EXPECT_EQ(out.substr(1151), "\r\n");
}
