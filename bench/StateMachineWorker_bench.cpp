// Cost of one task-worker pass with 20 prio entries and 20 normal tasks that do nothing (sleep
// replaced by a no-op), against the bare cost of calling as many functions through pointers; and,
// after the benchmarks, what the throttled idle worker costs in processor time on this machine.
//
// Flags (taken out before Google Benchmark sees the rest):
//   --idle_seconds=N   measure the idle worker for N seconds (default 3; 0 skips it)
//   --idle_from_start  start from the core's initial 100 µs sleep instead of a settled throttle,
//                      printing the throttle's progress every 10 s (use N >= 120 to see it settle)
//   --idle_coalesce    then measure again with the sleeps of a cycle taken as one (an experiment
//                      through the sleep seam, not what the worker does)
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

// Experiment, not the worker's behaviour: the same total sleep taken once per cycle of the list.
uint64_t s_PendingUS = 0;
void CoalescedSleep(uint32_t us)
{
  s_Sleeps++;
  s_SleptUS += us;
  s_PendingUS += us;
  if (g_StateMachineWorker.cursor == nullptr)
  {
    usleep((useconds_t)s_PendingUS);
    s_PendingUS = 0;
  }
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

void MeasureIdle(double seconds, bool fromStart, bool coalesce)
{
  SetUpWorker(0, kTasks);
  g_StateMachineWorker_Sleep = coalesce ? CoalescedSleep : CountedSleep;
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  uint64_t passes = 0;
  uint64_t cycles = 0;
  if (!fromStart)
  {
    // Start where the throttle would settle after its ~80 s climb from 100 µs: the per-visit time
    // for the target rate, less what a sleep oversleeps on this machine; then let it fine-tune.
    double before = NowSeconds();
    for (int i = 0; i < 200; i++)
      usleep(500);
    double oversleepUS = (NowSeconds() - before) / 200 * 1e6 - 500;
    double perVisitUS = 1e6 / (50.0 * kTasks);
    int guess = (int)(perVisitUS - oversleepUS) / 10 * 10;
    g_StateMachineWorker.sleepUS = guess < 10 ? 10 : (uint32_t)guess;
    RunFor(5.0, &passes, &cycles);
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
    double sliceCpu = ProcessorSeconds();
    RunFor(slice, &passes, &cycles);
    totalPasses += passes;
    totalCycles += cycles;
    left -= slice;
    if (fromStart)
      printf("  t=%5.0f s  sleep %4u us  cycles/s %6.1f  passes/s %6.0f  core %.2f %%\n", NowSeconds() - wallStart,
             g_StateMachineWorker.sleepUS, cycles / slice, passes / slice, (ProcessorSeconds() - sliceCpu) / slice * 100);
  }
  double wall = NowSeconds() - wallStart;
  double cpu = ProcessorSeconds() - cpuStart;
  SystemTime_RestoreClocks();
  uint32_t endSleep = g_StateMachineWorker.sleepUS;
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();

  double meanSleep = s_Sleeps ? (double)s_SleptUS / (double)s_Sleeps : 0;
  double taken = coalesce ? (double)totalCycles : (double)s_Sleeps;
  double meanTaken = taken > 0 ? (double)s_SleptUS / taken : 0;
  // About 2 s of bare sleeps of the same length, for their processor cost.
  int calls = meanTaken > 0 ? (int)(2e6 / (meanTaken + 60)) : 2000;
  double sleepCost = SleepCostUS((uint32_t)meanTaken, calls < 50 ? 50 : calls);
  printf("\nIdle worker, %d idle normal tasks, throttle 50/s (tolerance 5, step 10 us), %s, %.1f s%s:\n", kTasks,
         fromStart ? "from the initial 100 us sleep" : "settled", wall,
         coalesce ? "\n  EXPERIMENT: one real sleep per cycle (the sum of its visits' sleeps)" : "");
  printf("  processor time      %.3f s = %.3f %% of one core\n", cpu, cpu / wall * 100);
  printf("  passes              %.0f /s (cycles %.1f /s)\n", totalPasses / wall, totalCycles / wall);
  printf("  sleeps              %.0f /s asked, mean %.0f us (sleep %u -> %u us); %.0f /s taken, mean %.0f us\n",
         s_Sleeps / wall, meanSleep, startSleep, endSleep, taken / wall, meanTaken);
  printf("  clock reads         monotonic %.0f /s, wall %.0f /s (+ harness %.0f /s)\n", s_MonotonicReads / wall,
         s_WallReads / wall, totalPasses / 64.0 / wall);
  printf("  bare usleep(%.0f)   %.2f us of processor time per call -> %.3f %% of a core at %.0f /s\n", meanTaken,
         sleepCost, sleepCost * (taken / wall) / 1e4, taken / wall);
}

} // namespace

int main(int argc, char** argv)
{
  double idleSeconds = 3;
  bool fromStart = false;
  bool coalesce = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++)
  {
    if (strncmp(argv[i], "--idle_seconds=", 15) == 0)
      idleSeconds = atof(argv[i] + 15);
    else if (strcmp(argv[i], "--idle_from_start") == 0)
      fromStart = true;
    else if (strcmp(argv[i], "--idle_coalesce") == 0)
      coalesce = true;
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
    MeasureIdle(idleSeconds, fromStart, false);
  if (idleSeconds > 0 && coalesce)
    MeasureIdle(idleSeconds, fromStart, true);
  return 0;
}
