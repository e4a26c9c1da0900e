// The real program against the stand-in cloud, both as child processes: the controller resolves the
// cloud host through its own DNS client, connects, reports its central data, fetches the service
// key over HTTPS, brings up encryption, keeps its keys in step, takes the cloud's time, reconnects
// after a drop and after silence, and quits cleanly (the sanitizer build reports leaks at exit).
#include "Libs/DefaultRoute.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VORO_CLOUD_STANDIN_PATH
#define VORO_CLOUD_STANDIN_PATH "cloud-standin"
#endif

namespace
{

bool WaitFor(const std::function<bool()>& condition, int timeoutMS)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
  while (std::chrono::steady_clock::now() < end)
  {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One child process with a pipe to its standard input and its standard output in a file.
struct Child
{
  pid_t pid = -1;
  int input = -1;

  void Start(const std::vector<std::string>& args, const std::string& folder, const std::string& output,
             const std::vector<std::string>& environment)
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      if (chdir(folder.c_str()) != 0)
        _exit(126);
      dup2(fds[0], STDIN_FILENO);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      for (const std::string& entry : environment)
        putenv(strdup(entry.c_str()));
      std::vector<char*> argv;
      std::vector<std::string> copy = args;
      for (auto& a : copy)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    input = fds[1];
  }

  void Send(const std::string& line) const
  {
    ASSERT_EQ(write(input, line.data(), line.size()), (ssize_t)line.size());
  }

  // The exit status, or -1 when it does not end in time.
  int Wait(int timeoutMS)
  {
    int status = 0;
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMS);
    if (!done)
      return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Kill()
  {
    if (input >= 0)
      close(input);
    input = -1;
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

class ControllerCloudTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    char name[16];
    if (get_default_route_interface(name) != 0)
      GTEST_SKIP() << "this machine has no default route, which the controller needs for its identity";
    mkdir(PathOf("cloud").c_str(), 0755);
    mkdir(PathOf("controller").c_str(), 0755);
    m_Cloud.Start({VORO_CLOUD_STANDIN_PATH, "--data=" + PathOf("cloud"), "--port=0", "--dns-port=0",
                   "--https-port=0", "--http-port=0"},
                  m_Dir, PathOf("cloud.out"), {});
    ASSERT_TRUE(WaitFor([&] { return ReadAll(PathOf("cloud.out")).find("ready ") != std::string::npos; }, 20000))
      << ReadAll(PathOf("cloud.out"));
    std::string ready = ReadAll(PathOf("cloud.out"));
    ready = ready.substr(ready.find("ready "));
    ASSERT_EQ(sscanf(ready.c_str(), "ready cloud=%d dns=%d https=%d", &m_CloudPort, &m_DnsPort, &m_HttpsPort), 3);
  }

  void TearDown() override
  {
    m_Controller.Kill();
    if (m_Cloud.pid > 0)
    {
      m_Cloud.Send("quit\n");
      if (m_Cloud.Wait(5000) < 0)
        m_Cloud.Kill();
    }
    m_Cloud.Kill();
    TempDirTest::TearDown();
  }

  void StartController()
  {
    std::string program = PathOf("controller/VoroController");
    {
      std::ifstream src(VORO_CONTROLLER_PATH, std::ios::binary);
      std::ofstream dst(program, std::ios::binary);
      dst << src.rdbuf();
    }
    chmod(program.c_str(), 0755);
    m_Controller.Start({program}, PathOf("controller"), PathOf("controller.out"),
                       {"VORO_CLOUD_HOST=cloud.voro.test", "VORO_CLOUD_PORT=" + std::to_string(m_CloudPort),
                        "VORO_DNS_RESOLVER=127.0.0.1", "VORO_DNS_PORT=" + std::to_string(m_DnsPort),
                        "VORO_CERT_HOST=cloud.voro.test:" + std::to_string(m_HttpsPort),
                        "VORO_CA_BUNDLE=" + PathOf("cloud/ca.pem"), "VORO_WRAP_KEY=" + PathOf("controller/wrap.key"),
                        "VORO_CLOCK_FILE=" + PathOf("controller/clock")});
  }

  // Every record line of the stand-in so far, parsed.
  std::vector<json_t*> Records()
  {
    std::vector<json_t*> out;
    std::istringstream lines(ReadAll(PathOf("cloud/record.jsonl")));
    std::string line;
    while (std::getline(lines, line))
    {
      json_t* record = json_loads(line.c_str(), 0, nullptr);
      if (record != nullptr)
        out.push_back(record);
    }
    return out;
  }

  static void Free(std::vector<json_t*>& records)
  {
    for (json_t* record : records)
      json_decref(record);
    records.clear();
  }

  // The records of one event that satisfy the predicate (copies the caller frees with Free).
  std::vector<json_t*> Events(const char* event, const std::function<bool(json_t*)>& accept = nullptr)
  {
    std::vector<json_t*> all = Records();
    std::vector<json_t*> out;
    for (json_t* record : all)
    {
      const char* name = json_string_value(json_object_get(record, "event"));
      if (name != nullptr && strcmp(name, event) == 0 && (!accept || accept(record)))
        out.push_back(json_incref(record));
    }
    Free(all);
    return out;
  }

  size_t CountOf(const char* event, const std::function<bool(json_t*)>& accept = nullptr)
  {
    std::vector<json_t*> found = Events(event, accept);
    size_t count = found.size();
    Free(found);
    return count;
  }

  bool WaitForEvent(const char* event, int timeoutMS, const std::function<bool(json_t*)>& accept = nullptr,
                    size_t count = 1)
  {
    return WaitFor([&] { return CountOf(event, accept) >= count; }, timeoutMS);
  }

  static int64_t Int(json_t* record, const char* name) { return json_integer_value(json_object_get(record, name)); }
  static bool True(json_t* record, const char* name) { return json_is_true(json_object_get(record, name)); }
  static std::string Text(json_t* record, const char* name)
  {
    const char* text = json_string_value(json_object_get(record, name));
    return text != nullptr ? text : "";
  }

  std::string ControllerLog() { return ReadAll(PathOf("controller.out")); }

  Child m_Cloud;
  Child m_Controller;
  int m_CloudPort = 0;
  int m_DnsPort = 0;
  int m_HttpsPort = 0;
};

} // namespace

TEST_F(ControllerCloudTest, ComesOnlineEncryptsKeepsInStepAndQuitsCleanly)
{
  StartController();

  // The cloud host is resolved through the controller's own DNS client and the connection follows.
  ASSERT_TRUE(WaitForEvent("dns", 10000, [](json_t* r) { return Text(r, "name") == "cloud.voro.test"; }))
    << ControllerLog();
  ASSERT_TRUE(WaitForEvent("connect", 10000));

  // The first heartbeat about a second after connecting, the next ten seconds after it, each with
  // the digest of the central data; "Data" exactly when the reply asked for it.
  ASSERT_TRUE(WaitForEvent("heartbeat", 20000, nullptr, 2)) << ControllerLog();
  {
    std::vector<json_t*> connects = Events("connect");
    std::vector<json_t*> beats = Events("heartbeat");
    int64_t first = Int(beats[0], "t") - Int(connects[0], "t");
    EXPECT_GE(first, 800);
    EXPECT_LE(first, 2500);
    int64_t period = Int(beats[1], "t") - Int(beats[0], "t");
    EXPECT_GE(period, 9500);
    EXPECT_LE(period, 11000);
    EXPECT_EQ(Text(beats[0], "md5").size(), 32u);
    EXPECT_EQ(Int(beats[0], "reply"), 1) << "the stand-in asks for data it has not seen";
    Free(connects);
    Free(beats);
  }
  {
    std::vector<json_t*> all = Records();
    int64_t asked = 0;
    int64_t sent = 0;
    for (json_t* record : all)
    {
      std::string event = Text(record, "event");
      if (event == "heartbeat" && Int(record, "reply") == 1)
        asked++;
      if (event == "data")
      {
        sent++;
        EXPECT_TRUE(True(record, "md5Matches"));
        EXPECT_LE(sent, asked) << "data only after a reply that asked for it";
      }
    }
    EXPECT_GE(sent, 1);
    EXPECT_GE(sent, asked - 1);
    Free(all);
  }

  // From an empty "certs": the service key comes over HTTPS, the device key was made, encryption
  // comes up validated after the public key went up signed, and the key requests travel encrypted.
  ASSERT_TRUE(WaitForEvent("encrypted", 30000, [](json_t* r) { return True(r, "validated"); })) << ControllerLog();
  EXPECT_EQ(CountOf("http", [](json_t* r) { return Int(r, "status") == 200; }), 1u);
  EXPECT_GE(CountOf("setpublickey", [](json_t* r) { return True(r, "valid") && Int(r, "version") == 1; }), 1u);
  EXPECT_EQ(CountOf("setpublickey", [](json_t* r) { return Int(r, "version") == 2; }), 0u)
    << "the private record never goes out unencrypted";
  ASSERT_TRUE(WaitForEvent("getkey", 10000, [](json_t* r) { return True(r, "aes") && True(r, "signed"); }));
  EXPECT_EQ(CountOf("getkey", [](json_t* r) { return !True(r, "aes"); }), 0u);
  struct stat status;
  std::vector<json_t*> keys = Events("setpublickey");
  ASSERT_FALSE(keys.empty());
  std::string id = Text(keys[0], "id");
  Free(keys);
  EXPECT_EQ(stat(PathOf("controller/certs/" + id + ".private").c_str(), &status), 0);
  EXPECT_EQ(stat(PathOf("controller/certs/53455256-0000-0000-0000-000000000001.public").c_str(), &status), 0);

  // The cloud's time sets the clock (through the clock seam here).
  long long later = (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                    3600000;
  m_Cloud.Send("utc form=2 ms=" + std::to_string(later) + "\n");
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(PathOf("controller/clock")).empty(); }, 10000));
  long long set = atoll(ReadAll(PathOf("controller/clock")).c_str());
  EXPECT_NEAR((double)set, (double)later, 2000.0);

  // A dropped connection is made again at once; a silent server is left and reconnected.
  size_t before = CountOf("connect");
  m_Cloud.Send("drop\n");
  ASSERT_TRUE(WaitForEvent("connect", 10000, nullptr, before + 1));
  auto peerClosed = [](json_t* r) { return Text(r, "reason") == "peer closed"; };
  size_t closed = CountOf("disconnect", peerClosed);
  m_Cloud.Send("silent on\n");
  ASSERT_TRUE(WaitForEvent("disconnect", 20000, peerClosed, closed + 1)) << ControllerLog();
  m_Cloud.Send("silent off\n");
  ASSERT_TRUE(WaitForEvent("connect", 15000, nullptr, before + 2));
  size_t beats = CountOf("heartbeat");
  ASSERT_TRUE(WaitForEvent("heartbeat", 15000, nullptr, beats + 1));

  // "q" stops everything the core started, in order; the sanitizer build fails the exit on a leak.
  m_Controller.Send("q");
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog().substr(0, 20000);
}

TEST_F(ControllerCloudTest, TheNextStartLoadsTheDeviceKeyItMade)
{
  StartController();
  ASSERT_TRUE(WaitForEvent("heartbeat", 15000)) << ControllerLog();
  m_Controller.Send("q");
  ASSERT_EQ(m_Controller.Wait(20000), 0);
  EXPECT_NE(ControllerLog().find("Generating new key pair for ID"), std::string::npos);
  StartController();
  ASSERT_TRUE(WaitFor([&] { return ControllerLog().find("Successfully unlocked private key") != std::string::npos; },
                      15000))
    << ControllerLog();
  EXPECT_EQ(ControllerLog().find("Generating new key pair for ID"), std::string::npos);
  m_Controller.Send("q");
  EXPECT_EQ(m_Controller.Wait(20000), 0);
}
