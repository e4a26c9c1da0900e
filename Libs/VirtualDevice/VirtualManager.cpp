#include "Libs/VirtualDevice/VirtualManager.h"

#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/strlib.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <cstdio>
#include <cstring>
#include <string>

// The core session belongs to the core, which a module's test or a tool need not link; weakly bound,
// the spawn is missing there and the manager does not start, as without a cloud device.
decltype(VoroCore_SpawnSession) VoroCore_SpawnSession __attribute__((weak));

static const char s_Tag[] = "VirtualManager";
static const char s_Folder[] = "virtual";
static const char s_Channel[] = "VirtualDevice";

const char g_VirtualManager_SessionType[] = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
VirtualManager* g_VirtualManager = nullptr;

static int32_t _VirtualManager_Enqueue(const char* key, const ComValue* value, const char* text, int32_t transmit);

// ---------------------------------------------------------------------------------------------
// Models

static void _VirtualManager_FreeModel(VirtualModel* model)
{
  WAllocator_Free(model->type);
  WAllocator_Free(model->name);
  WAllocator_Free(model->displayName);
  WAllocator_Free(model);
}

static void _VirtualManager_LoadTimer(void* key, uint64_t, uint64_t, uint64_t)
{
  if (g_VirtualManager == nullptr || LinkedList_IndexOf(&g_VirtualManager->models, key) < 0)
    return;
  VirtualManager_LoadDevices((VirtualModel*)key);
}

VirtualModel* VirtualManager_RegisterModel(void* userData, const char* type, const char* name, const char* displayName)
{
  if (g_VirtualManager == nullptr || type == nullptr || name == nullptr)
    return nullptr;
  VirtualModel* model = (VirtualModel*)WAllocator_Alloc(sizeof(VirtualModel));
  if (model == nullptr)
    return nullptr;
  memset(model, 0, sizeof *model);
  model->userData = userData;
  model->type = strdup_(type);
  model->name = strdup_(name);
  model->displayName = strdup_(displayName != nullptr ? displayName : name);
  if (model->type == nullptr || model->name == nullptr || model->displayName == nullptr ||
      LinkedList_AddLast(&g_VirtualManager->models, model) != 0)
  {
    _VirtualManager_FreeModel(model);
    return nullptr;
  }
  if (Scheduler_New(model, _VirtualManager_LoadTimer, VirtualManager_LoadDelayMS, 0) == nullptr)
    VLOG_WRN(s_Tag, "VirtualManager_RegisterModel(%s): no timer, its device files are not loaded", name);
  return model;
}

void VirtualManager_UnregisterModel(VirtualModel* model)
{
  if (g_VirtualManager == nullptr || model == nullptr)
    return;
  Scheduler_Remove(model);
  // A device keeps calling its model's callbacks and naming its file by the model: none may outlive
  // the record. Their files stay, so the devices come back when the model registers again.
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr;)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    node = node->next;
    if (device->model != model)
      continue;
    VLOG_INF(s_Tag, "VirtualManager_UnregisterModel(%s): device %s goes with its model", model->name, device->id.text);
    VirtualManager_DestroyDevice(&device, 0);
  }
  if (LinkedList_Remove(&g_VirtualManager->models, model) == nullptr)
    return;
  _VirtualManager_FreeModel(model);
}

VirtualModel* VirtualManager_GetModel(const char* name)
{
  if (g_VirtualManager == nullptr || name == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_VirtualManager->models.first; node != nullptr; node = node->next)
  {
    VirtualModel* model = (VirtualModel*)node->value;
    if (strcmp(model->name, name) == 0)
      return model;
  }
  return nullptr;
}

json_t* VirtualManager_Scan(json_t* request)
{
  json_t* devices = json_array();
  bool done = true;
  if (g_VirtualManager != nullptr)
    for (LinkedListNode* node = g_VirtualManager->models.first; node != nullptr; node = node->next)
    {
      VirtualModel* model = (VirtualModel*)node->value;
      if (model->callbacks.scan == nullptr)
        continue;
      uint8_t modelDone = 1;
      model->callbacks.scan(model->userData, request, devices, &modelDone);
      if (!modelDone)
        done = false;
    }
  json_t* out = json_object();
  json_object_set_new(out, "done", json_boolean(done));
  json_object_set_new(out, "devices", devices);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

int32_t VirtualManager_Initialize(void)
{
  if (g_VirtualManager != nullptr)
    return 1;
  VirtualManager* manager = (VirtualManager*)WAllocator_Alloc(sizeof(VirtualManager));
  if (manager == nullptr)
    return -1;
  memset(manager, 0, sizeof *manager);
  LinkedList_Initialize(&manager->models);
  LinkedList_Initialize(&manager->devices);
  manager->hashDirty = 1;

  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, s_Channel, 0);
  int32_t rc = VoroCore_SpawnSession != nullptr
                 ? VoroCore_SpawnSession(&channel, g_VirtualManager_SessionType, &manager->session)
                 : -2;
  if (rc != 0 || manager->session == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_Initialize: VoroCore_SpawnSession: %i", rc);
    WAllocator_Free(manager);
    return -2;
  }
  manager->session->owner = manager;
  manager->session->jsonCallback = VirtualManager_JSON_Received;

  int32_t result = 0;
  manager->folder = strdup_(s_Folder);
  if (manager->folder == nullptr)
    result = -3;
  else if (Folder_Create(manager->folder) < 0)
  {
    VLOG_ERR(s_Tag, "Failed to create folder: %s", manager->folder);
    result = -4;
  }
  if (result != 0)
  {
    wComSession* session = manager->session;
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    wComSession_Unspawn(session->parent, session);
    WAllocator_Free(manager->folder);
    WAllocator_Free(manager);
    return result;
  }
  g_VirtualManager = manager;
  VirtualManager_RegisterModel(nullptr, "process", "process", "Process controller");
  manager->task = StateMachineWorker_CreateTask(manager, VirtualManager_TaskWork, s_Tag, nullptr);
  if (manager->task == nullptr)
    VLOG_ERR(s_Tag, "VirtualManager_Initialize: StateMachineWorker_CreateTask failed");
  return 0;
}

void VirtualManager_Dispose(void)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr)
    return;
  while (manager->devices.count > 0)
  {
    VirtualDevice* device = (VirtualDevice*)LinkedList_RemoveFirst(&manager->devices);
    VirtualDevice_SaveOwed(device);
    VirtualDevice_DisposePtr(&device);
  }
  while (manager->models.count > 0)
    VirtualManager_UnregisterModel((VirtualModel*)LinkedList_GetFirst(&manager->models));
  if (manager->task != nullptr)
    StateMachineWorker_DeleteTask(manager->task);
  // Updates still in flight report to nobody once the manager is gone.
  wComSession* session = manager->session;
  if (session != nullptr)
  {
    wComSession_RemoveCallbacks(session, manager);
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    if (session->parent != nullptr)
      wComSession_Unspawn(session->parent, session);
  }
  LinkedList_Dispose(&manager->models);
  LinkedList_Dispose(&manager->devices);
  WAllocator_Free(manager->folder);
  g_VirtualManager = nullptr;
  WAllocator_Free(manager);
}

// ---------------------------------------------------------------------------------------------
// Devices

int32_t VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out)
{
  if (g_VirtualManager == nullptr || id == nullptr)
    return 1;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    if (strcmp(device->id.text, id) == 0)
    {
      if (out != nullptr)
        *out = device;
      return 0;
    }
  }
  return 1;
}

int32_t VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out)
{
  if (g_VirtualManager == nullptr || name == nullptr)
    return 1;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    const char* deviceName = json_string_value(json_object_get(device->document, "name"));
    if (deviceName != nullptr && strcmp(deviceName, name) == 0)
    {
      if (out != nullptr)
        *out = device;
      return 0;
    }
  }
  return 1;
}

int32_t VirtualManager_CreateDevice(const char* modelName, json_t* document, VirtualDevice** out)
{
  VirtualModel* model = VirtualManager_GetModel(modelName);
  if (model == nullptr || !json_is_object(document))
    return -1;
  json_object_set_new(document, "type", json_string(model->type));
  VirtualDevice* found = nullptr;
  const char* idText = json_string_value(json_object_get(document, "id"));
  uuid id;
  if (idText != nullptr && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0)
    VirtualManager_GetDeviceByID(id.text, &found);
  else
  {
    uuid_Generate(&id);
    json_object_set_new(document, "id", json_string(id.text));
    const char* name = json_string_value(json_object_get(document, "name"));
    if (name == nullptr || name[0] == '\0')
    {
      VLOG_DBG(s_Tag, "VirtualManager_CreateDevice: Device name is empty or not set.");
      return -2;
    }
    VirtualManager_GetDeviceByName(name, &found);
  }
  if (found != nullptr)
  {
    if (out != nullptr)
      *out = found;
    return 1;
  }
  json_t* data = json_object_get(document, "data");
  if (data != nullptr && model->callbacks.prepareData != nullptr &&
      model->callbacks.prepareData(model->userData, data) != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_CreateDevice: model %s refused the data", model->name);
    return -3;
  }
  VirtualDevice* device = nullptr;
  int32_t rc = VirtualDevice_InitializePtr(model, document, &device);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_InitializePtr failed with error code: %d", rc);
    return -3;
  }
  if (LinkedList_AddLast(&g_VirtualManager->devices, device) != 0)
  {
    VirtualDevice_DisposePtr(&device);
    return -3;
  }
  g_VirtualManager->hashDirty = 1;
  const char* name = json_string_value(json_object_get(document, "name"));
  VLOG_DBG(s_Tag, "Virtual device added: %s (%s)", name != nullptr ? name : "No name!", device->id.text);
  if (out != nullptr)
    *out = device;
  return 0;
}

int32_t VirtualManager_DestroyDevice(VirtualDevice** device, uint8_t deleteFile)
{
  if (device == nullptr || *device == nullptr)
    return -1;
  if (deleteFile == 1)
  {
    int32_t rc = VirtualDevice_Delete(*device);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d", rc);
      return -2;
    }
  }
  else
    VirtualDevice_SaveOwed(*device);
  if (g_VirtualManager != nullptr)
  {
    LinkedList_Remove(&g_VirtualManager->devices, *device);
    g_VirtualManager->hashDirty = 1;
  }
  VirtualDevice_DisposePtr(device);
  return 0;
}

int32_t VirtualManager_ParseDestination(const char* caller, const char* address, uuid* id, const char** name)
{
  if (address == nullptr)
  {
    VLOG_DBG(s_Tag, "%s: no destination", caller != nullptr ? caller : "");
    return -1;
  }
  const char* dot = strchr(address, '.');
  if (dot == nullptr)
  {
    VLOG_ERR(s_Tag, "%s: no '.' in destination %s", caller != nullptr ? caller : "", address);
    return -4;
  }
  uuid parsed;
  if (uuid_Parse(&parsed, address) != 0)
  {
    VLOG_ERR(s_Tag, "%s: destination %s does not begin with a uuid", caller != nullptr ? caller : "", address);
    return -5;
  }
  if (id != nullptr)
    *id = parsed;
  if (name != nullptr)
    *name = dot + 1;
  return 0;
}

int32_t VirtualManager_GetPoint(const char* address, VirtualPoint** out)
{
  uuid id;
  const char* name = nullptr;
  int32_t rc = VirtualManager_ParseDestination("VirtualManager_GetPoint", address, &id, &name);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_GetPoint: VirtualManager_ParseDestination failed with error code: %d", rc);
    return -1;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
    return -3;
  rc = VirtualDevice_GetPoint(device, name, out);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", address, rc);
    return -2;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Transfers

int32_t VirtualManager_TransmitPoint(VirtualPoint* point, const char* address, const ComValue* value)
{
  if (address == nullptr)
    return 0;
  uuid id;
  const char* name = nullptr;
  int32_t rc = VirtualManager_ParseDestination("VirtualManager_TransmitPoint", address, &id, &name);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: %d", rc);
    return -2;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
  {
    if (_VirtualManager_Enqueue(address, value, nullptr, 1) != 0)
      return -5;
    VirtualManager_PumpUpdates();
    return 0;
  }
  VirtualPoint* target = nullptr;
  rc = VirtualDevice_GetPoint(device, name, &target);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", address, rc);
    return -4;
  }
  rc = VirtualPoint_ReceivedValue(target, value);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", rc);
    return -3;
  }
  return 0;
}

int32_t VirtualManager_ReceivePoint(const char* address, ComValue* out)
{
  if (out == nullptr)
    return -1;
  uuid id;
  const char* name = nullptr;
  int32_t rc = VirtualManager_ParseDestination("VirtualManager_ReceivePoint", address, &id, &name);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_ReceivePoint: VirtualManager_ParseDestination failed with error code: %d", rc);
    return -2;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
    return 1;
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
    return -2;
  }
  *out = point->value;
  return 0;
}

static uint32_t _VirtualManager_KeyHash(const char* key)
{
  uint32_t hash = 2166136261u;
  for (const char* c = key; *c != '\0'; c++)
    hash = (hash ^ (uint8_t)*c) * 16777619u;
  return hash;
}

// The one enqueue: the value's text is made only once it has a place, so that a point retrying
// against a full queue costs a scan and no formatting.
static int32_t _VirtualManager_Enqueue(const char* key, const ComValue* value, const char* text, int32_t transmit)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr || key == nullptr || (value == nullptr && text == nullptr))
    return -1;
  size_t keyLength = strlen(key);
  if (keyLength > VIRTUALMANAGER_KEY_MAX)
  {
    VLOG_ERR(s_Tag, "VirtualManager_EnqueueUpdate: refusing the update for %.64s...: an address of %u characters does not fit",
             key, (unsigned)keyLength);
    return -3;
  }
  uint32_t hash = _VirtualManager_KeyHash(key);
  VirtualManager_Update* entry = nullptr;
  for (uint32_t i = 0; i < manager->count && entry == nullptr; i++)
  {
    VirtualManager_Update* queued = &manager->queue[(manager->head + i) % VIRTUALMANAGER_QUEUE_SIZE];
    if (queued->keyHash == hash && strcmp(queued->key, key) == 0)
      entry = queued;
  }
  if (entry == nullptr && manager->count >= VIRTUALMANAGER_QUEUE_SIZE)
  {
    VLOG_DBG(s_Tag, "VirtualManager_EnqueueUpdate: queue full, dropping update for %s", key);
    return -2;
  }
  if (text == nullptr)
    text = ComValue_ToString(value);
  size_t valueLength = strlen(text);
  if (valueLength > VIRTUALMANAGER_VALUE_MAX)
  {
    VLOG_ERR(s_Tag, "VirtualManager_EnqueueUpdate: refusing the update for %s: a value of %u characters does not fit",
             key, (unsigned)valueLength);
    return -3;
  }
  if (entry != nullptr)
  {
    memcpy(entry->value, text, valueLength + 1);
    return 0;
  }
  entry = &manager->queue[manager->tail];
  memcpy(entry->key, key, keyLength + 1);
  memcpy(entry->value, text, valueLength + 1);
  entry->transmit = transmit;
  entry->keyHash = hash;
  manager->tail = (manager->tail + 1) % VIRTUALMANAGER_QUEUE_SIZE;
  manager->count++;
  return 0;
}

int32_t VirtualManager_EnqueueUpdate(const char* key, const char* value, int32_t transmit)
{
  if (value == nullptr)
    return -1;
  return _VirtualManager_Enqueue(key, nullptr, value, transmit);
}

int32_t VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value)
{
  if (point == nullptr || value == nullptr)
    return -1;
  char key[VIRTUALMANAGER_KEY_MAX + 2];
  if (VirtualPoint_GetAddress(point, key, sizeof key) < 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_PointUpdate: the address of %s.%s is too long for the cloud queue",
             point->device != nullptr ? point->device->id.text : "", point->name);
    return -3;
  }
  int32_t rc = _VirtualManager_Enqueue(key, value, nullptr, 0);
  VirtualManager_PumpUpdates();
  return rc;
}

int32_t VirtualManager_PumpUpdates(void)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr)
    return 0;
  uint64_t now = SystemMonotonicMS();
  if (manager->count == 0 || manager->inFlight >= VIRTUALMANAGER_IN_FLIGHT_MAX ||
      now < manager->lastSend + VirtualManager_PumpIntervalMS)
    return 0;
  VirtualManager_Update* entry = &manager->queue[manager->head];
  json_t* body = entry->transmit == 1
                   ? json_pack("{s:s, s:s, s:s}", "cmd", "set", "id", entry->key, "value", entry->value)
                   : json_pack("{s:s, s:s}", "src", entry->key, "value", entry->value);
  const char* method = entry->transmit == 1 ? "point" : "value";
  ComMessage* message = nullptr;
  int32_t rc = body != nullptr && manager->session != nullptr
                 ? wComSession_CreateJSONMessage(manager->session, nullptr, ComMessage_Type_UnAck, method, body, &message)
                 : -1;
  json_decref(body);
  if (rc != 0 || message == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s", entry->key);
    return 0;
  }
  rc = wComSession_SendMessage(manager->session, message, 0, 1, VirtualManager_PointUpdateCallback, manager);
  if (rc != 0)
  {
    wComSession_DestroyMessage(manager->session, message);
    VLOG_ERR(s_Tag, "VirtualManager_PumpUpdates: wComSession_SendMessage failed with error code: %d", rc);
    return 0;
  }
  manager->inFlight++;
  manager->lastSend = now;
  manager->head = (manager->head + 1) % VIRTUALMANAGER_QUEUE_SIZE;
  manager->count--;
  return 0;
}

int32_t VirtualManager_PointUpdateCallback(void* context, ComMessage_Event event, ComMessage* message,
                                           ComMessage* reply, uint64_t now)
{
  VirtualManager* manager = g_VirtualManager;
  if (event != ComMessage_Event_REMOVED || manager == nullptr || context != manager)
    return 0;
  if (manager->inFlight > 0)
    manager->inFlight--;
  VirtualManager_PumpUpdates();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The pass

int32_t VirtualManager_Work(uint64_t now)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr)
    return 0;
  if (manager->heartbeat != 0 && now > manager->heartbeat + VirtualManager_HeartbeatLapseMS)
  {
    VLOG_WRN(s_Tag, "VirtualManager_Work: Heartbeat timeout");
    manager->heartbeat = 0;
  }
  manager->inPass = 1;
  manager->writesLeft = VirtualManager_WritesPerPass;
  manager->passStart = SystemMonotonicMS();
  manager->refused = nullptr;
  // The walk begins with the device the last pass first refused a write, so that the devices at the
  // front of the list cannot keep the writes from those behind them; then it wraps round to the
  // front. Without a refusal the walk keeps the list's order.
  LinkedListNode* from = manager->devices.first;
  while (manager->walkFrom != nullptr && from != nullptr && from->value != manager->walkFrom)
    from = from->next;
  if (from == nullptr)
    from = manager->devices.first;
  // The next device is taken before the work, which may remove the one worked; the count bounds the
  // walk should the start device go meanwhile.
  uint32_t total = manager->devices.count;
  bool wrapped = from == manager->devices.first;
  LinkedListNode* node = from;
  for (uint32_t visited = 0; node != nullptr && visited < total; visited++)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    node = node->next;
    if (node == nullptr && !wrapped)
    {
      node = manager->devices.first;
      wrapped = true;
    }
    if (node != nullptr && node == from && wrapped)
      node = nullptr;
    manager->working = device;
    VirtualDevice_Work(device, now);
  }
  manager->working = nullptr;
  manager->walkFrom = manager->refused;
  manager->inPass = 0;
  VirtualManager_PumpUpdates();
  return 0;
}

uint8_t VirtualManager_TakeWrite(void)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr || !manager->inPass)
    return 1;
  if (manager->writesLeft == 0 || (manager->writesLeft < VirtualManager_WritesPerPass &&
                                   SystemMonotonicMS() - manager->passStart >= VirtualManager_WriteBudgetMS))
  {
    if (manager->refused == nullptr)
      manager->refused = manager->working;
    return 0;
  }
  manager->writesLeft--;
  return 1;
}

void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now)
{
  VirtualManager_Work(now);
}

// ---------------------------------------------------------------------------------------------
// Hashes

json_t* VirtualManager_DeviceEntry(const VirtualDevice* device, const char* noName)
{
  const char* type = json_string_value(json_object_get(device->document, "type"));
  const char* name = json_string_value(json_object_get(device->document, "name"));
  json_t* entry = json_object();
  json_object_set_new(entry, "id", json_string(device->id.text));
  json_object_set_new(entry, "type", json_string(type != nullptr ? type : "device"));
  json_object_set_new(entry, "model", json_string(device->model != nullptr ? device->model->name : ""));
  json_object_set_new(entry, "name", json_string(name != nullptr ? name : noName));
  return entry;
}

void VirtualManager_InvalidateHash(void)
{
  if (g_VirtualManager != nullptr)
    g_VirtualManager->hashDirty = 1;
}

uint32_t VirtualManager_GetHash(void)
{
  VirtualManager* manager = g_VirtualManager;
  if (manager == nullptr)
    return 0;
  if (!manager->hashDirty)
    return manager->hash;
  json_t* list = json_array();
  for (LinkedListNode* node = manager->devices.first; node != nullptr; node = node->next)
    json_array_append_new(list, VirtualManager_DeviceEntry((VirtualDevice*)node->value, ""));
  std::string text = VirtualDevice_HashText(list);
  json_decref(list);
  manager->hash = crc32(0, text.data(), text.size());
  manager->hashDirty = 0;
  return manager->hash;
}

uint32_t VirtualManager_GetCombinedPointsHash(void)
{
  uint32_t hash = 0;
  if (g_VirtualManager == nullptr)
    return hash;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    char text[16];
    int length = snprintf(text, sizeof text, "%x", (unsigned)VirtualDevice_GetHash((VirtualDevice*)node->value));
    hash = crc32(hash, text, (size_t)length);
  }
  return hash;
}

// ---------------------------------------------------------------------------------------------
// Device files

int32_t VirtualManager_LoadDevice(VirtualModel* model, const char* id)
{
  std::string path = std::string(g_VirtualManager->folder) + "/" + id + "." + model->name;
  json_error_t error;
  json_t* file = jansson_loadFile(path.c_str(), 0, &error);
  if (!json_is_object(file))
  {
    VLOG_ERR(s_Tag, "Failed to load virtual device data from file: %s", path.c_str());
    json_decref(file);
    return -1;
  }
  int32_t result = 0;
  if (model->callbacks.create == nullptr)
  {
    VLOG_DBG(s_Tag, "Virtual %s/%s create function not implemented!", model->type, model->name);
    result = -4;
  }
  else if (json_object_get(file, "data") == nullptr)
  {
    VLOG_ERR(s_Tag, "Data object missing in device file: %s", path.c_str());
    result = -5;
  }
  else
  {
    int32_t rc = VirtualManager_CreateDevice(model->name, file, nullptr);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d",
               path.c_str(), rc);
      result = -2;
    }
  }
  json_decref(file);
  return result;
}

int32_t VirtualManager_LoadDevices(VirtualModel* model)
{
  if (g_VirtualManager == nullptr || model == nullptr || model->serviceOwned)
    return 0;
  FolderIterator iterator;
  if (Folder_Open(&iterator, g_VirtualManager->folder) != 0)
    return 0;
  for (; Folder_HasNext(&iterator); Folder_Next(&iterator))
  {
    FolderItem item;
    if (Folder_ReadItem(&iterator, &item) != 0 || item.isDirectory)
      continue;
    const char* dot = strrchr(item.name, '.');
    if (strlen(item.name) < 8 || dot == nullptr || strcmp(dot + 1, model->name) != 0)
      continue;
    VLOG_DBG(s_Tag, "Found file: %s", item.name);
    uuid id;
    if (uuid_Parse(&id, item.name) != 0)
      continue;
    int32_t rc = VirtualManager_LoadDevice(model, id.text);
    if (rc != 0)
      VLOG_ERR(s_Tag, "VirtualManager_LoadDevices(%s): %i", item.name, rc);
  }
  Folder_Close(&iterator);
  return 0;
}
