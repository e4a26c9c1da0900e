// A metric works off one slot per pass of its task, so one slot's computation is what a pass of the
// metrics service costs at most per metric. The figure: a daily metric over a source series of
// one-minute samples (1440 in the slot) with "delta(e) + avg(e) + max(e)", the whole slot computed
// and written to its output series each iteration, in the controller's CET zone. Beside it, the
// nearest reference: the same day read back as one range read of the series file and reduced by a
// plain loop, the floor that any slot computation over those files has to pay.
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "BenchWorkFolder.h"
#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

const char* const s_SourceId = "3b241101-e2bb-4255-8caf-4136c566a962";
const char* const s_MetricId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const uint64_t s_Minute = 60000;

uint64_t s_Wall = 0;

int ReadWall(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_Wall / 1000);
  now->tv_nsec = (long)(s_Wall % 1000) * 1000000;
  return 0;
}

int NoSync(int)
{
  return 0;
}

void EnterWorkFolder()
{
  Bench_EnterWorkFolder("metric-bench");
}

// The local midnight that starts the benchmark's day, with the day's samples stored (once).
uint64_t PrepareDay()
{
  static uint64_t day = 0;
  if (day != 0)
    return day;
  EnterWorkFolder();
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  g_FileEEPROM_Sync = NoSync;
  g_SystemTime_ReadWallClock = ReadWall;
  g_SystemTimeMS_IsSet = 1;
  TimeSeriesRegistry_Initialize();
  day = CalendarInterval_AlignStart(CalendarInterval{CalendarInterval_Kind_Daily, 0}, 1709629200000ull);
  TimeSeries* series = nullptr;
  if (TimeSeriesRegistry_Acquire(s_SourceId, 1, &series) != 1 ||
      TimeSeries_Create(series, day, s_Minute, ComValue_Type_DOUBLE) != 0)
    abort();
  for (uint64_t i = 0; i <= 1440 + 60; i++)
  {
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_DOUBLE;
    value.value.f64 = 1000.0 + 0.5 * (double)i;
    uint64_t at = day + i * s_Minute;
    TimeSeries_SetValue(series, &at, &value, 1);
  }
  return day;
}

void BM_MetricSlot_DayOfMinuteSamples(benchmark::State& state)
{
  uint64_t day = PrepareDay();
  std::string text = std::string("{\"id\":\"") + s_MetricId + "\",\"interval\":\"daily\",\"startTime\":" +
                     std::to_string(day) + ",\"sources\":[{\"id\":\"e\",\"source\":\"" + s_SourceId +
                     "\"}],\"expression\":\"delta(e) + avg(e) + max(e)\"}";
  json_t* document = json_loads(text.c_str(), 0, nullptr);
  MetricsDefinition* metric = nullptr;
  if (document == nullptr || MetricsDefinition_InitializePtr(document, &metric) != 0)
  {
    state.SkipWithError("cannot load the metric");
    json_decref(document);
    return;
  }
  json_decref(document);
  // The slot's end exactly: the slot is due and no running slot follows it.
  s_Wall = MetricsDefinition_NextSlotBoundary(metric, day);
  uint64_t now = 1;
  MetricsDefinition_Work(metric, now);
  if (!metric->resumed)
    state.SkipWithError("the metric did not resume");
  for (auto _ : state)
  {
    metric->nextSlotStart = day;
    metric->nextRun = 0;
    MetricsDefinition_Work(metric, ++now);
    benchmark::DoNotOptimize(metric->liveValue);
  }
  if (metric->nextSlotStart != s_Wall)
    state.SkipWithError("the slot was not computed");
  state.SetItemsProcessed(state.iterations() * 1440);
  MetricsDefinition_DisposePtr(&metric);
}
BENCHMARK(BM_MetricSlot_DayOfMinuteSamples);

struct Reduction
{
  double sum = 0;
  double max = -1e300;
  int count = 0;
};

int32_t Reduce(uint64_t, const ComValue* value, void* user)
{
  Reduction* r = (Reduction*)user;
  double v = ComValue_ToDouble(value);
  r->sum += v;
  r->max = v > r->max ? v : r->max;
  r->count++;
  return 0;
}

// Reference: the same day's samples as one range read and a plain loop.
void BM_MetricSlot_Reference_RangeReadOfTheDay(benchmark::State& state)
{
  uint64_t day = PrepareDay();
  TimeSeries* series = nullptr;
  if (TimeSeriesRegistry_Find(s_SourceId, &series) != 0)
  {
    state.SkipWithError("no source series");
    return;
  }
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Daily, 0}, day);
  for (auto _ : state)
  {
    Reduction r;
    TimeSeries_GetValues(series, day, end, Reduce, &r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1440);
}
BENCHMARK(BM_MetricSlot_Reference_RangeReadOfTheDay);

} // namespace
