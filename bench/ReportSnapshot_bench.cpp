// A report writes one snapshot per walk step, so one snapshot is what a pass of the report service
// costs at most per report. The figure: a month of hourly rows (744) over 20 points' series of
// five-minute samples, one column "avg" per point, computed and written to its snapshot file each
// iteration, in the controller's CET zone. Beside it, the nearest reference: the same month of
// every series read back as one range read each and reduced by a plain loop, the floor that any
// table over those files has to pay; and that floor with the same table written as the report
// writes its snapshot (rows of period texts, a state and one value per point, indented, replaced
// atomically), the floor of the whole snapshot.
#include "BenchWorkFolder.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/DateTimeMS.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <algorithm>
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

// The 20 series as the registry holds them; false when one is missing.
bool FindSeries(std::vector<TimeSeries*>* series)
{
  for (const std::string& id : s_SeriesIds)
  {
    TimeSeries* found = nullptr;
    if (TimeSeriesRegistry_Find(id.c_str(), &found) != 0)
      return false;
    series->push_back(found);
  }
  return true;
}

// Reference: the same month of every series as one range read and a plain loop each.
void BM_ReportSnapshot_Reference_RangeReadsOfTheMonth(benchmark::State& state)
{
  uint64_t month = PrepareMonth();
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, month);
  std::vector<TimeSeries*> series;
  if (!FindSeries(&series))
  {
    state.SkipWithError("no source series");
    return;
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


struct HourlyReduction
{
  uint64_t month;
  std::vector<double>* sums;
  std::vector<int>* counts;
};

int32_t ReduceHourly(uint64_t time, const ComValue* value, void* user)
{
  HourlyReduction* r = (HourlyReduction*)user;
  size_t row = (size_t)((time - r->month) / s_Hour);
  (*r->sums)[row] += ComValue_ToDouble(value);
  (*r->counts)[row]++;
  return 0;
}

json_t* TimeText(uint64_t ms)
{
  char text[32];
  DateTimeMS_FormatLocalDateTime(ms, text, sizeof text);
  return json_string(text);
}

// Reference: one range read per series into hourly means, and the table written as a snapshot is.
void BM_ReportSnapshot_Reference_RangeReadsAndDocument(benchmark::State& state)
{
  uint64_t month = PrepareMonth();
  uint64_t end = CalendarInterval_NextBoundary(CalendarInterval{CalendarInterval_Kind_Monthly, 0}, month);
  size_t rows = (size_t)((end - month) / s_Hour);
  std::vector<TimeSeries*> series;
  if (!FindSeries(&series))
  {
    state.SkipWithError("no source series");
    return;
  }
  Folder_CreateRecursive("reports/output/floor");
  std::vector<double> sums(rows * series.size());
  std::vector<int> counts(rows * series.size());
  for (auto _ : state)
  {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t p = 0; p < series.size(); p++)
    {
      std::vector<double> one(rows);
      std::vector<int> many(rows);
      HourlyReduction r = {month, &one, &many};
      TimeSeries_GetValues(series[p], month, end, ReduceHourly, &r);
      for (size_t row = 0; row < rows; row++)
      {
        sums[row * series.size() + p] = one[row];
        counts[row * series.size() + p] = many[row];
      }
    }
    json_t* document = json_object();
    json_t* table = json_array();
    for (size_t row = 0; row < rows; row++)
    {
      json_t* values = json_array();
      for (size_t p = 0; p < series.size(); p++)
      {
        size_t cell = row * series.size() + p;
        json_array_append_new(values, counts[cell] ? json_real(sums[cell] / counts[cell]) : json_null());
      }
      uint64_t start = month + row * s_Hour;
      json_array_append_new(table, json_pack("{s:{s:o,s:o},s:s,s:o}", "period", "start", TimeText(start), "end",
                                             TimeText(start + s_Hour), "state", "closed", "values", values));
    }
    json_object_set_new(document, "rows", table);
    if (DefinitionEngine_WriteDocument("reports/output/floor/snapshot.json", document, 2) != 0)
      state.SkipWithError("the document was not written");
    json_decref(document);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)rows * s_Points);
}
BENCHMARK(BM_ReportSnapshot_Reference_RangeReadsAndDocument)->Unit(benchmark::kMillisecond);

} // namespace
