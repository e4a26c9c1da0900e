// Forecast replies come from a public service over the internet: any body must be taken whole or
// refused with a code, and a refused one must leave the forecast as it was.
#include "Libs/VLog/VLog.h"
#include "Libs/Weather/Weather.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  static Weather weather;
  memset(&weather, 0, sizeof weather);
  weather.interval = 900;
  Weather before = weather;
  int32_t rc = Weather_Parse(&weather, (const char*)data, size);
  if (rc != 0 && memcmp(&before, &weather, sizeof weather) != 0)
    abort();
  if (rc == 0)
  {
    // A stored reply answers the readers and the poll planner with plain figures.
    uint64_t next = Weather_NextPollS(weather.time, weather.interval, weather.time);
    if (next < 60)
      abort();
    Weather_IsFreshAt(weather.time, weather.interval, weather.time);
  }
  return 0;
}
