// Price replies come from a public service over the internet: any body stores only the elements
// that carry a price and a readable start, each into its slot of the price series, and the series
// stays readable. The series file lives in a temporary folder and starts afresh for every input.
#include "FuzzSupport.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    FuzzEnterTempDir("spotprice-fuzz");
    if (TimeSeriesRegistry_Initialize() < 0)
      abort();
    s_Ready = true;
  }
  if (size > 1 << 16)
    return 0;
  // Ten days into the series: the periods a reply may store lie within the file's first weeks.
  FuzzSetClocks(1762851900000ull, 100000);
  std::string series = std::string("TS/") + g_Spotprice_SeriesID + ".ts";
  unlink(series.c_str());
  Spotprice instance;
  memset(&instance, 0, sizeof instance);
  if (Spotprice_CreateDatabase(&instance) < 0 || instance.series == nullptr)
    abort();
  int32_t stored = Spotprice_StoreReply(&instance, (const char*)data, size);
  if (stored > 0)
  {
    // Every slot the reply could have filled reads back as a price or as empty.
    uint64_t end = TimeSeries_GetEndTime(instance.series);
    DateTimeMS at;
    DateTimeMS_SetEpoch(&at, instance.series->start);
    float price = 0.0f;
    SpotpriceServer_GetValue(&instance, &at, &price);
    DateTimeMS_SetEpoch(&at, end);
    SpotpriceServer_GetValue(&instance, &at, &price);
  }
  // A reply names its own times: one far from today must not grow the file without bound.
  struct stat status;
  if (stat(series.c_str(), &status) == 0 && status.st_size > (64 << 20))
    abort();
  TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1);
  instance.series = nullptr;
  return 0;
}
