#include "Libs/Weather/WeatherService.h"

#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/Weather/Weather.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char s_Tag[] = "WeatherService";

const char g_WeatherService_ID[] = "db065994-2082-4904-9381-ffdc428d8324";
WeatherService* g_WeatherService = nullptr;

static char s_BaseURL[256];

static void _Weather_FirstPollFromEnvironment(void)
{
  const char* text = getenv("VORO_WEATHER_FIRST_POLL_S");
  if (text == nullptr || text[0] == '\0')
    return;
  char* end = nullptr;
  long seconds = strtol(text, &end, 10);
  if (*end != '\0' || seconds < 0 || seconds > 3600)
  {
    VLOG_WRN(s_Tag, "VORO_WEATHER_FIRST_POLL_S left out: not a number of seconds 0..3600");
    return;
  }
  g_Weather_FirstPollMinS = (float)seconds;
  g_Weather_FirstPollMaxS = (float)seconds;
}

int32_t Weather_SettingsFromEnvironment(void)
{
  _Weather_FirstPollFromEnvironment();
  const char* url = getenv("VORO_WEATHER_URL");
  if (url == nullptr || url[0] == '\0')
    return 0;
  if ((strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) || strlen(url) >= sizeof(s_BaseURL))
  {
    VLOG_WRN(s_Tag, "VORO_WEATHER_URL left out: not an http(s) address that fits");
    return 0;
  }
  snprintf(s_BaseURL, sizeof(s_BaseURL), "%s", url);
  g_Weather_BaseURL = s_BaseURL;
  return 1;
}

int32_t WeatherService_Initialize(void)
{
  Weather_SettingsFromEnvironment();
  WeatherService* record = (WeatherService*)WAllocator_Calloc(sizeof(WeatherService));
  if (record == nullptr)
    return -1;
  Service* service = nullptr;
  int32_t rc = Services_Register(g_WeatherService_ID, "Weather", "0000000", 0, &service);
  if (rc != 0 || service == nullptr)
  {
    VLOG_ERR(s_Tag, "WeatherService: Services_Register failed: %i", rc);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  service->context = record;
  service->callbacks.start = WeatherService_Start;
  service->callbacks.work = WeatherService_Work;
  service->callbacks.stop = WeatherService_Stop;
  g_WeatherService = record;
  return 0;
}

void WeatherService_Dispose(void)
{
  WeatherService* record = g_WeatherService;
  if (record == nullptr)
    return;
  // Once the registry is gone it has stopped the service and freed its record itself.
  if (g_Services != nullptr && record->service != nullptr)
    Services_Unregister(record->service);
  g_WeatherService = nullptr;
  WAllocator_Free(record);
}

int32_t WeatherService_Start(void* context)
{
  if (context == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "WeatherService_Start();");
  int32_t rc = Weather_InitializeGlobal(context);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "WeatherService: Weather_InitializeGlobal failed: %i", rc);
    return -2;
  }
  return 0;
}

int32_t WeatherService_Stop(void* context)
{
  if (context == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "WeatherService_Stop();");
  Weather_DisposeGlobal(context);
  return 0;
}

int32_t WeatherService_Work(void* context, uint64_t nowMS)
{
  return 1;
}
