// The real program in "controller/" of a temporary working directory, run against the stand-in cloud
// (both as child processes): the settings that point it at the stand-in, and its captured output.
#pragma once

#include "Libs/DefaultRoute.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <string>
#include <sys/stat.h>
#include <vector>

// Frees a reply at the end of a scope.
struct Held
{
  json_t* json;
  explicit Held(json_t* value) : json(value) {}
  ~Held() { json_decref(json); }
  json_t* operator->() const { return json; }
  operator json_t*() const { return json; }
};

class StandinControllerTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    char name[16];
    if (get_default_route_interface(name) != 0)
      GTEST_SKIP() << "this machine has no default route, which the controller needs for its identity";
    mkdir(PathOf("controller").c_str(), 0755);
    m_Cloud.Start(m_Dir);
  }

  void TearDown() override
  {
    m_Controller.Kill();
    m_Cloud.Stop();
    TempDirTest::TearDown();
  }

  // The environment that sends every endpoint of the controller to the stand-in, and extra.
  std::vector<std::string> StandinEnvironment(const std::vector<std::string>& extra = {})
  {
    std::vector<std::string> environment = {
      "VORO_CLOUD_HOST=cloud.voro.test", "VORO_CLOUD_PORT=" + std::to_string(m_Cloud.cloudPort),
      "VORO_DNS_RESOLVER=127.0.0.1", "VORO_DNS_PORT=" + std::to_string(m_Cloud.dnsPort),
      "VORO_CERT_HOST=cloud.voro.test:" + std::to_string(m_Cloud.httpsPort),
      "VORO_DOWNLOAD_HOST=cloud.voro.test:" + std::to_string(m_Cloud.httpsPort), "VORO_CA_BUNDLE=" + m_Cloud.CA(),
      "VORO_WRAP_KEY=" + PathOf("controller/wrap.key"), "VORO_CLOCK_FILE=" + PathOf("controller/clock")};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }

  std::string ControllerLog() { return Standin_ReadAll(PathOf("controller.out")); }

  // A copy of a program file (the controller keeps its files beside it, and an update replaces it).
  static void CopyFile(const std::string& from, const std::string& to, mode_t mode)
  {
    {
      std::ifstream src(from, std::ios::binary);
      std::ofstream dst(to, std::ios::binary);
      dst << src.rdbuf();
    }
    chmod(to.c_str(), mode);
  }

  // The stand-in's record, as the tests read it.
  size_t CountOf(const char* event, const std::function<bool(json_t*)>& accept = nullptr)
  {
    return m_Cloud.CountOf(event, accept);
  }
  bool WaitForEvent(const char* event, int timeoutMS, const std::function<bool(json_t*)>& accept = nullptr,
                    size_t count = 1)
  {
    return m_Cloud.WaitForEvent(event, timeoutMS, accept, count);
  }
  std::vector<json_t*> Events(const char* event) { return m_Cloud.Events(event); }
  std::vector<json_t*> Records() { return m_Cloud.Records(); }
  static void Free(std::vector<json_t*>& records) { StandinCloud::Free(records); }
  static int64_t Int(json_t* record, const char* name) { return StandinCloud::Int(record, name); }
  static bool True(json_t* record, const char* name) { return StandinCloud::True(record, name); }
  static std::string Text(json_t* record, const char* name) { return StandinCloud::Text(record, name); }

  // Sends one "request" as the stand-in's apps (options as its control command takes them) and
  // waits for its "reply" line; null when none came in time. The caller frees it.
  json_t* Request(const std::string& tag, const std::string& options, int timeoutMS = 45000)
  {
    if (!m_Cloud.process.Send("request tag=" + tag + " " + options + "\n"))
      return nullptr;
    auto mine = [&](json_t* r) { return Text(r, "tag") == tag; };
    if (!WaitForEvent("reply", timeoutMS, mine))
      return nullptr;
    std::vector<json_t*> found = m_Cloud.Events("reply", mine);
    json_t* reply = json_incref(found.back());
    Free(found);
    return reply;
  }

  // Over an encrypted session, from the apps' identity (the cloud's) unless "as" says otherwise.
  json_t* Encrypted(const std::string& tag, const std::string& options)
  {
    return Request(tag, "encrypt=1 " + options);
  }

  // Asks again (with the try's number) every half second until done accepts the answer or 30 s
  // pass, for requests that fail while a model or a service is not there yet; the last answer (or
  // null), which the caller frees.
  json_t* Until(const std::function<json_t*(int)>& ask, const std::function<bool(json_t*)>& done)
  {
    json_t* reply = nullptr;
    int tries = 0;
    Standin_WaitFor([&] {
      json_decref(reply);
      reply = ask(tries++);
      return reply != nullptr && done(reply);
    }, 30000, 500);
    return reply;
  }

  // The lines of the controller's log ("controller/V_cur.log") that hold any of words, for a
  // failure's message.
  std::string LogLinesWith(const std::vector<std::string>& words)
  {
    std::string out, log = Standin_ReadAll(PathOf("controller/V_cur.log"));
    size_t from = 0;
    while (from < log.size())
    {
      size_t end = log.find('\n', from);
      if (end == std::string::npos)
        end = log.size();
      std::string line = log.substr(from, end - from);
      for (const std::string& word : words)
        if (line.find(word) != std::string::npos)
        {
          out += line + "\n";
          break;
        }
      from = end + 1;
    }
    return out;
  }

  // A request on the point session ("STRING(VirtualDevice)"), encrypted.
  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, "channel=STRING(VirtualDevice) method=" + method + " body=" + body);
  }

  // A point's value text as "get" answers it for "<device>.<point>" ("" when the request fails).
  std::string ValueOf(const std::string& tag, const std::string& point)
  {
    Held got(Points(tag, "point", "{\"cmd\":\"get\",\"id\":\"" + point + "\"}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return "";
    return Text(Data(got), "value");
  }

  // The board's device of the point model: the name of its file in "controller/virtual" whose
  // extension is ".IO" ("" until it is there).
  std::string IODevice()
  {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf("controller/virtual"), ec))
      if (entry.path().extension() == ".IO")
        return entry.path().stem().string();
    return "";
  }

  static bool HasCode(json_t* reply, int64_t code)
  {
    return json_is_integer(json_object_get(reply, "code")) && Int(reply, "code") == code;
  }
  static json_t* Data(json_t* reply) { return json_object_get(reply, "data"); }

  StandinCloud m_Cloud;
  ChildProcess m_Controller;
};

