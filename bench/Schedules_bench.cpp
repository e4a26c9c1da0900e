// One evaluation pass over 100 open schedules of 20 weekly items each, as the schedule manager's
// task makes once a second, with the wall clock a second further each pass (so items start, end
// and are recalculated now and then, and the event logs grow). The reference is the C library's
// local-time conversion once per item, the least calendar work a pass over 2000 items could do.
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

#include <benchmark/benchmark.h>
#include <json-parser/json.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kSchedules = 100;
constexpr int kItems = 20;

int64_t s_WallMS = 1714975200000; // 2024-05-06 08:00 CEST
int64_t s_MonotonicMS = 50000;

int ReadWall(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_WallMS / 1000);
  now->tv_nsec = (long)(s_WallMS % 1000) * 1000000;
  return 0;
}
int ReadMonotonic(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_MonotonicMS / 1000);
  now->tv_nsec = (long)(s_MonotonicMS % 1000) * 1000000;
  return 0;
}

std::string Item(int schedule, int item)
{
  char text[512];
  // Windows spread over the day so that some item changes state every few minutes.
  int start = (schedule * 7 + item * 71) % (23 * 60);
  snprintf(text, sizeof text,
           "{\"uuid\":\"%08x-0000-4000-8000-%012x\",\"title\":\"Item %d\",\"startDate\":\"2024-01-01\","
           "\"outputs\":[\"Out%d\"],\"repeat\":{\"type\":\"week\",\"days\":[\"all\"],\"time\":[{\"start\":"
           "\"%02d:%02d:00\",\"end\":\"%02d:%02d:00\"}]}}",
           schedule, item, item, item % 8, start / 60, start % 60, (start + 45) / 60, (start + 45) % 60);
  return text;
}

struct Fixture
{
  std::string dir;
  std::string previous;
  std::vector<wScheduleV2*> schedules;

  Fixture()
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    g_SystemTime_ReadWallClock = ReadWall;
    g_SystemTime_ReadMonotonicClock = ReadMonotonic;
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    char pattern[] = "/tmp/schedules_bench_XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    (void)!chdir(dir.c_str());
    Folder_Create("Schedules");
    char outputs[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1] = {};
    for (int i = 0; i < wScheduleV2_OutputCount; i++)
      snprintf(outputs[i], sizeof outputs[i], "Out%d", i);
    for (int s = 0; s < kSchedules; s++)
    {
      char id[40];
      snprintf(id, sizeof id, "%08x-0000-4000-8000-00000000beef", s);
      wScheduleV2* schedule = nullptr;
      if (wScheduleV2_Initialize(nullptr, id, "Bench", outputs, &schedule) != 0)
        continue;
      for (int n = 0; n < kItems; n++)
      {
        std::string text = Item(s, n);
        json_value* document = json_parse(text.c_str(), text.size());
        wScheduleV2_CreateItem(schedule, document, nullptr, 1);
        json_value_free(document);
      }
      schedules.push_back(schedule);
    }
    // Arm every throttle, then one pass to settle the first occurrences.
    for (int pass = 0; pass < 2; pass++)
    {
      for (wScheduleV2* schedule : schedules)
        wScheduleV2_Work(schedule, (uint64_t)s_MonotonicMS);
      s_MonotonicMS += 1000;
      s_WallMS += 1000;
    }
  }
  ~Fixture()
  {
    for (wScheduleV2* schedule : schedules)
      wScheduleV2_Dispose(schedule);
    (void)!chdir(previous.c_str());
    std::string command = "rm -rf '" + dir + "'";
    (void)!system(command.c_str());
    SystemTime_RestoreClocks();
  }
};

void BM_Schedules_EvaluationPass(benchmark::State& state)
{
  Fixture fixture;
  if (fixture.schedules.size() != (size_t)kSchedules)
  {
    state.SkipWithError("schedules could not be opened");
    return;
  }
  for (auto _ : state)
  {
    for (wScheduleV2* schedule : fixture.schedules)
      wScheduleV2_Work(schedule, (uint64_t)s_MonotonicMS);
    s_MonotonicMS += 1000;
    s_WallMS += 1000;
  }
  state.counters["items"] = kSchedules * kItems;
}
BENCHMARK(BM_Schedules_EvaluationPass)->Unit(benchmark::kMicrosecond);

void BM_libc_localtime_per_item(benchmark::State& state)
{
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  time_t now = 1714975200;
  struct tm local;
  for (auto _ : state)
  {
    for (int i = 0; i < kSchedules * kItems; i++)
    {
      localtime_r(&now, &local);
      benchmark::DoNotOptimize(local);
    }
    now++;
  }
  state.counters["items"] = kSchedules * kItems;
}
BENCHMARK(BM_libc_localtime_per_item)->Unit(benchmark::kMicrosecond);

} // namespace
