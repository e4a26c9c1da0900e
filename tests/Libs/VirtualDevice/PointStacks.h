// What the manager's and the point session's tests share: a started point manager in a fresh
// working directory, its session a child of a real core session, a cloud peer on a second wCom
// stack that talks to "STRING(VirtualDevice)" through an encrypted session and records the update
// messages ("value" and "point") the manager sends it, the test model registered, the timer list
// and the series registry running, and the rights string the core would give.
#pragma once

#include "FakeClock.h"
#include "TempDir.h"
#include "Libs/Rights.h"
#include "Libs/Scheduler.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/VirtualDevice/TestModel.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

namespace pointstacks
{

using namespace corestacks;

// One update message as the cloud received it.
struct Update
{
  std::string method;
  json_t* body; // owned
};

struct Cloud
{
  std::vector<Update> updates;
  ~Cloud()
  {
    for (Update& update : updates)
      json_decref(update.body);
  }
  std::vector<const Update*> Of(const char* method) const
  {
    std::vector<const Update*> out;
    for (const Update& update : updates)
      if (update.method == method)
        out.push_back(&update);
    return out;
  }
};

inline int32_t CloudJSON(void* owner, ComMessage* message, json_t* request, json_t**, uint64_t)
{
  if (message->method.type != ComValue_Type_STRING || message->type != ComMessage_Type_UnAck)
    return 0;
  ((Cloud*)owner)->updates.push_back({message->method.value.text, json_incref(request)});
  return 0;
}

inline std::string& RightsText()
{
  static std::string rights;
  return rights;
}
inline const char* RightsSource()
{
  return RightsText().c_str();
}

inline json_t* Parse(const std::string& text)
{
  json_error_t error;
  json_t* json = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(json, nullptr) << text;
  return json;
}

inline FakeClock*& ClockOf()
{
  static FakeClock* clock = nullptr;
  return clock;
}
inline void MoveClock(uint64_t now)
{
  ClockOf()->SetMonotonicMS(now);
}

class PointStacksTest : public TempDirTest
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(MakeKey(&ControllerKey()));
    ASSERT_TRUE(MakeKey(&ClientKey()));
  }
  static void TearDownTestSuite()
  {
    DisposeKey(&ControllerKey());
    DisposeKey(&ClientKey());
  }
  static TestKey& ControllerKey()
  {
    static TestKey key;
    return key;
  }
  static TestKey& ClientKey()
  {
    static TestKey key;
    return key;
  }

  void SetUp() override
  {
    TempDirTest::SetUp();
    ClockOf() = &m_Clock;
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    m_SavedRights = g_Rights_Source;
    RightsText() = "00000000-0000-0000-0000-000000000000#LRWCD;";
    g_Rights_Source = RightsSource;
    ASSERT_TRUE(m_Stacks.Start(&ControllerKey(), &ClientKey()));
    m_Stacks.clock = MoveClock;
    m_Stacks.captureWire = false;
    ASSERT_EQ(Scheduler_Initialize(), 0);
    ASSERT_GE(TimeSeriesRegistry_Initialize(), 0);
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    ASSERT_NE(TestModel_Register(), nullptr);
  }

  void TearDown() override
  {
    TestModel_Unregister();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    m_Stacks.Stop();
    g_Rights_Source = m_SavedRights;
    ClockOf() = nullptr;
    TempDirTest::TearDown();
  }

  // The cloud's encrypted session to "STRING(VirtualDevice)"; update messages land in m_Cloud.
  Client* Cloud()
  {
    if (m_Client.session != nullptr)
      return &m_Client;
    m_Client.session = m_Stacks.Connect(m_Now, "VirtualDevice", true);
    EXPECT_NE(m_Client.session, nullptr);
    if (m_Client.session != nullptr)
    {
      m_Client.session->owner = &m_Cloud;
      m_Client.session->jsonCallback = CloudJSON;
    }
    return &m_Client;
  }

  // A request from the cloud, answered over the stacks: {"code", "data"}.
  Answer* Ask(const char* method, const std::string& body = "{}")
  {
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(Cloud(), m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    return answer;
  }

  void Run(uint64_t ms) { m_Stacks.Run(m_Now, ms); }

  // A device of the test model made as a module makes it.
  VirtualDevice* Device(const char* id, const std::string& points, const char* name = "dev")
  {
    json_t* document = Parse(std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"data\":{\"points\":" +
                             points + "}}");
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("TEST", document, &device), 0);
    json_decref(document);
    return device;
  }

  static constexpr uint64_t kWall = 1700000000000u;
  static constexpr uint64_t kStart = 20000u;
  FakeClock m_Clock{kWall, kStart};
  uint64_t m_Now = kStart;
  Stacks m_Stacks;
  Client m_Client;
  pointstacks::Cloud m_Cloud;
  Rights_SourceFn m_SavedRights = nullptr;
};

} // namespace pointstacks
