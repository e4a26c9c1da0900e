// The metrics service in a temporary working directory with the real registry, point manager and
// series registry: enabled through its configuration file it loads the folder "metrics", works each
// metric over a test-model point's series on its task and publishes the live and trigger points on
// the "metrics" device; the cloud's requests reach it over an encrypted wCom session to the
// service's channel; a stop frees the engine and keeps the device, and a dispose leaves nothing that
// the registry or the point manager could still call.
#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace pointstacks;

namespace
{

// The device that carries the "energy" meter; SetUp creates it and EnergySource points the metrics
// at it.
constexpr char kSourceDevice[] = "c3c3c3c3-0000-4000-8000-00000000c3c3";
// A well-formed metric id used in three ways: as a stored file, as an id that create must not take
// over, and as one that delete cannot find.
constexpr char kStored[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr uint64_t kMinute = 60000;

uint64_t Local(const char* text)
{
  // Stays 0 if the text cannot be parsed, and the test is then marked as failed with the text
  // shown.
  uint64_t ms = 0;
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(text, &ms), 0) << text;
  return ms;
}

std::string EnergySource()
{
  // The single source is called "e", the name that delta(e) in the expressions refers to.
  return std::string("[{\"id\":\"e\",\"source\":\"") + kSourceDevice + ".energy\"}]";
}

// A metric document over the test device's meter; extra members as given.
std::string Metric(const std::string& name, const std::string& extra = "")
{
  // The name goes in unescaped, so it must not contain quotes. The extra text is one or more raw
  // JSON members without a leading comma, for example "pollInterval":30000.
  std::string text = "{\"name\":\"" + name + "\",\"sources\":" + EnergySource() + ",\"expression\":\"delta(e)\"";
  if (!extra.empty())
    text += "," + extra;
  return text + "}";
}

// Holds the running stacks, the meter device and one lazily opened session. Time moves only as a
// test steps it: m_Now goes to the stacks with each pass, while the wall time that metric slots
// are cut from is set through m_Clock.
class MetricsServiceTest : public PointStacksTest
{
protected:
  // The service is not brought up here, because a test first decides whether a configuration file
  // exists. The registry comes last, after the clock and the meter are in place.
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    // Tests look for debug lines such as the start and stop messages, which a higher level would
    // hold back.
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    DateTimeMS_SetTimezoneApplied(1);
    // The flag is a global that outlives the test, so its old value is kept for TearDown.
    m_WasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    m_Clock.SetWallMS(Local("2024-03-05 10:00:00"));
    // The log interval of 60000 ms matches the one sample a minute that Meter writes.
    ASSERT_NE(Device(kSourceDevice, R"J([{"name":"energy","type":11,"value":"DOUBLE(0)","logInterval":60000}])J"),
              nullptr);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }

  void TearDown() override
  {
    // Undoes SetUp from the end: service, registry, flag, log capture, then the base. The service
    // may already be gone, or may not have been started by the test.
    MetricsService_Dispose();
    Services_DisposeGlobal();
    g_SystemTimeMS_IsSet = m_WasSet;
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // The service's configuration file as the registry keeps it, written before it registers.
  void Configure(bool enabled)
  {
    // The folder has to exist before the file can be written into it.
    std::filesystem::create_directories(PathOf(std::string("apps/") + g_MetricsService_ID));
    WriteFileText(std::string("apps/") + g_MetricsService_ID + "/config.json",
                  std::string("{\"version\": 1, \"enabled\": ") + (enabled ? "true" : "false") + ", \"app\": {}}");
  }

  Service* Registered()
  {
    // Stays null when the registry does not know the id, which is how the tests see that the
    // service was removed.
    Service* service = nullptr;
    Services_Get(g_MetricsService_ID, &service);
    return service;
  }

  // Runs 10 ms passes until the condition holds or ms have passed; whether it held.
  bool RunUntil(const std::function<bool()>& done, uint64_t ms = 3000)
  {
    // The condition is tested before each pass, so one that already holds costs no step. The
    // default allows 300 passes of 10 ms; this is stepped time, not real waiting, and m_Now keeps
    // its advance for the next call.
    for (uint64_t t = 0; t < ms; t += 10)
    {
      if (done())
        return true;
      m_Stacks.Step(m_Now += 10);
    }
    // One more look, since the last pass may have been the one that fulfilled the condition.
    return done();
  }

  void StartEnabled()
  {
    Configure(true);
    ASSERT_EQ(MetricsService_Initialize(), 0);
    // Initialize only registers the service; the engine appears in a later pass, and tests that
    // use it must not run before that.
    ASSERT_TRUE(RunUntil([] { return g_MetricsService->engine != nullptr; }));
  }

  // The meter's samples, one a minute, rising by one from base.
  static void Meter(uint64_t from, uint64_t to, double base)
  {
    VirtualPoint* point = nullptr;
    ASSERT_EQ(VirtualManager_GetPoint((std::string(kSourceDevice) + ".energy").c_str(), &point), 0);
    // Both ends are included: 10:00 to 10:16 from base 100 writes 17 samples, 100 up to 116.
    for (uint64_t t = from; t <= to; t += kMinute)
    {
      ComValue value;
      ComValue_Clear(&value);
      value.type = ComValue_Type_DOUBLE;
      value.value.f64 = base + (double)((t - from) / kMinute);
      // A copy, so that the loop counter is not the variable whose address is handed out.
      uint64_t at = t;
      ASSERT_GE(TimeSeries_SetValue(point->series, &at, &value, 1), 0);
    }
  }

  static VirtualDevice* MetricsDevice()
  {
    // The id is derived from a fixed text, so the device is found again after a restart without
    // asking the engine for it.
    uuid id;
    uuid_GenerateHash(&id, "metrics-device");
    VirtualDevice* device = nullptr;
    VirtualManager_GetDeviceByID(id.text, &device);
    return device;
  }

  static VirtualPoint* MetricsPoint(const std::string& name)
  {
    VirtualDevice* device = MetricsDevice();
    VirtualPoint* point = nullptr;
    // A missing device and a missing point both come back as null, so the same helper proves
    // presence and absence.
    if (device == nullptr || VirtualDevice_GetPoint(device, name.c_str(), &point) != 0)
      return nullptr;
    return point;
  }

  static MetricsDefinition* Loaded(const std::string& id)
  {
    // Needs a running engine. The record belongs to the engine, and an update puts a new one in
    // its place, so a pointer from before an update must be looked up again.
    return (MetricsDefinition*)DefinitionEngine_Find(g_MetricsService->engine, id.c_str());
  }

  // A request over the service's own session, encrypted as the cloud sends it: {"code", "data"}.
  Answer* Ask(const char* method, const std::string& body = "{}")
  {
    // The session is opened on the first request and reused by the later ones of the test.
    if (m_Session.session == nullptr)
    {
      uuid id;
      EXPECT_EQ(uuid_Parse(&id, g_MetricsService_ID), 0);
      // The channel is the service's own id, which is what routes the request to this service.
      ComValue core = Str("Core"), channel = UuidValue(id);
      EXPECT_EQ(wComDevice_CreateSession(m_Stacks.client.device, nullptr, &core, &channel, &m_Stacks.controllerID,
                                         &m_Session.session),
                0);
      EXPECT_EQ(wComSession_Encrypt(m_Session.session), 0);
      // The encrypted child session comes up over several passes; at most 500 of them, 5 seconds
      // of stepped time, are allowed.
      for (int i = 0; i < 500 && m_Session.session->encryptedChild == nullptr; i++)
        m_Stacks.Step(m_Now += 10);
      EXPECT_NE(m_Session.session->encryptedChild, nullptr);
    }
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Session, m_Now, method, ComMessage_Type_Request, request);
    // The parsed body belongs to this function and is released once the request has been answered.
    json_decref(request);
    // Exactly one response: a lost answer and a doubled one both fail here.
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  static std::string Text(const json_t* json, const char* key)
  {
    const char* text = json_string_value(json_object_get(json, key));
    return text != nullptr ? text : "<none>";
  }

  // For refusals made by a method itself: the answer's code is still 0 and the data carries "ok":
  // false with the error. Negative codes belong to requests that reached no method, and are
  // checked directly where they occur.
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
    // The id is the one the service chose, and the tests use it for later requests and for the
    // file name.
    return Text(answer->Data(), "id");
  }

  // Members are built before SetUp runs, so the zone is already in place when Local first converts
  // a time.
  ScopedTZ m_TZ{s_CET};
  Client m_Session;
  uint8_t m_WasSet = 0;
};

// ---------------------------------------------------------------------------------------------
// Start, work and stop

TEST_F(MetricsServiceTest, EnabledByItsConfigurationItLoadsTheFolderAndWorksEachMetricOnItsDevice)
{
  // A folder with a metric's file name. Like the text file it must not count as a definition,
  // while the two faulty JSON files each log an error and do not stop the load.
  std::filesystem::create_directories(PathOf("metrics/old.json"));
  WriteFileText("metrics/readme.txt", "not a metric");
  // The expression reads "x" but only "e" is declared, so the file is valid JSON and fails later
  // than broken.json does.
  WriteFileText("metrics/bad.json", "{\"id\":\"1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\"sources\":" + EnergySource() +
                                        ",\"expression\":\"avg(x)\"}");
  WriteFileText("metrics/broken.json", "{not json");
  WriteFileText(std::string("metrics/") + kStored + ".json",
                "{\"id\":\"" + std::string(kStored) + "\",\"name\":\"Energy\",\"sources\":" + EnergySource() +
                    ",\"expression\":\"delta(e)\",\"startTime\":\"2024-03-05 10:00\",\"output\":{\"unit\":\"kWh\"}}");
  // Minute samples from 100 at 10:00 to 116 at 10:16, one minute into the second quarter hour.
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:16:00"), 100);

  // Registered disabled, the service does nothing until its configuration enables it.
  ASSERT_EQ(MetricsService_Initialize(), 0);
  // A second call reports 1 and leaves the first registration in place.
  EXPECT_EQ(MetricsService_Initialize(), 1);
  Service* service = Registered();
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->name, "Metrics");
  EXPECT_STREQ(service->icon, "0000000");
  m_Stacks.Run(m_Now, 1500);
  EXPECT_EQ(g_MetricsService->engine, nullptr);
  // The configuration file has to be there before the service registers, so the first registration
  // is taken back before the file is written.
  MetricsService_Dispose();
  Configure(true);

  // At 10:16 the slot from 10:00 has ended and the one from 10:15 is running, which gives the
  // checks below one stored value and one live value.
  m_Clock.SetWallMS(Local("2024-03-05 10:16:00"));
  ASSERT_EQ(MetricsService_Initialize(), 0);
  ASSERT_TRUE(RunUntil([] { return g_MetricsService->engine != nullptr; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "MetricsService_Start();"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsEngine: Failed to parse metrics/bad.json (err=-9)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsEngine: Failed to load metrics/broken.json"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "MetricsEngine: Loaded 1 definition(s)"));
  // Of the five entries in the folder only the stored metric was accepted.
  EXPECT_EQ(g_MetricsService->engine->definitions.count, 1);

  VirtualDevice* device = MetricsDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(g_MetricsService->engine->device, device);
  EXPECT_EQ(Text(device->document, "name"), "Metrics");
  EXPECT_EQ(Text(device->document, "model"), "metrics");
  // The callback hands over a JSON reference that the caller has to release.
  json_t* described = device->model->callbacks.get(device->model->userData);
  EXPECT_EQ(Text(described, "description"), "Auto-generated Metrics device");
  json_decref(described);

  VirtualPoint* live = MetricsPoint("metrics/Energy/live");
  VirtualPoint* trigger = MetricsPoint("metrics/Energy/trigger");
  ASSERT_NE(live, nullptr);
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(live->direction, 1u);
  EXPECT_EQ(live->value.type, ComValue_Type_DOUBLE);
  // The unit comes from the definition's "output" member and applies to the live point; the
  // trigger has none.
  EXPECT_STREQ(live->unit, "kWh");
  EXPECT_EQ(trigger->direction, 0u);
  EXPECT_EQ(trigger->value.type, ComValue_Type_BOOL);
  EXPECT_STREQ(trigger->unit, "");
  MetricsDefinition* metric = Loaded(kStored);
  ASSERT_NE(metric, nullptr);
  // The engine must have bound the same points that a lookup by name finds, not others of its own.
  EXPECT_EQ(metric->livePoint, live);
  EXPECT_EQ(metric->triggerPoint, trigger);

  // The task's passes computed the ended slot 10:00-10:15 into the output at its start, and the
  // live point shows the running slot.
  ASSERT_TRUE(RunUntil([&] { return metric->output != nullptr && metric->nextSlotStart == Local("2024-03-05 10:15:00"); }));
  ComValue value;
  ComValue_Clear(&value);
  // A result is filed under the start of its slot, so the value for 10:00 to 10:15 is read at
  // 10:00.
  uint64_t at = Local("2024-03-05 10:00:00");
  ASSERT_EQ(TimeSeries_GetValue(metric->output, &at, &value, 0), 0);
  // The meter stood at 100 at 10:00 and at 115 at 10:15.
  EXPECT_NEAR(ComValue_ToDouble(&value), 15.0, 1e-6);
  VirtualPoint_PeekValue(live, &value);
  // The running slot so far: 116 at 10:16 less 115 at 10:15.
  EXPECT_NEAR(ComValue_ToDouble(&value), 1.0, 1e-6);
}

TEST_F(MetricsServiceTest, AStopFreesTheEngineAndKeepsTheDeviceWhoseModelThenReachesNoEngine)
{
  std::string id;
  StartEnabled();
  id = Create(Metric("Heat"));
  VirtualPoint* live = MetricsPoint("metrics/Heat/live");
  // The pointer is kept to show later that the point itself survived, not merely one of the same
  // name.
  ASSERT_NE(live, nullptr);
  VirtualModel* model = VirtualManager_GetModel("metrics");
  ASSERT_NE(model, nullptr);

  Service* service = Registered();
  ASSERT_EQ(Service_Disable(service), 0);
  // Disabling does not stop the service on the spot; the engine goes away in a later pass.
  ASSERT_TRUE(RunUntil([] { return g_MetricsService->engine == nullptr; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "MetricsService_Stop();"));
  // The model stays registered without an engine: its callbacks do nothing, the device and the
  // points stay with the point manager.
  EXPECT_EQ(VirtualManager_GetModel("metrics"), model);
  // The model outlives the engine, so its context has to be cleared: a pointer left here would
  // lead the callbacks into freed memory.
  EXPECT_EQ(model->userData, nullptr);
  EXPECT_EQ(model->callbacks.get(model->userData), nullptr);
  EXPECT_EQ(model->callbacks.destroy(model->userData, "x"), 0);
  EXPECT_EQ(model->callbacks.create(model, model->userData, nullptr, MetricsDevice()), 0);
  EXPECT_EQ(MetricsPoint("metrics/Heat/live"), live);
  // The session still reaches the service, but without an engine a request is answered with -1.
  EXPECT_EQ(Ask("list")->Code(), -1);

  // A new start takes the model over and binds the points it finds by name.
  ASSERT_EQ(Service_Enable(service), 0);
  ASSERT_TRUE(RunUntil([] { return g_MetricsService->engine != nullptr; }));
  EXPECT_EQ(model->userData, g_MetricsService->engine);
  MetricsDefinition* metric = Loaded(id);
  // The definition came back from its file, under the id it was created with.
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->livePoint, live);
  // Still one live and one trigger point: the restart added no second pair.
  EXPECT_EQ(MetricsDevice()->points.count, 2);
}

TEST_F(MetricsServiceTest, DisposeLeavesNoCallbackThatReachesTheFreedRecord)
{
  StartEnabled();
  Create(Metric("Heat"));
  // From the dispose on this address may only be compared, not read, so each entry point has to
  // recognise a context that is no longer the current one.
  MetricsService* stale = g_MetricsService;
  // Fetched before the dispose, to see afterwards that the model no longer points at an engine.
  VirtualModel* model = VirtualManager_GetModel("metrics");

  MetricsService_Dispose();
  EXPECT_EQ(g_MetricsService, nullptr);
  EXPECT_EQ(Registered(), nullptr);
  EXPECT_EQ(model->userData, nullptr);
  // Whoever still holds the old context is turned away.
  EXPECT_EQ(MetricsService_Stop(stale), -1);
  EXPECT_EQ(MetricsService_Start(stale), -1);
  // Work answers a stale context with 1, where the other entry points answer -1.
  EXPECT_EQ(MetricsService_Work(stale, m_Now), 1);
  json_t* reply = nullptr;
  EXPECT_EQ(MetricsService_Received(stale, nullptr, nullptr, &reply, m_Now), -1);
  // A refused request leaves the caller's reply untouched, so there is nothing to release.
  EXPECT_EQ(reply, nullptr);
  // Passes after the dispose would call into any registration left behind.
  m_Stacks.Run(m_Now, 1500);
  // A second dispose finds no service and must do nothing.
  MetricsService_Dispose();

  // Brought up again it registers afresh and finds its stored metric and points.
  ASSERT_EQ(MetricsService_Initialize(), 0);
  ASSERT_TRUE(RunUntil([] { return g_MetricsService->engine != nullptr; }));
  // The dispose freed the record in memory, not the stored file, so the metric is loaded again.
  EXPECT_EQ(g_MetricsService->engine->definitions.count, 1);

  // The other order: the registry goes first (stopping the service), then the module.
  Services_DisposeGlobal();
  // The registry stops the service but does not free the module's record, which remains until its
  // own dispose.
  EXPECT_EQ(g_MetricsService->engine, nullptr);
  MetricsService_Dispose();
  EXPECT_EQ(g_MetricsService, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Requests through the session

TEST_F(MetricsServiceTest, CreateTakesTheInnerDefinitionOrTheRequestAndAlwaysANewIDAndStartTime)
{
  StartEnabled();
  // Twenty past ten lies in the quarter hour that starts at 10:15, the start time expected for
  // metrics created without one.
  m_Clock.SetWallMS(Local("2024-03-05 10:20:00"));
  // The definition brings an id of its own, which must be replaced: keeping it would let a request
  // overwrite a stored metric.
  std::string inner = Create("{\"definition\":" + Metric("Inner", "\"id\":\"" + std::string(kStored) + "\"") + "}");
  // The length of an id in its text form, hyphens included.
  ASSERT_EQ(inner.size(), 36u);
  EXPECT_NE(inner, kStored);
  // Without a "definition" member the request body is itself the definition, and its "method"
  // member is then stored along with it.
  std::string plain = Create(Metric("Plain", "\"method\":\"create\""));
  EXPECT_NE(plain, inner);

  json_error_t error;
  json_t* stored = json_load_file(PathOf("metrics/" + inner + ".json").c_str(), 0, &error);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Text(stored, "id"), inner);
  // What is stored is the inner object, without the wrapper it came in.
  EXPECT_EQ(json_object_get(stored, "definition"), nullptr);
  // No startTime given: the slot of the creation, so nothing before it is computed.
  EXPECT_EQ(Text(stored, "startTime"), "2024-03-05 10:15:00");
  json_decref(stored);
  stored = json_load_file(PathOf("metrics/" + plain + ".json").c_str(), 0, &error);
  EXPECT_EQ(Text(stored, "method"), "create");
  json_decref(stored);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "MetricsEngine: defaulted startTime for new metric 'Inner' to " +
                                              std::to_string(Local("2024-03-05 10:15:00"))));
  EXPECT_NE(MetricsPoint("metrics/Inner/live"), nullptr);
  EXPECT_NE(MetricsPoint("metrics/Plain/trigger"), nullptr);

  Answer* list = Ask("list");
  ASSERT_EQ(json_array_size(list->Data()), 2u);
  // The list follows the order of creation.
  EXPECT_EQ(Text(json_array_get(list->Data(), 0), "id"), inner);
  EXPECT_EQ(Text(json_array_get(list->Data(), 1), "name"), "Plain");

  // Refusals leave the list as it was.
  struct
  {
    const char* body;
    // The three refusals are a body that is not an object, a definition without sources and one
    // whose list of sources is empty.
    const char* error;
  } refusals[] = {
      {"[1]", "Missing request body"},
      {"{\"name\":\"x\",\"expression\":\"delta(e)\"}", "Failed to initialize metric"},
      {"{\"definition\":{\"sources\":[],\"expression\":\"delta(e)\"}}", "Failed to initialize metric"},
  };
  for (const auto& refusal : refusals)
    EXPECT_EQ(Error("create", refusal.body), refusal.error) << refusal.body;
  // Still the two metrics from above, so a refused create leaves no half-built record behind.
  EXPECT_EQ(g_MetricsService->engine->definitions.count, 2);
}

TEST_F(MetricsServiceTest, GetBoundsItsHistoryAndUnknownIDsMethodsAndBodiesAreAnswered)
{
  StartEnabled();
  std::string id = Create(Metric("Heat", "\"startTime\":\"2024-03-05 00:00\""));
  MetricsDefinition* metric = Loaded(id);
  ASSERT_NE(metric, nullptr);
  // The output series is made in a later pass, and the loop below writes straight into it.
  ASSERT_TRUE(RunUntil([&] { return metric->output != nullptr; }));
  // Stored slots since midnight, one every quarter hour.
  for (uint64_t t = Local("2024-03-05 00:00:00"); t < Local("2024-03-05 10:00:00"); t += 15 * kMinute)
  {
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_FLOAT;
    value.value.f32 = 1.0f;
    uint64_t at = t;
    // From midnight up to but not including 10:00 there are 10 hours of 4 slots, so 40 entries.
    ASSERT_GE(TimeSeries_SetValue(metric->output, &at, &value, 1), 0);
  }

  struct
  {
    const char* history;
    size_t want; // entries; (size_t)-1: no "history" member at all
  } cases[] = {{"", 40}, {",\"history\":3", 3}, {",\"history\":20000", 40}, {",\"history\":-5", (size_t)-1}};
  // Without a "history" member all 40 come back, as they do for 20000, which exceeds what is
  // stored; 3 cuts the list, and a negative number drops the member from the answer.
  for (const auto& c : cases)
  {
    Answer* answer = Ask("get", "{\"id\":\"" + id + "\"" + c.history + "}");
    EXPECT_EQ(answer->Code(), 0);
    EXPECT_EQ(Text(json_object_get(answer->Data(), "definition"), "id"), id);
    json_t* history = json_object_get(answer->Data(), "history");
    if (c.want == (size_t)-1)
      EXPECT_EQ(history, nullptr) << c.history;
    else
      EXPECT_EQ(json_array_size(history), c.want) << c.history;
  }

  // The same id in capitals has to be unknown, as ids are compared with regard to case.
  std::string upper = id;
  // The cast keeps toupper within the range of values it is defined for.
  for (char& ch : upper)
    ch = (char)toupper((unsigned char)ch);
  struct
  {
    const char* method;
    std::string body;
    const char* error;
  } errors[] = {
      {"get", "{}", "Missing 'id'"},
      {"get", "{\"id\":5}", "Missing 'id'"},
      {"get", "{\"id\":\"" + upper + "\"}", "Metric not found"},
      {"update", "{\"id\":\"" + upper + "\",\"name\":\"x\"}", "Metric not found"},
      {"update", "[]", "Missing request body"},
      {"update", "{\"id\":\"" + id + "\",\"expression\":\"\"}", "Failed to initialize updated metric"},
      {"delete", "{\"id\":\"" + std::string(kStored) + "\"}", "Metric not found"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(Error(e.method, e.body), e.error) << e.method << " " << e.body;
  // The refused update with an empty expression must leave the old record in place, so the earlier
  // pointer still holds and the text is unchanged.
  EXPECT_EQ(Text(metric->document, "expression"), "delta(e)");

  Answer* unknown = Ask("rename");
  // The request-level codes differ: -3 for a method that is not known, -2 for one that was not
  // given.
  EXPECT_EQ(unknown->Code(), -3);
  EXPECT_EQ(Text(unknown->Data(), "error"), "Unknown method");
  // Without a method value the request's own "method" member names it.
  Answer* missing = Ask("", "{}");
  EXPECT_EQ(missing->Code(), -2);
  EXPECT_EQ(Text(missing->Data(), "error"), "Missing 'method'");
  EXPECT_EQ(json_array_size(Ask("", "{\"method\":\"list\"}")->Data()), 1u);
}

TEST_F(MetricsServiceTest, UpdateReplacesTheRecordAndARenameMovesItsPoints)
{
  StartEnabled();
  std::string id = Create(Metric("Heat", "\"pollInterval\":30000"));
  VirtualPoint* live = MetricsPoint("metrics/Heat/live");

  // The same name: the record is new, its points are the old ones.
  Answer* same = Ask("update", "{\"id\":\"" + id + "\",\"method\":\"update\",\"enabled\":false}");
  EXPECT_EQ(Text(same->Data(), "message"), "Updated");
  MetricsDefinition* metric = Loaded(id);
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->enabled, 0);
  EXPECT_EQ(metric->pollInterval, 30000u);
  EXPECT_EQ(metric->livePoint, live);
  // The request's own "method" must not end up in the definition, although create with a plain
  // body does keep it.
  EXPECT_EQ(json_object_get(metric->document, "method"), nullptr);

  ASSERT_EQ(Text(Ask("update", "{\"id\":\"" + id + "\",\"name\":\"Warmth\"}")->Data(), "message"), "Updated");
  // The rename must also take away the points under the old name, or the device would collect
  // orphans.
  EXPECT_EQ(MetricsPoint("metrics/Heat/live"), nullptr);
  EXPECT_EQ(MetricsPoint("metrics/Heat/trigger"), nullptr);
  metric = Loaded(id);
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->livePoint, MetricsPoint("metrics/Warmth/live"));
  EXPECT_EQ(metric->triggerPoint, MetricsPoint("metrics/Warmth/trigger"));
  // Without this the two comparisons above would also hold if both sides were null.
  EXPECT_NE(metric->livePoint, nullptr);
  json_error_t error;
  // The file is named after the id, so a rename changes its contents and not its path.
  json_t* stored = json_load_file(PathOf("metrics/" + id + ".json").c_str(), 0, &error);
  EXPECT_EQ(Text(stored, "name"), "Warmth");
  json_decref(stored);
}

TEST_F(MetricsServiceTest, DeleteRemovesTheFileTheOutputSeriesAndThePoints)
{
  StartEnabled();
  std::string id = Create(Metric("Heat", "\"startTime\":\"2024-03-05 09:00\""));
  MetricsDefinition* metric = Loaded(id);
  ASSERT_TRUE(RunUntil([&] { return metric->output != nullptr; }));
  // Worked out before the delete, since the record holding the output id is gone afterwards.
  std::string series = PathOf(std::string("TS/") + metric->outputId.text + ".ts");
  // Forces the series onto the disk, so that its absence after the delete proves a removal and not
  // a file that was never written.
  g_MetricsService->engine->kind->ops.sync(metric);
  ASSERT_TRUE(std::filesystem::exists(series)) << series;

  Answer* deleted = Ask("delete", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(Text(deleted->Data(), "message"), "Deleted");
  EXPECT_FALSE(std::filesystem::exists(PathOf("metrics/" + id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(series));
  EXPECT_EQ(MetricsPoint("metrics/Heat/live"), nullptr);
  EXPECT_EQ(MetricsPoint("metrics/Heat/trigger"), nullptr);
  EXPECT_EQ(Error("get", "{\"id\":\"" + id + "\"}"), "Metric not found");
}

// Two metrics of one name bind the same two points; neither may take them from the other.
TEST_F(MetricsServiceTest, MetricsOfOneNameShareTheirPointsAndNeitherDestroysThemForTheOther)
{
  StartEnabled();
  // Three holders, so that one can be renamed and one deleted while a third still needs the shared
  // points.
  std::string first = Create(Metric("Same"));
  std::string second = Create(Metric("Same"));
  std::string third = Create(Metric("Same"));
  VirtualPoint* live = MetricsPoint("metrics/Same/live");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(Loaded(second)->livePoint, live);
  // One pair for three metrics, because points are bound by name.
  EXPECT_EQ(MetricsDevice()->points.count, 2);

  // Renaming one moves it to points of its own and leaves the shared ones.
  ASSERT_EQ(Text(Ask("update", "{\"id\":\"" + first + "\",\"name\":\"Other\"}")->Data(), "message"), "Updated");
  EXPECT_EQ(MetricsPoint("metrics/Same/live"), live);
  // The renamed metric must have let go of the shared point as well as left it alive.
  EXPECT_NE(Loaded(first)->livePoint, live);
  ASSERT_EQ(Text(Ask("delete", "{\"id\":\"" + second + "\"}")->Data(), "message"), "Deleted");
  // The third metric still holds the points, so deleting the second must not destroy them.
  EXPECT_EQ(MetricsPoint("metrics/Same/live"), live);
  EXPECT_EQ(Loaded(third)->livePoint, live);
  EXPECT_EQ(Loaded(third)->triggerPoint, MetricsPoint("metrics/Same/trigger"));
  // A few passes with the remaining holder at work, which would touch its points if they had been
  // freed.
  m_Stacks.Run(m_Now, 200);

  // The last holder takes them with it.
  ASSERT_EQ(Text(Ask("delete", "{\"id\":\"" + third + "\"}")->Data(), "message"), "Deleted");
  EXPECT_EQ(MetricsPoint("metrics/Same/live"), nullptr);
  EXPECT_EQ(MetricsDevice()->points.count, 2); // "Other"'s
}

} // namespace
