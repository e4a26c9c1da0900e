#include "Libs/Weather/Weather.h"

#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/random.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "Weather";

const char* const Weather_TypeVariable[WEATHER_VARIABLES] = {
  "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
  "wind_speed_10m", "wind_direction_10m", "visibility",           "cloud_cover",  "uv_index",
};
const char g_Weather_ProbabilityVariable[] = "precipitation_probability";

const char* g_Weather_BaseURL = WEATHER_BASE_URL_DEFAULT;
float g_Weather_FirstPollMinS = 30.0f;
float g_Weather_FirstPollMaxS = 90.0f;

Weather* g_Weather = nullptr;

// Both variable lists of the request: the eleven in index order, then the probability.
#define WEATHER_VARIABLE_LIST                                                                                  \
  "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"       \
  "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability"

/* ------------------------------------------------------------ instance */

static void _Weather_Dispose(Weather* weather);

static void _Weather_Free(Weather* weather)
{
  LinkedList_Dispose(&weather->users);
  WAllocator_Free(weather);
}

int32_t Weather_InitializeGlobal(void* user)
{
  if (user == nullptr)
  {
    VLOG_DBG(s_Tag, "Weather_InitializePtr: %i", -1);
    return -1;
  }
  if (g_Weather == nullptr)
  {
    Weather* weather = (Weather*)WAllocator_Calloc(sizeof(Weather));
    if (weather == nullptr || LinkedList_Initialize(&weather->users) != 0)
    {
      if (weather != nullptr)
        WAllocator_Free(weather);
      VLOG_DBG(s_Tag, "Weather_InitializePtr: %i", -2);
      return -2;
    }
    weather->interval = WEATHER_DEFAULT_INTERVAL_S;
    weather->task = StateMachineWorker_CreateTask(weather, Weather_Work, "Weather", "Polling");
    if (weather->task == nullptr)
    {
      _Weather_Free(weather);
      VLOG_DBG(s_Tag, "Weather_InitializePtr: %i", -2);
      return -2;
    }
    // Spread over a minute so that controllers started together do not poll together.
    uint64_t delayS = (uint64_t)getRandomFloat(g_Weather_FirstPollMinS, g_Weather_FirstPollMaxS);
    StateMachineWorker_SuspendTask(weather->task, delayS * 1000);
    g_Weather = weather;
  }
  if (LinkedList_IndexOf(&g_Weather->users, user) < 0 && LinkedList_AddLast(&g_Weather->users, user) != 0)
  {
    if (g_Weather->users.count == 0)
      _Weather_Dispose(g_Weather);
    VLOG_DBG(s_Tag, "Weather_InitializePtr: %i", -2);
    return -2;
  }
  return 0;
}

void Weather_DisposeGlobal(void* user)
{
  Weather* weather = g_Weather;
  if (weather == nullptr || user == nullptr)
    return;
  LinkedList_Remove(&weather->users, user);
  if (weather->users.count > 0)
  {
    VLOG_DBG(s_Tag, "Weather_DisposeGlobal: Still %i instances attached.", (int)weather->users.count);
    return;
  }
  _Weather_Dispose(weather);
}

static void _Weather_Dispose(Weather* weather)
{
  VLOG_DBG(s_Tag, "Weather_Dispose: %p", (void*)weather);
  // A request under way would otherwise complete into the freed instance, or into a new one that
  // happens to be made at the same address.
  SimpleHTTPClient_CancelByUserData(weather);
  StateMachineWorker_DeleteTask(weather->task);
  g_Weather = nullptr;
  _Weather_Free(weather);
}

/* ------------------------------------------------------------ reading */

int32_t Weather_IsFreshAt(uint64_t time, uint64_t interval, uint64_t nowS)
{
  return time != 0 && nowS <= time + 2 * interval + 60 ? 1 : 0;
}

static int32_t _Weather_Read(const WeatherVariable* variable, uint32_t slot, float* out)
{
  if (!variable->slots[slot].valid)
    return -3;
  if (out != nullptr)
    *out = variable->slots[slot].value;
  return Weather_IsFreshAt(g_Weather->time, g_Weather->interval, SystemTimeMS() / 1000) ? 0 : 1;
}

int32_t Weather_GetValue(uint32_t variable, uint32_t slot, float* out)
{
  if (g_Weather == nullptr)
    return -1;
  if (variable >= WEATHER_VARIABLES || slot >= WEATHER_SLOTS)
    return -2;
  return _Weather_Read(&g_Weather->variables[variable], slot, out);
}

int32_t Weather_GetProbability(uint32_t slot, float* out)
{
  if (g_Weather == nullptr)
    return -1;
  if (slot >= WEATHER_SLOTS)
    return -2;
  return _Weather_Read(&g_Weather->probability, slot, out);
}

uint64_t Weather_GetTime(void)
{
  return g_Weather != nullptr ? g_Weather->time : 0;
}

uint64_t Weather_GetInterval(void)
{
  return g_Weather != nullptr ? g_Weather->interval : WEATHER_DEFAULT_INTERVAL_S;
}

int32_t Weather_IsFresh(void)
{
  if (g_Weather == nullptr)
    return 0;
  return Weather_IsFreshAt(g_Weather->time, g_Weather->interval, SystemTimeMS() / 1000);
}

int32_t Weather_HasError(void)
{
  return g_Weather != nullptr ? g_Weather->error : 0;
}

/* ------------------------------------------------------------ request */

const char* Weather_SanitizeTimezone(const char* region)
{
  if (region == nullptr || region[0] == '\0')
    return "auto";
  size_t n = 0;
  for (; region[n] != '\0'; n++)
  {
    char c = region[n];
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '+' || c == '/' || c == '-';
    if (!allowed || n >= WEATHER_TIMEZONE_MAX)
      return "auto";
  }
  return region;
}

int32_t Weather_BuildRequest(char* out, size_t size, double latitude, double longitude, const char* region)
{
  int n = snprintf(out, size,
                   "%s/v1/forecast?latitude=%.4f&longitude=%.4f&current=" WEATHER_VARIABLE_LIST
                   "&hourly=" WEATHER_VARIABLE_LIST "&forecast_days=1&timezone=%s&timeformat=unixtime"
                   "&wind_speed_unit=ms",
                   g_Weather_BaseURL != nullptr ? g_Weather_BaseURL : "", latitude, longitude,
                   Weather_SanitizeTimezone(region));
  return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* ------------------------------------------------------------ reply */

static void _Weather_Hourly(WeatherVariable* variable, json_t* array)
{
  float minimum = 0, maximum = 0, sum = 0;
  uint32_t count = 0;
  size_t index;
  json_t* element;
  if (json_is_array(array))
  {
    json_array_foreach(array, index, element)
    {
      if (!json_is_number(element))
        continue;
      float value = (float)json_number_value(element);
      if (count == 0 || value < minimum)
        minimum = value;
      if (count == 0 || value > maximum)
        maximum = value;
      sum += value;
      count++;
    }
  }
  uint8_t valid = count > 0 ? 1 : 0;
  float values[WEATHER_SLOTS] = {0, maximum, count > 0 ? sum / (float)count : 0, minimum, sum};
  for (int slot = WEATHER_SLOT_MAX; slot < WEATHER_SLOTS; slot++)
  {
    variable->slots[slot].value = valid ? values[slot] : 0;
    variable->slots[slot].valid = valid;
  }
}

static void _Weather_Take(WeatherVariable* variable, json_t* current, json_t* hourly, const char* name)
{
  json_t* now = json_object_get(current, name);
  if (json_is_number(now))
  {
    variable->slots[WEATHER_SLOT_CURRENT].value = (float)json_number_value(now);
    variable->slots[WEATHER_SLOT_CURRENT].valid = 1;
  }
  else
    variable->slots[WEATHER_SLOT_CURRENT].valid = 0;
  _Weather_Hourly(variable, json_object_get(hourly, name));
}

int32_t Weather_Parse(Weather* weather, const char* body, size_t length)
{
  json_error_t error;
  json_t* reply = body != nullptr ? jansson_loadbBudget(body, length, 0, &error, JANSSON_REPLY_BUDGET) : nullptr;
  if (reply == nullptr)
    return -1;
  json_t* current = json_object_get(reply, "current");
  json_t* hourly = json_object_get(reply, "hourly");
  if (!json_is_object(current) || !json_is_object(hourly))
  {
    VLOG_WRN(s_Tag, "Weather_Parse: Response is missing 'current'/'hourly'");
    json_decref(reply);
    return -2;
  }
  json_t* time = json_object_get(current, "time");
  if (!json_is_integer(time) || json_integer_value(time) == 0)
  {
    VLOG_WRN(s_Tag, "Weather_Parse: Response is missing 'current/time'");
    json_decref(reply);
    return -3;
  }
  json_t* intervalMember = json_object_get(current, "interval");
  int64_t interval = json_is_integer(intervalMember) ? (int64_t)json_integer_value(intervalMember)
                                                     : (int64_t)WEATHER_DEFAULT_INTERVAL_S;
  if (interval < (int64_t)WEATHER_MIN_INTERVAL_S)
    interval = (int64_t)WEATHER_MIN_INTERVAL_S;
  if (interval > (int64_t)WEATHER_MAX_INTERVAL_S)
    interval = (int64_t)WEATHER_MAX_INTERVAL_S;

  for (int i = 0; i < WEATHER_VARIABLES; i++)
    _Weather_Take(&weather->variables[i], current, hourly, Weather_TypeVariable[i]);
  _Weather_Take(&weather->probability, current, hourly, g_Weather_ProbabilityVariable);
  weather->probability.slots[WEATHER_SLOT_SUM] = weather->probability.slots[WEATHER_SLOT_MAX];

  weather->time = (uint64_t)json_integer_value(time);
  weather->interval = (uint64_t)interval;
  weather->error = 0;
  json_decref(reply);
  return 0;
}

uint64_t Weather_NextPollS(uint64_t time, uint64_t interval, uint64_t nowS)
{
  uint64_t next = time + interval + 15;
  if (nowS + 2 * interval < next)
    next = nowS + 2 * interval;
  // A stamp more than an interval old puts next before now: that is a poll due at once, not one
  // an unsigned difference would put centuries away.
  if (next <= nowS || next - nowS <= 60)
    return 60;
  return next - nowS;
}

static void _Weather_Retry(Weather* weather)
{
  weather->error = 1;
  StateMachineWorker_SuspendTask(weather->task, WEATHER_RETRY_MS);
}

void Weather_Callback(void* user, int32_t event, SimpleHTTPClient* request)
{
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE && event != SIMPLEHTTPCLIENT_EVENT_ERROR)
    return;
  Weather* weather = g_Weather;
  if (weather == nullptr || user != weather)
    return;
  weather->inFlight = 0;
  if (event == SIMPLEHTTPCLIENT_EVENT_ERROR)
  {
    VLOG_WRN(s_Tag, "Weather_Callback: Fetch failed: %s", SimpleHTTPClient_GetErrorString(request));
    _Weather_Retry(weather);
    return;
  }
  const char* body = request != nullptr ? (const char*)Buffer_GetReadPtr(&request->response) : nullptr;
  size_t length = request != nullptr ? request->response.unread : 0;
  if (Weather_Parse(weather, body, length) != 0)
  {
    _Weather_Retry(weather);
    return;
  }
  const WeatherVariable* temperature = &weather->variables[0];
  VLOG_DBG(s_Tag, "Weather_Callback: Updated. Now: %.1f °C (spot), today %.1f..%.1f °C",
           (double)temperature->slots[WEATHER_SLOT_CURRENT].value, (double)temperature->slots[WEATHER_SLOT_MIN].value,
           (double)temperature->slots[WEATHER_SLOT_MAX].value);
  uint64_t delayS = Weather_NextPollS(weather->time, weather->interval, SystemTimeMS() / 1000);
  StateMachineWorker_SuspendTask(weather->task, delayS * 1000);
}

/* ------------------------------------------------------------ polling */

static double _Weather_Number(json_t* config, const char* group, const char* name)
{
  json_t* value = json_object_get(json_object_get(config, group), name);
  return json_is_number(value) ? json_number_value(value) : 0.0;
}

void Weather_Work(StateMachineTask* task, uint64_t nowMS)
{
  Weather* weather = (Weather*)task->context;
  if (weather == nullptr || weather != g_Weather)
    return;
  if (weather->inFlight)
  {
    StateMachineWorker_SuspendTask(task, WEATHER_IN_FLIGHT_MS);
    return;
  }
  uint64_t wallMS = SystemTimeMS();
  if (wallMS < WEATHER_CLOCK_MIN_MS || wallMS > WEATHER_CLOCK_MAX_MS)
  {
    if (weather->clockMisses < UINT32_MAX)
      weather->clockMisses++;
    if (weather->clockMisses >= WEATHER_CLOCK_MISSES_FOR_ERROR)
      weather->error = 1;
    StateMachineWorker_SuspendTask(task, WEATHER_RETRY_MS);
    return;
  }
  weather->clockMisses = 0;

  json_t* config = nullptr;
  if (VoroCore_ReadConfig(&config) != 0 || config == nullptr)
  {
    VLOG_WRN(s_Tag, "Weather_Work: Failed to read config");
    StateMachineWorker_SuspendTask(task, WEATHER_RETRY_MS);
    return;
  }
  double latitude = _Weather_Number(config, "location", "lat");
  double longitude = _Weather_Number(config, "location", "lon");
  json_t* region = json_object_get(json_object_get(config, "timezone"), "region");
  SimpleHTTPClient_Config request;
  memset(&request, 0, sizeof(request));
  int32_t built = Weather_BuildRequest(request.url, sizeof(request.url), latitude, longitude,
                                       json_is_string(region) ? json_string_value(region) : "");
  json_decref(config);

  if (latitude == 0.0 || longitude == 0.0)
  {
    VLOG_WRN(s_Tag, "Weather_Work: No valid location (lat/lon) in config");
    _Weather_Retry(weather);
    return;
  }
  if (built != 0)
  {
    VLOG_WRN(s_Tag, "Weather_Work: Request does not fit");
    _Weather_Retry(weather);
    return;
  }
  VLOG_DBG(s_Tag, "Weather_Work: Fetching %s", request.url);
  request.userData = weather;
  request.callback = Weather_Callback;
  request.timeoutMS = WEATHER_REQUEST_TIMEOUT_MS;
  request.deadlineMS = WEATHER_REQUEST_DEADLINE_MS;
  request.maxBodyBytes = WEATHER_REPLY_MAX_BYTES;
  if (SimpleHTTPClient_GET(&request) != 0)
  {
    VLOG_WRN(s_Tag, "Weather_Work: SimpleHTTPClient_GET failed");
    _Weather_Retry(weather);
    return;
  }
  weather->inFlight = 1;
  // The reply's callback normally sets an earlier wake-up.
  StateMachineWorker_SuspendTask(task, weather->interval * 1000 + WEATHER_RETRY_MS);
  (void)nowMS;
}
