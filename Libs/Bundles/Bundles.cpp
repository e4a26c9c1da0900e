// The bundle store: the installed bundles, the uploads and the "STRING(Bundles)" session.
#include "Libs/Bundles/Bundles.h"

#include "Libs/Bundles/BundleZip.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/EventHooks.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Rights.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/VirtualDevice/VirtualManagerSession.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

const char g_Bundles_Folder[] = "bundles";
const char g_Bundles_OrderPath[] = "bundles/_order.json";
const char g_Bundles_StagingFolder[] = "bundles/.staging";
const char g_Bundles_Channel[] = "Bundles";
const char g_Bundles_SessionType[] = "00000000-0000-0000-0000-000000000000";
static const char* const s_Tag = g_Bundles_Tag;

Bundles* g_Bundles = nullptr;
StateMachineTask* g_Bundles_UploadTask = nullptr;
Bundles_MasterUUIDFn g_Bundles_MasterUUID = ComPublicKey_GetMasterUUID;

/* ------------------------------------------------------------ records */

Bundle* Bundles_FindByID(const char* id)
{
  if (g_Bundles == nullptr || id == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_Bundles->bundles.first; node != nullptr; node = node->next)
  {
    Bundle* bundle = (Bundle*)node->value;
    if (strcmp(bundle->id, id) == 0)
      return bundle;
  }
  return nullptr;
}

BundleUpload* BundleUpload_FindByURL(const char* url)
{
  if (g_Bundles == nullptr || url == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_Bundles->uploads.first; node != nullptr; node = node->next)
  {
    BundleUpload* upload = (BundleUpload*)node->value;
    if (strcmp(upload->url, url) == 0)
      return upload;
  }
  return nullptr;
}

void Bundles_UnregisterLogicsAndRemove(Bundle* bundle)
{
  if (bundle == nullptr)
    return;
  OledService_UnregisterBundle(bundle->id);
  for (LinkedListNode* node = bundle->logicIDs.first; node != nullptr; node = node->next)
  {
    int32_t rc = LogicsService_UnregisterLogic((const char*)node->value);
    if (rc != 0)
      VLOG_WRN(s_Tag, "LogicsService_UnregisterLogic(%s): %i", (const char*)node->value, rc);
  }
  if (g_Bundles != nullptr)
    LinkedList_Remove(&g_Bundles->bundles, bundle);
  Bundle_Dispose(bundle);
}

static void _BundleUpload_Dispose(BundleUpload* upload)
{
  Bundles_ReleaseTransfer(&upload->transfer);
  if (upload->stagingPath != nullptr && File_Exist(upload->stagingPath))
    File_Remove(upload->stagingPath);
  char* texts[] = {upload->url, upload->stagingPath, upload->targetID, upload->id, upload->name, upload->version};
  for (char* text : texts)
    WAllocator_Free(text);
  WAllocator_Free(upload);
}

/* ------------------------------------------------------------ the master key */

int32_t Bundles_LoadMasterKey(ComPublicKey** out)
{
  *out = nullptr;
  uuid id;
  uuid_Clear(&id);
  int32_t named = g_Bundles_MasterUUID != nullptr ? g_Bundles_MasterUUID(&id) : 1;
  int32_t rc = 0;
  if (named == 0 && !uuid_IsEmpty(&id))
  {
    ComPublicKey* key = nullptr;
    rc = ComPublicKey_InitializePtr(id.text, &key);
    if (rc == 1 && ComPublicKey_IsValid(key))
    {
      *out = key;
      return 0;
    }
    ComPublicKey_DisposePtr(&key);
  }
  else
    uuid_Clear(&id);
  VLOG_ERR(s_Tag, "Master public key (%s) unavailable (result=%i) — .bundle ingest disabled this boot", id.text, rc);
  return rc < 0 ? rc : -1;
}

/* ------------------------------------------------------------ start and stop */

static void _Bundles_ScanFolder(ComPublicKey* masterKey)
{
  FolderIterator iterator;
  if (Folder_Open(&iterator, g_Bundles_Folder) != 0)
  {
    VLOG_ERR(s_Tag, "tinydir_open failed for \"%s\"", g_Bundles_Folder);
    return;
  }
  int32_t installed = 0;
  for (; Folder_HasNext(&iterator); Folder_Next(&iterator))
  {
    FolderItem item;
    if (Folder_ReadItem(&iterator, &item) != 0 || item.isDirectory || !Bundles_EndsWithCI(item.name, ".bundle"))
      continue;
    std::string path = std::string(g_Bundles_Folder) + "/" + item.name;
    if (path.size() >= FOLDER_PATH_MAX || strlen(item.name) >= FOLDER_NAME_MAX)
      continue;
    if (Bundles_ProcessFile(path.c_str(), masterKey, nullptr) == 0)
      installed++;
  }
  Folder_Close(&iterator);
  VLOG_DBG(s_Tag, "Bundles_ScanFolder(\"%s\"): processed %i .bundle file(s)", g_Bundles_Folder, installed);
}

// The session goes with the core's when the cloud network ends first: forget it then.
static int32_t _Bundles_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook*, void*)
{
  if (eventId == wComSession_Event_Disposed && hooks != nullptr && g_Bundles != nullptr &&
      hooks->owner == g_Bundles->session)
    g_Bundles->session = nullptr;
  return 0;
}

int32_t Bundles_Initialize(void)
{
  if (g_Bundles != nullptr)
    return 1;
  Bundles* bundles = (Bundles*)WAllocator_Calloc(sizeof(Bundles));
  if (bundles == nullptr)
    return -1;
  LinkedList_Initialize(&bundles->bundles);
  LinkedList_Initialize(&bundles->uploads);
  g_Bundles = bundles;
  g_Bundles_UploadTask = StateMachineWorker_CreateTask(bundles, Bundles_UploadWork, "Bundles", "uploads");
  if (g_Bundles_UploadTask == nullptr)
    VLOG_ERR(s_Tag, "Bundles_Initialize: StateMachineWorker_CreateTask failed");

  ComPublicKey* masterKey = nullptr;
  if (Bundles_LoadMasterKey(&masterKey) == 0)
  {
    if (Folder_CreateRecursive(g_Bundles_Folder) < 0)
      VLOG_ERR(s_Tag, "Failed to create bundles folder \"%s\"", g_Bundles_Folder);
    else
      _Bundles_ScanFolder(masterKey);
    ComPublicKey_DisposePtr(&masterKey);
  }

  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, g_Bundles_Channel, 0);
  wComSession* session = nullptr;
  int32_t rc = VoroCore_SpawnSession(&channel, g_Bundles_SessionType, &session);
  if (rc != 0 || session == nullptr)
    VLOG_ERR(s_Tag, "VoroCore_SpawnSession(%s): %i", "STRING(Bundles)", rc != 0 ? rc : -2);
  else
  {
    session->owner = bundles;
    session->jsonCallback = Bundles_JSONMessageReceived;
    EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, nullptr, _Bundles_SessionEvent);
    bundles->session = session;
  }
  return 0;
}

void Bundles_Dispose(void)
{
  Bundles* bundles = g_Bundles;
  if (bundles == nullptr)
    return;
  if (g_Bundles_UploadTask != nullptr)
    StateMachineWorker_DeleteTask(g_Bundles_UploadTask);
  g_Bundles_UploadTask = nullptr;
  while (bundles->bundles.count > 0)
    Bundle_Dispose((Bundle*)LinkedList_RemoveFirst(&bundles->bundles));
  while (bundles->uploads.count > 0)
    _BundleUpload_Dispose((BundleUpload*)LinkedList_RemoveFirst(&bundles->uploads));
  LinkedList_Dispose(&bundles->bundles);
  LinkedList_Dispose(&bundles->uploads);
  wComSession* session = bundles->session;
  bundles->session = nullptr;
  if (session != nullptr)
  {
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    VoroCore_UnSpawnSession(session);
  }
  g_Bundles = nullptr;
  WAllocator_Free(bundles);
}

/* ------------------------------------------------------------ uploads */

static bool _Bundles_TransferFailed(int32_t state)
{
  return state == fishClientFile_State_SendTimeout || state == fishClientFile_State_SendRejected ||
         state == fishClientFile_State_Timeout || state == fishClientFile_State_Failed ||
         state == fishClientFile_State_Error;
}

static bool _Bundles_DownloadFinished(int32_t state)
{
  return state == fishClientFile_State_Done || state == fishClientFile_State_Received;
}

static bool _Bundles_SendFinished(int32_t state)
{
  return state == fishClientFile_State_SendNotNeeded || state == fishClientFile_State_Sent ||
         state == fishClientFile_State_Done;
}

static uint64_t _Bundles_Fnv1a(const char* text)
{
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; c++)
  {
    hash ^= *c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

static json_t* _Bundles_Failed(int32_t code)
{
  return json_pack("{s:s, s:I}", "state", "failed", "code", (json_int_t)code);
}

static json_t* _Bundles_Working(const fishClientFile* transfer)
{
  return json_pack("{s:s, s:f}", "state", "working", "progress",
                   transfer != nullptr ? (double)transfer->progress : 0.0);
}

json_t* BundleUpload_BuildResponse(const BundleUpload* upload)
{
  if (upload->state == BundleUpload_State_Ready)
    return json_pack("{s:s, s:s, s:s, s:s}", "state", "ready", "id", upload->id != nullptr ? upload->id : "", "name",
                     upload->name != nullptr ? upload->name : "", "version",
                     upload->version != nullptr ? upload->version : "");
  if (upload->state == BundleUpload_State_Failed)
    return _Bundles_Failed(upload->code);
  return _Bundles_Working(upload->transfer);
}

static int32_t _Bundles_Error(json_t** reply, const char* text)
{
  *reply = json_string(text);
  return -1;
}

int32_t BundleUpload_Start(const char* url, uint64_t size, const char* targetID, json_t** reply)
{
  if (g_Bundles == nullptr || url == nullptr)
    return _Bundles_Error(reply, "Upload init failed");
  BundleUpload* upload = BundleUpload_FindByURL(url);
  if (upload != nullptr)
  {
    *reply = BundleUpload_BuildResponse(upload);
    return 0;
  }
  if (Folder_CreateRecursive(g_Bundles_StagingFolder) < 0)
  {
    VLOG_ERR(s_Tag, "upload: failed to create staging folder \"%s\"", g_Bundles_StagingFolder);
    return _Bundles_Error(reply, "Upload init failed");
  }
  upload = (BundleUpload*)WAllocator_Calloc(sizeof(BundleUpload));
  char staging[128];
  snprintf(staging, sizeof staging, "%s/upload-%016" PRIx64 ".bundle", g_Bundles_StagingFolder, _Bundles_Fnv1a(url));
  if (upload == nullptr || (upload->url = strdup_(url)) == nullptr ||
      (upload->stagingPath = strdup_(staging)) == nullptr ||
      (targetID != nullptr && (upload->targetID = strdup_(targetID)) == nullptr) ||
      LinkedList_AddLast(&g_Bundles->uploads, upload) != 0)
  {
    if (upload != nullptr)
      _BundleUpload_Dispose(upload);
    return _Bundles_Error(reply, "Upload init failed");
  }
  upload->size = size;
  upload->update = targetID != nullptr ? 1 : 0;
  upload->state = BundleUpload_State_Working;
  int32_t rc = fishClient_OpenFileForReceive(upload->stagingPath, upload->url, &upload->transfer);
  if (rc == 0 && upload->transfer != nullptr)
    fishClientFile_Receive(upload->transfer);
  else
  {
    VLOG_ERR(s_Tag, "upload: fishClient_OpenFileForReceive(\"%s\", \"%s\") failed: rc=%i", upload->stagingPath, url,
             rc);
    upload->state = BundleUpload_State_Failed;
    upload->code = rc != 0 ? rc : -1;
  }
  *reply = BundleUpload_BuildResponse(upload);
  return 0;
}

static void _BundleUpload_Fail(BundleUpload* upload, int32_t code)
{
  // A failed upload keeps answering for its URL for as long as the process runs, but needs its
  // transfer no more: held, the transfer would stay in the client's queue (and a failed download
  // retry) for good, one more with every failed upload.
  Bundles_ReleaseTransfer(&upload->transfer);
  upload->state = BundleUpload_State_Failed;
  upload->code = code;
  VLOG_ERR(s_Tag, "upload \"%s\": failed: %i", upload->stagingPath, code);
}

// The manifest's uuid, read only to route the upload (the verification comes after): 0 and the
// uuid, or -21.
static int32_t _BundleUpload_RouteID(const char* path, char id[64])
{
  BundleZip zip;
  if (BundleZip_Open(&zip, path) != 0)
    return -21;
  int32_t index = BundleZip_Find(&zip, "manifest.json", 1);
  uint8_t* bytes = nullptr;
  size_t length = 0;
  json_t* manifest = nullptr;
  if (index >= 0 && BundleZip_Extract(&zip, (uint32_t)index, &bytes, &length) == 0)
    manifest = jansson_loadb((const char*)bytes, length, 0, nullptr);
  WAllocator_Free(bytes);
  BundleZip_Close(&zip);
  const char* uuidText = json_string_value(json_object_get(manifest, "uuid"));
  int32_t rc = -21;
  if (uuidText != nullptr && uuidText[0] != '\0')
  {
    snprintf(id, 64, "%s", uuidText);
    // The uuid names the bundle's file: nothing else may reach a path.
    if (uuid_Validate(id) == 1)
      rc = 0;
    else
      VLOG_ERR(s_Tag, "upload \"%s\": manifest uuid \"%s\" is no uuid", path, id);
  }
  json_decref(manifest);
  return rc;
}

static void _BundleUpload_Ready(BundleUpload* upload, const Bundle* bundle)
{
  strset(&upload->id, bundle->id);
  strset(&upload->name, bundle->name);
  strset(&upload->version, bundle->version);
  upload->state = BundleUpload_State_Ready;
  VLOG_INF(s_Tag, "upload \"%s\": installed %s", upload->url, bundle->id);
}

// A second name (a hard link, else a copy) for the file at path; a stale one is replaced.
static bool _Bundles_KeepAside(const std::string& path, const std::string& aside)
{
  const char* full = Folder_GetFullPath(path.c_str());
  std::string from = full != nullptr ? full : "";
  full = Folder_GetFullPath(aside.c_str());
  std::string to = full != nullptr ? full : "";
  if (from.empty() || to.empty())
    return false;
  unlink(to.c_str());
  return link(from.c_str(), to.c_str()) == 0 || File_Copy(path.c_str(), aside.c_str()) == 0;
}

// An update replaces the installed bundle only once the new one has passed every check in the
// staging folder, and brings the old one back should the new one still fail to install.
static int32_t _BundleUpload_Replace(BundleUpload* upload, Bundle* target, const char* destination,
                                     ComPublicKey* masterKey)
{
  int32_t rc = Bundles_VerifyFile(upload->stagingPath, masterKey, nullptr, 0);
  if (rc != 0)
  {
    File_Remove(upload->stagingPath);
    return rc;
  }
  std::string oldPath = target->path;
  std::string aside = oldPath + ".old";
  Bundles_UnregisterLogicsAndRemove(target);
  // The installed file stays in place until the new one is renamed over it, so a crash in between
  // leaves the old or the new bundle installed, never neither; the second name is for a restore.
  bool setAside = _Bundles_KeepAside(oldPath, aside);
  auto restore = [&]() {
    if (setAside)
      File_Move(aside.c_str(), oldPath.c_str());
    Bundle* old = nullptr;
    int32_t again = Bundles_ProcessFile(oldPath.c_str(), masterKey, &old);
    if (again != 0)
      VLOG_ERR(s_Tag, "update: the replaced bundle \"%s\" does not install again: %i", oldPath.c_str(), again);
  };
  if (File_Move(upload->stagingPath, destination) != 0)
  {
    VLOG_ERR(s_Tag, "upload: File_Move(\"%s\" -> \"%s\") failed", upload->stagingPath, destination);
    restore();
    return -25;
  }
  Bundles_ReleaseTransfer(&upload->transfer);
  Bundle* bundle = nullptr;
  rc = Bundles_ProcessFile(destination, masterKey, &bundle);
  if (rc != 0 || bundle == nullptr)
  {
    File_Remove(destination);
    restore();
    return rc != 0 ? rc : -26;
  }
  if (setAside && aside != destination)
    File_Remove(aside.c_str());
  if (oldPath != destination)
    File_Remove(oldPath.c_str());
  _BundleUpload_Ready(upload, bundle);
  return 0;
}

static int32_t _BundleUpload_Install(BundleUpload* upload)
{
  ComPublicKey* masterKey = nullptr;
  if (Bundles_LoadMasterKey(&masterKey) != 0)
    return -20;
  int32_t rc = 0;
  char id[64] = {0};
  Bundle* target = nullptr;
  std::string destination;
  if (_BundleUpload_RouteID(upload->stagingPath, id) != 0)
    rc = -21;
  else if (upload->update)
  {
    if (upload->targetID == nullptr || strcmp(id, upload->targetID) != 0)
    {
      VLOG_ERR(s_Tag, "update: new bundle uuid %s does not match target %s", id,
               upload->targetID != nullptr ? upload->targetID : "(null)");
      rc = -22;
    }
    else if ((target = Bundles_FindByID(upload->targetID)) == nullptr)
      rc = -23;
  }
  else if (Bundles_FindByID(id) != nullptr)
  {
    VLOG_ERR(s_Tag, "create: bundle uuid %s already installed", id);
    rc = -24;
  }
  destination = std::string(g_Bundles_Folder) + "/" + id + ".bundle";
  if (rc == 0 && target != nullptr)
    rc = _BundleUpload_Replace(upload, target, destination.c_str(), masterKey);
  else if (rc == 0)
  {
    if (Folder_CreateRecursive(g_Bundles_Folder) < 0 || File_Move(upload->stagingPath, destination.c_str()) != 0)
    {
      VLOG_ERR(s_Tag, "upload: File_Move(\"%s\" -> \"%s\") failed", upload->stagingPath, destination.c_str());
      rc = -25;
    }
    else
    {
      Bundles_ReleaseTransfer(&upload->transfer);
      Bundle* bundle = nullptr;
      rc = Bundles_ProcessFile(destination.c_str(), masterKey, &bundle);
      if (rc != 0 || bundle == nullptr)
      {
        File_Remove(destination.c_str());
        rc = rc != 0 ? rc : -26;
      }
      else
        _BundleUpload_Ready(upload, bundle);
    }
  }
  ComPublicKey_DisposePtr(&masterKey);
  return rc;
}

void Bundles_UploadWork(StateMachineTask* task, uint64_t now)
{
  if (g_Bundles == nullptr || (task != nullptr && task->context != g_Bundles))
    return;
  for (LinkedListNode* node = g_Bundles->uploads.first; node != nullptr; node = node->next)
  {
    BundleUpload* upload = (BundleUpload*)node->value;
    if (upload->state != BundleUpload_State_Working)
      continue;
    if (upload->transfer == nullptr)
      _BundleUpload_Fail(upload, -1);
    else if (_Bundles_TransferFailed(upload->transfer->state))
      _BundleUpload_Fail(upload, upload->transfer->state);
    else if (_Bundles_DownloadFinished(upload->transfer->state))
    {
      int32_t rc = _BundleUpload_Install(upload);
      if (rc != 0)
        _BundleUpload_Fail(upload, rc);
    }
  }
}

/* ------------------------------------------------------------ the session's methods */

static int32_t _Bundles_List(json_t** reply)
{
  json_t* list = json_array();
  std::vector<const Bundle*> added;
  auto isAdded = [&](const Bundle* b) {
    for (const Bundle* a : added)
      if (a == b)
        return true;
    return false;
  };
  json_t* order = jansson_loadFile(g_Bundles_OrderPath, 0, nullptr);
  size_t index;
  json_t* item;
  if (json_is_array(order))
    json_array_foreach(order, index, item)
    {
      const char* id = json_string_value(item);
      if (id == nullptr)
        continue;
      for (LinkedListNode* node = g_Bundles->bundles.first; node != nullptr; node = node->next)
      {
        const Bundle* bundle = (const Bundle*)node->value;
        if (strcmp(bundle->id, id) == 0 && !isAdded(bundle))
        {
          added.push_back(bundle);
          break;
        }
      }
    }
  json_decref(order);
  for (LinkedListNode* node = g_Bundles->bundles.first; node != nullptr; node = node->next)
    if (!isAdded((const Bundle*)node->value))
      added.push_back((const Bundle*)node->value);
  for (const Bundle* bundle : added)
    json_array_append_new(list, Bundle_ToSummaryJSON(bundle));
  *reply = list;
  return 0;
}

static int32_t _Bundles_SetOrder(json_t* request, json_t** reply)
{
  json_t* order = json_object_get(request, "order");
  if (!json_is_array(order))
    return _Bundles_Error(reply, "Missing or invalid order array");
  if (Folder_CreateRecursive(g_Bundles_Folder) < 0 || DefinitionEngine_WriteDocument(g_Bundles_OrderPath, order, 2) != 0)
  {
    VLOG_ERR(s_Tag, "setOrder: failed to write \"%s\"", g_Bundles_OrderPath);
    return _Bundles_Error(reply, "Could not write order file");
  }
  *reply = json_pack("{s:b}", "ok", 1);
  return 0;
}

static const char* _Bundles_NonEmpty(json_t* request, const char* key)
{
  const char* text = json_string_value(json_object_get(request, key));
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

static json_t* _Bundles_TransferStatus(const fishClientFile* transfer)
{
  if (_Bundles_SendFinished(transfer->state))
    return json_pack("{s:s, s:s}", "state", "ready", "url", fishClientFile_GetURL((fishClientFile*)transfer, 0));
  if (_Bundles_TransferFailed(transfer->state))
    return _Bundles_Failed(transfer->state);
  return _Bundles_Working(transfer);
}

// Opens (or keeps) the outgoing transfer of a file; the reply for a transfer that cannot be opened.
static json_t* _Bundles_Share(const char* path, fishClientFile** holder, const char* what)
{
  if (*holder == nullptr)
  {
    int32_t rc = fishClient_OpenFile(path, holder);
    if (rc != 0 || *holder == nullptr)
    {
      VLOG_ERR(s_Tag, "%s: fishClient_OpenFile(\"%s\") failed: rc=%i", what, path, rc);
      return _Bundles_Failed(rc != 0 ? rc : -1);
    }
    fishClientFile_Send(*holder);
  }
  return _Bundles_TransferStatus(*holder);
}

// The icon into "bundles/.staging/<id>.svg", checked against the manifest: 0 or the failure's code.
static int32_t _Bundles_ExtractIcon(Bundle* bundle)
{
  if (bundle->path == nullptr || bundle->id == nullptr)
    return -1;
  if (Folder_CreateRecursive(g_Bundles_StagingFolder) < 0)
  {
    VLOG_ERR(s_Tag, "icon: failed to create staging folder \"%s\"", g_Bundles_StagingFolder);
    return -2;
  }
  BundleZip zip;
  if (BundleZip_Open(&zip, bundle->path) != 0)
  {
    VLOG_ERR(s_Tag, "icon: mz_zip_reader_init_file(\"%s\") failed", bundle->path);
    return -3;
  }
  int32_t rc = 0;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  json_t* manifest = nullptr;
  int32_t index = BundleZip_Find(&zip, "manifest.json", 1);
  if (index < 0 || BundleZip_Extract(&zip, (uint32_t)index, &bytes, &length) != 0)
  {
    VLOG_ERR(s_Tag, "icon: bundle \"%s\" missing manifest.json", bundle->path);
    rc = -4;
  }
  else
  {
    json_error_t error;
    manifest = jansson_loadb((const char*)bytes, length, 0, &error);
    if (manifest == nullptr)
    {
      VLOG_ERR(s_Tag, "icon: manifest parse failed at line %i: %s", error.line, error.text);
      rc = -5;
    }
  }
  WAllocator_Free(bytes);
  bytes = nullptr;
  const char* expected = rc == 0 ? Bundles_LookupManifestHash(json_object_get(manifest, "files"), "icon.svg") : nullptr;
  if (rc == 0 && expected == nullptr)
  {
    VLOG_DBG(s_Tag, "icon: bundle \"%s\" does not list %s in manifest", bundle->path, "icon.svg");
    rc = -6;
  }
  if (rc == 0 && ((index = BundleZip_Find(&zip, "icon.svg", 0)) < 0 ||
                  BundleZip_Extract(&zip, (uint32_t)index, &bytes, &length) != 0))
  {
    VLOG_ERR(s_Tag, "icon: bundle \"%s\" missing %s entry", bundle->path, "icon.svg");
    rc = -7;
  }
  if (rc == 0)
  {
    char got[65];
    Bundles_Sha256Hex(bytes, length, got);
    if (strcasecmp(expected, got) != 0)
    {
      VLOG_ERR(s_Tag, "icon: sha256 mismatch for %s in \"%s\" (expected %s, got %s)", "icon.svg", bundle->path,
               expected, got);
      rc = -8;
    }
  }
  std::string path = std::string(g_Bundles_StagingFolder) + "/" + bundle->id + ".svg";
  FILE* file = nullptr;
  if (rc == 0 && File_Open(&file, path.c_str(), "wb") != 0)
  {
    VLOG_ERR(s_Tag, "icon: File_Open(\"%s\", \"wb\") failed", path.c_str());
    rc = -10;
  }
  else if (rc == 0)
  {
    if (File_WriteAll(file, bytes, (uint32_t)length) != (int32_t)length)
    {
      VLOG_ERR(s_Tag, "icon: File_WriteAll(\"%s\", %zu) failed", path.c_str(), length);
      rc = -11;
    }
    File_Close(file);
    if (rc != 0)
      File_Remove(path.c_str());
    else if ((bundle->iconFile = strdup_(path.c_str())) == nullptr)
    {
      File_Remove(path.c_str());
      rc = -9;
    }
  }
  WAllocator_Free(bytes);
  json_decref(manifest);
  BundleZip_Close(&zip);
  return rc;
}

static json_t* _Bundles_GetIcon(Bundle* bundle)
{
  if (bundle->iconTransfer != nullptr)
    return _Bundles_TransferStatus(bundle->iconTransfer);
  if (bundle->iconFile == nullptr)
  {
    int32_t rc = _Bundles_ExtractIcon(bundle);
    if (rc != 0)
      return _Bundles_Failed(rc);
  }
  return _Bundles_Share(bundle->iconFile, &bundle->iconTransfer, "icon");
}

static int32_t _Bundles_Delete(Bundle* bundle, json_t** reply)
{
  std::string id = bundle->id;
  std::string path = bundle->path != nullptr ? bundle->path : "";
  Bundles_UnregisterLogicsAndRemove(bundle);
  if (!path.empty())
    File_Remove(path.c_str());
  *reply = json_pack("{s:s}", "id", id.c_str());
  return 0;
}

// The right each changing method needs of its sender; -1 for the methods that change nothing.
static int32_t _Bundles_RequiredRight(const char* method)
{
  static const struct
  {
    const char* method;
    int32_t position;
  } s_Rights[] = {
    {"create", RIGHTS_POSITION_CONFIGURE},
    {"update", RIGHTS_POSITION_WRITE},
    {"delete", RIGHTS_POSITION_DELETE},
    {"setOrder", RIGHTS_POSITION_WRITE},
  };
  for (const auto& entry : s_Rights)
    if (strcmp(method, entry.method) == 0)
      return entry.position;
  return -1;
}

int32_t Bundles_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  if (g_Bundles == nullptr || owner != g_Bundles || message == nullptr || reply == nullptr)
    return 0;
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "Bundles_JSONMessageReceived: Message not decrypted!");
    return 0;
  }
  if (message->method.type != ComValue_Type_STRING)
    return 0;
  const char* method = message->method.value.text;
  VLOG_DBG(s_Tag, "Bundles_JSONMessageReceived: method = %s", method);
  int32_t right = _Bundles_RequiredRight(method);
  if (right >= 0 && !VirtualManagerSession_SenderMay(message, right))
  {
    VLOG_WRN(s_Tag, "Bundles_JSONMessageReceived: %s refused: the sender lacks the right %c", method,
             g_Rights_Letters[right]);
    return _Bundles_Error(reply, "Permission denied");
  }

  if (strcmp(method, "list") == 0)
    return _Bundles_List(reply);
  if (strcmp(method, "setOrder") == 0)
    return _Bundles_SetOrder(request, reply);
  if (strcmp(method, "create") == 0 || strcmp(method, "update") == 0)
  {
    bool update = method[0] == 'u';
    const char* url = _Bundles_NonEmpty(request, "url");
    const char* id = update ? _Bundles_NonEmpty(request, "id") : nullptr;
    if (url == nullptr || (update && id == nullptr))
      return _Bundles_Error(reply, update ? "Missing id or url" : "Missing url");
    json_t* size = json_object_get(request, "size");
    uint64_t bytes = json_is_integer(size) && json_integer_value(size) > 0 ? (uint64_t)json_integer_value(size) : 0;
    return BundleUpload_Start(url, bytes, id, reply);
  }

  static const char* const s_ByID[] = {"read", "delete", "getIcon", "getBundle"};
  bool known = false;
  for (const char* name : s_ByID)
    known = known || strcmp(method, name) == 0;
  if (!known)
    return 0;
  const char* id = _Bundles_NonEmpty(request, "id");
  if (id == nullptr)
    return _Bundles_Error(reply, "Missing id");
  Bundle* bundle = Bundles_FindByID(id);
  if (bundle == nullptr || (strcmp(method, "getBundle") == 0 && bundle->path == nullptr))
    return _Bundles_Error(reply, "Bundle not found");
  if (strcmp(method, "read") == 0)
  {
    *reply = Bundle_ToSummaryJSON(bundle);
    json_object_set_new(*reply, "path", json_string(bundle->path != nullptr ? bundle->path : ""));
    return 0;
  }
  if (strcmp(method, "delete") == 0)
    return _Bundles_Delete(bundle, reply);
  if (strcmp(method, "getIcon") == 0)
    *reply = _Bundles_GetIcon(bundle);
  else
    *reply = _Bundles_Share(bundle->path, &bundle->bundleTransfer, "bundle");
  return 0;
}
