// The real program against the stand-in cloud, both as child processes on loopback, for the
// benchmarks that start it: the stand-in in a temporary folder with the controllers' folders beside
// it, and the resident memory of a running process.
#pragma once

#include "Libs/DefaultRoute.h"
#include "tests/support/ChildProcess.h"

#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef VORO_CONTROLLER_PATH
#define VORO_CONTROLLER_PATH "VoroController"
#endif
#ifndef VORO_CLOUD_STANDIN_PATH
#define VORO_CLOUD_STANDIN_PATH "cloud-standin"
#endif

namespace benchcloud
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
  bool Launch(Child& controller, const std::string& program, const std::string& folder,
              const std::vector<std::string>& extra = {}) const
  {
    return Launch(controller, std::vector<std::string>{program}, folder, extra);
  }

  // The same with a whole command (an emulator's words before the program).
  bool Launch(Child& controller, const std::vector<std::string>& command, const std::string& folder,
              const std::vector<std::string>& extra = {}) const
  {
    std::vector<std::string> environment = {
      "VORO_CLOUD_HOST=cloud.voro.test", "VORO_CLOUD_PORT=" + std::to_string(cloudPort),
      "VORO_DNS_RESOLVER=127.0.0.1", "VORO_DNS_PORT=" + std::to_string(dnsPort),
      "VORO_CERT_HOST=cloud.voro.test:" + std::to_string(httpsPort), "VORO_CA_BUNDLE=" + PathOf("cloud/ca.pem"),
      "VORO_WRAP_KEY=" + folder + "/wrap.key", "VORO_CLOCK_FILE=" + folder + "/clock"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return controller.Start(command, folder, folder + ".out", environment);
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

// Resident memory (VmRSS) of a running process in KiB; 0 when it cannot be read.
inline long ResidentKiB(pid_t pid)
{
  std::istringstream lines(Standin_ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

} // namespace benchcloud
