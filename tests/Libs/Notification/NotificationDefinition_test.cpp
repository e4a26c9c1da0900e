// Notification definitions in a temporary working directory with the point manager and a device
// that holds their points: the document's defaults and refusals, the first due time and the
// schedule (also across a clock jump), the trigger's edges, the per-recipient status and the body
// built from the message and the newest snapshot of the report.
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Report/NotificationReport.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wString.h"
#include "tests/Libs/Notification/NotificationSupport.h"
#include "tests/Libs/Report/ReportSupport.h"
#include "tests/Libs/Services/DefinitionServiceFixture.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

using namespace definitionservice;
using namespace notificationsupport;
using namespace pointstacks;
using namespace reportsupport;

namespace
{

constexpr char kDevice[] = "d5d5d5d5-0000-4000-8000-00000000d5d5";
constexpr char kId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kReport[] = "77777777-1111-4222-8333-444444444444";
constexpr char kAnna[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kBo[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kCia[] = "cccccccc-0000-4000-8000-000000000003";

std::string Document(const std::string& members)
{
  return std::string("{\"id\":\"") + kId + "\"" + (members.empty() ? "" : ",") + members + "}";
}

class NotificationDefinitionTest : public DefinitionTest
{
protected:
  void SetUp() override
  {
    DefinitionTest::SetUp();
    m_Clock.SetWallMS(Local("2024-03-05 10:00:00"));
    ASSERT_NE(Device(kDevice, R"J([{"name":"trigger","type":9,"value":"BOOL(0)"},
                                   {"name":"sent","direction":1,"type":4,"value":"UI64(0)"},
                                   {"name":"status","direction":1,"type":7,"value":"I32(0)"}])J"),
              nullptr);
    m_Recorder.Install();
  }

  void TearDown() override
  {
    m_Recorder.Uninstall();
    NotificationDefinition_DisposePtr(&m_Definition);
    DefinitionTest::TearDown();
  }

  static VirtualPoint* Point(const char* name) { return DevicePoint(kDevice, name); }

  // The code of InitializePtr; the document's references show that a refusal keeps none.
  static int32_t Refusal(const std::string& text)
  {
    json_t* document = Parse(text);
    NotificationDefinition* definition = nullptr;
    int32_t rc = NotificationDefinition_InitializePtr(document, &definition);
    EXPECT_EQ(document->refcount, rc == 0 ? 2u : 1u) << text;
    NotificationDefinition_DisposePtr(&definition);
    json_decref(document);
    return rc;
  }

  NotificationDefinition* Load(const std::string& members)
  {
    NotificationDefinition_DisposePtr(&m_Definition);
    json_t* document = Parse(Document(members));
    EXPECT_EQ(NotificationDefinition_InitializePtr(document, &m_Definition), 0) << members;
    json_decref(document);
    return m_Definition;
  }

  // Work steps with the wall clock at each given time.
  void WorkAt(uint64_t wall, int passes = 1)
  {
    m_Clock.SetWallMS(wall);
    for (int i = 0; i < passes; i++)
      NotificationDefinition_Work(m_Definition);
  }

  static ComValue Bool(bool on)
  {
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_BOOL;
    value.value.boolean = on ? 1 : 0;
    ComValue_GetSize(&value);
    return value;
  }

  void WriteSnapshot(const std::string& text)
  {
    std::filesystem::create_directories(PathOf(std::string("reports/output/") + kReport));
    WriteFileText(std::string("reports/output/") + kReport + "/2024-03-05_00-00-00.json", text);
  }

  ScopedTZ m_TZ{s_CET};
  Recorder m_Recorder;
  NotificationDefinition* m_Definition = nullptr;
};

TEST_F(NotificationDefinitionTest, DefaultsAndRefusals)
{
  NotificationDefinition* d = Load(std::string("\"recipients\":[\"") + kAnna + "\",\"nobody\",\"\",7]");
  EXPECT_EQ(d->interval.kind, CalendarInterval_Kind_Monthly);
  EXPECT_EQ(d->enabled, 1);
  EXPECT_STREQ(d->name, "(unnamed)");
  EXPECT_STREQ(d->title, "Notification");
  EXPECT_STREQ(d->message, "");
  EXPECT_EQ(d->report, nullptr);
  EXPECT_EQ(d->scheduleOffsetMs, 0u);
  ASSERT_EQ(d->recipientCount, 1);
  EXPECT_STREQ(d->recipients[0].text, kAnna);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "NotificationDefinition '(unnamed)': skipping invalid recipient 'nobody'"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Loaded \"(unnamed)\" (id=") + kId +
                                            ", interval=monthly, offset=0ms, recipients=1)"));
  Load("\"name\":\"N\",\"interval\":60000,\"scheduleOffsetMs\":5");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "NotificationDefinition 'N': no valid recipients"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Loaded \"N\" (id=") + kId +
                                            ", interval=60000ms, offset=5ms, recipients=0)"));
  for (const char* offset : {"-5", "1.5", "\"9\""})
    EXPECT_EQ(Load(std::string("\"scheduleOffsetMs\":") + offset)->scheduleOffsetMs, 0u) << offset;

  struct
  {
    std::string text;
    int32_t rc;
  } cases[] = {
    {"{\"name\":\"x\"}", -2},
    {"{\"id\":5}", -2},
    {"{\"id\":\"not-a-uuid\"}", -3},
    {Document("\"interval\":\"hourly\""), -4},
    {Document("\"interval\":0"), -5},
    {Document("\"interval\":\"daily\",\"enabled\":false"), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Refusal(c.text), c.rc) << c.text;
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "NotificationDefinition: Missing 'id' field"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "NotificationDefinition: Invalid id 'not-a-uuid'"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "NotificationDefinition '(unnamed)': Failed to parse interval"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "NotificationDefinition '(unnamed)': Fixed interval must be > 0"));
}

TEST_F(NotificationDefinitionTest, TheFirstDueTimeIsTheNextBoundaryPlusTheOffset)
{
  struct
  {
    const char* started;
    const char* due;
  } cases[] = {
    {"2024-03-05 10:00:00", "2024-03-06 01:00:00"},
    {"2024-03-05 00:30:00", "2024-03-05 01:00:00"},
    {"2024-03-05 01:00:00", "2024-03-06 01:00:00"},
  };
  for (const auto& c : cases)
  {
    Load(std::string("\"interval\":\"daily\",\"scheduleOffsetMs\":3600000,\"recipients\":[\"") + kAnna + "\"]");
    WorkAt(Local(c.started), 3);
    EXPECT_EQ(m_Definition->nextDue, Local(c.due)) << c.started;
    EXPECT_TRUE(m_Recorder.sent.empty()) << c.started; // the first step never sends
  }

  // Due: one sending, and the next due time one day on; a disabled definition never sends.
  WorkAt(Local("2024-03-06 00:59:59"));
  EXPECT_TRUE(m_Recorder.sent.empty());
  WorkAt(Local("2024-03-06 01:00:00"), 3);
  EXPECT_EQ(m_Recorder.sent.size(), 1u);
  EXPECT_EQ(m_Definition->nextDue, Local("2024-03-07 01:00:00"));
  EXPECT_EQ(m_Definition->lastSent, Local("2024-03-06 01:00:00"));
  m_Definition->enabled = 0;
  WorkAt(Local("2024-03-08 01:00:00"));
  EXPECT_EQ(m_Recorder.sent.size(), 1u);
}

TEST_F(NotificationDefinitionTest, AClockJumpSendsOnceAndTheNextDueTimeIsAfterNow)
{
  Load(std::string("\"interval\":60000,\"scheduleOffsetMs\":1000,\"recipients\":[\"") + kAnna + "\"]");
  WorkAt(Local("2024-03-05 10:00:30"));
  EXPECT_EQ(m_Definition->nextDue, Local("2024-03-05 10:00:01") + 60000);
  // Ten days on: every missed minute would be a mail per pass; the missed periods are one mail.
  uint64_t later = Local("2024-03-15 10:00:30");
  WorkAt(later, 50);
  EXPECT_EQ(m_Recorder.sent.size(), 1u);
  EXPECT_EQ(m_Definition->nextDue, Local("2024-03-15 10:01:01"));
  // And on from there, one period at a time.
  WorkAt(Local("2024-03-15 10:01:01"), 5);
  EXPECT_EQ(m_Recorder.sent.size(), 2u);
  EXPECT_EQ(m_Definition->nextDue, Local("2024-03-15 10:02:01"));
}

TEST_F(NotificationDefinitionTest, TriggerEdgesSendOffCycleAndAreDebounced)
{
  Load(std::string("\"name\":\"Door\",\"recipients\":[\"") + kAnna + "\"]");
  VirtualPoint* trigger = Point("trigger");
  m_Definition->triggerPoint = trigger;
  ComValue on = Bool(true), off = Bool(false);
  // Written before the first step, which only schedules: the edge waits for the next one.
  ASSERT_EQ(VirtualPoint_ReceivedValue(trigger, &on), 0);
  WorkAt(Local("2024-03-05 10:00:00"));
  EXPECT_TRUE(m_Recorder.sent.empty());
  WorkAt(Local("2024-03-05 10:00:00"));
  ASSERT_EQ(m_Recorder.sent.size(), 1u);
  EXPECT_FALSE(ComValue_ToBool(&trigger->received)); // taken, and set back in place
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "NotificationDefinition 'Door': trigger rising edge — send now (off-cycle)"));

  // Again within a second: ignored, and the point stays true, so writing true again is no edge.
  WorkAt(Local("2024-03-05 10:00:00") + 100);
  ASSERT_EQ(VirtualPoint_ReceivedValue(trigger, &on), 0);
  WorkAt(Local("2024-03-05 10:00:00") + 500);
  EXPECT_TRUE(ComValue_ToBool(&trigger->received));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "NotificationDefinition 'Door': trigger edge ignored (within debounce window)"));
  VirtualPoint_ReceivedValue(trigger, &on);
  WorkAt(Local("2024-03-05 10:00:05"));
  EXPECT_EQ(m_Recorder.sent.size(), 1u);
  // Until something writes false.
  VirtualPoint_ReceivedValue(trigger, &off);
  WorkAt(Local("2024-03-05 10:00:06"));
  VirtualPoint_ReceivedValue(trigger, &on);
  WorkAt(Local("2024-03-05 10:00:07"));
  EXPECT_EQ(m_Recorder.sent.size(), 2u);
  // True again before any step saw the reset: that is the next edge, not the one taken.
  ASSERT_EQ(VirtualPoint_ReceivedValue(trigger, &on), 0);
  WorkAt(Local("2024-03-05 10:00:09"));
  EXPECT_EQ(m_Recorder.sent.size(), 3u);
  // A clock set back does not hold the next edge for the debounce.
  VirtualPoint_ReceivedValue(trigger, &on);
  WorkAt(Local("2024-03-05 09:00:00"), 2);
  EXPECT_EQ(m_Recorder.sent.size(), 4u);
}

TEST_F(NotificationDefinitionTest, EachRecipientIsTriedAndTheStatusSaysWhatHappened)
{
  Load(std::string("\"name\":\"Three\",\"recipients\":[\"") + kAnna + "\",\"" + kBo + "\",\"" + kCia + "\"]");
  m_Definition->lastSentPoint = Point("sent");
  m_Definition->lastStatusPoint = Point("status");
  m_Recorder.failing.insert(kBo);
  EXPECT_EQ(NotificationDefinition_Send(m_Definition), -3);
  ASSERT_EQ(m_Recorder.sent.size(), 2u);
  EXPECT_EQ(m_Recorder.sent[0].recipient, kAnna);
  EXPECT_EQ(m_Recorder.sent[1].recipient, kCia);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("NotificationDefinition 'Three': send to '") + kBo +
                                            "' failed (-4)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "NotificationDefinition 'Three': delivered to 2/3 recipient(s) (status=-3)"));
  ComValue value;
  VirtualPoint_PeekValue(Point("sent"), &value);
  EXPECT_EQ(value.value.u64, Local("2024-03-05 10:00:00"));
  VirtualPoint_PeekValue(Point("status"), &value);
  EXPECT_EQ(value.value.s32, -3);

  // Without recipients, and without the authentication client: still a sending, with its status.
  m_Recorder.failing.clear();
  Load("\"name\":\"None\"");
  m_Definition->lastStatusPoint = Point("status");
  m_Clock.SetWallMS(Local("2024-03-05 11:00:00"));
  EXPECT_EQ(NotificationDefinition_Send(m_Definition), -2);
  EXPECT_EQ(m_Definition->lastSent, Local("2024-03-05 11:00:00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "NotificationDefinition 'None': no recipients — nothing to send"));
  Auth_Client* client = g_AuthClient;
  g_AuthClient = nullptr;
  Load(std::string("\"name\":\"Lone\",\"recipients\":[\"") + kAnna + "\"]");
  EXPECT_EQ(NotificationDefinition_Send(m_Definition), -1);
  g_AuthClient = client;
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "NotificationDefinition 'Lone': no Auth client — cannot send"));
  EXPECT_EQ(m_Definition->lastStatus, -1);
  EXPECT_NE(m_Definition->lastSent, 0u);
  EXPECT_EQ(m_Recorder.sent.size(), 2u);
  EXPECT_EQ(NotificationDefinition_Send(nullptr), -1);
}

TEST_F(NotificationDefinitionTest, TheBodyIsTheMessageThenTheReportTableWithTokensFilledIn)
{
  const std::string snapshot = R"({"name":"Energy & <Co>","generated":1709632800000,
    "columns":[{"label":"kWh"}],"rows":[{"state":"closed","period":{"start":"2024-03-04"},"values":[4]}]})";
  WriteSnapshot(snapshot);
  Load(std::string("\"name\":\"Mail\",\"report\":\"") + kReport + "\",\"recipients\":[\"" + kAnna +
       "\"],\"title\":\"Report {report} ({generated})\","
       "\"message\":\"<b>Hello</b> {report} at {generated}, {report}\"");
  EXPECT_EQ(NotificationDefinition_Send(m_Definition), 0);
  ASSERT_EQ(m_Recorder.sent.size(), 1u);
  // The title is plain text; in the body the author's markup stays and the report's name is text.
  EXPECT_EQ(m_Recorder.sent[0].title, "Report Energy & <Co> (1709632800000)");
  wString table;
  ASSERT_EQ(wString_Initialize(&table, 256), 0);
  json_t* parsed = Parse(snapshot);
  ASSERT_EQ(NotificationReport_RenderHtmlTable(parsed, &table), 0);
  json_decref(parsed);
  EXPECT_EQ(m_Recorder.sent[0].text,
            "<p style=\"font-family:Arial,Helvetica,sans-serif\"><b>Hello</b> Energy &amp; &lt;Co&gt; at 1709632800000, "
            "Energy &amp; &lt;Co&gt;</p>" +
              std::string(table.data, table.length));
  wString_Dispose(&table);

  // No message: the table alone. A generation time given as text is used as it is.
  WriteSnapshot(R"({"name":"E","generated":"2024-03-05 10:00:00","rows":[]})");
  Load(std::string("\"report\":\"") + kReport + "\",\"recipients\":[\"" + kAnna + "\"],\"title\":\"{generated}\"");
  NotificationDefinition_Send(m_Definition);
  ASSERT_EQ(m_Recorder.sent.size(), 2u);
  EXPECT_EQ(m_Recorder.sent[1].title, "2024-03-05 10:00:00");
  EXPECT_EQ(m_Recorder.sent[1].text.rfind("<div style=\"font-family:Arial", 0), 0u) << m_Recorder.sent[1].text;
}

// A message may be longer than a title: it goes out whole up to its own limit.
TEST_F(NotificationDefinitionTest, AMessageLongerThanATitleIsSentWhole)
{
  std::string message(1500, 'm');
  message += "{generated}";
  Load(std::string("\"recipients\":[\"") + kAnna + "\"],\"message\":\"" + message + "\"");
  NotificationDefinition_Send(m_Definition);
  ASSERT_EQ(m_Recorder.sent.size(), 1u);
  EXPECT_NE(m_Recorder.sent[0].text.find(std::string(1500, 'm')), std::string::npos) << m_Recorder.sent[0].text.size();
  EXPECT_EQ(m_Recorder.sent[0].text.find("{generated}"), std::string::npos) << "the token after the cut is replaced too";
}

TEST_F(NotificationDefinitionTest, AReportIsNamedOnlyByAUuidAndAMissingOneSendsWithoutTable)
{
  // A report id that walks out of the output folder would put another folder's file in the mail.
  std::filesystem::create_directories(PathOf("secret"));
  WriteFileText("secret/2024-03-05_00-00-00.json", R"({"name":"Secret","rows":[]})");
  struct
  {
    std::string report;
    std::string logged;
  } cases[] = {
    {"../../secret", "no generated output for report '../../secret' (rc=-1)"},
    {kReport, std::string("no generated output for report '") + kReport + "' (rc=-3)"},
  };
  for (const auto& c : cases)
  {
    m_Recorder.sent.clear();
    Load("\"name\":\"R\",\"report\":\"" + c.report + "\",\"message\":\"m {report}.\",\"recipients\":[\"" + kAnna +
         "\"]");
    EXPECT_EQ(NotificationDefinition_Send(m_Definition), 0);
    ASSERT_EQ(m_Recorder.sent.size(), 1u);
    EXPECT_EQ(m_Recorder.sent[0].text, "<p style=\"font-family:Arial,Helvetica,sans-serif\">m .</p>") << c.report;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "NotificationDefinition 'R': " + c.logged)) << c.report;
  }
}

TEST(NotificationDefinitionTokenTest, ReplaceToken)
{
  struct
  {
    const char* source;
    const char* token;
    const char* replacement;
    size_t size;
    const char* want;
  } cases[] = {
    {"a {x} b {x}", "{x}", "1", 64, "a 1 b 1"},
    {"{x}", "{x}", "{x}{x}", 64, "{x}{x}"}, // inserted text is not scanned again
    {"{x", "{x}", "1", 64, "{x"},
    {"abc", "", "1", 64, "abc"},
    {"abcdef", "{x}", "1", 4, "abc"},
    {"a{x}", "{x}", "12345", 5, "a123"},
  };
  for (const auto& c : cases)
  {
    char out[64];
    memset(out, 'Z', sizeof out);
    NotificationDefinition_ReplaceToken(c.source, c.token, c.replacement, out, c.size);
    EXPECT_STREQ(out, c.want) << c.source << " / " << c.token;
  }
}

} // namespace
