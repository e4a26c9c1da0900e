/*
 * Keeps one virtual device alive: its JSON document, its list of points, and the file that carries
 * both over a restart. Stored values and connections are read into the document first; the model's
 * create callback then builds points through VirtualDevice_CreatePoint, which takes its starting
 * values from there. Saving goes the other way, rebuilding those parts of the document from the
 * live points before writing. New configuration data is staged in a second file by SetData and
 * takes effect in CommitData, which rolls back when a step fails. Changes raise a save reason that
 * Work turns into a rate-limited write, and a cached hash describes the shape of the points.
 */
#include "Libs/VirtualDevice/VirtualDevice.h"

#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

static const char s_Tag[] = "VirtualDevice";
static const char s_DefaultFolder[] = "virtual";

// ---------------------------------------------------------------------------------------------
// Texts and files

std::string VirtualDevice_HashText(const json_t* value)
{
  std::string out;
  // Sorted keys and compact form give equal data equal text, whatever order the members were added
  // in; 17 digits are enough to tell any two doubles apart. When the value is null or cannot be
  // dumped the result is an empty text.
  char* text = value != nullptr
                 ? jansson_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(17) | JSON_ENCODE_ANY)
                 : nullptr;
  if (text != nullptr)
    out = text;
  WAllocator_Free(text);
  return out;
}

// The library indents with spaces; our files indent one tab per level. With an indent of one space
// every space right after a line break is indentation (line breaks inside texts are escaped).
static bool _VirtualDevice_TabbedText(const json_t* value, std::string* out)
{
  char* text = jansson_dumps(value, JSON_INDENT(1) | JSON_ENCODE_ANY);
  if (text == nullptr)
    return false;
  out->clear();
  bool lineStart = false;
  for (const char* c = text; *c != '\0'; c++)
  {
    if (*c == '\n')
      lineStart = true;
    else if (*c != ' ')
      lineStart = false;
    // Only the run of spaces after a line break becomes tabs, so a value two levels deep gets two.
    // The space after a member's colon stays, since lineStart is already false there.
    out->push_back(lineStart && *c == ' ' ? '\t' : *c);
  }
  WAllocator_Free(text);
  return true;
}

// 0, or the failing step: -1 no text, else File_WriteAllAtomic's code.
static int32_t _VirtualDevice_WriteJSON(const std::string& path, const json_t* value)
{
  std::string text;
  if (!_VirtualDevice_TabbedText(value, &text))
    return -1;
  return File_WriteAllAtomic(path.c_str(), text.data(), (uint32_t)text.size());
}

static json_t* _VirtualDevice_ReadJSON(const std::string& path)
{
  json_error_t error;
  // The parse error is dropped; callers learn only that there is no usable document. The result is
  // a new reference they must release.
  return jansson_loadFile(path.c_str(), 0, &error);
}

static const char* _VirtualDevice_Folder(void)
{
  // The default folder serves until a manager with a folder exists. The path is worked out on each
  // call, so changing the folder redirects later reads and writes.
  return g_VirtualManager != nullptr && g_VirtualManager->folder != nullptr ? g_VirtualManager->folder : s_DefaultFolder;
}

std::string VirtualDevice_FilePath(const VirtualDevice* device)
{
  // The model name is part of the file name, so the same id under another model reads a different
  // file. Without a name the path ends in the dot.
  const char* model = device->model != nullptr && device->model->name != nullptr ? device->model->name : "";
  return std::string(_VirtualDevice_Folder()) + "/" + device->id.text + "." + model;
}

std::string VirtualDevice_StagingPath(const VirtualDevice* device)
{
  return std::string(_VirtualDevice_Folder()) + "/" + device->id.text + ".save";
}

// Members of a device's data that hold a secret (a Shelly device's password as its client sends
// it): masked in log lines and never handed out by "get"; the owning model keeps them locked.
static const char* const s_SecretMembers[] = {"auth_pass"};

// A copy of value with the secrets of its "data" (an object, or an array of objects) replaced by
// the mask, or removed when the mask is null. isDocument: value is a device document.
static json_t* _VirtualDevice_WithoutSecrets(const json_t* value, bool isDocument, const char* mask)
{
  // A deep copy, so masking never reaches the live document. The caller owns the result.
  json_t* copy = json_deep_copy(value);
  json_t* data = isDocument ? json_object_get(copy, "data") : copy;
  json_t* objects = json_is_array(data) ? data : nullptr;
  // An object counts as a list of one, so both shapes share the loop. With no data at all the
  // lookups on null find nothing.
  size_t count = objects != nullptr ? json_array_size(objects) : 1;
  for (size_t i = 0; i < count; i++)
  {
    json_t* object = objects != nullptr ? json_array_get(objects, i) : data;
    for (const char* name : s_SecretMembers)
      if (json_object_get(object, name) != nullptr)
      {
        if (mask != nullptr)
          json_object_set_new(object, name, json_string(mask));
        else
          json_object_del(object, name);
      }
  }
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Construction

int32_t VirtualDevice_LoadFile(VirtualDevice* device)
{
  json_t* file = _VirtualDevice_ReadJSON(VirtualDevice_FilePath(device));
  // Covers both a missing file and one whose top level is not an object. Result 1 makes
  // VirtualDevice_Initialize write a fresh file.
  if (!json_is_object(file))
  {
    json_decref(file);
    return 1;
  }
  // Only connections, values and bindings come from the file; "data" stays as the caller's
  // document has it. Setting them takes references, so they outlive the release of the file below.
  json_t* connections = json_object_get(file, "connections");
  if (json_is_array(connections))
    json_object_set(device->document, "connections", connections);
  json_t* values = json_object_get(file, "values");
  if (values != nullptr)
    json_object_set(device->document, "values", values);
  json_t* bindings = json_object_get(file, "bindings");
  if (bindings != nullptr)
  {
    json_object_set(device->document, "bindings", bindings);
    json_decref(device->bindings);
    // The device and its document share this one object, each with its own reference.
    device->bindings = json_incref(bindings);
  }
  json_decref(file);
  return 0;
}

int32_t VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document)
{
  // Clears everything before the first step that can fail, so VirtualDevice_Dispose can take a
  // half-made device.
  memset(device, 0, sizeof *device);
  device->model = model;
  device->document = json_incref(document);
  json_t* bindings = json_object_get(document, "bindings");
  device->bindings = bindings != nullptr ? json_incref(bindings) : nullptr;
  LinkedList_Initialize(&device->points);
  device->hashDirty = 1;
  const char* id = json_string_value(json_object_get(document, "id"));
  // A missing or malformed id is not an error here; the device goes on with a cleared id. This
  // must be settled before the load below, because the file path is built from it.
  if (id == nullptr || uuid_Parse(&device->id, id) != 0)
    uuid_Clear(&device->id);

  // Must come before the model's create: the points made there look up their stored values and
  // connections in the document this fills.
  if (VirtualDevice_LoadFile(device) != 0)
  {
    int32_t rc = VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualDevice_SaveFile failed with error code: %d", rc);
      return -2;
    }
  }
  // A model without a create callback is accepted; the device then starts without points.
  if (model != nullptr && model->callbacks.create != nullptr)
  {
    int32_t rc = model->callbacks.create(model, model->userData, json_object_get(document, "data"), device);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualDevice_Initialize: create > _Model->create failed: %i", rc);
      return -3;
    }
  }
  return 0;
}

int32_t VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out)
{
  VirtualDevice* device = (VirtualDevice*)WAllocator_Alloc(sizeof(VirtualDevice));
  if (device == nullptr)
    return -1;
  int32_t rc = VirtualDevice_Initialize(device, model, document);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_InitializePtr failed with error code: %d", rc);
    // Initialize keeps its references and any points already made when it fails, so they are
    // released here. The caller's out pointer stays untouched.
    VirtualDevice_Dispose(device);
    WAllocator_Free(device);
    return -2;
  }
  *out = device;
  return 0;
}

void VirtualDevice_Dispose(VirtualDevice* device)
{
  if (device == nullptr)
    return;
  // Points go before the document, and each is unlinked before it is disposed, so the list never
  // holds a dead one. The model's destroy callback is not called from here.
  while (device->points.count > 0)
  {
    VirtualPoint* point = (VirtualPoint*)LinkedList_RemoveFirst(&device->points);
    VirtualPoint_DisposePtr(&point);
  }
  LinkedList_Dispose(&device->points);
  json_decref(device->bindings);
  device->bindings = nullptr;
  json_decref(device->document);
  device->document = nullptr;
}

void VirtualDevice_DisposePtr(VirtualDevice** device)
{
  if (device == nullptr || *device == nullptr)
    return;
  VirtualDevice_Dispose(*device);
  WAllocator_Free(*device);
  *device = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Points

static void _VirtualDevice_RaiseNeedSave(VirtualDevice* device, VirtualDevice_NeedSaveReason reason)
{
  // Reasons are ordered by urgency and only ever rise here; a successful VirtualDevice_SaveFile
  // sets them back to None.
  if (reason > device->needSave)
    device->needSave = reason;
}

int32_t VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out)
{
  if (device == nullptr || name == nullptr)
    return 1;
  // Accepts a plain name or a whole stored connection: for "Temp>x.Out" only the four characters
  // before the arrow are compared.
  const char* end = strchr(name, '>');
  size_t length = end != nullptr ? (size_t)(end - name) : strlen(name);
  uint32_t hash = VirtualPoint_NameHash(name, length);
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
  {
    VirtualPoint* point = (VirtualPoint*)node->value;
    // The hash rules out most points cheaply. The check for the terminator is needed because
    // strncmp alone would let "Temp" match a point named "Temperature". The first match in the
    // list wins.
    if (point->nameHash == hash && strncmp(point->name, name, length) == 0 && point->name[length] == '\0')
    {
      if (out != nullptr)
        *out = point;
      return 0;
    }
  }
  return 1;
}

// Applies every stored "name>address" connection whose point exists; the count of new ones.
static int32_t _VirtualDevice_Reconnect(VirtualDevice* device)
{
  json_t* connections = json_object_get(device->document, "connections");
  int32_t made = 0;
  size_t index;
  json_t* entry;
  json_array_foreach(connections, index, entry)
  {
    const char* text = json_string_value(entry);
    const char* arrow = text != nullptr ? strchr(text, '>') : nullptr;
    VirtualPoint* point = nullptr;
    // Entries without an arrow and entries whose point is not made yet are passed over. The latter
    // get their turn when a later VirtualDevice_CreatePoint runs this again.
    if (arrow == nullptr || VirtualDevice_GetPoint(device, text, &point) != 0)
      continue;
    if (VirtualPoint_Connect(point, arrow + 1) == 0)
      made++;
  }
  return made;
}

int32_t VirtualDevice_CreatePoint(VirtualDevice* device, json_t* pointJSON, VirtualPoint** out)
{
  const char* name = json_string_value(json_object_get(pointJSON, "name"));
  if (device == nullptr || name == nullptr)
  {
    VLOG_DBG(s_Tag, "VirtualDevice_CreatePoint: name not found in _Data");
    // The caller gives up its reference to pointJSON on every path: it is released here on refusal
    // and otherwise left to VirtualPoint_InitializePtr.
    json_decref(pointJSON);
    return -1;
  }
  const char* storedValue = nullptr;
  json_t* storedSettings = nullptr;
  json_t* values = json_object_get(device->document, "values");
  if (!json_is_object(values))
    VLOG_DBG(s_Tag, "VirtualDevice_CreatePoint: No values object found in device data");
  else
  {
    json_t* entry = json_object_get(values, name);
    // Current entries are objects with "value" and "settings"; older files hold the bare value
    // text.
    if (json_is_object(entry))
    {
      storedValue = json_string_value(json_object_get(entry, "value"));
      json_t* settings = json_object_get(entry, "settings");
      storedSettings = json_is_object(settings) ? settings : nullptr;
      VLOG_DBG(s_Tag, "VirtualDevice_CreatePoint: Found entry for point %s: value=%s", name,
               storedValue != nullptr ? storedValue : "NULL");
    }
    else if (json_is_string(entry))
    {
      storedValue = json_string_value(entry);
      // Makes the next work pass rewrite the file, which stores the entry in the object form.
      _VirtualDevice_RaiseNeedSave(device, VirtualDevice_NeedSaveReason_DataChanged);
      VLOG_DBG(s_Tag, "VirtualDevice_CreatePoint: Migrating legacy value for point %s: %s", name, storedValue);
    }
    else if (entry != nullptr)
      VLOG_WRN(s_Tag, "VirtualDevice_CreatePoint: Unexpected entry type for point %s", name);
  }
  // The stored texts belong to the document, which a point never changes while it is made.
  VirtualPoint* point = nullptr;
  int32_t rc = VirtualPoint_InitializePtr(device, pointJSON, storedValue, storedSettings, &point);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualPoint_InitializePtr failed with error code: %d", rc);
    return -2;
  }
  if (LinkedList_AddLast(&device->points, point) != 0)
  {
    VirtualPoint_DisposePtr(&point);
    return -2;
  }
  // Runs after the point joined the list, since the lookup of each connection searches that list.
  int32_t made = _VirtualDevice_Reconnect(device);
  VLOG_DBG(s_Tag, "%s: %i new connections made", device->id.text, made);
  // A point the cloud has not seen changes the points hash as much as a settings change does.
  device->hashDirty = 1;
  if (out != nullptr)
    *out = point;
  return 0;
}

int32_t VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point)
{
  if (device == nullptr || point == nullptr || *point == nullptr)
    return -1;
  // The document keeps the point's stored entry until the next _VirtualDevice_StoreValues, so a
  // point made again under the same name before then gets its old value back.
  LinkedList_Remove(&device->points, *point);
  VirtualPoint_DisposePtr(point);
  device->hashDirty = 1;
  return 0;
}

int32_t VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) != 0)
  {
    VLOG_DBG(s_Tag, "VirtualDevice_ConnectPoint: %s > %s", name != nullptr ? name : "", address != nullptr ? address : "");
    return -1;
  }
  // This leaves the document's connections alone; they are rebuilt from the points when values are
  // next stored.
  return VirtualPoint_Connect(point, address);
}

int32_t VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) != 0)
  {
    VLOG_DBG(s_Tag, "VirtualDevice_DisconnectPoint: %s > %s", name != nullptr ? name : "",
             address != nullptr ? address : "");
    return -1;
  }
  return VirtualPoint_Disconnect(point, address);
}

int32_t VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address,
                                    const ComValue* value)
{
  return VirtualManager_TransmitPoint(point, address, value);
}

int32_t VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* out)
{
  return VirtualManager_ReceivePoint(address, out);
}

int32_t VirtualDevice_PointUpdate(VirtualDevice* device, VirtualPoint* point, const ComValue* value)
{
  return VirtualManager_PointUpdate(point, value);
}

// ---------------------------------------------------------------------------------------------
// Saving

// The points' values, settings and connections into the document, as the file keeps them.
static void _VirtualDevice_StoreValues(VirtualDevice* device)
{
  json_t* connections = json_object_get(device->document, "connections");
  if (!json_is_array(connections))
  {
    connections = json_array();
    json_object_set_new(device->document, "connections", connections);
  }
  // Connections and values are rebuilt from the live points alone, so anything stored for a point
  // not in the list at this moment is dropped. Callers about to tear points down must therefore
  // call this first.
  json_array_clear(connections);
  json_t* values = json_object();
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
  {
    VirtualPoint* point = (VirtualPoint*)node->value;
    // Direction 0 points keep what they last received; the others keep their own value.
    const ComValue* value = point->direction == 0 ? &point->received : &point->value;
    json_t* entry = json_object();
    json_object_set_new(entry, "value", json_string(ComValue_ToString(value)));
    // Copied, so later changes to the point's settings do not alter the stored state behind its
    // back.
    json_object_set_new(entry, "settings", point->settings != nullptr ? json_deep_copy(point->settings) : json_object());
    // Entries are keyed by name: with two points of one name the later in the list wins.
    json_object_set_new(values, point->name, entry);
    // Slots can be empty in between, so the null check skips and does not end the loop.
    for (const char* slot : point->connections)
      if (slot != nullptr)
        json_array_append_new(connections, json_string((std::string(point->name) + ">" + slot).c_str()));
  }
  json_object_set_new(device->document, "values", values);
}

int32_t VirtualDevice_SaveFile(VirtualDevice* device, VirtualDevice_NeedSaveReason reason)
{
  // None is out of range too: a save without a reason is refused.
  if (reason < VirtualDevice_NeedSaveReason_ValueChanged || reason > VirtualDevice_NeedSaveReason_DataChanged)
    return -1;
  if (device == nullptr || device->document == nullptr)
    return -2;
  VLOG_INF(s_Tag, "VirtualDevice_SaveFile(%s): Saving device %s", VirtualDevice_NeedSaveReason_ToString(reason),
           device->id.text);
  _VirtualDevice_StoreValues(device);
  if (device->bindings != nullptr)
    json_object_set(device->document, "bindings", device->bindings);
  else
    json_object_del(device->document, "bindings");

  json_t* heldData = nullptr;
  // For these models "data" must not reach the file. It is taken out for the write and put back
  // below whatever the write returned; the extra reference keeps it alive in between.
  if (device->model != nullptr && device->model->serviceOwned)
  {
    heldData = json_object_get(device->document, "data");
    if (heldData != nullptr)
    {
      json_incref(heldData);
      json_object_del(device->document, "data");
    }
  }
  int32_t rc = _VirtualDevice_WriteJSON(VirtualDevice_FilePath(device), device->document);
  if (heldData != nullptr)
    json_object_set_new(device->document, "data", heldData);
  // The save reasons stay raised, so a later work pass can try again.
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "jansson_dump_file: %i", rc);
    return -3;
  }
  // Cleared only after the write succeeded, on the points as well as the device, since
  // VirtualDevice_PendingSave looks at both.
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
    ((VirtualPoint*)node->value)->needSave = VirtualDevice_NeedSaveReason_None;
  device->needSave = VirtualDevice_NeedSaveReason_None;
  device->lastSave = SystemMonotonicMS();
  // The masked copy and its text cost a walk over the whole document, so they are made only when
  // the line will be logged.
  if (VLog_ShouldLog(VLOG_LEVEL_INF, s_Tag))
  {
    json_t* shown = _VirtualDevice_WithoutSecrets(device->document, true, "***");
    VLOG_INF(s_Tag, "Saved device %s with data: %s", device->id.text, VirtualDevice_HashText(shown).c_str());
    json_decref(shown);
  }
  return 0;
}

int32_t VirtualDevice_Delete(VirtualDevice* device)
{
  std::string path = VirtualDevice_FilePath(device);
  // errno is read below to explain a failure, so no other call may come between.
  if (File_Remove(path.c_str()) == 0)
    return 0;
  // A file that is already gone is as removed as it gets; a device must not become undeletable
  // because its file vanished.
  if (errno == ENOENT)
    return 0;
  VLOG_ERR(s_Tag, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", path.c_str(), errno);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Bindings and data

int32_t VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings)
{
  if (device == nullptr)
    return -2;
  json_t* old = device->bindings;
  // The new reference is taken before the old one is dropped, so passing the object already held
  // does not free it.
  device->bindings = bindings != nullptr ? json_incref(bindings) : nullptr;
  json_decref(old);
  return VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
}

json_t* VirtualDevice_GetBindings(const VirtualDevice* device)
{
  // A borrowed reference: it lasts only until the bindings are replaced or the device is disposed.
  return device != nullptr ? device->bindings : nullptr;
}

json_t* VirtualDevice_GetData(VirtualDevice* device)
{
  std::string staging = VirtualDevice_StagingPath(device);
  // Staged data wins over the committed data, so a reader sees its own uncommitted edit. The
  // "commited" member tells the two apart, and the caller owns the returned copy.
  if (File_Exist(staging.c_str()))
  {
    json_t* read = _VirtualDevice_ReadJSON(staging);
    json_t* staged = read != nullptr ? _VirtualDevice_WithoutSecrets(read, false, nullptr) : nullptr;
    json_decref(read);
    if (staged != nullptr)
    {
      // An array has no place for the member, so array data comes back without it.
      if (json_is_object(staged))
        json_object_set_new(staged, "commited", json_false());
      return staged;
    }
    VLOG_ERR(s_Tag, "VirtualDevice_GetData: Failed to load save file for device %s, deleting save file", device->id.text);
    // An unreadable staging file would hide the committed data on each later call; removing it
    // lets this call and the next ones fall back to the document.
    File_Remove(staging.c_str());
  }
  json_t* data = json_object_get(device->document, "data");
  if (data == nullptr)
    return nullptr;
  json_t* copy = _VirtualDevice_WithoutSecrets(data, false, nullptr);
  if (copy == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_GetData: Failed to copy data for device %s", device->id.text);
    return nullptr;
  }
  if (json_is_object(copy))
    json_object_set_new(copy, "commited", json_true());
  return copy;
}

int32_t VirtualDevice_SetData(VirtualDevice* device, json_t* data)
{
  if (device == nullptr || !(json_is_object(data) || json_is_array(data)))
    return -1;
  VirtualModel* model = device->model;
  // The model can veto the data here. It gets the very object that is written next, so whatever it
  // changes in it is staged too.
  if (model != nullptr && model->callbacks.prepareData != nullptr && model->callbacks.prepareData(model->userData, data) != 0)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_SetData: model %s refused the data of %s", model->name, device->id.text);
    return -1;
  }
  // Only the staging file changes, replacing any earlier staged data; the running device keeps its
  // document and points until VirtualDevice_CommitData.
  int32_t rc = _VirtualDevice_WriteJSON(VirtualDevice_StagingPath(device), data);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "jansson_dump_file: %i", rc);
    return -1;
  }
  return 0;
}

// A model's create may build points its destroy left standing (their runtime is gone, the points
// stay with the device): the ones made by this call replace the older ones of the same name, so a
// commit never leaves two points answering to one address.
static int32_t _VirtualDevice_Create(VirtualDevice* device, json_t* data)
{
  // Remembers which points stood before, so that afterwards the new ones can be told from them by
  // address. With A and B standing and a new A made, the old A goes and B stays.
  std::vector<VirtualPoint*> before;
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
    before.push_back((VirtualPoint*)node->value);
  // Callers have checked that the model and its create callback exist.
  VirtualModel* model = device->model;
  int32_t rc = model->callbacks.create(model, model->userData, data, device);
  std::vector<VirtualPoint*> stale;
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
  {
    VirtualPoint* made = (VirtualPoint*)node->value;
    if (std::find(before.begin(), before.end(), made) != before.end())
      continue;
    for (VirtualPoint* old : before)
      if (strcmp(old->name, made->name) == 0 && LinkedList_IndexOf(&device->points, old) >= 0 &&
          std::find(stale.begin(), stale.end(), old) == stale.end())
        stale.push_back(old);
  }
  // Destroyed only after the walk, because VirtualDevice_DestroyPoint unlinks from the list being
  // walked. This also happens when create failed, for the points it did make.
  for (VirtualPoint* old : stale)
  {
    VLOG_DBG(s_Tag, "VirtualDevice_CommitData: %s.%s re-created, the old point goes", device->id.text, old->name);
    VirtualDevice_DestroyPoint(device, &old);
  }
  return rc;
}

int32_t VirtualDevice_Recreate(VirtualDevice* device)
{
  if (device == nullptr || device->model == nullptr || device->model->callbacks.create == nullptr)
    return -1;
  // The points made again restore what the running ones hold now, not what was last saved.
  _VirtualDevice_StoreValues(device);
  // Nothing is torn down first and nothing is written to the file here; older points go only where
  // a new one takes their name.
  return _VirtualDevice_Create(device, json_object_get(device->document, "data"));
}

int32_t VirtualDevice_CommitData(VirtualDevice* device)
{
  // Commits in a fixed order: store the live values, destroy, create from the staged data, swap
  // the document's data, save, and remove the staging file. Results -3 to -5 leave the staging
  // file in place, so the commit can be tried again.
  std::string staging = VirtualDevice_StagingPath(device);
  if (!File_Exist(staging.c_str()))
  {
    VLOG_DBG(s_Tag, "VirtualDevice_CommitData: No save file found for device %s", device->id.text);
    return -1;
  }
  json_t* staged = _VirtualDevice_ReadJSON(staging);
  if (staged == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Failed to load save file for device %s", device->id.text);
    // Removed because it cannot be read; keeping it would make every later commit fail the same
    // way.
    File_Remove(staging.c_str());
    return -2;
  }
  VirtualModel* model = device->model;
  // Points the create makes again restore what the running ones hold now, not what was last saved.
  _VirtualDevice_StoreValues(device);
  if (model != nullptr && model->callbacks.destroy != nullptr)
  {
    // A refusal stops the commit before anything is created, and the document still holds the old
    // data.
    int32_t rc = model->callbacks.destroy(model->userData, device->id.text);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d",
               device->id.text, rc);
      json_decref(staged);
      return -3;
    }
  }
  if (model != nullptr && model->callbacks.create != nullptr)
  {
    // The document still carries the old "data" here, which is what makes the restore below
    // possible.
    int32_t rc = _VirtualDevice_Create(device, staged);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Model create failed for device %s with error code: %d",
               device->id.text, rc);
      VLOG_DBG(s_Tag, "Restoring old data for device %s", device->id.text);
      json_t* old = json_object_get(device->document, "data");
      if (old != nullptr)
      {
        // The result stays -4 even when this restore works: the device runs again, but on its old
        // data.
        rc = _VirtualDevice_Create(device, old);
        if (rc != 0)
          VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d",
                   device->id.text, rc);
      }
      json_decref(staged);
      return -4;
    }
  }
  json_t* old = json_object_get(device->document, "data");
  // Replacing the member below drops the document's reference, so one is held here for the
  // rollback.
  if (old != nullptr)
    json_incref(old);
  // The document takes its own reference; the one from reading the file is released on both ways
  // out.
  json_object_set(device->document, "data", staged);
  int32_t rc = VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d", rc);
    // The document goes back first, then the model is run down and up again on the old data.
    // Failures from here on are logged and do not stop the remaining steps.
    if (old != nullptr)
      json_object_set(device->document, "data", old);
    else
      json_object_del(device->document, "data");
    if (model != nullptr && model->callbacks.destroy != nullptr)
    {
      int32_t back = model->callbacks.destroy(model->userData, device->id.text);
      if (back != 0)
        VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d",
                 device->id.text, back);
    }
    if (old != nullptr && model != nullptr && model->callbacks.create != nullptr)
    {
      int32_t back = _VirtualDevice_Create(device, old);
      if (back != 0)
        VLOG_ERR(s_Tag, "VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d",
                 device->id.text, back);
    }
    json_decref(old);
    json_decref(staged);
    return -5;
  }
  json_decref(old);
  json_decref(staged);
  // Last, when the device file is already written: a stop before this point leaves the staged data
  // to be committed again instead of losing it.
  File_Remove(staging.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Work and hash

VirtualDevice_NeedSaveReason VirtualDevice_PendingSave(const VirtualDevice* device)
{
  VirtualDevice_NeedSaveReason reason = device->needSave;
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
  {
    const VirtualPoint* point = (const VirtualPoint*)node->value;
    // The strongest reason among the device and its points decides, so one urgent point is enough
    // to make the whole device urgent.
    if (point->needSave > reason)
      reason = point->needSave;
  }
  return reason;
}

int32_t VirtualDevice_SaveOwed(VirtualDevice* device)
{
  if (device == nullptr)
    return 1;
  VirtualDevice_NeedSaveReason reason = VirtualDevice_PendingSave(device);
  // A merely changed value is not owed and waits for the interval in VirtualDevice_Work. Result 1
  // means nothing was written.
  if (reason < VirtualDevice_NeedSaveReason_ValueWritten)
    return 1;
  return VirtualDevice_SaveFile(device, reason);
}

int32_t VirtualDevice_Work(VirtualDevice* device, uint64_t now)
{
  // Zero means not saved yet; the interval then counts from the first pass. now must come from the
  // same clock as SystemMonotonicMS, which a save stores here.
  if (device->lastSave == 0)
    device->lastSave = now;
  // Points work first, so a save reason they raise is seen in this same pass.
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
    VirtualPoint_Work((VirtualPoint*)node->value, now);
  VirtualDevice_NeedSaveReason reason = VirtualDevice_PendingSave(device);
  if (reason == VirtualDevice_NeedSaveReason_None)
    return 0;
  // Written and data changes are saved at once, plain value changes only after the interval. The
  // manager is asked last, so a write is claimed only when one is due; if it declines, the reason
  // stays raised for a later pass.
  if ((reason >= VirtualDevice_NeedSaveReason_ValueWritten || now >= device->lastSave + VirtualDevice_SaveIntervalMS) &&
      VirtualManager_TakeWrite())
  {
    int32_t rc = VirtualDevice_SaveFile(device, reason);
    VLOG_DBG(s_Tag, "result of save: %d", rc);
  }
  return 0;
}

void VirtualDevice_InvalidateHash(VirtualDevice* device)
{
  if (device != nullptr)
    device->hashDirty = 1;
}

uint32_t VirtualDevice_GetHash(VirtualDevice* device)
{
  if (device == nullptr)
    return 0;
  // The hash is recomputed only after something marked it dirty, so code that changes a hashed
  // property must call VirtualDevice_InvalidateHash.
  if (!device->hashDirty)
    return device->pointsHash;
  json_t* list = json_array();
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
  {
    VirtualPoint* point = (VirtualPoint*)node->value;
    json_t* connections = json_array();
    for (const char* slot : point->connections)
      if (slot != nullptr)
        json_array_append_new(connections, json_string(slot));
    json_t* entry = json_object();
    json_object_set_new(entry, "name", json_string(point->name != nullptr ? point->name : ""));
    json_object_set_new(entry, "direction", json_integer(point->direction));
    // The type goes in but the value does not, so ordinary value changes leave the hash alone.
    json_object_set_new(entry, "type", json_integer(point->value.type));
    json_object_set_new(entry, "unit", json_string(point->unit != nullptr ? point->unit : ""));
    json_object_set_new(entry, "isPulse", json_boolean(point->pulse != nullptr));
    // Shared with the point, not copied, as the list lives only for this call. Without settings
    // the member is simply left out.
    json_object_set_new(entry, "settings", json_incref(point->settings));
    json_object_set_new(entry, "connections", connections);
    json_array_append_new(list, entry);
  }
  // Keys are sorted but the list keeps its order, so the same points made in another order give
  // another hash.
  std::string text = VirtualDevice_HashText(list);
  json_decref(list);
  device->pointsHash = crc32(0, text.data(), text.size());
  device->hashDirty = 0;
  return device->pointsHash;
}
