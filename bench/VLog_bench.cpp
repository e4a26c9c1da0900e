// The cost of a log call that the filter turns away (what most calls in the controller are) and of
// one that reaches the log file sink, against snprintf and fprintf of a line of the same shape.
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

const char s_Tag[] = "Bench";

// Runs the file benchmarks inside a scratch directory that is removed afterwards.
struct ScratchDir
{
  ScratchDir()
  {
    char buffer[4096];
    previous = getcwd(buffer, sizeof buffer) ? buffer : "/";
    std::string pattern = (std::filesystem::temp_directory_path() / "voro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0)
      abort();
    path = pattern;
  }
  ~ScratchDir()
  {
    (void)!chdir(previous.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string previous;
  std::string path;
};

void StartLogger(int32_t globalLevel, int overrides)
{
  VLog_Shutdown();
  VLog_Initialize();
  VLog_SetGlobalLevel(globalLevel);
  static char tags[32][8];
  for (int i = 0; i < overrides && i < 32; i++)
  {
    snprintf(tags[i], sizeof tags[i], "T%d", i);
    VLog_SetTagLevel(tags[i], VLOG_LEVEL_TRC);
  }
}

void BM_VLog_FilteredOut(benchmark::State& state)
{
  StartLogger(VLOG_LEVEL_INF, (int)state.range(0));
  int i = 0;
  for (auto _ : state)
  {
    VLOG_DBG(s_Tag, "value %d of %s", i, "x");
    benchmark::DoNotOptimize(++i);
  }
  VLog_Shutdown();
}
BENCHMARK(BM_VLog_FilteredOut)->Arg(0)->Arg(32);

void BM_VLog_FileSinkLine(benchmark::State& state)
{
  ScratchDir dir;
  StartLogger(VLOG_LEVEL_TRC, 0);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  int i = 0;
  for (auto _ : state)
  {
    VLOG_INF(s_Tag, "value %d of %s", i, "x");
    i++;
  }
  VLog_Shutdown();
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLog_Shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VLog_FileSinkLine);

void BM_Reference_snprintf(benchmark::State& state)
{
  char line[1152];
  int i = 0;
  for (auto _ : state)
  {
    uint64_t ms = SystemTimeMS();
    time_t seconds = (time_t)(ms / 1000);
    struct tm t;
    gmtime_r(&seconds, &t);
    snprintf(line, sizeof line, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} value %d of %s", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(ms % 1000), "INF", s_Tag, i, "x");
    benchmark::DoNotOptimize(line);
    i++;
  }
}
BENCHMARK(BM_Reference_snprintf);

void BM_Reference_fprintf(benchmark::State& state)
{
  ScratchDir dir;
  FILE* file = fopen("reference.log", "a");
  int i = 0;
  for (auto _ : state)
  {
    uint64_t ms = SystemTimeMS();
    time_t seconds = (time_t)(ms / 1000);
    struct tm t;
    gmtime_r(&seconds, &t);
    fprintf(file, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} value %d of %s\n", t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(ms % 1000), "INF", s_Tag, i, "x");
    i++;
    // Keep the reference file to the log file's size.
    if ((i & 0x3FFF) == 0)
    {
      fclose(file);
      file = fopen("reference.log", "w");
    }
  }
  fclose(file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_fprintf);

} // namespace
