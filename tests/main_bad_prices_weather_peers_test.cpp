// The real program with the services "Spotprice" and "Weather" enabled, both pointed at one bad web
// peer of the test's own on loopback (plain HTTP, a thread per connection): a 4 MB reply, a chunked
// body without end, and a reply that trickles one byte every 3 s. Each request must end (by its body
// cap or its overall deadline) with its error logged, the controller's resident memory must not rise
// by more than 4 MiB above what it was when the first request came (checked without the sanitizers,
// which keep freed memory in quarantine), and the worker keeps running. The peak and the worker's
// longest pass are printed for each case.
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"
#include "tests/support/PricesWeatherStandins.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORO_TEST_SANITIZED 1
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777dddd";
const char* const s_SpotpriceService = "562a23a1-c255-4bc3-9736-7579831030db";
const char* const s_WeatherService = "db065994-2082-4904-9381-ffdc428d8324";

enum class BadReply
{
  Large,      // a valid 4 MB JSON array with its length
  Endless,    // chunks of 8 KiB for ever
  Trickle,    // a head announcing 1000 bytes, then one byte every 3 s
};

// kB of a field of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKB(pid_t pid, const char* field)
{
  std::string status = Standin_ReadAll("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field) + 1, nullptr, 10);
}

// The peer. At the first request it notes the controller's resident memory and resets its peak.
class BadWebPeer
{
public:
  BadWebPeer(BadReply kind, pid_t* controller) : m_Kind(kind), m_Controller(controller)
  {
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int one = 1;
    setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(m_Listener, (sockaddr*)&address, sizeof address) == 0 && listen(m_Listener, 8) == 0 &&
        getsockname(m_Listener, (sockaddr*)&address, &length) == 0)
      m_Port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Accept(); });
  }
  ~BadWebPeer()
  {
    m_Stop = true;
    m_Thread.join();
    for (std::thread& t : m_Connections)
      t.join();
    close(m_Listener);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(m_Port); }
  int Requests() const { return m_Requests; }
  long BaselineKB() const { return m_BaselineKB; }

private:
  void Accept()
  {
    while (!m_Stop)
    {
      pollfd p = {m_Listener, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      int fd = accept(m_Listener, nullptr, nullptr);
      if (fd < 0)
        continue;
      if (m_Requests++ == 0 && *m_Controller > 0)
      {
        m_BaselineKB = StatusKB(*m_Controller, "VmRSS");
        FILE* clear = fopen(("/proc/" + std::to_string(*m_Controller) + "/clear_refs").c_str(), "w");
        if (clear != nullptr)
        {
          fputs("5", clear); // the peak starts again from the present
          fclose(clear);
        }
      }
      m_Connections.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }
  bool Send(int fd, const std::string& bytes)
  {
    size_t done = 0;
    while (done < bytes.size() && !m_Stop)
    {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 50) != 1)
        continue;
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN)
        return false;
      if (n > 0)
        done += (size_t)n;
    }
    return done == bytes.size();
  }
  void Serve(int fd)
  {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && !m_Stop)
    {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1)
        continue;
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return;
      request.append(buffer, (size_t)n);
    }
    if (m_Kind == BadReply::Large)
    {
      // As many price periods as make 4 MB: valid, and what a parse would build a large tree of.
      std::string body = "[";
      const std::string element = "{\"SEK_per_kWh\":0.5,\"EUR_per_kWh\":0.05,\"EXR\":11.1,"
                                  "\"time_start\":\"2025-11-03T00:00:00+01:00\",\"time_end\":\"2025-11-03T00:15:00+01:00\"}";
      while (body.size() + element.size() + 2 < 4000000)
        body += (body.size() > 1 ? "," : "") + element;
      body += "]";
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    }
    else if (m_Kind == BadReply::Endless)
    {
      if (!Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
      const std::string chunk = "2000\r\n" + std::string(8192, ' ') + "\r\n";
      while (Send(fd, chunk))
      {
      }
    }
    else
    {
      if (!Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"))
        return;
      while (!m_Stop && Send(fd, " "))
        for (int i = 0; i < 60 && !m_Stop; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Held open until the client closes it or the test ends.
    while (!m_Stop)
    {
      pollfd p = {fd, POLLIN, 0};
      char sink[256];
      if (poll(&p, 1, 50) == 1 && recv(fd, sink, sizeof sink, 0) <= 0)
        return;
    }
  }

  BadReply m_Kind;
  pid_t* m_Controller;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Requests{0};
  std::atomic<long> m_BaselineKB{-1};
  std::thread m_Thread;
  std::vector<std::thread> m_Connections;
};

// The longest pass of the worker's reports in the text (ms, -1 for none) and the task it ran.
double LongestPass(const std::string& text, std::string* task)
{
  double longest = -1;
  const std::string mark = "longest pass ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
  {
    double ms = strtod(text.c_str() + at + mark.size(), nullptr);
    size_t open = text.find('(', at), close = text.find(')', at);
    if (ms > longest && open != std::string::npos && close != std::string::npos && open < close)
    {
      longest = ms;
      *task = text.substr(open + 1, close - open - 1);
    }
  }
  return longest;
}

class ControllerBadWebPeersTest : public StandinControllerTest, public ::testing::WithParamInterface<BadReply>
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    WriteFileText("controller/config.json", PricesWeatherConfig(s_Network, 3, s_CET));
    for (const char* service : {s_SpotpriceService, s_WeatherService})
    {
      std::filesystem::create_directories(PathOf(std::string("controller/apps/") + service));
      WriteFileText(std::string("controller/apps/") + service + "/config.json",
                    "{\"version\": 1, \"enabled\": true, \"app\": {}}");
    }
  }

  std::string Logs() { return ControllerLog(); }

  ScopedTZ m_TZ{s_CET};
};

} // namespace

TEST_P(ControllerBadWebPeersTest, EveryRequestEndsAndOneReplyCostsAtMostFourMebibytes)
{
  const BadReply kind = GetParam();
  BadWebPeer peer(kind, &m_Controller.pid);
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"TZ=" + std::string(s_CET), "VORO_SPOTPRICE_URL=" + peer.BaseURL(),
                                                     "VORO_WEATHER_URL=" + peer.BaseURL(),
                                                     "VORO_WEATHER_FIRST_POLL_S=9", "VORO_WORKER_REPORT_S=1"})));
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << Logs();
  ASSERT_TRUE(Standin_WaitFor([&] { return peer.Requests() >= 1; }, 60000)) << Logs();
  const size_t asked = Logs().size();

  // Both services' requests end with their error: by the cap, or for the trickle by the deadline
  // of 30 s (the inactivity time-out of 15 s never fires on a byte every 3 s).
  const std::string spotEnd = kind == BadReply::Trickle ? "Error fetching spotprice! Errorcode: 1"
                                                        : "Error fetching spotprice! Errorcode: 5";
  const std::string weatherEnd = kind == BadReply::Trickle ? "Weather_Callback: Fetch failed: Timeout"
                                                           : "Weather_Callback: Fetch failed: Out of memory";
  ASSERT_TRUE(Standin_WaitFor([&] {
    std::string log = Logs();
    return log.find(spotEnd) != std::string::npos && log.find(weatherEnd) != std::string::npos;
  }, 90000)) << Logs();
  const long peakKB = StatusKB(m_Controller.pid, "VmHWM");
  std::string log = Logs();
  if (kind == BadReply::Trickle)
    EXPECT_NE(log.find("request not done within its deadline of 30000 ms"), std::string::npos) << log;
  else
    EXPECT_NE(log.find("exceeds the memory limit of 262144 bytes"), std::string::npos) << log;
  std::string longestTask;
  const double longestMS = LongestPass(log.substr(asked), &longestTask);

  const char* names[] = {"4 MB reply", "endless chunks", "a byte every 3 s"};
  printf("bad web peer, %s: resident %ld kB at the first request, peak %ld kB (+%ld kB), longest pass %.3f ms (%s)\n",
         names[(int)kind], peer.BaselineKB(), peakKB, peakKB - peer.BaselineKB(), longestMS, longestTask.c_str());
  ASSERT_GT(peer.BaselineKB(), 0);
#ifndef VORO_TEST_SANITIZED
  EXPECT_LE(peakKB - peer.BaselineKB(), 4096);
#endif

  // Still at work: it quits cleanly when asked.
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(30000), 0) << Logs();
  EXPECT_EQ(Logs().find("AddressSanitizer"), std::string::npos) << Logs();
}

std::string ReplyName(const ::testing::TestParamInfo<BadReply>& info)
{
  const char* names[] = {"Large", "Endless", "Trickle"};
  return names[(int)info.param];
}

INSTANTIATE_TEST_SUITE_P(Replies, ControllerBadWebPeersTest,
                         ::testing::Values(BadReply::Large, BadReply::Endless, BadReply::Trickle), ReplyName);
