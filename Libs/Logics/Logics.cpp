// The logic engine's container: the LOGIC model through which applications come and go, the block
// storage folder, the container's task and the "Logics" session.
#include "Libs/Logics/Logics.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/Folder.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualManagerSession.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <cstring>

// Keeps the running logic applications in step with the devices of one point model, and lets a
// remote session commit staged changes to them. The model's create and destroy callbacks build and
// link an application, or unlink and dispose of it. A commit goes through the application's
// device, not through the list directly. Model callbacks and session messages first pass the same
// check that their container is the one the service holds, so a late call finds nothing to act on.
// Start-up builds model, folder, session and task in that order, and a failure at any step goes
// through the normal disposal.
const char g_Logics_Tag[] = "Logics";
const char g_Logics_ModelName[] = "LOGIC";
const char g_Logics_SessionType[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
const char g_Logics_StorageFolder[] = "storage";
static const char* const s_Tag = g_Logics_Tag;
static const char s_SessionChannel[] = "Logics";

/* ------------------------------------------------------------ the live container */

// The model outlives containers (a stop, a failed start): its callbacks act only for the container
// the service holds now.
static Logics* _Logics_Live(void* userData)
{
  // Only the pointer value is compared and userData is never dereferenced, so the test also works
  // when it refers to a container already freed.
  if (userData == nullptr || g_LogicsService == nullptr || g_LogicsService->logics != userData)
    return nullptr;
  return (Logics*)userData;
}

// Installed as g_Logic_StorageFolderOf during initialisation. A null container or an unset or
// empty folder string falls back to the default name, so the result is never null. The text is
// borrowed from the container and lasts only as long as it does.
static const char* _Logics_StorageFolderOf(const Logics* container)
{
  if (container == nullptr || container->storageFolder.data == nullptr || container->storageFolder.length == 0)
    return g_Logics_StorageFolder;
  return container->storageFolder.data;
}

/* ------------------------------------------------------------ model callbacks */

int32_t LogicsModel_Create(VirtualModel*, void* userData, json_t* data, VirtualDevice* device)
{
  Logics* logics = _Logics_Live(userData);
  Logic* application = nullptr;
  int32_t rc = logics != nullptr ? Logic_Initialize(logics, device, data, nullptr, nullptr, &application) : -1;
  // Until it is linked, the application belongs to this function, so a failed link must dispose of
  // it here; no other path would reach it.
  if (rc == 0 && application != nullptr && LinkedList_AddLast(&logics->applications, application) != 0)
  {
    Logic_Dispose(application);
    rc = -1;
  }
  // A zero result without an application also counts as failure. The caller sees -1 whatever the
  // cause; the specific code appears only in the first debug line.
  if (rc != 0 || application == nullptr)
  {
    VLOG_DBG(s_Tag, "Logic_Initialize: %i", rc);
    VLOG_DBG(s_Tag, "Logics_CreateHandle: Logics_LoadApplication result: %i", -1);
    return -1;
  }
  return 0;
}

json_t* LogicsModel_Get(void*)
{
  return json_pack("{s:i}", "version", 6);
}

// By its uuid first, as the cloud names it; else by the device it was made for, so that an
// application whose document names another id still stops with its device.
static Logic* _Logics_FindForDevice(Logics* logics, const char* deviceID)
{
  // The uuid match takes precedence over the whole list: the device loop starts only when it found
  // nothing, and stops at its first hit.
  Logic* found = Logics_GetApplication(logics, deviceID);
  for (LinkedListNode* node = logics->applications.first; found == nullptr && node != nullptr; node = node->next)
  {
    Logic* application = (Logic*)node->value;
    if (application->device != nullptr && strcmp(application->device->id.text, deviceID) == 0)
      found = application;
  }
  return found;
}

int32_t LogicsModel_Destroy(void* userData, const char* deviceID)
{
  Logics* logics = _Logics_Live(userData);
  if (logics == nullptr || deviceID == nullptr)
    return 1;
  Logic* application = _Logics_FindForDevice(logics, deviceID);
  if (application == nullptr)
    return 1;
  // Unlink before disposing, so the list never holds a pointer to a freed application.
  Logics_RemoveApplication(logics, application);
  Logic_Dispose(application);
  return 0;
}

/* ------------------------------------------------------------ applications */

Logic* Logics_GetApplication(Logics* logics, const char* uuidText)
{
  if (logics == nullptr || uuidText == nullptr)
    return nullptr;
  for (LinkedListNode* node = logics->applications.first; node != nullptr; node = node->next)
  {
    Logic* application = (Logic*)node->value;
    if (strcmp(application->uuid.text, uuidText) == 0)
      return application;
  }
  return nullptr;
}

int32_t Logics_RemoveApplication(Logics* logics, Logic* application)
{
  if (logics != nullptr && application != nullptr)
    LinkedList_Remove(&logics->applications, application);
  return 0;
}

/* ------------------------------------------------------------ session */

static int32_t _Logics_Answer(json_t** reply, int32_t code, const char* text)
{
  // Whatever *reply held is released before it is replaced, so a caller must pass either null or a
  // reference it owns there. The code is returned even when no reply is wanted.
  if (reply != nullptr)
  {
    json_decref(*reply);
    *reply = json_string(text);
  }
  return code;
}

// The application's ".save" staging is its LOGIC device's: committing it replaces the application
// by one built from the staged document (the point model rolls back when that one does not build).
static int32_t _Logics_Commit(Logic* application)
{
  if (application->device == nullptr)
    return -10;
  // The device is kept in a local because a successful commit replaces the application; the old
  // pointer must not be read after the call.
  VirtualDevice* device = application->device;
  int32_t rc = VirtualDevice_CommitData(device);
  if (rc == 0)
  {
    VirtualManager_InvalidateHash();
    VirtualDevice_InvalidateHash(device);
  }
  return rc;
}

int32_t Logics_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  Logics* logics = _Logics_Live(owner);
  // Returning 0 here leaves the reply untouched, as it does for undecrypted messages and for
  // methods other than Commit.
  if (logics == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING)
    return 0;
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "Logics_JSONMessageReceived: Message not decrypted!");
    return 0;
  }
  const char* method = message->method.value.text;
  if (strcmp(method, "Commit") != 0)
    return 0;
  // A commit replaces a running application: the same right as the point session's "commit".
  if (!VirtualManagerSession_SenderMay(message, RIGHTS_POSITION_CONFIGURE))
  {
    VLOG_WRN(s_Tag, "Logics_JSONMessageReceived: Commit refused: the sender lacks the right %c",
             g_Rights_Letters[RIGHTS_POSITION_CONFIGURE]);
    return _Logics_Answer(reply, -5, "Permission denied!");
  }
  json_t* version = json_object_get(request, "version");
  // The version must be the JSON integer 1: a missing value, the string "1" and the real 1.0 all
  // answer -1.
  if (!json_is_integer(version) || json_integer_value(version) != 1)
    return _Logics_Answer(reply, -1, "Unknown request version!");
  const char* uuidText = json_string_value(json_object_get(request, "uuid"));
  if (uuidText == nullptr)
    return _Logics_Answer(reply, -2, "No uuid in request!");
  Logic* application = Logics_GetApplication(logics, uuidText);
  if (application == nullptr)
    return _Logics_Answer(reply, -3, "Failed to find app!");
  int32_t rc = _Logics_Commit(application);
  VLOG_DBG(s_Tag, "Logic_Commit: %i", rc);
  // Every commit failure, including the -10 for an application without a device, reaches the
  // sender as -4; the precise code is only logged.
  if (rc != 0)
    return _Logics_Answer(reply, -4, "Failed to commit .save file!");
  return _Logics_Answer(reply, 0, "Committed");
}

/* ------------------------------------------------------------ life */

static void _Logics_TaskWork(StateMachineTask*, uint64_t)
{
}

// The session ends with the core's when the cloud network goes first: forget it then.
static int32_t _Logics_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void*)
{
  Logics* logics = hook != nullptr ? (Logics*)hook->user : nullptr;
  // Comparing the hook's owner with the current session keeps the end of some other session from
  // clearing this pointer.
  if (eventId == wComSession_Event_Disposed && logics != nullptr && hooks != nullptr &&
      hooks->owner == logics->session)
    logics->session = nullptr;
  return 0;
}

static VirtualModel* _Logics_Model(Logics* logics)
{
  // An already registered model is reused and pointed at the new container, so a restart does not
  // register it twice.
  VirtualModel* model = VirtualManager_GetModel(g_Logics_ModelName);
  if (model == nullptr)
  {
    model = VirtualManager_RegisterModel(logics, "process", g_Logics_ModelName, "Logic application");
    if (model == nullptr)
      return nullptr;
    model->serviceOwned = 1;
  }
  model->userData = logics;
  model->callbacks.create = LogicsModel_Create;
  model->callbacks.get = LogicsModel_Get;
  model->callbacks.destroy = LogicsModel_Destroy;
  return model;
}

int32_t Logics_Initialize(Logics** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  // The record starts zeroed, so Logics_Dispose can tell from null task and session pointers which
  // steps were never reached.
  Logics* logics = (Logics*)WAllocator_Calloc(sizeof(Logics));
  if (logics == nullptr)
    return -1;
  LinkedList_Initialize(&logics->applications);
  g_Logic_StorageFolderOf = _Logics_StorageFolderOf;

  int32_t rc = 0;
  // The chain stops at the first failure, and the folder must be confirmed to exist as well as
  // created without error.
  if (_Logics_Model(logics) == nullptr)
    rc = -2;
  else if (wString_Initialize(&logics->storageFolder, 16) != 0 ||
           wString_Set(&logics->storageFolder, g_Logics_StorageFolder) != 0 ||
           Folder_CreateRecursive(logics->storageFolder.data) < 0 || Folder_Exists(logics->storageFolder.data) != 1)
    rc = -4;
  if (rc == 0)
  {
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, s_SessionChannel, 0);
    wComSession* session = nullptr;
    // Three outcomes: 0 with a session wires it up, -2 continues with logics->session null, and
    // anything else, including 0 without a session, fails with -5.
    int32_t spawned = VoroCore_SpawnSession(&channel, g_Logics_SessionType, &session);
    // -2: no cloud connection's device to open it on; the engine runs without its session.
    if (spawned == 0 && session != nullptr)
    {
      // The owner set here is what the message handler receives and checks against the live
      // container.
      session->owner = logics;
      session->jsonCallback = Logics_JSONMessageReceived;
      EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, logics, _Logics_SessionEvent);
      logics->session = session;
    }
    else if (spawned != -2)
    {
      VLOG_ERR(s_Tag, "Failed to initialize session for Logics!");
      VLOG_DBG(s_Tag, "VoroCore_SpawnSession: %i", spawned);
      rc = -5;
    }
  }
  if (rc == 0)
  {
    logics->task = StateMachineWorker_CreateTask(logics, _Logics_TaskWork, g_Logics_Tag, g_Logics_Tag);
    if (logics->task == nullptr)
      rc = -6;
  }
  if (rc != 0)
  {
    // Disposal also detaches the model and closes a session that was already opened; *out stays
    // null.
    Logics_Dispose(logics);
    return rc;
  }
  *out = logics;
  return 0;
}

int32_t Logics_Dispose(Logics* logics)
{
  if (logics == nullptr)
    return 0;
  if (logics->task != nullptr)
    StateMachineWorker_DeleteTask(logics->task);
  logics->task = nullptr;
  // Each application is unlinked before it is disposed of. This must come before storageFolder is
  // released, because disposing of a block still writes its dirty storage into that folder.
  while (logics->applications.count > 0)
    Logic_Dispose((Logic*)LinkedList_RemoveFirst(&logics->applications));
  LinkedList_Dispose(&logics->applications);
  wComSession* session = logics->session;
  // The field is cleared before the session is closed, so a Disposed event raised meanwhile no
  // longer matches it. Owner and callback are cleared too, so no message is delivered to this
  // record.
  logics->session = nullptr;
  if (session != nullptr)
  {
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    VoroCore_UnSpawnSession(session);
  }
  // The model stays registered: it must not reach this record again.
  VirtualModel* model = VirtualManager_GetModel(g_Logics_ModelName);
  // Detach only if the model still points here; a newer container that has taken it over keeps its
  // registration.
  if (model != nullptr && model->userData == logics)
    model->userData = nullptr;
  wString_Dispose(&logics->storageFolder);
  WAllocator_Free(logics);
  return 0;
}
