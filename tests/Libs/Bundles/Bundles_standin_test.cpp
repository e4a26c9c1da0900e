// The bundle store inside the running core against the stand-in cloud as a child process: a bundle
// installed at start is shared through the file-transfer service ("getBundle" gives the share link
// with the read key), deleted, and uploaded again from that link ("create"), which downloads it over
// HTTPS, verifies it and installs it.
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Rights.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/wrap_key.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/support/StandinCore.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

using namespace bundlemaker;

const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
constexpr char kBundle[] = "b0b0b0b0-1111-4222-8333-0000000000f1";

Keys& TestKeys()
{
  static Keys keys;
  return keys;
}

int32_t MasterUUID(uuid* out)
{
  uuid_Copy(out, &TestKeys().master.id);
  return 0;
}

const char* AllRights()
{
  return "00000000-0000-0000-0000-000000000000#LRWCD;";
}

class BundlesStandinTest : public TempDirTest
{
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TestKeys().Make()); }
  static void TearDownTestSuite() { TestKeys().Dispose(); }

  void SetUp() override
  {
    TempDirTest::SetUp();
    m_Cloud.Start(m_Dir, {"--http-port=-1"});
    StandinCore_PointAt(m_Cloud, PathOf("wrap.key"));
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    m_Started = true;
    m_SavedRights = g_Rights_Source;
    g_Rights_Source = AllRights;
    ASSERT_TRUE(TestKeys().InstallMaster());
    g_Bundles_MasterUUID = MasterUUID;
  }

  void TearDown() override
  {
    Bundles_Dispose();
    g_Bundles_MasterUUID = ComPublicKey_GetMasterUUID;
    g_Rights_Source = m_SavedRights;
    if (m_Started)
      VoroCore_Dispose();
    StandinCore_Reset();
    m_Cloud.Stop();
    TempDirTest::TearDown();
  }

  // The session's handler with a request as the session hands it over: decrypted, method named.
  json_t* Ask(const char* method, const std::string& body, int32_t* code = nullptr)
  {
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
    ComValue_SetString(&message.method, method, 0);
    message.cryptography.AES_Decrypted = 1;
    json_t* request = json_loads(body.c_str(), 0, nullptr);
    json_t* reply = nullptr;
    int32_t rc = Bundles_JSONMessageReceived(g_Bundles, &message, request, &reply, 0);
    if (code != nullptr)
      *code = rc;
    json_decref(request);
    ComMessage_Dispose(&message);
    return reply;
  }

  // Asks again on main-loop passes until the reply's "state" is no longer "working".
  json_t* Follow(const char* method, const std::string& body, int timeoutMS)
  {
    json_t* reply = nullptr;
    Standin_WaitFor(
      [&] {
        json_decref(reply);
        reply = Ask(method, body);
        const char* state = json_string_value(json_object_get(reply, "state"));
        if (state != nullptr && strcmp(state, "working") != 0)
          return true;
        for (int i = 0; i < 20; i++)
          VoroCore_Work();
        return false;
      },
      timeoutMS);
    return reply;
  }

  static std::string Text(json_t* object, const char* key)
  {
    const char* text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : "";
  }

  StandinCloud m_Cloud;
  bool m_Started = false;
  Rights_SourceFn m_SavedRights = nullptr;
};

} // namespace

TEST_F(BundlesStandinTest, ABundleGoesUpThroughItsShareLinkAndComesBackAsAnUpload)
{
  Recipe recipe;
  recipe.uuid = kBundle;
  recipe.members = {{"icon.svg", "<svg/>"}, {"notes.txt", std::string(50000, 'n'), false}};
  const std::string bytes = TestKeys().Bundle(recipe);
  std::filesystem::create_directories(PathOf("bundles"));
  WriteFile(PathOf("bundles/first.bundle"), bytes);
  ASSERT_EQ(Bundles_Initialize(), 0);
  ASSERT_NE(Bundles_FindByID(kBundle), nullptr);
  ASSERT_NE(g_Bundles->session, nullptr);

  // The share link carries the transfer's read key, never its write key.
  json_t* shared = Follow("getBundle", std::string("{\"id\":\"") + kBundle + "\"}", 60000);
  ASSERT_EQ(Text(shared, "state"), "ready") << json_dumps(shared, 0);
  std::string link = Text(shared, "url");
  json_decref(shared);
  ASSERT_TRUE(m_Cloud.WaitForEvent("req", 1000));
  std::vector<json_t*> requests = m_Cloud.Events("req");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(link.find("?key=" + StandinCloud::Text(requests.back(), "readKey")), std::string::npos) << link;
  EXPECT_EQ(link.find(StandinCloud::Text(requests.back(), "writeKey")), std::string::npos) << link;
  StandinCloud::Free(requests);

  int32_t code = 1;
  json_decref(Ask("delete", std::string("{\"id\":\"") + kBundle + "\"}", &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Bundles_FindByID(kBundle), nullptr);
  EXPECT_FALSE(std::filesystem::exists(PathOf("bundles/first.bundle")));

  json_t* created = Follow("create", "{\"url\":\"" + link + "\",\"size\":" + std::to_string(bytes.size()) + "}", 60000);
  EXPECT_EQ(Text(created, "state"), "ready") << json_dumps(created, 0);
  EXPECT_EQ(Text(created, "id"), kBundle);
  EXPECT_EQ(Text(created, "version"), "1.2.0");
  json_decref(created);
  ASSERT_NE(Bundles_FindByID(kBundle), nullptr);
  EXPECT_EQ(ReadFileText(std::string("bundles/") + kBundle + ".bundle"), bytes);
  // The staged download moved into the folder.
  EXPECT_TRUE(std::filesystem::is_empty(PathOf("bundles/.staging")));
}
