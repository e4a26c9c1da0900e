// One point-manager pass over 1,000 points on 10 devices with 500 connections between them (250
// outputs pushing to inputs, 250 inputs pulling from outputs), its session a child of a real core
// session whose messages go over a second wCom stack between passes. Two regimes: passes 20 ms
// apart (the task worker's pace, the cadences falling due as they would) and passes 2 s apart (every
// pull and every forced transmit due in each pass). Beside them the floor of the work: a plain loop
// copying 500 ComValues.
#include "Libs/VirtualDevice/VirtualManager.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kDevices = 10;
constexpr int kPointsPerDevice = 100;
constexpr int kPushes = 250;
constexpr int kPulls = 250;

uint64_t s_MonotonicMS = 1000000;

int ReadBenchClock(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_MonotonicMS / 1000);
  now->tv_nsec = (long)(s_MonotonicMS % 1000) * 1000000L;
  return 0;
}

int32_t CreatePoints(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  for (int i = 0; i < kPointsPerDevice; i++)
  {
    char name[16];
    snprintf(name, sizeof name, "p%03d", i);
    // Even points are outputs, odd ones inputs.
    json_t* point = json_pack("{s:s, s:i, s:i, s:s}", "name", name, "type", (int)ComValue_Type_FLOAT, "direction",
                              i % 2 == 0 ? 1 : 0, "value", "FLOAT(0)");
    if (VirtualDevice_CreatePoint(device, point, nullptr) != 0)
      return -1;
  }
  return 0;
}

struct Setup
{
  std::string previous, dir;
  corestacks::TestKey controllerKey, clientKey;
  corestacks::Stacks stacks;
  std::vector<VirtualDevice*> devices;
  bool ok = false;

  Setup()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char pattern[] = "/tmp/points-bench-XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "";
    if (dir.empty() || chdir(dir.c_str()) != 0)
      return;
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    g_SystemTime_ReadMonotonicClock = ReadBenchClock;
    if (!corestacks::MakeKey(&controllerKey) || !corestacks::MakeKey(&clientKey) ||
        !stacks.Start(&controllerKey, &clientKey))
      return;
    stacks.captureWire = false;
    if (VirtualManager_Initialize() != 0)
      return;
    // The benchmark runs the passes itself.
    StateMachineWorker_DeleteTask(g_VirtualManager->task);
    g_VirtualManager->task = nullptr;
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Bench");
    model->callbacks.create = CreatePoints;
    for (int d = 0; d < kDevices; d++)
    {
      char text[128];
      snprintf(text, sizeof text, "{\"id\":\"00000000-0000-4000-8000-%012d\",\"name\":\"d%d\",\"data\":{}}", d + 1, d);
      json_error_t error;
      json_t* document = json_loads(text, 0, &error);
      VirtualDevice* device = nullptr;
      if (VirtualManager_CreateDevice("BENCH", document, &device) != 0)
        return;
      json_decref(document);
      devices.push_back(device);
    }
    // Output k of device d pushes to an input of device d + 1; input k of device d pulls from an
    // output of device d + 2.
    for (int i = 0; i < kPushes + kPulls; i++)
    {
      int d = i % kDevices;
      int k = (i / kDevices) % (kPointsPerDevice / 2);
      bool push = i < kPushes;
      VirtualDevice* from = devices[d];
      VirtualDevice* to = devices[(d + (push ? 1 : 2)) % kDevices];
      char local[16], remote[80];
      snprintf(local, sizeof local, "p%03d", push ? 2 * k : 2 * k + 1);
      snprintf(remote, sizeof remote, "%s.p%03d", to->id.text, push ? 2 * k + 1 : 2 * k);
      if (VirtualDevice_ConnectPoint(from, local, remote) != 0)
        return;
    }
    for (VirtualDevice* device : devices)
      VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_ConnectionChanged);
    ok = true;
  }

  ~Setup()
  {
    VirtualManager_Dispose();
    stacks.Stop();
    corestacks::DisposeKey(&controllerKey);
    corestacks::DisposeKey(&clientKey);
    SystemTime_RestoreClocks();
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

void Passes(benchmark::State& state, uint64_t stepMS)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("setup failed");
    return;
  }
  int connections = 0;
  for (VirtualDevice* device : setup.devices)
    for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
      for (const char* slot : ((VirtualPoint*)node->value)->connections)
        connections += slot != nullptr;
  ComValue value;
  ComValue_Clear(&value);
  int64_t passes = 0;
  for (auto _ : state)
  {
    // The owners change a tenth of the outputs between passes, as a running plant would.
    state.PauseTiming();
    s_MonotonicMS += stepMS;
    setup.stacks.Step(s_MonotonicMS);
    VirtualDevice* device = setup.devices[passes % kDevices];
    int n = 0;
    for (LinkedListNode* node = device->points.first; node != nullptr && n < 10; node = node->next)
    {
      VirtualPoint* point = (VirtualPoint*)node->value;
      if (point->direction != 1)
        continue;
      ComValue_SetFloat(&value, (float)(passes % 1000), 1);
      VirtualPoint_SetValue(point, &value);
      n++;
    }
    state.ResumeTiming();
    VirtualManager_Work(s_MonotonicMS);
    passes++;
  }
  state.counters["points"] = kDevices * kPointsPerDevice;
  state.counters["connections"] = connections;
  state.counters["queued"] = g_VirtualManager->count;
}

void BM_VirtualManager_Pass_20ms(benchmark::State& state)
{
  Passes(state, 20);
}
BENCHMARK(BM_VirtualManager_Pass_20ms)->Unit(benchmark::kMicrosecond);

void BM_VirtualManager_Pass_AllDue(benchmark::State& state)
{
  Passes(state, 2000);
}
BENCHMARK(BM_VirtualManager_Pass_AllDue)->Unit(benchmark::kMicrosecond);

// Reference: 500 ComValues copied, what the connections move at the least.
void BM_Reference_Copy500ComValues(benchmark::State& state)
{
  std::vector<ComValue> from(500), to(500);
  for (size_t i = 0; i < from.size(); i++)
  {
    ComValue_Clear(&from[i]);
    ComValue_SetFloat(&from[i], (float)i, 1);
  }
  for (auto _ : state)
  {
    for (size_t i = 0; i < from.size(); i++)
      to[i] = from[i];
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reference_Copy500ComValues)->Unit(benchmark::kMicrosecond);

} // namespace
