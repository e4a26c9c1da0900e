// Series files take a slot per logged point per interval and serve reports and replay by time. The
// figures run on one fixed-interval FLOAT series in a folder on the disk the benchmark runs from:
// slot appends with the file's own two syncs per slot and with the syncs swapped out, beside this
// disk's bare fsync rate; reads by time one slot at a time and as range reads from the cached file;
// and librrd's rrd_update_r / rrd_fetch_r on a one-step GAUGE archive as the outside reference.
#include "BenchWorkFolder.h"
#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef VORO_BENCH_HAS_RRD
#include <rrd.h>
#endif

namespace
{

// In milliseconds, as is the interval below. The librrd benchmarks work in whole seconds and
// divide this by 1000, which loses nothing because the value is a multiple of 1000.
const uint64_t s_Start = 1704103200000ull;
const uint64_t s_Interval = 1000;
// Appends deletes this series' file at the start of each run, so the read benchmarks keep theirs
// under a separate id.
const char* const s_Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const s_ReadId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The read benchmarks' series: a day of one-second slots.
const uint64_t s_ReadSlots = 86400;

// Stands in for fsync behind g_FileEEPROM_Sync. Returning 0 is fsync's own success value.
int NoSync(int)
{
  return 0;
}

void EnterWorkFolder()
{
  Bench_EnterWorkFolder("ts-bench");
}

ComValue FloatValue(float number)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, number, 1);
  return value;
}

// Google Benchmark may call this several times with growing iteration counts. Deleting the old
// file first makes each run create the series anew and begin again at slot 0.
void Appends(benchmark::State& state, bool synced)
{
  EnterWorkFolder();
  unlink((std::string("TS/") + s_Id + ".ts").c_str());
  TimeSeries series;
  if (TimeSeries_Initialize(&series, s_Id) < 0 || TimeSeries_Create(&series, s_Start, s_Interval, ComValue_Type_FLOAT) != 0)
  {
    state.SkipWithError("cannot create the series");
    return;
  }
  // Swapped only after the series is created, so just the appends run without syncs. The hook is
  // global to the process.
  if (!synced)
    g_FileEEPROM_Sync = NoSync;
  uint64_t k = 0;
  for (auto _ : state)
  {
    ComValue value = FloatValue((float)(k % 1000));
    // One slot further per iteration: k = 3 gives s_Start + 3000.
    uint64_t time = s_Start + k * s_Interval;
    if (TimeSeries_SetValue(&series, &time, &value, 0) != 0)
    {
      state.SkipWithError("store failed");
      break;
    }
    k++;
  }
  // A failed store breaks out of the loop and still gets here. Without this, later benchmarks in
  // the same process would also run without syncs.
  g_FileEEPROM_Sync = fsync;
  state.SetItemsProcessed((int64_t)state.iterations());
  TimeSeries_Dispose(&series);
}

void BM_TimeSeries_AppendSynced(benchmark::State& state)
{
  Appends(state, true);
}
// Real time, because a thread waiting in fsync uses almost no processor time and the processor
// clock would hide the wait.
BENCHMARK(BM_TimeSeries_AppendSynced)->MinTime(2.0)->UseRealTime();

void BM_TimeSeries_AppendWithoutSync(benchmark::State& state)
{
  Appends(state, false);
}
BENCHMARK(BM_TimeSeries_AppendWithoutSync)->UseRealTime();

// One byte rewritten and synced: what one slot's two syncs are measured against.
void BM_Disk_Fsync(benchmark::State& state)
{
  EnterWorkFolder();
  int fd = open("fsync.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
  {
    state.SkipWithError("cannot open");
    return;
  }
  uint8_t byte = 0;
  for (auto _ : state)
  {
    byte++;
    // Writing at offset 0 each time keeps the file at one byte after the first pass, so later
    // passes don't include file growth.
    if (pwrite(fd, &byte, 1, 0) != 1 || fsync(fd) != 0)
    {
      state.SkipWithError("fsync failed");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_Disk_Fsync)->MinTime(2.0)->UseRealTime();

// A day of one-second slots with every slot stored, written once without syncs.
TimeSeries* ReadSeries()
{
  // Shared by both read benchmarks, so the 86400 stores happen once, outside the timed loops. The
  // flag is set only after the last slot is stored; a failure before that aborts.
  static TimeSeries series;
  static bool made = false;
  if (made)
    return &series;
  EnterWorkFolder();
  if (TimeSeries_Initialize(&series, s_ReadId) < 0 || TimeSeries_Create(&series, s_Start, s_Interval, ComValue_Type_FLOAT) != 0)
    abort();
  g_FileEEPROM_Sync = NoSync;
  for (uint64_t k = 0; k < s_ReadSlots; k++)
  {
    // Each slot holds its own index; a float represents whole numbers exactly up to 16777216, well
    // above 86399.
    ComValue value = FloatValue((float)k);
    uint64_t time = s_Start + k * s_Interval;
    if (TimeSeries_SetValue(&series, &time, &value, 1) != 0)
      abort();
  }
  g_FileEEPROM_Sync = fsync;
  made = true;
  return &series;
}

void BM_TimeSeries_GetValueBySlot(benchmark::State& state)
{
  TimeSeries* series = ReadSeries();
  uint64_t k = 0;
  ComValue value;
  ComValue_Clear(&value);
  for (auto _ : state)
  {
    uint64_t time = s_Start + k * s_Interval;
    if (TimeSeries_GetValue(series, &time, &value, 0) != 0)
    {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value.value.f32);
    // Wraps from 86399 to 0, so the time asked for stays within the stored slots.
    k = (k + 1) % s_ReadSlots;
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_TimeSeries_GetValueBySlot);

// The user pointer is the caller's double, reset for each range read.
int32_t SumValue(uint64_t time, const ComValue* value, void* user)
{
  *(double*)user += value->value.f32;
  return 0;
}

void BM_TimeSeries_GetValuesRange(benchmark::State& state)
{
  TimeSeries* series = ReadSeries();
  uint64_t slots = (uint64_t)state.range(0);
  int64_t total = 0;
  for (auto _ : state)
  {
    double sum = 0;
    // The end is exclusive: for 3600 slots the last one wanted is 3599. Slot 3600 is stored too,
    // and including it would make the count 3601 and fail the check below.
    int32_t count = TimeSeries_GetValues(series, s_Start, s_Start + slots * s_Interval, SumValue, &sum);
    if (count != (int32_t)slots)
    {
      state.SkipWithError("range read failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
    // Counts slots rather than calls, so the rate compares directly with the slot-by-slot
    // benchmark.
    total += count;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_TimeSeries_GetValuesRange)->Arg(3600)->Arg((int64_t)s_ReadSlots);

#ifdef VORO_BENCH_HAS_RRD
const char* const s_RrdFile = "bench.rrd";

bool RrdCreate(const char* path, unsigned long rows)
{
  unlink(path);
  std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
  // A 10-second heartbeat, no minimum or maximum, and one archive row per one-second step.
  const char* argv[] = {"DS:v:GAUGE:10:U:U", rra.c_str()};
  rrd_clear_error();
  // Starts one second before the first sample, because librrd rejects an update that isn't later
  // than the last one.
  return rrd_create_r(path, 1, (time_t)(s_Start / 1000) - 1, 2, argv) == 0;
}

void BM_RRD_Update(benchmark::State& state)
{
  EnterWorkFolder();
  // The archive is a ring of 100000 rows, so longer runs overwrite the oldest rows and the file
  // keeps its size.
  if (!RrdCreate(s_RrdFile, 100000))
  {
    state.SkipWithError(rrd_get_error());
    return;
  }
  uint64_t k = 0;
  char update[64];
  for (auto _ : state)
  {
    snprintf(update, sizeof update, "%llu:%u", (unsigned long long)(s_Start / 1000 + k), (unsigned)(k % 1000));
    const char* argv[] = {update};
    if (rrd_update_r(s_RrdFile, nullptr, 1, argv) != 0)
    {
      state.SkipWithError(rrd_get_error());
      break;
    }
    k++;
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_RRD_Update)->UseRealTime();

void BM_RRD_Fetch(benchmark::State& state)
{
  EnterWorkFolder();
  static bool made = false;
  const char* path = "read.rrd";
  if (!made)
  {
    if (!RrdCreate(path, s_ReadSlots))
    {
      state.SkipWithError(rrd_get_error());
      return;
    }
    // rrd_update_r takes many samples per call.
    std::vector<std::string> texts;
    for (uint64_t k = 0; k < s_ReadSlots; k++)
      texts.push_back(std::to_string(s_Start / 1000 + k) + ":" + std::to_string(k));
    // Built only once texts is complete: growing that vector may move its strings and leave these
    // pointers dangling.
    std::vector<const char*> argv;
    for (const std::string& text : texts)
      argv.push_back(text.c_str());
    if (rrd_update_r(path, nullptr, (int)argv.size(), argv.data()) != 0)
    {
      state.SkipWithError(rrd_get_error());
      return;
    }
    made = true;
  }
  uint64_t slots = (uint64_t)state.range(0);
  int64_t total = 0;
  for (auto _ : state)
  {
    // rrd_fetch_r writes the actual range and step back through these pointers, so they are set
    // afresh on each pass.
    time_t start = (time_t)(s_Start / 1000);
    // librrd moves the end up to the next step, hence the minus one: 3600 slots ask for start +
    // 3599, get start + 3600 back, and give 3600 rows.
    time_t end = start + (time_t)slots - 1;
    unsigned long step = 1;
    unsigned long count = 0;
    char** names = nullptr;
    rrd_value_t* data = nullptr;
    if (rrd_fetch_r(path, "AVERAGE", &start, &end, &step, &count, &names, &data) != 0)
    {
      state.SkipWithError(rrd_get_error());
      break;
    }
    uint64_t rows = (uint64_t)(end - start) / step;
    double sum = 0;
    for (uint64_t i = 0; i < rows; i++)
      sum += data[i];
    benchmark::DoNotOptimize(sum);
    total += (int64_t)rows;
    // librrd allocates the names, their array and the data on each fetch, and the caller must free
    // all three.
    for (unsigned long i = 0; i < count; i++)
      rrd_freemem(names[i]);
    rrd_freemem(names);
    rrd_freemem(data);
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_RRD_Fetch)->Arg(3600)->Arg((int64_t)s_ReadSlots);
#endif

} // namespace
