// What the bundle tests share: the point stacks (a real core session, the point manager, a cloud
// peer on a second wCom stack) with the service registry, the logic service and the front-panel
// service running; the test keys (master, publisher and a stranger) made once; the master key's
// record in "certs" and the store's master identity pointed at it; the log lines captured. The
// cloud talks to "STRING(Bundles)" through an encrypted session.
#pragma once

#include "Libs/Bundles/Bundle.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Services/Services.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/fish/Client/fishClient.h"
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

namespace bundlestest
{

using namespace pointstacks;
using namespace bundlemaker;

constexpr char kBundle[] = "b0b0b0b0-1111-4222-8333-000000000001";
constexpr char kOther[] = "b0b0b0b0-1111-4222-8333-000000000002";
constexpr char kPump[] = "c1c1c1c1-aaaa-4bbb-8ccc-000000000001";
constexpr char kFan[] = "c1c1c1c1-aaaa-4bbb-8ccc-000000000002";

inline Keys& TestKeys()
{
  static Keys keys;
  return keys;
}

inline int32_t MasterUUID(uuid* out)
{
  uuid_Copy(out, &TestKeys().master.id);
  return 0;
}

inline bool Logged(int32_t level, const std::string& text)
{
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.level == level && line.text.find(text) != std::string::npos)
      return true;
  return false;
}

class BundlesTest : public PointStacksTest
{
protected:
  static void SetUpTestSuite()
  {
    PointStacksTest::SetUpTestSuite();
    ASSERT_TRUE(TestKeys().Make());
  }
  static void TearDownTestSuite()
  {
    TestKeys().Dispose();
    PointStacksTest::TearDownTestSuite();
  }

  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(LogicsService_Initialize(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_TRUE(TestKeys().InstallMaster());
    g_Bundles_MasterUUID = MasterUUID;
  }

  void TearDown() override
  {
    Bundles_Dispose();
    fishClient_Dispose();
    g_Bundles_MasterUUID = ComPublicKey_GetMasterUUID;
    OledService_Dispose();
    LogicsService_Dispose();
    Services_DisposeGlobal();
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  void Start()
  {
    ASSERT_EQ(Bundles_Initialize(), 0);
    ASSERT_EQ(Bundles_Initialize(), 1);
  }

  // A bundle with one logic application "pump" and a page that shows its point.
  static Recipe PumpRecipe(const char* id = kBundle)
  {
    Recipe recipe;
    recipe.uuid = id;
    recipe.members = {
      {"apps/pump.logic", LogicText(kPump, "Pump")},
      {"pages/main.oled", R"({"id":"main","name":"Main","elements":[{"type":"value","point":"pump.Speed"}]})"},
      {"icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    };
    return recipe;
  }

  std::string Put(const std::string& name, const Recipe& recipe)
  {
    std::filesystem::create_directories(PathOf("bundles"));
    WriteFile(PathOf("bundles/" + name), TestKeys().Bundle(recipe));
    return "bundles/" + name;
  }

  static bool HasLogic(const char* id)
  {
    VirtualDevice* device = nullptr;
    return VirtualManager_GetDeviceByID(id, &device) == 0 && device != nullptr;
  }

  // A request to "STRING(Bundles)" from the cloud, answered over the stacks: {"code", "data"}.
  Answer* AskBundles(const char* method, const std::string& body = "{}")
  {
    if (m_Bundles.session == nullptr)
    {
      m_Bundles.session = m_Stacks.Connect(m_Now, "Bundles", true);
      EXPECT_NE(m_Bundles.session, nullptr);
    }
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Bundles, m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  static int64_t Code(const Answer* answer) { return json_integer_value(json_object_get(answer->json, "code")); }
  static json_t* Data(const Answer* answer) { return json_object_get(answer->json, "data"); }
  static std::string Text(json_t* object, const char* key)
  {
    const char* text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : "";
  }

  Client m_Bundles;
};

} // namespace bundlestest
