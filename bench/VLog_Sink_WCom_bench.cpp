// What the cloud log stream costs a log call: lines through the logger with the stream sink while a
// client streams them, with the sink and no client, and the logger with no sink at all as the
// reference. The main loop runs one pass (the sink's task, both wCom stacks and the wire) every 32
// lines, on a clock that moves 1 ms per pass: the stream always has lines waiting, so it sends its
// full 8 lines every 50 ms, each AES-encrypted, and that work is counted into the lines' cost.
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace corestacks;

namespace
{

const char s_Tag[] = "Bench";
constexpr int s_LinesPerPass = 32;

uint64_t s_BenchNow = 0;
int ReadBenchMonotonic(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_BenchNow / 1000u);
  now->tv_nsec = (long)(s_BenchNow % 1000u) * 1000000L;
  return 0;
}
void MoveBenchClock(uint64_t now) { s_BenchNow = now; }

TestKey& BenchKey(int index)
{
  static TestKey keys[2];
  static bool made = false;
  if (!made)
  {
    if (!MakeKey(&keys[0]) || !MakeKey(&keys[1]))
      abort();
    made = true;
  }
  return keys[index];
}

// The logger with the stream sink on a controller stack, and a client that asked for the stream
// when `withClient`.
struct StreamRig
{
  Stacks stacks;
  Client* client = nullptr;
  uint64_t now = 1000000;
  bool ok = false;

  explicit StreamRig(bool withClient)
  {
    s_BenchNow = now;
    g_SystemTime_ReadMonotonicClock = ReadBenchMonotonic;
    VLog_Shutdown();
    VLog_Initialize();
    VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
    if (!stacks.Start(&BenchKey(0), &BenchKey(1)))
      return;
    stacks.captureWire = false;
    stacks.clock = MoveBenchClock;
    if (VLog_Sink_WCom_Start() != 0)
      return;
    if (withClient)
    {
      client = stacks.NewClient(now);
      if (client == nullptr)
        return;
      client->countOnly = true;
      if (stacks.Ask(client, now, "read")->Code() != 0)
        return;
    }
    ok = true;
  }
  ~StreamRig()
  {
    VLog_Sink_WCom_Dispose();
    stacks.Stop();
    VLog_Shutdown();
    SystemTime_RestoreClocks();
  }

  void Run(benchmark::State& state)
  {
    if (!ok)
    {
      state.SkipWithError("the stacks or the stream could not be set up");
      return;
    }
    int i = 0;
    uint64_t lastRequest = now;
    for (auto _ : state)
    {
      VLOG_INF(s_Tag, "value %d of %s", i, "x");
      if (++i % s_LinesPerPass == 0)
      {
        stacks.Step(now += 1);
        // A watching client says so now and then; without it the stream would end after 30 s.
        if (client != nullptr && now - lastRequest > 20000)
        {
          stacks.Ask(client, now, "status");
          lastRequest = now;
        }
      }
    }
    state.SetItemsProcessed(state.iterations());
    if (client != nullptr)
    {
      state.counters["sent"] = (double)client->received;
      if (client->received == 0 || !VLog_Sink_WCom_IsStreaming())
        state.SkipWithError("the client received nothing");
    }
  }
};

void BM_VLog_NoSink(benchmark::State& state)
{
  VLog_Shutdown();
  VLog_Initialize();
  int i = 0;
  for (auto _ : state)
  {
    VLOG_INF(s_Tag, "value %d of %s", i, "x");
    benchmark::DoNotOptimize(++i);
  }
  state.SetItemsProcessed(state.iterations());
  VLog_Shutdown();
}
BENCHMARK(BM_VLog_NoSink);

void BM_VLog_StreamSink_NoClient(benchmark::State& state)
{
  StreamRig rig(false);
  rig.Run(state);
}
BENCHMARK(BM_VLog_StreamSink_NoClient);

void BM_VLog_StreamSink_ClientStreaming(benchmark::State& state)
{
  StreamRig rig(true);
  rig.Run(state);
}
BENCHMARK(BM_VLog_StreamSink_ClientStreaming);

} // namespace
