#include "Libs/Spotprice/Spotprice.h"

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

static const char s_Tag[] = "Spotprice";
static const char s_MetaName[] = "Spotpris";
static const char s_MetaDescription[] = "Day-ahead electricity prices from elprisetjustnu.se";
static const char s_Unit[] = "öre/kWh";
// A polling run while the wall clock is not yet set waits this long for the clock sync.
static const uint64_t s_ClockWaitMS = 60000;

const char g_Spotprice_SeriesID[] = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
Spotprice* g_Spotprice = nullptr;
const char* g_Spotprice_BaseURL = "https://www.elprisetjustnu.se";
uint64_t g_Spotprice_RetryMS = 300000;

// The sort criteria of SpotpriceServer_Sortvalues (qsort's comparator has no user pointer).
static int32_t s_SortMode = 0;
static int32_t s_SortDescending = 0;

static bool _Spotprice_ClockPlausible(uint64_t wallMS)
{
  return wallMS >= Spotprice_ClockValidFromMS && wallMS <= Spotprice_ClockValidToMS;
}

// The start of the local hour that holds the time: minutes and seconds taken off the epoch, so the
// second 02:00 hour of an autumn day stays itself (setting the fields through mktime could not tell
// the two apart).
static uint64_t _Spotprice_HourStart(const DateTimeMS* time)
{
  uint64_t ms = time->epochMS - time->epochMS % 1000;
  uint64_t back = ((uint64_t)time->localTM.tm_min * 60 + (uint64_t)time->localTM.tm_sec) * 1000;
  return ms >= back ? ms - back : 0;
}

static void _Spotprice_ResetStats(SpotpriceSpanStats* stats)
{
  memset(stats, 0, sizeof *stats);
}

/* ------------------------------------------------------------ instance */

static void _Spotprice_ResetInstance(Spotprice* instance)
{
  memset(instance, 0, sizeof *instance);
  LinkedList_Initialize(&instance->users);
  _Spotprice_ResetStats(&instance->today);
  _Spotprice_ResetStats(&instance->forward);
  _Spotprice_ResetStats(&instance->month);
}

int32_t Spotprice_InitializePtr(Spotprice** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  Spotprice* instance = (Spotprice*)WAllocator_Alloc(sizeof(Spotprice));
  if (instance == nullptr)
    return -1;
  _Spotprice_ResetInstance(instance);
  Spotprice_CreateDatabase(instance);
  Spotprice_Update(instance);
  instance->pollingTask = StateMachineWorker_CreateTask(instance, Spotprice_Work, "Spotprice", "Polling");
  instance->updateTask = StateMachineWorker_CreateTask(instance, Spotprice_Work, "Spotprice", "Update");
  if (instance->pollingTask == nullptr || instance->updateTask == nullptr)
  {
    Spotprice_DisposePtr(&instance);
    return -2;
  }
  StateMachineWorker_SuspendTask(instance->pollingTask, Spotprice_FirstRunDelayMS);
  StateMachineWorker_SuspendTask(instance->updateTask, Spotprice_FirstRunDelayMS);
  *out = instance;
  return 0;
}

void Spotprice_DisposePtr(Spotprice** pointer)
{
  if (pointer == nullptr || *pointer == nullptr)
    return;
  Spotprice* instance = *pointer;
  VLOG_DBG(s_Tag, "Spotprice_Dispose: %p", (void*)instance);
  // A reply that came in after this would be stored into a freed record.
  int32_t cancelled = SimpleHTTPClient_CancelByUserData(instance);
  if (cancelled > 0)
    VLOG_DBG(s_Tag, "Spotprice_Dispose: %i request(s) in flight cancelled", cancelled);
  if (instance->pollingTask != nullptr)
    StateMachineWorker_DeleteTask(instance->pollingTask);
  if (instance->updateTask != nullptr)
    StateMachineWorker_DeleteTask(instance->updateTask);
  if (instance->series != nullptr)
    TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1);
  LinkedList_Clear(&instance->users);
  WAllocator_Free(instance);
  *pointer = nullptr;
}

int32_t Spotprice_InitializeGlobal(void* user)
{
  if (user == nullptr)
    return -1;
  if (g_Spotprice == nullptr)
  {
    int32_t rc = Spotprice_InitializePtr(&g_Spotprice);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Spotprice_InitializePtr: %i", rc);
      return -2;
    }
  }
  if (LinkedList_AddLast(&g_Spotprice->users, user) != 0)
  {
    // Without its token the user could never detach: an instance nobody holds would live on.
    if (g_Spotprice->users.count == 0)
      Spotprice_DisposePtr(&g_Spotprice);
    return -2;
  }
  return 0;
}

void Spotprice_DisposeGlobal(void* user)
{
  if (user == nullptr || g_Spotprice == nullptr)
    return;
  LinkedList_Remove(&g_Spotprice->users, user);
  if (g_Spotprice->users.count > 0)
  {
    VLOG_DBG(s_Tag, "Spotprice_DisposeGlobal: Still %i instances attached.", g_Spotprice->users.count);
    return;
  }
  Spotprice_DisposePtr(&g_Spotprice);
}

/* ------------------------------------------------------------ the series */

int32_t Spotprice_CreateDatabase(Spotprice* instance)
{
  if (instance == nullptr)
    return -1;
  TimeSeries* series = nullptr;
  int32_t rc = TimeSeriesRegistry_Acquire(g_Spotprice_SeriesID, 1, &series);
  if (rc != 0 && rc != 1)
  {
    VLOG_ERR(s_Tag, "Failed to initiate CDB. Errorcode: %i", rc);
    return -1;
  }
  if (rc == 0)
  {
    VLOG_INF(s_Tag, "CDB loaded from disk");
    VLOG_INF(s_Tag, "CDB header: start %llu, end %llu, interval %llu, type %u, unit \"%s\"",
             (unsigned long long)series->start, (unsigned long long)series->end,
             (unsigned long long)series->interval, (unsigned)series->type, series->unit);
    if (series->interval == Spotprice_SlotMS)
    {
      TimeSeriesMeta_Set(g_Spotprice_SeriesID, s_MetaName, s_MetaDescription);
      instance->series = series;
      return 1;
    }
    VLOG_WRN(s_Tag, "CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
             (unsigned long long)Spotprice_SlotMS, (unsigned long long)series->interval);
    TimeSeries_Delete(series);
    TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1);
    series = nullptr;
    rc = TimeSeriesRegistry_Acquire(g_Spotprice_SeriesID, 1, &series);
    if (rc != 1)
    {
      VLOG_ERR(s_Tag, "Failed to re-initiate empty CDB. Errorcode: %i", rc);
      if (rc == 0)
        TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1);
      return -3;
    }
  }
  rc = TimeSeries_Create(series, Spotprice_SeriesStartMS, Spotprice_SlotMS, ComValue_Type_FLOAT);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create CDB on disk. Errorcode: %i", rc);
    TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1);
    return -2;
  }
  VLOG_DBG(s_Tag, "CDB created on disk");
  TimeSeries_SetUnit(series, s_Unit);
  TimeSeries_WriteHeader(series);
  TimeSeriesMeta_Set(g_Spotprice_SeriesID, s_MetaName, s_MetaDescription);
  instance->series = series;
  return 0;
}

/* ------------------------------------------------------------ reading */

int32_t SpotpriceServer_GetValue(Spotprice* instance, const DateTimeMS* time, float* price)
{
  if (instance == nullptr || instance->series == nullptr || time == nullptr)
    return -2;
  uint64_t at = time->epochMS;
  ComValue value;
  ComValue_Clear(&value);
  if (TimeSeries_GetValue(instance->series, &at, &value, 0) != 0)
    return -1;
  if (price != nullptr)
    *price = ComValue_ToFloat(&value);
  return 0;
}

struct _Spotprice_Fill
{
  SpotpriceSlot* slots;
  uint32_t count;
  uint64_t first;
};

static int32_t _Spotprice_FillVisit(uint64_t time, const ComValue* value, void* user)
{
  _Spotprice_Fill* fill = (_Spotprice_Fill*)user;
  uint64_t index = (time - fill->first) / Spotprice_SlotMS;
  if (time >= fill->first && index < fill->count)
  {
    fill->slots[index].price = ComValue_ToFloat(value);
    fill->slots[index].flags |= SPOTPRICE_SLOT_VALID;
  }
  return 0;
}

int32_t SpotpriceServer_Getvalues(Spotprice* instance, const DateTimeMS* from, SpotpriceSlot* slots, uint32_t count)
{
  if (instance == nullptr || instance->series == nullptr || from == nullptr || (slots == nullptr && count > 0))
    return -1;
  uint64_t first = _Spotprice_HourStart(from);
  for (uint32_t i = 0; i < count; i++)
  {
    slots[i].price = 0.0f;
    slots[i].flags = 0;
    if (DateTimeMS_SetEpoch(&slots[i].start, first + (uint64_t)i * Spotprice_SlotMS) != 0)
      memset(&slots[i].start, 0, sizeof slots[i].start);
  }
  if (count == 0)
    return 0;
  // One range read rather than a read per slot; an hour start is always a slot boundary.
  _Spotprice_Fill fill = {slots, count, first};
  TimeSeries_GetValues(instance->series, first, first + (uint64_t)count * Spotprice_SlotMS, _Spotprice_FillVisit,
                       &fill);
  return 0;
}

static int _Spotprice_Compare(const void* a, const void* b)
{
  const SpotpriceSlot* x = (const SpotpriceSlot*)a;
  const SpotpriceSlot* y = (const SpotpriceSlot*)b;
  int order = 0;
  if (s_SortMode == 0)
  {
    bool xValid = (x->flags & SPOTPRICE_SLOT_VALID) != 0;
    bool yValid = (y->flags & SPOTPRICE_SLOT_VALID) != 0;
    // Slots without a price go last whichever way the prices run.
    if (xValid != yValid)
      return xValid ? -1 : 1;
    if (!xValid)
      return 0;
    order = x->price < y->price ? -1 : (x->price > y->price ? 1 : 0);
  }
  else
    order = x->start.epochMS < y->start.epochMS ? -1 : (x->start.epochMS > y->start.epochMS ? 1 : 0);
  return s_SortDescending ? -order : order;
}

void SpotpriceServer_Sortvalues(SpotpriceSlot* slots, uint32_t count, int32_t mode, int32_t descending)
{
  if (slots == nullptr || count < 2)
    return;
  s_SortMode = mode;
  s_SortDescending = descending != 0;
  qsort(slots, count, sizeof(SpotpriceSlot), _Spotprice_Compare);
}

struct _Spotprice_Walk
{
  float min;
  float max;
  uint64_t minTime;
  uint64_t maxTime;
  double sum;
  uint32_t priced;
};

static int32_t _Spotprice_WalkVisit(uint64_t time, const ComValue* value, void* user)
{
  _Spotprice_Walk* walk = (_Spotprice_Walk*)user;
  float price = ComValue_ToFloat(value);
  // Strictly below (above): among equal prices the earliest slot keeps the mark.
  if (price < walk->min)
  {
    walk->min = price;
    walk->minTime = time;
  }
  if (price > walk->max)
  {
    walk->max = price;
    walk->maxTime = time;
  }
  walk->sum += price;
  walk->priced++;
  return 0;
}

// The slots that a 15-minute walk from from visits while the cursor stays below to. The number of
// priced slots; the stats are written in any case (the times only when a slot had a price).
static uint32_t _Spotprice_Span(TimeSeries* series, uint64_t from, uint64_t to, SpotpriceSpanStats* stats)
{
  _Spotprice_Walk walk = {Spotprice_MinStart, Spotprice_MaxStart, 0, 0, 0.0, 0};
  // The walk reads the slot that holds each cursor; for a start inside a slot that is the range
  // [start of that slot, to - the start's offset into it).
  uint64_t offset = from % Spotprice_SlotMS;
  uint64_t first = from - offset;
  uint64_t end = to > offset ? to - offset : 0;
  if (end > first)
    TimeSeries_GetValues(series, first, end, _Spotprice_WalkVisit, &walk);
  stats->min = walk.min;
  stats->max = walk.max;
  stats->mid = (walk.max - walk.min) * 0.5f + walk.min;
  if (walk.priced > 0)
  {
    stats->mean = (float)(walk.sum / walk.priced);
    DateTimeMS_SetEpoch(&stats->minTime, walk.minTime);
    DateTimeMS_SetEpoch(&stats->maxTime, walk.maxTime);
  }
  else
  {
    stats->mid = 0.0f;
    stats->mean = std::numeric_limits<float>::quiet_NaN();
  }
  return walk.priced;
}

int32_t SpotpriceServer_GetSpanStats(Spotprice* instance, const DateTimeMS* from, const DateTimeMS* to,
                                     SpotpriceSpanStats* stats)
{
  if (instance == nullptr || instance->series == nullptr || stats == nullptr)
    return -1;
  DateTimeMS start;
  if (from != nullptr)
    start = *from;
  else
  {
    if (DateTimeMS_Now(&start) != 0)
      return -1;
    DateTimeMS_SetEpoch(&start, _Spotprice_HourStart(&start));
  }
  uint64_t end = to != nullptr ? to->epochMS : _Spotprice_HourStart(&start);
  return _Spotprice_Span(instance->series, start.epochMS, end, stats) > 0 ? 0 : -1;
}

/* ------------------------------------------------------------ statistics */

void Spotprice_Update(Spotprice* instance)
{
  if (instance == nullptr)
    return;
  VLOG_DBG(s_Tag, "Spotprice_Update");
  if (instance->series == nullptr)
  {
    VLOG_DBG(s_Tag, "Spotprice_Update: No database! Attempting to create one...");
    Spotprice_CreateDatabase(instance);
    return;
  }
  uint64_t wall = SystemTimeMS();
  if (!_Spotprice_ClockPlausible(wall))
  {
    VLOG_WRN(s_Tag, "Spotprice_Update: wall-clock not yet valid (epoch %llu ms); deferring update until time sync",
             (unsigned long long)wall);
    return;
  }
  DateTimeMS now;
  if (DateTimeMS_SetEpoch(&now, wall) != 0)
    return;
  float price = 0.0f;
  if (SpotpriceServer_GetValue(instance, &now, &price) == 0)
    instance->now = price;

  DateTimeMS today = now;
  DateTimeMS_Set(&today, -1, -1, -1, 0, 0, 0, 0);
  DateTimeMS tomorrow = today;
  DateTimeMS_AddDays(&tomorrow, 1);
  DateTimeMS dayAfter = today;
  DateTimeMS_AddDays(&dayAfter, 2);
  DateTimeMS monthStart = today;
  DateTimeMS_Set(&monthStart, -1, -1, 1, 0, 0, 0, 0);

  _Spotprice_Span(instance->series, today.epochMS, tomorrow.epochMS, &instance->today);
  _Spotprice_Span(instance->series, _Spotprice_HourStart(&now), dayAfter.epochMS, &instance->forward);
  _Spotprice_Span(instance->series, monthStart.epochMS, wall, &instance->month);
  VLOG_DBG(s_Tag, "Spotprice_Update: Now: %.2f öre/kWh", (double)instance->now);
}

/* ------------------------------------------------------------ fetching */

static int32_t _Spotprice_ConfiguredArea(void)
{
  json_t* config = nullptr;
  VoroCore_ReadConfig(&config);
  int32_t status = 0;
  int32_t area = config != nullptr ? JSON_getInt(config, "area", 4, &status) : 4;
  json_decref(config);
  return area;
}

int32_t SpotpriceServer_Poll(Spotprice* instance, const DateTimeMS* day)
{
  if (instance == nullptr || day == nullptr)
    return -1;
  int32_t area = instance->area >= 1 && instance->area <= 4 ? instance->area : _Spotprice_ConfiguredArea();
  if (area < 1 || area > 4)
  {
    VLOG_ERR(s_Tag, "Spotprice: Invalid area (%i)", area);
    return -1;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  int n = snprintf(config.url, sizeof config.url, "%s/api/v1/prices/%i/%02d-%02d_SE%i.json", g_Spotprice_BaseURL,
                   day->localTM.tm_year + 1900, day->localTM.tm_mon + 1, day->localTM.tm_mday, (int)area);
  if (n < 0 || (size_t)n >= sizeof config.url)
  {
    VLOG_ERR(s_Tag, "Spotprice: The price service's URL is too long");
    return 0;
  }
  config.userData = instance;
  config.callback = Spotprice_Callback;
  config.timeoutMS = Spotprice_RequestTimeoutMS;
  config.deadlineMS = Spotprice_RequestDeadlineMS;
  config.maxBodyBytes = Spotprice_ReplyMaxBytes;
  VLOG_DBG(s_Tag, "Fetching spotprice from %s", config.url);
  SimpleHTTPClient_GET(&config);
  return 0;
}

// Outside text for a log line: printable characters only, and not more than a time text can be.
static void _Spotprice_Printable(const char* text, char* out, size_t size)
{
  size_t n = 0;
  for (; text != nullptr && text[n] != '\0' && n + 1 < size; n++)
    out[n] = isprint((unsigned char)text[n]) ? text[n] : '?';
  out[n] = '\0';
}

static bool _Spotprice_Digits(const char* p, int count, int* out)
{
  int value = 0;
  for (int i = 0; i < count; i++)
  {
    if (!isdigit((unsigned char)p[i]))
      return false;
    value = value * 10 + (p[i] - '0');
  }
  *out = value;
  return true;
}

int32_t Spotprice_ParseTimeStart(const char* text, uint64_t* epochMS)
{
  if (text == nullptr || epochMS == nullptr)
    return -1;
  struct tm time;
  memset(&time, 0, sizeof time);
  const char* rest = my_strptime(text, "%Y-%m-%dT%H:%M:%S", &time);
  if (rest == nullptr)
    return -1;
  if (time.tm_year < 70 || time.tm_mon < 0 || time.tm_mon > 11 || time.tm_mday < 1 || time.tm_mday > 31 ||
      time.tm_hour < 0 || time.tm_hour > 23 || time.tm_min < 0 || time.tm_min > 59 || time.tm_sec < 0 ||
      time.tm_sec > 60)
    return -1;
  if (*rest == '.')
    for (rest++; isdigit((unsigned char)*rest); rest++)
    {
    }
  int64_t seconds = 0;
  if (*rest == 'Z' || *rest == 'z')
    seconds = my_timegm(&time);
  else if (*rest == '+' || *rest == '-')
  {
    // The service states the offset of each period; read as local time, the two 02:00 hours of the
    // autumn change would fall on one slot, and a controller in another zone would shift every price.
    int sign = *rest == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    const char* p = rest + 1;
    if (!_Spotprice_Digits(p, 2, &hours))
      return -1;
    p += 2;
    if (*p == ':')
      p++;
    if (isdigit((unsigned char)*p) && !_Spotprice_Digits(p, 2, &minutes))
      return -1;
    if (hours > 14 || minutes > 59)
      return -1;
    seconds = my_timegm(&time) - sign * (int64_t)(hours * 3600 + minutes * 60);
  }
  else
  {
    time.tm_isdst = -1;
    seconds = (int64_t)mktime(&time);
  }
  if (seconds <= 0)
    return -1;
  *epochMS = (uint64_t)seconds * 1000;
  return 0;
}

int32_t Spotprice_StoreReply(Spotprice* instance, const char* body, size_t length)
{
  if (instance == nullptr || body == nullptr)
    return -1;
  json_error_t error;
  json_t* reply = jansson_loadbBudget(body, length, 0, &error, JANSSON_REPLY_BUDGET);
  if (reply == nullptr)
  {
    VLOG_WRN(s_Tag, "Spotprice_Callback: Failed to parse JSON response.");
    return -1;
  }
  if (instance->series == nullptr)
  {
    VLOG_ERR(s_Tag, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i", -5);
    json_decref(reply);
    return 0;
  }
  int32_t stored = 0;
  const uint64_t wall = SystemTimeMS();
  size_t index;
  json_t* element;
  json_array_foreach(reply, index, element)
  {
    json_t* price = json_object_get(element, "SEK_per_kWh");
    if (!json_is_number(price))
      continue;
    const char* text = json_string_value(json_object_get(element, "time_start"));
    uint64_t at = 0;
    if (Spotprice_ParseTimeStart(text, &at) != 0)
    {
      char shown[48];
      _Spotprice_Printable(text, shown, sizeof shown);
      VLOG_ERR(s_Tag, "Failed to parse time \"%s\"", shown);
      continue;
    }
    if (at > wall + Spotprice_ReplyAheadMaxMS)
    {
      char shown[48];
      _Spotprice_Printable(text, shown, sizeof shown);
      VLOG_ERR(s_Tag, "Spotprice_Callback: Period \"%s\" lies too far ahead of the clock, not stored", shown);
      continue;
    }
    float ore = (float)(json_number_value(price) * 100.0);
    if (!std::isfinite(ore))
      continue;
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetFloat(&value, ore, 1);
    int32_t rc = TimeSeries_SetValue(instance->series, &at, &value, 1);
    if (rc != 0 && rc != 1)
    {
      VLOG_ERR(s_Tag, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i", rc);
      continue;
    }
    stored++;
  }
  TimeSeries_Sync(instance->series);
  json_decref(reply);
  return stored;
}

// A failed fetch is asked again after the retry time, unless the next planned poll comes first.
static void _Spotprice_ScheduleRetry(Spotprice* instance)
{
  StateMachineTask* task = instance->pollingTask;
  if (task == nullptr)
    return;
  uint64_t at = SystemTimeMS() + g_Spotprice_RetryMS;
  // Runnable, on its first delay or waiting for the clock: it polls before then anyway.
  if (task->sleepUntilMS != STATEMACHINETASK_SLEEP_UNTIL_RESUMED || task->wakeAtMS == 0 || task->wakeAtMS <= at)
    return;
  char text[24];
  DateTimeMS_FormatLocalDateTime(at, text, sizeof text);
  VLOG_INF(s_Tag, "Spotprice: Fetch failed; asking again at %s", text);
  StateMachineWorker_SuspendTaskUntil(task, at);
}

void Spotprice_Callback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  Spotprice* instance = (Spotprice*)userData;
  // Requests are cancelled when the instance goes; this only guards against one that was not.
  if (instance == nullptr || instance != g_Spotprice || request == nullptr)
    return;
  if (event == SIMPLEHTTPCLIENT_EVENT_ERROR)
  {
    VLOG_ERR(s_Tag, "Spotprice_Callback: Error fetching spotprice! Errorcode: %i", request->result);
    _Spotprice_ScheduleRetry(instance);
    return;
  }
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE)
    return;
  if (request->response.unread == 0)
  {
    VLOG_INF(s_Tag, "Spotprice_Callback: No data received.");
    _Spotprice_ScheduleRetry(instance);
    return;
  }
  VLOG_INF(s_Tag, "Spotprice_Callback: Done");
  int32_t stored = Spotprice_StoreReply(instance, (const char*)Buffer_GetReadPtr(&request->response),
                                        request->response.unread);
  if (stored <= 0)
    _Spotprice_ScheduleRetry(instance);
}

/* ------------------------------------------------------------ the tasks */

static void _Spotprice_PollSteps(Spotprice* instance)
{
  uint64_t wall = SystemTimeMS();
  DateTimeMS now;
  if (!_Spotprice_ClockPlausible(wall) || DateTimeMS_SetEpoch(&now, wall) != 0)
  {
    VLOG_WRN(s_Tag, "Spotprice_Work: wall-clock not yet valid (epoch %llu ms); polling again in %llu s",
             (unsigned long long)wall, (unsigned long long)(s_ClockWaitMS / 1000));
    StateMachineWorker_SuspendTask(instance->pollingTask, s_ClockWaitMS);
    return;
  }
  DateTimeMS today = now;
  DateTimeMS_Set(&today, -1, -1, -1, 0, 0, 0, 0);
  SpotpriceServer_Poll(instance, &today);

  DateTimeMS next = today;
  DateTimeMS_Set(&next, -1, -1, -1, Spotprice_PollHour, Spotprice_PollMinute, 0, 0);
  if (wall >= next.epochMS)
  {
    DateTimeMS tomorrow = today;
    DateTimeMS_AddDays(&tomorrow, 1);
    SpotpriceServer_Poll(instance, &tomorrow);
    DateTimeMS_AddDays(&next, 1);
  }
  instance->nextPollMS = next.epochMS;
  VLOG_DBG(s_Tag, "Spotprice_Work: Sleeping until %s", next.localText);
  StateMachineWorker_SuspendTaskUntil(instance->pollingTask, next.epochMS);
}

static void _Spotprice_UpdateSteps(Spotprice* instance)
{
  Spotprice_Update(instance);
  uint64_t wall = SystemTimeMS();
  uint64_t next = wall - wall % 60000 + 60000;
  char text[24];
  DateTimeMS_FormatLocalDateTime(next, text, sizeof text);
  VLOG_INF(s_Tag, "Spotprice_Work: Update complete. Sleeping until %s", text);
  StateMachineWorker_SuspendTaskUntil(instance->updateTask, next);

  int32_t area = _Spotprice_ConfiguredArea();
  if (area == instance->area)
    return;
  instance->area = area;
  VLOG_WRN(s_Tag, "Spotprice: Change in area-code detected! Forcing a poll...");
  _Spotprice_PollSteps(instance);
}

void Spotprice_Work(StateMachineTask* task, uint64_t nowMS)
{
  if (task == nullptr)
    return;
  Spotprice* instance = (Spotprice*)task->context;
  if (instance == nullptr)
    return;
  if (task == instance->updateTask)
    _Spotprice_UpdateSteps(instance);
  else if (task == instance->pollingTask)
    _Spotprice_PollSteps(instance);
}
