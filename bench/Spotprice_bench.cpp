// The spot-price server parses one day-ahead reply a day per request and walks its statistics once
// a minute. The figures: one reply of 96 quarter-hour prices parsed and stored into the price series
// (in a folder on the disk the benchmark runs from), beside jansson parsing the same text alone; and
// one statistics pass (now, today, forward and the month so far: about 1,200 slots read, of a month
// whose prices began ten days ago) beside a plain loop over as many prices in memory.
#include "BenchWorkFolder.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// 2025-11-11 10:05 CET: the month's tenth day of prices is behind, today's and tomorrow's stored.
const int64_t s_NowSeconds = 1762851900;

int FixedWall(clockid_t, struct timespec* now)
{
  now->tv_sec = s_NowSeconds;
  now->tv_nsec = 0;
  return 0;
}

// The service's reply for a November day (CET all day): 96 periods with their offsets.
std::string DayReply(int day, double base)
{
  std::string out = "[";
  for (int i = 0; i < 96; i++)
  {
    char element[256];
    int h = i / 4, m = (i % 4) * 15;
    int h2 = (i + 1) / 4, m2 = ((i + 1) % 4) * 15;
    snprintf(element, sizeof element,
             "%s{\"SEK_per_kWh\":%.5f,\"EUR_per_kWh\":%.5f,\"EXR\":11.0,\"time_start\":\"2025-11-%02dT%02d:%02d:00+01:00\","
             "\"time_end\":\"2025-11-%02dT%02d:%02d:00+01:00\"}",
             i > 0 ? "," : "", base + 0.013 * (i % 17), (base + 0.013 * (i % 17)) / 11.0, day, h, m,
             h2 == 24 ? day + 1 : day, h2 % 24, m2);
    out += element;
  }
  return out + "]";
}

Spotprice* Instance()
{
  static Spotprice* instance = nullptr;
  if (instance != nullptr)
    return instance;
  Bench_EnterWorkFolder("spotprice-bench");
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  g_SystemTime_ReadWallClock = FixedWall;
  DateTimeMS_SetTimezoneApplied(1);
  StateMachineWorker_Initialize();
  TimeSeriesRegistry_Initialize();
  if (Spotprice_InitializePtr(&instance) != 0)
    abort();
  // The series starts at 01:00 local on the 1st: whole days from the 2nd.
  for (int day = 2; day <= 12; day++)
  {
    std::string reply = DayReply(day, 0.2 + 0.05 * day);
    if (Spotprice_StoreReply(instance, reply.c_str(), reply.size()) != 96)
      abort();
  }
  return instance;
}

void BM_Reply_StoreIntoSeries(benchmark::State& state)
{
  Spotprice* instance = Instance();
  std::string reply = DayReply(11, 0.4);
  for (auto _ : state)
    benchmark::DoNotOptimize(Spotprice_StoreReply(instance, reply.c_str(), reply.size()));
  state.SetItemsProcessed(state.iterations() * 96);
}
BENCHMARK(BM_Reply_StoreIntoSeries);

void BM_Reply_JanssonParseOnly(benchmark::State& state)
{
  std::string reply = DayReply(11, 0.4);
  for (auto _ : state)
  {
    json_error_t error;
    json_t* json = json_loadb(reply.c_str(), reply.size(), 0, &error);
    benchmark::DoNotOptimize(json);
    json_decref(json);
  }
  state.SetItemsProcessed(state.iterations() * 96);
}
BENCHMARK(BM_Reply_JanssonParseOnly);

void BM_Statistics_Pass(benchmark::State& state)
{
  Spotprice* instance = Instance();
  for (auto _ : state)
  {
    Spotprice_Update(instance);
    benchmark::DoNotOptimize(instance->month.mean);
  }
}
BENCHMARK(BM_Statistics_Pass);

// The same walk over the same number of prices held in memory: min, max and sum in one loop, three
// ranges (today 96, forward 136, month 1000 slots of which 10 days and 10 hours are priced).
void BM_Statistics_InMemoryLoop(benchmark::State& state)
{
  std::vector<float> prices(1232);
  for (size_t i = 0; i < prices.size(); i++)
    prices[i] = 20.0f + (float)(i % 17) * 1.3f;
  for (auto _ : state)
  {
    float min = 9999999.0f, max = -9999999.0f;
    double sum = 0;
    for (float price : prices)
    {
      if (price < min)
        min = price;
      if (price > max)
        max = price;
      sum += price;
    }
    benchmark::DoNotOptimize(min);
    benchmark::DoNotOptimize(max);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Statistics_InMemoryLoop);

} // namespace
