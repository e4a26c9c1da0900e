// One alarm-registry pass over 500 definitions, each due and each with a condition tree of three
// leaves (temp > limit AND (run == True OR level >= 2)) over the points of 10 real devices. The
// values make every leaf be read (temp above every limit, run false, level 1) and every alarm stay
// quiet, so that nothing is written. Beside it the floor of the work: the same 1,500 point look-ups
// and comparisons written out by hand.
#include "Libs/Alarms/Alarms.h"

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kDevices = 10;
constexpr int kDefinitions = 500;

int32_t CreatePoints(VirtualModel*, void*, json_t*, VirtualDevice* device)
{
  const char* points[] = {
    R"J({"name":"temp","type":11,"value":"DOUBLE(40)"})J",
    R"J({"name":"run","type":9,"value":"BOOL(False)"})J",
    R"J({"name":"level","type":1,"value":"UI8(1)"})J",
  };
  for (const char* text : points)
  {
    json_error_t error;
    if (VirtualDevice_CreatePoint(device, json_loads(text, 0, &error), nullptr) != 0)
      return -1;
  }
  return 0;
}

struct Setup
{
  std::string previous, dir;
  corestacks::TestKey controllerKey, clientKey;
  corestacks::Stacks stacks;
  std::vector<std::string> devices;
  bool ok = false;

  Setup()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char pattern[] = "/tmp/alarms-bench-XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "";
    if (dir.empty() || chdir(dir.c_str()) != 0)
      return;
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    if (!corestacks::MakeKey(&controllerKey) || !corestacks::MakeKey(&clientKey) ||
        !stacks.Start(&controllerKey, &clientKey) || VirtualManager_Initialize() != 0 || Alarms_Initialize() != 0)
      return;
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Bench");
    model->callbacks.create = CreatePoints;
    for (int d = 0; d < kDevices; d++)
    {
      char text[128];
      snprintf(text, sizeof text, "{\"id\":\"00000000-0000-4000-8000-%012d\",\"name\":\"d%d\",\"data\":{}}", d + 1, d);
      json_error_t error;
      json_t* document = json_loads(text, 0, &error);
      VirtualDevice* device = nullptr;
      int32_t rc = VirtualManager_CreateDevice("BENCH", document, &device);
      json_decref(document);
      if (rc != 0)
        return;
      devices.push_back(device->id.text);
    }
    for (int i = 0; i < kDefinitions; i++)
    {
      const std::string& device = devices[i % kDevices];
      std::string text = "{\"id\":\"alarm-" + std::to_string(i) +
                         "\",\"conditions\":{\"logic\":\"AND\",\"conditions\":[{\"point\":\"" + device +
                         ".temp\",\"operator\":\">\",\"value\":\"DOUBLE(" + std::to_string(30 + i % 7) +
                         ")\"},{\"logic\":\"OR\",\"conditions\":[{\"point\":\"" + device +
                         ".run\",\"operator\":\"==\",\"value\":\"BOOL(True)\"},{\"point\":\"" + device +
                         ".level\",\"operator\":\">=\",\"value\":\"UI8(2)\"}]}]}}";
      json_error_t error;
      json_t* json = json_loads(text.c_str(), 0, &error);
      int32_t rc = Alarms_CreateDefinition(json);
      json_decref(json);
      if (rc != 0)
        return;
    }
    ok = true;
  }

  ~Setup()
  {
    Alarms_Dispose();
    VirtualManager_Dispose();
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

// Every definition falls due once a second: each iteration is one second on.
void BM_Alarms_Pass500(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("setup failed");
    return;
  }
  uint64_t now = 1000000;
  for (auto _ : state)
  {
    now += 1000;
    Alarms_TaskFunc(nullptr, now);
  }
  state.counters["definitions"] = (double)g_Alarms->definitions.count;
  state.counters["dirty"] = g_Alarms->dirty;
}
BENCHMARK(BM_Alarms_Pass500)->Unit(benchmark::kMicrosecond);

double Read(const std::string& address)
{
  VirtualPoint* point = nullptr;
  if (VirtualManager_GetPoint(address.c_str(), &point) != 0)
    return 0;
  ComValue value;
  VirtualPoint_PeekValue(point, &value);
  return ComValue_ToDouble(&value);
}

// Reference: the same look-ups and comparisons with the addresses built beforehand.
void BM_Reference_HandWritten500(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("setup failed");
    return;
  }
  struct Leaves
  {
    std::string temp, run, level;
    double limit;
  };
  std::vector<Leaves> leaves;
  for (int i = 0; i < kDefinitions; i++)
  {
    const std::string& device = setup.devices[i % kDevices];
    leaves.push_back({device + ".temp", device + ".run", device + ".level", 30.0 + i % 7});
  }
  int active = 0;
  for (auto _ : state)
  {
    for (const Leaves& l : leaves)
    {
      active += Read(l.temp) > l.limit && (std::fabs(Read(l.run) - 1.0) < 0.0001 || Read(l.level) >= 2.0);
    }
    benchmark::DoNotOptimize(active);
  }
}
BENCHMARK(BM_Reference_HandWritten500)->Unit(benchmark::kMicrosecond);

} // namespace
