// The notification service's task runs the engine's pass on every cycle of the task worker, so the
// pass with nothing due is what notifications cost the main loop all day. The figures: one pass
// over 50 definitions (daily, nothing due), and one pass in which all 50 are due and each builds
// its body and hands it to the send for 3 recipients (the send itself replaced by a no-op). Beside
// them, the nearest reference: 50 reads of the wall clock and period starts, the calendar work
// that any schedule check of 50 items has to do.
#include "BenchWorkFolder.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Notification/NotificationEngine.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace
{

const int s_Definitions = 50;
uint64_t s_Wall = 1709632800000ull; // 2024-03-05 10:00 UTC
Auth_Client s_Client{};

int ReadWall(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_Wall / 1000);
  now->tv_nsec = (long)(s_Wall % 1000) * 1000000;
  return 0;
}

int32_t NoSend(Auth_Client*, const uint8_t*, const char*, const char* text, const char* const*, int32_t)
{
  benchmark::DoNotOptimize(text);
  return 0;
}

// interval: "\"daily\"" or a number of ms.
NotificationEngine* MakeEngine(const char* prefix, const std::string& interval)
{
  Bench_EnterWorkFolder("notification-bench");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  DateTimeMS_SetTimezoneApplied(1);
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  g_SystemTime_ReadWallClock = ReadWall;
  g_SystemTimeMS_IsSet = 1;
  g_NotificationDefinition_Send = NoSend;
  g_AuthClient = &s_Client;
  std::filesystem::remove_all("notifications");
  std::filesystem::create_directories("notifications");
  for (int i = 0; i < s_Definitions; i++)
  {
    uuid id;
    uuid_GenerateHash(&id, (std::string(prefix) + std::to_string(i)).c_str());
    std::string text = std::string("{\"id\":\"") + id.text + "\",\"name\":\"N" + std::to_string(i) +
                       "\",\"interval\":" + interval +
                       ",\"title\":\"Notice {report}\",\"message\":\"<b>Meter</b> {report} at {generated}\","
                       "\"recipients\":[\"aaaaaaaa-0000-4000-8000-000000000001\","
                       "\"bbbbbbbb-0000-4000-8000-000000000002\",\"cccccccc-0000-4000-8000-000000000003\"]}";
    FILE* file = fopen(("notifications/" + std::string(id.text) + ".json").c_str(), "w");
    if (file == nullptr)
      abort();
    fputs(text.c_str(), file);
    fclose(file);
  }
  NotificationEngine* engine = nullptr;
  if (NotificationEngine_Initialize(&engine) != 0 || engine->definitions.count != s_Definitions)
    abort();
  NotificationEngine_Work(engine); // the first pass only schedules
  return engine;
}

void BM_NotificationEngine_PassWith50NothingDue(benchmark::State& state)
{
  NotificationEngine* engine = MakeEngine("idle-", "\"daily\"");
  for (auto _ : state)
    NotificationEngine_Work(engine);
  state.SetItemsProcessed(state.iterations() * s_Definitions);
  NotificationEngine_Dispose(engine);
}
BENCHMARK(BM_NotificationEngine_PassWith50NothingDue);

void BM_NotificationEngine_PassWith50AllDue(benchmark::State& state)
{
  NotificationEngine* engine = MakeEngine("due-", "1000");
  for (auto _ : state)
  {
    s_Wall += 1000; // every definition's next due time comes round each pass
    NotificationEngine_Work(engine);
  }
  state.SetItemsProcessed(state.iterations() * s_Definitions);
  NotificationEngine_Dispose(engine);
}
BENCHMARK(BM_NotificationEngine_PassWith50AllDue);

// Reference: the wall clock and a daily period start, 50 times.
void BM_NotificationEngine_Reference_50ClockReadsAndPeriodStarts(benchmark::State& state)
{
  g_SystemTime_ReadWallClock = ReadWall;
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  for (auto _ : state)
    for (int i = 0; i < s_Definitions; i++)
      benchmark::DoNotOptimize(
        CalendarInterval_AlignStart(CalendarInterval{CalendarInterval_Kind_Daily, 0}, SystemTimeMS()));
  state.SetItemsProcessed(state.iterations() * s_Definitions);
}
BENCHMARK(BM_NotificationEngine_Reference_50ClockReadsAndPeriodStarts);

} // namespace
