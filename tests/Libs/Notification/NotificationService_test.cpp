// The notification service in a temporary working directory with the real registry and point
// manager: enabled through its configuration file it loads the folder "notifications", publishes
// each definition's trigger, lastSent and lastStatus points on the "notifications" device, sends
// on a trigger edge from its task, and answers the cloud's requests over an encrypted wCom session
// to the service's channel; a stop and a dispose leave nothing that reaches the engine.
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/Notification/NotificationSupport.h"
#include "tests/Libs/Services/DefinitionServiceFixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

using namespace definitionservice;
using namespace notificationsupport;

namespace
{

// Used in two ways: as the id of a file already in the folder, and as an id that a create request
// brings along and does not get to keep.
constexpr char kStored[] = "5c4b3a2d-1e0f-4b9a-8d7c-6f5e4d3c2b1a";
constexpr char kAnna[] = "aaaaaaaa-0000-4000-8000-000000000001";

// Builds the JSON text of a daily definition with one recipient. It has no id unless the caller
// passes one in extra, which holds raw members without a leading comma; the comma is added here,
// so an empty extra leaves valid JSON.
std::string Definition(const std::string& name, const std::string& extra = "")
{
  std::string text = "{\"name\":\"" + name + "\",\"interval\":\"daily\",\"title\":\"T\",\"recipients\":[\"" +
                     kAnna + "\"]";
  if (!extra.empty())
    text += "," + extra;
  return text + "}";
}

class NotificationServiceTest : public DefinitionServiceTest
{
protected:
  NotificationServiceTest() : DefinitionServiceTest(g_NotificationService_ID, "notifications-device") {}

  void SetUp() override
  {
    DefinitionServiceTest::SetUp();
    m_Recorder.Install();
  }

  // The service goes first, while the recorder is still installed, so that no engine is left to
  // send once the recorder is gone. A test may already have disposed of the service itself, so a
  // second dispose has to be harmless.
  void TearDown() override
  {
    NotificationService_Dispose();
    m_Recorder.Uninstall();
    DefinitionServiceTest::TearDown();
  }

  // Initialize only registers the service; the engine appears later, from the task, hence the
  // wait. The configuration has to be written before that, or the service is registered disabled.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void StartEnabled()
  {
    Configure(true);
    ASSERT_EQ(NotificationService_Initialize(), 0);
    ASSERT_TRUE(RunUntil([] { return g_NotificationService->engine != nullptr; }));
  }

  // Needs a running engine. The result is the engine's own definition, so callers do not dispose
  // of it, and they look it up again after an update.
  static NotificationDefinition* Loaded(const std::string& id)
  {
    return NotificationEngine_Find(g_NotificationService->engine, id.c_str());
  }

  // Reads what a point publishes. The trigger's incoming side is checked through the point's
  // received member instead.
  static ComValue Value(const VirtualPoint* point)
  {
    ComValue value;
    VirtualPoint_PeekValue(point, &value);
    return value;
  }

  Recorder m_Recorder;
};

TEST_F(NotificationServiceTest, EnabledItLoadsTheFolderPublishesThePointsAndSendsOnATriggerEdge)
{
  // Only one of these entries may count as loaded: the others are a subfolder, text that is not
  // JSON, a definition without an id and a file with another extension.
  std::filesystem::create_directories(PathOf("notifications/inner"));
  WriteFileText("notifications/broken.json", "{not json");
  WriteFileText("notifications/noid.json", "{\"name\":\"x\"}");
  WriteFileText("notifications/notes.txt", "{}");
  WriteFileText(std::string("notifications/") + kStored + ".json",
                Definition("Door", "\"id\":\"" + std::string(kStored) + "\""));

  // No configuration has been written yet. The second call returns 1 because the service already
  // exists.
  ASSERT_EQ(NotificationService_Initialize(), 0);
  EXPECT_EQ(NotificationService_Initialize(), 1);
  Service* service = Registered();
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->name, "Notification");
  EXPECT_STREQ(service->icon, "0000000");
  m_Stacks.Run(m_Now, 1500);
  EXPECT_EQ(g_NotificationService->engine, nullptr); // registered disabled
  // Without this dispose the Initialize in StartEnabled would return 1 instead of 0 and its
  // assertion would fail.
  NotificationService_Dispose();

  StartEnabled();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "NotificationService_Start();"));
  // The two bad files fail at different stages: noid.json is valid JSON and is refused by the
  // definition with -2 for the missing id, while broken.json never gets as far as a definition.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "NotificationEngine: Failed to parse notifications/noid.json (err=-2)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "NotificationEngine: Failed to load notifications/broken.json"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "NotificationEngine: Loaded 1 notification(s)"));
  VirtualDevice* device = EngineDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TextOf(device->document, "name"), "Notifications");
  EXPECT_EQ(TextOf(device->document, "model"), "notifications");
  // The get callback hands over a reference of its own, which is released below; the device's
  // document is only borrowed.
  json_t* described = device->model->callbacks.get(device->model->userData);
  EXPECT_EQ(TextOf(described, "description"), "Auto-generated Notifications device");
  json_decref(described);

  // Direction 0 is the point that is written from outside, 1 the points the service publishes. The
  // definition's name is part of each point's name.
  struct
  {
    const char* name;
    uint32_t direction;
    uint8_t type;
  } points[] = {
    {"notifications/Door/trigger", 0, ComValue_Type_BOOL},
    {"notifications/Door/lastSent", 1, ComValue_Type_UI64},
    {"notifications/Door/lastStatus", 1, ComValue_Type_I32},
  };
  for (const auto& p : points)
  {
    VirtualPoint* point = EnginePoint(p.name);
    ASSERT_NE(point, nullptr) << p.name;
    EXPECT_EQ(point->direction, p.direction) << p.name;
    EXPECT_EQ(point->value.type, p.type) << p.name;
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Bound notification 'Door' to point 'notifications/Door/lastStatus'"));
  NotificationDefinition* door = Loaded(kStored);
  ASSERT_NE(door, nullptr);
  // The definition and the device share one point object, so a value received on either pointer is
  // what the engine sees.
  EXPECT_EQ(door->triggerPoint, EnginePoint("notifications/Door/trigger"));

  // The cloud sets the trigger: the task sends at once and sets it back; the status points follow.
  m_Stacks.Run(m_Now, 200);
  ComValue on;
  ComValue_Clear(&on);
  on.type = ComValue_Type_BOOL;
  on.value.boolean = 1;
  ComValue_GetSize(&on);
  ASSERT_EQ(VirtualPoint_ReceivedValue(door->triggerPoint, &on), 0);
  ASSERT_TRUE(RunUntil([&] { return m_Recorder.sent.size() == 1; }));
  EXPECT_EQ(m_Recorder.sent[0].recipient, kAnna);
  EXPECT_EQ(m_Recorder.sent[0].title, "T");
  // The reset happens in place on the received value, so a later true is a new edge.
  EXPECT_FALSE(ComValue_ToBool(&door->triggerPoint->received));
  // An exact comparison: the wall clock must still show the time of the sending, so nothing that
  // moves it may be put in between.
  EXPECT_EQ(Value(EnginePoint("notifications/Door/lastSent")).value.u64, m_Clock.WallMS());
  EXPECT_EQ(Value(EnginePoint("notifications/Door/lastStatus")).value.s32, 0);

  Answer* list = Ask("list");
  ASSERT_EQ(json_array_size(list->Data()), 1u);
  json_t* summary = json_array_get(list->Data(), 0);
  EXPECT_EQ(TextOf(summary, "id"), kStored);
  EXPECT_EQ(TextOf(summary, "interval"), "daily");
  // In the summary, recipients is the number of recipients and not the array from the document.
  EXPECT_EQ(json_integer_value(json_object_get(summary, "recipients")), 1);
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(summary, "lastSent")), door->lastSent);

  // Stopped, the model stays without an engine; the session answers nothing.
  VirtualModel* model = VirtualManager_GetModel("notifications");
  // Disabling only asks for the stop; the task carries it out, so the engine has to be waited for.
  ASSERT_EQ(Service_Disable(Registered()), 0);
  ASSERT_TRUE(RunUntil([] { return g_NotificationService->engine == nullptr; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "NotificationService_Stop();"));
  // The model outlives the engine, so its user data must be cleared, or its callbacks would be
  // left with a pointer to an engine that is gone.
  EXPECT_EQ(model->userData, nullptr);
  EXPECT_EQ(Ask("list")->Code(), -1);
  // The pointer is kept from before the dispose to show that Start and Stop refuse a service that
  // is no longer the current one.
  NotificationService* stale = g_NotificationService;
  NotificationService_Dispose();
  EXPECT_EQ(NotificationService_Start(stale), -1);
  EXPECT_EQ(NotificationService_Stop(stale), -1);
  EXPECT_EQ(Registered(), nullptr);
}

TEST_F(NotificationServiceTest, CreateGetUpdateAndDeleteThroughTheSession)
{
  StartEnabled();
  // The body wraps the definition and carries a second name beside it. The wrapped one is stored,
  // so the name is Heat and not outer, and the id it brought is replaced by a new one.
  std::string inner = Create("{\"definition\":" + Definition("Heat", "\"id\":\"" + std::string(kStored) + "\"") +
                             ",\"name\":\"outer\"}");
  // A UUID as text is 32 hex digits and 4 hyphens, 36 characters.
  ASSERT_EQ(inner.size(), 36u);
  EXPECT_NE(inner, kStored);
  json_t* saved = json_load_file(PathOf("notifications/" + inner + ".json").c_str(), 0, nullptr);
  EXPECT_EQ(TextOf(saved, "id"), inner);
  EXPECT_EQ(TextOf(saved, "name"), "Heat");
  json_decref(saved);
  EXPECT_NE(ReadFileText("notifications/" + inner + ".json").find("\n\t\t\"name\""), std::string::npos);
  // The same request without the wrapper: the body itself is taken as the definition.
  std::string plain = Create(Definition("Plain"));
  EXPECT_EQ(TextOf(Loaded(plain)->document, "name"), "Plain");

  // The reply holds the document under "definition" and the running state, such as lastStatus,
  // beside it.
  Answer* got = Ask("get", "{\"id\":\"" + inner + "\"}");
  EXPECT_EQ(TextOf(json_object_get(got->Data(), "definition"), "title"), "T");
  EXPECT_EQ(json_integer_value(json_object_get(got->Data(), "lastStatus")), 0);

  // Sent once, then renamed: the new points replace the old ones and start from 0.
  ASSERT_EQ(NotificationDefinition_Send(Loaded(inner)), 0);
  // A value other than 0 here is what gives the zeros after the rename their meaning: they show a
  // reset, not a definition that never sent.
  EXPECT_NE(Value(EnginePoint("notifications/Heat/lastSent")).value.u64, 0u);
  ASSERT_EQ(TextOf(Ask("update", "{\"id\":\"" + inner + "\",\"name\":\"Warmth\",\"title\":\"New\"}")->Data(), "message"),
            "Updated");
  EXPECT_EQ(EnginePoint("notifications/Heat/trigger"), nullptr);
  EXPECT_EQ(EnginePoint("notifications/Heat/lastSent"), nullptr);
  EXPECT_EQ(EnginePoint("notifications/Heat/lastStatus"), nullptr);
  // The id survives the update but the state does not, so the definition is fetched anew and its
  // pointers are compared with the points under the new name.
  NotificationDefinition* renamed = Loaded(inner);
  ASSERT_NE(renamed, nullptr);
  EXPECT_STREQ(renamed->title, "New");
  EXPECT_EQ(renamed->lastSent, 0u);
  EXPECT_EQ(renamed->lastSentPoint, EnginePoint("notifications/Warmth/lastSent"));
  EXPECT_EQ(Value(renamed->lastSentPoint).value.u64, 0u);
  EXPECT_EQ(renamed->triggerPoint, EnginePoint("notifications/Warmth/trigger"));

  // Ids are matched with their case, so the same id in capitals is not found. The cast keeps
  // toupper defined for chars that are negative.
  std::string upper = inner;
  for (char& c : upper)
    c = (char)toupper((unsigned char)c);
  // Each refusal has its own message. The last case uses the id that the create request above
  // brought along, which shows that it was not kept as an alias.
  ExpectErrors({
    {"get", "{}", "Missing 'id'"},
    {"get", "{\"id\":\"" + upper + "\"}", "Notification not found"},
    {"create", "[1]", "Missing request body"},
    {"create", "{\"interval\":\"hourly\"}", "Failed to initialize notification"},
    {"update", "{\"id\":\"" + inner + "\",\"interval\":0}", "Failed to initialize updated notification"},
    {"delete", "{\"id\":\"" + std::string(kStored) + "\"}", "Notification not found"},
  });
  // Warmth and Plain: the refused create added nothing, and the refused update did not cost the
  // definition it was aimed at.
  EXPECT_EQ(g_NotificationService->engine->definitions.count, 2);

  // delete takes the file and the three points.
  EXPECT_EQ(TextOf(Ask("", "{\"method\":\"delete\",\"id\":\"" + inner + "\"}")->Data(), "message"), "Deleted");
  EXPECT_FALSE(std::filesystem::exists(PathOf("notifications/" + inner + ".json")));
  EXPECT_EQ(EnginePoint("notifications/Warmth/trigger"), nullptr);
  EXPECT_EQ(EnginePoint("notifications/Warmth/lastSent"), nullptr);
  EXPECT_EQ(EnginePoint("notifications/Warmth/lastStatus"), nullptr);
  EXPECT_EQ(Error("get", "{\"id\":\"" + inner + "\"}"), "Notification not found");
  // The other definition is still loaded, so the delete took only the one whose id was given.
  EXPECT_NE(Loaded(plain), nullptr);
}

} // namespace
