#include "Libs/fish/Client/fishClientFile.h"

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/hex.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/yuarel.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

static const char s_Tag[] = "fishClientFile";

const char* const fishClientFile_State_PRI[fishClientFile_State_Count] = {
  "Init",    "NoLocalFile", "Send",    "SendTimeout", "SendRequested", "SendAccepted",
  "SendRejected", "SendNotNeeded", "Sending", "Sent", "Timeout", "Failed",
  "Restart", "Error",       "Done",    "Receive",     "Receiving",     "Received",
};

const char* fishClientFile_State_ToString(int32_t state)
{
  return state >= 0 && (uint32_t)state < fishClientFile_State_Count ? fishClientFile_State_PRI[state] : "UNKNOWN";
}

// The transfer's own text when it has one, so log lines never get a null for "%s".
static const char* _fishClientFile_Text(const wString* text)
{
  return text->data != nullptr ? text->data : "";
}

// A URL for a log line with the value of its "key" parameter hidden: a share link's key is all it
// takes to fetch the file.
struct _fishClientFile_Shown
{
  char text[1024];
};

static _fishClientFile_Shown _fishClientFile_ShowURL(const char* url)
{
  _fishClientFile_Shown shown;
  size_t out = 0;
  const char* query = strchr(url, '?');
  for (const char* p = url; *p != '\0' && out + 1 < sizeof(shown.text);)
  {
    int32_t atKey = query != nullptr && p > query && (p[-1] == '?' || p[-1] == '&') && strncmp(p, "key=", 4) == 0;
    if (!atKey)
    {
      shown.text[out++] = *p++;
      continue;
    }
    const char* hidden = "key=***";
    for (const char* h = hidden; *h != '\0' && out + 1 < sizeof(shown.text); h++)
      shown.text[out++] = *h;
    p += 4;
    while (*p != '\0' && *p != '&' && *p != '#')
      p++;
  }
  shown.text[out] = '\0';
  return shown;
}

static int32_t _fishClientFile_HasPath(const fishClientFile* transfer)
{
  return !transfer->noLocalFile && transfer->localPath.data != nullptr && transfer->localPath.data[0] != '\0';
}

// 1 when the local file exists.
static int32_t _fishClientFile_Exists(const char* path)
{
  const char* full = Folder_GetFullPath(path);
  struct stat status;
  return full != nullptr && stat(full, &status) == 0 ? 1 : 0;
}

static wComSession* _fishClientFile_Session(const fishClientFile* transfer)
{
  fishClient* client = transfer->owner;
  if (client == nullptr || client->session == nullptr)
    return nullptr;
  return client->session->session;
}

static void _fishClientFile_ClearTransfer(fishClientFile* transfer)
{
  memset(transfer->writeKey, 0, sizeof(transfer->writeKey));
  memset(transfer->readKey, 0, sizeof(transfer->readKey));
  transfer->deadline = 0;
  transfer->waitUntil = 0;
  transfer->progress = 0;
}

// Whatever is still under way for the transfer stops reaching it: the "req" reply handler and the
// HTTP callback. Both run from other tasks, and would otherwise write into a freed record.
static void _fishClientFile_Unhook(fishClientFile* transfer)
{
  wComSession* session = _fishClientFile_Session(transfer);
  if (session != nullptr)
    wComSession_RemoveCallbacks(session, transfer);
  if (transfer->http != nullptr)
    transfer->http->transfer = nullptr;
  transfer->http = nullptr;
}

/* ------------------------------------------------------------ construction */

static fishClient* _fishClientFile_Client(fishClient* client)
{
  if (client != nullptr)
    return client;
  if (fishClient_Initialize() != 0)
    return nullptr;
  return g_FishClient;
}

// Common start of both directions: the record cleared, owned by the client and queued. 0; -1 refused.
static int32_t _fishClientFile_Begin(fishClientFile* transfer, fishClient* client)
{
  uint8_t allocated = transfer->allocated;
  memset(transfer, 0, sizeof *transfer);
  transfer->allocated = allocated;
  transfer->owner = client;
  if (fishClient_QueueFile(transfer) != 0)
  {
    transfer->owner = nullptr;
    return -1;
  }
  LinkedList_Initialize(&transfer->holders);
  if (wString_Initialize(&transfer->localPath, 64) != 0 || wString_Initialize(&transfer->url, 64) != 0)
  {
    fishClient_DequeueFile(transfer);
    wString_Dispose(&transfer->localPath);
    wString_Dispose(&transfer->url);
    memset(transfer, 0, sizeof *transfer);
    transfer->allocated = allocated;
    return -1;
  }
  return 0;
}

static void _fishClientFile_Abandon(fishClientFile* transfer)
{
  uint8_t allocated = transfer->allocated;
  fishClient_DequeueFile(transfer);
  wString_Dispose(&transfer->localPath);
  wString_Dispose(&transfer->url);
  LinkedList_Dispose(&transfer->holders);
  memset(transfer, 0, sizeof *transfer);
  transfer->allocated = allocated;
}

int32_t fishClientFile_Initialize(fishClientFile* transfer, fishClient* client, const char* path)
{
  client = _fishClientFile_Client(client);
  if (transfer == nullptr || client == nullptr)
    return -1;
  if (_fishClientFile_Begin(transfer, client) != 0)
    return -1;
  transfer->direction = fishClientFile_Direction_Send;
  if (path == nullptr || path[0] == '\0')
    transfer->noLocalFile = 1;
  else if (wString_Set(&transfer->localPath, path) != 0)
  {
    _fishClientFile_Abandon(transfer);
    return -1;
  }

  if (!transfer->noLocalFile)
  {
    FILE* file = nullptr;
    if (File_Open(&file, path, "rb") == 0)
    {
      int32_t size = File_GetSize(file);
      File_Close(file);
      transfer->size = size > 0 ? size : 0;
    }
  }
  if (transfer->size > fishClientFile_MaxSize)
  {
    _fishClientFile_Abandon(transfer);
    return -2;
  }
  _fishClientFile_ClearTransfer(transfer);

  transfer->state = _fishClientFile_HasPath(transfer) && _fishClientFile_Exists(path) ? fishClientFile_State_Init
                                                                                      : fishClientFile_State_NoLocalFile;
  int32_t rc = fishClientFile_Send(transfer);
  VLOG_DBG(s_Tag, "fishClientFile_Send: %i", rc);
  VLOG_DBG(s_Tag, "fishClientFile_Initialize(%p): \"%s\" > %s", (void*)transfer,
           _fishClientFile_Text(&transfer->localPath), fishClientFile_State_ToString(transfer->state));
  return 0;
}

// Both Ptr forms: url null makes a send transfer. 0; -1 no memory; -2 initialisation failed.
static int32_t _fishClientFile_InitializePtr(fishClient* client, const char* path, const char* url,
                                             fishClientFile** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  fishClientFile* transfer = (fishClientFile*)WAllocator_Calloc(sizeof(fishClientFile));
  if (transfer == nullptr)
    return -1;
  transfer->allocated = 1;
  int32_t rc = url == nullptr ? fishClientFile_Initialize(transfer, client, path)
                              : fishClientFile_InitializeReceive(transfer, client, path, url);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, url == nullptr ? "fishClientFile_Initialize: %i" : "fishClientFile_InitializeReceive: %i", rc);
    WAllocator_Free(transfer);
    return -2;
  }
  *out = transfer;
  return 0;
}

int32_t fishClientFile_InitializePtr(fishClient* client, const char* path, fishClientFile** out)
{
  return _fishClientFile_InitializePtr(client, path, nullptr, out);
}

int32_t fishClientFile_InitializeReceive(fishClientFile* transfer, fishClient* client, const char* path,
                                         const char* url)
{
  if (path == nullptr || path[0] == '\0' || url == nullptr || url[0] == '\0')
    return -3;
  client = _fishClientFile_Client(client);
  if (transfer == nullptr || client == nullptr)
    return -1;
  if (_fishClientFile_Begin(transfer, client) != 0)
    return -1;
  if (wString_Set(&transfer->localPath, path) != 0 || wString_Set(&transfer->url, url) != 0)
  {
    _fishClientFile_Abandon(transfer);
    return -1;
  }
  transfer->direction = fishClientFile_Direction_Receive;
  transfer->size = 0;
  _fishClientFile_ClearTransfer(transfer);
  transfer->state = fishClientFile_State_Receive;
  VLOG_INF(s_Tag, "fishClientFile_InitializeReceive(%p): \"%s\" <- \"%s\" > %s", (void*)transfer, path,
           _fishClientFile_ShowURL(url).text, fishClientFile_State_ToString(transfer->state));
  return 0;
}

int32_t fishClientFile_InitializeReceivePtr(fishClient* client, const char* path, const char* url,
                                            fishClientFile** out)
{
  // A missing URL must not turn the record into a send transfer.
  if (url == nullptr)
    url = "";
  return _fishClientFile_InitializePtr(client, path, url, out);
}

void fishClientFile_Dispose(fishClientFile* transfer)
{
  if (transfer == nullptr)
    return;
  VLOG_DBG(s_Tag, "fishClientFile_Dispose(%p)", (void*)transfer);
  _fishClientFile_Unhook(transfer);
  // A holder left pointing at the record would be used after it is gone.
  for (LinkedListNode* node = transfer->holders.first; node != nullptr; node = node->next)
  {
    fishClientFile** holder = (fishClientFile**)node->value;
    if (holder != nullptr && *holder == transfer)
      *holder = nullptr;
  }
  LinkedList_Dispose(&transfer->holders);
  // A client that was disposed first has cut its transfers loose.
  if (transfer->owner != nullptr)
    fishClient_DequeueFile(transfer);
  wString_Dispose(&transfer->localPath);
  wString_Dispose(&transfer->url);
  uint8_t allocated = transfer->allocated;
  memset(transfer, 0, sizeof *transfer);
  transfer->allocated = allocated;
}

void fishClientFile_DisposePtr(fishClientFile** transfer)
{
  if (transfer == nullptr || *transfer == nullptr)
    return;
  fishClientFile* record = *transfer;
  fishClientFile_Dispose(record);
  if (record->allocated)
    WAllocator_Free(record);
  *transfer = nullptr;
}

/* ------------------------------------------------------------ direction and holders */

int32_t fishClientFile_Send(fishClientFile* transfer)
{
  if (transfer == nullptr)
    return -1;
  switch (transfer->state)
  {
  case fishClientFile_State_Send:
  case fishClientFile_State_SendRequested:
  case fishClientFile_State_Sending:
    return 1;
  case fishClientFile_State_NoLocalFile:
    return -2;
  default:
    transfer->state = fishClientFile_State_Send;
    return 0;
  }
}

int32_t fishClientFile_Receive(fishClientFile* transfer)
{
  if (transfer == nullptr || transfer->direction != fishClientFile_Direction_Receive)
    return -1;
  if (transfer->state == fishClientFile_State_Receive || transfer->state == fishClientFile_State_Receiving)
    return 1;
  transfer->state = fishClientFile_State_Receive;
  return 0;
}

int32_t fishClientFile_Attach(fishClientFile* transfer, fishClientFile** holder)
{
  if (transfer == nullptr || holder == nullptr)
    return -1;
  // A holder still listed on another transfer would be cleared when that one goes.
  fishClientFile* previous = *holder;
  if (previous != nullptr && previous != transfer && transfer->owner != nullptr &&
      LinkedList_IndexOf(&transfer->owner->queue, previous) >= 0)
    fishClientFile_Detach(previous, holder);
  transfer->deadline = 0;
  if (LinkedList_IndexOf(&transfer->holders, holder) < 0 && LinkedList_AddLast(&transfer->holders, holder) != 0)
    return -1;
  *holder = transfer;
  return 0;
}

void fishClientFile_Detach(fishClientFile* transfer, fishClientFile** holder)
{
  if (transfer == nullptr || holder == nullptr)
    return;
  LinkedList_Remove(&transfer->holders, holder);
  *holder = nullptr;
}

const char* fishClientFile_GetURL(fishClientFile* transfer, int32_t selector)
{
  if (transfer == nullptr)
    return nullptr;
  // Only selector 1 gives the write key: every other link handed out is a read link.
  const uint8_t* key = selector == 1 ? transfer->writeKey : transfer->readKey;
  char hex[2 * fishClientFile_KeySize + 1];
  snprintf(hex, sizeof(hex), "%s", hex_toString(key, fishClientFile_KeySize));
  snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s?key=%s", _fishClientFile_Text(&transfer->url), hex);
  return g_StringBuffer;
}

/* ------------------------------------------------------------ working */

static void _fishClientFile_Error(fishClientFile* transfer, FILE* file)
{
  if (file != nullptr)
    File_Close(file);
  transfer->state = fishClientFile_State_Error;
}

static void _fishClientFile_RequestSend(fishClientFile* transfer)
{
  fishClient* client = transfer->owner;
  wComSession* session = _fishClientFile_Session(transfer);
  // Path and MD5 go to the server only through an encrypted session.
  if (session == nullptr || session->encryptionState != wComSession_EncryptionState_Established)
    return;
  ComMessage* message = nullptr;
  int32_t rc = CloudClientSession_CreateMessage(client->session, ComMessage_Type_Request, "req", -1, &message);
  if (rc != 0 || message == nullptr)
  {
    VLOG_DBG(s_Tag, "CloudClientSession_CreateMessage: %i", rc);
    return;
  }
  const char* path = _fishClientFile_Text(&transfer->localPath);
  FILE* file = nullptr;
  rc = File_Open(&file, path, "rb");
  if (rc != 0 || file == nullptr)
  {
    VLOG_ERR(s_Tag, "File_Open(\"%s\") failed! (%i)", path, rc);
    CloudClientSession_DestroyMessage(client->session, message);
    _fishClientFile_Error(transfer, nullptr);
    return;
  }
  int32_t size = File_GetSize(file);
  if (size < 0 || size > fishClientFile_MaxSize)
  {
    // The file may have grown since the transfer was made; the service takes no more than this.
    VLOG_ERR(s_Tag, "fishClientFile: \"%s\" has %i bytes, at most %i are sent", path, size, fishClientFile_MaxSize);
    CloudClientSession_DestroyMessage(client->session, message);
    _fishClientFile_Error(transfer, file);
    return;
  }
  transfer->size = size;
  uint8_t digest[16];
  rc = File_Hash(file, nullptr, digest);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "File_Hash: %i", rc);
    CloudClientSession_DestroyMessage(client->session, message);
    _fishClientFile_Error(transfer, file);
    return;
  }
  File_Close(file);

  Buffer* body = &message->body;
  if (Buffer_AddUInt8(body, 1) != 0 || Buffer_AddUInt32(body, (uint32_t)size) != 0 || Buffer_AddUInt8(body, 1) != 0 ||
      Buffer_AddBuffer(body, digest, sizeof(digest)) != 0 || Buffer_AddString(body, path) != 0)
  {
    VLOG_DBG(s_Tag, "Buffer_Add: %i", -1);
    CloudClientSession_DestroyMessage(client->session, message);
    _fishClientFile_Error(transfer, nullptr);
    return;
  }
  rc = CloudClientSession_SendMessage(client->session, message, fishClientFile_RequestTimeoutMS,
                                      fishClientFile_RequestTries, fishClientFile_req_callback, transfer);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComSession_SendMessage: %i", rc);
    CloudClientSession_DestroyMessage(client->session, message);
    _fishClientFile_Error(transfer, nullptr);
    return;
  }
  transfer->state = fishClientFile_State_SendRequested;
}

static fishClientFile_HTTPLink* _fishClientFile_NewLink(fishClientFile* transfer)
{
  fishClientFile_HTTPLink* link = (fishClientFile_HTTPLink*)WAllocator_Calloc(sizeof(fishClientFile_HTTPLink));
  if (link != nullptr)
  {
    link->transfer = transfer;
    transfer->http = link;
  }
  return link;
}

// A request that never started never calls back: its link is ours to free.
static void _fishClientFile_DropLink(fishClientFile* transfer, fishClientFile_HTTPLink* link)
{
  if (transfer->http == link)
    transfer->http = nullptr;
  WAllocator_Free(link);
}

static void _fishClientFile_StartUpload(fishClientFile* transfer)
{
  yuarel url;
  if (yuarel_init(&url, _fishClientFile_Text(&transfer->url)) != 0 || url.host == nullptr)
  {
    VLOG_ERR(s_Tag, "fishClientFile: the transfer URL \"%s\" cannot be parsed", _fishClientFile_Text(&transfer->url));
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  if (config == nullptr)
  {
    yuarel_dispose(&url);
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  char port[8] = "";
  if (g_fishClient_Settings.uploadPort != 0)
    snprintf(port, sizeof(port), ":%u", (unsigned)g_fishClient_Settings.uploadPort);
  char hex[2 * fishClientFile_KeySize + 1];
  snprintf(hex, sizeof(hex), "%s", hex_toString(transfer->writeKey, fishClientFile_KeySize));
  int32_t length = snprintf(config->url, sizeof(config->url), "%s://%s%s/%s?key=%s", g_fishClient_Settings.uploadScheme,
                            url.host, port, url.path != nullptr ? url.path : "", hex);
  yuarel_dispose(&url);
  memset(hex, 0, sizeof(hex));
  if (length < 0 || (size_t)length >= sizeof(config->url))
  {
    VLOG_ERR(s_Tag, "fishClientFile: the upload URL does not fit");
    WAllocator_Free(config);
    transfer->state = fishClientFile_State_Failed;
    return;
  }

  fishClientFile_HTTPLink* link = _fishClientFile_NewLink(transfer);
  int32_t rc = link != nullptr ? SimpleHTTPClient_PUT(config, _fishClientFile_Text(&transfer->localPath),
                                                      fishClientFile_HTTPTimeoutMS, fishClientFile_UPLOAD_Callback,
                                                      link)
                               : -1;
  memset(config->url, 0, sizeof(config->url));
  WAllocator_Free(config);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "SimpleHTTPClient_PUT: %i", rc);
    if (link != nullptr)
      _fishClientFile_DropLink(transfer, link);
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  transfer->progress = 0;
  transfer->state = fishClientFile_State_Sending;
}

static void _fishClientFile_StartDownload(fishClientFile* transfer)
{
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  fishClientFile_HTTPLink* link = config != nullptr ? _fishClientFile_NewLink(transfer) : nullptr;
  int32_t rc = -1;
  if (link != nullptr)
  {
    snprintf(config->url, sizeof(config->url), "%s", _fishClientFile_Text(&transfer->url));
    snprintf(config->localPath, sizeof(config->localPath), "%s", _fishClientFile_Text(&transfer->localPath));
    config->timeoutMS = fishClientFile_HTTPTimeoutMS;
    config->callback = fishClientFile_DOWNLOAD_Callback;
    config->userData = link;
    rc = SimpleHTTPClient_DOWNLOAD(config);
  }
  WAllocator_Free(config);
  if (rc == 0)
  {
    transfer->progress = 0;
    transfer->state = fishClientFile_State_Receiving;
  }
  else
  {
    VLOG_DBG(s_Tag, "SimpleHTTPClient_DOWNLOAD: %i", rc);
    if (link != nullptr)
      _fishClientFile_DropLink(transfer, link);
    transfer->state = fishClientFile_State_Failed;
  }
  VLOG_DBG(s_Tag, "fishClientFile_Receive: Downloading URL \"%s\" -> \"%s\"",
           _fishClientFile_ShowURL(_fishClientFile_Text(&transfer->url)).text,
           _fishClientFile_Text(&transfer->localPath));
}

void fishClientFile_Work(fishClientFile* transfer, uint64_t now)
{
  if (transfer == nullptr)
    return;
  if (transfer->deadline == 0)
    transfer->deadline = now + fishClientFile_TimeoutMS;
  if (transfer->waitUntil != 0)
  {
    if (now < transfer->waitUntil)
      return;
    transfer->waitUntil = 0;
  }

  switch (transfer->state)
  {
  case fishClientFile_State_NoLocalFile:
    if (_fishClientFile_HasPath(transfer) && _fishClientFile_Exists(transfer->localPath.data))
      transfer->state = fishClientFile_State_Send;
    break;
  case fishClientFile_State_Send:
    _fishClientFile_RequestSend(transfer);
    break;
  case fishClientFile_State_SendTimeout:
    VLOG_ERR(s_Tag, "fishClient failed to send file! Timeout occured when requesting to send file!");
    transfer->state = fishClientFile_State_Send;
    break;
  case fishClientFile_State_SendAccepted:
    _fishClientFile_StartUpload(transfer);
    break;
  case fishClientFile_State_SendRejected:
    transfer->state = fishClientFile_State_Error;
    break;
  case fishClientFile_State_SendNotNeeded:
  case fishClientFile_State_Sent:
  case fishClientFile_State_Received:
    transfer->state = fishClientFile_State_Done;
    break;
  case fishClientFile_State_Failed:
    transfer->waitUntil = now + fishClientFile_RetryMS;
    transfer->state = fishClientFile_State_Restart;
    break;
  case fishClientFile_State_Restart:
    transfer->state = transfer->direction == fishClientFile_Direction_Receive ? fishClientFile_State_Receive
                                                                              : fishClientFile_State_Send;
    break;
  case fishClientFile_State_Receive:
    _fishClientFile_StartDownload(transfer);
    break;
  default: // Init, SendRequested, Sending, Timeout, Error, Done, Receiving: nothing to do
    break;
  }

  if (transfer->holders.count == 0 && now >= transfer->deadline)
  {
    switch (transfer->state)
    {
    case fishClientFile_State_SendRequested:
    case fishClientFile_State_Sending:
    case fishClientFile_State_Receiving:
      transfer->deadline = now + fishClientFile_TimeoutMS;
      VLOG_WRN(s_Tag, "Pushed fishFile timeout 10 seconds forward!");
      break;
    default:
      transfer->state = fishClientFile_State_Timeout;
      break;
    }
  }
}

/* ------------------------------------------------------------ callbacks */

// The transfer URL comes from the server and becomes part of an HTTP request line: a text with
// blanks or control characters would split it.
static int32_t _fishClientFile_URLAcceptable(const char* url)
{
  size_t length = strlen(url);
  if (length == 0 || length >= sizeof(((SimpleHTTPClient_Config*)nullptr)->url))
    return 0;
  for (size_t i = 0; i < length; i++)
  {
    unsigned char c = (unsigned char)url[i];
    if (c <= ' ' || c >= 0x7F)
      return 0;
  }
  return 1;
}

static void _fishClientFile_Reply(fishClientFile* transfer, ComMessage* reply)
{
  Buffer* body = &reply->body;
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version != 1 || Buffer_ReadInt8(body, &code) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to request a fishTransfer! Malformed response.");
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  if (code != 0 && code != 1)
  {
    VLOG_ERR(s_Tag, "Failed to request a fishTransfer! Server returned errorcode: %i", (int)code);
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  memset(transfer->writeKey, 0, sizeof(transfer->writeKey));
  memset(transfer->readKey, 0, sizeof(transfer->readKey));
  const char* url = nullptr;
  if (Buffer_ReadString(body, &url) != 0 || url == nullptr || !_fishClientFile_URLAcceptable(url))
  {
    VLOG_ERR(s_Tag, "Failed to read url from fishServer response!");
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  if (wString_Set(&transfer->url, url) != 0)
  {
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  VLOG_DBG(s_Tag, "URL: \"%s\"", url);
  if (Buffer_ReadBuffer(body, transfer->readKey, fishClientFile_KeySize) != fishClientFile_KeySize)
  {
    VLOG_ERR(s_Tag, "Failed to read readKey from fishServer response!");
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  if (code == 1)
  {
    VLOG_DBG(s_Tag, "fishTransfer not neccessary!");
    transfer->state = fishClientFile_State_SendNotNeeded;
    return;
  }
  if (Buffer_ReadBuffer(body, transfer->writeKey, fishClientFile_KeySize) != fishClientFile_KeySize)
  {
    VLOG_ERR(s_Tag, "Failed to read writeKey from fishServer response!");
    transfer->state = fishClientFile_State_Failed;
    return;
  }
  transfer->state = fishClientFile_State_SendAccepted;
}

int32_t fishClientFile_req_callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                    uint64_t now)
{
  (void)message;
  (void)now;
  fishClientFile* transfer = (fishClientFile*)context;
  if (transfer == nullptr)
    return 0;
  switch (event)
  {
  case ComMessage_Event_TIMEOUT:
    transfer->state = fishClientFile_State_SendTimeout;
    return 0;
  case ComMessage_Event_ERROR:
    transfer->state = fishClientFile_State_Error;
    return 0;
  case ComMessage_Event_RESPONSE:
    if (reply == nullptr)
      transfer->state = fishClientFile_State_Failed;
    else
      _fishClientFile_Reply(transfer, reply);
    return 1;
  default:
    return 0;
  }
}

static void _fishClientFile_HTTPEvent(void* userData, int32_t event, SimpleHTTPClient* request, int32_t doneState)
{
  fishClientFile_HTTPLink* link = (fishClientFile_HTTPLink*)userData;
  if (link == nullptr)
    return;
  fishClientFile* transfer = link->transfer;
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
  {
    // While the body goes out, the length is the one announced for the file.
    int32_t total = 0;
    if (request != nullptr)
      total = request->state <= SIMPLEHTTPCLIENT_STATE_SENDING ? request->requestLength : request->contentLength;
    if (transfer != nullptr && total > 0)
    {
      float percent = (float)request->transferred / (float)total * 100.0f;
      transfer->progress = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    }
    return;
  }
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE && event != SIMPLEHTTPCLIENT_EVENT_ERROR)
    return;
  // The last call for this request: the link goes with it.
  if (transfer != nullptr)
  {
    if (transfer->http == link)
      transfer->http = nullptr;
    if (event == SIMPLEHTTPCLIENT_EVENT_DONE)
    {
      transfer->progress = 100;
      transfer->state = doneState;
    }
    else
      transfer->state = fishClientFile_State_Failed;
  }
  WAllocator_Free(link);
}

void fishClientFile_UPLOAD_Callback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  _fishClientFile_HTTPEvent(userData, event, request, fishClientFile_State_Sent);
}

void fishClientFile_DOWNLOAD_Callback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  _fishClientFile_HTTPEvent(userData, event, request, fishClientFile_State_Received);
}
