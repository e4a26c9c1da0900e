// Schedule documents come from the cloud and from "Schedules/<uuid>.json" at start: any bytes load
// to a schedule or are refused with a code (the file left as it was), and a loaded schedule is
// evaluated over a day and written back, on clocks that stand still between inputs; what it wrote
// opens again.
#include "FuzzSupport.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wString.h"

#include <cstdlib>
#include <filesystem>
#include <string>

static const char s_Id[] = "5c4e0c1a-2b3c-4d5e-8f60-718293a4b5c6";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzEnterTempDir("schedule-fuzz");
  if (size > 1 << 16)
    return 0;
  std::error_code ignored;
  std::filesystem::remove_all(g_wScheduleV2_Folder, ignored);
  FuzzWriteFile(std::string(g_wScheduleV2_Folder) + "/" + s_Id + ".json", data, size);
  FuzzSetClocks(1700000000000ull, 100000);
  wScheduleV2* schedule = nullptr;
  if (wScheduleV2_Initialize(nullptr, s_Id, "fuzz", nullptr, &schedule) != 0)
    return 0;
  // A day in steps of a quarter of an hour, both clocks moving together.
  for (int step = 0; step < 96; step++)
  {
    FuzzSetClocks(1700000000000ull + (uint64_t)step * 900000, 100000 + (uint64_t)step * 900000);
    wScheduleV2_Work(schedule, FuzzMonotonicMS());
  }
  wString text;
  if (wString_Initialize(&text, 256) == 0)
  {
    wScheduleV2_GetData(schedule, 1, &text);
    wString_Dispose(&text);
  }
  int32_t saved = wScheduleV2_Save(schedule);
  int32_t items = schedule->items.count;
  wScheduleV2_Dispose(schedule);
  // A document this side wrote opens again, with every item it held.
  if (saved == 0)
  {
    FUZZ_CHECK(wScheduleV2_Initialize(nullptr, s_Id, "fuzz", nullptr, &schedule) == 0);
    FUZZ_CHECK(schedule->items.count == items);
    wScheduleV2_Dispose(schedule);
  }
  return 0;
}
