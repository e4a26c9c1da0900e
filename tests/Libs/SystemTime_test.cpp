/*
 * Checks how the clocks are read and set, how times and durations become text, and how broken-down
 * dates become seconds. The clock is replaced in two ways: reader functions assigned to the global
 * hooks give fixed or failing results, while a FakeClock is moved by hand and counts attempts to
 * set it. Log records pass through a capture sink into a static vector, which the fixture empties
 * before each test. The code under test keeps its flags, hooks and a text buffer in globals, so
 * tests reset what they depend on. Date conversion is compared with fixed values and with the
 * system's own timegm.
 */
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wString.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct CapturedLine
{
  int32_t level;
  std::string text;
};
std::vector<CapturedLine> s_Lines;

void CaptureWrite(VLog_Sink*, const VLog_Record* record)
{
  // The message is copied into a std::string, so the captured line doesn't depend on the record
  // after the callback returns.
  s_Lines.push_back({record->level, record->message});
}

VLog_Sink s_CaptureSink = {"capture", 0, CaptureWrite, nullptr, nullptr};

class SystemTimeTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_SystemTimeMS_IsSet = 0;
    s_Lines.clear();
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&s_CaptureSink);
  }
  void TearDown() override { VLog_Shutdown(); }
};

// Gives 123.999999 ms past the second, one nanosecond short of 124, so rounding would show up as
// 124 where truncation gives 123.
int ReadAlmostNextMS(clockid_t, struct timespec* now)
{
  now->tv_sec = 1700000000;
  now->tv_nsec = 123999999;
  return 0;
}

// Leaves the timespec untouched, so a caller can't take a valid time from it.
int ReadFails(clockid_t, struct timespec*)
{
  return -1;
}

} // namespace

TEST_F(SystemTimeTest, ClocksTruncateNanosecondsAndFillTheOutValue)
{
  g_SystemTime_ReadWallClock = ReadAlmostNextMS;
  g_SystemTime_ReadMonotonicClock = ReadAlmostNextMS;
  uint64_t out = 0;
  EXPECT_EQ(SystemTimeMS(&out), 1700000000123u);
  EXPECT_EQ(out, 1700000000123u);
  EXPECT_EQ(SystemTime(), 1700000000u);
  out = 0;
  EXPECT_EQ(SystemMonotonicMS(&out), 1700000000123u);
  EXPECT_EQ(out, 1700000000123u);
  EXPECT_EQ(SystemMonotonic(), 1700000000u);

  g_SystemTime_ReadWallClock = ReadFails;
  // out still holds 1700000000123 from the calls above, so the 0 below shows that a failed read
  // overwrites it.
  EXPECT_EQ(SystemTimeMS(&out), 0u);
  EXPECT_EQ(out, 0u);
  // The hooks are globals and would otherwise keep the failing reader after this test.
  SystemTime_RestoreClocks();
}

TEST_F(SystemTimeTest, RealClocksAreReadByDefault)
{
  SystemTime_RestoreClocks();
  uint64_t wall = SystemTimeMS();
  uint64_t expected = (uint64_t)time(nullptr) * 1000u;
  // The values are unsigned, so the smaller is subtracted from the larger; the 2 s margin covers
  // the part of a second that time() drops.
  EXPECT_LE(wall > expected ? wall - expected : expected - wall, 2000u);
  uint64_t first = SystemMonotonicMS();
  uint64_t second = SystemMonotonicMS();
  EXPECT_GT(first, 0u);
  EXPECT_GE(second, first);
}

TEST_F(SystemTimeTest, SetSystemTimeStepsOnlyFromOneSecondApart)
{
  const uint64_t now = 1700000000000u;
  struct
  {
    int64_t offset;
    int32_t want;
    uint32_t sets;
  } cases[] = {
    {0, 1, 0}, {999, 1, 0}, {-999, 1, 0}, {1000, 0, 1}, {-1000, 0, 1}, {86400000, 0, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.offset);
    FakeClock clock(now, 5000);
    g_SystemTimeMS_IsSet = 0;
    // The offset is converted to unsigned and the sum wraps, which still gives the right time:
    // -999 yields 1699999999001.
    uint64_t t = now + c.offset;
    EXPECT_EQ(SetSystemTimeMS(&t), c.want);
    EXPECT_EQ(clock.SetCount(), c.sets);
    EXPECT_EQ(clock.WallMS(), c.sets ? t : now);
    // The flag is raised even when the clock was close enough to be left alone, as in the 999 ms
    // case.
    EXPECT_EQ(g_SystemTimeMS_IsSet, 1);
  }
}

TEST_F(SystemTimeTest, SetSystemTimePassesSecondsAndMicroseconds)
{
  FakeClock clock(1000000000000u, 5000);
  uint64_t t = 1700000000123u;
  EXPECT_EQ(SetSystemTimeMS(&t), 0);
  // The 123 ms must survive the split into seconds and microseconds; if the fraction were lost,
  // this would read 1700000000000.
  EXPECT_EQ(clock.WallMS(), 1700000000123u);
  EXPECT_EQ(SystemTimeMS(), 1700000000123u);
}

TEST_F(SystemTimeTest, RefusedSettingLeavesTheFlagAlone)
{
  FakeClock clock(1000000000000u, 5000);
  clock.FailSetting(true);
  uint64_t t = 1700000000000u;
  EXPECT_EQ(SetSystemTimeMS(&t), -1);
  // The count includes refused attempts, so 1 shows that the setting was tried and the -1 came
  // from its failure.
  EXPECT_EQ(clock.SetCount(), 1u);
  EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
}

TEST_F(SystemTimeTest, UnsetRealTimeClockIsRefused)
{
  // Near the epoch as well as far from it: 0 is never a time to trust.
  for (uint64_t wall : {(uint64_t)500, (uint64_t)1700000000000})
  {
    // With the wall clock at 500, a time of 0 is less than a second away, so the tolerance alone
    // would accept it with 1; the check for zero has to win.
    FakeClock clock(wall, 5000);
    s_Lines.clear();
    uint64_t zero = 0;
    EXPECT_EQ(SetSystemTimeMS(&zero), -2);
    EXPECT_EQ(SetSystemTimeMS(nullptr), -2);
    EXPECT_EQ(clock.SetCount(), 0u);
    EXPECT_EQ(clock.WallMS(), wall);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
    ASSERT_EQ(s_Lines.size(), 2u);
    EXPECT_EQ(s_Lines[0].level, VLOG_LEVEL_WRN);
  }
}

TEST_F(SystemTimeTest, MsTimeToString)
{
  char buffer[64];
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000999u, 1, buffer, sizeof buffer), "2023-11-14 22:13:20");
  EXPECT_STREQ(ms_time_to_string("%H:%M", 1700000000999u, 1, buffer, sizeof buffer), "22:13");
  // Without a buffer the text goes into the shared g_TimeBuffer, which seconds_to_string uses too,
  // so a later call can replace it.
  const char* shared = ms_time_to_string(nullptr, 0, 1, nullptr, 0);
  EXPECT_EQ(shared, g_TimeBuffer);
  EXPECT_STREQ(shared, "1970-01-01 00:00:00");
  // Too small for the text: empty, not a cut or unterminated text.
  char small[8];
  // The default format needs 19 characters and a terminator, 20 bytes against the 8 here.
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000999u, 1, small, sizeof small), "");
  // Dates past 2038 on any target.
  EXPECT_STREQ(ms_time_to_string(nullptr, 4102444800000u, 1, buffer, sizeof buffer), "2100-01-01 00:00:00");
}

TEST_F(SystemTimeTest, MsTimeToStringUsesLocalTimeUnlessTheFlagIsExactlyOne)
{
  const char* saved = getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string previous = saved ? saved : "";
  // POSIX offsets count westwards, so XST-2 is two hours ahead of UTC: 22:13:20 becomes 00:13:20
  // on the next day.
  setenv("TZ", "XST-2", 1);
  tzset();
  char buffer[64];
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000000u, 2, buffer, sizeof buffer), "2023-11-15 00:13:20");
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000000u, 0, buffer, sizeof buffer), "2023-11-15 00:13:20");
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000000u, 1, buffer, sizeof buffer), "2023-11-14 22:13:20");
  if (saved)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(SystemTimeTest, DurationText)
{
  // Units start at the largest nonzero one and the smaller ones follow even when zero. 90061 is
  // 86400 + 3600 + 60 + 1, and the largest 32-bit value leaves 23295 s after 49710 days, which is
  // 6h 28m 15s.
  struct
  {
    uint32_t seconds;
    const char* want;
  } cases[] = {
    {0, "0s"},
    {59, "59s"},
    {60, "1m 0s"},
    {3599, "59m 59s"},
    {3600, "1h 0m 0s"},
    {86399, "23h 59m 59s"},
    {86400, "1d 0h 0m 0s"},
    {90061, "1d 1h 1m 1s"},
    {0xFFFFFFFFu, "49710d 6h 28m 15s"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(seconds_to_string(c.seconds), c.want) << c.seconds;
  EXPECT_EQ(seconds_to_string(1), g_TimeBuffer);

  wString text;
  ASSERT_EQ(wString_Initialize(&text, 4), 0);
  wString_Put(&text, "up ");
  EXPECT_EQ(time_PrintFromSeconds(&text, 90061), 0);
  EXPECT_EQ(time_PrintFromSeconds(&text, 59), 0);
  // Each call appends at the end without a separator, so 59s directly follows the first duration.
  EXPECT_EQ(std::string(text.data, text.length), "up 1d 1h 1m 1s59s");
  wString_Dispose(&text);
  EXPECT_EQ(time_PrintFromSeconds(nullptr, 1), -1);
}

namespace
{

// Takes calendar years and months from 1 and shifts them to the tm convention without normalizing:
// month 13 becomes tm_mon 12, which the carry test relies on.
struct tm Broken(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Takes the tm by value because timegm normalizes its argument in place, which would alter the
// caller's case.
int64_t Reference(struct tm t)
{
  return (int64_t)timegm(&t);
}

} // namespace

TEST_F(SystemTimeTest, TimegmFixedPoints)
{
  struct
  {
    struct tm time;
    int64_t want;
  } cases[] = {
    {Broken(1970, 1, 1), 0},
    {Broken(2038, 1, 19, 3, 14, 7), 2147483647},
    {Broken(2038, 1, 19, 3, 14, 8), 2147483648},
    {Broken(1901, 12, 13, 20, 45, 52), -2147483648LL},
    {Broken(2000, 2, 29, 12), 951825600},
    {Broken(2023, 11, 14, 22, 13, 20), 1700000000},
    {Broken(2100, 3, 1), 4107542400},
    {Broken(2106, 2, 7, 6, 28, 16), 4294967296},
    {Broken(9999, 12, 31, 23, 59, 59), 253402300799},
  };
  for (const auto& c : cases)
    EXPECT_EQ(my_timegm(&c.time), c.want) << c.want;
}

TEST_F(SystemTimeTest, TimegmMatchesTheSystemAcrossCenturies)
{
  if (sizeof(time_t) < 8)
    GTEST_SKIP() << "the reference timegm has a 32-bit time_t here";
  // Every day from 1900 to 2410, at a time of day that walks through the hours and minutes,
  // covers all leap-day rules (1900 and 2100 no, 2000 and 2400 yes) and the 2038 boundary.
  int checked = 0;
  for (int64_t day = -25567; day <= 160000; day++)
  {
    // Day 1 gives 86400 + 7919, or 02:11:59 on 2 January 1970. For negative days the remainder is
    // negative too, so day -1 lands on 30 December 1969 at 21:48:01.
    time_t seconds = (time_t)(day * 86400 + (day * 7919) % 86400);
    struct tm t = {};
    ASSERT_NE(gmtime_r(&seconds, &t), nullptr);
    ASSERT_EQ(my_timegm(&t), (int64_t)seconds) << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday;
    checked++;
  }
  // The loop makes 25567 + 160000 + 1 = 185568 passes, so this fails if the range is cut down
  // noticeably.
  EXPECT_GT(checked, 185000);
}

TEST_F(SystemTimeTest, TimegmCarriesOutOfRangeFields)
{
  struct tm cases[] = {
    Broken(2023, 13, 1),           // month 12 is January of the next year
    Broken(2023, 0, 15),           // month -1 is December of the year before
    Broken(2024, 3, 0),            // day 0 is the last of February, a leap day here
    Broken(2023, 3, 0),            // and 28 February in a common year
    Broken(2023, 1, 400),          // days run on into the next year
    Broken(2023, 6, 1, 25, 61, 61), // hours, minutes and seconds past their range
    Broken(2023, 6, 1, -1, -1, -1),
    Broken(2040, -30, 1),
    Broken(2400, 2, 30),
  };
  for (const auto& c : cases)
    EXPECT_EQ(my_timegm(&c), Reference(c)) << c.tm_year << " " << c.tm_mon << " " << c.tm_mday;
}

TEST_F(SystemTimeTest, AWallClockSteppedBackIsReturnedAndFlagged)
{
  FakeClock clock(1700000000000u, 5000u);
  g_SystemTimeMS_WentBackwards = 0;
  EXPECT_EQ(SystemTimeMS(), 1700000000000u);
  clock.AdvanceMS(10);
  EXPECT_EQ(SystemTimeMS(), 1700000000010u);
  EXPECT_EQ(SystemTimeMS(), 1700000000010u); // the same time again is not backwards
  EXPECT_EQ(g_SystemTimeMS_WentBackwards, 0);

  // Stepped back (by hand, or by the cloud's time): the new, smaller value, and the warning flag.
  clock.SetWallMS(1699999990000u);
  EXPECT_EQ(SystemTimeMS(), 1699999990000u);
  EXPECT_EQ(g_SystemTimeMS_WentBackwards, 1);
  // The flag stays until its reader clears it, and is raised afresh only by a new step back.
  clock.AdvanceMS(5);
  SystemTimeMS();
  EXPECT_EQ(g_SystemTimeMS_WentBackwards, 1);
  g_SystemTimeMS_WentBackwards = 0;
  // The reading is compared with the previous one, not with the highest seen: 1699999990005 is
  // still below the earlier 1700000000010, yet the flag stays clear.
  SystemTimeMS();
  EXPECT_EQ(g_SystemTimeMS_WentBackwards, 0);
  // A minute ahead is beyond the one-second tolerance, so the clock really is stepped, and a step
  // forward must not raise the flag.
  const uint64_t forward = 1699999990005u + 60000u;
  EXPECT_EQ(SetSystemTimeMS(&forward), 0);
  SystemTimeMS();
  EXPECT_EQ(g_SystemTimeMS_WentBackwards, 0);
}
