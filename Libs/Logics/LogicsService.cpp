// The logic service: its registration, its start and stop, and the logics that bundles register.
#include "Libs/Logics/LogicsService.h"

#include "Libs/Logics/Blocks/Alarming/AlarmBlocks.h"
#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"
#include "Libs/Logics/Blocks/Energy/RegulatorBlocks.h"
#include "Libs/Logics/Blocks/Energy/SpotpriceBlocks.h"
#include "Libs/Logics/Blocks/Global/HardwareBlocks.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Blocks/Logics/DimmerBlock.h"
#include "Libs/Logics/Blocks/Logics/GateBlocks.h"
#include "Libs/Logics/Blocks/Logics/SequencerBlocks.h"
#include "Libs/Logics/Blocks/Logics/SwitchBlocks.h"
#include "Libs/Logics/Blocks/Math/CounterBlocks.h"
#include "Libs/Logics/Blocks/Math/MathBlocks.h"
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"
#include "Libs/Logics/Blocks/Other/InlinePage.h"
#include "Libs/Logics/Blocks/Other/TextBlocks.h"
#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"
#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"
#include "Libs/Logics/Blocks/Timing/KTABokning.h"
#include "Libs/Logics/Blocks/Timing/PreheatPlanner.h"
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"
#include "Libs/Logics/Blocks/Timing/SolarBlock.h"
#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"
#include "Libs/Logics/Blocks/Timing/TimerBlock.h"
#include "Libs/Logics/Blocks/Weather/WeatherBlock.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

#include <cstring>

// Connects the service registry, the point model and the logic container through one record,
// g_LogicsService. A registration becomes a device of the logic model plus a kept entry, or an
// entry alone while there is no container. Stop disposes of the container, refreshes the entries
// from their devices and then destroys those devices; Start builds a container and makes devices
// from the entries again. Initialize must come first, since it creates the record that the
// callbacks and RegisterLogic look up, and Dispose ends its life.
const char g_LogicsService_ID[] = "b999e320-d113-4907-9ba5-3da944334b15";
const char g_LogicsService_Name[] = "Logics";
const char g_LogicsService_Icon[] = "3132438";
static const char* const s_Tag = g_Logics_Tag;

// Set by Initialize and cleared by Dispose. The callbacks compare their context with it, so it has
// to stay set for as long as Start or Stop should do any work.
LogicsService* g_LogicsService = nullptr;

void LogicsService_RegisterBlockTypes(void)
{
  // Every block family built into the program.
  static const struct
  {
    // Used for the log line alone, to tell which family failed.
    const char* name;
    int32_t (*registerFamily)(void);
  } s_Families[] = {
    {"Logics_PointBlocks_Register", Logics_PointBlocks_Register},
    {"Logics_HardwareBlocks_Register", Logics_HardwareBlocks_Register},
    {"Logics_InlinePage_Register", Logics_InlinePage_Register},
    {"Logics_GateBlocks_Register", Logics_GateBlocks_Register},
    {"Logics_MathBlocks_Register", Logics_MathBlocks_Register},
    {"Logics_SignalConditioning_Register", Logics_SignalConditioning_Register},
    {"Logics_SwitchBlocks_Register", Logics_SwitchBlocks_Register},
    {"Logics_TextBlocks_Register", Logics_TextBlocks_Register},
    {"Logics_WeatherBlock_Register", Logics_WeatherBlock_Register},
    {"Logics_AdvancedSchedule_Register", Logics_AdvancedSchedule_Register},
    {"Logics_AlarmBlocks_Register", Logics_AlarmBlocks_Register},
    {"Logics_CommunicationBlocks_Register", Logics_CommunicationBlocks_Register},
    {"Logics_SpotpriceBlocks_Register", Logics_SpotpriceBlocks_Register},
    {"Logics_DimmerBlock_Register", Logics_DimmerBlock_Register},
    {"Logics_SequencerBlocks_Register", Logics_SequencerBlocks_Register},
    {"Logics_ClockBlocks_Register", Logics_ClockBlocks_Register},
    {"Logics_PulseBlocks_Register", Logics_PulseBlocks_Register},
    {"Logics_SolarBlock_Register", Logics_SolarBlock_Register},
    {"Logics_TimerBlock_Register", Logics_TimerBlock_Register},
    {"Logics_RegulatorBlocks_Register", Logics_RegulatorBlocks_Register},
    {"Logics_StagedBlocks_Register", Logics_StagedBlocks_Register},
    {"Logics_CounterBlocks_Register", Logics_CounterBlocks_Register},
    {"Logics_KTABokning_Register", Logics_KTABokning_Register},
    {"Logics_PreheatPlanner_Register", Logics_PreheatPlanner_Register},
  };
  for (const auto& family : s_Families)
  {
    // A family that fails is logged and the loop goes on, so one failure does not keep the later
    // families from registering.
    int32_t rc = family.registerFamily();
    if (rc != 0)
      VLOG_ERR(s_Tag, "%s: %i", family.name, rc);
  }
}

LogicsService_BlockTypesFn g_LogicsService_RegisterBlockTypes = LogicsService_RegisterBlockTypes;

// The registry may hold the callbacks after a dispose: only the live record is served.
static LogicsService* _LogicsService_Of(void* context)
{
  // The context is compared and not dereferenced, so a pointer left over from a freed record
  // yields null here instead of being read.
  return context != nullptr && context == g_LogicsService ? g_LogicsService : nullptr;
}

/* ------------------------------------------------------------ kept registrations */

static void _LogicsService_FreeEntry(LogicsService_Entry* entry)
{
  // Keep also passes entries that are half filled, with id or name still null after a failed copy.
  // The entry must be out of the list by now, or the list would hold a freed pointer.
  if (entry == nullptr)
    return;
  WAllocator_Free(entry->id);
  WAllocator_Free(entry->name);
  json_decref(entry->document);
  WAllocator_Free(entry);
}

// The comparison is exact, so callers pass the lower-case text that uuid_Parse produced. Keep
// drops an older entry before it adds one, so an id occurs at most once.
static LogicsService_Entry* _LogicsService_FindEntry(LogicsService* service, const char* id)
{
  for (LinkedListNode* node = service->registered.first; node != nullptr; node = node->next)
  {
    LogicsService_Entry* entry = (LogicsService_Entry*)node->value;
    if (strcmp(entry->id, id) == 0)
      return entry;
  }
  return nullptr;
}

static void _LogicsService_Forget(LogicsService* service, const char* id)
{
  LogicsService_Entry* entry = _LogicsService_FindEntry(service, id);
  if (entry == nullptr)
    return;
  // The entry leaves the list before it is freed; an id that was not kept has already returned
  // above without effect.
  LinkedList_Remove(&service->registered, entry);
  _LogicsService_FreeEntry(entry);
}

// A new registration replaces a kept one of the same id.
static int32_t _LogicsService_Keep(LogicsService* service, const char* id, const char* name, json_t* document)
{
  LogicsService_Entry* entry = (LogicsService_Entry*)WAllocator_Calloc(sizeof(LogicsService_Entry));
  if (entry == nullptr)
    return -1;
  entry->id = strdup_(id);
  entry->name = strdup_(name);
  // Takes a reference of its own, so the caller keeps its reference and still has to release it.
  entry->document = json_incref(document);
  if (entry->id == nullptr || entry->name == nullptr)
  {
    _LogicsService_FreeEntry(entry);
    return -1;
  }
  // The old entry goes only after the copies are made: a failed allocation leaves the earlier
  // registration in place, and arguments that point into the old entry are still valid while they
  // are copied.
  _LogicsService_Forget(service, id);
  if (LinkedList_AddLast(&service->registered, entry) != 0)
  {
    _LogicsService_FreeEntry(entry);
    return -1;
  }
  return 0;
}

/* ------------------------------------------------------------ devices */

// 0 with the device made; the point model's result otherwise (1 when the id is taken).
static int32_t _LogicsService_CreateDevice(const char* id, const char* name, json_t* document, int32_t* failure)
{
  json_t* description = json_object();
  if (description == nullptr)
  {
    *failure = -2;
    return -1;
  }
  // json_object_set_new takes over the new strings, while json_object_set adds a reference to the
  // caller's document. json_string gives null for text that is not valid UTF-8, which makes the
  // set fail, so such a name ends in -3.
  if (json_object_set_new(description, "id", json_string(id)) != 0 ||
      json_object_set_new(description, "name", json_string(name)) != 0 ||
      json_object_set(description, "data", document) != 0)
  {
    json_decref(description);
    *failure = -3;
    return -1;
  }
  VirtualDevice* device = nullptr;
  int32_t rc = VirtualManager_CreateDevice(g_Logics_ModelName, description, &device);
  // Releases this function's reference whether or not the device was made; the caller's reference
  // to the document is unaffected.
  json_decref(description);
  // The model's result can be positive, such as 1 for a taken id. RegisterLogic therefore returns
  // the separate failure code, because a 1 from there means "kept but not running".
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_CreateDevice(%s/%s): %i", g_Logics_ModelName, id, rc);
    *failure = -4;
  }
  return rc;
}

// Every application went with the container; their devices go too (their files stay), so that the
// next start makes them anew. A kept logic takes the device's data along, which a commit may have
// changed since its registration; one whose device someone else deleted is forgotten.
static void _LogicsService_RemoveDevices(LogicsService* service)
{
  VirtualModel* model = VirtualManager_GetModel(g_Logics_ModelName);
  for (LinkedListNode* node = service->registered.first; node != nullptr;)
  {
    LogicsService_Entry* entry = (LogicsService_Entry*)node->value;
    // Moves on before the entry may be removed below, since its node must not be used after that.
    node = node->next;
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(entry->id, &device) != 0 || device->model != model)
    {
      // A missing device counts as a deletion only if it had been made. An entry with running 1
      // and no device is dropped; one registered during a stop has running 0 and no device either,
      // and stays for the next start.
      if (entry->running)
      {
        LinkedList_Remove(&service->registered, entry);
        _LogicsService_FreeEntry(entry);
      }
      continue;
    }
    // json_object_get returns a borrowed reference. The entry takes its own below, which keeps the
    // data alive when the device is destroyed further down.
    json_t* data = json_object_get(device->document, "data");
    if (data != nullptr && data != entry->document)
    {
      json_decref(entry->document);
      entry->document = json_incref(data);
    }
  }
  if (model == nullptr || g_VirtualManager == nullptr)
    return;
  // Goes through the whole point model, so devices of this model that have no kept entry are
  // destroyed too. This has to follow the loop above, which still reads the devices' documents.
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr;)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    node = node->next;
    if (device->model == model)
      VirtualManager_DestroyDevice(&device, 0);
  }
  // With the flags cleared, a second stop does not mistake the missing devices for deletions.
  // Dispose relies on this, as it can run the stop twice.
  for (LinkedListNode* node = service->registered.first; node != nullptr; node = node->next)
    ((LogicsService_Entry*)node->value)->running = 0;
}

static void _LogicsService_RegisterKept(LogicsService* service)
{
  // Makes the devices in registration order. One that fails gets running 0 and stays in the list,
  // so a later stop does not drop it and the next start tries it again.
  for (LinkedListNode* node = service->registered.first; node != nullptr; node = node->next)
  {
    LogicsService_Entry* entry = (LogicsService_Entry*)node->value;
    int32_t failure = 0;
    int32_t rc = _LogicsService_CreateDevice(entry->id, entry->name, entry->document, &failure);
    entry->running = rc == 0 ? 1 : 0;
    if (rc == 0)
      VLOG_INF(s_Tag, "Registered logic \"%s\" (%s)", entry->name, entry->id);
  }
}

/* ------------------------------------------------------------ service life */

int32_t LogicsService_Initialize(void)
{
  // A repeated call changes nothing: neither the block types nor the service are registered a
  // second time.
  if (g_LogicsService != nullptr)
    return 1;
  if (g_LogicsService_RegisterBlockTypes != nullptr)
    g_LogicsService_RegisterBlockTypes();
  LogicsService* service = (LogicsService*)WAllocator_Calloc(sizeof(LogicsService));
  if (service == nullptr)
    return -1;
  LinkedList_Initialize(&service->registered);
  Service* registered = nullptr;
  int32_t rc = Services_Register(g_LogicsService_ID, g_LogicsService_Name, g_LogicsService_Icon, 1, &registered);
  // A zero result without a service record counts as a failure too, because the callbacks and the
  // context are written into that record.
  if (rc != 0 || registered == nullptr)
  {
    VLOG_ERR(s_Tag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", g_LogicsService_Name, rc);
    LinkedList_Dispose(&service->registered);
    WAllocator_Free(service);
    return -2;
  }
  service->service = registered;
  registered->context = service;
  registered->callbacks.start = LogicsService_Start;
  registered->callbacks.stop = LogicsService_Stop;
  // Set before the container is built, so that the record stays reachable if that fails. The
  // service remains registered, and Start can find the record and try again.
  g_LogicsService = service;
  rc = Logics_Initialize(&service->logics);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to initialize Logics! Errorcode: %i", rc);
    // Null is how Start and RegisterLogic recognise that there is no container, so no leftover
    // value may remain here.
    service->logics = nullptr;
    return -3;
  }
  return 0;
}

int32_t LogicsService_Start(void* context)
{
  LogicsService* service = _LogicsService_Of(context);
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "LogicsService_Start();");
  // The first start after a successful Initialize ends here, since the container exists already.
  // After a stop the pointer is null and the code below rebuilds it.
  if (service->logics != nullptr)
    return 0;
  // A stop took the container: build it again and bring back what the bundles registered.
  int32_t rc = Logics_Initialize(&service->logics);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to initialize Logics! Errorcode: %i", rc);
    service->logics = nullptr;
    return -2;
  }
  // Start returns 0 even if some kept logics could not be made again; those failures show in their
  // running flags.
  _LogicsService_RegisterKept(service);
  return 0;
}

int32_t LogicsService_Stop(void* context)
{
  LogicsService* service = _LogicsService_Of(context);
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "LogicsService_Stop();");
  Logics* logics = service->logics;
  // Cleared before the disposal, so a RegisterLogic call made while the container is being taken
  // down only keeps its document and makes no device.
  service->logics = nullptr;
  Logics_Dispose(logics);
  _LogicsService_RemoveDevices(service);
  return 0;
}

void LogicsService_Dispose(void)
{
  LogicsService* service = g_LogicsService;
  if (service == nullptr)
    return;
  // Out of the registry the record is never called again; the registry stops the service first.
  Service* registered = nullptr;
  // Unregisters only if the registry still holds this very record under the id; the pointers are
  // compared before the stored one is used.
  if (service->service != nullptr && Services_Get(g_LogicsService_ID, &registered) == 0 &&
      registered == service->service)
    Services_Unregister(service->service);
  // Does the stop itself for a service that was no longer in the registry. It needs
  // g_LogicsService to be still set, which is why that is cleared further down.
  LogicsService_Stop(service);
  while (service->registered.count > 0)
    _LogicsService_FreeEntry((LogicsService_Entry*)LinkedList_RemoveFirst(&service->registered));
  LinkedList_Dispose(&service->registered);
  g_LogicsService = nullptr;
  WAllocator_Free(service);
}

/* ------------------------------------------------------------ logics for bundles */

int32_t LogicsService_RegisterLogic(const char* id, const char* name, json_t* document)
{
  if (id == nullptr || name == nullptr || document == nullptr)
    return -1;
  // The device, its file and the application are named by the id: only a uuid, and always in the
  // lower-case form by which "delete" and the cloud find it again.
  uuid parsed;
  if (uuid_Validate(id) != 1 || uuid_Parse(&parsed, id) != 0)
  {
    VLOG_ERR(s_Tag, "LogicsService_RegisterLogic: \"%s\" is no uuid", id);
    return -1;
  }
  LogicsService* service = g_LogicsService;
  if (service == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_CreateDevice(%s/%s): %i", g_Logics_ModelName, parsed.text, -1);
    return -4;
  }
  // While stopped, registering an id again replaces the kept name and document and returns 1 each
  // time. While running, the same repeat fails in the point model with -4 and leaves the kept
  // entry as it was.
  if (service->logics == nullptr)
  {
    if (_LogicsService_Keep(service, parsed.text, name, document) != 0)
      return -2;
    VLOG_INF(s_Tag, "Logic \"%s\" (%s) runs when the logic service starts", name, parsed.text);
    return 1;
  }
  int32_t failure = 0;
  int32_t rc = _LogicsService_CreateDevice(parsed.text, name, document, &failure);
  if (rc != 0)
    return failure;
  // The lookup finds the entry that Keep has just added under the same text. If keeping fails, the
  // logic still runs and the result is still 0.
  if (_LogicsService_Keep(service, parsed.text, name, document) == 0)
    _LogicsService_FindEntry(service, parsed.text)->running = 1;
  else
    VLOG_WRN(s_Tag, "Logic \"%s\" (%s) does not come back after a disable of the service", name, parsed.text);
  VLOG_INF(s_Tag, "Registered logic \"%s\" (%s)", name, parsed.text);
  return 0;
}

int32_t LogicsService_UnregisterLogic(const char* id)
{
  if (id == nullptr)
    return -1;
  uuid parsed;
  // Text that is no uuid is used as it stands and not rejected. For a uuid, key points into
  // parsed, which lives until the function returns.
  const char* key = uuid_Validate(id) == 1 && uuid_Parse(&parsed, id) == 0 ? parsed.text : id;
  // Done before the device lookup, so it also works during a stop: a logic that was only kept is
  // forgotten and does not come back, although the call then returns -2.
  if (g_LogicsService != nullptr)
    _LogicsService_Forget(g_LogicsService, key);
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(key, &device) != 0 || device == nullptr ||
      device->model != VirtualManager_GetModel(g_Logics_ModelName))
    return -2;
  VirtualModel* model = device->model;
  // The model's callback gets the id text stored in the device, so it has to run before the device
  // is destroyed.
  if (model != nullptr && model->callbacks.destroy != nullptr)
    model->callbacks.destroy(model->userData, device->id.text);
  int32_t rc = VirtualManager_DestroyDevice(&device, 0);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_DestroyDevice(%s): %i", key, rc);
    return -3;
  }
  VLOG_INF(s_Tag, "Unregistered logic (%s)", key);
  return 0;
}
