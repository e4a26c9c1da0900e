// DateTime: the calendar schedules' own date-time record. Schedule items and their occurrence search
// count wall time in epoch seconds and need the local date, time of day and week day of a moment at
// every step, so one record carries the epoch with both broken-down times and their texts.
#pragma once

#include <cstdint>
#include <ctime>

struct DateTime
{
  char utcText[20];   // "%Y-%m-%d %H:%M:%S" in UTC
  char utcDate[11];   // first 10 characters of utcText
  char utcTime[9];    // last 8 characters of utcText
  struct tm utc;      // gmtime
  char localText[20]; // "%Y-%m-%d %H:%M:%S" in local time
  char localDate[11]; // year-month-day
  char localTime[9];  // hours:minutes:seconds
  struct tm local;    // localtime, or the fields set by DateTime_Parse / DateTime_Set
  int64_t epoch;      // seconds since 1970-01-01 UTC; 0 means "not set" wherever a DateTime is optional
};

// Clears the record and fills everything from the epoch: 0, or -3 when a formatted text is not 19
// characters long (years beyond 9999 or before 0).
int32_t DateTime_SetEpoch(DateTime* record, int64_t epoch);
// Local fields; -1 keeps the record's own field. Converted with mktime (DST flag -1), then refilled.
// Month 1..12. The result of DateTime_SetEpoch, or -2 when mktime cannot place the time.
int32_t DateTime_Set(DateTime* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second);
// Clears the record, then DateTime_Set.
int32_t DateTime_New(DateTime* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second);
// Adds days to the local day of month and normalises; the time of day is kept across DST changes.
int32_t DateTime_AddDays(DateTime* record, int32_t days);
// "YYYY-MM-DD HH:MM:SS" (19), "YYYY-MM-DD HH:MM" (16), "YYYY-MM-DD" (10) or "HH:MM:SS" (8, on
// 1970-01-01) as local time: 0; -1 another length; -2 the 19/16 forms, -3 the date form, -4 the
// time form do not match; -5 the UTC text is not 19 characters. The local texts keep the input's own
// characters.
int32_t DateTime_Parse(DateTime* record, const char* text);
