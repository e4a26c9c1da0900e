// What the forecast poller's and the weather service's tests share: a fresh working directory with
// the test CA as the HTTPS bundle, the task worker on a fake clock, the stand-in forecast service
// as the poller's base URL, and the core configuration the poller reads (location and time zone).
// The clock stands still unless a test moves it, so request time-outs never fire on their own; the
// stand-in answers over real loopback sockets while the worker is pumped.
#pragma once

#include "Libs/FilesLogCapture.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/Weather/Weather.h"
#include "TlsTestServer.h"
#include "VoroCore/VoroCore.h"
#include "WeatherPeer.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <functional>
#include <poll.h>
#include <string>

namespace weatherrig
{

inline void NoSleep(uint32_t)
{
}

// The value of one query parameter as sent (not decoded); "<none>" when absent.
inline std::string QueryParam(const std::string& query, const std::string& name)
{
  size_t at = 0;
  while (at <= query.size())
  {
    size_t end = query.find('&', at);
    std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0)
      return pair.substr(name.size() + 1);
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return "<none>";
}

class WeatherRig : public TlsTempDirTest
{
protected:
  static constexpr uint64_t kWallMS = 1700000000000ull;
  static constexpr uint64_t kMonotonicMS = 5000000ull;

  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
    ASSERT_TRUE(m_Peer.Start());
    m_BaseURL = m_Peer.BaseURL();
    g_Weather_BaseURL = m_BaseURL.c_str();
    SetConfig("{\"location\":{\"lat\":59.3293,\"lon\":18.0686},\"timezone\":{\"region\":\"Europe/Stockholm\"}}");
  }

  void TearDown() override
  {
    // Whatever a test left attached goes the way the last user's detach takes it.
    while (g_Weather != nullptr && g_Weather->users.count > 0)
      Weather_DisposeGlobal(LinkedList_GetFirst(&g_Weather->users));
    for (int i = 0; i < 4; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    m_Peer.Stop();
    g_Weather_BaseURL = WEATHER_BASE_URL_DEFAULT;
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    json_decref(g_VoroCore.config);
    g_VoroCore.config = nullptr;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  // The configuration the core hands out.
  void SetConfig(const std::string& text)
  {
    json_error_t error;
    json_t* config = json_loads(text.c_str(), 0, &error);
    ASSERT_NE(config, nullptr) << text;
    json_decref(g_VoroCore.config);
    g_VoroCore.config = config;
  }

  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }

  // Pumps the worker (the clock standing still) until the condition holds; false after 20 s.
  bool RunUntil(const std::function<bool()>& condition)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end)
    {
      Pass();
      if (condition())
        return true;
      poll(nullptr, 0, 1);
    }
    return false;
  }

  // How long the polling task sleeps from now, in ms.
  uint64_t SleepMS() const
  {
    return g_Weather->task->sleepUntilMS - m_Clock.MonotonicMS();
  }

  // The wall-clock second at which the polling task runs next: what a reply is stamped against.
  uint64_t WakeS() const
  {
    uint64_t until = g_Weather->task->sleepUntilMS;
    uint64_t ahead = until > m_Clock.MonotonicMS() ? until - m_Clock.MonotonicMS() : 0;
    return (m_Clock.WallMS() + ahead) / 1000;
  }

  // Moves both clocks to the polling task's wake-up and lets it run once.
  void Wake()
  {
    ASSERT_NE(g_Weather, nullptr);
    uint64_t until = g_Weather->task->sleepUntilMS;
    // No wait of the poller is anywhere near a day; one that is has gone wrong.
    ASSERT_LT(until, m_Clock.MonotonicMS() + 86400000ull);
    if (until > m_Clock.MonotonicMS())
      m_Clock.AdvanceMS(until - m_Clock.MonotonicMS());
    // The worker visits one task per pass: the task has run once it sleeps again.
    ASSERT_TRUE(RunUntil([&] { return g_Weather == nullptr || g_Weather->task->sleepUntilMS > m_Clock.MonotonicMS(); }));
  }

  // One whole poll against the stand-in: wakes the task, waits for the stand-in to have read one more
  // request and for the reply (or failure) to be taken in.
  bool PollOnce()
  {
    size_t before = m_Peer.RequestCount();
    Wake();
    return RunUntil([&] { return m_Peer.RequestCount() > before && g_Weather != nullptr && !g_Weather->inFlight; });
  }

  std::string LastQuery() const
  {
    auto requests = m_Peer.Requests();
    return requests.empty() ? "" : requests.back().query;
  }

  FakeClock m_Clock{kWallMS, kMonotonicMS};
  WeatherPeer m_Peer{s_Authority != nullptr ? &s_Authority->server : nullptr};
  std::string m_Bundle;
  std::string m_BaseURL;
};

} // namespace weatherrig
