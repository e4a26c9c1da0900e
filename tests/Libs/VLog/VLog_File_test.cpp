#include "Libs/VLog/VLog.h"

#include "FakeClock.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// How the log names this file: relative to the tree, however the build named it.
const char kThisFile[] = "tests/Libs/VLog/VLog_File_test.cpp";

const char s_Tag[] = "main";
const uint64_t s_Start = 1000000;

class FileSinkTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    VLog_Shutdown();
    VLog_Initialize();
  }
  void TearDown() override
  {
    VLog_Shutdown();
    // Closes the file of this test before its directory goes.
    VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
    VLog_Shutdown();
    TempDirTest::TearDown();
  }

  bool Exists(const std::string& name) const { return fs::exists(PathOf(name)); }
  uintmax_t SizeOf(const std::string& name) const { return fs::file_size(PathOf(name)); }
  void MakeFileOfSize(const std::string& name, size_t size) const { WriteFileText(name, std::string(size, 'x')); }
  std::string Line(const char* level, const std::string& message) const
  {
    return "{2023-11-14 22:13:20.123}{" + std::string(level) + "}{main} " + message + "\n";
  }
  // A V_cur.log that cannot be opened even by root.
  void BlockCurrentFile() const { ASSERT_TRUE(fs::create_directory(PathOf("V_cur.log"))); }
  void UnblockCurrentFile() const { ASSERT_TRUE(fs::remove(PathOf("V_cur.log"))); }
  std::string Notice(uint32_t bytes) const
  {
    return "--- VLog: ~" + std::to_string(bytes) + " bytes of buffered log lines lost here ---\n";
  }

  // The same text from two call sites in turn, so that the lines are no run of repeats.
  static void Alternating(uint32_t i, const std::string& message)
  {
    if (i % 2 == 0)
      VLOG_INF(s_Tag, "%s", message.c_str());
    else
      VLOG_INF(s_Tag, "%s", message.c_str());
  }

  FakeClock m_Clock{1700000000123u, s_Start};
};

} // namespace

TEST_F(FileSinkTest, InformationWaitsThirtySecondsErrorsGoThrough)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_DBG(s_Tag, "below the sink's level");
  VLOG_INF(s_Tag, "Rebooting...");
  EXPECT_EQ(ReadFileText("V_cur.log"), "");
  VLog_Sink_File_Work(s_Start + 29999);
  EXPECT_EQ(ReadFileText("V_cur.log"), "");
  VLog_Sink_File_Work(s_Start + 30000);
  EXPECT_EQ(ReadFileText("V_cur.log"), Line("INF", "Rebooting..."));

  VLOG_INF(s_Tag, "second");
  VLOG_ERR(s_Tag, "failed");
  int line = __LINE__ - 1;
  EXPECT_EQ(ReadFileText("V_cur.log"), Line("INF", "Rebooting...") + Line("INF", "second") +
                                         "{2023-11-14 22:13:20.123}{ERR}{main} failed (" + std::string(kThisFile) + ":" +
                                         std::to_string(line) + ")\n");
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 0u);
}

TEST_F(FileSinkTest, ALineThirtySecondsAfterTheOldestFlushesAll)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_INF(s_Tag, "a");
  m_Clock.SetMonotonicMS(s_Start + 29999);
  VLOG_WRN(s_Tag, "b");
  int line = __LINE__ - 1;
  EXPECT_EQ(ReadFileText("V_cur.log"), "");
  m_Clock.SetMonotonicMS(s_Start + 30000);
  VLOG_INF(s_Tag, "c");
  EXPECT_EQ(ReadFileText("V_cur.log"), Line("INF", "a") + Line("WRN", "b (" + std::string(kThisFile) + ":" + std::to_string(line) + ")") +
                                         Line("INF", "c"));
  // Work measures from the oldest unwritten line, and an emptied buffer waits for a new one.
  VLog_Sink_File_Work(s_Start + 90000);
  VLOG_INF(s_Tag, "d");
  VLog_Sink_File_Work(s_Start + 30000 + 29999);
  EXPECT_EQ(ReadFileText("V_cur.log").find("} d"), std::string::npos);
  VLog_Sink_File_Work(s_Start + 60000);
  EXPECT_NE(ReadFileText("V_cur.log").find("} d\n"), std::string::npos);
}

TEST_F(FileSinkTest, FlushAllAndAFullBufferWriteTheLines)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_INF(s_Tag, "x");
  VLog_FlushAll();
  EXPECT_EQ(ReadFileText("V_cur.log"), Line("INF", "x"));

  std::string expected = Line("INF", "x");
  std::string message(100, 'm');
  for (uint32_t i = 0; i < 100; i++)
  {
    Alternating(i, message);
    expected += Line("INF", message);
  }
  // 100 lines of 137 bytes overflow the 8 KiB buffer once.
  std::string onDisk = ReadFileText("V_cur.log");
  EXPECT_GT(onDisk.size(), 4096u);
  EXPECT_EQ(onDisk, expected.substr(0, onDisk.size()));
  VLog_FlushAll();
  EXPECT_EQ(ReadFileText("V_cur.log"), expected);
}

TEST_F(FileSinkTest, RawTextsKeepTheirLineFeedAndLongOnesAreCut)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLog_Record raw = {s_Start, 0, VLOG_LEVEL_INF, nullptr, nullptr, 0, "already ended\n", 0};
  g_VLog_Sink_File.write(&g_VLog_Sink_File, &raw);
  std::string huge(9000, 'h');
  VLog_Record big = {s_Start, 0, VLOG_LEVEL_INF, nullptr, nullptr, 0, huge.c_str(), 0};
  g_VLog_Sink_File.write(&g_VLog_Sink_File, &big);
  VLog_Record shorter = {s_Start, 0, VLOG_LEVEL_INF, nullptr, nullptr, 0, "abcdef", 3};
  g_VLog_Sink_File.write(&g_VLog_Sink_File, &shorter);
  VLog_FlushAll();
  EXPECT_EQ(ReadFileText("V_cur.log"), "already ended\n" + std::string(8191, 'h') + "\nabc\n");
}

TEST_F(FileSinkTest, AFullFileAtStartIsRotatedBeforeTheFirstLine)
{
  MakeFileOfSize("V_cur.log", 1048576);
  MakeFileOfSize("V_prev.log", 10);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_INF(s_Tag, "fresh");
  VLog_FlushAll();
  EXPECT_EQ(SizeOf("V_prev.log"), 1048576u);
  EXPECT_EQ(ReadFileText("V_cur.log"), Line("INF", "fresh"));
}

TEST_F(FileSinkTest, TheWriteThatReachesOneMebibyteRotates)
{
  MakeFileOfSize("V_cur.log", 1048576 - 10);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_ERR(s_Tag, "crossing");
  EXPECT_FALSE(Exists("V_cur.log"));
  ASSERT_TRUE(Exists("V_prev.log"));
  std::string previous = ReadFileText("V_prev.log");
  EXPECT_EQ(previous.substr(1048576 - 10, 45), "{2023-11-14 22:13:20.123}{ERR}{main} crossing");
  VLOG_ERR(s_Tag, "next");
  EXPECT_EQ(ReadFileText("V_cur.log").substr(0, 41), "{2023-11-14 22:13:20.123}{ERR}{main} next");
}

TEST_F(FileSinkTest, RotationThatCannotRenameKeepsGrowingThenTruncatesAtTwoMebibytes)
{
  // A directory with something in it can neither be renamed over nor removed.
  ASSERT_TRUE(fs::create_directory(PathOf("V_prev.log")));
  WriteFileText("V_prev.log/keep", "k");
  MakeFileOfSize("V_cur.log", 1048576);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_ERR(s_Tag, "still here");
  int line = __LINE__ - 1;
  std::string grown = ReadFileText("V_cur.log");
  EXPECT_EQ(grown.size(), 1048576u + Line("ERR", "still here (" + std::string(kThisFile) + ":" + std::to_string(line) + ")").size());
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 0u);

  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  MakeFileOfSize("V_cur.log", 2097152);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLOG_INF(s_Tag, "after truncation");
  VLog_FlushAll();
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 2097152u);
  EXPECT_EQ(ReadFileText("V_cur.log"), Notice(2097152) + Line("INF", "after truncation"));
  EXPECT_EQ(ReadFileText("V_prev.log/keep"), "k");
}

TEST_F(FileSinkTest, UnopenableFileLosesAFullBufferAndSaysSoLater)
{
  BlockCurrentFile();
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  std::string message(100, 'm');
  const uint32_t lineSize = (uint32_t)Line("INF", message).size();
  const uint32_t perBuffer = 8192 / lineSize;
  for (uint32_t i = 0; i < perBuffer; i++)
    Alternating(i, message);
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 0u);
  VLOG_INF(s_Tag, "%s", message.c_str());
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), perBuffer * lineSize);

  // Work keeps the line, retries no sooner than 30 s later, and then finds the file writable.
  VLog_Sink_File_Work(s_Start + 40000);
  UnblockCurrentFile();
  VLog_Sink_File_Work(s_Start + 40000 + 29999);
  EXPECT_FALSE(Exists("V_cur.log"));
  VLog_Sink_File_Work(s_Start + 40000 + 30000);
  EXPECT_EQ(ReadFileText("V_cur.log"), Notice(perBuffer * lineSize) + Line("INF", message));
  // Reported once only.
  VLOG_ERR(s_Tag, "later");
  EXPECT_EQ(ReadFileText("V_cur.log").find("--- VLog", 10), std::string::npos);
}

TEST_F(FileSinkTest, FailedWriteCountsTheLinesAndTheNoticeIsRepeated)
{
  BlockCurrentFile();
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  std::string message(100, 'm');
  const uint32_t lineSize = (uint32_t)Line("INF", message).size();
  for (uint32_t i = 0; i <= 8192 / lineSize; i++)
    Alternating(i, message);
  const uint32_t lostWhileBlocked = VLog_Sink_File_DroppedCount();
  ASSERT_GT(lostWhileBlocked, 0u);

  // A device that takes no bytes: opening works, writing fails.
  UnblockCurrentFile();
  ASSERT_EQ(symlink("/dev/full", PathOf("V_cur.log").c_str()), 0);
  VLog_FlushAll();
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), lostWhileBlocked + lineSize);

  ASSERT_TRUE(fs::remove(PathOf("V_cur.log")));
  VLOG_INF(s_Tag, "back");
  VLog_FlushAll();
  // The notice written to the full device was lost with the lines, so it covers both.
  EXPECT_EQ(ReadFileText("V_cur.log"), Notice(lostWhileBlocked + lineSize) + Line("INF", "back"));
}

// How often a text occurs in another.
static size_t Occurrences(const std::string& text, const std::string& what)
{
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    count++;
  return count;
}

// The counts of the "... repeated N times" lines, added up.
static uint64_t RepeatedTotal(const std::string& text)
{
  uint64_t total = 0;
  const std::string mark = "} ... repeated ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
    total += strtoull(text.c_str() + at + mark.size(), nullptr, 10);
  return total;
}

TEST_F(FileSinkTest, AMinuteLongFloodOfOneLineLeavesTheLinesBeforeItInTheFiles)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  for (uint32_t i = 0; i < 200; i++)
    Alternating(i, "before the flood " + std::to_string(i));
  VLOG_ERR(s_Tag, "last line before the flood");

  // What a peer sending random bytes makes of the link: about 1000 header failures a second, each
  // with other values, so a minute of them is some 6 MB of lines.
  const uint32_t flood = 60000;
  for (uint32_t i = 0; i < flood; i++)
  {
    m_Clock.AdvanceMS(1);
    VLOG_ERR(s_Tag, "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X", (unsigned)(i * 7919u & 0xFFFF),
             (unsigned)(i * 104729u & 0xFFFF));
    VLog_Sink_File_Work(m_Clock.MonotonicMS());
  }
  VLOG_INF(s_Tag, "after the flood");
  VLog_FlushAll();

  EXPECT_FALSE(Exists("V_prev.log"));
  std::string log = ReadFileText("V_cur.log");
  EXPECT_LT(log.size(), 64u * 1024u);
  for (uint32_t i = 0; i < 200; i++)
    EXPECT_NE(log.find("} before the flood " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(log.find("} last line before the flood ("), std::string::npos);
  // The flood's first lines in full, then its count every 30 s and at its end: no line is unaccounted.
  const size_t full = Occurrences(log, "DataLink Header CRC Failed!");
  EXPECT_EQ(full, 10u);
  EXPECT_EQ(Occurrences(log, "} ... repeated "), 2u);
  EXPECT_EQ(full + RepeatedTotal(log), flood);
  EXPECT_NE(log.find("{ERR}{main} ... repeated "), std::string::npos);
  EXPECT_LT(log.rfind("... repeated "), log.find("} after the flood\n"));
}

TEST_F(FileSinkTest, RepeatsAreCountedOnlyWhenTheyFollowEachOtherClosely)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  // The very same line: one in full and a count, written once another line comes.
  for (int i = 0; i < 5; i++)
    VLOG_WRN(s_Tag, "same");
  VLOG_INF(s_Tag, "other");
  // The same call site more than 10 s apart: every line in full.
  for (int i = 0; i < 3; i++)
  {
    m_Clock.AdvanceMS(10000);
    VLOG_INF(s_Tag, "slow");
  }
  // A run that stops is counted by the main loop's work once 10 s pass without it.
  for (int i = 0; i < 4; i++)
    VLOG_INF(s_Tag, "burst");
  VLog_Sink_File_Work(m_Clock.MonotonicMS() + 9999);
  VLog_FlushAll();
  std::string log = ReadFileText("V_cur.log");
  EXPECT_EQ(Occurrences(log, "} same ("), 1u);
  EXPECT_NE(log.find("{WRN}{main} ... repeated 4 times\n"), std::string::npos) << log;
  EXPECT_LT(log.find("... repeated 4 times"), log.find("} other"));
  EXPECT_EQ(Occurrences(log, "} slow\n"), 3u);
  EXPECT_EQ(Occurrences(log, "} burst\n"), 1u);
  EXPECT_NE(log.find("{INF}{main} ... repeated 3 times\n"), std::string::npos) << log;

  // Work writes a stopped run's count without a flush of all sinks.
  for (int i = 0; i < 3; i++)
    VLOG_INF(s_Tag, "again");
  VLog_Sink_File_Work(m_Clock.MonotonicMS() + 10000);
  VLog_Sink_File_Work(m_Clock.MonotonicMS() + 40000);
  EXPECT_NE(ReadFileText("V_cur.log").find("} ... repeated 2 times\n"), std::string::npos);
}

// A full disk: the sink says so once on standard output, with the system's reason, not on every
// flush.
TEST_F(FileSinkTest, AFullDiskIsSaidOnceOnStandardOutput)
{
  ASSERT_EQ(symlink("/dev/full", PathOf("V_cur.log").c_str()), 0);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; i++)
    VLOG_ERR(s_Tag, "lost %i", i);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Occurrences(said, "VLog: dropping log lines"), 1u) << said;
  EXPECT_NE(said.find("V_cur.log: No space left on device"), std::string::npos) << said;
}
