// The definition engine and its service: loading the folder, the pass, the points on the engine's
// device, the five request methods and the registered service around them.
#include "Libs/Services/DefinitionEngine.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

#include <cstring>
#include <string>

/* ------------------------------------------------------------ helpers */

static json_t* _DefinitionEngine_Error(const char* text)
{
  return json_pack("{s:b,s:s}", "ok", 0, "error", text);
}

static json_t* _DefinitionEngine_Message(const char* text)
{
  return json_pack("{s:b,s:s}", "ok", 1, "message", text);
}

// Fills one %s and cuts the result at 127 characters plus the terminator. Returning a std::string
// matters: callers pass its c_str() on within the same full expression, and the temporary lives
// until that expression ends, by which time json_pack has copied the text.
static std::string _DefinitionEngine_Text(const char* format, const char* word)
{
  char text[128];
  snprintf(text, sizeof text, format, word);
  return text;
}

// For log lines only: a null name must not reach a %s, so a placeholder stands in for it.
static const char* _DefinitionEngine_NameOr(const DefinitionEngine* engine, void* definition)
{
  const char* name = engine->kind->ops.name(definition);
  return name != nullptr ? name : "(unnamed)";
}

// The points of every definition are forgotten, not destroyed: the device that holds them is going
// or has just been made.
static void _DefinitionEngine_DropBindings(DefinitionEngine* engine)
{
  // Only the slots inside the definitions' records are cleared; no point is read, so this also
  // works when the points behind the slots no longer exist.
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
    for (int32_t i = 0; i < engine->kind->pointCount; i++)
      *engine->kind->ops.pointSlot(node->value, i) = nullptr;
}

// A kind with pointCount 0 counts as bound, so the pass does not call EnsurePoint for it, and thus
// does not publish it again, on every cycle.
static bool _DefinitionEngine_AllBound(const DefinitionEngine* engine, void* definition)
{
  for (int32_t i = 0; i < engine->kind->pointCount; i++)
    if (*engine->kind->ops.pointSlot(definition, i) == nullptr)
      return false;
  return true;
}

// Whether a definition other than the given one has the point bound.
static bool _DefinitionEngine_HeldByOther(const DefinitionEngine* engine, void* definition, const VirtualPoint* point)
{
  // Compares point addresses, not names, so a definition of the same name that has not been bound
  // yet does not count as a holder.
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
  {
    if (node->value == definition)
      continue;
    for (int32_t i = 0; i < engine->kind->pointCount; i++)
      if (*engine->kind->ops.pointSlot(node->value, i) == point)
        return true;
  }
  return false;
}

/* ------------------------------------------------------------ construction */

static void _DefinitionEngine_LoadFile(DefinitionEngine* engine, const FolderItem& item)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  // This folder-relative path serves the log lines; the file itself is opened through item.path.
  std::string path = std::string(kind->folder) + "/" + item.name;
  json_error_t error;
  json_t* document = jansson_loadFile(item.path, 0, &error);
  if (document == nullptr)
  {
    VLOG_ERR(kind->tag, "%s: Failed to load %s — %s", kind->tag, path.c_str(), error.text);
    return;
  }
  void* definition = nullptr;
  int32_t rc = kind->ops.initialize(document, &definition);
  // The record holds its own reference to the document, so this one is given back whether or not
  // initialize succeeded.
  json_decref(document);
  if (rc != 0)
  {
    VLOG_ERR(kind->tag, "%s: Failed to parse %s (err=%i)", kind->tag, path.c_str(), rc);
    return;
  }
  // The list takes ownership of the record. When it cannot, the record has no other owner and is
  // disposed here.
  if (LinkedList_AddLast(&engine->definitions, definition) != 0)
    kind->ops.dispose(&definition);
}

static void _DefinitionEngine_Load(DefinitionEngine* engine)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  // Folder_Open is reached only when both buffers exist. A failure here leaves the list empty and
  // the engine still starts, logging "Loaded 0" below.
  if (iterator == nullptr || item == nullptr || Folder_Open(iterator, kind->folder) != 0)
    VLOG_ERR(kind->tag, "%s: Failed to open folder '%s'", kind->tag, kind->folder);
  else
  {
    // The step to the next entry sits in the loop header, so the continue statements below still
    // advance; in the body, a skipped entry would be read again forever.
    for (; Folder_HasNext(iterator); Folder_Next(iterator))
    {
      if (Folder_ReadItem(iterator, item) != 0 || item->isDirectory)
        continue;
      // Only the text after the last dot counts, and case matters: "a.b.json" is loaded, while
      // "a.json.tmp", "a.JSON" and "readme" are passed over.
      const char* dot = strrchr(item->name, '.');
      if (dot == nullptr || strcmp(dot + 1, "json") != 0)
        continue;
      _DefinitionEngine_LoadFile(engine, *item);
    }
    Folder_Close(iterator);
  }
  WAllocator_Free(iterator);
  WAllocator_Free(item);
  VLOG_INF(kind->tag, "%s: Loaded %i %s", kind->tag, (int)engine->definitions.count, kind->loadedNoun);
}

// Attaches the engine to its model, then finds or makes the device. Every failure simply returns
// with engine->device still null, which the caller tests; the definitions are worked without
// points in that case.
static void _DefinitionEngine_SetUpDevice(DefinitionEngine* engine)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  if (g_VirtualManager == nullptr)
    return;
  VirtualModel* model = VirtualManager_GetModel(kind->modelName);
  // A model left registered by an earlier start had its user data cleared when that engine was
  // disposed; pointing it at the new engine brings its callbacks back to life.
  if (model != nullptr)
    model->userData = engine;
  else
  {
    model = VirtualManager_RegisterModel(engine, "device", kind->modelName, kind->modelDisplayName);
    if (model == nullptr)
    {
      VLOG_ERR(kind->tag, "%s: VirtualManager_RegisterModel failed", kind->tag);
      return;
    }
  }
  // The engine makes its one device itself: a delayed load of the device file would only find it
  // made already.
  model->serviceOwned = 1;
  // The callbacks and the user data must be in place before VirtualManager_CreateDevice below,
  // because making the device calls the create callback, which needs the engine to bind the
  // points.
  model->callbacks.create = DefinitionEngine_ModelCreate;
  model->callbacks.get = DefinitionEngine_ModelGet;
  model->callbacks.destroy = DefinitionEngine_ModelDestroy;
  engine->model = model;

  uuid id;
  // The id is derived from the kind's fixed seed rather than generated at random, so that the
  // lookup below can find the device made by an earlier start.
  uuid_GenerateHash(&id, kind->deviceSeed);
  VirtualDevice* device = nullptr;
  // A stop leaves the device in the manager, so a restart usually ends here. The create callback
  // does not run on this path; DefinitionEngine_Initialize binds the points afterwards.
  if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device != nullptr)
  {
    engine->device = device;
    return;
  }
  json_t* document = json_pack("{s:s,s:s,s:s,s:{},s:{}}", "id", id.text, "name", kind->deviceName, "model",
                               kind->modelName, "data", "values");
  if (document == nullptr)
  {
    VLOG_ERR(kind->tag, "%s: Failed to build device JSON", kind->tag);
    return;
  }
  int32_t rc = VirtualManager_CreateDevice(kind->modelName, document, &device);
  json_decref(document);
  // A positive code is not taken as a failure as long as a device came back.
  if (rc < 0 || device == nullptr)
  {
    VLOG_ERR(kind->tag, "%s: VirtualManager_CreateDevice failed (%i)", kind->tag, rc);
    return;
  }
  // The create callback has bound it already when the device was new.
  engine->device = device;
  VLOG_INF(kind->tag, "%s: VirtualDevice ready (id=%s)", kind->tag, device->id.text);
}

// Builds the engine in a fixed order: folder, definitions, device, points. The definitions are
// loaded before the device is made because the model's create callback walks the list to bind
// them. The kind table is kept by pointer and must outlive the engine; *out is written only on
// success.
int32_t DefinitionEngine_Initialize(const DefinitionEngine_Kind* kind, DefinitionEngine** out)
{
  if (out == nullptr || kind == nullptr)
    return -1;
  DefinitionEngine* engine = (DefinitionEngine*)WAllocator_Calloc(sizeof(DefinitionEngine));
  if (engine == nullptr)
    return -2;
  engine->kind = kind;
  LinkedList_Initialize(&engine->definitions);
  if (Folder_Create(kind->folder) < 0)
  {
    VLOG_ERR(kind->tag, "%s: Failed to create folder '%s'", kind->tag, kind->folder);
    // Nothing has been loaded and the model does not know the engine yet, so freeing the record
    // alone is enough.
    WAllocator_Free(engine);
    return -3;
  }
  if (kind->extraFolder != nullptr && Folder_Create(kind->extraFolder) < 0)
    VLOG_ERR(kind->tag, "%s: Failed to create folder '%s'", kind->tag, kind->extraFolder);
  _DefinitionEngine_Load(engine);
  _DefinitionEngine_SetUpDevice(engine);
  // A missing device does not fail the start. If the create callback had already bound the
  // definitions, the loop below finds their slots filled and just publishes them once more.
  if (engine->device == nullptr)
    VLOG_ERR(kind->tag, "%s: Warning — failed to set up VirtualDevice", kind->tag);
  else
    for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
      DefinitionEngine_EnsurePoint(engine, node->value);
  *out = engine;
  return 0;
}

void DefinitionEngine_Dispose(DefinitionEngine* engine)
{
  if (engine == nullptr)
    return;
  // Syncing comes first, while the definitions are still whole and hold their points.
  DefinitionEngine_SyncAll(engine);
  while (engine->definitions.count > 0)
  {
    // RemovePoint is deliberately not part of this teardown: it would destroy the points on the
    // device, whereas points left there are bound again by name on the next start.
    void* definition = LinkedList_RemoveFirst(&engine->definitions);
    engine->kind->ops.dispose(&definition);
  }
  LinkedList_Dispose(&engine->definitions);
  // The model stays registered for the next start; until then its callbacks must find no engine.
  // A manager that is gone took the model with it.
  VirtualModel* model = VirtualManager_GetModel(engine->kind->modelName);
  // The model is fetched anew and compared before it is written to, since engine->model may point
  // to one that is gone. The user data test keeps another engine's attachment intact.
  if (model != nullptr && model == engine->model && model->userData == engine)
    model->userData = nullptr;
  WAllocator_Free(engine);
}

/* ------------------------------------------------------------ the pass */

void DefinitionEngine_Work(DefinitionEngine* engine, uint64_t now)
{
  if (engine == nullptr)
    return;
  // The next node is read after the definition has been worked, so a kind's work operation must
  // not take its own definition out of this list.
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
  {
    // A binding that failed earlier is tried again here on each pass, so callers of EnsurePoint
    // may ignore its result. The definition is worked below even when some slots are still null,
    // and its operation must cope with that.
    if (engine->device != nullptr && !_DefinitionEngine_AllBound(engine, node->value))
      DefinitionEngine_EnsurePoint(engine, node->value);
    engine->kind->ops.work(node->value, now);
  }
}

void DefinitionEngine_SyncAll(DefinitionEngine* engine)
{
  if (engine == nullptr || engine->kind->ops.sync == nullptr)
    return;
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
    engine->kind->ops.sync(node->value);
}

/* ------------------------------------------------------------ points */

int32_t DefinitionEngine_EnsurePoint(DefinitionEngine* engine, void* definition)
{
  // Works in two rounds: all names are gathered first, then each empty slot is filled by finding
  // the point on the device or creating it. An empty name thus ends the call before any point has
  // been made. Filled slots are left alone, which makes repeated calls harmless to existing
  // bindings.
  if (engine == nullptr || definition == nullptr)
    return -1;
  if (engine->device == nullptr)
    return -2;
  const DefinitionEngine_Kind* kind = engine->kind;
  char names[DEFINITIONENGINE_POINTS_MAX][256];
  // The size includes the terminator and is capped by the buffer: a pointNameMax of 64 gives 65,
  // while 300 gives 256.
  int32_t size = kind->pointNameMax + 1 < (int32_t)sizeof names[0] ? kind->pointNameMax + 1 : (int32_t)sizeof names[0];
  for (int32_t i = 0; i < kind->pointCount; i++)
  {
    // Cleared beforehand so that an operation which writes nothing reads as "no name" rather than
    // as leftover stack bytes.
    names[i][0] = '\0';
    kind->ops.pointName(definition, i, names[i], size);
    if (names[i][0] == '\0')
      return -3;
  }
  for (int32_t i = 0; i < kind->pointCount; i++)
  {
    VirtualPoint** slot = kind->ops.pointSlot(definition, i);
    if (*slot != nullptr)
      continue;
    VirtualPoint* point = nullptr;
    // An existing point is taken over with the value it has; the shape's initial value applies
    // only to points created below.
    if (VirtualDevice_GetPoint(engine->device, names[i], &point) == 0 && point != nullptr)
    {
      *slot = point;
      continue;
    }
    const DefinitionEngine_PointShape& shape = kind->points[i];
    // Null stands for no unit, whether the shape does not ask for one, the kind has no unit
    // operation or the definition returns none; it becomes an empty string below.
    const char* unit = shape.definitionUnit && kind->ops.unit != nullptr ? kind->ops.unit(definition) : nullptr;
    json_t* json = json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", names[i], "direction", (int)shape.direction, "type",
                             (int)shape.type, "value", shape.value, "unit", unit != nullptr ? unit : "");
    int32_t rc = json != nullptr ? VirtualDevice_CreatePoint(engine->device, json, &point) : -1;
    if (rc != 0 || point == nullptr)
    {
      VLOG_ERR(kind->tag, "Failed to create point '%s' (%i)", names[i], rc);
      // Index 0 gives -4 and index 2 gives -6. Points bound before the failing one keep their
      // slots, so the next call resumes at the gap; publish is not reached until all are bound.
      return -4 - i;
    }
    VLOG_INF(kind->tag, "Bound %s '%s' to point '%s'", kind->noun, _DefinitionEngine_NameOr(engine, definition),
             names[i]);
    *slot = point;
  }
  kind->ops.publish(definition);
  return 0;
}

void DefinitionEngine_RemovePoint(DefinitionEngine* engine, void* definition)
{
  if (engine == nullptr || definition == nullptr)
    return;
  // With two definitions sharing a point, removing the first only clears its slot; removing the
  // second finds no other holder and destroys the point. Without a device the slots are merely
  // cleared.
  for (int32_t i = 0; i < engine->kind->pointCount; i++)
  {
    VirtualPoint** slot = engine->kind->ops.pointSlot(definition, i);
    VirtualPoint* point = *slot;
    *slot = nullptr;
    // Definitions of one name bind the same points: those still held by another must stay, or it
    // keeps writing to a freed point.
    if (point != nullptr && engine->device != nullptr && !_DefinitionEngine_HeldByOther(engine, definition, point))
      VirtualDevice_DestroyPoint(engine->device, &point);
  }
}

void* DefinitionEngine_Find(DefinitionEngine* engine, const char* idText)
{
  if (engine == nullptr || idText == nullptr)
    return nullptr;
  // The match is case-sensitive, so an id sent in upper case does not find a definition whose text
  // is lower case.
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
    if (strcmp(engine->kind->ops.idText(node->value), idText) == 0)
      return node->value;
  return nullptr;
}

/* ------------------------------------------------------------ the model */

int32_t DefinitionEngine_ModelCreate(VirtualModel*, void* userData, json_t*, VirtualDevice* device)
{
  if (device == nullptr)
    return -1;
  // While the service is stopped the device is only kept; the next start binds its points again.
  DefinitionEngine* engine = (DefinitionEngine*)userData;
  if (engine == nullptr)
    return 0;
  // The order counts: EnsurePoint refuses to work without a device, and it skips filled slots, so
  // old bindings must be dropped first or they would keep pointing at another device's points.
  engine->device = device;
  _DefinitionEngine_DropBindings(engine);
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
    DefinitionEngine_EnsurePoint(engine, node->value);
  // Points that could not be bound do not fail the device; the pass tries them again.
  return 0;
}

json_t* DefinitionEngine_ModelGet(void* userData)
{
  DefinitionEngine* engine = (DefinitionEngine*)userData;
  if (engine == nullptr)
    return nullptr;
  return json_pack("{s:s}", "description", engine->kind->description);
}

int32_t DefinitionEngine_ModelDestroy(void* userData, const char*)
{
  DefinitionEngine* engine = (DefinitionEngine*)userData;
  if (engine == nullptr)
    return 0;
  // The slots are emptied before the device goes, so later passes do not write to its points. With
  // device null the pass stops binding until the create callback brings a new one.
  _DefinitionEngine_DropBindings(engine);
  engine->device = nullptr;
  return 0;
}

/* ------------------------------------------------------------ requests */

static const char* _DefinitionEngine_Method(ComMessage* message, json_t* request)
{
  // The message's own method wins over a "method" in the body; one that is empty or not a string
  // falls through to the body. A null request is fine here, as jansson's getters answer null for
  // null.
  if (message->method.type == ComValue_Type_STRING && message->method.value.text[0] != '\0')
    return message->method.value.text;
  const char* method = json_string_value(json_object_get(request, "method"));
  return method != nullptr && method[0] != '\0' ? method : nullptr;
}

// The requested definition, or null with the error reply made.
static void* _DefinitionEngine_Requested(DefinitionEngine* engine, json_t* request, json_t** reply, const char** id)
{
  *id = json_string_value(json_object_get(request, "id"));
  // The text is borrowed from the request, not from the definition, so callers may still use it
  // after the definition has been disposed, as long as the request lives.
  if (*id == nullptr)
  {
    *reply = _DefinitionEngine_Error("Missing 'id'");
    return nullptr;
  }
  void* definition = DefinitionEngine_Find(engine, *id);
  if (definition == nullptr)
    *reply = _DefinitionEngine_Error(_DefinitionEngine_Text("%s not found", engine->kind->title).c_str());
  return definition;
}

// Answers with a bare array, without the "ok" wrapper of the other replies; it is empty when
// nothing is loaded. A definition whose summary is null is left out.
static json_t* _DefinitionEngine_List(DefinitionEngine* engine)
{
  json_t* list = json_array();
  for (LinkedListNode* node = engine->definitions.first; node != nullptr; node = node->next)
  {
    json_t* summary = engine->kind->ops.summary(node->value);
    // json_array_append_new takes over the reference, so the summary is not released here.
    if (summary != nullptr)
      json_array_append_new(list, summary);
  }
  return list;
}

static json_t* _DefinitionEngine_Create(DefinitionEngine* engine, json_t* request)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  json_t* inner = json_object_get(request, "definition");
  // The fields may sit under "definition" or directly in the request. The deep copy keeps the id
  // set below out of the caller's document.
  json_t* copy = json_deep_copy(json_is_object(inner) ? inner : request);
  if (copy == nullptr)
    return _DefinitionEngine_Error("Failed to copy definition");
  uuid id;
  uuid_Generate(&id);
  // Set after copying, so an id sent by the client is replaced by the generated one.
  json_object_set_new(copy, "id", json_string(id.text));
  void* definition = nullptr;
  int32_t rc = kind->ops.initialize(copy, &definition);
  json_decref(copy);
  if (rc != 0)
  {
    VLOG_ERR(kind->tag, "Failed to initialize %s (err=%i)", kind->noun, rc);
    return _DefinitionEngine_Error(_DefinitionEngine_Text("Failed to initialize %s", kind->noun).c_str());
  }
  // Runs before the save so that what it changes in the record can still reach the file.
  if (kind->ops.created != nullptr)
    kind->ops.created(definition);
  // The file is written first; a definition that cannot be saved does not enter the list and is
  // disposed.
  if (kind->ops.save(definition) != 0 || LinkedList_AddLast(&engine->definitions, definition) != 0)
  {
    kind->ops.dispose(&definition);
    return _DefinitionEngine_Error(_DefinitionEngine_Text("Failed to save %s file", kind->noun).c_str());
  }
  DefinitionEngine_EnsurePoint(engine, definition);
  return json_pack("{s:b,s:s}", "ok", 1, "id", id.text);
}

static bool _DefinitionEngine_SameName(const char* a, const char* b)
{
  // Two missing names count as equal, a missing and a present one as different.
  if (a == nullptr || b == nullptr)
    return a == b;
  return strcmp(a, b) == 0;
}

// Builds a complete replacement from the old document plus the request's fields and swaps it in
// only after it has been parsed and saved. Up to that point each failure leaves the old definition
// in the list, still working.
static json_t* _DefinitionEngine_Update(DefinitionEngine* engine, json_t* request)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  const char* id = nullptr;
  json_t* reply = nullptr;
  void* old = _DefinitionEngine_Requested(engine, request, &reply, &id);
  if (old == nullptr)
    return reply;
  json_t* current = kind->ops.document(old);
  // The document is borrowed from the old record, so it is copied before merging; otherwise a
  // rejected update would already have altered the live definition.
  json_t* copy = current != nullptr ? json_deep_copy(current) : json_object();
  if (copy == nullptr)
    return _DefinitionEngine_Error("Failed to copy old definition");
  const char* key;
  json_t* value;
  json_object_foreach(request, key, value)
  {
    // These two keys address the request and are not part of the definition.
    if (strcmp(key, "id") == 0 || strcmp(key, "method") == 0)
      continue;
    // The merge is one level deep. With "limits" {"low":1,"high":9} stored and
    // {"limits":{"low":2}} requested, the result is {"low":2}: "high" is gone. Keys the request
    // does not mention keep their old values.
    json_object_set_new(copy, key, json_deep_copy(value));
  }
  // The id is put back even if the old record had no document to copy, so the replacement keeps
  // the identity it was asked for by.
  json_object_set_new(copy, "id", json_string(id));
  void* updated = nullptr;
  int32_t rc = kind->ops.initialize(copy, &updated);
  json_decref(copy);
  if (rc != 0)
  {
    VLOG_ERR(kind->tag, "Failed to initialize updated %s (err=%i)", kind->noun, rc);
    return _DefinitionEngine_Error(_DefinitionEngine_Text("Failed to initialize updated %s", kind->noun).c_str());
  }
  if (kind->ops.save(updated) != 0)
  {
    kind->ops.dispose(&updated);
    return _DefinitionEngine_Error(_DefinitionEngine_Text("Failed to save %s file", kind->noun).c_str());
  }
  // With an unchanged name the points stay on the device and the replacement binds them by name
  // below, so they keep their values. With a new name the old points are released, which must
  // happen before the dispose because the slots belong to the old record.
  if (!_DefinitionEngine_SameName(kind->ops.name(old), kind->ops.name(updated)))
    DefinitionEngine_RemovePoint(engine, old);
  // Unlinked before it is disposed, so the list holds no freed record. The replacement is
  // appended, which moves an updated definition to the end of the list and of the pass.
  LinkedList_Remove(&engine->definitions, old);
  kind->ops.dispose(&old);
  if (LinkedList_AddLast(&engine->definitions, updated) != 0)
  {
    kind->ops.dispose(&updated);
    return _DefinitionEngine_Error(_DefinitionEngine_Text("Failed to initialize updated %s", kind->noun).c_str());
  }
  DefinitionEngine_EnsurePoint(engine, updated);
  return _DefinitionEngine_Message("Updated");
}

static json_t* _DefinitionEngine_Delete(DefinitionEngine* engine, json_t* request)
{
  const DefinitionEngine_Kind* kind = engine->kind;
  const char* id = nullptr;
  json_t* reply = nullptr;
  void* definition = _DefinitionEngine_Requested(engine, request, &reply, &id);
  if (definition == nullptr)
    return reply;
  // The id matched a loaded definition's uuid text exactly, so it names a file of the folder only.
  std::string path = std::string(kind->folder) + "/" + id + ".json";
  File_Remove(path.c_str());
  // Both this and deleteOutput read the record, so they must run before it is unlinked and
  // disposed.
  DefinitionEngine_RemovePoint(engine, definition);
  if (kind->ops.deleteOutput != nullptr)
    kind->ops.deleteOutput(definition);
  LinkedList_Remove(&engine->definitions, definition);
  kind->ops.dispose(&definition);
  return _DefinitionEngine_Message("Deleted");
}

// Checks in order: method present, method known, body present. An unknown method is therefore
// reported as such even when the body is missing too. The codes -2 and -3 also come with an error
// reply in *reply, which the caller owns.
int32_t DefinitionEngine_HandleMessage(DefinitionEngine* engine, ComMessage* message, json_t* request, json_t** reply)
{
  if (engine == nullptr || message == nullptr || reply == nullptr)
    return -1;
  const char* method = _DefinitionEngine_Method(message, request);
  if (method == nullptr)
  {
    *reply = _DefinitionEngine_Error("Missing 'method'");
    return -2;
  }
  bool known = strcmp(method, "list") == 0 || strcmp(method, "get") == 0 || strcmp(method, "create") == 0 ||
               strcmp(method, "update") == 0 || strcmp(method, "delete") == 0;
  if (!known)
  {
    *reply = _DefinitionEngine_Error("Unknown method");
    return -3;
  }
  // Answered before the body check, because a list needs no request body.
  if (strcmp(method, "list") == 0)
  {
    *reply = _DefinitionEngine_List(engine);
    return 0;
  }
  // For "get" a body that is not an object passes this test, but no "id" can be read from it, so
  // it ends in the "Missing 'id'" reply.
  bool needsObject = strcmp(method, "get") != 0;
  if (request == nullptr || (needsObject && !json_is_object(request)))
  {
    *reply = _DefinitionEngine_Error("Missing request body");
    return 0;
  }
  if (strcmp(method, "get") == 0)
  {
    const char* id = nullptr;
    void* definition = _DefinitionEngine_Requested(engine, request, reply, &id);
    // On failure the lookup has already put its error into *reply, which must not be overwritten.
    if (definition != nullptr)
      *reply = engine->kind->ops.details(definition, request);
  }
  else if (strcmp(method, "create") == 0)
    *reply = _DefinitionEngine_Create(engine, request);
  else if (strcmp(method, "update") == 0)
    *reply = _DefinitionEngine_Update(engine, request);
  else
    *reply = _DefinitionEngine_Delete(engine, request);
  return 0;
}

/* ------------------------------------------------------------ shared by the kinds */

int32_t DefinitionEngine_WriteDocument(const char* path, const json_t* document, int32_t tabs)
{
  if (path == nullptr || document == nullptr)
    return -1;
  // The library indents with spaces; with an indent of one space, the run of spaces that opens a
  // line is its depth (line breaks inside texts are escaped).
  char* dumped = jansson_dumps(document, JSON_INDENT(1));
  if (dumped == nullptr)
    return -2;
  std::string text;
  // A zero or negative count gives an empty string: the line breaks stay and the indentation
  // disappears.
  std::string level((size_t)(tabs > 0 ? tabs : 0), '\t');
  // Each round starts at the beginning of a line: the leading spaces become tabs, then the rest is
  // copied through its line break. With tabs 2, a line at depth 3 opens with 3 spaces and is
  // written with 6 tabs. Spaces further inside a line are copied unchanged.
  for (const char* c = dumped; *c != '\0';)
  {
    for (; *c == ' '; c++)
      text.append(level);
    const char* lineEnd = strchr(c, '\n');
    // The last line has no line break, so its length runs to the terminator and ends the loop.
    size_t length = lineEnd != nullptr ? (size_t)(lineEnd - c) + 1 : strlen(c);
    text.append(c, length);
    c += length;
  }
  // Released only after the loop, since the cursor walks inside this buffer.
  WAllocator_Free(dumped);
  return File_WriteAllAtomic(path, text.data(), (uint32_t)text.size()) == 0 ? 0 : -3;
}

void DefinitionEngine_ResetTrigger(VirtualPoint* point)
{
  if (point == nullptr)
    return;
  // Only the received value is rewritten. It is cleared before the new type is set, so nothing of
  // an earlier value of another type remains under the BOOL.
  ComValue_Clear(&point->received);
  point->received.type = ComValue_Type_BOOL;
  point->received.value.boolean = 0;
  ComValue_GetSize(&point->received);
}

/* ------------------------------------------------------------ the service */

int32_t DefinitionService_Initialize(const DefinitionService_Kind* kind, DefinitionService** global)
{
  if (kind == nullptr || global == nullptr)
    return -1;
  // One record per global: a second call leaves the existing one untouched.
  if (*global != nullptr)
    return 1;
  DefinitionService* record = (DefinitionService*)WAllocator_Calloc(sizeof(DefinitionService));
  if (record == nullptr)
    return -1;
  record->kind = kind;
  Service* service = nullptr;
  int32_t rc = Services_Register(kind->id, kind->name, kind->icon, 0, &service);
  if (rc != 0 || service == nullptr)
  {
    VLOG_ERR(kind->tag, "%s: Services_Register failed: %i", kind->tag, rc);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  // The context is set before the callbacks, and the global is filled last, so a module callback
  // that finds its global set gets a finished record.
  service->context = record;
  service->callbacks = kind->callbacks;
  // The table was copied by value, so this clears the entry for the registered service and leaves
  // the kind's constant table as it is.
  service->callbacks.configure = nullptr;
  *global = record;
  return 0;
}

void DefinitionService_Dispose(DefinitionService** global)
{
  if (global == nullptr || *global == nullptr)
    return;
  DefinitionService* record = *global;
  // Taken out of the registry, the record is never called again; the registry stops the service
  // first, which disposes the engine. A registry that is gone has stopped and freed it already.
  Service* registered = nullptr;
  // The registry's entry is compared by address before anything is done with it, because
  // record->service may be stale. The global is still set during the unregistering, since the
  // module's stop callback checks it before reaching the record.
  if (record->service != nullptr && Services_Get(record->kind->id, &registered) == 0 && registered == record->service)
    Services_Unregister(record->service);
  // Covers the case where the registry did not stop the service, so that the engine does not
  // outlive its record.
  if (record->engine != nullptr)
    DefinitionService_Stop(record);
  *global = nullptr;
  WAllocator_Free(record);
}

int32_t DefinitionService_Start(DefinitionService* record)
{
  if (record == nullptr)
    return -1;
  const DefinitionService_Kind* kind = record->kind;
  VLOG_DBG(kind->tag, "%s_Start();", kind->tag);
  // Starting a running service succeeds and keeps the present engine with its definitions and
  // bindings.
  if (record->engine != nullptr)
    return 0;
  int32_t rc = DefinitionEngine_Initialize(kind->engine, &record->engine);
  if (rc != 0 || record->engine == nullptr)
  {
    VLOG_ERR(kind->tag, "%s: %s_Initialize failed: %i", kind->tag, kind->engine->tag, rc);
    // Null is how the other calls recognise a stopped service, so a failed start must leave it
    // that way.
    record->engine = nullptr;
    return -2;
  }
  return 0;
}

int32_t DefinitionService_Stop(DefinitionService* record)
{
  if (record == nullptr)
    return -1;
  VLOG_DBG(record->kind->tag, "%s_Stop();", record->kind->tag);
  if (record->engine != nullptr)
  {
    // Disposing the engine syncs once more, so a kind's sync operation runs twice per stop and has
    // to tolerate the repetition.
    DefinitionEngine_SyncAll(record->engine);
    DefinitionEngine_Dispose(record->engine);
    record->engine = nullptr;
  }
  return 0;
}

int32_t DefinitionService_Work(DefinitionService* record, uint64_t now)
{
  // While the service is stopped the engine is null, which the pass accepts and ignores.
  if (record != nullptr)
    DefinitionEngine_Work(record->engine, now);
  // Never idle: the task runs on every cycle, so a backlog of slots goes one per pass.
  return 0;
}

int32_t DefinitionService_Received(DefinitionService* record, ComMessage* message, json_t* request, json_t** reply)
{
  // A stopped service answers -1 and leaves *reply untouched, so the caller must not expect an
  // error document.
  if (record == nullptr || record->engine == nullptr)
    return -1;
  return DefinitionEngine_HandleMessage(record->engine, message, request, reply);
}
