// Cost of one task-worker pass with 20 prio entries and 20 normal tasks that do nothing (sleep
// replaced by a no-op), against the bare cost of calling as many functions through pointers; and,
// after the benchmarks, what the throttled idle worker costs in processor time on this machine.
//
// Flags (taken out before Google Benchmark sees the rest):
//   --idle_seconds=N   measure the idle worker for N seconds (default 3; 0 skips it)
//   --idle_from_start  start from the core's initial 100 µs sleep instead of a settled throttle,
//                      printing the throttle's progress every 10 s (use N >= 120 to see it settle)
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{

const int kTasks = 20;

void Nothing(StateMachineTask* task, uint64_t now)
{
  benchmark::DoNotOptimize(task);
}

void NoSleep(uint32_t) {}

void SetUpWorker(int prios, int normals)
{
  StateMachineWorker_Initialize();
  for (int i = 0; i < prios; i++)
    StateMachineWorker_CreatePrio(nullptr, Nothing);
  for (int i = 0; i < normals; i++)
    StateMachineWorker_CreateTask(nullptr, Nothing, "Idle", std::to_string(i).c_str());
}

void BM_WorkerPass(benchmark::State& state)
{
  g_StateMachineWorker_Sleep = NoSleep;
  SetUpWorker(kTasks, kTasks);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  uint64_t now = SystemMonotonicMS();
  const uint64_t* given = state.range(0) ? &now : nullptr;
  for (auto _ : state)
    benchmark::DoNotOptimize(StateMachineWorker_Work(given));
  state.SetItemsProcessed(state.iterations());
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();
}
// Argument 1: the time is given; 0: the pass reads the monotonic clock, as the core's pass does.
BENCHMARK(BM_WorkerPass)->ArgName("time_given")->Arg(1)->Arg(0);

// The same 21 calls (20 prio entries and one normal task) with none of the worker's bookkeeping.
void BM_Reference_21IndirectCalls(benchmark::State& state)
{
  std::vector<StateMachineTask_Function> calls(kTasks + 1, Nothing);
  StateMachineTask dummy{};
  uint64_t now = 1;
  for (auto _ : state)
  {
    for (StateMachineTask_Function f : calls)
      f(&dummy, now);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_21IndirectCalls);

void BM_Reference_MonotonicClockRead(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(SystemMonotonicMS());
}
BENCHMARK(BM_Reference_MonotonicClockRead);

// ---- Idle cost ------------------------------------------------------------------------------

uint64_t s_Sleeps = 0;
uint64_t s_SleptUS = 0;
uint64_t s_MonotonicReads = 0;
uint64_t s_WallReads = 0;

void CountedSleep(uint32_t us)
{
  s_Sleeps++;
  s_SleptUS += us;
  usleep(us);
}

int CountedMonotonic(clockid_t clock, struct timespec* now)
{
  s_MonotonicReads++;
  return clock_gettime(clock, now);
}

int CountedWall(clockid_t clock, struct timespec* now)
{
  s_WallReads++;
  return clock_gettime(clock, now);
}

double NowSeconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double ProcessorSeconds()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
         (double)usage.ru_stime.tv_usec / 1e6;
}

// Runs passes for the given time; returns the passes and the cycles completed.
void RunFor(double seconds, uint64_t* passes, uint64_t* cycles)
{
  double end = NowSeconds() + seconds;
  uint64_t p = 0;
  uint64_t c = 0;
  for (;;)
  {
    StateMachineWorker_Work();
    p++;
    if (g_StateMachineWorker.cursor == nullptr)
      c++;
    // The harness's own clock read, once every 64 passes.
    if ((p & 63) == 0 && NowSeconds() >= end)
      break;
  }
  *passes = p;
  *cycles = c;
}

// Processor time of a bare usleep of the given length, per call.
double SleepCostUS(uint32_t us, int calls)
{
  double before = ProcessorSeconds();
  for (int i = 0; i < calls; i++)
    usleep(us);
  return (ProcessorSeconds() - before) / calls * 1e6;
}

void MeasureIdle(double seconds, bool fromStart)
{
  SetUpWorker(0, kTasks);
  g_StateMachineWorker_Sleep = CountedSleep;
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  uint64_t passes = 0;
  uint64_t cycles = 0;
  if (!fromStart)
  {
    // Settle quickly with a coarse step, then let the core's 10 µs step fine-tune.
    g_StateMachineWorker.throttleStepUS = 100;
    uint32_t last = 0;
    int still = 0;
    double giveUp = NowSeconds() + 30;
    while (still < 2 && NowSeconds() < giveUp)
    {
      RunFor(1.0, &passes, &cycles);
      still = g_StateMachineWorker.sleepUS == last ? still + 1 : 0;
      last = g_StateMachineWorker.sleepUS;
    }
    g_StateMachineWorker.throttleStepUS = 10;
    RunFor(4.0, &passes, &cycles);
  }

  g_SystemTime_ReadMonotonicClock = CountedMonotonic;
  g_SystemTime_ReadWallClock = CountedWall;
  s_Sleeps = s_SleptUS = s_MonotonicReads = s_WallReads = 0;
  uint32_t startSleep = g_StateMachineWorker.sleepUS;
  double wallStart = NowSeconds();
  double cpuStart = ProcessorSeconds();
  uint64_t totalPasses = 0;
  uint64_t totalCycles = 0;
  double left = seconds;
  while (left > 0)
  {
    double slice = fromStart && left > 10 ? 10 : left;
    RunFor(slice, &passes, &cycles);
    totalPasses += passes;
    totalCycles += cycles;
    left -= slice;
    if (fromStart)
      printf("  t=%5.0f s  sleep %4u us  cycles/s %6.1f\n", NowSeconds() - wallStart, g_StateMachineWorker.sleepUS,
             cycles / slice);
  }
  double wall = NowSeconds() - wallStart;
  double cpu = ProcessorSeconds() - cpuStart;
  SystemTime_RestoreClocks();
  uint32_t endSleep = g_StateMachineWorker.sleepUS;
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();

  double meanSleep = s_Sleeps ? (double)s_SleptUS / (double)s_Sleeps : 0;
  double sleepCost = SleepCostUS((uint32_t)meanSleep, 2000);
  printf("\nIdle worker, %d idle normal tasks, throttle 50/s (tolerance 5, step 10 us), %s, %.1f s:\n", kTasks,
         fromStart ? "from the initial 100 us sleep" : "settled", wall);
  printf("  processor time      %.3f s = %.3f %% of one core\n", cpu, cpu / wall * 100);
  printf("  passes              %.0f /s (cycles %.1f /s)\n", totalPasses / wall, totalCycles / wall);
  printf("  sleeps              %.0f /s, mean requested %.0f us (sleep %u -> %u us)\n", s_Sleeps / wall, meanSleep,
         startSleep, endSleep);
  printf("  clock reads         monotonic %.0f /s, wall %.0f /s (+ harness %.0f /s)\n", s_MonotonicReads / wall,
         s_WallReads / wall, totalPasses / 64.0 / wall);
  printf("  bare usleep(%.0f)   %.2f us of processor time per call -> %.3f %% of a core at this rate\n", meanSleep,
         sleepCost, sleepCost * (s_Sleeps / wall) / 1e4);
}

} // namespace

int main(int argc, char** argv)
{
  double idleSeconds = 3;
  bool fromStart = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++)
  {
    if (strncmp(argv[i], "--idle_seconds=", 15) == 0)
      idleSeconds = atof(argv[i] + 15);
    else if (strcmp(argv[i], "--idle_from_start") == 0)
      fromStart = true;
    else
      rest.push_back(argv[i]);
  }
  int count = (int)rest.size();
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (idleSeconds > 0)
    MeasureIdle(idleSeconds, fromStart);
  return 0;
}
