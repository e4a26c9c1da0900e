/*
 * Checks that a millisecond epoch yields matching UTC and local texts, that parsing, field setting
 * and calendar steps lead back to the right epoch, and that my_strftime and my_strptime keep to
 * their formats and bounds. The shared fixture fixes TZ, raises the time-zone flag that
 * DateTimeMS_SetEpoch depends on, and routes the module's log lines into a buffer that Logged
 * searches. Many cases are table rows run in a loop, with expected epochs computed by timegm so
 * that they do not depend on TZ. A test that needs another zone calls UseTZ before converting, and
 * TearDown puts the process state back.
 */
#include "Libs/DateTimeMS.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// POSIX signs count westwards, so CET-1 is UTC+1 and CEST-2 is UTC+2. Summer time runs from the
// last Sunday of March at 02:00 to the last Sunday of October at 03:00. The rule is spelled out in
// full, so no zone database is needed.
const char s_CET[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// Owns a copy of the message, so it stays readable after the sink callback has returned.
struct LoggedLine
{
  int32_t level;
  std::string message;
};
// Grows until cleared. Tests clear it before a call whose log line matters, so that an earlier
// line cannot satisfy the check.
std::vector<LoggedLine> s_Lines;

void _CaptureWrite(VLog_Sink*, const VLog_Record* record)
{
  // Other modules log through the same sinks and are filtered out here. The null check must come
  // first because strcmp needs a real string.
  if (record->tag != nullptr && strcmp(record->tag, "DateTimeMS") == 0)
    s_Lines.push_back({record->level, record->message});
}

// Registered at trace level because the tests also look for debug lines. Static storage keeps the
// address handed to VLog_AddSink valid for the whole run.
VLog_Sink s_CaptureSink = {"capture", VLOG_LEVEL_TRC, _CaptureWrite, nullptr, nullptr};

// Level and full text must both match exactly, so rewording a message in the module makes these
// checks fail.
bool Logged(int32_t level, const std::string& message)
{
  for (const LoggedLine& line : s_Lines)
    if (line.level == level && line.message == message)
      return true;
  return false;
}

// Sets TZ for the test and puts the process's own back afterwards; the time-zone flag is raised as
// the core would after its first pass.
class DateTimeMSTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The value is copied into m_SavedTZ because setenv may invalidate the pointer that getenv
    // returned. m_HadTZ keeps an unset TZ apart from an empty one.
    const char* tz = getenv("TZ");
    m_HadTZ = tz != nullptr;
    if (m_HadTZ)
      m_SavedTZ = tz;
    UseTZ("UTC");
    DateTimeMS_SetTimezoneApplied(1);
    s_Lines.clear();
    VLog_Initialize();
    VLog_AddSink(&s_CaptureSink);
  }
  void TearDown() override
  {
    VLog_Shutdown();
    DateTimeMS_SetTimezoneApplied(0);
    // NowReadsTheWallClockSeam replaces the clock hook and does not put it back itself. TearDown
    // also runs after a failed ASSERT, so the fake clock cannot leak into later tests.
    SystemTime_RestoreClocks();
    if (m_HadTZ)
      setenv("TZ", m_SavedTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseTZ(const char* tz)
  {
    // The 1 overwrites an existing value. Without tzset, localtime_r may go on using the previous
    // zone.
    setenv("TZ", tz, 1);
    tzset();
  }

  bool m_HadTZ = false;
  std::string m_SavedTZ;
};

// Takes the full year and a month counted from 1. 2024-01-05 becomes tm_year 124 and tm_mon 0, and
// the round trip through timegm adds tm_wday 5 and tm_yday 4.
struct tm UTCFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  time_t seconds = timegm(&t); // fills the day of week and of year
  gmtime_r(&seconds, &t);
  return t;
}

// Only meant for dates from 1970 on: an earlier one gives negative seconds, which would wrap in
// the unsigned result.
uint64_t UTCMS(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
  struct tm t = UTCFields(year, month, day, hour, minute, second);
  return (uint64_t)timegm(&t) * 1000;
}

} // namespace

// While the flag is down, whatever ends in DateTimeMS_SetEpoch has to fail, and each layer reports
// its own code while logging the one it received.
TEST_F(DateTimeMSTest, RefusesToBeSetUntilTheTimeZoneIsApplied)
{
  DateTimeMS_SetTimezoneApplied(0);
  DateTimeMS record;
  // The filler makes a stray write visible: a refused call must leave the record identical byte
  // for byte.
  memset(&record, 0xAB, sizeof record);
  DateTimeMS before = record;
  EXPECT_EQ(DateTimeMS_SetEpoch(&record, 0), -1);
  EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
  EXPECT_TRUE(Logged(VLOG_LEVEL_DBG, "DateTimeMS_SetEpoch: Timezone not set yet"));
  EXPECT_EQ(DateTimeMS_Now(&record), -1);
  EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
  DateTimeMS valid;
  // Parse works without the flag, so it can supply a valid record for the Add functions to refuse.
  ASSERT_EQ(DateTimeMS_Parse(&valid, "2024-01-05 10:00:00", 1), 0);
  EXPECT_EQ(DateTimeMS_AddSeconds(&valid, 1), -1);
  EXPECT_EQ(DateTimeMS_AddDays(&valid, 1), -1);
  EXPECT_EQ(DateTimeMS_AddMonths(&valid, 1), -1);
  EXPECT_EQ(valid.epochMS, UTCMS(2024, 1, 5, 10));
  EXPECT_EQ(DateTimeMS_Clear(&record), -1);

  struct tm fields = UTCFields(2024, 1, 5);
  s_Lines.clear();
  EXPECT_EQ(DateTimeMS_SetTM(&record, &fields, 1), -1);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -1"));
  s_Lines.clear();
  // SetEpoch gives -1, SetTM passes on its own -1, and ParseCustom turns that into -2, since its
  // -1 stands for text that does not match the format.
  EXPECT_EQ(DateTimeMS_ParseCustom(&record, "2024-01-05", 1, "%Y-%m-%d"), -2);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: -1"));
  // The old content shows that a failed format empties the buffer rather than leaving a stale date
  // in it.
  char text[32] = "stale";
  EXPECT_EQ(DateTimeMS_FormatLocalDate(0, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
  // The fixed-form parse does not wait for the zone.
  EXPECT_EQ(DateTimeMS_Parse(&record, "2024-01-05 10:00:00", 1), 0);

  DateTimeMS_SetTimezoneApplied(1);
  ASSERT_EQ(DateTimeMS_SetEpoch(&record, 0), 0);
  // Only the Text fields carry milliseconds; the Time fields stop at the second.
  EXPECT_STREQ(record.utcText, "1970-01-01 00:00:00.000");
  EXPECT_STREQ(record.utcDate, "1970-01-01");
  EXPECT_STREQ(record.utcTime, "00:00:00");
  EXPECT_STREQ(record.localText, "1970-01-01 00:00:00.000");
  EXPECT_EQ(record.epochMS, 0u);
}

TEST_F(DateTimeMSTest, EpochTextsInUTCAndInTheControllersDefaultZone)
{
  // 1700000000123 ms leaves .123 after the whole seconds, and CET moves 22:13:20 to 23:13:20. In
  // July the shift is two hours, so 12:00 UTC reads 14:00. The 1999 row changes day, month and
  // year between the two texts.
  struct
  {
    const char* tz;
    uint64_t ms;
    const char* utcText;
    const char* localText;
    int localIsDST;
  } cases[] = {
    {"UTC", 1700000000123ull, "2023-11-14 22:13:20.123", "2023-11-14 22:13:20.123", 0},
    {s_CET, 1700000000123ull, "2023-11-14 22:13:20.123", "2023-11-14 23:13:20.123", 0},
    {s_CET, UTCMS(2024, 7, 1, 12) + 5, "2024-07-01 12:00:00.005", "2024-07-01 14:00:00.005", 1},
    // The spring change: 01:59:59 CET is followed by 03:00:00 CEST.
    {s_CET, UTCMS(2024, 3, 31, 0, 59, 59), "2024-03-31 00:59:59.000", "2024-03-31 01:59:59.000", 0},
    {s_CET, UTCMS(2024, 3, 31, 1), "2024-03-31 01:00:00.000", "2024-03-31 03:00:00.000", 1},
    {s_CET, UTCMS(1999, 12, 31, 23, 30), "1999-12-31 23:30:00.000", "2000-01-01 00:30:00.000", 0},
    {"UTC", UTCMS(2100, 2, 28, 23, 59, 59) + 999, "2100-02-28 23:59:59.999", "2100-02-28 23:59:59.999", 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.tz) + " " + c.utcText);
    UseTZ(c.tz);
    DateTimeMS record;
    ASSERT_EQ(DateTimeMS_SetEpoch(&record, c.ms), 0);
    EXPECT_EQ(record.epochMS, c.ms);
    EXPECT_STREQ(record.utcText, c.utcText);
    EXPECT_STREQ(record.localText, c.localText);
    // In "2023-11-14 22:13:20.123" the first 10 characters are the date, and the 8 from index 11
    // are the time without its milliseconds.
    EXPECT_EQ(std::string(record.utcDate), std::string(c.utcText, 10));
    EXPECT_EQ(std::string(record.utcTime), std::string(c.utcText + 11, 8));
    EXPECT_EQ(std::string(record.localDate), std::string(c.localText, 10));
    EXPECT_EQ(std::string(record.localTime), std::string(c.localText + 11, 8));
    EXPECT_EQ(record.localTM.tm_isdst, c.localIsDST);
    EXPECT_EQ(record.utcTM.tm_isdst, 0);
  }
  DateTimeMS record;
  // 253402300799999 is the last millisecond of year 9999, so this is the first one past four-digit
  // years. The code differs from the -1 for a missing time zone.
  EXPECT_EQ(DateTimeMS_SetEpoch(&record, 253402300800000ull), -2); // year 10000
}

TEST_F(DateTimeMSTest, NowReadsTheWallClockSeam)
{
  // A lambda without captures converts to a plain function pointer. 456789000 ns must come out as
  // 456 ms: the rest is cut off, not rounded up to 457.
  g_SystemTime_ReadWallClock = [](clockid_t, struct timespec* now) {
    now->tv_sec = 1700000000;
    now->tv_nsec = 456789000;
    return 0;
  };
  DateTimeMS record;
  ASSERT_EQ(DateTimeMS_Now(&record), 0);
  EXPECT_EQ(record.epochMS, 1700000000456ull);
  EXPECT_STREQ(record.utcText, "2023-11-14 22:13:20.456");
}

TEST_F(DateTimeMSTest, FixedFormParse)
{
  // The accepted texts are 19, 16, 10 or 8 characters long; the rows of other lengths give -1.
  // Malformed content gives -2 with date and time, -3 for a date and -4 for a time. -7 is before
  // the epoch, and -6 is a local year past 9999: the last UTC second of 9999 is already
  // 10000-01-01 00:59:59 in CET. Days roll over, so 30 February 2024 becomes 1 March.
  struct
  {
    const char* tz;
    const char* text;
    uint8_t utc;
    int32_t rc;
    const char* utcText;
    const char* localText;
  } cases[] = {
    {s_CET, "2024-02-30 10:00:00", 0, 0, "2024-03-01 09:00:00", "2024-03-01 10:00:00"},
    {"UTC", "2024-02-30 10:00:00", 0, 0, "2024-03-01 10:00:00", "2024-03-01 10:00:00"},
    {s_CET, "2024-07-01 10:00:00", 1, 0, "2024-07-01 10:00:00", "2024-07-01 12:00:00"},
    {s_CET, "2024-07-01 10:00", 0, 0, "2024-07-01 08:00:00", "2024-07-01 10:00:00"},
    {s_CET, "2024-01-05", 0, 0, "2024-01-04 23:00:00", "2024-01-05 00:00:00"},
    {"UTC", "12:34:56", 1, 0, "1970-01-01 12:34:56", "1970-01-01 12:34:56"},
    {s_CET, "01:00:00", 0, 0, "1970-01-01 00:00:00", "1970-01-01 01:00:00"},
    {"UTC", "9999-12-31 23:59:59", 1, 0, "9999-12-31 23:59:59", "9999-12-31 23:59:59"},
    // Local 1970-01-01 00:30 in CET is before the epoch: refused, not wrapped.
    {s_CET, "00:30:00", 0, -7, "", ""},
    {"UTC", "1969-12-31 23:59:59", 1, -7, "", ""},
    {s_CET, "9999-12-31 23:59:59", 1, -6, "", ""},
    {s_CET, "2024-02-01T10:00", 0, -2, "", ""},
    {s_CET, "2024-02-01 10:00:xx", 0, -2, "", ""},
    {s_CET, "2024-01-xx", 0, -3, "", ""},
    {s_CET, "2024--1-05", 0, -3, "", ""}, // a sign would wrap in sscanf
    {s_CET, "ab:cd:ef", 0, -4, "", ""},
    {s_CET, "10:00", 0, -1, "", ""},
    {s_CET, "", 0, -1, "", ""},
    {s_CET, "2024-01-05 10:00:00.000", 0, -1, "", ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.tz) + " '" + c.text + "' utc " + std::to_string(c.utc));
    UseTZ(c.tz);
    DateTimeMS record;
    // Unlike SetEpoch, a failed Parse does write to the record: texts and epoch must end up empty
    // and zero, not as filler.
    memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(DateTimeMS_Parse(&record, c.text, c.utc), c.rc);
    EXPECT_STREQ(record.utcText, c.utcText);
    EXPECT_STREQ(record.localText, c.localText);
    if (c.rc == 0)
    {
      // The C library reads the expected UTC text back, which gives an epoch to compare with that
      // owes nothing to the parser under test.
      struct tm fields = {};
      ASSERT_NE(strptime(c.utcText, "%Y-%m-%d %H:%M:%S", &fields), nullptr);
      EXPECT_EQ(record.epochMS, (uint64_t)timegm(&fields) * 1000);
      EXPECT_EQ(std::string(record.localDate) + " " + record.localTime, c.localText);
    }
    else
      EXPECT_EQ(record.epochMS, 0u);
  }
  DateTimeMS record;
  EXPECT_EQ(DateTimeMS_Parse(&record, nullptr, 0), -1);

  UseTZ(s_CET);
  // Starting from 1 shows that the failing calls below do not write to the output.
  uint64_t epoch = 1;
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(nullptr, &epoch), -1);
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("2024-01-05", nullptr), -1);
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("00:30:00", &epoch), -7);
  EXPECT_EQ(epoch, 1u);
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("2024-01-05 01:00", &epoch), 0);
  // 01:00 in CET is midnight UTC on the same day.
  EXPECT_EQ(epoch, UTCMS(2024, 1, 5));
}

TEST_F(DateTimeMSTest, CustomFormatParseFillsUnsetFieldsWithTheirStart)
{
  // A format that asks for more than the text holds fails, as with "%Y-%m-%d %H" on a bare date,
  // whereas fields the format never mentions are filled in. The utc column decides whether the
  // text is read as UTC or in the row's zone.
  struct
  {
    const char* tz;
    const char* text;
    const char* format;
    uint8_t utc;
    int32_t rc;
    const char* utcText;
  } cases[] = {
    {"UTC", "2024-06-01T12:00:00", "%Y-%m-%dT%H:%M:%S", 1, 0, "2024-06-01 12:00:00.000"},
    {s_CET, "2024-06-01T12:00:00", "%Y-%m-%dT%H:%M:%S", 0, 0, "2024-06-01 10:00:00.000"},
    // Without seconds the time is on the minute, not one second before it.
    {"UTC", "2024-06-01 12:30", "%Y-%m-%d %H:%M", 1, 0, "2024-06-01 12:30:00.000"},
    // Without a day the month's first; without a date 1970-01-01, never 1899.
    {"UTC", "2024-06", "%Y-%m", 1, 0, "2024-06-01 00:00:00.000"},
    {"UTC", "10:30", "%H:%M", 1, 0, "1970-01-01 10:30:00.000"},
    {s_CET, "Fri, 05 Jan 2024 10:00:00", "%a, %d %b %Y %H:%M:%S", 0, 0, "2024-01-05 09:00:00.000"},
    {"UTC", "2024-06-01", "%Y/%m/%d", 1, -1, ""},
    {"UTC", "2024-06-01", "%Y-%m-%d %H", 1, -1, ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.tz) + " '" + c.text + "' as '" + c.format + "'");
    UseTZ(c.tz);
    DateTimeMS record = {};
    ASSERT_EQ(DateTimeMS_ParseCustom(&record, c.text, c.utc, c.format), c.rc);
    if (c.rc == 0)
    {
      EXPECT_STREQ(record.utcText, c.utcText);
    }
  }
}

// ParseCustom goes through SetTM, which clamps to 0 and still returns success. Parse refuses the
// same local time with -7, so the two are not interchangeable near the epoch.
TEST_F(DateTimeMSTest, NonPositiveEpochFromFieldsIsClampedWithAWarning)
{
  UseTZ(s_CET);
  DateTimeMS record = {};
  // 00:30 local on 1970-01-01 is 1969-12-31 23:30 UTC.
  ASSERT_EQ(DateTimeMS_ParseCustom(&record, "00:30", 0, "%H:%M"), 0);
  EXPECT_EQ(record.epochMS, 0u);
  EXPECT_TRUE(Logged(VLOG_LEVEL_WRN, "SetTM: Non-positive epoch (-1800), clamping to 0"));

  struct tm fields = UTCFields(2024, 1, 1);
  fields.tm_mday = 32; // normalised to 1 February
  ASSERT_EQ(DateTimeMS_SetTM(&record, &fields, 1), 0);
  EXPECT_STREQ(record.utcText, "2024-02-01 00:00:00.000");
  fields.tm_year = 8100; // year 10000
  s_Lines.clear();
  // SetEpoch's -2 shows up only in the log; the caller sees -1, and the record keeps the February
  // date from the call before.
  EXPECT_EQ(DateTimeMS_SetTM(&record, &fields, 1), -1);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: -2"));
  EXPECT_STREQ(record.utcText, "2024-02-01 00:00:00.000");
}

TEST_F(DateTimeMSTest, SetAndNewReplaceOnlyTheGivenFields)
{
  UseTZ(s_CET);
  DateTimeMS record;
  // The last argument chooses how the fields are read: 0 as local time, 1 as UTC.
  ASSERT_EQ(DateTimeMS_New(&record, 2024, 1, 31, 12, 0, 0, 0), 0);
  EXPECT_STREQ(record.localText, "2024-01-31 12:00:00.000");
  // Only the month changes: 31 February is 2 March.
  ASSERT_EQ(DateTimeMS_Set(&record, -1, 2, -1, -1, -1, -1, 0), 0);
  // Day 31 is kept, and February 2024 has 29 days, so the two surplus days run into March.
  EXPECT_STREQ(record.localText, "2024-03-02 12:00:00.000");
  // With the UTC flag the fields left at -1 come from the record's UTC side. 2 March stays, and
  // the new time is already 3 March in CET.
  ASSERT_EQ(DateTimeMS_Set(&record, -1, -1, -1, 23, 59, 59, 1), 0);
  EXPECT_STREQ(record.utcText, "2024-03-02 23:59:59.000");
  EXPECT_STREQ(record.localText, "2024-03-03 00:59:59.000");
  // Fields given as -1 stay 0: day 0 of March is the last of February.
  ASSERT_EQ(DateTimeMS_New(&record, 2024, 3, -1, -1, -1, -1, 1), 0);
  EXPECT_STREQ(record.utcText, "2024-02-29 00:00:00.000");
}

TEST_F(DateTimeMSTest, DayAndMonthStepsKeepTheLocalClockAcrossDaylightSaving)
{
  // A day step moves the calendar date, not 24 hours. 30 March 12:00 CET is 11:00 UTC and 31 March
  // 12:00 CEST is 10:00 UTC, hence 23 hours; the October change gives 25.
  struct
  {
    const char* tz;
    const char* start; // local
    int32_t days;
    const char* want;  // local
    int64_t hours;     // elapsed
  } cases[] = {
    {s_CET, "2024-03-30 12:00:00", 1, "2024-03-31 12:00:00", 23},
    {s_CET, "2024-03-31 12:00:00", -1, "2024-03-30 12:00:00", -23},
    {s_CET, "2024-10-26 12:00:00", 1, "2024-10-27 12:00:00", 25},
    {s_CET, "2024-03-25 08:00:00", 14, "2024-04-08 08:00:00", 14 * 24 - 1},
    {s_CET, "2024-02-28 08:00:00", 2, "2024-03-01 08:00:00", 48},
    {"UTC", "2024-03-30 12:00:00", 1, "2024-03-31 12:00:00", 24},
    {s_CET, "2024-03-30 12:00:00", 0, "2024-03-30 12:00:00", 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.tz) + " " + c.start + " + " + std::to_string(c.days));
    UseTZ(c.tz);
    DateTimeMS record;
    ASSERT_EQ(DateTimeMS_Parse(&record, c.start, 0), 0);
    ASSERT_EQ(DateTimeMS_AddSeconds(&record, 0), 0); // texts with milliseconds
    // Broken-down fields hold whole seconds only, so the 250 ms reveal whether AddDays carries the
    // fraction across.
    ASSERT_EQ(DateTimeMS_SetEpoch(&record, record.epochMS + 250), 0);
    DateTimeMS start = record;
    ASSERT_EQ(DateTimeMS_AddDays(&record, c.days), 0);
    EXPECT_EQ(std::string(record.localText), std::string(c.want) + ".250");
    // Diff is the second record minus the first, so a step back gives a negative value.
    EXPECT_EQ(DateTimeMS_Diff(&start, &record), c.hours * 3600000);
  }

  UseTZ(s_CET);
  // The month moves first and the day then overflows: 31 January plus one month is 31 February,
  // which is 2 March in 2024 but 3 March in 2023. Fourteen months back from March 2024 crosses two
  // year boundaries to January 2023.
  struct
  {
    const char* start;
    int32_t months;
    const char* want;
  } months[] = {
    {"2024-01-31 10:00:00", 1, "2024-03-02 10:00:00.000"}, {"2023-01-31 10:00:00", 1, "2023-03-03 10:00:00.000"},
    {"2024-01-31 10:00:00", 0, "2024-01-31 10:00:00.000"}, {"2024-03-31 10:00:00", -1, "2024-03-02 10:00:00.000"},
    {"2024-02-15 10:00:00", 12, "2025-02-15 10:00:00.000"}, {"2024-03-15 10:00:00", -14, "2023-01-15 10:00:00.000"},
    {"2024-02-25 10:00:00", 1, "2024-03-25 10:00:00.000"}, // across the spring change
  };
  for (const auto& c : months)
  {
    SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.months) + " months");
    DateTimeMS record;
    ASSERT_EQ(DateTimeMS_Parse(&record, c.start, 0), 0);
    ASSERT_EQ(DateTimeMS_AddMonths(&record, c.months), 0);
    EXPECT_STREQ(record.localText, c.want);
  }

  DateTimeMS record;
  // 01:00 CET on 2 January is exactly 86400 s after the epoch, so two days back would be -86400 s.
  ASSERT_EQ(DateTimeMS_Parse(&record, "1970-01-02 01:00:00", 0), 0);
  DateTimeMS before = record;
  EXPECT_EQ(DateTimeMS_AddDays(&record, -2), -2); // would fall before the epoch
  EXPECT_EQ(DateTimeMS_AddMonths(&record, -1), -2);
  EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
}

TEST_F(DateTimeMSTest, SecondMinuteAndHourSteps)
{
  DateTimeMS record;
  ASSERT_EQ(DateTimeMS_SetEpoch(&record, 1500), 0);
  // 1500 + 59000 = 60500 ms, one minute and a half second. The steps below carry that .500 through
  // the hour and the day.
  ASSERT_EQ(DateTimeMS_AddSeconds(&record, 59), 0);
  EXPECT_STREQ(record.utcText, "1970-01-01 00:01:00.500");
  ASSERT_EQ(DateTimeMS_AddMinutes(&record, 59), 0);
  ASSERT_EQ(DateTimeMS_AddHours(&record, 23), 0);
  EXPECT_STREQ(record.utcText, "1970-01-02 00:00:00.500");
  ASSERT_EQ(DateTimeMS_AddHours(&record, -24), 0);
  EXPECT_EQ(record.epochMS, 500u);
  // Before the epoch, or overflowing: refused, the record kept.
  EXPECT_EQ(DateTimeMS_AddSeconds(&record, -1), -2);
  // INT64_MAX hours in milliseconds does not fit in 64 bits, and signed overflow is undefined, so
  // the refusal has to rest on a range check rather than on the product.
  EXPECT_EQ(DateTimeMS_AddHours(&record, INT64_MAX), -2);
  EXPECT_EQ(DateTimeMS_AddMinutes(&record, INT64_MIN), -2);
  EXPECT_EQ(record.epochMS, 500u);

  DateTimeMS cleared;
  ASSERT_EQ(DateTimeMS_Clear(&cleared), 0);
  EXPECT_STREQ(cleared.utcText, "1970-01-01 00:00:00.000");
  // The epochs are unsigned but the difference is signed: 0 - 500 gives -500.
  EXPECT_EQ(DateTimeMS_Diff(&record, &cleared), -500);
}

TEST_F(DateTimeMSTest, LocalFormats)
{
  UseTZ(s_CET);
  uint64_t midnight = UTCMS(2024, 1, 4, 23); // 2024-01-05 00:00 CET
  char buffer[32];
  // The time is dropped only at local midnight. This instant is 23:00 in UTC, so the choice must
  // be made on the local fields.
  ASSERT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "2024-01-05");
  ASSERT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight + 1000, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "2024-01-05 00:00:01");
  // 20 and 11 are the exact sizes: 19 or 10 characters plus the terminator. One byte less is
  // refused below.
  ASSERT_EQ(DateTimeMS_FormatLocalDateTime(midnight, buffer, 20), 0);
  EXPECT_STREQ(buffer, "2024-01-05 00:00:00");
  ASSERT_EQ(DateTimeMS_FormatLocalDate(midnight, buffer, 11), 0);
  EXPECT_STREQ(buffer, "2024-01-05");

  strcpy(buffer, "stale");
  EXPECT_EQ(DateTimeMS_FormatLocalDate(midnight, buffer, 10), -1);
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "stale");
  EXPECT_EQ(DateTimeMS_FormatLocalDateTime(midnight, buffer, 19), -1);
  EXPECT_STREQ(buffer, "");
  // At midnight the text would need just 11 bytes, yet 19 is refused: callers must allow for the
  // longer form whatever the time.
  EXPECT_EQ(DateTimeMS_FormatLocalDateOrDateTime(midnight, buffer, 19), -1);
  EXPECT_EQ(DateTimeMS_FormatLocalDate(midnight, nullptr, 32), -1);
}

TEST_F(DateTimeMSTest, StrftimeConversionsAndBounds)
{
  struct tm t = UTCFields(2024, 1, 5, 13, 4, 9); // a Friday
  // %U is 00 because the first Sunday of 2024 is 7 January, while %W is 01 because the year starts
  // on a Monday. %z and %Z print nothing, an unknown conversion is copied as it stands, the E and
  // O modifiers are skipped, and a format that breaks off after % or %E ends in a plain percent
  // sign.
  struct
  {
    const char* format;
    const char* want;
  } cases[] = {
    {"%Y-%m-%d %H:%M:%S", "2024-01-05 13:04:09"},
    {"%a %A %b %h %B", "Fri Friday Jan Jan January"},
    {"%c", "Fri Jan  5 13:04:09 2024"},
    {"%C %y %D %x %F", "20 24 01/05/24 01/05/24 2024-01-05"},
    {"%e|%d|%j", " 5|05|005"},
    {"%I %p %r %R %T %X", "01 PM 01:04:09 PM 13:04 13:04:09 13:04:09"},
    {"%u %w %U %W %V %G %g", "5 5 00 01 01 2024 24"},
    {"a%nb%tc", "a\nb\tc"},
    {"[%z%Z]", "[]"},
    {"%% %q %Ey %OH", "% %q 24 13"},
    {"end%", "end%"},
    {"end%E", "end%"},
    {"", ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.format);
    char buffer[128];
    size_t length = my_strftime(buffer, sizeof buffer, c.format, &t);
    EXPECT_STREQ(buffer, c.want);
    EXPECT_EQ(length, strlen(c.want));
  }

  char buffer[16];
  EXPECT_EQ(my_strftime(buffer, 11, "%Y-%m-%d", &t), 10u);
  EXPECT_STREQ(buffer, "2024-01-05");
  memset(buffer, 'x', sizeof buffer);
  // The ten characters would fit but their terminator would not, so the result is 0 and an empty
  // string rather than a cut-off date.
  EXPECT_EQ(my_strftime(buffer, 10, "%Y-%m-%d", &t), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(std::string(buffer + 10, 6), "xxxxxx"); // never past the given size
  memset(buffer, 'x', sizeof buffer);
  // With size 0 there is no room even for the terminator, so the first byte must stay as it was.
  EXPECT_EQ(my_strftime(buffer, 0, "%Y", &t), 0u);
  EXPECT_EQ(buffer[0], 'x');

  // Fields out of their range print a placeholder instead of reading past the name tables.
  struct tm odd = t;
  odd.tm_wday = 9;
  odd.tm_mon = -3;
  EXPECT_GT(my_strftime(buffer, sizeof buffer, "%a %B", &odd), 0u);
  EXPECT_STREQ(buffer, "? ?");
}

TEST_F(DateTimeMSTest, StrftimeISOWeeks)
{
  // An ISO week belongs to the year that holds its Thursday. 2021-01-01 is a Friday whose Thursday
  // is 2020-12-31, hence 2020-W53-5; Monday 2024-12-30 has its Thursday in 2025, hence 2025-W01-1.
  struct
  {
    int year, month, day;
    const char* want;
  } cases[] = {
    {2021, 1, 1, "2020-W53-5"}, {2024, 12, 30, "2025-W01-1"}, {2020, 12, 31, "2020-W53-4"},
    {2016, 1, 3, "2015-W53-7"}, {2019, 12, 30, "2020-W01-1"}, {2026, 12, 31, "2026-W53-4"},
    {2027, 1, 3, "2026-W53-7"}, {2024, 1, 1, "2024-W01-1"},   {2023, 1, 1, "2022-W52-7"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.want);
    struct tm t = UTCFields(c.year, c.month, c.day);
    char buffer[32];
    my_strftime(buffer, sizeof buffer, "%G-W%V-%u", &t);
    EXPECT_STREQ(buffer, c.want);
  }
}

TEST_F(DateTimeMSTest, StrftimeAgreesWithTheCLibraryInThePOSIXLocale)
{
  // Every conversion both share, over a stretch of days that covers week and leap-year edges.
  const char format[] = "%a %A %b %B %c %C %d %D %e %F %G %g %h %H %I %j %m %M %p %r %R %S %T %u %U %V %w %W "
                        "%x %X %y %Y %%";
  // About sixty years from 1970 on. A step of 3 shares no factor with 7, so all weekdays come
  // round.
  for (int64_t day = 0; day < 366 * 60; day += 3)
  {
    // Hour, minute and second change along with the day: day 15 gives 15:15:15. The last term is
    // at most 57 * 61 = 3477 s, so it never spills into the next hour.
    time_t seconds = (time_t)(day * 86400 + (day % 24) * 3600 + (day % 60) * 61);
    struct tm t;
    gmtime_r(&seconds, &t);
    char mine[256];
    char libc[256];
    my_strftime(mine, sizeof mine, format, &t);
    strftime(libc, sizeof libc, format, &t);
    ASSERT_STREQ(mine, libc) << "day " << day;
  }
}

TEST_F(DateTimeMSTest, Strptime)
{
  struct tm t = {};
  const char text[] = "2024-01-05";
  // Success returns a pointer to the first unread character, here the end of the text.
  EXPECT_EQ(my_strptime(text, "%Y-%m-%d", &t), text + 10);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 5);

  // Numbers have no width limit: the whole run of digits is the year.
  t = {};
  EXPECT_EQ(my_strptime("20240105", "%Y%m%d", &t), nullptr);
  // %m finds no digits left and the call fails, yet the year stays stored: a null result does not
  // mean that the fields are untouched.
  EXPECT_EQ(t.tm_year, 20240105 - 1900);

  t = {};
  // Starting from 7 makes the stored 0 for January visible.
  t.tm_mon = 7;
  EXPECT_NE(my_strptime("jan", "%b", &t), nullptr);
  EXPECT_EQ(t.tm_mon, 0);
  // No name matches: nothing stored or consumed, and the walk goes on.
  const char* rest = my_strptime("xyz", "%b", &t);
  EXPECT_STREQ(rest, "xyz");
  EXPECT_EQ(t.tm_mon, 0);
  // %a skips nothing, so %H meets the X and fails. EXPECT_STREQ against nullptr passes only for a
  // null result.
  EXPECT_STREQ(my_strptime("Xyz12", "%a%H", &t), nullptr);

  t = {};
  const char mail[] = "Sat, 06 JUL 68 7:5:3 %rest";
  // %B also takes the short name in any case, and numbers need no leading zero. The weekday is
  // stored as written and not checked against the date: 6 July 2068 is a Friday.
  rest = my_strptime(mail, "%a, %e %B %y %H:%M:%S %%", &t);
  EXPECT_STREQ(rest, "rest");
  EXPECT_EQ(t.tm_wday, 6);
  EXPECT_EQ(t.tm_mday, 6);
  EXPECT_EQ(t.tm_mon, 6);
  EXPECT_EQ(t.tm_year, 168); // 2068
  EXPECT_EQ(t.tm_hour, 7);
  EXPECT_EQ(t.tm_min, 5);
  EXPECT_EQ(t.tm_sec, 3);
  EXPECT_NE(my_strptime("69", "%y", &t), nullptr);
  // Two-digit years turn over between 68 and 69: 68 is 2068, 69 is 1969.
  EXPECT_EQ(t.tm_year, 69);

  // Each of these fails: a lone % at the end, an unknown conversion, a sign before a number, and
  // text that ends before a field or a literal.
  EXPECT_EQ(my_strptime("2024", "%Y%", &t), nullptr);
  EXPECT_EQ(my_strptime("2024", "%Q", &t), nullptr);
  EXPECT_EQ(my_strptime("-5", "%d", &t), nullptr);
  EXPECT_EQ(my_strptime("2024-01", "%Y-%m-%d", &t), nullptr);
  EXPECT_EQ(my_strptime("12", "%H:", &t), nullptr);
  // A run of digits too long for any field saturates instead of overflowing.
  const char huge[] = "99999999999999999999";
  // All 20 digits are consumed. Only the sign of the year is checked, not the value it saturates
  // to.
  EXPECT_EQ(my_strptime(huge, "%Y", &t), huge + 20);
  EXPECT_GT(t.tm_year, 0);
}
