#include "Libs/Services/Services.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Rights.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

// The registry lives in the library while the core session it hangs its sessions on belongs to the
// core, which a module's test or a tool need not link. Weakly bound, the spawn is simply missing
// there, and the registry goes without sessions as it does on a controller without a cloud; the
// controller itself always links the core.
decltype(VoroCore_SpawnSession) VoroCore_SpawnSession __attribute__((weak));

static const char s_Tag[] = "Services";
static const char s_ServiceTag[] = "Service";

static const char s_AppsFolder[] = "apps";
static const char s_RegistryChannel[] = "STRING(Services)";

const char g_Services_SessionType[] = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";
const char g_Service_SessionType[] = "2e52ee94-b3e4-409e-9985-c25f4537de63";
static const uint64_t s_PassIntervalMS = 1000;

Services* g_Services = nullptr;

// ---------------------------------------------------------------------------------------------
// Files

static std::string _Service_Folder(const Service* service)
{
  return std::string(s_AppsFolder) + "/" + service->id.text;
}

static std::string _Service_ConfigPath(const Service* service)
{
  return _Service_Folder(service) + "/config.json";
}

// Cut to fit at a character boundary: a name cut inside a multi-byte character is no valid UTF-8,
// and the JSON library refuses such a text, which would drop the service from "list".
static void _Service_CopyText(char* destination, size_t size, const char* source)
{
  if (source == nullptr)
    source = "";
  size_t length = strnlen(source, size - 1);
  if (source[length] != '\0')
  {
    while (length > 0 && ((uint8_t)source[length] & 0xC0) == 0x80)
      length--;
  }
  memcpy(destination, source, length);
  destination[length] = '\0';
}

// The library's text of a document, released through the allocator it came from.
static bool _Services_Text(const json_t* document, size_t flags, std::string* out)
{
  char* text = jansson_dumps(document, flags);
  if (text == nullptr)
    return false;
  out->assign(text);
  WAllocator_Free(text);
  return true;
}

// Writes the document with an indent of 1 through a temporary file, so that a crash leaves either
// the old or the new file; a file that already holds that very text is not written again.
static int32_t _Service_WriteJSON(const std::string& path, json_t* document)
{
  std::string text;
  if (!_Services_Text(document, JSON_INDENT(1), &text))
    return -1;
  int32_t rc = 0;
  char* old = File_LoadString(path.c_str());
  if (old == nullptr || text != old)
    rc = File_WriteAllAtomic(path.c_str(), text.data(), (uint32_t)text.size()) == 0 ? 0 : -2;
  WAllocator_Free(old);
  return rc;
}

// An unreadable file is moved aside, never overwritten, so that what it held can still be read.
static void _Service_SetAside(const std::string& path)
{
  std::string aside = path + ".bad";
  if (rename(path.c_str(), aside.c_str()) == 0)
    VLOG_WRN(s_ServiceTag, "Kept unreadable %s as %s", path.c_str(), aside.c_str());
  else if (errno != ENOENT)
    VLOG_ERR(s_ServiceTag, "Failed to set %s aside: %s", path.c_str(), strerror(errno));
}

static int32_t _Service_FileExists(const std::string& path)
{
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr)
    return errno != ENOENT;
  fclose(file);
  return 1;
}

// The configuration a write would leave: a copy of the held one (or a fresh {"version": 1}).
static json_t* _Service_CopyConfig(const Service* service)
{
  if (json_is_object(service->config))
    return json_deep_copy(service->config);
  json_t* copy = json_object();
  if (copy != nullptr)
    json_object_set_new(copy, "version", json_integer(1));
  return copy;
}

// Writes next and only then makes it the held configuration; next is consumed either way. Every
// save goes through here, so a failed one is logged here.
static int32_t _Service_Commit(Service* service, json_t* next)
{
  int32_t rc = next != nullptr ? _Service_WriteJSON(_Service_ConfigPath(service), next) : -1;
  if (rc != 0)
  {
    VLOG_ERR(s_ServiceTag, "Service_SaveConfig(%s): Failed to save config.json > Errorcode = %i", service->id.text, rc);
    json_decref(next);
    return rc;
  }
  if (service->config != next)
  {
    json_decref(service->config);
    service->config = next;
  }
  else
    json_decref(next);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions

// A child of the core session on the channel given in its text form: 0; -2 no core session; -4 the
// channel text is no value; else the spawn's error.
static int32_t _Services_Spawn(const char* channelText, const char* sessionType, void* owner,
                               wComSession_JSONCallback handler, wComSession** out)
{
  *out = nullptr;
  ComValue channel;
  ComValue_Clear(&channel);
  if (ComValue_Parse(channelText, &channel) <= 0)
    return -4;
  if (VoroCore_SpawnSession == nullptr)
    return -2;
  wComSession* session = nullptr;
  int32_t rc = VoroCore_SpawnSession(&channel, sessionType, &session);
  if (rc != 0 || session == nullptr)
    return rc != 0 ? rc : -1;
  session->owner = owner;
  session->jsonCallback = handler;
  *out = session;
  return 0;
}

// Straight through the session's own parent rather than the core's: the core session may be gone
// already (the cloud stopped first), and the child is ours to free either way.
static void _Services_CloseSession(wComSession** session)
{
  if (*session == nullptr)
    return;
  wComSession* closing = *session;
  *session = nullptr;
  closing->owner = nullptr;
  closing->jsonCallback = nullptr;
  wComSession_Unspawn(closing->parent, closing);
}

static const char* _Services_Method(const ComMessage* message)
{
  return message != nullptr && message->method.type == ComValue_Type_STRING ? message->method.value.text : nullptr;
}

// The session strips the security layers and leaves these flags: only they tell whether the request
// came under a key.
static uint8_t _Services_Decrypted(const ComMessage* message)
{
  return message != nullptr && (message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted) ? 1 : 0;
}

// A dump goes to standard output in full: only for whoever asked for DBG.
static void _Services_Print(const char* tag, const char* title, const ComMessage* message)
{
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, tag))
    ComMessage_Print(title, message);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

// Every call into a module goes through here: while one runs, unregistering defers the free so that
// no record is released under the code that is using it.
struct _Services_BusyScope
{
  _Services_BusyScope()
  {
    if (g_Services != nullptr)
      g_Services->busy++;
  }
  ~_Services_BusyScope()
  {
    if (g_Services != nullptr)
      g_Services->busy--;
  }
};

// After this the record never calls into its owner again.
static void _Service_Detach(Service* service)
{
  if (service->task != nullptr)
  {
    StateMachineWorker_DeleteTask(service->task);
    service->task = nullptr;
  }
  memset(&service->callbacks, 0, sizeof service->callbacks);
  service->context = nullptr;
  service->started = 0;
}

static int32_t _Services_Contains(const Service* service)
{
  return g_Services != nullptr && LinkedList_IndexOf(&g_Services->list, service) >= 0;
}

// The record and the services its start brought up leave together: their owner is gone.
static void _Services_MarkRemoved(Service* service)
{
  _Service_Detach(service);
  // Unregistered, it is no longer served, though the free may wait for the registry.
  _Services_CloseSession(&service->session);
  service->removed = 1;
  for (LinkedListNode* node = g_Services->list.first; node != nullptr; node = node->next)
  {
    Service* child = (Service*)node->value;
    if (child->parent == service && !child->removed)
      _Services_MarkRemoved(child);
  }
}

// Services registered while this one's start ran belong to the modules it brought up, which its
// stop frees: they stop first, newest first. One whose stop fails is cut loose, its owner is about
// to go.
static void _Service_StopChildren(Service* service)
{
  if (g_Services == nullptr)
    return;
  for (int32_t i = g_Services->list.count - 1; i >= 0; i--)
  {
    Service* child = (Service*)LinkedList_Get(&g_Services->list, i);
    if (child == nullptr || child->parent != service || child->removed || !child->started)
      continue;
    if (Service_Stop(child) < 0)
    {
      VLOG_ERR(s_ServiceTag, "Service_Dispose(%s): Failed to stop service!", child->id.text);
      _Service_Detach(child);
    }
  }
}

// Frees the records that were unregistered while the registry was busy.
static void _Services_Reap(void)
{
  if (g_Services == nullptr || g_Services->busy > 0)
    return;
  for (LinkedListNode* node = g_Services->list.first; node != nullptr; node = node->next)
  {
    Service* service = (Service*)node->value;
    if (service->parent != nullptr && service->parent->removed)
      service->parent = nullptr;
  }
  LinkedListNode* node = g_Services->list.first;
  while (node != nullptr)
  {
    LinkedListNode* next = node->next;
    Service* service = (Service*)node->value;
    if (service->removed)
    {
      LinkedList_Remove(&g_Services->list, service);
      Service_DisposePtr(&service);
    }
    node = next;
  }
}

// ---------------------------------------------------------------------------------------------
// One service

int32_t Service_Initialize(Service* service, const char* id, const char* name, const char* icon, uint8_t enabledDefault)
{
  if (service == nullptr)
    return -1;
  memset(service, 0, sizeof *service);
  if (id == nullptr || uuid_Parse(&service->id, id) != 0)
    return -1;
  _Service_CopyText(service->name, sizeof service->name, name);
  _Service_CopyText(service->icon, sizeof service->icon, icon);

  std::string folder = _Service_Folder(service);
  int32_t rc = Folder_Create(folder.c_str());
  if (rc < 0)
  {
    VLOG_ERR(s_ServiceTag, "Service_Initialize(%s): Failed to create folder > Errorcode = %i", service->id.text, rc);
    return -2;
  }

  service->enabled = enabledDefault ? 1 : 0;
  rc = Service_LoadConfig(service);
  if (rc == -3)
    return -2;
  if (rc != 0)
  {
    rc = Service_SaveConfig(service, 1);
    if (rc != 0)
    {
      VLOG_ERR(s_ServiceTag, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i", service->id.text, rc);
      json_decref(service->config);
      service->config = nullptr;
      return -2;
    }
  }
  std::string channel = std::string("UUID(") + service->id.text + ")";
  rc = _Services_Spawn(channel.c_str(), g_Service_SessionType, service, Service_MessageReceived, &service->session);
  if (rc != 0)
    VLOG_ERR(s_ServiceTag, "Service_Initialize(%s): Failed to spawn session > Errorcode = %i", service->id.text, rc);
  VLOG_INF(s_ServiceTag, "Service_Initialize(%s): %s (started: %s)", service->id.text, service->name, "False");
  return 0;
}

int32_t Service_InitializePtr(const char* id, const char* name, const char* icon, uint8_t enabledDefault, Service** out)
{
  if (out != nullptr)
    *out = nullptr;
  Service* service = (Service*)WAllocator_Calloc(sizeof(Service));
  if (service == nullptr)
    return -1;
  int32_t rc = Service_Initialize(service, id, name, icon, enabledDefault);
  if (rc != 0)
  {
    VLOG_ERR(s_ServiceTag, "Service_InitializePtr: Failed to initialize Service. Errorocode: %i", rc);
    WAllocator_Free(service);
    return -2;
  }
  if (out != nullptr)
    *out = service;
  return 0;
}

int32_t Service_LoadConfig(Service* service)
{
  if (service == nullptr)
    return -1;
  json_decref(service->config);
  service->config = nullptr;

  std::string path = _Service_ConfigPath(service);
  json_error_t error;
  uint32_t refused = WAllocator_RefusedCount();
  json_t* config = jansson_loadFile(path.c_str(), 0, &error);
  if (config == nullptr && WAllocator_RefusedCount() != refused)
  {
    // For want of memory the file is not unreadable: it stays as it is.
    VLOG_ERR(s_ServiceTag, "Service_LoadConfig(%s): Failed to load config.json > no memory", service->id.text);
    return -3;
  }
  if (config != nullptr && !json_is_object(config))
  {
    json_decref(config);
    config = nullptr;
    snprintf(error.text, sizeof error.text, "%s", "not a JSON object");
  }
  if (config == nullptr)
  {
    VLOG_ERR(s_ServiceTag, "Service_LoadConfig(%s): Failed to load config.json > %s", service->id.text, error.text);
    if (_Service_FileExists(path))
      _Service_SetAside(path);
    return -1;
  }

  int32_t status = 0;
  int32_t version = JSON_getInt(config, "version", 1, &status);
  if (version != 1)
  {
    VLOG_ERR(s_ServiceTag, "Service_LoadConfig(%s): Unknown version > %i", service->id.text, version);
    json_decref(config);
    _Service_SetAside(path);
    return -2;
  }
  service->config = config;
  json_t* enabled = json_object_get(config, "enabled");
  if (!json_is_boolean(enabled))
    return 1;
  service->enabled = json_is_true(enabled) ? 1 : 0;
  return 0;
}

int32_t Service_SaveConfig(Service* service, uint8_t recreate)
{
  if (service == nullptr)
    return -1;
  json_t* next = nullptr;
  if (recreate || service->config == nullptr)
  {
    // A file whose only fault is its "enabled" member keeps its settings.
    json_t* app = json_object_get(service->config, "app");
    next = json_object();
    if (next != nullptr)
    {
      json_object_set_new(next, "version", json_integer(1));
      json_object_set_new(next, "enabled", json_boolean(service->enabled));
      json_object_set_new(next, "app", json_is_object(app) ? json_deep_copy(app) : json_object());
    }
  }
  else
    next = json_incref(service->config);
  return _Service_Commit(service, next) == 0 ? 0 : -2;
}

json_t* Service_GetConfig(Service* service)
{
  if (service == nullptr)
    return nullptr;
  json_t* app = json_object_get(service->config, "app");
  return json_is_object(app) ? json_incref(app) : nullptr;
}

int32_t Service_SetConfig(Service* service, json_t* proposed)
{
  if (service == nullptr || service->callbacks.configure == nullptr)
    return -1;
  // A missing or malformed "app" compares as the empty object it stands for.
  json_t* current = json_object_get(service->config, "app");
  std::string oldText = "{}";
  if (json_is_object(current) && !_Services_Text(current, JSON_COMPACT | JSON_SORT_KEYS, &oldText))
  {
    VLOG_ERR(s_ServiceTag, "Failed to dump old config for service %s!", service->name);
    return -2;
  }

  json_t* offered = proposed != nullptr ? json_incref(proposed) : json_object();
  json_t* accepted = nullptr;
  {
    _Services_BusyScope busy;
    accepted = service->callbacks.configure(service->context, offered);
  }
  json_decref(offered);
  if (accepted == nullptr)
  {
    VLOG_ERR(s_ServiceTag, "Failed to configure service %s!", service->name);
    return -3;
  }
  std::string newText;
  if (!json_is_object(accepted) || !_Services_Text(accepted, JSON_COMPACT | JSON_SORT_KEYS, &newText))
  {
    VLOG_ERR(s_ServiceTag, "Failed to dump new config for service %s!", service->name);
    json_decref(accepted);
    return -4;
  }
  if (newText == oldText)
  {
    json_decref(accepted);
    return 1;
  }

  VLOG_DBG(s_ServiceTag, "Service %s config changed: %s", service->name, newText.c_str());
  json_t* next = _Service_CopyConfig(service);
  if (next != nullptr)
    json_object_set(next, "app", accepted);
  json_decref(accepted);
  int32_t rc = _Service_Commit(service, next);
  if (rc != 0)
  {
    VLOG_ERR(s_ServiceTag, "Failed to save service config! Errorcode: %i", rc);
    return -5;
  }
  return 0;
}

int32_t Service_ChangesGuardedSettings(const Service* service, const json_t* proposed, uint8_t merge)
{
  if (service == nullptr || service->guardedSettings == nullptr)
    return 0;
  const json_t* current = json_object_get(service->config, "app");
  for (const char* const* name = service->guardedSettings; *name != nullptr; name++)
  {
    const json_t* now = json_object_get(current, *name);
    const json_t* next = json_object_get(proposed, *name);
    // A merge keeps what the request leaves out; a whole new object drops it.
    if (next == nullptr && merge)
      continue;
    if (next == nullptr ? now != nullptr : now == nullptr || !json_equal(now, next))
      return 1;
  }
  return 0;
}

static void _Service_LogJSON(const char* label, const json_t* document)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_DBG, s_ServiceTag))
    return;
  std::string text;
  _Services_Text(document, JSON_COMPACT, &text);
  VLOG_DBG(s_ServiceTag, "%s: %s", label, text.c_str());
}

int32_t Service_UpdateConfig(Service* service, json_t* request)
{
  if (request == nullptr)
  {
    VLOG_DBG(s_ServiceTag, "Service_UpdateConfig: _Config is NULL");
    return -1;
  }
  if (service == nullptr || !json_is_object(request))
    return -1;
  json_t* current = json_object_get(service->config, "app");
  json_t* merged = json_is_object(current) ? json_deep_copy(current) : json_object();
  if (merged == nullptr)
    return -1;
  _Service_LogJSON("Original", merged);
  _Service_LogJSON("Update", request);
  jansson_update(request, merged);
  _Service_LogJSON("New", merged);
  int32_t rc = Service_SetConfig(service, merged);
  json_decref(merged);
  return rc;
}

int32_t Service_Start(Service* service)
{
  if (service == nullptr || service->removed)
    return -1;
  if (service->started || service->transition)
    return 1;
  // Its owner's modules do not exist while the service that brings them up is stopped.
  if (service->parent != nullptr && !service->parent->started &&
      (g_Services == nullptr || g_Services->starting != service->parent))
    return -1;
  json_t* app = Service_GetConfig(service);
  (void)Service_SetConfig(service, app);
  json_decref(app);

  if (service->callbacks.start != nullptr)
  {
    int32_t rc;
    {
      _Services_BusyScope busy;
      Service* outer = g_Services != nullptr ? g_Services->starting : nullptr;
      if (g_Services != nullptr)
        g_Services->starting = service;
      service->transition = 1;
      rc = service->callbacks.start(service->context);
      service->transition = 0;
      if (g_Services != nullptr)
        g_Services->starting = outer;
    }
    if (rc != 0)
    {
      // The registry tries again every second: the same failure once at ERR, its repeats at DBG.
      if (rc != service->startFailure)
        VLOG_ERR(s_ServiceTag, "Service_Work(%s): Failed to start > Errorcode = %i", service->name, rc);
      else
        VLOG_DBG(s_ServiceTag, "Service_Work(%s): Failed to start > Errorcode = %i", service->name, rc);
      service->startFailure = rc;
      return -1;
    }
    service->startFailure = 0;
  }
  // Its owner may have let it go from inside the start callback.
  if (service->removed)
    return -1;
  service->started = 1;
  if (service->task == nullptr)
  {
    service->task = StateMachineWorker_CreateTask(service, Service_TaskFunc, "Service", service->name);
    if (service->task == nullptr)
    {
      VLOG_ERR(s_ServiceTag, "Service_Work(%s): Failed to create task!", service->name);
      Service_Stop(service);
      return -2;
    }
  }
  return 0;
}

int32_t Service_Stop(Service* service)
{
  if (service == nullptr)
    return -1;
  if (service->task != nullptr)
  {
    StateMachineWorker_DeleteTask(service->task);
    service->task = nullptr;
  }
  if (!service->started || service->transition)
    return 1;
  _Service_StopChildren(service);
  if (service->callbacks.stop != nullptr)
  {
    int32_t rc;
    {
      _Services_BusyScope busy;
      service->transition = 1;
      rc = service->callbacks.stop(service->context);
      service->transition = 0;
    }
    if (rc != 0)
    {
      // Its task is gone already: left marked started, the service could never run again. Taken
      // as stopped, the next enable starts it afresh.
      VLOG_ERR(s_ServiceTag, "Service_Work(%s): Failed to stop > Errorcode = %i", service->name, rc);
      service->started = 0;
      return -1;
    }
  }
  service->started = 0;
  return 0;
}

void Service_Work(Service* service)
{
  if (service == nullptr || service->removed)
    return;
  if (service->enabled && !service->started)
    Service_Start(service);
  else if (!service->enabled && service->started)
    Service_Stop(service);
}

// Sets "enabled" in the file first; the flag follows only when the file was written.
static int32_t _Service_SetEnabled(Service* service, uint8_t enabled)
{
  json_t* next = _Service_CopyConfig(service);
  if (next == nullptr)
    return -2;
  json_object_set_new(next, "enabled", json_boolean(enabled));
  if (_Service_Commit(service, next) != 0)
    return -2;
  service->enabled = enabled;
  return 0;
}

int32_t Service_Enable(Service* service)
{
  if (service == nullptr)
    return -1;
  if (!service->enabled)
  {
    int32_t rc = _Service_SetEnabled(service, 1);
    if (rc != 0)
    {
      VLOG_ERR(s_ServiceTag, "Service_Enable(%s): Failed to save config.json > Errorcode = %i", service->id.text, rc);
      return -2;
    }
    VLOG_DBG(s_ServiceTag, "Service_Enable(%s): %s", service->id.text, service->name);
  }
  if (!service->started)
    Service_Start(service);
  return 0;
}

int32_t Service_Disable(Service* service)
{
  if (service == nullptr)
    return -1;
  if (service->enabled)
  {
    int32_t rc = _Service_SetEnabled(service, 0);
    if (rc != 0)
    {
      VLOG_ERR(s_ServiceTag, "Service_Disable(%s): Failed to save config.json > Errorcode = %i", service->id.text, rc);
      return -2;
    }
    VLOG_DBG(s_ServiceTag, "Service_Disable(%s): %s", service->id.text, service->name);
  }
  if (service->started)
    Service_Stop(service);
  return 0;
}

void Service_TaskFunc(StateMachineTask* task, uint64_t nowMS)
{
  Service* service = (Service*)(task != nullptr ? task->context : nullptr);
  if (service == nullptr || service->task != task)
    return;
  int32_t rc = 1;
  if (service->callbacks.work != nullptr)
  {
    _Services_BusyScope busy;
    rc = service->callbacks.work(service->context, nowMS);
  }
  if (rc == 1)
    StateMachineWorker_SuspendTask(task, s_PassIntervalMS);
}

int32_t Service_HandleRequest(Service* service, ComMessage* message, const char* method, json_t* request,
                              uint8_t decrypted, json_t** reply, uint64_t nowMS)
{
  if (reply != nullptr)
    *reply = nullptr;
  if (service == nullptr)
    return -1;
  if (!decrypted)
  {
    VLOG_WRN(s_ServiceTag, "Service_MessageReceived: Message not decrypted!");
    _Services_Print(s_ServiceTag, "Service_MessageReceived: Message not decrypted!", message);
    return -1;
  }
  if (method != nullptr && strcmp(method, "read_config") == 0)
  {
    json_t* app = Service_GetConfig(service);
    if (reply != nullptr)
      *reply = app != nullptr ? app : json_object();
    else
      json_decref(app);
    return 0;
  }
  if (method != nullptr && strcmp(method, "write_config") == 0)
  {
    if (Service_ChangesGuardedSettings(service, request, 1) == 1 &&
        Rights_ConfiguredSenderHasExplicitRight(message, RIGHTS_POSITION_CONFIGURE) != 1)
    {
      char signer[37];
      VLOG_WRN(s_ServiceTag,
               "write_config(%s): changing the program, path or host it uses needs a signed sender with a rights "
               "entry of its own (signer: %s) - refused",
               service->id.text, Rights_SignerText(message, signer));
      return -1;
    }
    int32_t rc = Service_UpdateConfig(service, request);
    if (rc != 0)
    {
      VLOG_DBG(s_ServiceTag, "Service_UpdateConfig: %i", rc);
      return -1;
    }
    if (reply != nullptr)
      *reply = Service_GetConfig(service);
    return 0;
  }
  if (service->callbacks.message == nullptr)
    return 0;
  _Services_BusyScope busy;
  return service->callbacks.message(service->context, message, request, reply, nowMS);
}

void Service_Dispose(Service* service)
{
  if (service == nullptr)
    return;
  VLOG_DBG(s_ServiceTag, "Service_Dispose(%s): %s", service->id.text, service->name);
  if (Service_Stop(service) < 0)
    VLOG_ERR(s_ServiceTag, "Service_Dispose(%s): Failed to stop service!", service->id.text);
  _Service_Detach(service);
  _Services_CloseSession(&service->session);
  json_decref(service->config);
  service->config = nullptr;
}

void Service_DisposePtr(Service** service)
{
  if (service == nullptr || *service == nullptr)
    return;
  Service_Dispose(*service);
  WAllocator_Free(*service);
  *service = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Registry

int32_t Services_InitializeGlobal(void)
{
  if (g_Services != nullptr)
    return 1;
  int32_t rc = Folder_Create(s_AppsFolder);
  if (rc < 0)
    VLOG_ERR(s_Tag, "Folder_Create(%s): %i", s_AppsFolder, rc);
  Services* services = (Services*)WAllocator_Calloc(sizeof(Services));
  if (services == nullptr)
    return -1;
  LinkedList_Initialize(&services->list);
  services->task = StateMachineWorker_CreateTask(services, Services_Work, "Services", nullptr);
  if (services->task == nullptr)
  {
    LinkedList_Dispose(&services->list);
    WAllocator_Free(services);
    return -2;
  }
  g_Services = services;
  rc = _Services_Spawn(s_RegistryChannel, g_Services_SessionType, services, Services_JSONMessageReceived,
                       &services->session);
  if (rc != 0)
    VLOG_ERR(s_Tag, "VoroCore_SpawnSession(%s): %i", s_RegistryChannel, rc);
  Services_LoadDynamics();
  return 0;
}

static Service* _Services_Find(const char* idText)
{
  if (g_Services == nullptr || idText == nullptr)
    return nullptr;
  uuid wanted;
  if (uuid_Parse(&wanted, idText) != 0)
    return nullptr;
  for (LinkedListNode* node = g_Services->list.first; node != nullptr; node = node->next)
  {
    Service* service = (Service*)node->value;
    if (!service->removed && uuid_Compare(&service->id, &wanted) == 0)
      return service;
  }
  return nullptr;
}

int32_t Services_Register(const char* id, const char* name, const char* icon, uint8_t enabledDefault, Service** out)
{
  if (out != nullptr)
    *out = nullptr;
  int32_t rc = -1;
  if (g_Services == nullptr || g_Services->disposing)
  {
    VLOG_ERR(s_Tag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    return -1;
  }
  Service* existing = _Services_Find(id);
  if (existing != nullptr && !existing->dynamic)
  {
    // A module brought up again by the same service takes its stopped record back.
    if (!existing->started && existing->parent != nullptr && existing->parent == g_Services->starting)
    {
      memset(&existing->callbacks, 0, sizeof existing->callbacks);
      existing->context = nullptr;
      _Service_CopyText(existing->name, sizeof existing->name, name);
      _Service_CopyText(existing->icon, sizeof existing->icon, icon);
      VLOG_INF(s_Tag, "{Services} Registered service: %s", existing->name);
      if (out != nullptr)
        *out = existing;
      return 0;
    }
    // Two live records over one folder would overwrite each other's file.
    rc = -3;
    VLOG_ERR(s_Tag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    return -1;
  }
  if (existing != nullptr)
    Services_Unregister(existing);
  Service* service = nullptr;
  rc = Service_InitializePtr(id, name, icon, enabledDefault, &service);
  if (rc == 0 && LinkedList_AddLast(&g_Services->list, service) != 0)
  {
    Service_DisposePtr(&service);
    rc = -1;
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    return -1;
  }
  service->parent = g_Services->starting;
  VLOG_INF(s_Tag, "{Services} Registered service: %s", service->name);
  if (out != nullptr)
    *out = service;
  return 0;
}

int32_t Services_Get(const char* id, Service** out)
{
  Service* service = _Services_Find(id);
  if (out != nullptr)
    *out = service;
  return service != nullptr ? 0 : 1;
}

LinkedList* Services_GetList(void)
{
  return g_Services != nullptr ? &g_Services->list : nullptr;
}

int32_t Services_Unregister(Service* service)
{
  // Only a record the registry holds is touched: a stale pointer is never read.
  if (service == nullptr || !_Services_Contains(service) || service->removed)
    return 1;
  // Stopped while its owner still exists; afterwards the record never calls the owner again.
  if (Service_Stop(service) < 0)
    VLOG_ERR(s_ServiceTag, "Service_Dispose(%s): Failed to stop service!", service->id.text);
  _Services_MarkRemoved(service);
  if (!g_Services->disposing)
    _Services_Reap();
  return 0;
}

int32_t Services_LoadDynamics(void)
{
  FolderIterator iterator;
  if (Folder_Open(&iterator, s_AppsFolder) != 0)
    return 0;
  std::vector<std::string> names;
  while (Folder_HasNext(&iterator))
  {
    FolderItem item;
    if (Folder_ReadItem(&iterator, &item) == 0 && item.isDirectory && uuid_Validate(item.name))
      names.push_back(item.name);
    Folder_Next(&iterator);
  }
  Folder_Close(&iterator);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names)
  {
    uuid id;
    // A folder in another letter case would be served from its lower-case twin: leave it alone.
    if (uuid_Parse(&id, name.c_str()) != 0 || name != id.text)
    {
      VLOG_DBG(s_Tag, "Services_LoadDynamics: skipping %s (not a lower-case UUID)", name.c_str());
      continue;
    }
    std::string path = std::string(s_AppsFolder) + "/" + name + "/config.json";
    json_error_t error;
    json_t* config = jansson_loadFile(path.c_str(), 0, &error);
    if (!json_is_object(config))
    {
      VLOG_DBG(s_Tag, "Services_LoadDynamics: skipping %s: %s", name.c_str(), config == nullptr ? error.text : "not a JSON object");
      json_decref(config);
      continue;
    }
    if (json_is_true(json_object_get(config, "dynamic")) && json_is_true(json_object_get(config, "enabled")))
    {
      const char* display = JSON_getString(config, "app/name", "No Name", nullptr);
      Service* service = nullptr;
      if (Services_Register(name.c_str(), display, "@", 1, &service) == 0)
        service->dynamic = 1;
    }
    json_decref(config);
  }
  return 0;
}

void Services_Work(StateMachineTask* task, uint64_t nowMS)
{
  if (g_Services == nullptr || (task != nullptr ? task->context : nullptr) != g_Services)
    return;
  _Services_Reap();
  {
    _Services_BusyScope busy;
    // Removal waits while the pass runs, so the node in hand stays linked; services registered by
    // a start callback are appended and reached in this same pass.
    for (LinkedListNode* node = g_Services->list.first; node != nullptr; node = node->next)
      Service_Work((Service*)node->value);
  }
  _Services_Reap();
  StateMachineWorker_SuspendTask(task, s_PassIntervalMS);
}

void Services_DisposeGlobal(void)
{
  if (g_Services == nullptr)
    return;
  g_Services->disposing = 1;
  _Services_CloseSession(&g_Services->session);
  // Newest first: a module's service stops while the module still exists, before the stop of the
  // service that brought the module up frees it. A failed stop is not tried again, the owner may
  // be gone by then.
  for (int32_t i = g_Services->list.count - 1; i >= 0; i--)
  {
    Service* service = (Service*)LinkedList_Get(&g_Services->list, i);
    if (service == nullptr || service->removed)
      continue;
    if (Service_Stop(service) < 0)
    {
      VLOG_ERR(s_ServiceTag, "Service_Dispose(%s): Failed to stop service!", service->id.text);
      _Service_Detach(service);
    }
  }
  while (g_Services->list.count > 0)
  {
    Service* service = (Service*)LinkedList_RemoveFirst(&g_Services->list);
    Service_DisposePtr(&service);
  }
  LinkedList_Dispose(&g_Services->list);
  if (g_Services->task != nullptr)
    StateMachineWorker_DeleteTask(g_Services->task);
  WAllocator_Free(g_Services);
  g_Services = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Requests

static int32_t _Services_SetEnabledRequest(json_t* request, uint8_t enable, json_t** reply)
{
  const char* id = json_string_value(json_object_get(request, "id"));
  if (id == nullptr)
    return -1;
  Service* service = nullptr;
  if (Services_Get(id, &service) != 0)
    return -2;
  int32_t rc = enable ? Service_Enable(service) : Service_Disable(service);
  if (rc != 0)
  {
    if (enable)
      VLOG_ERR(s_Tag, "{Services} Failed to enable service %s! Errorcode: %i", id, rc);
    else
      VLOG_ERR(s_Tag, "{Services} Failed to disable service %s! Errorcode: %i", id, rc);
    return -3;
  }
  if (reply != nullptr)
    *reply = json_pack("{s:s, s:b}", "id", service->id.text, "enabled", (int)service->enabled);
  return 0;
}

int32_t Services_HandleRequest(const ComMessage* message, const char* method, json_t* request, uint8_t decrypted,
                               json_t** reply)
{
  if (reply != nullptr)
    *reply = nullptr;
  if (method == nullptr)
    return 0;
  if (strcmp(method, "Discover") == 0)
  {
    if (reply != nullptr)
      *reply = json_object();
    return 0;
  }
  if (strcmp(method, "list") == 0)
  {
    json_t* list = json_array();
    if (g_Services != nullptr && list != nullptr)
    {
      for (LinkedListNode* node = g_Services->list.first; node != nullptr; node = node->next)
      {
        Service* service = (Service*)node->value;
        if (service->removed)
          continue;
        json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b}", "id", service->id.text, "name", service->name,
                                              "icon", service->icon, "enabled", (int)service->enabled));
      }
    }
    if (reply != nullptr)
      *reply = list;
    else
      json_decref(list);
    return 0;
  }
  int32_t enable = strcmp(method, "enable") == 0;
  if (enable || strcmp(method, "disable") == 0)
  {
    if (!decrypted)
      return -1;
    // Asked before the id is looked at, so that a refused sender learns nothing of the services.
    if (Rights_ConfiguredSenderHasRight(message, RIGHTS_POSITION_CONFIGURE) != 1)
    {
      char signer[37];
      VLOG_WRN(s_Tag, "{Services} %s refused: the sender has no configure right (signer: %s)", method,
               Rights_SignerText(message, signer));
      return -1;
    }
    return _Services_SetEnabledRequest(request, (uint8_t)enable, reply);
  }
  return 0;
}

int32_t Services_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  _Services_Print(s_Tag, "Services_JSONMessageReceived", message);
  return Services_HandleRequest(message, _Services_Method(message), request, _Services_Decrypted(message), reply);
}

int32_t Service_MessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  Service* service = (Service*)owner;
  // An unregistered record's session is closed at once; one still under way in its own handler
  // when that happened finds no one left to serve it.
  if (service == nullptr || service->removed)
    return 0;
  return Service_HandleRequest(service, message, _Services_Method(message), request, _Services_Decrypted(message),
                               reply, now);
}
