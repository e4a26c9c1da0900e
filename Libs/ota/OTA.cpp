#include "Libs/ota/OTA.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/md5.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The module lives in the library while the configuration and the cloud session it hangs its own
// session on belong to the core, which a module's test or a tool need not link. Weakly bound, they
// are simply missing there: no checks and no session, as on a controller without a cloud.
decltype(VoroCore_ReadConfig) VoroCore_ReadConfig __attribute__((weak));
decltype(VoroCore_WriteConfig) VoroCore_WriteConfig __attribute__((weak));
decltype(VoroCore_SpawnSession) VoroCore_SpawnSession __attribute__((weak));

static const char s_Tag[] = "ota";

const char g_OTA_SessionChannel[] = "STRING(OTA)";
const char g_OTA_SessionType[] = "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a";
const char g_OTA_DefaultChannel[] = "stable";

static const char s_DefaultDownloadHost[] = "download.invalid";
static const char s_NilProductType[] = "00000000-0000-0000-0000-000000000000";
static const char s_NewSuffix[] = ".new";
static const size_t s_InstallPiece = 65536;
static const size_t s_UrlSize = 1024;

OTA_Settings g_OTA_Settings = {
  "download.invalid",
  "00000000-0000-0000-0000-000000000000",
};

OTA_SenderCheck g_OTA_SenderAllowed = nullptr;

OTA* g_OTA = nullptr;

void OTA_Settings_Reset(void)
{
  snprintf(g_OTA_Settings.downloadHost, sizeof g_OTA_Settings.downloadHost, "%s", s_DefaultDownloadHost);
  snprintf(g_OTA_Settings.productType, sizeof g_OTA_Settings.productType, "%s", s_NilProductType);
}

// ---------------------------------------------------------------------------------------------
// Helpers

int32_t OTA_ParseHash(const char* text, uint8_t md5[16])
{
  if (text == nullptr || strlen(text) != 32)
    return 0;
  uint8_t bytes[16];
  if (hex_parse(text, 32, bytes, sizeof bytes) != 16)
    return 0;
  uint8_t any = 0;
  for (uint8_t b : bytes)
    any |= b;
  // An all-zero hash means "no check" to the HTTP client: such an image would go in unchecked.
  if (any == 0)
    return 0;
  memcpy(md5, bytes, sizeof bytes);
  return 1;
}

static bool _OTA_IsZeroHash(const uint8_t md5[16])
{
  static const uint8_t s_None[16] = {0};
  return md5 == nullptr || memcmp(md5, s_None, sizeof s_None) == 0;
}

// The channel becomes a path segment of the image's and the listing's address: only a plain name
// may, so a configured value can neither reach another folder of the server nor split the request.
static bool _OTA_IsPlainName(const char* text)
{
  if (text == nullptr || text[0] == '\0' || text[0] == '.' || strlen(text) > 64)
    return false;
  for (const char* c = text; *c != '\0'; c++)
    if (!isalnum((unsigned char)*c) && *c != '-' && *c != '_' && *c != '.')
      return false;
  return true;
}

// A new reference to the core's configuration, or null (logged by the caller).
static json_t* _OTA_Config(int32_t* rc)
{
  json_t* config = nullptr;
  *rc = VoroCore_ReadConfig != nullptr ? VoroCore_ReadConfig(&config) : -1;
  if (*rc == 0 && config == nullptr)
    *rc = -1;
  return config;
}

static int32_t _OTA_PinnedVersion(const json_t* config)
{
  return JSON_getInt(config, "software/version", VOROCORE_SOFTWARE_NUMBER, nullptr);
}

static const char* _OTA_Channel(const json_t* config)
{
  return JSON_getString(config, "software/channel", g_OTA_DefaultChannel, nullptr);
}

// "%u.bin" and nothing else: 1 with the number.
static int32_t _OTA_ImageNumber(const char* name, uint32_t* number)
{
  if (name == nullptr || !isdigit((unsigned char)name[0]))
    return 0;
  uint64_t n = 0;
  const char* c = name;
  for (; isdigit((unsigned char)*c); c++)
  {
    n = n * 10 + (uint64_t)(*c - '0');
    if (n > UINT32_MAX)
      return 0;
  }
  if (strcmp(c, ".bin") != 0)
    return 0;
  *number = (uint32_t)n;
  return 1;
}

static int32_t _OTA_ListingURL(char* out, size_t size, const char* channel)
{
  int n = snprintf(out, size, "https://%s/devices/%s/hw%i/software/%s/?json=true", g_OTA_Settings.downloadHost,
                   g_OTA_Settings.productType, (int)OTA_HARDWARE_REVISION, channel);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

static int32_t _OTA_ImageURL(char* out, size_t size, const char* channel, int32_t version)
{
  int n = snprintf(out, size, "https://%s/devices/%s/hw%i/software/%s/%i.bin", g_OTA_Settings.downloadHost,
                   g_OTA_Settings.productType, (int)OTA_HARDWARE_REVISION, channel, (int)version);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

// Pins the version in the configuration ("software" made when missing), written only when it changed.
static void _OTA_PinVersion(int32_t version)
{
  int32_t rc = 0;
  json_t* config = _OTA_Config(&rc);
  if (config == nullptr)
  {
    VLOG_ERR(s_Tag, "OTA: Failed to read config: %i", rc);
    return;
  }
  json_t* software = json_object_get(config, "software");
  bool changed = false;
  if (!json_is_object(software))
  {
    json_object_set_new(config, "software",
                        json_pack("{s:I, s:s}", "version", (json_int_t)version, "channel", g_OTA_DefaultChannel));
    changed = true;
  }
  else
  {
    json_t* current = json_object_get(software, "version");
    if (!json_is_integer(current) || json_integer_value(current) != (json_int_t)version)
    {
      json_object_set_new(software, "version", json_integer((json_int_t)version));
      changed = true;
    }
  }
  if (changed && VoroCore_WriteConfig != nullptr)
  {
    rc = VoroCore_WriteConfig(config);
    if (rc != 0)
      VLOG_ERR(s_Tag, "VoroCore_WriteConfig: %i", rc);
  }
  json_decref(config);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

int32_t OTA_Initialize(void)
{
  if (g_OTA != nullptr)
    return 1;
  OTA* ota = (OTA*)WAllocator_Calloc(sizeof(OTA));
  if (ota == nullptr)
    return -1;
  ota->task = StateMachineWorker_CreateTask(ota, OTA_TaskFunc, "OTA", nullptr);
  if (ota->task == nullptr)
  {
    WAllocator_Free(ota);
    return -1;
  }
  g_OTA = ota;

  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_Parse(g_OTA_SessionChannel, &channel);
  int32_t rc = VoroCore_SpawnSession != nullptr ? VoroCore_SpawnSession(&channel, g_OTA_SessionType, &ota->session)
                                                : -2;
  if (rc != 0 || ota->session == nullptr)
  {
    ota->session = nullptr;
    // Without the cloud the pinned version is still kept; only the remote requests are missing.
    VLOG_WRN(s_Tag, "OTA_Initialize: no session %s: %i", g_OTA_SessionChannel, rc);
  }
  else
  {
    ota->session->owner = ota;
    ota->session->jsonCallback = OTA_JSONMessageReceived;
  }
  return 0;
}

void OTA_Dispose(void)
{
  if (g_OTA == nullptr)
    return;
  OTA_Stop();
  OTA* ota = g_OTA;
  g_OTA = nullptr;
  if (ota->task != nullptr)
    StateMachineWorker_DeleteTask(ota->task);
  if (ota->session != nullptr)
  {
    wComSession* session = ota->session;
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    wComSession_Unspawn(session->parent, session);
  }
  WAllocator_Free(ota);
}

int32_t OTA_Start(int32_t version, const uint8_t md5[16])
{
  if (g_OTA == nullptr)
    return -1;
  int32_t rc = OTA_Stop();
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "OTA_Stop failed: %i", rc);
    return -2;
  }
  g_OTA->targetVersion = version;
  if (g_OTA->backend.Start == nullptr)
    return -3;
  if (_OTA_IsZeroHash(md5))
  {
    VLOG_ERR(s_Tag, "OTA_Start: refusing version %i without an image hash", (int)version);
    return -5;
  }

  char url[s_UrlSize];
  json_t* config = _OTA_Config(&rc);
  const char* channel = config != nullptr ? _OTA_Channel(config) : g_OTA_DefaultChannel;
  if (!_OTA_IsPlainName(channel) || _OTA_ImageURL(url, sizeof url, channel, version) != 0)
  {
    VLOG_ERR(s_Tag, "OTA_Start: no image address for channel \"%.64s\"", channel);
    json_decref(config);
    return -6;
  }
  json_decref(config);
  VLOG_INF(s_Tag, "OTA_Start: Starting OTA for version %i, URL: %s", (int)version, url);

  g_OTA->failure = 0;
  g_OTA->failureText[0] = '\0';
  rc = g_OTA->backend.Start(url, md5);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "g_OTA->Start failed: %i", rc);
    return -4;
  }
  g_OTA->running = 1;
  return 0;
}

int32_t OTA_Stop(void)
{
  if (g_OTA == nullptr)
    return -1;
  if (!g_OTA->running)
    return 1;
  if (g_OTA->backend.Stop != nullptr)
  {
    int32_t rc = g_OTA->backend.Stop();
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "g_OTA->Stop failed: %i", rc);
      return -2;
    }
  }
  g_OTA->running = 0;
  return 0;
}

// Pause and resume: -1 without the module or the operation, -2 (logged under its name) when it fails.
static int32_t _OTA_CallBackend(int32_t (*operation)(void), const char* name)
{
  if (g_OTA == nullptr || operation == nullptr)
    return -1;
  int32_t rc = operation();
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "g_OTA->%s failed: %i", name, rc);
    return -2;
  }
  return 0;
}

int32_t OTA_Pause(void)
{
  return _OTA_CallBackend(g_OTA != nullptr ? g_OTA->backend.Pause : nullptr, "Pause");
}

int32_t OTA_Resume(void)
{
  return _OTA_CallBackend(g_OTA != nullptr ? g_OTA->backend.Resume : nullptr, "Resume");
}

int32_t OTA_Status(int32_t* progress)
{
  if (g_OTA == nullptr || g_OTA->backend.Status == nullptr)
    return -1;
  return g_OTA->backend.Status(progress);
}

void OTA_ReportFailure(int32_t code, const char* text)
{
  if (g_OTA == nullptr)
    return;
  g_OTA->running = 0;
  g_OTA->failure = code != 0 ? code : -1;
  snprintf(g_OTA->failureText, sizeof g_OTA->failureText, "%s", text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Task and listing

void OTA_TaskFunc(StateMachineTask* task, uint64_t nowMS)
{
  OTA* ota = (OTA*)task->context;
  if (ota == nullptr || ota != g_OTA)
    return;
  if (nowMS >= ota->nextCheckMS)
  {
    ota->nextCheckMS = nowMS + OTA_CHECK_INTERVAL_MS;
    if (!ota->running)
    {
      int32_t rc = 0;
      json_t* config = _OTA_Config(&rc);
      if (config == nullptr)
      {
        VLOG_ERR(s_Tag, "OTA_TaskFunc: Failed to read config: %i", rc);
      }
      else
      {
        if (_OTA_PinnedVersion(config) != VOROCORE_SOFTWARE_NUMBER)
        {
          const char* channel = _OTA_Channel(config);
          SimpleHTTPClient_Config request;
          memset(&request, 0, sizeof request);
          if (!_OTA_IsPlainName(channel) || _OTA_ListingURL(request.url, sizeof request.url, channel) != 0)
            VLOG_ERR(s_Tag, "OTA_TaskFunc: no listing address for channel \"%.64s\"", channel);
          else
          {
            VLOG_DBG(s_Tag, "OTA_TaskFunc: Checking for software at %s", request.url);
            request.callback = OTA_CheckLatestCallback;
            request.userData = ota;
            request.timeoutMS = OTA_LIST_TIMEOUT_MS;
            // The whole listing, not only each silence, within the time-out: the next check is due
            // a minute later and must not find this one still under way.
            request.deadlineMS = OTA_LIST_TIMEOUT_MS;
            request.maxBodyBytes = OTA_LIST_MAX_BYTES;
            rc = SimpleHTTPClient_GET(&request);
            if (rc != 0)
              VLOG_ERR(s_Tag, "OTA_TaskFunc: SimpleHTTPClient_GET: %i", rc);
          }
        }
        json_decref(config);
      }
    }
  }
  if (ota->backend.Work != nullptr)
    ota->backend.Work(nowMS);
  else if (ota->nextCheckMS > nowMS)
    // Nothing to do before the next check.
    StateMachineWorker_SuspendTask(task, ota->nextCheckMS - nowMS);
}

// A listed element's hash: 1 with the bytes; 0 logged as invalid; -1 none given.
static int32_t _OTA_ElementHash(const json_t* element, uint32_t number, uint8_t md5[16])
{
  const json_t* hash = json_object_get(element, "hash");
  if (hash == nullptr)
    return -1;
  if (OTA_ParseHash(json_string_value(hash), md5))
    return 1;
  VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: Invalid hash for version %u", (unsigned)number);
  return 0;
}

void OTA_CheckLatestCallback(void* user, int32_t status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTPCLIENT_EVENT_ERROR)
  {
    VLOG_ERR(s_Tag, "OTA_CheckLatestCallback error: %s", SimpleHTTPClient_GetErrorString(client));
    return;
  }
  if (status != SIMPLEHTTPCLIENT_EVENT_DONE || user == nullptr || user != g_OTA || client == nullptr)
    return;

  json_error_t error;
  json_t* listing = jansson_loadbBudget((const char*)Buffer_GetReadPtr(&client->response), client->response.unread,
                                        0, &error, JANSSON_REPLY_BUDGET);
  if (listing == nullptr)
  {
    VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: Failed to parse JSON");
    return;
  }

  int32_t rc = 0;
  json_t* config = _OTA_Config(&rc);
  int32_t target = config != nullptr ? _OTA_PinnedVersion(config) : VOROCORE_SOFTWARE_NUMBER;
  json_decref(config);

  uint8_t targetHash[16] = {};
  uint8_t newestHash[16] = {};
  bool found = false;
  uint32_t newest = 0;
  const json_t* list = json_object_get(listing, "list");
  for (size_t i = 0; json_is_array(list); i++)
  {
    const json_t* element = json_array_get(list, i);
    if (element == nullptr)
      break;
    uint32_t number = 0;
    if (!_OTA_ImageNumber(json_string_value(json_object_get(element, "name")), &number))
      continue;
    uint8_t hash[16];
    int32_t valid = -1;
    if (target >= 0 && number == (uint32_t)target)
    {
      valid = _OTA_ElementHash(element, number, hash);
      if (valid == 1)
      {
        memcpy(targetHash, hash, sizeof hash);
        found = true;
      }
    }
    if (number > newest)
    {
      if (valid == -1 && json_object_get(element, "hash") != nullptr)
        valid = _OTA_ElementHash(element, number, hash);
      else if (valid == 0)
        VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: Invalid hash for version %u", (unsigned)number);
      if (valid == 1)
      {
        newest = number;
        memcpy(newestHash, hash, sizeof hash);
      }
    }
  }
  json_decref(listing);

  if (target == 0)
  {
    if (newest > (uint32_t)VOROCORE_SOFTWARE_NUMBER && newest <= (uint32_t)INT32_MAX)
    {
      VLOG_INF(s_Tag, "OTA_CheckLatestCallback: New software version available: %u", (unsigned)newest);
      rc = OTA_Start((int32_t)newest, newestHash);
      if (rc != 0)
        VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", (unsigned)newest, rc);
    }
    else
      VLOG_DBG(s_Tag, "OTA_CheckLatestCallback: Nothing newer than %u on the server", (unsigned)VOROCORE_SOFTWARE_NUMBER);
    return;
  }
  if (!found)
  {
    VLOG_WRN(s_Tag, "OTA_CheckLatestCallback: Target software version %u not found on server.", (unsigned)target);
    return;
  }
  if (target == VOROCORE_SOFTWARE_NUMBER)
  {
    VLOG_INF(s_Tag, "OTA_CheckLatestCallback: Target software version %u already installed.", (unsigned)target);
    return;
  }
  if (target > VOROCORE_SOFTWARE_NUMBER)
    VLOG_INF(s_Tag, "OTA_CheckLatestCallback: Target software version %u available for update.", (unsigned)target);
  else
    VLOG_INF(s_Tag, "OTA_CheckLatestCallback: Target software version %u available for downgrade.", (unsigned)target);
  rc = OTA_Start(target, targetHash);
  if (rc != 0)
    VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", (unsigned)target, rc);
}

// ---------------------------------------------------------------------------------------------
// Session

static int32_t _OTA_Answer(json_t** reply, int32_t code, const char* text)
{
  *reply = json_string(text);
  return code;
}

static int32_t _OTA_ServeStart(ComMessage* message, json_t* request, json_t** reply)
{
  // The version and hash are the sender's choice and end up running as the controller's program:
  // only a sender proven by its signature and named in the rights itself may choose them.
  if (g_OTA_SenderAllowed == nullptr || g_OTA_SenderAllowed(message) != 1)
  {
    VLOG_WRN(s_Tag, "OTA_JSONMessageReceived: start refused: sender not verified or not entitled");
    return -1;
  }
  const json_t* version = json_object_get(request, "version");
  if (!json_is_integer(version) || json_integer_value(version) < 0 || json_integer_value(version) > INT32_MAX)
    return _OTA_Answer(reply, -1, "Invalid version");
  uint8_t md5[16];
  if (!OTA_ParseHash(json_string_value(json_object_get(request, "hash")), md5))
    return _OTA_Answer(reply, -1, "Invalid hash");
  int32_t number = (int32_t)json_integer_value(version);
  if (number == VOROCORE_SOFTWARE_NUMBER)
    return _OTA_Answer(reply, -1, "Version is already installed");
  int32_t rc = OTA_Start(number, md5);
  if (rc != 0)
    return _OTA_Answer(reply, rc, "OTA_Start failed");
  _OTA_PinVersion(number);
  return _OTA_Answer(reply, 0, "OTA started");
}

static json_t* _OTA_StatusData(void)
{
  int32_t progress = 0;
  int32_t state = OTA_Status(&progress);
  json_t* data = json_pack("{s:i, s:i, s:i}", "state", (int)state, "progress", (int)progress, "version",
                           (int)g_OTA->targetVersion);
  if (data != nullptr && g_OTA->failure != 0)
  {
    json_object_set_new(data, "failure", json_integer(g_OTA->failure));
    json_object_set_new(data, "error", json_string(g_OTA->failureText));
  }
  return data;
}

int32_t OTA_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  if (message == nullptr || !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted))
  {
    VLOG_WRN(s_Tag, "OTA_JSONMessageReceived: Message not decrypted!");
    if (message != nullptr)
      ComMessage_Print("OTA_JSONMessageReceived: Message not decrypted!", message);
    return -1;
  }
  if (message->method.type != ComValue_Type_STRING || g_OTA == nullptr)
    return -1;
  const char* method = message->method.value.text;
  int32_t rc;
  if (strcmp(method, "start") == 0)
    return _OTA_ServeStart(message, request, reply);
  if (strcmp(method, "stop") == 0)
  {
    rc = OTA_Stop();
    if (rc != 0)
      return _OTA_Answer(reply, rc, "OTA_Stop failed");
    _OTA_PinVersion(VOROCORE_SOFTWARE_NUMBER);
    return _OTA_Answer(reply, 0, "OTA stopped");
  }
  if (strcmp(method, "pause") == 0)
  {
    rc = OTA_Pause();
    return rc != 0 ? _OTA_Answer(reply, rc, "OTA_Pause failed") : _OTA_Answer(reply, 0, "OTA paused");
  }
  if (strcmp(method, "resume") == 0)
  {
    rc = OTA_Resume();
    return rc != 0 ? _OTA_Answer(reply, rc, "OTA_Resume failed") : _OTA_Answer(reply, 0, "OTA resumed");
  }
  if (strcmp(method, "status") == 0)
  {
    *reply = _OTA_StatusData();
    return 0;
  }
  return _OTA_Answer(reply, -1, "Unknown method");
}

// ---------------------------------------------------------------------------------------------
// Install

static int32_t _OTA_WriteAll(int fd, const uint8_t* bytes, size_t count)
{
  while (count > 0)
  {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    bytes += n;
    count -= (size_t)n;
  }
  return 0;
}

// Copies in to out, hashing what was written. 0, -4 read, -5 write.
static int32_t _OTA_CopyHashed(int in, int out, uint8_t digest[16])
{
  std::string piece(s_InstallPiece, '\0');
  uint8_t* buffer = (uint8_t*)piece.data();
  MD5_Context md5;
  MD5_Init(&md5);
  int32_t result = 0;
  while (true)
  {
    ssize_t n = read(in, buffer, s_InstallPiece);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      result = -4;
      break;
    }
    if (n == 0)
      break;
    MD5_Update(&md5, buffer, (size_t)n);
    if (_OTA_WriteAll(out, buffer, (size_t)n) != 0)
    {
      result = -5;
      break;
    }
  }
  MD5_Final(digest, &md5);
  return result;
}

int32_t OTA_InstallImage(const char* image, const char* program, const uint8_t md5[16])
{
  if (image == nullptr || program == nullptr || program[0] == '\0' || _OTA_IsZeroHash(md5))
    return -1;
  std::string temporary = std::string(program) + s_NewSuffix;

  int in = open(image, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0)
  {
    VLOG_ERR(s_Tag, "OTA_InstallImage: cannot open %s: %s", image, strerror(errno));
    return -2;
  }
  // The new program keeps the old one's permission bits, and is at least executable by its owner.
  mode_t mode = 0755;
  struct stat status;
  if (stat(program, &status) == 0)
    mode = (status.st_mode & 0777) | S_IRUSR | S_IXUSR;

  // A leftover ".new" is ours to replace; created afresh, nothing planted there is written through.
  unlink(temporary.c_str());
  int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0)
  {
    VLOG_ERR(s_Tag, "OTA_InstallImage: cannot create %s: %s", temporary.c_str(), strerror(errno));
    close(in);
    return -3;
  }
  uint8_t digest[16];
  int32_t result = _OTA_CopyHashed(in, out, digest);
  int error = result != 0 ? errno : 0;
  close(in);
  // The umask applied at creation; the program must come out with the mode asked for.
  if (result == 0 && (fchmod(out, mode) != 0 || fsync(out) != 0))
  {
    result = -6;
    error = errno;
  }
  if (close(out) != 0 && result == 0)
  {
    result = -6;
    error = errno;
  }
  if (result == 0 && memcmp(digest, md5, sizeof digest) != 0)
    result = -7;
  if (result == 0 && rename(temporary.c_str(), program) != 0)
  {
    result = -8;
    error = errno;
  }
  if (result != 0)
  {
    VLOG_ERR(s_Tag, "OTA_InstallImage(%s -> %s) failed: %i (%s)", image, program, (int)result,
             result == -7 ? "MD5 mismatch" : strerror(error));
    unlink(temporary.c_str());
    return result;
  }
  // The new program is complete either way; a failed folder sync only risks the old one coming back.
  if (File_SyncFolderOf(program) != 0)
    VLOG_WRN(s_Tag, "OTA_InstallImage: folder sync after replacing %s failed", program);
  return 0;
}
