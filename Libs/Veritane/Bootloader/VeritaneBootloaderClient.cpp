#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/md5.h"

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char s_Tag[] = "VeritaneBootloaderClient";

const char* const VeritaneBootloaderClient_State_Str[VeritaneBootloaderClient_State_Count] = {
  "Idle",    "GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
  "Erase",   "Erasing",   "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
  "Restart", "Restarting", "ERROR",        "ERRORWAIT", "SPRCHALT",
};

const char* VeritaneBootloaderClient_StateName(int32_t state)
{
  if (state < 0 || state >= VeritaneBootloaderClient_State_Count)
    return "UNKNOWN";
  return VeritaneBootloaderClient_State_Str[state];
}

/* ------------------------------------------------------------ helpers */

static uint8_t _IsVersion(uint32_t target)
{
  return target != 0 && target != 1 && target != Hardware_FwTargetUnset;
}

static uint8_t _IsHeld(uint32_t target)
{
  return target == 1 || target == Hardware_FwTargetUnset;
}

static void _Fail(VeritaneBootloaderClient* client, int32_t code)
{
  client->errorCode = code;
  client->state = VeritaneBootloaderClient_State_ERROR;
}

static uint8_t _IsMethod(const ComMessage* message, const char* method)
{
  return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.text, method) == 0;
}

static VeritaneBootloaderClient_Ticket* _NewTicket(VeritaneBootloaderClient* client)
{
  VeritaneBootloaderClient_Ticket* ticket =
    (VeritaneBootloaderClient_Ticket*)WAllocator_Calloc(sizeof(VeritaneBootloaderClient_Ticket));
  if (ticket != nullptr)
    ticket->client = client;
  return ticket;
}

// The request answered: the ticket goes, and the client (if still there) learns it has no request out.
static VeritaneBootloaderClient* _TakeTicket(void* userData)
{
  VeritaneBootloaderClient_Ticket* ticket = (VeritaneBootloaderClient_Ticket*)userData;
  if (ticket == nullptr)
    return nullptr;
  VeritaneBootloaderClient* client = ticket->client;
  if (client != nullptr && client->ticket == ticket)
    client->ticket = nullptr;
  WAllocator_Free(ticket);
  return client;
}

static const char* _Build(const VeritaneBootloader_HWInfo* info)
{
  return info->hwBeta == 1 ? "beta" : "production";
}

/* ------------------------------------------------------------ names and addresses */

void VeritaneBootloaderClient_SafeName(const char* text, char* out, size_t size)
{
  if (out == nullptr || size == 0)
    return;
  size_t n = 0;
  for (const char* c = text != nullptr ? text : ""; *c != '\0' && n + 1 < size; c++, n++)
  {
    char ch = *c;
    bool safe = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_' || (ch == '.' && n > 0);
    out[n] = safe ? ch : '_';
  }
  out[n] = '\0';
}

void VeritaneBootloaderClient_EncodeSegment(const char* text, char* out, size_t size)
{
  if (out == nullptr || size == 0)
    return;
  const char* from = text != nullptr ? text : "";
  // A segment of dots alone would climb the server's tree once it normalises the path.
  bool dotsOnly = *from != '\0' && strspn(from, ".") == strlen(from);
  size_t n = 0;
  for (const unsigned char* c = (const unsigned char*)from; *c != '\0'; c++)
  {
    unsigned char ch = *c;
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '_' || ch == '~' || (ch == '.' && !dotsOnly);
    if (plain)
    {
      if (n + 2 > size)
        break;
      out[n++] = (char)ch;
    }
    else
    {
      if (n + 4 > size)
        break;
      snprintf(out + n, 4, "%%%02X", (unsigned)ch);
      n += 3;
    }
  }
  out[n] = '\0';
}

static int32_t _URL(const VeritaneBootloaderClient* client, char* out, size_t size, bool image)
{
  if (client == nullptr || client->info == nullptr || out == nullptr)
    return -1;
  char model[3 * Hardware_ModelNameMax + 1];
  char release[3 * Hardware_ReleaseMax + 1];
  VeritaneBootloaderClient_EncodeSegment(client->info->modelName, model, sizeof model);
  VeritaneBootloaderClient_EncodeSegment(client->info->fwRelease, release, sizeof release);
  const char* base = client->baseURL.text != nullptr ? client->baseURL.text : "";
  int n = image ? snprintf(out, size, "%s/%s/v%u/%s/%s/%u.ofw", base, model, (unsigned)client->info->modelID,
                           _Build(client->info), release, (unsigned)client->target)
                : snprintf(out, size, "%s/%s/v%u/%s/%s/?json=true", base, model, (unsigned)client->info->modelID,
                           _Build(client->info), release);
  return n < 0 || (size_t)n >= size ? -1 : 0;
}

int32_t VeritaneBootloaderClient_ListURL(const VeritaneBootloaderClient* client, char* out, size_t size)
{
  return _URL(client, out, size, false);
}

int32_t VeritaneBootloaderClient_ImageURL(const VeritaneBootloaderClient* client, char* out, size_t size)
{
  return _URL(client, out, size, true);
}

const char* VeritaneBootloaderClient_GetOWFPath(VeritaneBootloaderClient* client, const VeritaneBootloader_HWInfo* info)
{
  static char s_Path[1024];
  if (client == nullptr || info == nullptr)
    return "";
  char model[Hardware_ModelNameMax + 1];
  char release[Hardware_ReleaseMax + 1];
  VeritaneBootloaderClient_SafeName(info->modelName, model, sizeof model);
  VeritaneBootloaderClient_SafeName(info->fwRelease, release, sizeof release);
  snprintf(s_Path, sizeof s_Path, "%s/%s_v%u_%s_%s_%u.ofw", client->folder.text != nullptr ? client->folder.text : "",
           model, (unsigned)info->modelID, info->hwBeta == 1 ? "beta" : "stable", release, (unsigned)client->target);
  return s_Path;
}

/* ------------------------------------------------------------ construction */

int32_t VeritaneBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                            const ComValue* destination, VeritaneBootloader_HWInfo* info,
                                            VeritaneBootloaderClient** out)
{
  if (out == nullptr || folder == nullptr || baseURL == nullptr)
    return -1;
  *out = nullptr;
  VeritaneBootloaderClient* client = (VeritaneBootloaderClient*)WAllocator_Calloc(sizeof(VeritaneBootloaderClient));
  if (client == nullptr)
    return -1;
  if (Folder_Create(folder) < 0)
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_Initialize: cannot create folder \"%s\"", folder);
    WAllocator_Free(client);
    return -2;
  }
  if (wString_Initialize(&client->folder, 32) != 0 || wString_Initialize(&client->baseURL, 128) != 0 ||
      wString_Set(&client->folder, folder) != 0 || wString_Set(&client->baseURL, baseURL) != 0 ||
      Buffer_Allocate(&client->image, 1024, 1) != 0)
  {
    wString_Dispose(&client->folder);
    wString_Dispose(&client->baseURL);
    Buffer_Free(&client->image);
    WAllocator_Free(client);
    return -1;
  }
  ComValue_Clear(&client->destination);
  if (destination != nullptr)
    client->destination = *destination;
  ComValue_SetString(&client->function, "VRT-BTL", 0);
  ComValue_SetString(&client->channel, "BTL", 0);
  client->state = VeritaneBootloaderClient_State_Idle;
  client->seenState = VeritaneBootloaderClient_State_Idle;
  client->info = info;
  client->session = session;
  *out = client;
  return 0;
}

void VeritaneBootloaderClient_Dispose(VeritaneBootloaderClient* client)
{
  if (client == nullptr)
    return;
  VLOG_DBG(s_Tag, "VeritaneBootloaderClient_Dispose");
  if (client->ticket != nullptr)
    client->ticket->client = nullptr; // the request frees its ticket when it ends
  client->ticket = nullptr;
  Buffer_Free(&client->image);
  wString_Dispose(&client->folder);
  wString_Dispose(&client->baseURL);
  WAllocator_Free(client);
}

/* ------------------------------------------------------------ HTTP */

static void _GetLatest(VeritaneBootloaderClient* client, uint64_t now)
{
  VeritaneBootloader_HWInfo* info = client->info;
  if (_IsHeld(info->fwTarget))
  {
    VLOG_DBG(s_Tag, "Firmware update held (fwTarget=%u).", (unsigned)info->fwTarget);
    client->state = VeritaneBootloaderClient_State_Idle;
    return;
  }
  if (info->modelName[0] == '\0')
  {
    VLOG_ERR(s_Tag, "Cannot update firmware! No model name set!");
    client->state = VeritaneBootloaderClient_State_Idle;
    return;
  }
  if (!client->forced && client->lastListTime != 0 && now < client->lastListTime + VeritaneBootloaderClient_ListIntervalMS)
  {
    client->state = VeritaneBootloaderClient_State_Idle;
    return;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  if (VeritaneBootloaderClient_ListURL(client, config.url, sizeof config.url) != 0)
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", -2);
    client->state = VeritaneBootloaderClient_State_ERROR;
    return;
  }
  VLOG_DBG(s_Tag, "Downloading firmware list from: %s", config.url);
  VeritaneBootloaderClient_Ticket* ticket = _NewTicket(client);
  config.callback = VeritaneBootloaderClient_GetLatest_Callback;
  config.userData = ticket;
  config.timeoutMS = VeritaneBootloaderClient_HTTPTimeoutMS;
  config.deadlineMS = VeritaneBootloaderClient_ListDeadlineMS;
  config.maxBodyBytes = VeritaneBootloaderClient_ListMaxBytes;
  int32_t rc = ticket == nullptr ? -1 : SimpleHTTPClient_GET(&config);
  if (rc != 0)
  {
    WAllocator_Free(ticket);
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", rc);
    client->state = VeritaneBootloaderClient_State_ERROR;
    return;
  }
  client->ticket = ticket;
  client->forced = 0;
  client->lastListTime = now != 0 ? now : 1;
  client->state = VeritaneBootloaderClient_State_GettingLatest;
}

// The version an entry names: 0 for none.
static uint32_t _EntryVersion(const json_t* entry)
{
  if (!json_is_object(entry) || json_is_true(json_object_get(entry, "dir")))
    return 0;
  const char* name = json_string_value(json_object_get(entry, "name"));
  if (name == nullptr || name[0] < '0' || name[0] > '9')
    return 0;
  size_t length = strlen(name);
  if (length < 4 || strcmp(name + length - 4, ".ofw") != 0)
    return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long version = strtoul(name, &end, 10);
  if (errno != 0 || version > 0xFFFFFFFFul)
    return 0;
  return (uint32_t)version;
}

void VeritaneBootloaderClient_GetLatest_Callback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE && event != SIMPLEHTTPCLIENT_EVENT_ERROR)
    return;
  VeritaneBootloaderClient* client = _TakeTicket(userData);
  if (client == nullptr || client->state != VeritaneBootloaderClient_State_GettingLatest)
    return;
  if (event == SIMPLEHTTPCLIENT_EVENT_ERROR)
  {
    VLOG_ERR(s_Tag, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error");
    client->state = VeritaneBootloaderClient_State_ERROR;
    return;
  }
  json_error_t error;
  json_t* root = jansson_loadbBudget((const char*)Buffer_GetReadPtr(&request->response), request->response.unread, 0,
                                     &error, JANSSON_REPLY_BUDGET);
  if (root == nullptr)
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_GetLatest_Callback: Failed to parse JSON response.");
    client->state = VeritaneBootloaderClient_State_ERROR;
    return;
  }
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
  {
    char* text = jansson_dumps(root, JSON_COMPACT);
    VLOG_DBG(s_Tag, "%s", text != nullptr ? text : "");
    free(text);
  }
  json_t* list = json_object_get(root, "list");
  if (!json_is_array(list))
  {
    json_decref(root);
    _Fail(client, VeritaneBootloaderClient_Error_NoList);
    return;
  }
  uint32_t latest = 0;
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry)
  {
    uint32_t version = _EntryVersion(entry);
    if (version > latest)
      latest = version;
  }
  json_decref(root);
  if (latest == 0)
  {
    VLOG_ERR(s_Tag, "Failed to fetch latest firmware! Didnt find an update greater than zero.");
    client->state = VeritaneBootloaderClient_State_Idle;
    return;
  }
  VeritaneBootloader_HWInfo* info = client->info;
  client->target = latest;
  info->fwLatest = latest;
  VLOG_DBG(s_Tag, "Latest Firmware: %u", (unsigned)latest);
  if (info->mode == 1 || (info->fwTarget == 0 && info->fwVersion != latest))
    client->state = VeritaneBootloaderClient_State_Parse;
  else
    client->state = VeritaneBootloaderClient_State_Idle;
}

static void _DownloadFirmware(VeritaneBootloaderClient* client)
{
  if (client->target == 0)
  {
    VLOG_ERR(s_Tag, "Cannot update firmware! Unknown target version!");
    _Fail(client, VeritaneBootloaderClient_Error_NoTarget);
    return;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  const char* path = VeritaneBootloaderClient_GetOWFPath(client, client->info);
  snprintf(config.localPath, sizeof config.localPath, "%s", path);
  VeritaneBootloaderClient_Ticket* ticket = _NewTicket(client);
  int32_t rc = -2;
  if (ticket != nullptr && VeritaneBootloaderClient_ImageURL(client, config.url, sizeof config.url) == 0)
  {
    config.callback = VeritaneBootloaderClient_DownloadFirmware_Callback;
    config.userData = ticket;
    config.timeoutMS = VeritaneBootloaderClient_HTTPTimeoutMS;
    rc = SimpleHTTPClient_DOWNLOAD(&config);
  }
  if (rc != 0)
  {
    WAllocator_Free(ticket);
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i", rc);
    client->state = VeritaneBootloaderClient_State_ERROR;
    return;
  }
  client->ticket = ticket;
  File_Remove(config.localPath);
  client->state = VeritaneBootloaderClient_State_DownloadingFirmware;
}

void VeritaneBootloaderClient_DownloadFirmware_Callback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  (void)request;
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE && event != SIMPLEHTTPCLIENT_EVENT_ERROR)
    return;
  VeritaneBootloaderClient* client = _TakeTicket(userData);
  if (client == nullptr || client->state != VeritaneBootloaderClient_State_DownloadingFirmware)
    return;
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE)
  {
    VLOG_DBG(s_Tag, "\r\nFirmware downloaded!");
    client->downloaded = 1;
    client->state = VeritaneBootloaderClient_State_Parse;
  }
  else
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error");
    client->state = VeritaneBootloaderClient_State_ERROR;
  }
}

/* ------------------------------------------------------------ image */

static uint8_t _ReadText(Buffer* buffer, const char** text)
{
  return Buffer_ReadString(buffer, text) == 0 && *text != nullptr && (*text)[0] != '\0';
}

int32_t VeritaneBootloaderClient_ParseImage(VeritaneBootloaderClient* client)
{
  Buffer* image = &client->image;
  Buffer_Reset(image);
  int32_t rc = Buffer_ReadFromFile(image, VeritaneBootloaderClient_GetOWFPath(client, client->info));
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "VeritaneBootloaderClient_State_Parse: Buffer_ReadFromFile = %i", rc);
    return 0;
  }
  uint8_t digest[16];
  uint32_t hashedSize = 0;
  if (Buffer_ReadBuffer(image, digest, sizeof digest) != sizeof digest || Buffer_ReadUInt32(image, &hashedSize) != 0)
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient: image too short");
    return 0;
  }
  hex_printf2("md5Hash", digest, sizeof digest);
  // The hash must cover everything behind the header: bytes it leaves out would be programmed
  // unchecked.
  if (hashedSize != image->unread)
  {
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient: hashed size %u is not the image's %u bytes", (unsigned)hashedSize,
             (unsigned)image->unread);
    return 0;
  }
  uint8_t computed[16];
  MD5_Context md5;
  MD5_Init(&md5);
  MD5_Update(&md5, Buffer_GetReadPtr(image), hashedSize);
  MD5_Final(computed, &md5);
  uint8_t hashOK = memcmp(computed, digest, sizeof digest) == 0;
  if (!hashOK)
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient: Hash error!");

  uint32_t compileTime = 0, fwVersion = 0, lineCount = 0;
  uint8_t modelID = 0;
  const char *release = nullptr, *modelName = nullptr, *swName = nullptr, *build = nullptr;
  uint8_t complete = Buffer_ReadUInt32(image, &compileTime) == 0 && _ReadText(image, &release) &&
                     _ReadText(image, &modelName) && _ReadText(image, &swName) &&
                     Buffer_ReadUInt8(image, &modelID) == 0 && modelID != 0 &&
                     Buffer_ReadUInt32(image, &fwVersion) == 0 && fwVersion != 0 && _ReadText(image, &build) &&
                     Buffer_ReadUInt32(image, &lineCount) == 0 && lineCount != 0;
  VLOG_DBG(s_Tag,
           "compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
           "FirmwareLineCount: %u",
           (unsigned)compileTime, release ? release : "", modelName ? modelName : "", swName ? swName : "",
           (unsigned)modelID, (unsigned)fwVersion, build ? build : "", (unsigned)lineCount);
  if (!complete)
  {
    VLOG_ERR(s_Tag, "Failed to read data from update file!");
    return 0;
  }
  const VeritaneBootloader_HWInfo* info = client->info;
  VLOG_DBG(s_Tag, "Checking firmware info...");
  uint8_t match = 1;
  if (strcmp(release, info->fwRelease) == 0)
    VLOG_DBG(s_Tag, "Release: %s OK", release);
  else
  {
    VLOG_DBG(s_Tag, "Release mismatch! %s != %s", release, info->fwRelease);
    match = 0;
  }
  if (strcmp(modelName, info->modelName) == 0)
    VLOG_DBG(s_Tag, "Model name: %s OK", modelName);
  else
  {
    VLOG_DBG(s_Tag, "Model name mismatch! %s != %s", modelName, info->modelName);
    match = 0;
  }
  if (modelID == info->modelID)
    VLOG_DBG(s_Tag, "Model ID: %u OK", (unsigned)modelID);
  else
  {
    VLOG_DBG(s_Tag, "Model ID mismatch! %u != %u", (unsigned)modelID, (unsigned)info->modelID);
    match = 0;
  }
  const char* wanted = info->hwBeta == 1 ? "beta" : "production";
  if (strcmp(build, wanted) == 0)
    VLOG_DBG(s_Tag, "Build: %s OK", build);
  else
  {
    VLOG_DBG(s_Tag, "Build mismatch! %s != %s", build, wanted);
    match = 0;
  }
  if (!hashOK || !match)
  {
    VLOG_DBG(s_Tag, "Removing file and downloading it again.");
    return 0;
  }
  client->lineCount = lineCount;
  VLOG_DBG(s_Tag, "Firmware file is valid.");
  return 1;
}

/* ------------------------------------------------------------ work step */

void VeritaneBootloaderClient_Work(VeritaneBootloaderClient* client, uint64_t now)
{
  if (client == nullptr)
    return;
  client->now = now;
  if (client->stateDeadline == 0)
    client->stateDeadline = now + VeritaneBootloaderClient_StateTimeoutMS;
  if (client->state != client->seenState)
  {
    client->seenState = client->state;
    client->stateDeadline = now + VeritaneBootloaderClient_StateTimeoutMS;
    if (client->state != VeritaneBootloaderClient_State_Program &&
        client->state != VeritaneBootloaderClient_State_Programing)
      VLOG_DBG(s_Tag, "VeritaneBootloaderClient_State_%s", VeritaneBootloaderClient_StateName(client->state));
  }
  switch (client->state)
  {
  case VeritaneBootloaderClient_State_Idle:
  case VeritaneBootloaderClient_State_SPRCHALT:
    break;
  case VeritaneBootloaderClient_State_GetLatest:
    _GetLatest(client, now);
    break;
  case VeritaneBootloaderClient_State_Starting:
    if (client->info != nullptr && _IsVersion(client->info->fwTarget))
    {
      client->target = client->info->fwTarget;
      client->state = VeritaneBootloaderClient_State_Parse;
    }
    else
      client->state = VeritaneBootloaderClient_State_GetLatest;
    break;
  case VeritaneBootloaderClient_State_DownloadFirmware:
    _DownloadFirmware(client);
    break;
  case VeritaneBootloaderClient_State_Parse:
  {
    if (VeritaneBootloaderClient_ParseImage(client) == 1)
    {
      client->state = VeritaneBootloaderClient_State_Erase;
      break;
    }
    File_Remove(VeritaneBootloaderClient_GetOWFPath(client, client->info));
    if (client->downloaded && ++client->downloadRounds >= VeritaneBootloaderClient_DownloadRounds)
    {
      VLOG_ERR(s_Tag, "VeritaneBootloaderClient: image v%u still invalid after %i downloads", (unsigned)client->target,
               (int)client->downloadRounds);
      _Fail(client, VeritaneBootloaderClient_Error_BadImage);
      break;
    }
    client->downloaded = 0;
    client->state = VeritaneBootloaderClient_State_DownloadFirmware;
    break;
  }
  case VeritaneBootloaderClient_State_InitProgram:
    if (client->programAttempts < VeritaneBootloaderClient_ProgramRuns)
    {
      client->programAttempts++;
      client->progress = 0;
      client->linesSent = 0;
      client->state = VeritaneBootloaderClient_State_Program;
    }
    else
      client->state = VeritaneBootloaderClient_State_SPRCHALT;
    break;
  case VeritaneBootloaderClient_State_Restarting:
  case VeritaneBootloaderClient_State_ERRORWAIT:
    if (now >= client->stateDeadline)
      client->state = VeritaneBootloaderClient_State_Idle;
    break;
  case VeritaneBootloaderClient_State_ERROR:
    VLOG_ERR(s_Tag, "VeritaneBootloaderClient_State_Error: %i", (int)client->errorCode);
    client->state = VeritaneBootloaderClient_State_ERRORWAIT;
    break;
  default: // the waiting states
    if (now >= client->stateDeadline)
    {
      VLOG_WRN(s_Tag, "VeritaneBootloaderClient TIMEOUT!");
      _Fail(client, VeritaneBootloaderClient_Error_Timeout);
    }
    break;
  }
}

int32_t VeritaneBootloaderClient_StartUpdate(VeritaneBootloaderClient* client, uint32_t target)
{
  if (client == nullptr)
    return -1;
  if (target > 1)
    client->target = target;
  if (client->state == VeritaneBootloaderClient_State_Idle || client->state == VeritaneBootloaderClient_State_ERRORWAIT)
  {
    client->errorCode = 0;
    client->forced = 1;
    client->downloadRounds = 0;
    client->downloaded = 0;
    client->state = VeritaneBootloaderClient_State_Starting;
    VLOG_DBG(s_Tag, "VeritaneBootloaderClient_StartUpdate: target=%u -> Start", (unsigned)target);
  }
  else
    VLOG_WRN(s_Tag, "VeritaneBootloaderClient_StartUpdate: busy (state=%s), ignoring",
             VeritaneBootloaderClient_StateName(client->state));
  return 0;
}

/* ------------------------------------------------------------ outgoing */

static void _Address(VeritaneBootloaderClient* client, ComMessage* message, const char* method, uint8_t addressed)
{
  message->type = ComMessage_Type_NONE;
  message->dst = client->destination;
  if (addressed)
  {
    message->function = client->function;
    message->channel = client->channel;
  }
  else
  {
    ComValue_Clear(&message->function);
    ComValue_Clear(&message->channel);
  }
  message->highSpeed = 1;
  ComMessage_SetMethodString(message, method);
}

int32_t VeritaneBootloaderClient_NextMessage(VeritaneBootloaderClient* client, ComMessage* message, uint64_t now)
{
  if (client == nullptr || message == nullptr)
    return 0;
  Buffer* image = &client->image;
  switch (client->state)
  {
  case VeritaneBootloaderClient_State_Erase:
  case VeritaneBootloaderClient_State_Erasing:
    if (client->state == VeritaneBootloaderClient_State_Erasing)
    {
      if (now < client->resendTime)
        return 0;
      VLOG_WRN(s_Tag, "Erase retry...");
    }
    VLOG_DBG(s_Tag, "Erasing firmware...");
    _Address(client, message, "Erase", 1);
    VLOG_INF(s_Tag, "Erase command sent!");
    client->state = VeritaneBootloaderClient_State_Erasing;
    break;
  case VeritaneBootloaderClient_State_Program:
  case VeritaneBootloaderClient_State_Programing:
  {
    if (image->unread < VeritaneBootloaderClient_TrailerSize + 1)
    {
      VLOG_INF(s_Tag, "DONE PROGRAMING");
      client->state = VeritaneBootloaderClient_State_Verify;
      return 0;
    }
    if (client->state == VeritaneBootloaderClient_State_Programing)
    {
      if (now < client->resendTime)
        return 0;
      VLOG_WRN(s_Tag, "RETRY");
    }
    uint8_t* at = Buffer_GetReadPtr(image);
    uint8_t length = 0;
    if (Buffer_ReadUInt8(image, &length) != 0)
    {
      _Fail(client, VeritaneBootloaderClient_Error_NoRecord);
      return 0;
    }
    if (length > image->unread)
    {
      Buffer_SetReadPtr(image, at);
      _Fail(client, VeritaneBootloaderClient_Error_RecordTooLong);
      return 0;
    }
    client->progress = client->lineCount == 0 ? 0.0f : (float)client->linesSent / (float)client->lineCount * 100.0f;
    _Address(client, message, "Program", 1);
    Buffer_Reset(&message->body);
    int32_t rc = Buffer_AddFloat(&message->body, client->progress);
    if (rc == 0)
      rc = Buffer_AddUInt8(&message->body, length);
    if (rc == 0 && length > 0)
      rc = Buffer_AddBuffer(&message->body, Buffer_GetReadPtr(image), length);
    // The record stays unread until the board confirms it.
    Buffer_SetReadPtr(image, at);
    if (rc != 0)
    {
      Buffer_Reset(&message->body);
      return 0;
    }
    client->state = VeritaneBootloaderClient_State_Programing;
    break;
  }
  case VeritaneBootloaderClient_State_Verify:
  case VeritaneBootloaderClient_State_Veryfing:
  {
    if (client->state == VeritaneBootloaderClient_State_Veryfing && now < client->resendTime)
      return 0;
    uint8_t trailer[VeritaneBootloaderClient_TrailerSize];
    if (Buffer_ReadBuffer_Peek(image, trailer, sizeof trailer) != sizeof trailer)
    {
      _Fail(client, VeritaneBootloaderClient_Error_NoRecord);
      return 0;
    }
    _Address(client, message, "Verify", 1);
    Buffer_Reset(&message->body);
    if (Buffer_AddBuffer(&message->body, trailer, sizeof trailer) != 0)
    {
      Buffer_Reset(&message->body);
      return 0;
    }
    uint32_t start = ((uint32_t)trailer[0] << 24) | ((uint32_t)trailer[1] << 16) | ((uint32_t)trailer[2] << 8) | trailer[3];
    uint32_t length = ((uint32_t)trailer[4] << 24) | ((uint32_t)trailer[5] << 16) | ((uint32_t)trailer[6] << 8) | trailer[7];
    uint32_t crc = ((uint32_t)trailer[8] << 8) | trailer[9];
    VLOG_DBG(s_Tag, "startAddress: %u, length: %u, crc: %u", (unsigned)start, (unsigned)length, (unsigned)crc);
    client->state = VeritaneBootloaderClient_State_Veryfing;
    break;
  }
  case VeritaneBootloaderClient_State_Restart:
  case VeritaneBootloaderClient_State_Restarting:
    if (client->state == VeritaneBootloaderClient_State_Restarting && now < client->resendTime)
      return 0;
    _Address(client, message, "Reboot", 0);
    Buffer_Reset(&message->body);
    client->state = VeritaneBootloaderClient_State_Restarting;
    break;
  default:
    return 0;
  }
  client->resendTime = now + VeritaneBootloaderClient_ResendMS;
  return 1;
}

/* ------------------------------------------------------------ incoming */

// All or nothing: a heartbeat cut short changes no field.
static int32_t _ReadHeartbeat(Buffer* body, VeritaneBootloader_HWInfo* out)
{
  VeritaneBootloader_HWInfo read = *out;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version != 1)
    return -1;
  const char* name = nullptr;
  if (Buffer_ReadUInt8(body, &read.mode) != 0 || Buffer_ReadUInt8(body, &read.modelID) != 0 ||
      Buffer_ReadString(body, &name) != 0 || name == nullptr || Buffer_ReadUInt8(body, &read.hwVersion) != 0 ||
      Buffer_ReadUInt8(body, &read.hwBeta) != 0 || Buffer_ReadUInt32(body, &read.fwVersion) != 0)
    return -2;
  snprintf(read.modelName, sizeof read.modelName, "%.*s", (int)Hardware_ModelNameMax, name);
  if (read.mode == 2)
  {
    const char* release = nullptr;
    if (Buffer_ReadUInt32(body, &read.fwTarget) != 0 || Buffer_ReadString(body, &release) != 0 || release == nullptr)
      return -3;
    snprintf(read.fwRelease, sizeof read.fwRelease, "%.*s", (int)Hardware_ReleaseMax, release);
  }
  else
    snprintf(read.fwRelease, sizeof read.fwRelease, "%s", "stable");
  if (read.mode > 3)
    read.mode = 0;
  *out = read;
  return 0;
}

int32_t VeritaneBootloaderClient_MessageReceived(VeritaneBootloaderClient* client, ComMessage* message, uint64_t now)
{
  if (client == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING)
    return 0;
  if (_IsMethod(message, "Heartbeat") || _IsMethod(message, "HeartBeat"))
  {
    VeritaneBootloader_HWInfo* info = client->info;
    if (info == nullptr)
      return 0;
    int32_t rc = _ReadHeartbeat(&message->body, info);
    if (rc != 0)
    {
      if (rc != -1)
        VLOG_DBG(s_Tag, "VeritaneBootloaderClient: heartbeat unreadable (%i)", (int)rc);
      return 0;
    }
    VeritaneBootloader_HWInfo_Print(info);
    if (info->mode != 1 && (_IsHeld(info->fwTarget) || (_IsVersion(info->fwTarget) && info->fwTarget == info->fwVersion)))
      return 0;
    if (info->mode != 1)
      VLOG_DBG(s_Tag, "fwVersion: %u, fwTarget: %u, fwRelease: %s", (unsigned)info->fwVersion,
               (unsigned)info->fwTarget, info->fwRelease);
    if (client->state == VeritaneBootloaderClient_State_Idle)
    {
      client->downloadRounds = 0;
      client->downloaded = 0;
      client->state = VeritaneBootloaderClient_State_Starting;
    }
    return 0;
  }
  if (_IsMethod(message, "Erased"))
  {
    if (client->state == VeritaneBootloaderClient_State_Erasing)
      client->state = VeritaneBootloaderClient_State_InitProgram;
    return 0;
  }
  if (_IsMethod(message, "Programmed"))
  {
    if (client->state != VeritaneBootloaderClient_State_Programing)
      return 0;
    uint8_t length = 0;
    if (Buffer_ReadUInt8(&client->image, &length) != 0 || Buffer_ForwardRead(&client->image, length) != 0)
    {
      _Fail(client, VeritaneBootloaderClient_Error_ProgrammedNoRecord);
      return 0;
    }
    client->linesSent++;
    printf("\rUpdating firmware %2.2f%%...", (double)client->progress);
    fflush(stdout);
    client->stateDeadline = now + VeritaneBootloaderClient_StateTimeoutMS;
    client->state = VeritaneBootloaderClient_State_Program;
    return 0;
  }
  if (_IsMethod(message, "Verified"))
  {
    if (client->state == VeritaneBootloaderClient_State_Veryfing)
    {
      VLOG_DBG(s_Tag, "Firmware verified");
      client->programAttempts = 0;
      client->state = VeritaneBootloaderClient_State_Restart;
    }
    return 0;
  }
  return 0;
}

/* ------------------------------------------------------------ board information */

void VeritaneBootloader_HWInfo_Print(const VeritaneBootloader_HWInfo* info)
{
  if (info == nullptr || !VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  VLOG_DBG(s_Tag, "-----------VeritaneBootloader_HWInfo_HWInfo-----------");
  VLOG_DBG(s_Tag, "mode: %s", info->mode == 2 ? "Firmware" : "Bootloader");
  VLOG_DBG(s_Tag, "modelID: %u", (unsigned)info->modelID);
  VLOG_DBG(s_Tag, "modelName: \"%s\"", info->modelName);
  VLOG_DBG(s_Tag, "hwVersion: %u", (unsigned)info->hwVersion);
  VLOG_DBG(s_Tag, "hwBeta: %s", info->hwBeta ? "True" : "False");
  VLOG_DBG(s_Tag, "fwVersion: %u", (unsigned)info->fwVersion);
  VLOG_DBG(s_Tag, "fwTarget: %u", (unsigned)info->fwTarget);
  VLOG_DBG(s_Tag, "fwRelease: %s", info->fwRelease);
  VLOG_DBG(s_Tag, "---------------------------------------");
}

void VeritaneBootloader_HWInfo_Clear(VeritaneBootloader_HWInfo* info)
{
  if (info != nullptr)
    memset(info, 0, sizeof *info);
}

/* ------------------------------------------------------------ the hardware module's table */

static int32_t _Ops_Initialize(const char* name, const char* baseURL, wComSession* session,
                               VeritaneBootloader_HWInfo* info, void** out)
{
  VeritaneBootloaderClient* client = nullptr;
  int32_t rc = VeritaneBootloaderClient_Initialize(name, baseURL, session, nullptr, info, &client);
  if (out != nullptr)
    *out = client;
  return rc;
}

static void _Ops_Dispose(void* client)
{
  VeritaneBootloaderClient_Dispose((VeritaneBootloaderClient*)client);
}

static void _Ops_Work(void* client, uint64_t now)
{
  VeritaneBootloaderClient_Work((VeritaneBootloaderClient*)client, now);
}

static int32_t _Ops_Next(void* client, ComMessage* message, uint64_t now)
{
  return VeritaneBootloaderClient_NextMessage((VeritaneBootloaderClient*)client, message, now);
}

static int32_t _Ops_Received(void* client, ComMessage* message, uint64_t now)
{
  return VeritaneBootloaderClient_MessageReceived((VeritaneBootloaderClient*)client, message, now);
}

static int32_t _Ops_State(const void* client)
{
  return client != nullptr ? ((const VeritaneBootloaderClient*)client)->state : 0;
}

static void _Ops_Status(const void* client, Hardware_BootloaderStatus* out)
{
  const VeritaneBootloaderClient* c = (const VeritaneBootloaderClient*)client;
  if (out == nullptr)
    return;
  *out = {};
  if (c == nullptr)
    return;
  out->state = c->state;
  out->progress = c->progress;
  out->target = c->target;
  out->error = c->errorCode;
}

static int32_t _Ops_StartUpdate(void* client, uint32_t target)
{
  return VeritaneBootloaderClient_StartUpdate((VeritaneBootloaderClient*)client, target);
}

const Hardware_BootloaderOps VeritaneBootloaderClient_HardwareOps = {
  _Ops_Initialize, _Ops_Dispose, _Ops_Work, _Ops_Next, _Ops_Received, _Ops_State, _Ops_Status, _Ops_StartUpdate,
};
