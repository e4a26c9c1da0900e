#include "Libs/DateTimeMS.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

static const char s_Tag[] = "DateTimeMS";

// Our texts carry four-digit years; 9999-12-31 23:59:59 UTC is the last second they can show.
static const int64_t s_DateTimeMS_MaxSeconds = 253402300799;

static uint8_t s_DateTimeMS_TimezoneApplied = 0;

static const char* const s_DateTimeMS_Weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
static const char* const s_DateTimeMS_WeekdaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const s_DateTimeMS_Months[] = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};
static const char* const s_DateTimeMS_MonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void DateTimeMS_SetTimezoneApplied(uint8_t applied)
{
  s_DateTimeMS_TimezoneApplied = applied != 0 ? 1 : 0;
}

uint8_t DateTimeMS_IsTimezoneApplied(void)
{
  return s_DateTimeMS_TimezoneApplied;
}

// One half of a record: its calendar form and texts, from epoch seconds.
static int32_t _DateTimeMS_FillHalf(int64_t seconds, int32_t milliseconds, uint8_t utc, struct tm* tm, char* text,
                                    char* date, char* clock)
{
  if (seconds < 0 || seconds > (int64_t)std::numeric_limits<time_t>::max())
    return -1;
  time_t t = (time_t)seconds;
  if ((utc ? gmtime_r(&t, tm) : localtime_r(&t, tm)) == nullptr)
    return -1;
  size_t length = my_strftime(text, 128, "%Y-%m-%d %H:%M:%S", tm);
  if (length == 0)
    return -1;
  if (length == 19)
  {
    memcpy(date, text, 10);
    date[10] = '\0';
    memcpy(clock, text + 11, 8);
    clock[8] = '\0';
  }
  else
  {
    // A wider year leaves the short texts empty instead of misaligned.
    my_strftime(date, 11, "%Y-%m-%d", tm);
    my_strftime(clock, 9, "%H:%M:%S", tm);
  }
  if (milliseconds >= 0 && length + 4 < 128)
  {
    text[length] = '.';
    text[length + 1] = (char)('0' + milliseconds / 100);
    text[length + 2] = (char)('0' + milliseconds / 10 % 10);
    text[length + 3] = (char)('0' + milliseconds % 10);
    text[length + 4] = '\0';
  }
  return 0;
}

// Both halves from epoch seconds; milliseconds below 0 leave them out of the full texts.
static int32_t _DateTimeMS_Fill(DateTimeMS* record, int64_t seconds, int32_t milliseconds)
{
  if (_DateTimeMS_FillHalf(seconds, milliseconds, 1, &record->utcTM, record->utcText, record->utcDate,
                           record->utcTime) != 0)
    return -1;
  if (_DateTimeMS_FillHalf(seconds, milliseconds, 0, &record->localTM, record->localText, record->localDate,
                           record->localTime) != 0)
    return -2;
  return 0;
}

int32_t DateTimeMS_SetEpoch(DateTimeMS* record, uint64_t ms)
{
  if (!s_DateTimeMS_TimezoneApplied)
  {
    VLOG_DBG(s_Tag, "DateTimeMS_SetEpoch: Timezone not set yet");
    return -1;
  }
  if (record == nullptr || ms / 1000 > (uint64_t)s_DateTimeMS_MaxSeconds)
    return -2;
  DateTimeMS next = {};
  next.epochMS = ms;
  if (_DateTimeMS_Fill(&next, (int64_t)(ms / 1000), (int32_t)(ms % 1000)) != 0)
    return -2;
  *record = next;
  return 0;
}

int32_t DateTimeMS_Now(DateTimeMS* record)
{
  return DateTimeMS_SetEpoch(record, SystemTimeMS());
}

int32_t DateTimeMS_Clear(DateTimeMS* record)
{
  if (record == nullptr)
    return -2;
  memset(record, 0, sizeof *record);
  return DateTimeMS_SetEpoch(record, 0);
}

static int32_t _DateTimeMS_AddMS(DateTimeMS* record, int64_t count, int64_t unitMS)
{
  if (record == nullptr)
    return -2;
  int64_t delta = 0;
  int64_t target = 0;
  // The epoch is unsigned: a step before 1970 would wrap to a date far in the future.
  if (__builtin_mul_overflow(count, unitMS, &delta) ||
      __builtin_add_overflow((int64_t)record->epochMS, delta, &target) || target < 0)
    return -2;
  return DateTimeMS_SetEpoch(record, (uint64_t)target);
}

int32_t DateTimeMS_AddSeconds(DateTimeMS* record, int64_t seconds)
{
  return _DateTimeMS_AddMS(record, seconds, 1000);
}

int32_t DateTimeMS_AddMinutes(DateTimeMS* record, int64_t minutes)
{
  return _DateTimeMS_AddMS(record, minutes, 60000);
}

int32_t DateTimeMS_AddHours(DateTimeMS* record, int64_t hours)
{
  return _DateTimeMS_AddMS(record, hours, 3600000);
}

// A local calendar form normalised by mktime, the daylight-saving state left to the zone's rules.
static int32_t _DateTimeMS_SetLocalKeepingMS(DateTimeMS* record, struct tm* local)
{
  local->tm_isdst = -1;
  time_t seconds = mktime(local);
  if (seconds < 0 || (int64_t)seconds > s_DateTimeMS_MaxSeconds)
    return -2;
  return DateTimeMS_SetEpoch(record, (uint64_t)seconds * 1000 + record->epochMS % 1000);
}

int32_t DateTimeMS_AddDays(DateTimeMS* record, int32_t days)
{
  if (record == nullptr)
    return -2;
  struct tm local = record->localTM;
  int64_t day = (int64_t)local.tm_mday + days;
  if (day > INT_MAX || day < INT_MIN)
    return -2;
  local.tm_mday = (int)day;
  return _DateTimeMS_SetLocalKeepingMS(record, &local);
}

int32_t DateTimeMS_AddMonths(DateTimeMS* record, int32_t months)
{
  if (record == nullptr)
    return -2;
  struct tm local = record->localTM;
  int64_t month = (int64_t)local.tm_mon + months;
  if (month > INT_MAX || month < INT_MIN)
    return -2;
  local.tm_mon = (int)month;
  return _DateTimeMS_SetLocalKeepingMS(record, &local);
}

int32_t DateTimeMS_Set(DateTimeMS* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, uint8_t utc)
{
  if (record == nullptr)
    return -1;
  struct tm time = utc ? record->utcTM : record->localTM;
  if (year >= 0)
    time.tm_year = year - 1900;
  if (month >= 0)
    time.tm_mon = month - 1;
  if (day >= 0)
    time.tm_mday = day;
  if (hour >= 0)
    time.tm_hour = hour;
  if (minute >= 0)
    time.tm_min = minute;
  if (second >= 0)
    time.tm_sec = second;
  return DateTimeMS_SetTM(record, &time, utc);
}

int32_t DateTimeMS_New(DateTimeMS* record, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, uint8_t utc)
{
  if (record == nullptr)
    return -1;
  memset(record, 0, sizeof *record);
  return DateTimeMS_Set(record, year, month, day, hour, minute, second, utc);
}

int32_t DateTimeMS_SetTM(DateTimeMS* record, const struct tm* time, uint8_t utc)
{
  if (record == nullptr || time == nullptr)
    return -1;
  struct tm work = utc ? record->utcTM : record->localTM;
  work.tm_sec = time->tm_sec;
  work.tm_min = time->tm_min;
  work.tm_hour = time->tm_hour;
  work.tm_mday = time->tm_mday;
  work.tm_mon = time->tm_mon;
  work.tm_year = time->tm_year;
  int64_t seconds;
  if (utc)
    seconds = my_timegm(&work);
  else
  {
    work.tm_isdst = -1;
    seconds = (int64_t)mktime(&work);
  }
  if (seconds <= 0)
  {
    VLOG_WRN(s_Tag, "SetTM: Non-positive epoch (%lld), clamping to 0", (long long)seconds);
    seconds = 0;
  }
  // Past our last showable second the multiplication below could also wrap.
  int32_t rc = seconds > s_DateTimeMS_MaxSeconds ? -2 : DateTimeMS_SetEpoch(record, (uint64_t)seconds * 1000);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d", rc);
    return -1;
  }
  return 0;
}

// A "%u" of the fixed forms: optional blanks, then at least one digit. Unlike sscanf it takes no
// sign (which would wrap) and saturates instead of overflowing.
static int _DateTimeMS_ReadNumber(const char** text, int* value)
{
  const char* p = *text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
    p++;
  if (*p < '0' || *p > '9')
    return 0;
  int64_t number = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (number < 999999999)
      number = number * 10 + (*p - '0');
  *value = (int)(number > 999999999 ? 999999999 : number);
  *text = p;
  return 1;
}

// Reads "%u" conversions and literal separators ("-", ":" and a blank that matches any run of
// blanks) like sscanf would; the count of numbers read.
static int DateTimeMS_Internal_Parse(const char* text, const char* form, int* values)
{
  int count = 0;
  for (const char* f = form; *f != '\0'; f++)
  {
    if (*f == 'u')
    {
      if (!_DateTimeMS_ReadNumber(&text, &values[count]))
        return count;
      count++;
    }
    else if (*f == ' ')
    {
      while (*text == ' ' || *text == '\t')
        text++;
    }
    else if (*text++ != *f)
      return count;
  }
  return count;
}

int32_t DateTimeMS_Parse(DateTimeMS* record, const char* text, uint8_t utc)
{
  if (record == nullptr)
    return -1;
  memset(record, 0, sizeof *record);
  if (text == nullptr)
    return -1;
  // year, month, day, hour, minute, second
  int v[6] = {1970, 1, 1, 0, 0, 0};
  switch (strlen(text))
  {
  case 19:
    if (DateTimeMS_Internal_Parse(text, "u-u-u u:u:u", v) != 6)
      return -2;
    break;
  case 16:
    if (DateTimeMS_Internal_Parse(text, "u-u-u u:u", v) != 5)
      return -2;
    break;
  case 10:
    if (DateTimeMS_Internal_Parse(text, "u-u-u", v) != 3)
      return -3;
    break;
  case 8:
    if (DateTimeMS_Internal_Parse(text, "u:u:u", v + 3) != 3)
      return -4;
    break;
  default:
    return -1;
  }
  struct tm time = {};
  time.tm_year = v[0] - 1900;
  time.tm_mon = v[1] - 1;
  time.tm_mday = v[2];
  time.tm_hour = v[3];
  time.tm_min = v[4];
  time.tm_sec = v[5];
  time.tm_isdst = -1;
  int64_t seconds = utc ? my_timegm(&time) : (int64_t)mktime(&time);
  // The epoch is unsigned: a local time on 1970-01-01 east of Greenwich (or any earlier date) would
  // wrap to a time far in the future.
  if (seconds < 0)
    return -7;
  int32_t failed = utc ? -6 : -5;
  if (seconds > s_DateTimeMS_MaxSeconds || _DateTimeMS_Fill(record, seconds, -1) != 0)
  {
    memset(record, 0, sizeof *record);
    return failed;
  }
  if (strlen(record->utcText) != 19 || strlen(record->localText) != 19)
  {
    memset(record, 0, sizeof *record);
    return failed;
  }
  record->epochMS = (uint64_t)seconds * 1000;
  return 0;
}

int32_t DateTimeMS_ParseCustom(DateTimeMS* record, const char* text, uint8_t utc, const char* format)
{
  if (record == nullptr || text == nullptr || format == nullptr)
    return -1;
  // INT_MIN marks what the format did not set: no conversion can store it.
  struct tm time = {};
  time.tm_sec = time.tm_min = time.tm_hour = time.tm_mday = time.tm_mon = time.tm_year = INT_MIN;
  if (my_strptime(text, format, &time) == nullptr)
    return -1;
  // Unset fields left at -1 would be normalised into one second before the minute and a day in
  // 1899; they take the start of their range instead.
  if (time.tm_sec == INT_MIN)
    time.tm_sec = 0;
  if (time.tm_min == INT_MIN)
    time.tm_min = 0;
  if (time.tm_hour == INT_MIN)
    time.tm_hour = 0;
  if (time.tm_mday == INT_MIN)
    time.tm_mday = 1;
  if (time.tm_mon == INT_MIN)
    time.tm_mon = 0;
  if (time.tm_year == INT_MIN)
    time.tm_year = 70;
  DateTimeMS_Clear(record);
  int32_t rc = DateTimeMS_SetTM(record, &time, utc);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d", rc);
    return -2;
  }
  return 0;
}

int32_t DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* out)
{
  if (text == nullptr || out == nullptr)
    return -1;
  DateTimeMS record;
  int32_t rc = DateTimeMS_Parse(&record, text, 0);
  if (rc != 0)
    return rc;
  *out = record.epochMS;
  return 0;
}

int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b)
{
  return (int64_t)(b->epochMS - a->epochMS);
}

// Shared head of the Format operations: an emptied buffer and the record of the epoch.
static int32_t _DateTimeMS_FormatStart(uint64_t ms, char* buffer, uint32_t size, uint32_t minimum, DateTimeMS* record)
{
  if (buffer != nullptr && size > 0)
    buffer[0] = '\0';
  if (buffer == nullptr || size < minimum)
    return -1;
  return DateTimeMS_SetEpoch(record, ms) == 0 ? 0 : -1;
}

int32_t DateTimeMS_FormatLocalDate(uint64_t ms, char* buffer, uint32_t size)
{
  DateTimeMS record;
  if (_DateTimeMS_FormatStart(ms, buffer, size, 11, &record) != 0)
    return -1;
  snprintf(buffer, size, "%s", record.localDate);
  return 0;
}

int32_t DateTimeMS_FormatLocalDateTime(uint64_t ms, char* buffer, uint32_t size)
{
  DateTimeMS record;
  if (_DateTimeMS_FormatStart(ms, buffer, size, 20, &record) != 0)
    return -1;
  snprintf(buffer, size, "%s %s", record.localDate, record.localTime);
  return 0;
}

int32_t DateTimeMS_FormatLocalDateOrDateTime(uint64_t ms, char* buffer, uint32_t size)
{
  DateTimeMS record;
  if (_DateTimeMS_FormatStart(ms, buffer, size, 20, &record) != 0)
    return -1;
  if (strcmp(record.localTime, "00:00:00") == 0)
    snprintf(buffer, size, "%s", record.localDate);
  else
    snprintf(buffer, size, "%s %s", record.localDate, record.localTime);
  return 0;
}

// ---- my_strftime ----

struct _DateTimeMS_Out
{
  char* buffer;
  size_t size;
  size_t length;
};

// Every piece must leave room for the terminating NUL.
static bool append_str(_DateTimeMS_Out* out, const char* text)
{
  size_t n = strlen(text);
  if (out->length + n + 1 > out->size)
    return false;
  memcpy(out->buffer + out->length, text, n);
  out->length += n;
  out->buffer[out->length] = '\0';
  return true;
}

// As printf's "%0*lld" (pad '0') or "%*lld" (pad ' '), without printf: the record texts are
// rendered on every set and printf dominated their cost.
static bool append_num(_DateTimeMS_Out* out, long long value, int width, char pad)
{
  char reversed[24];
  int count = 0;
  unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
  do
  {
    reversed[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char digits[48];
  int n = 0;
  int sign = value < 0 ? 1 : 0;
  int fill = width - count - sign;
  if (pad != '0')
    for (; fill > 0; fill--)
      digits[n++] = ' ';
  if (sign)
    digits[n++] = '-';
  for (; fill > 0 && n < 40 - count; fill--)
    digits[n++] = '0';
  while (count > 0)
    digits[n++] = reversed[--count];
  digits[n] = '\0';
  return append_str(out, digits);
}

static long long _DateTimeMS_Mod(long long value, long long divisor)
{
  long long r = value % divisor;
  return r < 0 ? r + divisor : r;
}

static int _DateTimeMS_IsLeap(long long year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int iso_weeks_in_year(long long year)
{
  // Day of the week of 1 January (0 Sunday), Gauss's rule.
  long long y = year - 1;
  long long first = _DateTimeMS_Mod(1 + 5 * _DateTimeMS_Mod(y, 4) + 4 * _DateTimeMS_Mod(y, 100) + 6 * _DateTimeMS_Mod(y, 400), 7);
  return first == 4 || (first == 3 && _DateTimeMS_IsLeap(year)) ? 53 : 52;
}

static void iso_week_and_year(const struct tm* time, int* week, long long* year)
{
  int weekday = time->tm_wday == 0 ? 7 : time->tm_wday;
  long long y = (long long)time->tm_year + 1900;
  int w = (time->tm_yday - weekday + 11) / 7;
  if (w < 1)
  {
    y -= 1;
    w = iso_weeks_in_year(y);
  }
  else if (w > iso_weeks_in_year(y))
  {
    w = 1;
    y += 1;
  }
  *week = w;
  *year = y;
}

static const char* _DateTimeMS_Name(const char* const* table, int count, int index)
{
  return index >= 0 && index < count ? table[index] : "?";
}

static bool append_format(_DateTimeMS_Out* out, const char* format, const struct tm* t)
{
  long long year = (long long)t->tm_year + 1900;
  for (const char* f = format; *f != '\0'; f++)
  {
    if (*f != '%')
    {
      char single[2] = {*f, '\0'};
      if (!append_str(out, single))
        return false;
      continue;
    }
    f++;
    if (*f == 'E' || *f == 'O')
      f++;
    if (*f == '\0')
      return append_str(out, "%");
    int week = 0;
    long long isoYear = 0;
    bool ok = true;
    switch (*f)
    {
    case 'a':
      ok = append_str(out, _DateTimeMS_Name(s_DateTimeMS_WeekdaysShort, 7, t->tm_wday));
      break;
    case 'A':
      ok = append_str(out, _DateTimeMS_Name(s_DateTimeMS_Weekdays, 7, t->tm_wday));
      break;
    case 'b':
    case 'h':
      ok = append_str(out, _DateTimeMS_Name(s_DateTimeMS_MonthsShort, 12, t->tm_mon));
      break;
    case 'B':
      ok = append_str(out, _DateTimeMS_Name(s_DateTimeMS_Months, 12, t->tm_mon));
      break;
    case 'c':
      ok = append_format(out, "%a %b %e %H:%M:%S %Y", t);
      break;
    case 'C':
      ok = append_num(out, year / 100, 2, '0');
      break;
    case 'd':
      ok = append_num(out, t->tm_mday, 2, '0');
      break;
    case 'D':
    case 'x':
      ok = append_format(out, "%m/%d/%y", t);
      break;
    case 'e':
      ok = append_num(out, t->tm_mday, 2, ' ');
      break;
    case 'F':
      ok = append_format(out, "%Y-%m-%d", t);
      break;
    case 'G':
      iso_week_and_year(t, &week, &isoYear);
      ok = append_num(out, isoYear, 4, '0');
      break;
    case 'g':
      iso_week_and_year(t, &week, &isoYear);
      ok = append_num(out, _DateTimeMS_Mod(isoYear, 100), 2, '0');
      break;
    case 'H':
      ok = append_num(out, t->tm_hour, 2, '0');
      break;
    case 'I':
      ok = append_num(out, t->tm_hour % 12 == 0 ? 12 : t->tm_hour % 12, 2, '0');
      break;
    case 'j':
      ok = append_num(out, (long long)t->tm_yday + 1, 3, '0');
      break;
    case 'm':
      ok = append_num(out, (long long)t->tm_mon + 1, 2, '0');
      break;
    case 'M':
      ok = append_num(out, t->tm_min, 2, '0');
      break;
    case 'n':
      ok = append_str(out, "\n");
      break;
    case 't':
      ok = append_str(out, "\t");
      break;
    case 'p':
      ok = append_str(out, t->tm_hour < 12 ? "AM" : "PM");
      break;
    case 'r':
      ok = append_format(out, "%I:%M:%S %p", t);
      break;
    case 'R':
      ok = append_format(out, "%H:%M", t);
      break;
    case 'S':
      ok = append_num(out, t->tm_sec, 2, '0');
      break;
    case 'T':
    case 'X':
      ok = append_format(out, "%H:%M:%S", t);
      break;
    case 'u':
      ok = append_num(out, t->tm_wday == 0 ? 7 : t->tm_wday, 1, '0');
      break;
    case 'U':
      ok = append_num(out, ((long long)t->tm_yday - t->tm_wday + 7) / 7, 2, '0');
      break;
    case 'V':
      iso_week_and_year(t, &week, &isoYear);
      ok = append_num(out, week, 2, '0');
      break;
    case 'w':
      ok = append_num(out, t->tm_wday, 1, '0');
      break;
    case 'W':
      ok = append_num(out, ((long long)t->tm_yday - _DateTimeMS_Mod((long long)t->tm_wday + 6, 7) + 7) / 7, 2, '0');
      break;
    case 'y':
      ok = append_num(out, _DateTimeMS_Mod(year, 100), 2, '0');
      break;
    case 'Y':
      ok = append_num(out, year, 4, '0');
      break;
    case 'z':
    case 'Z':
      break;
    case '%':
      ok = append_str(out, "%");
      break;
    default:
    {
      char unknown[3] = {'%', *f, '\0'};
      ok = append_str(out, unknown);
      break;
    }
    }
    if (!ok)
      return false;
  }
  return true;
}

size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* time)
{
  if (buffer == nullptr || size == 0)
    return 0;
  buffer[0] = '\0';
  if (format == nullptr || time == nullptr)
    return 0;
  _DateTimeMS_Out out = {buffer, size, 0};
  if (!append_format(&out, format, time))
  {
    buffer[0] = '\0';
    return 0;
  }
  return out.length;
}

// ---- my_strptime ----

// Must start with a digit and takes every digit that follows; saturates instead of overflowing.
static bool _DateTimeMS_ScanNumber(const char** text, int* value)
{
  const char* p = *text;
  if (*p < '0' || *p > '9')
    return false;
  long long number = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (number < 999999999)
      number = number * 10 + (*p - '0');
  *value = (int)(number > 999999999 ? 999999999 : number);
  *text = p;
  return true;
}

// A name matches on its first three letters; no match stores and consumes nothing.
static void _DateTimeMS_ScanName(const char** text, const char* const* table, int count, int* field)
{
  for (int i = 0; i < count; i++)
  {
    if (strncasecmp(*text, table[i], 3) == 0)
    {
      *field = i;
      *text += 3;
      return;
    }
  }
}

char* my_strptime(const char* text, const char* format, struct tm* time)
{
  if (text == nullptr || format == nullptr || time == nullptr)
    return nullptr;
  const char* s = text;
  for (const char* f = format; *f != '\0'; f++)
  {
    if (*f != '%')
    {
      if (*s != *f)
        return nullptr;
      s++;
      continue;
    }
    f++;
    int value = 0;
    switch (*f)
    {
    case 'Y':
    case 'y':
    case 'm':
    case 'd':
    case 'e':
    case 'H':
    case 'M':
    case 'S':
      if (!_DateTimeMS_ScanNumber(&s, &value))
        return nullptr;
      if (*f == 'Y')
        time->tm_year = value - 1900;
      else if (*f == 'y')
        time->tm_year = value < 69 ? value + 100 : value;
      else if (*f == 'm')
        time->tm_mon = value - 1;
      else if (*f == 'd' || *f == 'e')
        time->tm_mday = value;
      else if (*f == 'H')
        time->tm_hour = value;
      else if (*f == 'M')
        time->tm_min = value;
      else
        time->tm_sec = value;
      break;
    case 'b':
    case 'B':
    case 'h':
      _DateTimeMS_ScanName(&s, s_DateTimeMS_MonthsShort, 12, &time->tm_mon);
      break;
    case 'a':
    case 'A':
      _DateTimeMS_ScanName(&s, s_DateTimeMS_WeekdaysShort, 7, &time->tm_wday);
      break;
    case '%':
      if (*s != '%')
        return nullptr;
      s++;
      break;
    default:
      // Includes a "%" that ends the format.
      return nullptr;
    }
  }
  return const_cast<char*>(s);
}
