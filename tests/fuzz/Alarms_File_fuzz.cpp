// Alarm files are read back at every start and may come from an older version, a crash or a hand
// edit: any bytes in "alarms/<id>.alarm" load to a definition or are skipped, and a loaded one
// evaluates, saves and answers the cloud's list without a crash, and loads again from what it saved.
#include "FuzzSupport.h"
#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"

#include <jansson.h>

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzEnterTempDir("alarms-fuzz");
  if (size > 1 << 16)
    return 0;
  std::error_code ignored;
  std::filesystem::remove_all("alarms", ignored);
  FuzzWriteFile("alarms/a1.alarm", data, size);
  if (Alarms_Initialize() != 0)
    abort();
  // Passes over the grace time, so conditions are evaluated too.
  for (uint64_t now = 1000; now <= 1000 + Alarms_PointsGraceMS + 3 * Alarms_PassIntervalMS; now += Alarms_PassIntervalMS)
    Alarms_TaskFunc(nullptr, now);
  for (LinkedListNode* node = g_Alarms->definitions.first; node != nullptr; node = node->next)
  {
    AlarmDefinition* definition = (AlarmDefinition*)node->value;
    json_decref(AlarmDefinition_ToJSON(definition));
    json_decref(AlarmDefinition_ToListJSON(definition));
    AlarmDefinition_SetState(definition, 1);
    AlarmDefinition_Sign(definition);
  }
  Alarms_SaveDirtyDefinitions();
  int32_t loaded = g_Alarms->definitions.count;
  Alarms_Dispose();
  // What was written is read back at the next start: every definition again.
  FUZZ_CHECK(Alarms_Initialize() == 0);
  FUZZ_CHECK(g_Alarms->definitions.count >= loaded);
  Alarms_Dispose();
  return 0;
}
