// The sun-time module against known sunrises and sunsets to the minute, the polar marks, the far
// east and west where an event of the UTC date belongs to the neighbouring day's computation, and
// the calendar split against the C library's own UTC breakdown.
#include "Libs/Logics/Blocks/Timing/SunTimes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

struct Date
{
  int32_t year, month, day;
};

std::string Event(const Date& date, double latitude, double longitude, int32_t rise)
{
  int32_t h = -1, m = -1, s = -1;
  int32_t rc = sunTime(date.year, date.month, date.day, latitude, longitude, rise, &h, &m, &s);
  char text[32];
  if (rc != 0)
    snprintf(text, sizeof text, "rc %d %d:%d:%d", rc, h, m, s);
  else
    snprintf(text, sizeof text, "%02d:%02d", h, m);
  return text;
}

// The epoch second of a UTC date and time of day.
double At(const Date& date, int32_t hour, int32_t minute = 0, int32_t second = 0)
{
  return (double)(AbsTime(date.year, date.month, date.day, hour, minute) + second);
}

TEST(SunTimes, SunriseAndSunsetToTheMinute)
{
  struct
  {
    Date date;
    double latitude, longitude;
    const char* rise;
    const char* set;
  } cases[] = {
    {{2024, 3, 20}, 59.33, 18.07, "04:48", "17:03"},
    {{2024, 6, 21}, 59.33, 18.07, "01:31", "20:08"},
    {{2024, 12, 21}, 59.33, 18.07, "07:43", "13:48"},
    // Polar day: both events "none, sun up"; polar night: both "none, sun down".
    {{2024, 6, 21}, 70.0, 18.0, "rc 2 0:0:0", "rc 2 0:0:0"},
    {{2024, 12, 21}, 70.0, 18.0, "rc 1 0:0:0", "rc 1 0:0:0"},
    // Far west the sunset of the UTC date is the previous day's evening, past midnight UT; far
    // east the sunrise of the date falls in its evening UT.
    {{2024, 3, 20}, 20.0, -170.0, nullptr, "05:31"},
    {{2024, 3, 20}, 20.0, 170.0, "18:43", nullptr},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day << " at "
                                    << c.latitude << ", " << c.longitude);
    if (c.rise != nullptr)
    {
      EXPECT_EQ(Event(c.date, c.latitude, c.longitude, 1), c.rise);
    }
    if (c.set != nullptr)
    {
      EXPECT_EQ(Event(c.date, c.latitude, c.longitude, 0), c.set);
    }
  }
}

TEST(SunTimes, RiseSetReportsThePolarMarksTheOtherWayRound)
{
  double hours = -1.0;
  EXPECT_EQ(RiseSet(2024, 6, 21, 70.0, 18.0, &hours, 1, 0.0), 1);
  EXPECT_EQ(RiseSet(2024, 12, 21, 70.0, 18.0, &hours, 0, 0.0), 2);
  EXPECT_EQ(hours, -1.0);
  // The iteration's own marks.
  double T = ((double)AbsTime(2024, 6, 21, 10, 0) - 946728000.0) / 3155673600.0;
  EXPECT_EQ(CalcTime(T, 70.0, 18.0, 1, 10.8), 180.0);
  T = ((double)AbsTime(2024, 12, 21, 10, 0) - 946728000.0) / 3155673600.0;
  EXPECT_EQ(CalcTime(T, 70.0, 18.0, 1, 10.8), 0.0);
}

TEST(SunTimes, SecondsAreTruncatedNeverRounded)
{
  // Over a year of dates the whole time is the event's hours cut to the second, whatever the fraction.
  int32_t roundedUpWouldDiffer = 0;
  for (int32_t day = 1; day <= 28; day++)
  {
    for (int32_t month = 1; month <= 12; month++)
    {
      double hours = 0.0;
      ASSERT_EQ(RiseSet(2024, month, day, 48.0, 11.0, &hours, day % 2, 0.0), 0);
      int32_t h, m, s;
      ASSERT_EQ(sunTime(2024, month, day, 48.0, 11.0, day % 2, &h, &m, &s), 0);
      double whole = std::floor(hours * 3600.0);
      EXPECT_EQ(h * 3600 + m * 60 + s, (int32_t)whole) << month << "-" << day;
      if (hours * 3600.0 - whole > 0.5)
        roundedUpWouldDiffer++;
    }
  }
  EXPECT_GT(roundedUpWouldDiffer, 0); // the sweep did meet fractions that rounding would carry
}

TEST(SunTimes, NightPeriodAtThePolesHoldsAllDay)
{
  for (int32_t hour = 0; hour < 24; hour++)
  {
    EXPECT_EQ(isNightPeriod(At({2024, 6, 21}, hour, 30), 70.0, 18.0), 0) << hour;
    EXPECT_EQ(isNightPeriod(At({2024, 12, 21}, hour, 30), 70.0, 18.0), 1) << hour;
  }
}

// The night test flips exactly where the whole-second clock passes the event: before a sunrise and
// from a sunset on it is night.
void ExpectFlipsAtEvents(const Date& date, double latitude, double longitude)
{
  double rise = 0.0, set = 0.0;
  ASSERT_EQ(RiseSet(date.year, date.month, date.day, latitude, longitude, &rise, 1, 0.0), 0);
  ASSERT_EQ(RiseSet(date.year, date.month, date.day, latitude, longitude, &set, 0, 0.0), 0);
  double day0 = At(date, 0);
  double riseSecond = std::floor(rise * 3600.0), setSecond = std::floor(set * 3600.0);
  EXPECT_EQ(isNightPeriod(day0 + riseSecond, latitude, longitude), 1);
  EXPECT_EQ(isNightPeriod(day0 + riseSecond + 1, latitude, longitude), 0);
  EXPECT_EQ(isNightPeriod(day0 + setSecond, latitude, longitude), 0);
  EXPECT_EQ(isNightPeriod(day0 + setSecond + 1, latitude, longitude), 1);
  // Away from the events.
  double middle = rise < set ? (rise + set) / 2.0 : (set + rise) / 2.0;
  EXPECT_EQ(isNightPeriod(day0 + middle * 3600.0, latitude, longitude), rise < set ? 0 : 1);
}

TEST(SunTimes, NightPeriodTurnsAtSunriseAndSunset)
{
  ExpectFlipsAtEvents({2024, 3, 20}, 59.33, 18.07);
  ExpectFlipsAtEvents({2024, 6, 21}, 59.33, 18.07);
  // Sunset before sunrise in UT: the reversed comparison, on both sides of the date line.
  ExpectFlipsAtEvents({2024, 3, 20}, 20.0, -170.0);
  ExpectFlipsAtEvents({2024, 3, 20}, 20.0, 170.0);
  // Stockholm at noon and at midnight UT.
  EXPECT_EQ(isNightPeriod(At({2024, 3, 20}, 12), 59.33, 18.07), 0);
  EXPECT_EQ(isNightPeriod(At({2024, 3, 20}, 0), 59.33, 18.07), 1);
}

TEST(SunTimes, PrintDateSplitsLikeTheUTCBreakdown)
{
  struct
  {
    double epoch;
    int32_t year, month, day, hour, minute, second;
  } cases[] = {
    {0.0, 1970, 1, 1, 0, 0, 0},
    {951782400.0, 2000, 2, 29, 0, 0, 0},
    {-1.0, 1969, 12, 31, 23, 59, 59},
    {1710936000.5, 2024, 3, 20, 12, 0, 0}, // the fraction is dropped
    {4102444799.0, 2099, 12, 31, 23, 59, 59},
    {-0.5, 1969, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases)
  {
    int32_t y, mo, d, h, mi, s;
    Clock_PrintDate(c.epoch, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ((std::vector<int32_t>{y, mo, d, h, mi, s}),
              (std::vector<int32_t>{c.year, c.month, c.day, c.hour, c.minute, c.second}))
      << std::fixed << c.epoch;
  }
  // Whole seconds over five centuries either side of the epoch agree with gmtime_r.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> instants(-16'000'000'000LL, 16'000'000'000LL);
  for (int32_t i = 0; i < 20000; i++)
  {
    time_t instant = (time_t)instants(random);
    struct tm want;
    ASSERT_NE(gmtime_r(&instant, &want), nullptr);
    int32_t y, mo, d, h, mi, s;
    Clock_PrintDate((double)instant, &y, &mo, &d, &h, &mi, &s);
    ASSERT_EQ((std::vector<int32_t>{y, mo, d, h, mi, s}),
              (std::vector<int32_t>{want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min,
                                    want.tm_sec}))
      << (int64_t)instant;
    ASSERT_EQ(AbsTime(y, mo, d, h, mi) + s, (int64_t)instant);
  }
}

TEST(SunTimes, CalendarHelpers)
{
  EXPECT_EQ(Clock_NumDay(2, 1, 2000, 0), 29);
  EXPECT_EQ(Clock_NumDay(2, 1, 1900, 0), 28);
  EXPECT_EQ(Clock_NumDay(2, 1, 2024, 0), 29);
  EXPECT_EQ(Clock_NumDay(12, 31, 2024, 1), 365);
  EXPECT_EQ(Clock_NumDay(3, 1, 2023, 1), 59);
  EXPECT_EQ(Clock_MonthNum(59, 2024), 2);
  EXPECT_EQ(Clock_MonthNum(59, 2023), 3);
  EXPECT_EQ(Clock_MonthNum(0, 2023), 1);
  EXPECT_EQ(Clock_NumDay(13, 1, 2023, 0), 0);
  int32_t year = 0, dayOfYear = 0;
  Clock_Epoch2YearDay(-719162, &year, &dayOfYear); // 0001-01-01
  EXPECT_EQ(year, 1);
  EXPECT_EQ(dayOfYear, 0);
  Clock_Epoch2YearDay(INT64_MAX, &year, &dayOfYear);
  EXPECT_GT(year, 30'000'000);
  EXPECT_TRUE(dayOfYear >= 0 && dayOfYear < 366);
}

TEST(SunTimes, AbsurdArgumentsEndWithoutUndefinedConversions)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  int32_t y, mo, d, h, mi, s;
  Clock_PrintDate(nan, &y, &mo, &d, &h, &mi, &s);
  EXPECT_EQ((std::vector<int32_t>{y, mo, d, h, mi, s}), (std::vector<int32_t>{1970, 1, 1, 0, 0, 0}));
  Clock_PrintDate(inf, &y, &mo, &d, &h, &mi, &s);
  EXPECT_GT(y, 30'000'000);
  Clock_PrintDate(-inf, &y, &mo, &d, &h, &mi, &s);
  EXPECT_LT(y, -30'000'000);
  for (double latitude : {nan, 90.0, -90.0, 1e300, inf})
  {
    for (double longitude : {nan, 1e300, -1e300, inf, 18.0})
    {
      for (int32_t rise : {0, 1})
      {
        int32_t rc = sunTime(2024, 6, 21, latitude, longitude, rise, &h, &mi, &s);
        EXPECT_TRUE(rc >= 0 && rc <= 2);
        EXPECT_TRUE(h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60) << latitude << " " << longitude;
      }
      int32_t night = isNightPeriod(1718971200.0, latitude, longitude);
      EXPECT_TRUE(night == 0 || night == 1);
    }
  }
}

} // namespace
