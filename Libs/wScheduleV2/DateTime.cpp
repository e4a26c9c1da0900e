// The schedules' date-time record: epoch seconds with both broken-down times and their texts.
#include "Libs/wScheduleV2/DateTime.h"

#include <cstdio>
#include <cstring>

static int32_t _DateTime_Format(const struct tm* time, char* text, char* date, char* clock)
{
  char buffer[64];
  size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", time);
  if (length != 19)
    return -3;
  memcpy(text, buffer, 20);
  memcpy(date, buffer, 10);
  date[10] = '\0';
  memcpy(clock, buffer + 11, 9);
  return 0;
}

int32_t DateTime_SetEpoch(DateTime* record, int64_t epoch)
{
  memset(record, 0, sizeof *record);
  record->epoch = epoch;
  time_t seconds = (time_t)epoch;
  if (gmtime_r(&seconds, &record->utc) == nullptr || localtime_r(&seconds, &record->local) == nullptr)
    return -3;
  if (_DateTime_Format(&record->utc, record->utcText, record->utcDate, record->utcTime) != 0)
    return -3;
  return _DateTime_Format(&record->local, record->localText, record->localDate, record->localTime);
}

int32_t DateTime_Set(DateTime* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second)
{
  struct tm local = record->local;
  if (year != -1)
    local.tm_year = year - 1900;
  if (month != -1)
    local.tm_mon = month - 1;
  if (day != -1)
    local.tm_mday = day;
  if (hour != -1)
    local.tm_hour = hour;
  if (minute != -1)
    local.tm_min = minute;
  if (second != -1)
    local.tm_sec = second;
  local.tm_isdst = -1;
  local.tm_wday = -1;
  time_t epoch = mktime(&local);
  // mktime's -1 is also 1969-12-31 23:59:59 UTC; only a field it left untouched says it failed.
  if (epoch == (time_t)-1 && local.tm_wday == -1)
    return -2;
  return DateTime_SetEpoch(record, (int64_t)epoch);
}

int32_t DateTime_New(DateTime* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                     int32_t second)
{
  memset(record, 0, sizeof *record);
  return DateTime_Set(record, year, month, day, hour, minute, second);
}

int32_t DateTime_AddDays(DateTime* record, int32_t days)
{
  return DateTime_Set(record, -1, -1, record->local.tm_mday + days, -1, -1, -1);
}

int32_t DateTime_Parse(DateTime* record, const char* text)
{
  if (text == nullptr)
    return -1;
  size_t length = strlen(text);
  unsigned int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  char n = 0; // catches trailing characters after the last number
  switch (length)
  {
  case 19:
    if (sscanf(text, "%u-%u-%u %u:%u:%u%c", &year, &month, &day, &hour, &minute, &second, &n) != 6)
      return -2;
    break;
  case 16:
    if (sscanf(text, "%u-%u-%u %u:%u%c", &year, &month, &day, &hour, &minute, &n) != 5)
      return -2;
    break;
  case 10:
    if (sscanf(text, "%u-%u-%u%c", &year, &month, &day, &n) != 3)
      return -3;
    break;
  case 8:
    if (sscanf(text, "%u:%u:%u%c", &hour, &minute, &second, &n) != 3)
      return -4;
    break;
  default:
    return -1;
  }
  // Bounded so that mktime's int fields cannot overflow on any input.
  if (year > 9999 || month > 9999 || day > 99999 || hour > 99999 || minute > 99999 || second > 99999)
    return length == 10 ? -3 : (length == 8 ? -4 : -2);

  memset(record, 0, sizeof *record);
  struct tm local;
  memset(&local, 0, sizeof local);
  local.tm_year = (int)year - 1900;
  local.tm_mon = (int)month - 1;
  local.tm_mday = (int)day;
  local.tm_hour = (int)hour;
  local.tm_min = (int)minute;
  local.tm_sec = (int)second;
  local.tm_isdst = -1;
  local.tm_wday = -1;
  time_t epoch = mktime(&local);
  if (epoch == (time_t)-1 && local.tm_wday == -1)
    return length == 10 ? -3 : (length == 8 ? -4 : -2);
  record->epoch = (int64_t)epoch;
  record->local = local;
  time_t seconds = epoch;
  if (gmtime_r(&seconds, &record->utc) == nullptr ||
      _DateTime_Format(&record->utc, record->utcText, record->utcDate, record->utcTime) != 0)
    return -5;

  if (length == 8)
    memcpy(record->localDate, "1970-01-01", 10);
  else
    memcpy(record->localDate, text, 10);
  record->localDate[10] = '\0';
  if (length == 19 || length == 8)
    memcpy(record->localTime, text + (length == 19 ? 11 : 0), 8);
  else if (length == 16)
  {
    memcpy(record->localTime, text + 11, 5);
    memcpy(record->localTime + 5, ":00", 3);
  }
  else
    memcpy(record->localTime, "00:00:00", 8);
  record->localTime[8] = '\0';
  snprintf(record->localText, sizeof record->localText, "%s %s", record->localDate, record->localTime);
  return 0;
}
