// Calendar intervals: parsing a definition's period and the local-time arithmetic of period starts.
#include "Libs/CalendarInterval/CalendarInterval.h"

#include "Libs/VLog/VLog.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

static const char s_Tag[] = "CalendarInterval";

static const char* const s_KindNames[] = {"fixed", "daily", "weekly", "monthly", "yearly"};
static const int32_t s_KindCount = (int32_t)(sizeof s_KindNames / sizeof s_KindNames[0]);

int32_t CalendarInterval_Parse(json_t* value, int32_t* kind, uint64_t* interval)
{
  if (kind == nullptr || interval == nullptr)
    return -1;
  *kind = CalendarInterval_Kind_Fixed;
  *interval = 0;
  if (value == nullptr)
    return 0;
  if (json_is_integer(value))
  {
    // Negative integers wrap on purpose; the definitions range-check what they accept.
    *interval = (uint64_t)json_integer_value(value);
    return 0;
  }
  if (json_is_string(value))
  {
    const char* text = json_string_value(value);
    if (text == nullptr)
      return -2;
    for (int32_t k = CalendarInterval_Kind_Daily; k < s_KindCount; k++)
    {
      if (strcmp(text, s_KindNames[k]) == 0)
      {
        *kind = k;
        return 0;
      }
    }
    VLOG_ERR(s_Tag, "CalendarInterval_Parse: Unknown interval string '%s'", text);
    return -3;
  }
  VLOG_DBG(s_Tag, "CalendarInterval_Parse: Interval must be integer or string");
  return -4;
}

const char* CalendarInterval_TypeName(int32_t kind)
{
  if (kind < 0 || kind >= s_KindCount)
    return "unknown";
  return s_KindNames[kind];
}

static bool _CalendarInterval_IsCalendar(int32_t kind)
{
  return kind >= CalendarInterval_Kind_Daily && kind <= CalendarInterval_Kind_Yearly;
}

// The local broken-down time of an epoch-ms value; false when the seconds do not fit time_t or
// the year does not fit the record (a definition's start time comes from outside).
static bool _CalendarInterval_Local(uint64_t time, struct tm* local)
{
  uint64_t seconds = time / 1000;
  if (seconds > (uint64_t)std::numeric_limits<time_t>::max())
    return false;
  time_t t = (time_t)seconds;
  return localtime_r(&t, local) != nullptr;
}

// Local midnight of the changed fields in epoch ms. mktime folds an out-of-range day or month into
// the neighbouring month or year and, with isdst -1, lets the zone rules pick the offset, so a day
// across a daylight-saving change is 23 or 25 hours long. failed when mktime cannot represent it.
// East of UTC the first local day starts before the epoch, which an unsigned time cannot hold:
// that start is 0, where a wrapped value would put it near the end of time.
static uint64_t _CalendarInterval_Midnight(struct tm* local, uint64_t failed)
{
  local->tm_hour = 0;
  local->tm_min = 0;
  local->tm_sec = 0;
  local->tm_isdst = -1;
  errno = 0;
  time_t seconds = mktime(local);
  // -1 is also a real instant (one second before the epoch); only errno tells them apart.
  if (seconds == (time_t)-1 && errno != 0)
    return failed;
  if ((int64_t)seconds > std::numeric_limits<int64_t>::max() / 1000)
    return failed;
  if (seconds < 0)
    return 0;
  return (uint64_t)seconds * 1000;
}

uint64_t CalendarInterval_AlignStart(CalendarInterval interval, uint64_t time)
{
  if (interval.kind == CalendarInterval_Kind_Fixed)
  {
    if (interval.interval == 0)
      return time;
    return time - time % interval.interval;
  }
  if (!_CalendarInterval_IsCalendar(interval.kind))
    return time;
  struct tm local;
  if (!_CalendarInterval_Local(time, &local))
    return time;
  switch (interval.kind)
  {
    case CalendarInterval_Kind_Weekly:
      local.tm_mday -= (local.tm_wday + 6) % 7;
      break;
    case CalendarInterval_Kind_Monthly:
      local.tm_mday = 1;
      break;
    case CalendarInterval_Kind_Yearly:
      local.tm_mon = 0;
      local.tm_mday = 1;
      break;
    default:
      break;
  }
  return _CalendarInterval_Midnight(&local, time);
}

uint64_t CalendarInterval_NextBoundary(CalendarInterval interval, uint64_t time)
{
  if (!_CalendarInterval_IsCalendar(interval.kind))
  {
    // A huge interval (a negative one wraps at parse time) must not step a walk backwards.
    if (interval.interval > std::numeric_limits<uint64_t>::max() - time)
      return std::numeric_limits<uint64_t>::max();
    return time + interval.interval;
  }
  struct tm local;
  if (!_CalendarInterval_Local(time, &local))
    return std::numeric_limits<uint64_t>::max();
  switch (interval.kind)
  {
    case CalendarInterval_Kind_Daily:
      local.tm_mday += 1;
      break;
    case CalendarInterval_Kind_Weekly:
      local.tm_mday += 7;
      break;
    case CalendarInterval_Kind_Monthly:
      if (local.tm_mon == 11)
      {
        local.tm_mon = 0;
        local.tm_year += 1;
      }
      else
        local.tm_mon += 1;
      local.tm_mday = 1;
      break;
    case CalendarInterval_Kind_Yearly:
      local.tm_mon = 0;
      local.tm_year += 1;
      local.tm_mday = 1;
      break;
    default:
      break;
  }
  return _CalendarInterval_Midnight(&local, std::numeric_limits<uint64_t>::max());
}
