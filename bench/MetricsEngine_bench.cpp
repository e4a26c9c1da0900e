// One metrics-engine pass over 100 metrics, each due on every pass (a poll interval of 1 ms) and
// caught up, so a pass is what the service's task does in the steady state: every metric checks its
// points, reads its trigger, aggregates the running quarter hour of its meter (delta over a series
// of one-minute samples, 10 real points shared by the metrics) and publishes its live point. Beside
// it the floor of that work: the same 100 reads of the running slot's samples, written out by hand.
#include "Libs/Metrics/MetricsEngine.h"

#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kDevices = 10;
constexpr int kMetrics = 100;
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kSlot = 15 * kMinute;

int32_t CreateMeter(VirtualModel*, void*, json_t*, VirtualDevice* device)
{
  json_error_t error;
  json_t* point = json_loads(R"J({"name":"energy","type":11,"value":"DOUBLE(0)","logInterval":60000})J", 0, &error);
  return VirtualDevice_CreatePoint(device, point, nullptr);
}

struct Setup
{
  std::string previous, dir;
  corestacks::TestKey controllerKey, clientKey;
  corestacks::Stacks stacks;
  std::vector<VirtualPoint*> meters;
  MetricsEngine* engine = nullptr;
  uint64_t now = 1000000;
  bool ok = false;

  Setup()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char pattern[] = "/tmp/metrics-bench-XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "";
    if (dir.empty() || chdir(dir.c_str()) != 0)
      return;
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    g_SystemTimeMS_IsSet = 1;
    if (!corestacks::MakeKey(&controllerKey) || !corestacks::MakeKey(&clientKey) ||
        !stacks.Start(&controllerKey, &clientKey) || TimeSeriesRegistry_Initialize() < 0 ||
        VirtualManager_Initialize() != 0)
      return;
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Bench");
    model->callbacks.create = CreateMeter;
    // An hour of samples up to now, so the running slot always has a quarter hour's worth at most.
    uint64_t wall = SystemTimeMS();
    uint64_t from = (wall / kSlot) * kSlot - 4 * kSlot;
    std::string sources;
    for (int d = 0; d < kDevices; d++)
    {
      char text[128];
      snprintf(text, sizeof text, "{\"id\":\"00000000-0000-4000-8000-%012d\",\"name\":\"m%d\",\"data\":{}}", d + 1, d);
      json_error_t error;
      json_t* document = json_loads(text, 0, &error);
      VirtualDevice* device = nullptr;
      int32_t rc = VirtualManager_CreateDevice("BENCH", document, &device);
      json_decref(document);
      VirtualPoint* meter = nullptr;
      if (rc != 0 || VirtualDevice_GetPoint(device, "energy", &meter) != 0 || meter->series == nullptr)
        return;
      meters.push_back(meter);
      for (uint64_t t = from; t <= wall + kSlot; t += kMinute)
      {
        ComValue value;
        ComValue_Clear(&value);
        value.type = ComValue_Type_DOUBLE;
        value.value.f64 = (double)((t - from) / kMinute) * 0.25;
        uint64_t at = t;
        TimeSeries_SetValue(meter->series, &at, &value, 1);
      }
    }
    std::filesystem::create_directories("metrics");
    for (int i = 0; i < kMetrics; i++)
    {
      char id[40];
      snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", i + 1);
      char address[128];
      snprintf(address, sizeof address, "00000000-0000-4000-8000-%012d.energy", i % kDevices + 1);
      std::ofstream(std::string("metrics/") + id + ".json")
          << "{\"id\":\"" << id << "\",\"name\":\"metric " << i << "\",\"pollInterval\":1,\"startTime\":" << from
          << ",\"sources\":[{\"id\":\"e\",\"source\":\"" << address << "\"}],\"expression\":\"delta(e)\"}";
    }
    if (MetricsEngine_Initialize(&engine) != 0 || engine->definitions.count != kMetrics || engine->device == nullptr)
      return;
    // Catch up: every metric opens its series and works off its four ended slots.
    for (int pass = 0; pass < 20; pass++)
      MetricsEngine_Work(engine, now += 1);
    for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
    {
      MetricsDefinition* metric = (MetricsDefinition*)node->value;
      if (!metric->resumed || metric->nextSlotStart + kSlot <= wall || metric->livePoint == nullptr)
        return;
    }
    ok = true;
  }

  ~Setup()
  {
    MetricsEngine_Dispose(engine);
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    stacks.Stop();
    corestacks::DisposeKey(&controllerKey);
    corestacks::DisposeKey(&clientKey);
    if (chdir(previous.c_str()) == 0 && !dir.empty())
    {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Setup& Shared()
{
  static Setup setup;
  return setup;
}

void BM_MetricsEngine_Pass100(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state)
    MetricsEngine_Work(setup.engine, setup.now += 1);
  state.counters["metrics"] = (double)setup.engine->definitions.count;
  state.counters["passes/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricsEngine_Pass100)->Unit(benchmark::kMicrosecond);

int32_t Sum(uint64_t, const ComValue* value, void* user)
{
  *(double*)user += ComValue_ToDouble(value);
  return 0;
}

// Reference: the running slot's samples of each metric's meter read straight from its series.
void BM_Reference_RunningSlotReads100(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("setup failed");
    return;
  }
  double sum = 0;
  for (auto _ : state)
  {
    uint64_t wall = SystemTimeMS();
    uint64_t start = (wall / kSlot) * kSlot;
    for (int i = 0; i < kMetrics; i++)
      TimeSeries_GetValues(setup.meters[i % kDevices]->series, start, wall, Sum, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Reference_RunningSlotReads100)->Unit(benchmark::kMicrosecond);

} // namespace
