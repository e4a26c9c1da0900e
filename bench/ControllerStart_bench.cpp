// The real program against the stand-in cloud, both as child processes on loopback. How long it
// takes from its start to an encrypted, validated core session: once with the device key an
// earlier start left in "certs", once from an empty "certs", where the controller first makes its
// key pair and uploads the public key (the clock runs from the controller's fork to the stand-in's
// record line "encrypted" with "validated": true; the stand-in's own start is not timed; there is no
// outside reference for a whole start, the two figures are each other's ratio). The same start of
// the gateway's static program under qemu-mips beside this build's natively. And its resident
// memory holding 1,000 points, beside the same process before them.
#include "bench/BenchCloud.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VORO_SOURCE_DIR
#define VORO_SOURCE_DIR "."
#endif
#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH ""
#endif

namespace
{

using Clock = benchcloud::Clock;
using Child = benchcloud::Child;
using benchcloud::Cloud;
using benchcloud::ResidentKiB;

void Report(benchmark::State& state, double ms)
{
  if (ms < 0)
  {
    state.SkipWithError("no validated encrypted session within 60 s");
    return;
  }
  state.SetIterationTime(ms / 1000.0);
}

void BM_StartToEncrypted_ExistingKey(benchmark::State& state)
{
  Cloud cloud;
  cloud.Start();
  if (cloud.error != nullptr)
  {
    state.SkipWithError(cloud.error);
    return;
  }
  // One start to make the key pair and upload it; the timed starts find it in "certs".
  std::string folder = cloud.ControllerFolder("controller-kept");
  if (cloud.StartController(folder) < 0)
  {
    state.SkipWithError("the first start did not reach an encrypted session");
    return;
  }
  for (auto _ : state)
  {
    Report(state, cloud.StartController(folder));
    if (state.error_occurred())
      break;
  }
}
BENCHMARK(BM_StartToEncrypted_ExistingKey)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartToEncrypted_KeyGeneration(benchmark::State& state)
{
  for (auto _ : state)
  {
    Cloud cloud;
    cloud.Start();
    if (cloud.error != nullptr)
    {
      state.SkipWithError(cloud.error);
      break;
    }
    Report(state, cloud.StartController(cloud.ControllerFolder("controller")));
    if (state.error_occurred())
      break;
  }
}
BENCHMARK(BM_StartToEncrypted_KeyGeneration)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The program as it ships to the gateway (scripts/gateway-build: static, big-endian MIPS) under
// qemu-mips, beside this build's program natively: from the start to its first main-loop pass (its
// line "First main-loop pass done") and to a validated encrypted session, with the device key an
// earlier start left. VORO_GATEWAY_PROGRAM names the file (default build/gateway/VoroController of
// the tree), VORO_GATEWAY_EMULATOR the emulator (default qemu-mips); the emulated run is skipped
// without them. The figures are counters in ms; the iteration time is the session's.
void GatewayStart(benchmark::State& state, const std::vector<std::string>& prefix, const std::string& program)
{
  if (program.empty() || access(program.c_str(), X_OK) != 0)
  {
    state.SkipWithError("no gateway program (run scripts/gateway-build or set VORO_GATEWAY_PROGRAM)");
    return;
  }
  Cloud cloud;
  cloud.Start();
  if (cloud.error != nullptr)
  {
    state.SkipWithError(cloud.error);
    return;
  }
  std::string folder = cloud.PathOf("gateway");
  std::filesystem::create_directories(folder);
  std::vector<std::string> command = prefix;
  command.push_back(program);
  double firstPass = 0, encrypted = 0;
  int runs = 0;
  // The first start makes the device key; the timed ones find it.
  for (int start = 0; start < 4; start++)
  {
    size_t before = cloud.Encrypted();
    Child controller;
    // The child empties its output file only once it runs: the last start's line must not count.
    std::filesystem::remove(folder + ".out");
    auto begun = Clock::now();
    if (!cloud.Launch(controller, command, folder))
    {
      state.SkipWithError("the program did not start");
      return;
    }
    double passMS = -1, sessionMS = -1;
    Standin_WaitFor([&] {
      double now = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      if (passMS < 0 && Standin_ReadAll(folder + ".out").find("First main-loop pass done") != std::string::npos)
        passMS = now;
      if (sessionMS < 0 && cloud.Encrypted() > before)
        sessionMS = now;
      return passMS >= 0 && sessionMS >= 0;
    }, 120000, 5);
    controller.Stop("q", 20000);
    if (passMS < 0 || sessionMS < 0)
    {
      state.SkipWithError("no first pass or no validated encrypted session within 120 s");
      return;
    }
    if (start > 0)
    {
      firstPass += passMS;
      encrypted += sessionMS;
      runs++;
    }
  }
  for (auto _ : state)
    state.SetIterationTime(encrypted / runs / 1000.0);
  state.counters["first_pass_ms"] = firstPass / runs;
  state.counters["encrypted_ms"] = encrypted / runs;
}

void BM_GatewayStart_Native(benchmark::State& state)
{
  GatewayStart(state, {}, VORO_CONTROLLER_PATH);
}
BENCHMARK(BM_GatewayStart_Native)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GatewayStart_QemuMips(benchmark::State& state)
{
  const char* program = getenv("VORO_GATEWAY_PROGRAM");
  const char* emulator = getenv("VORO_GATEWAY_EMULATOR");
  GatewayStart(state, {emulator != nullptr ? emulator : "qemu-mips"},
               program != nullptr ? program : VORO_SOURCE_DIR "/build/gateway/VoroController");
}
BENCHMARK(BM_GatewayStart_QemuMips)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The controller's resident memory once it holds 1,000 points: its test build (which knows the test
// model "TEST") online against the stand-in, then 10 devices of 100 points each created through
// the point session, then a few seconds of passes. Reported beside the same process before the
// points, as counters in KiB; the time is that of the whole run.
void BM_ResidentMemory_1000Points(benchmark::State& state)
{
  if (std::string(VORO_CONTROLLER_TESTMODEL_PATH).empty())
  {
    state.SkipWithError("built without the test build of the program (configure with the tests or benchmarks)");
    return;
  }
  for (auto _ : state)
  {
    Cloud cloud;
    cloud.Start();
    if (cloud.error != nullptr)
    {
      state.SkipWithError(cloud.error);
      break;
    }
    std::string folder = cloud.PathOf("points");
    std::filesystem::create_directories(folder);
    {
      std::ofstream config(folder + "/config.json");
      config << "{\"version\": 1, \"network\": \"UUID(7e700000-3333-4444-8555-666677778888)\"}";
    }
    Child controller;
    if (!cloud.Launch(controller, VORO_CONTROLLER_TESTMODEL_PATH, folder) ||
        !Standin_WaitFor([&] { return cloud.CountOf("controller") > 0; }, 60000))
    {
      controller.Stop("q", 10000);
      state.SkipWithError("the controller did not come online");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long before = ResidentKiB(controller.pid);
    // Device d with 100 FLOAT points (a device that exists already answers with its own code).
    auto Create = [&](int d) {
      std::string points;
      for (int p = 0; p < 100; p++)
        points += std::string(p ? "," : "") + "{\"name\":\"p" + std::to_string(p) + "\",\"type\":10}";
      char id[40];
      snprintf(id, sizeof id, "d%07d-1111-4222-8333-444455556666", d);
      cloud.process.Send("request encrypt=1 channel=STRING(VirtualDevice) method=create body={\"model\":\"TEST\",\"id\":\"" +
                         std::string(id) + "\",\"name\":\"m" + std::to_string(d) + "\",\"data\":{\"points\":[" + points +
                         "]}}\n");
    };
    for (int d = 0; d < 10; d++)
      Create(d);
    // The model registers as the controller's service starts, a moment after it comes online; a
    // create refused before that (-2) is sent again.
    bool made = false;
    for (int round = 0; round < 10 && !made; round++)
    {
      Standin_WaitFor([&] { return cloud.CountOf("reply") >= (size_t)(10 * (round + 1)); }, 90000);
      made = cloud.CountOf("reply", "\"code\":0") >= 10;
      if (!made)
        std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int d = 0; d < 10 && !made; d++)
        Create(d);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after = ResidentKiB(controller.pid);
    controller.Stop("q", 10000);
    if (!made)
    {
      state.SkipWithError("the devices were not all created");
      break;
    }
    state.counters["rss_kib_before"] = (double)before;
    state.counters["rss_kib_1000_points"] = (double)after;
  }
}
BENCHMARK(BM_ResidentMemory_1000Points)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
