// The notification service inside the running core, against the stand-in cloud as a child
// process: a scheduled notification with a report's newest snapshot goes to each recipient through
// the authentication client's encrypted session, and the stand-in records exactly the title and
// HTML body the controller built. The service's answer code for one recipient is cued: the
// recipient's status stays "accepted", since only the client's own refusal counts.
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/Report/NotificationReport.h"
#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "VoroCore/VoroCore.h"
#include "tests/support/StandinCore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
constexpr char kNotification[] = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr char kReport[] = "12121212-3434-4565-8787-909090909090";
const char* const kRecipients[] = {"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002",
                                   "cccccccc-0000-4000-8000-000000000003"};
const char kSnapshot[] = R"({"id":"12121212-3434-4565-8787-909090909090","name":"Energy <kWh>",
  "generated":"2024-03-05 10:00:00","columns":[{"label":"Heat","unit":"kWh"},{"label":"Flow"}],
  "rows":[{"state":"closed","period":{"start":"2024-03-04 00:00:00"},"values":[12.5,-3]},
          {"state":"open","period":{"start":"2024-03-05 00:00:00"},"values":[4,null]}],"state":"open"})";

class NotificationStandinTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    m_Cloud.Start(m_Dir, {"--http-port=-1"});
    StandinCore_PointAt(m_Cloud, PathOf("wrap.key"));
    m_WasSet = g_SystemTimeMS_IsSet;
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    m_Started = true;
  }

  void TearDown() override
  {
    // First of the automation services to go, while the core still holds the registry.
    NotificationService_Dispose();
    if (m_Started)
      VoroCore_Dispose();
    StandinCore_Reset();
    g_SystemTimeMS_IsSet = m_WasSet;
    m_Cloud.Stop();
    TempDirTest::TearDown();
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMS)
  {
    return Standin_WaitFor(
      [&] {
        for (int i = 0; i < 20; i++)
          VoroCore_Work();
        return done();
      },
      timeoutMS);
  }

  StandinCloud m_Cloud;
  bool m_Started = false;
  uint8_t m_WasSet = 0;
};

} // namespace

TEST_F(NotificationStandinTest, AScheduledNotificationReachesEveryRecipientWithItsExactBody)
{
  std::string cue = std::string("notification code=7 id=") + kRecipients[1];
  ASSERT_TRUE(m_Cloud.process.Send(cue + "\n"));
  // The stand-in records the line once the cue holds; a refused cue would only show as a wrong
  // code at the end.
  auto mine = [&](json_t* r) { return StandinCloud::Text(r, "line") == cue; };
  ASSERT_TRUE(m_Cloud.WaitForEvent("control", 5000, mine));
  std::vector<json_t*> control = m_Cloud.Events("control", mine);
  std::string answer = StandinCloud::Text(control[0], "answer");
  StandinCloud::Free(control);
  ASSERT_EQ(answer, "ok");
  ASSERT_TRUE(RunUntil([] { return g_AuthClient != nullptr && Auth_Client_IsOnline(g_AuthClient); }, 30000));
  g_SystemTimeMS_IsSet = 1;

  std::filesystem::create_directories(PathOf(std::string("reports/output/") + kReport));
  WriteFileText(std::string("reports/output/") + kReport + "/2024-03-05_00-00-00.json", kSnapshot);
  std::filesystem::create_directories(PathOf("notifications"));
  WriteFileText(std::string("notifications/") + kNotification + ".json",
                std::string("{\"id\":\"") + kNotification + "\",\"name\":\"Daily energy\",\"interval\":1000," +
                  "\"report\":\"" + kReport + "\",\"title\":\"{report} ({generated})\"," +
                  "\"message\":\"Hi,<br>{report} is ready.\",\"recipients\":[\"" + kRecipients[0] + "\",\"" +
                  kRecipients[1] + "\",\"" + kRecipients[2] + "\"]}");
  std::filesystem::create_directories(PathOf(std::string("apps/") + g_NotificationService_ID));
  WriteFileText(std::string("apps/") + g_NotificationService_ID + "/config.json",
                "{\"version\": 1, \"enabled\": true, \"app\": {}}");
  ASSERT_EQ(NotificationService_Initialize(), 0);
  ASSERT_TRUE(RunUntil([&] { return m_Cloud.CountOf("notification") >= 3; }, 30000));

  wString table;
  ASSERT_EQ(wString_Initialize(&table, 256), 0);
  json_t* snapshot = json_loads(kSnapshot, 0, nullptr);
  ASSERT_EQ(NotificationReport_RenderHtmlTable(snapshot, &table), 0);
  json_decref(snapshot);
  std::string body = "<p style=\"font-family:Arial,Helvetica,sans-serif\">Hi,<br>Energy &lt;kWh&gt; is ready.</p>" +
                     std::string(table.data, table.length);
  wString_Dispose(&table);

  std::vector<json_t*> sent = m_Cloud.Events("notification");
  ASSERT_GE(sent.size(), 3u);
  for (size_t i = 0; i < 3; i++)
  {
    EXPECT_TRUE(StandinCloud::True(sent[i], "aes")) << i;
    EXPECT_TRUE(StandinCloud::True(sent[i], "valid")) << i;
    EXPECT_EQ(StandinCloud::Int(sent[i], "version"), 2) << i;
    EXPECT_EQ(StandinCloud::Text(sent[i], "id"), kRecipients[i]);
    EXPECT_EQ(StandinCloud::Text(sent[i], "title"), "Energy <kWh> (2024-03-05 10:00:00)");
    EXPECT_EQ(StandinCloud::Text(sent[i], "text"), body) << i;
    EXPECT_EQ(StandinCloud::Int(sent[i], "code"), i == 1 ? 7 : 0) << i;
  }
  StandinCloud::Free(sent);
  NotificationDefinition* definition = NotificationEngine_Find(g_NotificationService->engine, kNotification);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->lastStatus, 0);
  EXPECT_NE(definition->lastSent, 0u);
}
