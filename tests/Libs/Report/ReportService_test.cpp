// The report service in a temporary working directory with the real registry, point manager and
// series registry: enabled through its configuration file it loads the folder "reports" (never its
// output folder), walks each report on its task into snapshot files and publishes the trigger and
// lastGenerated points on the "reports" device; the cloud's requests reach it over an encrypted
// wCom session to the service's channel; a stop and a dispose leave nothing that reaches the engine.
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Report/ReportSupport.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace pointstacks;
using namespace reportsupport;

namespace
{

// In the first test this is both the id and the file name of the report on disk. In the second no
// loaded report has it, so a created report must not keep it and a delete must not find it.
constexpr char kStored[] = "4b3a2c1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d";
// SetUp creates the series with this id, and the definitions built by Definition() name it as
// their source.
constexpr char kHeat[] = "21212121-3434-4545-8656-787878787878";

// Builds the JSON text of a daily report over two periods with one averaged column. The extra text
// is pasted in as raw JSON members without a leading comma, which is added here, so a caller can
// pass "\"enabled\":false" or several members joined by commas.
std::string Definition(const std::string& name, const std::string& extra = "")
{
  std::string text = "{\"name\":\"" + name + "\",\"interval\":\"daily\",\"periods\":2,\"sources\":[{\"id\":\"h\",\"ts\":\"" +
                     kHeat + "\"}],\"columns\":[{\"id\":\"a\",\"label\":\"Avg\",\"expression\":\"avg(h)\"}]";
  if (!extra.empty())
    text += "," + extra;
  return text + "}";
}

class ReportServiceTest : public PointStacksTest
{
protected:
  // The base class goes first because the clock and working directory come from it, and the clock
  // is set before anything reads the time. The samples run from 4 March 00:00 up to but not
  // including 5 March 10:00, 34 values of 3.0: a full yesterday of 24 hours and 10 hours of today.
  // A daily report over two periods thus has one finished day and one still running.
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    DateTimeMS_SetTimezoneApplied(1);
    // The flag is a global shared with other tests, so its value is kept for TearDown to put back.
    m_WasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    m_Clock.SetWallMS(Local("2024-03-05 10:00:00"));
    TimeSeries* heat = HourlySeries(kHeat, Local("2024-03-04 00:00:00"));
    ASSERT_NE(heat, nullptr);
    Hourly(heat, Local("2024-03-04 00:00:00"), Local("2024-03-05 10:00:00"), 3.0f);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }

  // Goes in the reverse order of SetUp: the report service leaves the service registry before the
  // registry itself is disposed of, and the base class, which was set up first, goes last.
  void TearDown() override
  {
    ReportService_Dispose();
    Services_DisposeGlobal();
    g_SystemTimeMS_IsSet = m_WasSet;
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // Must run before ReportService_Initialize, which takes the enabled state from this file.
  // Without the file the service still registers, but stays disabled.
  void Configure(bool enabled)
  {
    std::filesystem::create_directories(PathOf(std::string("apps/") + g_ReportService_ID));
    WriteFileText(std::string("apps/") + g_ReportService_ID + "/config.json",
                  std::string("{\"version\": 1, \"enabled\": ") + (enabled ? "true" : "false") + ", \"app\": {}}");
  }

  // Returns null when no service is registered under the id, which the first test uses to see that
  // a dispose took it out.
  static Service* Registered()
  {
    Service* service = nullptr;
    Services_Get(g_ReportService_ID, &service);
    return service;
  }

  // Steps the stacks by 10 ms of simulated time until the condition holds, by default for at most
  // 3000 ms or 300 steps. The condition is tested before each step and once more after the last,
  // so one that is already true costs no step. m_Now keeps its advance for later calls.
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

  // Initialize only registers the service; the engine appears during a later step, hence the wait
  // before a test may use g_ReportService->engine.
  void StartEnabled()
  {
    Configure(true);
    ASSERT_EQ(ReportService_Initialize(), 0);
    ASSERT_TRUE(RunUntil([] { return g_ReportService->engine != nullptr; }));
  }

  // The device id is a hash of a fixed string, so it is the same on each run and the device can be
  // looked up without asking the service.
  static VirtualDevice* ReportsDevice()
  {
    uuid id;
    uuid_GenerateHash(&id, "reports-device");
    VirtualDevice* device = nullptr;
    VirtualManager_GetDeviceByID(id.text, &device);
    return device;
  }

  // A missing device and a missing point both give null, so the checks after a rename or delete
  // need no separate case.
  static VirtualPoint* ReportsPoint(const std::string& name)
  {
    VirtualDevice* device = ReportsDevice();
    VirtualPoint* point = nullptr;
    if (device == nullptr || VirtualDevice_GetPoint(device, name.c_str(), &point) != 0)
      return nullptr;
    return point;
  }

  // Dereferences the service and passes on its engine, so call it only between StartEnabled() and
  // a stop.
  static ReportDefinition* Loaded(const std::string& id) { return ReportEngine_Find(g_ReportService->engine, id.c_str()); }

  // Sends one request and waits for its answer. The first call opens and encrypts the session,
  // later calls reuse it, and it is not closed when the service stops, so a test can still ask a
  // stopped service. The body must be valid JSON; the parsed request is released here once the
  // answer is in.
  Answer* Ask(const char* method, const std::string& body = "{}")
  {
    if (m_Session.session == nullptr)
    {
      uuid id;
      EXPECT_EQ(uuid_Parse(&id, g_ReportService_ID), 0);
      // The session is addressed to the service by using the service id as its channel.
      ComValue core = Str("Core"), channel = UuidValue(id);
      EXPECT_EQ(wComDevice_CreateSession(m_Stacks.client.device, nullptr, &core, &channel, &m_Stacks.controllerID,
                                         &m_Session.session),
                0);
      EXPECT_EQ(wComSession_Encrypt(m_Session.session), 0);
      // Encryption takes several exchanges, so the stacks are stepped until the encrypted child
      // session exists, for at most 500 steps of 10 ms, or 5 simulated seconds.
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

  // For requests that reach their method but are refused: the code is still 0 and the refusal
  // stands in the data as "ok": false with an error text. An unknown or missing method answers
  // with a negative code instead and has to be tested through Ask().
  std::string Error(const char* method, const std::string& body)
  {
    Answer* answer = Ask(method, body);
    EXPECT_EQ(answer->Code(), 0) << method << " " << body;
    EXPECT_TRUE(json_is_false(json_object_get(answer->Data(), "ok"))) << JSONText(answer->json);
    return Text(answer->Data(), "error");
  }

  std::string Create(const std::string& body)
  {
    Answer* answer = Ask("create", body);
    EXPECT_EQ(answer->Code(), 0);
    EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "ok"))) << JSONText(answer->json);
    return Text(answer->Data(), "id");
  }

  std::string OutputOf(const std::string& id) const { return PathOf("reports/output/" + id); }

  // As a member it is set when the fixture is constructed, before SetUp turns local times into
  // epoch values with Local().
  ScopedTZ m_TZ{s_CET};
  Client m_Session;
  uint8_t m_WasSet = 0;
};

TEST_F(ReportServiceTest, EnabledItLoadsTheFolderWalksEachReportAndPublishesItsPoints)
{
  // A folder whose name looks like a report file, placed inside the output folder: it must not add
  // to the count of loaded reports.
  std::filesystem::create_directories(PathOf("reports/output/x.json"));
  WriteFileText("reports/broken.json", "{not json");
  // Valid JSON with an id but nothing else, so it fails in parsing the definition, where
  // broken.json already fails as JSON. Each is logged by name and neither keeps the good report
  // from loading.
  WriteFileText("reports/bad.json", "{\"id\":\"" + std::string(kStored) + "\"}");
  std::string stored = Definition("Heat", "\"id\":\"" + std::string(kStored) + "\"");
  WriteFileText(std::string("reports/") + kStored + ".json", stored);

  // There is no configuration file yet, so this registers a disabled service. The second call
  // returns 1 because the service already exists.
  ASSERT_EQ(ReportService_Initialize(), 0);
  EXPECT_EQ(ReportService_Initialize(), 1);
  Service* service = Registered();
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->name, "Report");
  EXPECT_STREQ(service->icon, "0000000");
  m_Stacks.Run(m_Now, 1500);
  EXPECT_EQ(g_ReportService->engine, nullptr); // registered disabled
  // The service has to go first: StartEnabled() expects a fresh Initialize to return 0, and it
  // would return 1 while this one is still there.
  ReportService_Dispose();

  StartEnabled();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ReportService_Start();"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "ReportEngine: Failed to parse reports/bad.json (err=-6)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "ReportEngine: Failed to load reports/broken.json"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ReportEngine: Loaded 1 report(s)"));
  VirtualDevice* device = ReportsDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(Text(device->document, "name"), "Reports");
  EXPECT_EQ(Text(device->document, "model"), "reports");
  // The callback hands out a reference the caller must release.
  json_t* described = device->model->callbacks.get(device->model->userData);
  EXPECT_EQ(Text(described, "description"), "Auto-generated Reports device");
  json_decref(described);

  VirtualPoint* trigger = ReportsPoint("reports/Heat/trigger");
  VirtualPoint* generated = ReportsPoint("reports/Heat/lastGenerated");
  ASSERT_NE(trigger, nullptr);
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(trigger->direction, 0u);
  EXPECT_EQ(trigger->value.type, ComValue_Type_BOOL);
  EXPECT_EQ(generated->direction, 1u);
  EXPECT_EQ(generated->value.type, ComValue_Type_UI64);
  ReportDefinition* report = Loaded(kStored);
  ASSERT_NE(report, nullptr);
  // The definition holds the very point that the device lists, not a second one.
  EXPECT_EQ(report->triggerPoint, trigger);

  // The task's passes wrote today's snapshot and published when.
  std::string today = OutputOf(kStored) + "/2024-03-05_00-00-00.json";
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(today); }));
  json_t* snapshot = LoadJSON(today);
  EXPECT_EQ(Text(snapshot, "state"), "open");
  // Of the two periods the first row is yesterday, which is over, while the snapshot as a whole
  // stays open because today is still running.
  EXPECT_EQ(Text(json_array_get(json_object_get(snapshot, "rows"), 0), "state"), "closed");
  json_decref(snapshot);
  ComValue value;
  VirtualPoint_PeekValue(generated, &value);
  // Equals the wall time set in SetUp, although m_Now has moved on by more than 1500 ms since
  // then.
  EXPECT_EQ(value.value.u64, Local("2024-03-05 10:00:00"));

  // get: the definition, lastGenerated and the newest snapshot.
  Answer* got = Ask("get", std::string("{\"id\":\"") + kStored + "\"}");
  EXPECT_EQ(Text(json_object_get(got->Data(), "definition"), "name"), "Heat");
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(got->Data(), "lastGenerated")), Local("2024-03-05 10:00:00"));
  EXPECT_EQ(Text(json_object_get(got->Data(), "output"), "id"), kStored);
  Answer* list = Ask("list");
  ASSERT_EQ(json_array_size(list->Data()), 1u);
  json_t* summary = json_array_get(list->Data(), 0);
  EXPECT_EQ(Text(summary, "interval"), "daily");
  EXPECT_EQ(json_integer_value(json_object_get(summary, "periods")), 2);
  EXPECT_TRUE(json_is_true(json_object_get(summary, "enabled")));

  // Stopped, the model stays without an engine; the session answers nothing.
  VirtualModel* model = VirtualManager_GetModel("reports");
  // Disabling takes effect during a later step, so the engine has to be waited for here as well.
  ASSERT_EQ(Service_Disable(service = Registered()), 0);
  ASSERT_TRUE(RunUntil([] { return g_ReportService->engine == nullptr; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ReportService_Stop();"));
  EXPECT_EQ(model->userData, nullptr);
  EXPECT_EQ(model->callbacks.get(model->userData), nullptr);
  // The session is still up, so an answer does arrive, but with code -1.
  EXPECT_EQ(Ask("list")->Code(), -1);
  // The old pointer is kept only to be handed back: for an instance that is no longer the current
  // one, Work returns 1 and Start returns -1.
  ReportService* stale = g_ReportService;
  ReportService_Dispose();
  EXPECT_EQ(ReportService_Work(stale, m_Now), 1);
  EXPECT_EQ(ReportService_Start(stale), -1);
  EXPECT_EQ(Registered(), nullptr);
}

TEST_F(ReportServiceTest, CreateGetUpdateAndDeleteThroughTheSession)
{
  StartEnabled();
  // The definition is wrapped in a "definition" member and brings an id of its own, which must be
  // replaced by a new one.
  std::string id = Create("{\"definition\":" +
                          Definition("Heat", "\"enabled\":false,\"id\":\"" + std::string(kStored) + "\"") + "}");
  // The length of a uuid in text form: 32 hex digits and 4 dashes.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_NE(id, kStored);
  json_t* saved = LoadJSON(PathOf("reports/" + id + ".json"));
  EXPECT_EQ(Text(saved, "id"), id);
  EXPECT_EQ(json_object_get(saved, "startTime"), nullptr); // no startTime is added
  json_decref(saved);
  // The points are published even though the report is disabled.
  EXPECT_NE(ReportsPoint("reports/Heat/trigger"), nullptr);

  // Disabled, a report writes no snapshot: "get" has no "output".
  m_Stacks.Run(m_Now, 1500);
  Answer* fresh = Ask("get", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(json_integer_value(json_object_get(fresh->Data(), "lastGenerated")), 0);
  EXPECT_EQ(json_object_get(fresh->Data(), "output"), nullptr);

  // A rename moves both points; enabled, the new record walks from the start.
  ASSERT_EQ(Text(Ask("update", "{\"id\":\"" + id + "\",\"name\":\"Warmth\",\"periods\":4,\"enabled\":true}")->Data(),
                 "message"),
            "Updated");
  EXPECT_EQ(ReportsPoint("reports/Heat/trigger"), nullptr);
  EXPECT_EQ(ReportsPoint("reports/Heat/lastGenerated"), nullptr);
  ReportDefinition* report = Loaded(id);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->periods, 4);
  EXPECT_EQ(report->triggerPoint, ReportsPoint("reports/Warmth/trigger"));
  EXPECT_EQ(report->lastGeneratedPoint, ReportsPoint("reports/Warmth/lastGenerated"));
  EXPECT_NE(report->lastGeneratedPoint, nullptr);
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(OutputOf(id)); }));
  // Four periods give four rows, 2 to 5 March, although the series has samples for the last two
  // days only.
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(Ask("get", "{\"id\":\"" + id + "\"}")->Data(), "output"),
                                            "rows")),
            4u);

  // Ids are compared as exact text, so the same id in upper case is not found.
  std::string upper = id;
  for (char& c : upper)
    c = (char)toupper((unsigned char)c);
  struct
  {
    const char* method;
    std::string body;
    const char* error;
  } errors[] = {
      {"get", "{}", "Missing 'id'"},
      {"get", "{\"id\":\"" + upper + "\"}", "Report not found"},
      {"create", "[1]", "Missing request body"},
      {"create", "{\"name\":\"x\"}", "Failed to initialize report"},
      {"update", "{\"id\":\"" + id + "\",\"columns\":[]}", "Failed to initialize updated report"},
      {"delete", "{\"id\":\"" + std::string(kStored) + "\"}", "Report not found"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(Error(e.method, e.body), e.error) << e.method << " " << e.body;
  // None of the refused requests added a report or removed the existing one; the failed update
  // left it loaded.
  EXPECT_EQ(g_ReportService->engine->definitions.count, 1);
  Answer* unknown = Ask("rename");
  EXPECT_EQ(unknown->Code(), -3);
  EXPECT_EQ(Text(unknown->Data(), "error"), "Unknown method");
  // Neither the argument nor the body names a method here. In the delete below the argument is
  // empty too, but the body carries "method" and that one is used.
  Answer* missing = Ask("", "{}");
  EXPECT_EQ(missing->Code(), -2);
  EXPECT_EQ(Text(missing->Data(), "error"), "Missing 'method'");

  // delete takes the file, the snapshot folder and the points.
  EXPECT_EQ(Text(Ask("", "{\"method\":\"delete\",\"id\":\"" + id + "\"}")->Data(), "message"), "Deleted");
  EXPECT_FALSE(std::filesystem::exists(PathOf("reports/" + id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(OutputOf(id)));
  EXPECT_EQ(ReportsPoint("reports/Warmth/trigger"), nullptr);
  EXPECT_EQ(ReportsPoint("reports/Warmth/lastGenerated"), nullptr);
  EXPECT_EQ(Error("get", "{\"id\":\"" + id + "\"}"), "Report not found");
}

} // namespace
