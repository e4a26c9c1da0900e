// What the logic service's tests share: the point stacks (a real core session, the point manager
// and the test model in a fresh working directory), the real service registry, the engine's small
// test block types, the log captured, and the cloud's encrypted session to "STRING(Logics)".
#pragma once

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace logicsservicetest
{

using namespace pointstacks;

constexpr char kApp1[] = "5a1e0000-0000-4000-8000-000000000001";
constexpr char kApp2[] = "5a1e0000-0000-4000-8000-000000000002";
constexpr char kApp3[] = "5a1e0000-0000-4000-8000-000000000003";

// A ".logic" document with one Constant block (708) of that id and value.
inline std::string ConstantApp(const char* id, uint32_t blockID, double value, const char* name = "app")
{
  char text[512];
  snprintf(text, sizeof text,
           R"J({"version":3,"id":"%s","name":"%s","block":[{"id":%u,"type":708,"uuid":"%s","constant":{"Value":%g}}]})J",
           id, name, blockID, id, value);
  return text;
}

class LogicsServiceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    LogicsTestWorkLog().clear();
    m_SavedBlockTypes = g_LogicsService_RegisterBlockTypes;
    g_LogicsService_RegisterBlockTypes = nullptr;
    for (const auto& [type, name] : s_Types)
    {
      m_SavedTypes.push_back(LogicBlockType_Find(type)->initialize);
      LogicBlockType_Register(type, name, LogicsTestBlock_Initialize);
    }
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }

  void TearDown() override
  {
    LogicsService_Dispose();
    Services_DisposeGlobal();
    g_LogicsService_RegisterBlockTypes = m_SavedBlockTypes;
    for (size_t i = 0; i < m_SavedTypes.size(); i++)
    {
      if (m_SavedTypes[i] != nullptr)
        LogicBlockType_Register(s_Types[i].first, s_Types[i].second, m_SavedTypes[i]);
      else
        LogicBlockType_Unregister(s_Types[i].first);
    }
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // The service initialised and started by the registry.
  void Start()
  {
    ASSERT_EQ(LogicsService_Initialize(), 0);
    ASSERT_TRUE(RunUntil([] { return Registered() != nullptr && Registered()->started; }));
  }

  static Service* Registered()
  {
    Service* service = nullptr;
    Services_Get(g_LogicsService_ID, &service);
    return service;
  }

  int32_t Register(const char* id, const std::string& document, const char* name = "app")
  {
    json_t* json = Parse(document);
    int32_t rc = LogicsService_RegisterLogic(id, name, json);
    json_decref(json);
    return rc;
  }

  static Logic* App(const char* id)
  {
    return g_LogicsService != nullptr ? Logics_GetApplication(g_LogicsService->logics, id) : nullptr;
  }

  static VirtualDevice* LogicDevice(const char* id)
  {
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id, &device) != 0)
      return nullptr;
    return device;
  }

  // The work steps logged for a block since the log was last cleared.
  static size_t WorksOf(uint32_t blockID)
  {
    size_t count = 0;
    for (const LogicsTestWork& work : LogicsTestWorkLog())
      count += work.id == blockID ? 1 : 0;
    return count;
  }

  // Runs 10 ms passes until the condition holds or ms have passed; whether it held.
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

  // A request to "STRING(Logics)" from the cloud over its encrypted session: {"code", "data"}.
  Answer* AskLogics(const char* method, const std::string& body = "{}")
  {
    if (m_Logics.session == nullptr)
    {
      m_Logics.session = m_Stacks.Connect(m_Now, "Logics", true);
      EXPECT_NE(m_Logics.session, nullptr);
    }
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Logics, m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  static std::string DataText(const Answer* answer)
  {
    const char* text = json_string_value(answer->Data());
    return text != nullptr ? text : "<no text>";
  }

  static constexpr std::pair<uint32_t, const char*> s_Types[] = {
    {708, "Constant"}, {701, "Math"}, {706, "PulseCounter"}, {702, "If"}};
  std::vector<LogicBlock_InitializeFn> m_SavedTypes;
  LogicsService_BlockTypesFn m_SavedBlockTypes = nullptr;
  Client m_Logics;
};

} // namespace logicsservicetest
