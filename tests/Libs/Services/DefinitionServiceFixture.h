// What the tests of the definition kinds and their services share: the point-stack working
// directory with the log captured and the wall clock set, the registry running, the service's
// configuration file, the task passes until a condition holds, the service's own encrypted session
// with the cloud's requests and their error and create answers, and the points of the engine's
// device by name.
#pragma once

#include "Libs/DateTimeMS.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/uuid.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace definitionservice
{

using namespace pointstacks;

// A definition kind's records over the point manager: the log captured from DBG, the wall clock
// taken as set, the time zone taken as applied.
class DefinitionTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    DateTimeMS_SetTimezoneApplied(1);
    m_WasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
  }

  void TearDown() override
  {
    g_SystemTimeMS_IsSet = m_WasSet;
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // The point "<device>.<name>" of the manager.
  static VirtualPoint* DevicePoint(const char* device, const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualManager_GetPoint((std::string(device) + "." + name).c_str(), &point), 0) << name;
    return point;
  }

  uint8_t m_WasSet = 0;
};

class DefinitionServiceTest : public DefinitionTest
{
protected:
  // serviceId: the service's type uuid; deviceSeed: the hash text of its device's id.
  DefinitionServiceTest(const char* serviceId, const char* deviceSeed)
    : m_ServiceId(serviceId), m_DeviceSeed(deviceSeed)
  {
  }

  void SetUp() override
  {
    DefinitionTest::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }

  // The owner disposes of its service first.
  void TearDown() override
  {
    Services_DisposeGlobal();
    DefinitionTest::TearDown();
  }

  void Configure(bool enabled)
  {
    std::filesystem::create_directories(PathOf(std::string("apps/") + m_ServiceId));
    WriteFileText(std::string("apps/") + m_ServiceId + "/config.json",
                  std::string("{\"version\": 1, \"enabled\": ") + (enabled ? "true" : "false") + ", \"app\": {}}");
  }

  Service* Registered() const
  {
    Service* service = nullptr;
    Services_Get(m_ServiceId, &service);
    return service;
  }

  bool RunUntil(const std::function<bool()>& done, uint64_t ms = 3000)
  {
    for (uint64_t t = 0; t < ms; t += 10)
    {
      if (done())
        return true;
      m_Stacks.Step(m_Now += 10);
    }
    return done();
  }

  VirtualDevice* EngineDevice() const
  {
    uuid id;
    uuid_GenerateHash(&id, m_DeviceSeed);
    VirtualDevice* device = nullptr;
    VirtualManager_GetDeviceByID(id.text, &device);
    return device;
  }

  VirtualPoint* EnginePoint(const std::string& name) const
  {
    VirtualDevice* device = EngineDevice();
    VirtualPoint* point = nullptr;
    if (device == nullptr || VirtualDevice_GetPoint(device, name.c_str(), &point) != 0)
      return nullptr;
    return point;
  }

  Answer* Ask(const char* method, const std::string& body = "{}")
  {
    if (m_Session.session == nullptr)
    {
      uuid id;
      EXPECT_EQ(uuid_Parse(&id, m_ServiceId), 0);
      ComValue core = Str("Core"), channel = UuidValue(id);
      EXPECT_EQ(wComDevice_CreateSession(m_Stacks.client.device, nullptr, &core, &channel, &m_Stacks.controllerID,
                                         &m_Session.session),
                0);
      EXPECT_EQ(wComSession_Encrypt(m_Session.session), 0);
      for (int i = 0; i < 500 && m_Session.session->encryptedChild == nullptr; i++)
        m_Stacks.Step(m_Now += 10);
      EXPECT_NE(m_Session.session->encryptedChild, nullptr);
    }
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Session, m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  static std::string TextOf(const json_t* json, const char* key)
  {
    const char* text = json_string_value(json_object_get(json, key));
    return text != nullptr ? text : "<none>";
  }

  // The error text of a request that must fail with result 0.
  std::string Error(const char* method, const std::string& body)
  {
    Answer* answer = Ask(method, body);
    EXPECT_EQ(answer->Code(), 0) << method << " " << body;
    EXPECT_TRUE(json_is_false(json_object_get(answer->Data(), "ok"))) << JSONText(answer->json);
    return TextOf(answer->Data(), "error");
  }

  // The new id of a create that must succeed.
  std::string Create(const std::string& body)
  {
    Answer* answer = Ask("create", body);
    EXPECT_EQ(answer->Code(), 0);
    EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "ok"))) << JSONText(answer->json);
    return TextOf(answer->Data(), "id");
  }

  struct ErrorCase
  {
    const char* method;
    std::string body;
    const char* error;
  };

  // Each request fails with its error text and result 0; then the method errors with their results.
  void ExpectErrors(const std::vector<ErrorCase>& cases)
  {
    for (const ErrorCase& e : cases)
      EXPECT_EQ(Error(e.method, e.body), e.error) << e.method << " " << e.body;
    Answer* unknown = Ask("rename");
    EXPECT_EQ(unknown->Code(), -3);
    EXPECT_EQ(TextOf(unknown->Data(), "error"), "Unknown method");
    Answer* missing = Ask("", "{}");
    EXPECT_EQ(missing->Code(), -2);
    EXPECT_EQ(TextOf(missing->Data(), "error"), "Missing 'method'");
  }

  const char* m_ServiceId;
  const char* m_DeviceSeed;
  Client m_Session;
};

} // namespace definitionservice
