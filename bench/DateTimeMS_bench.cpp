// Filling a date-time record from epoch ms, against the C library's own conversions that it wraps
// (both broken-down times and both texts).
#include "Libs/DateTimeMS.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{

const char s_CET[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

void UseControllerZone()
{
  setenv("TZ", s_CET, 1);
  tzset();
  DateTimeMS_SetTimezoneApplied(1);
}

void BM_DateTimeMS_SetEpoch(benchmark::State& state)
{
  UseControllerZone();
  DateTimeMS record;
  uint64_t ms = 1700000000123ull;
  for (auto _ : state)
  {
    DateTimeMS_SetEpoch(&record, ms);
    benchmark::DoNotOptimize(record);
    ms += 61001; // a new minute each time, as the calendar code sees it
  }
}
BENCHMARK(BM_DateTimeMS_SetEpoch);

void BM_libc_gmtime_localtime_strftime(benchmark::State& state)
{
  UseControllerZone();
  uint64_t ms = 1700000000123ull;
  struct tm utc;
  struct tm local;
  char utcText[128];
  char localText[128];
  for (auto _ : state)
  {
    time_t seconds = (time_t)(ms / 1000);
    gmtime_r(&seconds, &utc);
    localtime_r(&seconds, &local);
    size_t n = strftime(utcText, sizeof utcText, "%Y-%m-%d %H:%M:%S", &utc);
    snprintf(utcText + n, sizeof utcText - n, ".%03u", (unsigned)(ms % 1000));
    n = strftime(localText, sizeof localText, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(localText + n, sizeof localText - n, ".%03u", (unsigned)(ms % 1000));
    benchmark::DoNotOptimize(utcText);
    benchmark::DoNotOptimize(localText);
    ms += 61001;
  }
}
BENCHMARK(BM_libc_gmtime_localtime_strftime);

} // namespace
