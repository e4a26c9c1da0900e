// What the spot-price tests share: the stand-in price service on loopback with the controller's
// HTTPS client pointed at it (its base URL and the test authority's CA file), the controller's CET
// zone, the core configuration held in memory, and waits that let real requests finish while the
// controller's clocks stand still (so no request times out on a fast-moving fake clock).
#pragma once

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "SpotpricePeer.h"
#include "VoroCore/VoroCore.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>

namespace spotpricerig
{

// Wall-clock ms of a Swedish local time.
inline uint64_t Swedish(int year, int month, int day, int hour, int minute)
{
  return (uint64_t)SpotpricePeer::SwedishEpoch(year, month, day, hour, minute) * 1000;
}

// Requests of the HTTP client still under way.
inline int HttpTasks()
{
  int n = 0;
  for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
  {
    StateMachineTask* task = (StateMachineTask*)node->value;
    if (task != nullptr && !task->deleted && task->function == SimpleHTTPClient_TaskFunc)
      n++;
  }
  return n;
}

// The price series' value at a time: the price, or NaN for an empty slot.
inline float PriceAt(uint64_t wallMS)
{
  DateTimeMS at;
  DateTimeMS_SetEpoch(&at, wallMS);
  float price = 0.0f;
  return SpotpriceServer_GetValue(g_Spotprice, &at, &price) == 0 ? price : std::numeric_limits<float>::quiet_NaN();
}

class Rig
{
public:
  // ca: the trusted authority's certificate; server: the stand-in's identity.
  void Start(const TlsTestIdentity& server, const std::string& caPath, std::function<void()> pass)
  {
    m_Pass = std::move(pass);
    m_CA = caPath;
    g_TLSClient_CABundlePath = m_CA.c_str();
    DateTimeMS_SetTimezoneApplied(1);
    g_VoroCore.config = json_pack("{s:i}", "area", 4);
    peer = std::make_unique<SpotpricePeer>(server);
    m_URL = peer->BaseURL();
    g_Spotprice_BaseURL = m_URL.c_str();
  }
  void Stop()
  {
    peer.reset();
    g_Spotprice_BaseURL = "https://www.elprisetjustnu.se";
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    json_decref(g_VoroCore.config);
    g_VoroCore.config = nullptr;
    DateTimeMS_SetTimezoneApplied(0);
  }
  void SetArea(int area) { json_object_set_new(g_VoroCore.config, "area", json_integer(area)); }

  // Passes at the standing clocks until the condition holds (real time, at most timeoutMS).
  bool Settle(const std::function<bool()>& condition, int timeoutMS = 20000)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (!condition())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      m_Pass();
      poll(nullptr, 0, 1);
    }
    return true;
  }
  // Until every request under way has ended.
  bool SettleRequests() { return Settle([] { return HttpTasks() == 0; }); }

  std::unique_ptr<SpotpricePeer> peer;

private:
  std::function<void()> m_Pass;
  std::string m_CA;
  std::string m_URL;
  ScopedTZ m_TZ{s_CET};
};

} // namespace spotpricerig
