// The core's costs that every module and every start pays: borrowing the held configuration
// (against loading it from disk, what holding it saves), and a start from VoroCore_Init to the end
// of the first main-loop pass, in an empty working directory and in one with 50 services in "apps".
// The first pass includes the task worker's first throttle sleep (100 µs), as it does in the field.
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "VoroCore/VoroCore.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A fresh directory made the working directory for as long as it lives.
class WorkDir
{
public:
  explicit WorkDir(const std::string& copyOf = "")
  {
    char buffer[4096];
    m_Previous = getcwd(buffer, sizeof buffer) ? buffer : "/";
    std::string pattern = (std::filesystem::temp_directory_path() / "voro-bench-XXXXXX").string();
    m_Path = mkdtemp(pattern.data());
    if (!copyOf.empty())
      std::filesystem::copy(copyOf, m_Path, std::filesystem::copy_options::recursive);
    (void)!chdir(m_Path.c_str());
  }
  ~WorkDir()
  {
    (void)!chdir(m_Previous.c_str());
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  const std::string& Path() const { return m_Path; }

private:
  std::string m_Path;
  std::string m_Previous;
};

void QuietLog()
{
  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_INF);
}

void BM_ReadConfig_Held(benchmark::State& state)
{
  QuietLog();
  WorkDir dir;
  VoroCore_Init(kMac, nullptr);
  for (auto _ : state)
  {
    json_t* config = nullptr;
    VoroCore_ReadConfig(&config);
    benchmark::DoNotOptimize(config);
    json_decref(config);
  }
  VoroCore_Dispose();
}
BENCHMARK(BM_ReadConfig_Held);

// Reference: what each borrower would pay if the core did not hold the configuration.
void BM_ReadConfig_Reference_LoadFromDisk(benchmark::State& state)
{
  QuietLog();
  WorkDir dir;
  VoroCore_Init(kMac, nullptr);
  for (auto _ : state)
  {
    json_t* config = json_load_file("config.json", 0, nullptr);
    benchmark::DoNotOptimize(config);
    json_decref(config);
  }
  VoroCore_Dispose();
}
BENCHMARK(BM_ReadConfig_Reference_LoadFromDisk);

void InitToFirstPass(benchmark::State& state, const std::string& templateDir)
{
  QuietLog();
  for (auto _ : state)
  {
    state.PauseTiming();
    {
      WorkDir dir(templateDir);
      state.ResumeTiming();
      VoroCore_Init(kMac, nullptr);
      uint64_t now = VoroCore_Work();
      state.PauseTiming();
      benchmark::DoNotOptimize(now);
      if (!templateDir.empty() && (g_Services == nullptr || g_Services->list.count != 50))
        state.SkipWithError("the 50 services were not registered");
      VoroCore_Dispose();
    }
    state.ResumeTiming();
  }
}

void BM_InitToFirstPass_EmptyDirectory(benchmark::State& state)
{
  InitToFirstPass(state, "");
}
BENCHMARK(BM_InitToFirstPass_EmptyDirectory)->Unit(benchmark::kMicrosecond);

void BM_InitToFirstPass_50Services(benchmark::State& state)
{
  // A directory from an earlier start with 50 services in "apps", copied afresh for every start.
  WorkDir prepared;
  QuietLog();
  VoroCore_Init(kMac, nullptr);
  VoroCore_Dispose();
  std::filesystem::create_directories("apps");
  for (int i = 0; i < 50; i++)
  {
    char id[37];
    snprintf(id, sizeof id, "5e000000-0000-4000-8000-%012d", i);
    std::filesystem::create_directories(std::string("apps/") + id);
    std::ofstream(std::string("apps/") + id + "/config.json")
      << "{\n \"version\": 1,\n \"enabled\": true,\n \"dynamic\": true,\n \"app\": {\n  \"name\": \"Service " << i
      << "\",\n  \"interval\": 60,\n  \"points\": [\"a\", \"b\"]\n }\n}";
  }
  std::string templateDir = prepared.Path();
  InitToFirstPass(state, templateDir);
}
BENCHMARK(BM_InitToFirstPass_50Services)->Unit(benchmark::kMicrosecond);

} // namespace
