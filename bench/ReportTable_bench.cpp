// A notification's body carries one report snapshot as an HTML table, built on the service's task.
// The figure: a month of hourly rows (744) for 20 points, the size of snapshot the report
// benchmark writes, rendered whole into a text. Beside it, the nearest reference: the same snapshot
// serialised by jansson, a text of the same data that any mail body of it costs at least.
#include "Libs/Report/NotificationReport.h"
#include "Libs/wString.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <string>

namespace
{

const int s_Points = 20;
const int s_Rows = 744;

json_t* MonthSnapshot()
{
  static json_t* snapshot = nullptr;
  if (snapshot != nullptr)
    return snapshot;
  json_t* columns = json_array();
  for (int p = 0; p < s_Points; p++)
    json_array_append_new(columns, json_pack("{s:s,s:s}", "label", ("Point " + std::to_string(p)).c_str(), "unit", "°C"));
  json_t* rows = json_array();
  for (int r = 0; r < s_Rows; r++)
  {
    json_t* values = json_array();
    for (int p = 0; p < s_Points; p++)
      json_array_append_new(values, json_real(20.0 + p + (r % 24) * 0.25 - (p % 3 == 0 ? 30.0 : 0.0)));
    char start[32];
    snprintf(start, sizeof start, "2024-03-%02d %02d:00:00", 1 + r / 24, r % 24);
    json_array_append_new(rows, json_pack("{s:s,s:{s:s},s:o}", "state", r == s_Rows - 1 ? "open" : "closed", "period",
                                          "start", start, "values", values));
  }
  snapshot = json_pack("{s:s,s:s,s:o,s:o}", "name", "Month <all points>", "generated", "2024-03-31 23:10:00",
                       "columns", columns, "rows", rows);
  return snapshot;
}

void BM_ReportTable_MonthOfHourlyRowsFor20Points(benchmark::State& state)
{
  json_t* snapshot = MonthSnapshot();
  size_t bytes = 0;
  for (auto _ : state)
  {
    wString text;
    wString_Initialize(&text, 1024);
    if (NotificationReport_RenderHtmlTable(snapshot, &text) != 0)
    {
      state.SkipWithError("the table was not rendered");
      wString_Dispose(&text);
      break;
    }
    bytes = text.length;
    wString_Dispose(&text);
  }
  state.counters["bytes"] = (double)bytes;
  state.SetItemsProcessed(state.iterations() * s_Rows * s_Points);
}
BENCHMARK(BM_ReportTable_MonthOfHourlyRowsFor20Points)->Unit(benchmark::kMillisecond);

// Reference: the same snapshot as compact JSON text.
void BM_ReportTable_Reference_JSONDumpOfTheSnapshot(benchmark::State& state)
{
  json_t* snapshot = MonthSnapshot();
  for (auto _ : state)
  {
    char* text = json_dumps(snapshot, JSON_COMPACT);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  state.SetItemsProcessed(state.iterations() * s_Rows * s_Points);
}
BENCHMARK(BM_ReportTable_Reference_JSONDumpOfTheSnapshot)->Unit(benchmark::kMillisecond);

} // namespace
