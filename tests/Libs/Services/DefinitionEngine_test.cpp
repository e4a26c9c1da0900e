// The definition engine with a kind of its own, shaped as the notifications use it: three points of
// three types per definition, a second folder, no sync and no output, over the real point manager in
// a temporary working directory. What the metrics service tests do not show: the table drives the
// points and texts, and definitions of one name share all their points until the last one goes.
#include "Libs/Services/DefinitionEngine.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/uuid.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <deque>
#include <filesystem>
#include <string>

using namespace pointstacks;

namespace
{

// One definition as the engine's callbacks see it. The document is a counted reference taken in
// ItemInitialize and returned in ItemDispose; the points are only pointers, which the engine sets
// and clears through ItemSlot, so ItemDispose does not touch them.
struct Item
{
  uuid id;
  std::string name;
  json_t* document;
  VirtualPoint* points[3];
  int works;
};

int32_t ItemInitialize(json_t* document, void** out)
{
  uuid id;
  const char* text = json_string_value(json_object_get(document, "id"));
  // A missing, non-string or malformed id is refused with -2 and leaves out unwritten. A missing
  // name is accepted and becomes an empty string.
  if (text == nullptr || uuid_Parse(&id, text) != 0)
    return -2;
  const char* name = json_string_value(json_object_get(document, "name"));
  *out = new Item{id, name != nullptr ? name : "", json_incref(document), {}, 0};
  return 0;
}
void ItemDispose(void** item)
{
  json_decref(((Item*)*item)->document);
  delete (Item*)*item;
  *item = nullptr;
}
int32_t ItemSave(void* item)
{
  // The path is relative to the working directory, and json_dump_file creates no folders, so notes
  // must exist before the first save.
  std::string path = std::string("notes/") + ((Item*)item)->id.text + ".json";
  return json_dump_file(((Item*)item)->document, path.c_str(), 0) == 0 ? 0 : -2;
}
void ItemWork(void* item, uint64_t)
{
  ((Item*)item)->works++;
}
const char* ItemID(void* item)
{
  return ((Item*)item)->id.text;
}
const char* ItemName(void* item)
{
  return ((Item*)item)->name.c_str();
}
json_t* ItemDocument(void* item)
{
  return ((Item*)item)->document;
}
void ItemPointName(void* item, int32_t index, char* buffer, int32_t size)
{
  static const char* suffix[] = {"trigger", "lastSent", "lastStatus"};
  // Built from the name and not the id: two definitions called Mail both yield notes/Mail/trigger
  // and so meet at the same points. The index order must match the rows in kKind.
  snprintf(buffer, (size_t)size, "notes/%s/%s", ((Item*)item)->name.c_str(), suffix[index]);
}
VirtualPoint** ItemSlot(void* item, int32_t index)
{
  // Hands out the address of the slot, which lets the engine both store a point and reset it to
  // null.
  return &((Item*)item)->points[index];
}
void ItemPublish(void*) {}
json_t* ItemSummary(void* item)
{
  return json_pack("{s:s}", "id", ItemID(item));
}
json_t* ItemDetails(void* item, json_t*)
{
  // The capital O takes a new reference; a lowercase o would give the item's own one away, and the
  // document would go with the reply.
  return json_pack("{s:O}", "definition", ((Item*)item)->document);
}

// Filled by position, so the order of the entries matters. Row i of the points table describes
// slot i of an Item: row 1, direction 1 and UI64, is lastSent. The null entries are callbacks this
// kind does not provide.
const DefinitionEngine_Kind kKind = {
    "NoteEngine", "notes", "notes/sent", "note(s)", "note", "Note", "notes", "Notes", "notes-device", "Notes",
    "Auto-generated Notes device", 191, 3,
    {{0, ComValue_Type_BOOL, "BOOL(0)", 0}, {1, ComValue_Type_UI64, "UI64(0)", 0}, {1, ComValue_Type_I32, "I32(0)", 0}},
    {ItemInitialize, ItemDispose, ItemSave, ItemWork, ItemID, ItemName, ItemDocument, ItemPointName, ItemSlot, nullptr,
     ItemPublish, ItemSummary, ItemDetails, nullptr, nullptr, nullptr},
};

class DefinitionEngineTest : public PointStacksTest
{
protected:
  void TearDown() override
  {
    // The engine goes first, while everything the base fixture set up still stands.
    DefinitionEngine_Dispose(m_Engine);
    PointStacksTest::TearDown();
  }

  json_t* Request(const char* method, const std::string& body)
  {
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
    message.method = Str(method);
    json_t* request = Parse(body);
    json_t* reply = nullptr;
    // Zero is expected for each request, even one for an unknown id: such an error travels in the
    // reply, not in the return code.
    EXPECT_EQ(DefinitionEngine_HandleMessage(m_Engine, &message, request, &reply), 0) << method;
    json_decref(request);
    ComMessage_Dispose(&message);
    m_Replies.emplace_back(reply);
    // The pointer is borrowed from m_Replies and stays valid until the fixture is destroyed.
    return reply;
  }

  std::string Create(const char* name)
  {
    // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    json_t* reply = Request("create", std::string("{\"name\":\"") + name + "\"}");
    const char* id = json_string_value(json_object_get(reply, "id"));
    return id != nullptr ? id : "";
  }

  VirtualPoint* Point(const std::string& name)
  {
    VirtualPoint* point = nullptr;
    return VirtualDevice_GetPoint(m_Engine->device, name.c_str(), &point) == 0 ? point : nullptr;
  }

  DefinitionEngine* m_Engine = nullptr;
  struct Owned
  {
    json_t* json;
    explicit Owned(json_t* j) : json(j) {}
    ~Owned() { json_decref(json); }
  };
  // A deque builds each entry in place and does not move the others as it grows. A vector would
  // copy Owned on growth, and each copy's destructor would release the same reference again.
  std::deque<Owned> m_Replies;
};

TEST_F(DefinitionEngineTest, TheKindsTableMakesItsFoldersDeviceAndEveryPointOfADefinition)
{
  ASSERT_EQ(DefinitionEngine_Initialize(&kKind, &m_Engine), 0);
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("notes/sent")));
  ASSERT_NE(m_Engine->device, nullptr);
  uuid id;
  // The id is a hash of the device key in kKind, so it comes out the same on each start.
  uuid_GenerateHash(&id, "notes-device");
  EXPECT_STREQ(m_Engine->device->id.text, id.text);
  EXPECT_EQ(json_string_value(json_object_get(m_Engine->device->document, "model")), std::string("notes"));

  std::string first = Create("Mail");
  Item* item = (Item*)DefinitionEngine_Find(m_Engine, first.c_str());
  ASSERT_NE(item, nullptr);
  struct
  {
    const char* name;
    uint32_t direction;
    uint8_t type;
  } points[] = {{"notes/Mail/trigger", 0, ComValue_Type_BOOL},
                {"notes/Mail/lastSent", 1, ComValue_Type_UI64},
                {"notes/Mail/lastStatus", 1, ComValue_Type_I32}};
  for (int i = 0; i < 3; i++)
  {
    VirtualPoint* point = Point(points[i].name);
    ASSERT_NE(point, nullptr) << points[i].name;
    // The slot must hold the very object the device finds by name, not a second point that looks
    // like it.
    EXPECT_EQ(item->points[i], point);
    EXPECT_EQ(point->direction, points[i].direction);
    EXPECT_EQ(point->value.type, points[i].type);
  }
  DefinitionEngine_Work(m_Engine, 1);
  EXPECT_EQ(item->works, 1);

  // One name, one set of points: the last holder takes them.
  std::string second = Create("Mail");
  EXPECT_EQ(((Item*)DefinitionEngine_Find(m_Engine, second.c_str()))->points[2], item->points[2]);
  EXPECT_EQ(json_string_value(json_object_get(Request("delete", "{\"id\":\"" + first + "\"}"), "message")),
            std::string("Deleted"));
  // The second Mail still holds the points after the first is deleted; only its own deletion
  // further down brings the device's count to 0.
  EXPECT_NE(Point("notes/Mail/lastStatus"), nullptr);
  EXPECT_EQ(json_string_value(json_object_get(Request("get", "{\"id\":\"" + first + "\"}"), "error")),
            std::string("Note not found"));
  Request("delete", "{\"id\":\"" + second + "\"}");
  EXPECT_EQ(Point("notes/Mail/lastStatus"), nullptr);
  EXPECT_EQ(m_Engine->device->points.count, 0);
}

TEST_F(DefinitionEngineTest, TheModelsCallbacksFindNoEngineOnceItIsDisposed)
{
  ASSERT_EQ(DefinitionEngine_Initialize(&kKind, &m_Engine), 0);
  Create("Mail");
  VirtualModel* model = VirtualManager_GetModel("notes");
  ASSERT_NE(model, nullptr);
  // Kept here because destroy clears the engine's pointer. The object itself outlives that
  // callback and is handed to create further down.
  VirtualDevice* device = m_Engine->device;
  json_t* described = model->callbacks.get(model->userData);
  EXPECT_EQ(json_string_value(json_object_get(described, "description")), std::string("Auto-generated Notes device"));
  json_decref(described);

  // The manager destroying the device: the bindings go with it and nothing is bound on a pass.
  EXPECT_EQ(model->callbacks.destroy(model->userData, device->id.text), 0);
  EXPECT_EQ(m_Engine->device, nullptr);
  Item* item = (Item*)LinkedList_GetFirst(&m_Engine->definitions);
  EXPECT_EQ(item->points[0], nullptr);
  DefinitionEngine_Work(m_Engine, 1);
  EXPECT_EQ(item->points[0], nullptr);
  // A new device binds the points it holds by name.
  EXPECT_EQ(model->callbacks.create(model, model->userData, nullptr, device), 0);
  EXPECT_EQ(item->points[0], Point("notes/Mail/trigger"));

  DefinitionEngine_Dispose(m_Engine);
  // TearDown disposes whatever m_Engine points to, so it must not see the engine that is already
  // gone.
  m_Engine = nullptr;
  // The registered model outlives its engine, and a null userData is how its callbacks notice: get
  // then returns null, and create reports 0 without an engine to bind to.
  EXPECT_EQ(model->userData, nullptr);
  EXPECT_EQ(model->callbacks.get(model->userData), nullptr);
  EXPECT_EQ(model->callbacks.create(model, model->userData, nullptr, device), 0);
  // A second engine takes the registered model over.
  ASSERT_EQ(DefinitionEngine_Initialize(&kKind, &m_Engine), 0);
  EXPECT_EQ(VirtualManager_GetModel("notes"), model);
  EXPECT_EQ(model->userData, m_Engine);
  // Nothing was created in this engine: Mail comes back from the file that ItemSave wrote, and its
  // points are bound again during initialization.
  EXPECT_EQ(m_Engine->definitions.count, 1);
  EXPECT_NE(((Item*)LinkedList_GetFirst(&m_Engine->definitions))->points[1], nullptr);
}

} // namespace
