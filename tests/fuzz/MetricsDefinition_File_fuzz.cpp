// Metric definitions are written by the cloud's requests into "metrics/<id>.json" and read at every
// start: any bytes there load to a definition or are refused with a code, a loaded one answers its
// views and works on clocks that stand still between inputs (its output series in a temporary
// folder), and what it saved loads again to the same definition.
#include "DefinitionFuzz.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzDefinitionInput input;
  json_t* document = FuzzStartSeriesDefinition("metrics-definition-fuzz", g_MetricsDefinition_Folder, data, size, &input);
  if (document == nullptr)
    return 0;
  MetricsDefinition* definition = nullptr;
  int32_t rc = MetricsDefinition_InitializePtr(document, &definition);
  json_decref(document);
  if (rc != 0)
    return 0;
  json_decref(MetricsDefinition_ToSummaryJSON(definition));
  json_decref(MetricsDefinition_ToDetailsJSON(definition, 4));
  // A few hours of work, both clocks moving together.
  for (int step = 1; step <= 8; step++)
  {
    FuzzSetClocks(1700000000000ull + (uint64_t)step * 1800000, 100000 + (uint64_t)step * 1800000);
    MetricsDefinition_Work(definition, FuzzMonotonicMS());
  }
  json_decref(MetricsDefinition_ToDetailsJSON(definition, 4));
  std::string id = definition->id.text;
  int32_t saved = MetricsDefinition_Save(definition);
  MetricsDefinition_DisposePtr(&definition);
  if (saved == 0)
  {
    json_t* again = FuzzReadSaved(g_MetricsDefinition_Folder, id.c_str());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(MetricsDefinition_InitializePtr(again, &definition) == 0);
    FUZZ_CHECK(id == definition->id.text);
    json_decref(again);
    MetricsDefinition_DisposePtr(&definition);
  }
  FuzzReapTasks();
  return 0;
}
