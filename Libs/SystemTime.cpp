/*
 * Reads, sets and formats time through clock functions that can be replaced. Both clocks go
 * through one helper that turns a failed read into 0, so callers treat 0 as "unreadable".
 * Wall-clock reads also remember the last value to notice a step backwards, and setting the clock
 * starts with such a read. Text results may live in the shared g_TimeBuffer, where the next call
 * that uses it overwrites them.
 */
#include "Libs/SystemTime.h"

#include "Libs/VLog/VLog.h"
#include "Libs/wString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "SystemTime";

static int _SystemTime_SetClockReal(const struct timeval* time)
{
  return settimeofday(time, nullptr);
}

SystemTime_ReadClockFn g_SystemTime_ReadWallClock = clock_gettime;
SystemTime_ReadClockFn g_SystemTime_ReadMonotonicClock = clock_gettime;
SystemTime_SetClockFn g_SystemTime_SetClock = _SystemTime_SetClockReal;

uint8_t g_SystemTimeMS_IsSet = 0;
uint8_t g_SystemTimeMS_WentBackwards = 0;
static uint64_t s_SystemTimeMS_Last = 0;
char g_TimeBuffer[64];

void SystemTime_RestoreClocks(void)
{
  g_SystemTime_ReadWallClock = clock_gettime;
  g_SystemTime_ReadMonotonicClock = clock_gettime;
  g_SystemTime_SetClock = _SystemTime_SetClockReal;
}

// Negative fields count as a failure too, because the unsigned conversion would turn them into
// enormous times.
static uint64_t _SystemTime_Read(SystemTime_ReadClockFn read, clockid_t clock)
{
  struct timespec now = {};
  if (read == nullptr || read(clock, &now) != 0 || now.tv_sec < 0 || now.tv_nsec < 0)
    return 0;
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

uint64_t SystemTimeMS(uint64_t* out)
{
  uint64_t ms = _SystemTime_Read(g_SystemTime_ReadWallClock, CLOCK_REALTIME);
  // 0 is an unreadable clock, not a time.
  if (ms != 0)
  {
    // The flag stays set once raised; nothing here clears it.
    if (ms < s_SystemTimeMS_Last)
      g_SystemTimeMS_WentBackwards = 1;
    s_SystemTimeMS_Last = ms;
  }
  if (out != nullptr)
    *out = ms;
  return ms;
}

uint32_t SystemTime(void)
{
  return (uint32_t)(SystemTimeMS() / 1000u);
}

uint64_t SystemMonotonicMS(uint64_t* out)
{
  uint64_t ms = _SystemTime_Read(g_SystemTime_ReadMonotonicClock, CLOCK_MONOTONIC);
  if (out != nullptr)
    *out = ms;
  return ms;
}

uint32_t SystemMonotonic(void)
{
  return (uint32_t)(SystemMonotonicMS() / 1000u);
}

int32_t SetSystemTimeMS(const uint64_t* timeMS)
{
  uint64_t t = timeMS != nullptr ? *timeMS : 0;
  // A real-time clock that lost its backup power reports 0; stepping to 1970 would break every
  // calendar-driven module and mark the time as trustworthy.
  if (t == 0)
  {
    VLOG_WRN(s_Tag, "SetSystemTimeMS: refusing time 0 (clock not set)");
    return -2;
  }
  uint64_t now = SystemTimeMS();
  uint64_t distance = t > now ? t - now : now - t;
  // Less than a second off is close enough: the clock is left alone but counts as set, and 1 tells
  // the caller that no step was made.
  if (distance < 1000)
  {
    g_SystemTimeMS_IsSet = 1;
    return 1;
  }
  struct timeval tv = {};
  tv.tv_sec = (time_t)(t / 1000u);
  // The remainder in microseconds: 1234 ms become 1 s and 234000 µs.
  tv.tv_usec = (suseconds_t)((t % 1000u) * 1000u);
  if (g_SystemTime_SetClock == nullptr || g_SystemTime_SetClock(&tv) != 0)
  {
    VLOG_WRN(s_Tag, "SetSystemTimeMS: settimeofday failed (%i)", errno);
    return -1;
  }
  VLOG_INF(s_Tag, "SetSystemTimeMS: clock stepped by %s%llu ms", t > now ? "+" : "-", (unsigned long long)distance);
  g_SystemTimeMS_IsSet = 1;
  return 0;
}

char* ms_time_to_string(const char* format, uint64_t ms, uint8_t utc, char* buffer, uint32_t size)
{
  if (buffer == nullptr)
  {
    buffer = g_TimeBuffer;
    size = sizeof g_TimeBuffer;
  }
  if (size == 0)
    return buffer;
  buffer[0] = '\0';
  time_t seconds = (time_t)(ms / 1000u);
  // Catches a time that does not fit time_t; the text then stays empty.
  if ((uint64_t)seconds != ms / 1000u)
    return buffer;
  struct tm broken = {};
  struct tm* ok = utc == 1 ? gmtime_r(&seconds, &broken) : localtime_r(&seconds, &broken);
  if (ok == nullptr)
    return buffer;
  // After a result of 0, strftime leaves the buffer's contents undefined, so it is emptied again.
  if (strftime(buffer, size, format != nullptr ? format : "%Y-%m-%d %H:%M:%S", &broken) == 0)
    buffer[0] = '\0';
  return buffer;
}

// Leading zero units are dropped, inner ones kept: 86405 gives "1d 0h 0m 5s" and 65 gives "1m 5s".
static void _SystemTime_FormatDuration(char* buffer, size_t size, uint32_t seconds)
{
  uint32_t days = seconds / 86400u;
  uint32_t hours = seconds % 86400u / 3600u;
  uint32_t minutes = seconds % 3600u / 60u;
  uint32_t rest = seconds % 60u;
  if (days != 0)
    snprintf(buffer, size, "%ud %uh %um %us", days, hours, minutes, rest);
  else if (hours != 0)
    snprintf(buffer, size, "%uh %um %us", hours, minutes, rest);
  else if (minutes != 0)
    snprintf(buffer, size, "%um %us", minutes, rest);
  else
    snprintf(buffer, size, "%us", rest);
}

const char* seconds_to_string(uint32_t seconds)
{
  _SystemTime_FormatDuration(g_TimeBuffer, sizeof g_TimeBuffer, seconds);
  return g_TimeBuffer;
}

int32_t time_PrintFromSeconds(wString* text, uint32_t seconds)
{
  if (text == nullptr)
    return -1;
  // A local buffer, so a text still held in g_TimeBuffer survives.
  char duration[64];
  _SystemTime_FormatDuration(duration, sizeof duration, seconds);
  return wString_Put(text, duration) == 0 ? 0 : -1;
}

// Rounds down where plain division rounds towards zero: -1 / 12 gives -1, so month -1 becomes
// December of the year before.
static int64_t _SystemTime_FloorDiv(int64_t a, int64_t b)
{
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Converts broken-down UTC time to seconds since 1970 without consulting the time zone.
int64_t my_timegm(const struct tm* time)
{
  if (time == nullptr)
    return 0;
  // Months outside 0-11 move the year first, so that the March-based day count below stays exact.
  int64_t month = time->tm_mon;
  int64_t year = 1900 + (int64_t)time->tm_year + _SystemTime_FloorDiv(month, 12);
  month -= _SystemTime_FloorDiv(month, 12) * 12;
  // Counting the year from March puts the leap day at the end, so a month's first day is a plain
  // linear function of the month; January and February belong to the year before.
  if (month < 2)
  {
    month += 12;
    year -= 1;
  }
  int64_t era = _SystemTime_FloorDiv(year, 400);
  int64_t yearOfEra = year - era * 400;
  // Days since 1 March: 1 January is month 12 here, giving (153 * 10 + 2) / 5 = 306.
  int64_t dayOfYear = (153 * (month - 2) + 2) / 5 + (int64_t)time->tm_mday - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1 January 1970 the year is 1969, so era 4 and year 369 give 584388 + 135080 - 719468 = 0.
  int64_t days = era * 146097 + dayOfEra - 719468;
  // Hours, minutes and seconds outside their usual range simply carry over; hour 24 is midnight of
  // the next day.
  return ((days * 24 + time->tm_hour) * 60 + time->tm_min) * 60 + time->tm_sec;
}
