// Report definitions are written by the cloud's requests into "reports/<id>.json", and the report
// keeps its snapshots in "reports/output/<id>/": any bytes in either load or are refused with a
// code, a loaded report answers its views and works over its periods on clocks that stand still
// between inputs, and what it saved loads again to the same report. The input is the definition,
// then a NUL byte and the snapshot of the running period.
#include "DefinitionFuzz.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzDefinitionInput input;
  json_t* document = FuzzStartSeriesDefinition("report-definition-fuzz", g_ReportDefinition_Folder, data, size, &input);
  if (document == nullptr)
    return 0;
  ReportDefinition* definition = nullptr;
  int32_t rc = ReportDefinition_InitializePtr(document, &definition);
  json_decref(document);
  if (rc != 0)
    return 0;
  if (input.work != nullptr)
  {
    char path[512];
    uint64_t start = CalendarInterval_AlignStart(definition->interval, SystemTimeMS());
    if (ReportDefinition_SnapshotPath(definition, start, path, sizeof path) == 0)
      FuzzWriteFile(path, input.work, input.workSize);
  }
  json_decref(ReportDefinition_ToSummaryJSON(definition));
  json_decref(ReportDefinition_ToDetailsJSON(definition));
  for (int step = 1; step <= 8; step++)
  {
    FuzzSetClocks(1700000000000ull + (uint64_t)step * 3600000, 100000 + (uint64_t)step * 3600000);
    ReportDefinition_Work(definition, FuzzMonotonicMS());
  }
  json_decref(ReportDefinition_ToDetailsJSON(definition));
  std::string id = definition->id.text;
  int32_t saved = ReportDefinition_Save(definition);
  ReportDefinition_DisposePtr(&definition);
  if (saved == 0)
  {
    json_t* again = FuzzReadSaved(g_ReportDefinition_Folder, id.c_str());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(ReportDefinition_InitializePtr(again, &definition) == 0);
    FUZZ_CHECK(id == definition->id.text);
    json_decref(again);
    ReportDefinition_DisposePtr(&definition);
  }
  FuzzReapTasks();
  return 0;
}
