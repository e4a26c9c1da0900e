// The real program against the stand-in cloud, both as child processes on loopback. How long it
// takes from its start to an encrypted, validated core session: once with the device key an
// earlier start left in "certs", once from an empty "certs", where the controller first makes its
// key pair and uploads the public key (the clock runs from the controller's fork to the stand-in's
// record line "encrypted" with "validated": true; the stand-in's own start is not timed; there is no
// outside reference for a whole start, the two figures are each other's ratio). And its resident
// memory holding 1,000 points, beside the same process before them.
#include "Libs/DefaultRoute.h"
#include "tests/support/ChildProcess.h"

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

#ifndef VORO_CONTROLLER_PATH
#define VORO_CONTROLLER_PATH "VoroController"
#endif
#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH ""
#endif
#ifndef VORO_CLOUD_STANDIN_PATH
#define VORO_CLOUD_STANDIN_PATH "cloud-standin"
#endif

namespace
{

using Clock = std::chrono::steady_clock;
using Child = ChildProcess;

// The stand-in cloud in a temporary folder of its own, with the controllers' folders beside it. Its
// key store keeps what a controller uploads: a start from an empty "certs" makes a new pair for the
// same device id, so each of those starts gets a stand-in that has never seen the device.
struct Cloud
{
  std::string dir;
  Child process;
  int cloudPort = 0, dnsPort = 0, httpsPort = 0;
  const char* error = nullptr;

  std::string PathOf(const std::string& name) const { return dir + "/" + name; }

  void Start()
  {
    char name[16];
    if (get_default_route_interface(name) != 0)
    {
      error = "this machine has no default route, which the controller needs for its identity";
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "voro-start-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
    {
      error = "no temporary folder";
      return;
    }
    dir = pattern;
    mkdir(PathOf("cloud").c_str(), 0755);
    if (!process.Start({VORO_CLOUD_STANDIN_PATH, "--data=" + PathOf("cloud"), "--port=0", "--dns-port=0",
                        "--https-port=0", "--http-port=0"},
                       dir, PathOf("cloud.out"), {}) ||
        !Standin_WaitFor([&] { return Standin_ReadAll(PathOf("cloud.out")).find("ready ") != std::string::npos; }, 20000, 20))
    {
      error = "the stand-in cloud did not start";
      return;
    }
    std::string ready = Standin_ReadAll(PathOf("cloud.out"));
    ready = ready.substr(ready.find("ready "));
    if (sscanf(ready.c_str(), "ready cloud=%d dns=%d https=%d", &cloudPort, &dnsPort, &httpsPort) != 3)
      error = "the stand-in's ready line is not understood";
  }

  // Validated encrypted sessions recorded so far.
  size_t Encrypted() const
  {
    std::istringstream lines(Standin_ReadAll(PathOf("cloud/record.jsonl")));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
    {
      if (line.find("\"encrypted\"") == std::string::npos)
        continue;
      json_t* record = json_loads(line.c_str(), 0, nullptr);
      const char* event = json_string_value(json_object_get(record, "event"));
      count += event != nullptr && strcmp(event, "encrypted") == 0 && json_is_true(json_object_get(record, "validated"));
      json_decref(record);
    }
    return count;
  }

  // A folder with its own copy of the program (the controller keeps its files beside it).
  std::string ControllerFolder(const std::string& name) const
  {
    std::string folder = PathOf(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(VORO_CONTROLLER_PATH, folder + "/VoroController");
    chmod((folder + "/VoroController").c_str(), 0755);
    return folder;
  }

  // Starts a program in the folder, pointed at the stand-in.
  bool Launch(Child& controller, const std::string& program, const std::string& folder) const
  {
    return controller.Start({program}, folder, folder + ".out",
                            {"VORO_CLOUD_HOST=cloud.voro.test", "VORO_CLOUD_PORT=" + std::to_string(cloudPort),
                             "VORO_DNS_RESOLVER=127.0.0.1", "VORO_DNS_PORT=" + std::to_string(dnsPort),
                             "VORO_CERT_HOST=cloud.voro.test:" + std::to_string(httpsPort),
                             "VORO_CA_BUNDLE=" + PathOf("cloud/ca.pem"), "VORO_WRAP_KEY=" + folder + "/wrap.key",
                             "VORO_CLOCK_FILE=" + folder + "/clock"});
  }

  // Record lines of one event so far (that also hold the text, when one is given).
  size_t CountOf(const char* event, const char* also = nullptr) const
  {
    std::string needle = std::string("\"event\":\"") + event + "\"";
    std::istringstream lines(Standin_ReadAll(PathOf("cloud/record.jsonl")));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
      count += line.find(needle) != std::string::npos && (also == nullptr || line.find(also) != std::string::npos);
    return count;
  }

  // The controller started in the folder, and the milliseconds until its session is encrypted and
  // validated; negative when that does not happen within 60 s. It is stopped with "q" afterwards.
  double StartController(const std::string& folder)
  {
    size_t before = Encrypted();
    Child controller;
    auto start = Clock::now();
    if (!Launch(controller, folder + "/VoroController", folder))
      return -1;
    bool done = Standin_WaitFor([&] { return Encrypted() > before; }, 60000);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    controller.Stop("q", 10000);
    return done ? ms : -1;
  }

  ~Cloud()
  {
    process.Stop("quit\n", 10000);
    if (!dir.empty())
    {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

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

// Resident memory (VmRSS) of a running process in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid)
{
  std::istringstream lines(Standin_ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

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
