// The schedules' date-time record: the four text forms and their result codes, and local
// arithmetic across both DST changes of the controller's CET rule.
#include "Libs/wScheduleV2/DateTime.h"

#include "ScheduleItemSupport.h"

#include <gtest/gtest.h>

namespace
{

class DateTimeRecord : public ::testing::Test
{
protected:
  ScopedTZ m_TZ{s_CET};
};

TEST_F(DateTimeRecord, ParseFormsAndCodes)
{
  struct
  {
    const char* text;
    int32_t rc;
    const char* localText; // as held
    const char* utcText;
  } cases[] = {
    {"2024-05-02 13:45:10", 0, "2024-05-02 13:45:10", "2024-05-02 11:45:10"},
    {"2024-05-02 13:45", 0, "2024-05-02 13:45:00", "2024-05-02 11:45:00"},
    {"2024-01-15", 0, "2024-01-15 00:00:00", "2024-01-14 23:00:00"},
    {"08:30:00", 0, "1970-01-01 08:30:00", "1970-01-01 07:30:00"},
    // Kept as written, though the epoch is normalised.
    {"2024-02-30", 0, "2024-02-30 00:00:00", "2024-02-29 23:00:00"},
    {"2024-05-02 13:4x:10", -2, nullptr, nullptr},
    {"2024-05-02 13h45", -2, nullptr, nullptr},
    {"2024/05/02", -3, nullptr, nullptr},
    {"08-30-00", -4, nullptr, nullptr},
    {"2024-5-2", -4, nullptr, nullptr}, // eight characters: read as a time
    {"2024-5-02", -1, nullptr, nullptr},
    {"", -1, nullptr, nullptr},
  };
  for (const auto& c : cases)
  {
    DateTime record;
    ASSERT_EQ(DateTime_Parse(&record, c.text), c.rc) << c.text;
    if (c.rc != 0)
      continue;
    EXPECT_STREQ(record.localText, c.localText) << c.text;
    EXPECT_STREQ(record.utcText, c.utcText) << c.text;
  }
  DateTime record;
  EXPECT_EQ(DateTime_Parse(&record, nullptr), -1);
}

TEST_F(DateTimeRecord, SetEpochFillsBothSides)
{
  DateTime record;
  ASSERT_EQ(DateTime_SetEpoch(&record, 1719835200), 0); // 2024-07-01 12:00:00 UTC
  EXPECT_STREQ(record.utcText, "2024-07-01 12:00:00");
  EXPECT_STREQ(record.localText, "2024-07-01 14:00:00");
  EXPECT_STREQ(record.localDate, "2024-07-01");
  EXPECT_STREQ(record.localTime, "14:00:00");
  EXPECT_STREQ(record.utcDate, "2024-07-01");
  EXPECT_STREQ(record.utcTime, "12:00:00");
  EXPECT_EQ(record.local.tm_wday, 1);
  EXPECT_EQ(record.local.tm_isdst, 1);
  ASSERT_EQ(DateTime_SetEpoch(&record, 4294967295LL), 0);
  EXPECT_STREQ(record.utcText, "2106-02-07 06:28:15");
  // Years past 9999 do not fit the 19-character texts.
  EXPECT_EQ(DateTime_SetEpoch(&record, 400000000000LL), -3);
}

TEST_F(DateTimeRecord, LocalArithmeticAcrossDSTChanges)
{
  struct
  {
    const char* from;
    int32_t days;
    const char* want;
    int64_t seconds;
  } cases[] = {
    {"2024-03-30 08:00:00", 1, "2024-03-31 08:00:00", 23 * 3600},
    {"2024-10-26 08:00:00", 1, "2024-10-27 08:00:00", 25 * 3600},
    {"2024-12-31 12:00:00", 1, "2025-01-01 12:00:00", 24 * 3600},
    {"2024-03-01 00:00:00", -1, "2024-02-29 00:00:00", -24 * 3600},
    {"2024-01-01 00:00:00", 366, "2025-01-01 00:00:00", 366 * 24 * 3600},
  };
  for (const auto& c : cases)
  {
    DateTime record;
    ASSERT_EQ(DateTime_Parse(&record, c.from), 0);
    int64_t before = record.epoch;
    ASSERT_EQ(DateTime_AddDays(&record, c.days), 0);
    EXPECT_STREQ(record.localText, c.want) << c.from;
    EXPECT_EQ(record.epoch - before, c.seconds) << c.from;
  }

  DateTime record;
  ASSERT_EQ(DateTime_New(&record, 2024, 10, 27, 8, 30, 0), 0);
  EXPECT_STREQ(record.localText, "2024-10-27 08:30:00");
  // -1 keeps a field; the others replace it.
  ASSERT_EQ(DateTime_Set(&record, -1, -1, -1, 0, 0, 0), 0);
  EXPECT_STREQ(record.localText, "2024-10-27 00:00:00");
  EXPECT_STREQ(record.utcText, "2024-10-26 22:00:00");
  ASSERT_EQ(DateTime_Set(&record, -1, 2, 31, -1, -1, -1), 0);
  EXPECT_STREQ(record.localText, "2024-03-02 00:00:00");
}

} // namespace
