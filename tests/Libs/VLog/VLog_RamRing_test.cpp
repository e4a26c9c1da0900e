/*
 * Logs lines into the RAM ring sink and reads them back by dumping the ring into a small target
 * sink that records what it is handed. The target collects into one global vector, which the
 * fixture empties before each test and each dump. Expected texts come either from formatting the
 * same record with VLog_FormatLine or from literals, and both depend on the fake wall clock.
 */
#include "Libs/VLog/VLog.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Replayed
{
  VLog_Record record;
  std::string text;
};
std::vector<Replayed> s_Replayed;

void ReplayWrite(VLog_Sink*, const VLog_Record* record)
{
  // The text is copied by messageLength, since the record only points at it. A record with length
  // 0 would replay as an empty text here.
  s_Replayed.push_back({*record, std::string(record->message, record->messageLength)});
}

VLog_Sink s_Target = {"target", 0, ReplayWrite, nullptr, nullptr};
VLog_Sink s_NoWrite = {"nowrite", 0, nullptr, nullptr, nullptr};

const char s_Tag[] = "Ring";

class RamRingTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    VLog_Shutdown();
    VLog_Initialize();
    // Level 0 lets all six levels the tests write into the ring, and initializing also empties it
    // of the previous test's lines.
    VLog_Sink_RamRing_Initialize(0);
    s_Replayed.clear();
  }
  void TearDown() override { VLog_Shutdown(); }

  // Returns a copy, so an earlier result stays usable after the next dump clears the vector.
  std::vector<Replayed> Dump(int32_t minimumLevel)
  {
    s_Replayed.clear();
    VLog_Sink_RamRing_Dump(&s_Target, minimumLevel);
    return s_Replayed;
  }

  FakeClock m_Clock{1700000000123u, 5000u};
};

} // namespace

TEST_F(RamRingTest, KeepsTheNewestWholeLinesAndCountsTheEvicted)
{
  // About 70 KiB of numbered lines of varying length, so that frames wrap round the ring's end.
  std::vector<std::string> lines;
  uint32_t total = 0;
  // 70 KiB is 71680 bytes, more than the 65536 the ring may hold, so some lines must be evicted.
  while (total < 70 * 1024)
  {
    int i = (int)lines.size();
    std::string message = "line " + std::to_string(i) + " " + std::string((size_t)(i * 37 % 150), 'x');
    VLog_Write(i % 6, s_Tag, "ring.cpp", 1, "%s", message.c_str());
    // Wall time, path and line number must match the clock and the VLog_Write call above, or the
    // expected text differs from the stored one.
    VLog_Record record = {0, 1700000000123u, i % 6, s_Tag, "ring.cpp", 1, message.c_str(), 0};
    char formatted[1152];
    int32_t n = VLog_FormatLine(&record, formatted, sizeof formatted);
    lines.push_back(std::string(formatted, (size_t)n));
    // Each line is charged 3 bytes beyond its text, here and in the sum over the dumped lines.
    total += (uint32_t)n + 3;
  }
  uint32_t count = VLog_Sink_RamRing_Count();
  ASSERT_GT(count, 0u);
  ASSERT_LT(count, lines.size());
  EXPECT_EQ(VLog_Sink_RamRing_DroppedCount(), lines.size() - count);

  std::vector<Replayed> dumped = Dump(0);
  ASSERT_EQ(dumped.size(), count);
  uint32_t used = 0;
  for (uint32_t k = 0; k < count; k++)
  {
    const Replayed& r = dumped[k];
    const size_t index = lines.size() - count + k;
    EXPECT_EQ(r.text, lines[index]) << k;
    EXPECT_EQ(r.record.level, (int32_t)(index % 6));
    EXPECT_EQ(r.record.tag, nullptr);
    EXPECT_EQ(r.record.sourcePath, nullptr);
    EXPECT_EQ(r.record.wallMS, 0u);
    EXPECT_EQ(r.record.monotonicMS, 0u);
    used += (uint32_t)r.text.size() + 3;
  }
  EXPECT_LE(used, 65536u);
  // The oldest line evicted was needed to make room: one more would not have fitted.
  EXPECT_GT(used + lines[lines.size() - count - 1].size() + 3, 65536u);

  // Dumping changes nothing, and the level filter applies to the frames' levels.
  std::vector<Replayed> errors = Dump(VLOG_LEVEL_ERR);
  for (const Replayed& r : errors)
    EXPECT_GE(r.record.level, VLOG_LEVEL_ERR);
  EXPECT_EQ(errors.size(), (size_t)std::count_if(dumped.begin(), dumped.end(), [](const Replayed& r) {
              return r.record.level >= VLOG_LEVEL_ERR;
            }));
  EXPECT_EQ(VLog_Sink_RamRing_Count(), count);
}

TEST_F(RamRingTest, RawRecordsAreStoredFormattedAndLongLinesCut)
{
  VLog_Record raw = {0, 1700000000123u, VLOG_LEVEL_INF, nullptr, nullptr, 0, "as is", 5};
  g_VLog_Sink_RamRing.write(&g_VLog_Sink_RamRing, &raw);
  std::string path(600, 'p');
  std::string message(1000, 'm');
  VLog_Write(VLOG_LEVEL_WRN, s_Tag, path.c_str(), 9, "%s", message.c_str());
  std::vector<Replayed> dumped = Dump(0);
  ASSERT_EQ(dumped.size(), 2u);
  EXPECT_EQ(dumped[0].text, "{2023-11-14 22:13:20.123}{INF}{-} as is");
  // Uncut, the line would be 37 bytes of prefix, 1000 of message and 605 of source place, 1642 in
  // all.
  EXPECT_EQ(dumped[1].text.size(), 1151u);
  EXPECT_EQ(dumped[1].text.substr(0, 37), "{2023-11-14 22:13:20.123}{WRN}{Ring} ");
}

TEST_F(RamRingTest, SinkLevelAndInitializeClear)
{
  VLog_Write(VLOG_LEVEL_INF, s_Tag, nullptr, 0, "one");
  EXPECT_EQ(VLog_Sink_RamRing_Count(), 1u);
  VLog_Sink_RamRing_Initialize(VLOG_LEVEL_WRN);
  EXPECT_EQ(VLog_Sink_RamRing_Count(), 0u);
  EXPECT_EQ(VLog_Sink_RamRing_DroppedCount(), 0u);
  EXPECT_TRUE(Dump(0).empty());
  VLog_Write(VLOG_LEVEL_INF, s_Tag, nullptr, 0, "filtered");
  VLog_Write(VLOG_LEVEL_WRN, s_Tag, nullptr, 0, "kept");
  ASSERT_EQ(VLog_Sink_RamRing_Count(), 1u);
  EXPECT_EQ(Dump(0)[0].text, "{2023-11-14 22:13:20.123}{WRN}{Ring} kept");
  // Targets that cannot take anything are left alone.
  VLog_Sink_RamRing_Dump(nullptr, 0);
  VLog_Sink_RamRing_Dump(&s_NoWrite, 0);
}

TEST_F(RamRingTest, DumpIntoTheStandardOutputSink)
{
  VLog_Write(VLOG_LEVEL_ERR, s_Tag, "f.cpp", 3, "boom");
  testing::internal::CaptureStdout();
  VLog_Sink_RamRing_Dump(&g_VLog_Sink_Stdout, 0);
  // The dumped text already carries its prefix, so standard output adds only the line ending and
  // no second prefix.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{2023-11-14 22:13:20.123}{ERR}{Ring} boom (f.cpp:3)\r\n");
}
