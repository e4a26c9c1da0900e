// One point in time with its UTC and local calendar forms and ready-made texts of both, for the
// calendar code (day-ahead prices, schedules, time blocks of logic applications, reports). Local time
// follows the process time zone (TZ); until the core has applied the configured zone a record
// refuses to be set from epoch milliseconds. Also home of the bounded my_strftime and my_strptime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Plain data, copied by value; a cleared record is all zero. The texts always agree with epochMS
// after a successful set.
struct DateTimeMS
{
  char utcText[128]; // 2024-01-05 13:04:09.042 (no milliseconds when parsed from text)
  char utcDate[11];  // 2024-01-05
  char utcTime[9];   // 13:04:09
  struct tm utcTM;
  char localText[128];
  char localDate[11];
  char localTime[9];
  struct tm localTM;
  uint64_t epochMS;
};

// The core raises this once it has set TZ and called tzset (its first main-loop pass); tests too.
void DateTimeMS_SetTimezoneApplied(uint8_t applied);
uint8_t DateTimeMS_IsTimezoneApplied(void);

// 0; -1 while the time zone is not applied (DBG log, record unchanged); -2 for a time past
// 9999-12-31 UTC (record unchanged).
int32_t DateTimeMS_SetEpoch(DateTimeMS* record, uint64_t ms);
// The wall clock through DateTimeMS_SetEpoch; on failure the record is left as it was.
int32_t DateTimeMS_Now(DateTimeMS* record);
// Zero, then the epoch.
int32_t DateTimeMS_Clear(DateTimeMS* record);
// As SetEpoch; -2 when the result would fall before the epoch or out of range.
int32_t DateTimeMS_AddSeconds(DateTimeMS* record, int64_t seconds);
int32_t DateTimeMS_AddMinutes(DateTimeMS* record, int64_t minutes);
int32_t DateTimeMS_AddHours(DateTimeMS* record, int64_t hours);
// Calendar steps in local time: the same local clock time n days (months) later, across daylight-
// saving changes; overflowing days of a month carry into the next. Milliseconds are kept. As SetEpoch;
// -2 when the result would fall before the epoch or out of range.
int32_t DateTimeMS_AddDays(DateTimeMS* record, int32_t days);
int32_t DateTimeMS_AddMonths(DateTimeMS* record, int32_t months);
// Every argument that is not negative replaces that field of the local (utc 0) or UTC (utc 1)
// calendar form (month 1-12), then DateTimeMS_SetTM. 0 / -1.
int32_t DateTimeMS_Set(DateTimeMS* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, uint8_t utc);
// Cleared to zero first, so fields given as -1 stay 0.
int32_t DateTimeMS_New(DateTimeMS* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, uint8_t utc);
// Seconds to years of time (other fields ignored) as UTC (utc 1) or local time; out-of-range fields
// carry over; an epoch of 0 or less is clamped to 0 (WRN). 0, or -1 when the record cannot be set.
int32_t DateTimeMS_SetTM(DateTimeMS* record, const struct tm* time, uint8_t utc);
// The fixed forms "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD hh:mm", "YYYY-MM-DD" and "hh:mm:ss" (on
// 1970-01-01), as UTC or local time; does not wait for the time zone. 0; -1 another length; -2, -3,
// -4 the 19/16-, 10- and 8-character form did not read; -5 (local) / -6 (UTC) the result has no
// four-digit year; -7 the time falls before the epoch.
int32_t DateTimeMS_Parse(DateTimeMS* record, const char* text, uint8_t utc);
// Text read with a my_strptime format; fields the format does not set are 0 (the day 1, the year
// 1970). 0; -1 no match; -2 the record could not be set.
int32_t DateTimeMS_ParseCustom(DateTimeMS* record, const char* text, uint8_t utc, const char* format);
// Epoch ms of a local text in a fixed form; -1 for a missing argument, else Parse's code.
int32_t DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* out);
// b minus a in ms.
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b);

// Local texts of an epoch; the buffer is emptied first. -1 for no buffer, a buffer too small
// (date: 11 bytes; date and time: 20) or when the epoch cannot be set.
int32_t DateTimeMS_FormatLocalDate(uint64_t ms, char* buffer, uint32_t size);
int32_t DateTimeMS_FormatLocalDateTime(uint64_t ms, char* buffer, uint32_t size);
// The date alone at local midnight, else date and time.
int32_t DateTimeMS_FormatLocalDateOrDateTime(uint64_t ms, char* buffer, uint32_t size);

// strftime with the POSIX locale's names that never writes past size: the length, or 0 and an
// empty text when the result does not fit (size 0: 0, nothing written). %z and %Z print nothing.
size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* time);
// Minimal strptime: %Y %y %m %d %e %H %M %S (decimal numbers of any length), %b %B %h and %a %A
// (three letters), %%. The position after the match, or null when the text does not match.
char* my_strptime(const char* text, const char* format, struct tm* time);
