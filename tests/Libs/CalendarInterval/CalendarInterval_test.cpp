// Calendar intervals under the controller's CET rule (2024: summer time from 31 March 02:00 to
// 27 October 03:00, a leap year). Expected instants are written in UTC so that each case states
// the local offset it expects instead of repeating the local-time arithmetic.
#include "Libs/CalendarInterval/CalendarInterval.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace
{

constexpr uint64_t s_Hour = 3600000;
constexpr uint64_t s_Never = std::numeric_limits<uint64_t>::max();

// "YYYY-MM-DD HH:MM:SS[.mmm]" in UTC to epoch ms.
uint64_t UTC(const char* text)
{
  struct tm fields = {};
  const char* rest = strptime(text, "%Y-%m-%d %H:%M:%S", &fields);
  EXPECT_NE(rest, nullptr) << text;
  // EXPECT records a failure without leaving the function, and ASSERT cannot be used in one that
  // returns a value, so the null pointer has to be caught before it is dereferenced.
  if (rest == nullptr)
    return 0;
  uint64_t ms = 0;
  // The digits are read as a whole number of milliseconds, so a fraction needs three of them:
  // ".500" adds 500, but ".5" would add 5.
  if (*rest == '.')
    ms = strtoull(rest + 1, nullptr, 10);
  // timegm takes the fields as UTC whatever TZ says; mktime would apply the zone under test and
  // shift the expected values with it.
  return (uint64_t)timegm(&fields) * 1000 + ms;
}

// Local date, time and weekday for failure messages and for the Monday check in the walk.
// Milliseconds are dropped, so two times within one second print alike.
std::string LocalClock(uint64_t ms)
{
  time_t seconds = (time_t)(ms / 1000);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a", &local);
  return text;
}

// googletest builds a new fixture for each TEST_F, so the zone object exists before the test body
// starts and goes after it ends. Tests for another zone stay outside this fixture.
class CalendarIntervalTest : public ::testing::Test
{
protected:
  ScopedTZ m_Zone{s_CET};
};

// One row for the align and step tests: apply interval to time and expect want, both in epoch
// milliseconds. The text in what tells the rows of a loop apart when one fails.
struct TimeCase
{
  const char* what;
  CalendarInterval interval;
  uint64_t time;
  uint64_t want;
};

const CalendarInterval s_Daily = {CalendarInterval_Kind_Daily, 0};
const CalendarInterval s_Weekly = {CalendarInterval_Kind_Weekly, 0};
const CalendarInterval s_Monthly = {CalendarInterval_Kind_Monthly, 0};
const CalendarInterval s_Yearly = {CalendarInterval_Kind_Yearly, 0};

} // namespace

// Parse gives 0 for an integer, a known word or a missing member, -3 for a string it does not know
// and -4 for other JSON types. Both failures must leave kind Fixed and interval 0; the first is
// logged as an error, the second at debug level.
TEST_F(CalendarIntervalTest, ParsesTheIntervalMemberOfADefinition)
{
  FilesLogCapture_Install();
  struct
  {
    // A whole object, since jansson by default refuses a bare scalar as a document. It also lets
    // "{}" hand the parser the null pointer of an absent key, which counts as fixed 0, unlike an
    // explicit JSON null.
    const char* document;
    int32_t rc;
    int32_t kind;
    uint64_t interval;
    int32_t logLevel; // -1: nothing logged
    const char* logText;
  } cases[] = {
    {"{\"interval\": 900000}", 0, CalendarInterval_Kind_Fixed, 900000, -1, nullptr},
    {"{\"interval\": 0}", 0, CalendarInterval_Kind_Fixed, 0, -1, nullptr},
    {"{}", 0, CalendarInterval_Kind_Fixed, 0, -1, nullptr},
    // Taken as unsigned without a range check; the definitions refuse what they cannot use.
    {"{\"interval\": -1}", 0, CalendarInterval_Kind_Fixed, s_Never, -1, nullptr},
    {"{\"interval\": \"daily\"}", 0, CalendarInterval_Kind_Daily, 0, -1, nullptr},
    {"{\"interval\": \"weekly\"}", 0, CalendarInterval_Kind_Weekly, 0, -1, nullptr},
    {"{\"interval\": \"monthly\"}", 0, CalendarInterval_Kind_Monthly, 0, -1, nullptr},
    {"{\"interval\": \"yearly\"}", 0, CalendarInterval_Kind_Yearly, 0, -1, nullptr},
    {"{\"interval\": \"Daily\"}", -3, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_ERR,
     "CalendarInterval_Parse: Unknown interval string 'Daily'"},
    // "fixed" is a kind's name, not a period: a fixed period is given by its length.
    {"{\"interval\": \"fixed\"}", -3, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_ERR,
     "CalendarInterval_Parse: Unknown interval string 'fixed'"},
    {"{\"interval\": \"\"}", -3, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_ERR,
     "CalendarInterval_Parse: Unknown interval string ''"},
    {"{\"interval\": 1.5}", -4, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_DBG,
     "CalendarInterval_Parse: Interval must be integer or string"},
    {"{\"interval\": true}", -4, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_DBG, "Interval must be"},
    {"{\"interval\": null}", -4, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_DBG, "Interval must be"},
    {"{\"interval\": {}}", -4, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_DBG, "Interval must be"},
    {"{\"interval\": [\"daily\"]}", -4, CalendarInterval_Kind_Fixed, 0, VLOG_LEVEL_DBG,
     "Interval must be"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.document);
    FilesLoggedLines().clear();
    json_t* document = json_loads(c.document, 0, nullptr);
    // Has to stop here: json_object_get on a null document returns null as well, so a mistyped row
    // would look like a missing member.
    ASSERT_NE(document, nullptr);
    // Stale values from an earlier definition must not survive any outcome.
    int32_t kind = 99;
    uint64_t interval = 12345;
    EXPECT_EQ(CalendarInterval_Parse(json_object_get(document, "interval"), &kind, &interval), c.rc);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(interval, c.interval);
    if (c.logLevel < 0)
      EXPECT_TRUE(FilesLoggedLines().empty());
    else
    {
      EXPECT_TRUE(FilesLogged(c.logLevel, c.logText));
      ASSERT_FALSE(FilesLoggedLines().empty());
      EXPECT_EQ(FilesLoggedLines()[0].tag, "CalendarInterval");
    }
    // json_object_get lends its result without a new reference, so this release frees the interval
    // value too and has to follow the Parse call.
    json_decref(document);
  }
  FilesLogCapture_Uninstall();
}

// Both output pointers are checked before either is written: with one missing, the other keeps its
// 7, whereas the failures in the previous test overwrite both.
TEST_F(CalendarIntervalTest, ParseWithoutAnOutputWritesNothing)
{
  json_t* value = json_string("daily");
  int32_t kind = 7;
  uint64_t interval = 7;
  EXPECT_EQ(CalendarInterval_Parse(value, nullptr, &interval), -1);
  EXPECT_EQ(interval, 7u);
  EXPECT_EQ(CalendarInterval_Parse(value, &kind, nullptr), -1);
  EXPECT_EQ(kind, 7);
  json_decref(value);
}

TEST_F(CalendarIntervalTest, NamesEachKind)
{
  struct
  {
    int32_t kind;
    const char* name;
  } cases[] = {{-1, "unknown"}, {0, "fixed"},  {1, "daily"},   {2, "weekly"},
               {3, "monthly"},  {4, "yearly"}, {5, "unknown"}, {7, "unknown"}};
  for (const auto& c : cases)
    EXPECT_STREQ(CalendarInterval_TypeName(c.kind), c.name) << c.kind;
}

// AlignStart goes to the latest period start at or before the time. The offset must be that of the
// start: 27 October 12:00 UTC is 13:00 winter time, but that day's midnight was in summer time,
// hence 22:00 UTC on the 26th and not 23:00. Weeks begin on Monday, so Sunday 12 May 23:00 local
// goes back to 6 May 00:00, which is 22:00 UTC on the 5th.
TEST_F(CalendarIntervalTest, AlignsATimeToTheStartOfItsPeriod)
{
  const TimeCase cases[] = {
    {"fixed hour", {0, s_Hour}, UTC("2024-05-06 10:20:30.500"), UTC("2024-05-06 10:00:00")},
    {"fixed on its boundary", {0, 900000}, UTC("2024-05-06 10:15:00"), UTC("2024-05-06 10:15:00")},
    // Fixed periods count from the epoch, so a fixed day starts at UTC midnight, not local.
    {"fixed day is UTC", {0, 24 * s_Hour}, UTC("2024-05-06 23:30:00"), UTC("2024-05-06 00:00:00")},
    {"fixed 0 keeps the time", {0, 0}, UTC("2024-05-06 10:20:30.500"), UTC("2024-05-06 10:20:30.500")},
    {"unknown kind keeps the time", {9, s_Hour}, UTC("2024-05-06 10:20:30.500"),
     UTC("2024-05-06 10:20:30.500")},

    {"daily summer, local 00:30", s_Daily, UTC("2024-05-06 22:30:00"), UTC("2024-05-06 22:00:00")},
    {"daily winter midnight is its own start", s_Daily, UTC("2024-01-15 23:00:00"),
     UTC("2024-01-15 23:00:00")},
    {"daily a millisecond before midnight", s_Daily, UTC("2024-01-15 22:59:59.999"),
     UTC("2024-01-14 23:00:00")},
    {"daily spring day starts in winter time", s_Daily, UTC("2024-03-31 12:00:00"),
     UTC("2024-03-30 23:00:00")},
    {"daily autumn day starts in summer time", s_Daily, UTC("2024-10-27 12:00:00"),
     UTC("2024-10-26 22:00:00")},
    {"daily, the repeated hour of autumn", s_Daily, UTC("2024-10-27 01:30:00"),
     UTC("2024-10-26 22:00:00")},

    {"weekly Sunday 23:00 local", s_Weekly, UTC("2024-05-12 21:00:00"), UTC("2024-05-05 22:00:00")},
    {"weekly Monday 00:00 local", s_Weekly, UTC("2024-05-05 22:00:00"), UTC("2024-05-05 22:00:00")},
    {"weekly into the previous month", s_Weekly, UTC("2024-05-01 08:00:00"),
     UTC("2024-04-28 22:00:00")},
    {"weekly into the previous year", s_Weekly, UTC("2026-01-01 12:00:00"),
     UTC("2025-12-28 23:00:00")},
    {"weekly spring Sunday, week began in winter time", s_Weekly, UTC("2024-03-31 12:00:00"),
     UTC("2024-03-24 23:00:00")},

    {"monthly leap day", s_Monthly, UTC("2024-02-29 12:00:00"), UTC("2024-01-31 23:00:00")},
    {"monthly April starts in summer time", s_Monthly, UTC("2024-04-15 12:00:00"),
     UTC("2024-03-31 22:00:00")},
    {"monthly local 1st before UTC has turned", s_Monthly, UTC("2024-03-31 22:30:00"),
     UTC("2024-03-31 22:00:00")},

    {"yearly summer", s_Yearly, UTC("2024-07-01 12:00:00"), UTC("2023-12-31 23:00:00")},
    {"yearly first instant", s_Yearly, UTC("2023-12-31 23:00:00"), UTC("2023-12-31 23:00:00")},
    {"yearly last instant", s_Yearly, UTC("2023-12-31 22:59:59.999"), UTC("2022-12-31 23:00:00")},

    // The first local day began an hour before the epoch, which no unsigned time can name.
    {"daily at the epoch", s_Daily, 0, 0},
    {"yearly at the epoch", s_Yearly, 1500, 0},
    // Beyond what the clock can break down the time is its own start.
    {"daily far beyond the clock", s_Daily, s_Never, s_Never},
  };
  for (const TimeCase& c : cases)
  {
    uint64_t got = CalendarInterval_AlignStart(c.interval, c.time);
    EXPECT_EQ(got, c.want) << c.what << ": got " << LocalClock(got) << ", want " << LocalClock(c.want);
  }
}

// For calendar kinds the result is the first period start strictly after the time. For the others
// it is an addition that stops at the largest value: 10:07 plus 15 minutes gives 10:22, so a
// caller who wants the grid aligns first. A month step has to leave from day 1, as 31 January plus
// one month would be 31 February, which mktime normalises to 2 March 2024.
TEST_F(CalendarIntervalTest, StepsToTheNextPeriodStart)
{
  const TimeCase cases[] = {
    {"fixed adds without aligning", {0, 900000}, UTC("2024-05-06 10:07:00"), UTC("2024-05-06 10:22:00")},
    {"unknown kind adds its interval", {7, 5}, 1000, 1005},
    // A wrapped negative interval must not step a walk back to the past.
    {"fixed huge saturates", {0, s_Never}, 1000, s_Never},
    {"fixed at the end of time", {0, 1}, s_Never, s_Never},

    {"daily spring day is 23 h", s_Daily, UTC("2024-03-30 23:00:00"), UTC("2024-03-31 22:00:00")},
    {"daily autumn day is 25 h", s_Daily, UTC("2024-10-26 22:00:00"), UTC("2024-10-27 23:00:00")},
    {"daily from midday", s_Daily, UTC("2024-05-06 10:00:00"), UTC("2024-05-06 22:00:00")},
    {"daily from the last day of February", s_Daily, UTC("2023-02-28 10:00:00"),
     UTC("2023-02-28 23:00:00")},

    {"weekly from a Wednesday keeps the weekday", s_Weekly, UTC("2024-05-08 08:00:00"),
     UTC("2024-05-14 22:00:00")},
    {"weekly across spring is 167 h", s_Weekly, UTC("2024-03-24 23:00:00"), UTC("2024-03-31 22:00:00")},
    {"weekly across autumn is 169 h", s_Weekly, UTC("2024-10-20 22:00:00"), UTC("2024-10-27 23:00:00")},
    {"weekly across the year end", s_Weekly, UTC("2025-12-28 23:00:00"), UTC("2026-01-04 23:00:00")},

    {"monthly 15 December to 1 January", s_Monthly, UTC("2024-12-15 12:00:00"),
     UTC("2024-12-31 23:00:00")},
    {"monthly 31 January to 1 February", s_Monthly, UTC("2024-01-31 12:00:00"),
     UTC("2024-01-31 23:00:00")},
    {"monthly leap day to 1 March", s_Monthly, UTC("2024-02-29 12:00:00"), UTC("2024-02-29 23:00:00")},
    {"monthly 28 February 2023 to 1 March", s_Monthly, UTC("2023-02-28 12:00:00"),
     UTC("2023-02-28 23:00:00")},
    {"monthly March into summer time", s_Monthly, UTC("2024-02-29 23:00:00"), UTC("2024-03-31 22:00:00")},
    {"monthly October into winter time", s_Monthly, UTC("2024-09-30 22:00:00"),
     UTC("2024-10-31 23:00:00")},

    {"yearly from June", s_Yearly, UTC("2024-06-01 00:00:00"), UTC("2024-12-31 23:00:00")},
    {"yearly from local New Year's Eve 23:30", s_Yearly, UTC("2024-12-31 22:30:00"),
     UTC("2024-12-31 23:00:00")},
    {"yearly from local New Year 00:30, UTC still last year", s_Yearly, UTC("2024-12-31 23:30:00"),
     UTC("2025-12-31 23:00:00")},

    {"daily far beyond the clock", s_Daily, s_Never, s_Never},
    {"monthly far beyond the clock", s_Monthly, s_Never - 1, s_Never},
  };
  for (const TimeCase& c : cases)
  {
    uint64_t got = CalendarInterval_NextBoundary(c.interval, c.time);
    EXPECT_EQ(got, c.want) << c.what << ": got " << LocalClock(got) << ", want " << LocalClock(c.want);
  }
}

// The callers' walk: [AlignStart(t), NextBoundary(AlignStart(t))) holds t, and the period before a
// boundary b starts at AlignStart(b - 1). A leap year of every kind, each start a local midnight.
TEST_F(CalendarIntervalTest, AWalkOverALeapYearTilesItWithLocalMidnights)
{
  // March is one hour short and October one hour long, while over the whole year both changes
  // cancel, so the yearly row expects none.
  struct
  {
    CalendarInterval interval;
    int periods;
    int shortPeriods; // one hour short (spring), lengths in hours otherwise whole days
    int longPeriods;  // one hour long (autumn)
  } cases[] = {
    {s_Daily, 366, 1, 1},
    {s_Monthly, 12, 1, 1},
    {s_Yearly, 1, 0, 0},
  };
  const uint64_t yearStart = UTC("2023-12-31 23:00:00");
  const uint64_t yearEnd = UTC("2024-12-31 23:00:00");
  for (const auto& c : cases)
  {
    SCOPED_TRACE(CalendarInterval_TypeName(c.interval.kind));
    int periods = 0, shortPeriods = 0, longPeriods = 0;
    // Five hours into 1 January lies inside the first day, month and year alike, so each kind has
    // to align back to the same instant.
    uint64_t start = CalendarInterval_AlignStart(c.interval, yearStart + 5 * s_Hour);
    ASSERT_EQ(start, yearStart);
    // 400 is above the 366 days of the longest walk, so the cap ends a walk whose steps are too
    // small without cutting a correct one.
    while (start < yearEnd && periods < 400)
    {
      uint64_t next = CalendarInterval_NextBoundary(c.interval, start);
      ASSERT_GT(next, start);
      // The last millisecond still belongs to the period that began at start, while next already
      // belongs to the following one, so periods neither overlap nor leave a gap.
      EXPECT_EQ(CalendarInterval_AlignStart(c.interval, next - 1), start) << LocalClock(next);
      EXPECT_EQ(CalendarInterval_AlignStart(c.interval, next), next) << LocalClock(next);
      time_t seconds = (time_t)(next / 1000);
      struct tm local = {};
      localtime_r(&seconds, &local);
      EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0) << LocalClock(next);
      // Whole days drop out and the clock change remains: a 23-hour day leaves 23 hours, March is
      // 30 days and 23 hours long and leaves 23 too, and a 25-hour day leaves 1.
      uint64_t remainder = (next - start) % (24 * s_Hour);
      shortPeriods += remainder == 23 * s_Hour;
      longPeriods += remainder == s_Hour;
      EXPECT_TRUE(remainder == 0 || remainder == s_Hour || remainder == 23 * s_Hour) << LocalClock(next);
      start = next;
      periods++;
    }
    // Landing exactly on the end shows that the last period did not run past it; the loop
    // condition alone would accept an overshoot.
    EXPECT_EQ(start, yearEnd);
    EXPECT_EQ(periods, c.periods);
    EXPECT_EQ(shortPeriods, c.shortPeriods);
    EXPECT_EQ(longPeriods, c.longPeriods);
  }

  // Weeks: every Monday of 2024 (the year began on a Monday) until the first of 2025.
  int weeks = 0;
  // Weeks need their own loop since 366 days are not a whole number of them. The end is Monday 30
  // December 00:00 local, 364 days after the start, which makes 52 steps.
  for (uint64_t start = yearStart; start < UTC("2024-12-29 23:00:00"); weeks++)
  {
    uint64_t next = CalendarInterval_NextBoundary(s_Weekly, start);
    EXPECT_EQ(CalendarInterval_AlignStart(s_Weekly, next - 1), start) << LocalClock(next);
    // Skips the 11 characters of "YYYY-MM-DD " and leaves clock and weekday.
    EXPECT_EQ(LocalClock(next).substr(11), "00:00:00 Mon");
    start = next;
  }
  EXPECT_EQ(weeks, 52);
}

// Outside CET the same calls follow the zone in TZ, not a built-in offset.
TEST(CalendarIntervalZoneTest, FollowsTheProcessTimeZone)
{
  {
    // The block ends this zone before the next one is set up. The same instant gave 22:00 UTC in
    // the CET daily row.
    ScopedTZ zone("UTC0");
    EXPECT_EQ(CalendarInterval_AlignStart(s_Daily, UTC("2024-05-06 22:30:00")), UTC("2024-05-06 00:00:00"));
    EXPECT_EQ(CalendarInterval_AlignStart(s_Daily, 0), 0u);
  }
  {
    // New York: summer time from 10 March 2024 02:00 local.
    ScopedTZ zone("EST5EDT,M3.2.0,M11.1.0");
    // Midnight in New York is 05:00 UTC in winter and 04:00 UTC in summer, so 10 March lasts 23
    // hours.
    EXPECT_EQ(CalendarInterval_NextBoundary(s_Daily, UTC("2024-03-10 05:00:00")), UTC("2024-03-11 04:00:00"));
    // 03:00 UTC on 1 April is still 23:00 on 31 March there, so the month is March, and its start
    // lies in winter time.
    EXPECT_EQ(CalendarInterval_AlignStart(s_Monthly, UTC("2024-04-01 03:00:00")), UTC("2024-03-01 05:00:00"));
  }
}
