// A report writes one snapshot per walk step, so one snapshot is what a pass of the report service
// costs at most per report. The figure: a month of hourly rows (744) over 20 points' series of
// five-minute samples, one column "avg" per point, computed and written to its snapshot file each
// iteration, in the controller's CET zone. Beside it, the nearest reference: the same month of
// every series read back as one range read each and reduced by a plain loop, the floor that any
// table over those files has to pay.
#include "BenchWorkFolder.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

const char* const s_ReportId = "0c7f8a52-3e61-4d2b-9a1f-5b6c7d8e9f01";
const int s_Points = 20;
const uint64_t s_Hour = 3600000;
const uint64_t s_Sample = 300000;

uint64_t s_Wall = 0;
std::vector<std::string> s_SeriesIds;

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

// March 2024 from local midnight, with every series' samples stored (once).
uint64_t PrepareMonth()
{
  static uint64_t month = 0;
  if (month != 0)
    return month;
  Bench_EnterWorkFolder("report-bench");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  DateTimeMS_SetTimezoneApplied(1);
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  g_FileEEPROM_Sync = NoSync;
  g_SystemTime_ReadWallClock = ReadWall;
  g_SystemTimeMS_IsSet = 1;
  TimeSeriesRegistry_Initialize();
  month = CalendarInterval_AlignStart(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, 1710000000000ull);
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, month);
  for (int p = 0; p < s_Points; p++)
  {
    uuid id;
    uuid_GenerateHash(&id, ("report-bench-point-" + std::to_string(p)).c_str());
    s_SeriesIds.push_back(id.text);
    TimeSeries* series = nullptr;
    if (TimeSeriesRegistry_Acquire(id.text, 1, &series) != 1 ||
        TimeSeries_Create(series, month, s_Sample, ComValue_Type_FLOAT) != 0)
      abort();
    for (uint64_t t = month; t < end; t += s_Sample)
    {
      ComValue value;
      ComValue_Clear(&value);
      ComValue_SetFloat(&value, 20.0f + (float)p + (float)((t - month) / s_Sample % 12), 1);
      uint64_t at = t;
      TimeSeries_SetValue(series, &at, &value, 1);
    }
  }
  return month;
}

// The last hour of the month as the snapshot's period: its 744 rows reach back to the 1st.
void BM_ReportSnapshot_MonthOfHourlyRowsFor20Points(benchmark::State& state)
{
  uint64_t month = PrepareMonth();
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, month);
  int rows = (int)((end - month) / s_Hour);
  std::string sources, columns;
  for (int p = 0; p < s_Points; p++)
  {
    sources += std::string(p ? "," : "") + "{\"id\":\"p" + std::to_string(p) + "\",\"ts\":\"" + s_SeriesIds[(size_t)p] + "\"}";
    columns += std::string(p ? "," : "") + "{\"id\":\"c" + std::to_string(p) + "\",\"label\":\"Point " +
               std::to_string(p) + "\",\"unit\":\"°C\",\"expression\":\"avg(p" + std::to_string(p) + ")\"}";
  }
  std::string text = std::string("{\"id\":\"") + s_ReportId + "\",\"interval\":" + std::to_string(s_Hour) +
                     ",\"periods\":" + std::to_string(rows) + ",\"sources\":[" + sources + "],\"columns\":[" + columns +
                     "]}";
  json_t* document = json_loads(text.c_str(), 0, nullptr);
  ReportDefinition* report = nullptr;
  if (document == nullptr || ReportDefinition_InitializePtr(document, &report) != 0)
  {
    state.SkipWithError("cannot load the report");
    json_decref(document);
    return;
  }
  json_decref(document);
  s_Wall = end;
  // The first work opens the sources and writes the current period's snapshot.
  ReportDefinition_Work(report, 1);
  if (!report->initialized)
    state.SkipWithError("the report did not open its sources");
  uint64_t last = end - s_Hour;
  for (auto _ : state)
  {
    if (ReportDefinition_GenerateBoundary(report, last) != 0)
    {
      state.SkipWithError("the snapshot was not written");
      break;
    }
  }
  char path[512];
  if (ReportDefinition_LatestOutputPathForId(s_ReportId, path, sizeof path) != 0)
    state.SkipWithError("no snapshot");
  state.SetItemsProcessed(state.iterations() * rows * s_Points);
  ReportDefinition_DisposePtr(&report);
}
BENCHMARK(BM_ReportSnapshot_MonthOfHourlyRowsFor20Points)->Unit(benchmark::kMillisecond);

struct Reduction
{
  double sum = 0;
  int count = 0;
};

int32_t Reduce(uint64_t, const ComValue* value, void* user)
{
  Reduction* r = (Reduction*)user;
  r->sum += ComValue_ToDouble(value);
  r->count++;
  return 0;
}

// Reference: the same month of every series as one range read and a plain loop each.
void BM_ReportSnapshot_Reference_RangeReadsOfTheMonth(benchmark::State& state)
{
  uint64_t month = PrepareMonth();
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, month);
  std::vector<TimeSeries*> series;
  for (const std::string& id : s_SeriesIds)
  {
    TimeSeries* found = nullptr;
    if (TimeSeriesRegistry_Find(id.c_str(), &found) != 0)
    {
      state.SkipWithError("no source series");
      return;
    }
    series.push_back(found);
  }
  for (auto _ : state)
  {
    Reduction r;
    for (TimeSeries* one : series)
      TimeSeries_GetValues(one, month, end, Reduce, &r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)((end - month) / s_Hour) * s_Points);
}
BENCHMARK(BM_ReportSnapshot_Reference_RangeReadsOfTheMonth)->Unit(benchmark::kMillisecond);

} // namespace
