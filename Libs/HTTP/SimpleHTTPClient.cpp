/*
 * Runs HTTP/1.1 requests over TCP or TLS as a state machine that the worker drives, one step per
 * pass. An operation such as SimpleHTTPClient_GET creates the request with
 * SimpleHTTPClient_Initiate, writes its text into a buffer and returns; SimpleHTTPClient_TaskFunc
 * then connects, sends, reads and parses the head, takes in the body and reports through the
 * callback. Failures on the way set the error state, whose pass cleans up and reports them. The
 * request owns its buffers, file, transport and task, and is freed on the pass after the callback,
 * so its owner must not keep the pointer.
 */
#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

static const char s_Tag[] = "SimpleHTTPClient";

static void _SimpleHTTPClient_TaskDispose(StateMachineTask* task, uint64_t nowMS);
static void _SimpleHTTPClient_Event(SimpleHTTPClient* request, int32_t event);


// The limits for requests whose config leaves them at 0: 4 MB for a body in memory, five minutes
// in all, an hour for file transfers and 32 MB for a download. They are copied when a request
// starts, so a change reaches only later requests.
uint32_t g_SimpleHTTPClient_MaxMemoryBody = 4u * 1024u * 1024u;
uint64_t g_SimpleHTTPClient_DeadlineMS = 300000;
uint64_t g_SimpleHTTPClient_FileDeadlineMS = 3600000;
uint32_t g_SimpleHTTPClient_MaxDownloadBytes = 32u * 1024u * 1024u;

// A size line longer than this is not a chunk size, whatever extensions it carries.
static const uint32_t s_MaxChunkLine = 1024;
static const size_t s_AuthHeaderSize = 1024;

// A response with a status outside this list is refused by _SimpleHTTPClient_ParseHead. Each code
// here also has a text in the table below, so the two must be extended together.
const int32_t SimpleHTTPClient_HTTPStatusCodes[62] = {
  100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307,
  308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421,
  422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};

// The client's own error codes and the HTTP statuses share one number space, because
// request->result holds either. The own codes stay below 100; 8 has no row and would read as
// "Unknown error".
const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[73] = {
  {1, "Timeout"},
  {2, "Connection failed"},
  {3, "Write failed"},
  {4, "Read failed"},
  {5, "Out of memory"},
  {6, "Invalid code"},
  {7, "Invalid header"},
  {9, "Invalid content type"},
  {10, "Invalid JSON"},
  {11, "Failed on save"},
  {12, "Local file not exists"},
  {100, "Continue"},
  {101, "Switching Protocols"},
  {102, "Processing"},
  {103, "Early Hints"},
  {200, "OK"},
  {201, "Created"},
  {202, "Accepted"},
  {203, "Non-Authoritative Information"},
  {204, "No Content"},
  {205, "Reset Content"},
  {206, "Partial Content"},
  {207, "Multi-Status"},
  {208, "Already Reported"},
  {226, "IM Used"},
  {300, "Multiple Choices"},
  {301, "Moved Permanently"},
  {302, "Found"},
  {303, "See Other"},
  {304, "Not Modified"},
  {305, "Use Proxy"},
  {307, "Temporary Redirect"},
  {308, "Permanent Redirect"},
  {400, "Bad Request"},
  {401, "Unauthorized"},
  {402, "Payment Required"},
  {403, "Forbidden"},
  {404, "Not Found"},
  {405, "Method Not Allowed"},
  {406, "Not Acceptable"},
  {407, "Proxy Authentication Required"},
  {408, "Request Timeout"},
  {409, "Conflict"},
  {410, "Gone"},
  {411, "Length Required"},
  {412, "Precondition Failed"},
  {413, "Payload Too Large"},
  {414, "URI Too Long"},
  {415, "Unsupported Media Type"},
  {416, "Range Not Satisfiable"},
  {417, "Expectation Failed"},
  {418, "I'm a teapot"},
  {421, "Misdirected Request"},
  {422, "Unprocessable Entity"},
  {423, "Locked"},
  {424, "Failed Dependency"},
  {425, "Too Early"},
  {426, "Upgrade Required"},
  {428, "Precondition Required"},
  {429, "Too Many Requests"},
  {431, "Request Header Fields Too Large"},
  {451, "Unavailable For Legal Reasons"},
  {500, "Internal Server Error"},
  {501, "Not Implemented"},
  {502, "Bad Gateway"},
  {503, "Service Unavailable"},
  {504, "Gateway Timeout"},
  {505, "HTTP Version Not Supported"},
  {506, "Variant Also Negotiates"},
  {507, "Insufficient Storage"},
  {508, "Loop Detected"},
  {510, "Not Extended"},
  {511, "Network Authentication Required"},
};

/* Small helpers. */

static char* _SimpleHTTPClient_StrDup(const char* text)
{
  // Null gives null, just like a failed allocation, so callers that need the text test the result.
  // The copy is released with WAllocator_Free.
  if (text == nullptr)
    return nullptr;
  size_t length = strlen(text);
  char* copy = (char*)WAllocator_Alloc(length + 1);
  if (copy != nullptr)
    memcpy(copy, text, length + 1);
  return copy;
}

static void _SimpleHTTPClient_FreeSecret(char** text)
{
  if (*text == nullptr)
    return;
  // Overwritten before the memory goes back to the heap; volatile keeps the compiler from skipping
  // writes to a block that is freed next.
  volatile char* p = *text;
  while (*p != '\0')
    *p++ = '\0';
  WAllocator_Free(*text);
  *text = nullptr;
}

static const char* _S(const char* text)
{
  // Lets optional URL parts go into format strings and strcmp, neither of which takes null.
  return text != nullptr ? text : "";
}

// The URL as log lines may show it: without the credentials it may carry.
struct _SimpleHTTPClient_Shown
{
  char text[1024];
};
void SimpleHTTPClient_RedactURL(const char* url, char* out, size_t size);
// The text is returned by value, so a log call can use .text directly: the temporary lives until
// the end of that statement. A pointer to it must not be kept longer.
static _SimpleHTTPClient_Shown _SimpleHTTPClient_Show(const char* url)
{
  _SimpleHTTPClient_Shown shown;
  SimpleHTTPClient_RedactURL(url, shown.text, sizeof(shown.text));
  return shown;
}

void SimpleHTTPClient_RedactURL(const char* url, char* out, size_t size)
{
  if (out == nullptr || size == 0)
    return;
  out[0] = '\0';
  if (url == nullptr)
    return;
  std::string text(url);
  size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  // The last "@" before the path counts, since a password may hold one itself. One further on, as
  // in /a@b, is part of the path and stays.
  size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start && (end == std::string::npos || at < end))
    text.replace(start, at - start, "***");
  // Query values that are secrets: a file-transfer URL carries its transfer key as "key=".
  static const char* const s_Secret[] = {"key", "token", "password", "passwd", "secret", "sig", "signature", "auth"};
  size_t query = text.find('?');
  while (query != std::string::npos && query + 1 < text.size())
  {
    size_t name = query + 1;
    size_t equals = text.find('=', name);
    size_t next = text.find_first_of("&#", name);
    // The "=" must come before the next "&" or "#", or it belongs to a later parameter: in
    // ?a&key=1 the name a has no value, and key is handled on the next round.
    if (equals != std::string::npos && (next == std::string::npos || equals < next))
    {
      std::string key = text.substr(name, equals - name);
      // Lower case makes Token match too. Whole names are compared, so monkey is not taken for
      // key.
      for (char& c : key)
        c = (char)tolower((unsigned char)c);
      for (const char* secret : s_Secret)
        if (key == secret)
        {
          size_t valueEnd = next == std::string::npos ? text.size() : next;
          text.replace(equals + 1, valueEnd - equals - 1, "***");
          // The replacement has moved everything behind the value, so the old position of the next
          // separator no longer holds.
          next = text.find_first_of("&#", equals + 1);
          break;
        }
    }
    // A "#" starts the fragment, where the query ends.
    if (next == std::string::npos || text[next] == '#')
      break;
    query = next;
  }
  snprintf(out, size, "%s", text.c_str());
}

/* Transport entries: typed wrappers so that no call goes through a cast function pointer. */

static int32_t _TCP_Connect(void* c) { return TCPClient_Connect((TCPClient*)c); }
static int32_t _TCP_Read(void* c, void* b, uint32_t n) { return TCPClient_Read((TCPClient*)c, b, n); }
static int32_t _TCP_Write(void* c, const void* d, uint32_t n) { return TCPClient_Write((TCPClient*)c, d, n); }
static int32_t _TCP_Disconnect(void* c) { return TCPClient_Disconnect((TCPClient*)c); }
static int32_t _TLS_Connect(void* c) { return TLSClient_Connect((TLSClient*)c); }
static int32_t _TLS_Read(void* c, void* b, uint32_t n) { return TLSClient_Read((TLSClient*)c, b, n); }
static int32_t _TLS_Write(void* c, const void* d, uint32_t n) { return TLSClient_Write((TLSClient*)c, d, n); }
static int32_t _TLS_Disconnect(void* c) { return TLSClient_Disconnect((TLSClient*)c); }

// Chooses the client by the URL's scheme and fills the table through which the rest of the code
// reads and writes; -3 for a scheme other than http and https. The old table is cleared without
// being released, so a request that already has a transport must go through
// _SimpleHTTPClient_DisposeTransport first.
int32_t SimpleHTTPClient_SetupTransport(SimpleHTTPClient* request)
{
  SimpleHTTPClient_Interface* t = &request->transport;
  memset(t, 0, sizeof(*t));
  const char* scheme = _S(request->url.scheme);
  uint16_t port = (uint16_t)request->url.port;
  if (strcmp(scheme, "https") == 0)
  {
    TLSClient* tls = nullptr;
    int32_t rc = TLSClient_InitializePtr(request->url.host, port, &tls);
    if (rc != 0)
      return rc;
    // Set before the table is filled, so no Connect can run without the bundle path.
    TLSClient_SetCABundle(tls, g_TLSClient_CABundlePath);
    *t = {tls, _TLS_Connect, _TLS_Read, _TLS_Write, _TLS_Disconnect, TLSClient_Interface_DisposePtr};
    return 0;
  }
  if (strcmp(scheme, "http") == 0)
  {
    TCPClient* tcp = nullptr;
    int32_t rc = TCPClient_InitializePtr(request->url.host, port, &tcp);
    if (rc != 0)
      return rc;
    *t = {tcp, _TCP_Connect, _TCP_Read, _TCP_Write, _TCP_Disconnect, TCPClient_Interface_DisposePtr};
    return 0;
  }
  return -3;
}

static void _SimpleHTTPClient_DisposeTransport(SimpleHTTPClient* request)
{
  if (request->transport.context != nullptr && request->transport.DisposePtr != nullptr)
    request->transport.DisposePtr(&request->transport.context);
  // The cleared table makes a second call do nothing, which happens when a retry fails to set up
  // its new transport and the request is disposed afterwards.
  memset(&request->transport, 0, sizeof(request->transport));
}

/* Headers of a config. */

int32_t SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value)
{
  if (config == nullptr || name == nullptr || value == nullptr)
    return -1;
  // A line break in either text would let it start a header of its own, and a colon in the name
  // would move the point where the name ends.
  if (name[0] == '\0' || strpbrk(name, "\r\n:") != nullptr || strpbrk(value, "\r\n") != nullptr)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient_Config_AddHeader: refused header with a line break");
    return -3;
  }
  // A slot is free while its name is null. -2 tells that all slots are taken.
  for (uint32_t i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++)
  {
    SimpleHTTPClient_Header* slot = &config->headers[i];
    if (slot->name != nullptr)
      continue;
    slot->name = _SimpleHTTPClient_StrDup(name);
    slot->value = _SimpleHTTPClient_StrDup(value);
    // A half-filled slot is undone, so that it counts as free again and is not sent.
    if (slot->name == nullptr || slot->value == nullptr)
    {
      WAllocator_Free(slot->name);
      WAllocator_Free(slot->value);
      slot->name = nullptr;
      slot->value = nullptr;
      return -1;
    }
    return 0;
  }
  return -2;
}

// Leaves each slot null, so a second call is harmless and the config can take new headers. The
// operations that start a request call this on success and on failure alike: headers last for one
// start only.
void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config* config)
{
  if (config == nullptr)
    return;
  for (uint32_t i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++)
  {
    WAllocator_Free(config->headers[i].name);
    WAllocator_Free(config->headers[i].value);
    config->headers[i].name = nullptr;
    config->headers[i].value = nullptr;
  }
}

/* Lookups. */

int32_t SimpleHTTPClient_HTTPStatusValidateCode(int32_t code)
{
  for (int32_t known : SimpleHTTPClient_HTTPStatusCodes)
    if (known == code)
      return 1;
  return 0;
}

const char* SimpleHTTPClient_ErrorText(int32_t code)
{
  // code may be a client error or an HTTP status, as both are in the table.
  for (const SimpleHTTPClient_ErrorString& row : g_SimpleHTTPClient_ErrorStrings)
    if (row.code == code)
      return row.text;
  return "Unknown error";
}

const char* SimpleHTTPClient_GetErrorString(SimpleHTTPClient* request)
{
  return request != nullptr ? SimpleHTTPClient_ErrorText(request->result) : "Unknown error";
}

int32_t SimpleHTTPClient_GetCode(SimpleHTTPClient* request)
{
  // 0 until a status line has been accepted. During a retry with credentials it still shows the
  // 401 of the first answer until the second head is parsed.
  return request != nullptr ? request->httpStatus : 0;
}

// The parsed names are in lower case, so the wanted name is lowered before comparing; of repeated
// headers the first wins. The result points into request->head and is valid until the request is
// retried or disposed.
const char* SimpleHTTPClient_GetHeader(SimpleHTTPClient* request, const char* name)
{
  if (request == nullptr || name == nullptr)
    return nullptr;
  char lower[64];
  size_t i = 0;
  for (; name[i] != '\0' && i < sizeof(lower) - 1; i++)
    lower[i] = (char)((name[i] >= 'A' && name[i] <= 'Z') ? name[i] + 32 : name[i]);
  lower[i] = '\0';
  for (uint32_t h = 0; h < request->headerCount; h++)
    if (strcmp(request->headers[h].name, lower) == 0)
      return request->headers[h].value;
  return nullptr;
}

/* Construction and disposal. */

// The overall deadline and the download cap: the config's, else the settings for the kind of request.
static void _SimpleHTTPClient_Limits(SimpleHTTPClient* request, const SimpleHTTPClient_Config* config,
                                     bool fileTransfer)
{
  // 0 in the config means not set. SimpleHTTPClient_Initiate applies the limits of a plain request
  // first, and the file operations then call this again with fileTransfer set to replace the
  // deadline.
  uint64_t fallback = fileTransfer ? g_SimpleHTTPClient_FileDeadlineMS : g_SimpleHTTPClient_DeadlineMS;
  request->deadlineMS = config->deadlineMS != 0 ? config->deadlineMS : fallback;
  request->maxDownloadBytes =
    config->maxDownloadBytes != 0 ? config->maxDownloadBytes : g_SimpleHTTPClient_MaxDownloadBytes;
  request->maxBodyBytes = config->maxBodyBytes != 0 ? config->maxBodyBytes : g_SimpleHTTPClient_MaxMemoryBody;
}

// Room for n more body bytes and the NUL behind them. The buffer at least doubles and never grows
// past the cap: growing by a block at a time copied the whole body on every block and left the heap
// strewn with the old copies.
static int32_t _SimpleHTTPClient_BodyRoom(SimpleHTTPClient* request, uint32_t n)
{
  Buffer* in = &request->response;
  // The sums are done in 64 bits so that they cannot wrap. With capacity 32, length 30 and n 10,
  // 41 bytes are needed and the buffer grows to 64; under a cap of 50 body bytes it would grow to
  // 51.
  uint64_t need = (uint64_t)in->length + n + 1;
  if (need <= in->capacity)
    return 0;
  uint64_t grown = (uint64_t)in->capacity * 2;
  uint64_t ceiling = (uint64_t)request->maxBodyBytes + 1;
  if (grown > ceiling)
    grown = ceiling;
  // _SimpleHTTPClient_Deliver has checked length + n against the cap before it calls, so there
  // this step cannot lift the size over the ceiling.
  if (grown < need)
    grown = need;
  return grown <= UINT32_MAX && Buffer_ExpandTo(in, (uint32_t)grown) == 0 ? 0 : -1;
}

static bool _SimpleHTTPClient_URLIsClean(const char* url)
{
  // A blank or control byte would end the request line early or start a header of the server's choosing.
  for (const unsigned char* p = (const unsigned char*)url; *p != '\0'; p++)
    if (*p <= 0x20 || *p == 0x7f)
      return false;
  return true;
}

// Sets up what all operations share: parsed URL, limits, transport, buffers and worker task. On
// failure it gives null with its own allocations released, but the config's headers are left for
// the caller to free. The task exists on return while the request text is still empty, so the
// operation must finish filling it in before the worker runs the task.
SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t sendsBody, SimpleHTTPClient_Config* config)
{
  if (config == nullptr)
    return nullptr;
  char shown[1024];
  // Later code reads the array as a string, so it is closed here whatever the caller filled in.
  config->url[sizeof(config->url) - 1] = '\0';
  SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
  SimpleHTTPClient* request = (SimpleHTTPClient*)WAllocator_Calloc(sizeof(SimpleHTTPClient));
  if (request == nullptr)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to allocate memory for client");
    return nullptr;
  }
  request->sendsBody = sendsBody;
  int32_t rc = _SimpleHTTPClient_URLIsClean(config->url) ? yuarel_init(&request->url, config->url) : -4;
  // Such a URL parses but leaves nothing to connect to. The parse succeeded, so its result has to
  // be released here.
  if (rc == 0 && (request->url.host == nullptr || request->url.host[0] == '\0'))
  {
    yuarel_dispose(&request->url);
    rc = -4;
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"", rc, shown);
    WAllocator_Free(request);
    return nullptr;
  }
  request->urlText = _SimpleHTTPClient_StrDup(config->url);
  // Both time limits run from this moment, so the time spent connecting counts; lastActivityMS
  // moves on only when bytes are written or read.
  request->lastActivityMS = SystemMonotonicMS();
  request->startMS = request->lastActivityMS;
  request->timeoutMS = SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  _SimpleHTTPClient_Limits(request, config, false);
  rc = request->urlText == nullptr ? -1 : SimpleHTTPClient_SetupTransport(request);
  // From here on SimpleHTTPClient_Dispose does the cleaning up. It copes with a half-built request
  // because the zeroed allocation left the members not yet reached null.
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initialize transport(%i): %s, port: %u", rc, _S(request->url.host),
             (unsigned)request->url.port);
    SimpleHTTPClient_Dispose(request);
    return nullptr;
  }
  if (Buffer_Allocate(&request->request, 32, 1) != 0 || Buffer_Allocate(&request->response, 32, 1) != 0)
  {
    SimpleHTTPClient_Dispose(request);
    return nullptr;
  }
  request->state = SIMPLEHTTPCLIENT_STATE_CREATED;
  // The worker is handed the redacted URL, so the credentials do not travel with the task.
  request->task = StateMachineWorker_CreateTask(request, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", shown);
  if (request->task != nullptr)
    request->task->dispose = _SimpleHTTPClient_TaskDispose;
  if (request->task == nullptr)
  {
    SimpleHTTPClient_Dispose(request);
    return nullptr;
  }
  return request;
}

// Downloads often land in a folder others may write to ("/tmp"): the partial file is created
// afresh, so a file or link planted under its name is never written through. A leftover of ours
// from an interrupted download is removed first. 0, or -1 (errno set).
static int32_t _SimpleHTTPClient_CreateTemp(SimpleHTTPClient* request)
{
  // This is the shared buffer of Folder_GetFullPath, so it has to be used up before anything else
  // asks for a path.
  const char* full = Folder_GetFullPath(request->tempPath);
  if (full == nullptr)
    return -1;
  // The result is not tested: mostly there is nothing to remove, and a name that could not be
  // removed makes the open below fail.
  unlink(full);
  // O_EXCL fails when the name exists, O_NOFOLLOW refuses a link in its place, and O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  int fd = open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return -1;
  request->file = fdopen(fd, "wb");
  if (request->file == nullptr)
  {
    // Without a stream the descriptor still belongs to this function; with one, closing the stream
    // closes it too.
    close(fd);
    return -1;
  }
  return 0;
}

static void _SimpleHTTPClient_RemoveTemp(SimpleHTTPClient* request)
{
  // After a successful rename the temporary name is gone and this does nothing, which is why
  // SimpleHTTPClient_Dispose can call it for finished downloads too.
  if (request->tempPath != nullptr && File_Exist(request->tempPath))
    File_Remove(request->tempPath);
}

// Releases the request and all it owns, in any state, even half-built; null is allowed. The
// pointer is dead afterwards.
void SimpleHTTPClient_Dispose(SimpleHTTPClient* request)
{
  if (request == nullptr)
    return;
  // The task goes first, so that it does not outlive the context it points to.
  // _SimpleHTTPClient_TaskDispose clears the member beforehand, as there the worker is already
  // disposing of the task.
  if (request->task != nullptr)
    StateMachineWorker_DeleteTask(request->task);
  if (request->file != nullptr)
    File_Close(request->file);
  request->file = nullptr;
  // A download that did not finish must not leave a partial file behind.
  _SimpleHTTPClient_RemoveTemp(request);
  WAllocator_Free(request->tempPath);
  WAllocator_Free(request->localPath);
  _SimpleHTTPClient_FreeSecret(&request->username);
  _SimpleHTTPClient_FreeSecret(&request->password);
  if (request->request.data != nullptr)
    memset(request->request.data, 0, request->request.capacity); // may hold an Authorization header
  Buffer_Free(&request->request);
  Buffer_Free(&request->response);
  // The chunk buffer exists only once _SimpleHTTPClient_Chunked has made it, and a retry releases
  // it and clears the flag.
  if (request->chunkMade)
    Buffer_Free(&request->chunk);
  WAllocator_Free(request->head);
  _SimpleHTTPClient_DisposeTransport(request);
  yuarel_dispose(&request->url);
  WAllocator_Free(request->urlText);
  WAllocator_Free(request);
}

// For an owner that goes away: disposes of its unfinished requests, found by the userData pointer,
// and returns how many there were.
int32_t SimpleHTTPClient_CancelByUserData(const void* userData)
{
  int32_t ended = 0;
  // node->next is read after the request has been disposed of, so the walk depends on
  // StateMachineWorker_DeleteTask leaving the node usable until then.
  for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
  {
    StateMachineTask* task = (StateMachineTask*)node->value;
    // The list holds tasks of other kinds too; the function pointer proves that the context is a
    // SimpleHTTPClient before it is cast.
    if (task == nullptr || task->deleted || task->function != SimpleHTTPClient_TaskFunc)
      continue;
    SimpleHTTPClient* request = (SimpleHTTPClient*)task->context;
    if (request == nullptr || request->task != task || request->userData != userData)
      continue;
    // Dropped first, so that nothing run by the disposal can call back into the owner.
    request->callback = nullptr;
    SimpleHTTPClient_Dispose(request);
    ended++;
  }
  return ended;
}

/* Start operations. */

static int32_t _SimpleHTTPClient_AddRequestLine(SimpleHTTPClient* request, const char* method)
{
  // The URL's path is held without its leading "/" and the query without its "?", so both are put
  // back: path a/b with query x=1 gives GET /a/b?x=1 HTTP/1.1.
  const char* query = _S(request->url.query);
  return Buffer_Addsprintf(&request->request, "%s /%s%s%s HTTP/1.1\r\n", method, _S(request->url.path),
                           query[0] != '\0' ? "?" : "", query) < 0
           ? -1
           : 0;
}

static uint64_t _SimpleHTTPClient_Timeout(uint64_t ms)
{
  return ms == 0 ? SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS : ms;
}


// Returns 0 once the request is queued, and the outcome then comes through the callback. -1 means
// the request could not be set up, -2 that its text could not be built.
int32_t SimpleHTTPClient_GET(SimpleHTTPClient_Config* config)
{
  if (config == nullptr)
    return -1;
  SimpleHTTPClient* request = SimpleHTTPClient_Initiate(0, config);
  if (request == nullptr)
  {
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initiate GET request for URL: %s", shown);
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -1;
  }
  VLOG_DBG(s_Tag, "SimpleHTTPClient_GET(%s)", _SimpleHTTPClient_Show(request->urlText).text);
  request->callback = config->callback;
  request->userData = config->userData;
  request->timeoutMS = _SimpleHTTPClient_Timeout(config->timeoutMS);
  _SimpleHTTPClient_Limits(request, config, false);
  // Closed by force like the URL, as both arrays are read as strings below.
  config->username[sizeof(config->username) - 1] = '\0';
  config->password[sizeof(config->password) - 1] = '\0';
  bool ok = _SimpleHTTPClient_AddRequestLine(request, "GET") == 0 &&
            Buffer_Addsprintf(&request->request, "Host: %s\r\n", request->url.host) >= 0;
  for (uint32_t i = 0; ok && i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++)
    if (config->headers[i].name != nullptr && config->headers[i].value != nullptr)
      ok = Buffer_Addsprintf(&request->request, "%s: %s\r\n", config->headers[i].name, config->headers[i].value) >= 0;
  // The credentials are kept on the request for a later 401. Only the Basic kind sends them at
  // once; the other kinds wait for the server's challenge.
  if (ok && config->authKind != SIMPLEHTTPCLIENT_AUTH_NONE && config->username[0] != '\0')
  {
    request->authKind = config->authKind;
    request->username = _SimpleHTTPClient_StrDup(config->username);
    request->password = _SimpleHTTPClient_StrDup(config->password);
    ok = request->username != nullptr && request->password != nullptr;
    if (ok && config->authKind == SIMPLEHTTPCLIENT_AUTH_BASIC)
    {
      // The longest Basic value is 6 + 212 characters, so 256 bytes hold it with its NUL.
      char header[256];
      ok = SimpleHTTPAuth_BuildBasic(request->username, request->password, header, sizeof(header)) == 0 &&
           Buffer_Addsprintf(&request->request, "Authorization: %s\r\n", header) >= 0;
      memset(header, 0, sizeof(header));
    }
  }
  // The empty line ends the head; without it the server would go on waiting for headers.
  ok = ok && Buffer_Addsprintf(&request->request, "\r\n") >= 0;
  SimpleHTTPClient_Config_FreeHeaders(config);
  if (!ok)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to create request buffer for GET request");
    SimpleHTTPClient_Dispose(request);
    return -2;
  }
  return 0;
}

// Fetches a URL into a file. The config's headers are not sent but released at once, and an empty
// localPath fails like a bad URL. Return codes are those of SimpleHTTPClient_GET.
int32_t SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config)
{
  if (config == nullptr)
    return -1;
  SimpleHTTPClient_Config_FreeHeaders(config);
  config->localPath[sizeof(config->localPath) - 1] = '\0';
  SimpleHTTPClient* request = config->localPath[0] != '\0' ? SimpleHTTPClient_Initiate(0, config) : nullptr;
  if (request == nullptr)
  {
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s", shown);
    return -1;
  }
  VLOG_DBG(s_Tag, "SimpleHTTPClient_DOWNLOAD(%s, %s)", _SimpleHTTPClient_Show(request->urlText).text, config->localPath);
  request->callback = config->callback;
  request->userData = config->userData;
  request->timeoutMS = _SimpleHTTPClient_Timeout(config->timeoutMS);
  _SimpleHTTPClient_Limits(request, config, true);
  memcpy(request->expectedMD5, config->expectedMD5, sizeof(request->expectedMD5));
  request->localPath = _SimpleHTTPClient_StrDup(config->localPath);
  // The body is written to a neighbour of the target, fw.bin.part for fw.bin, which gets the real
  // name only after all checks. A file already under that name stays untouched until then.
  std::string temp = std::string(config->localPath) + ".part";
  request->tempPath = _SimpleHTTPClient_StrDup(temp.c_str());
  bool ok = request->localPath != nullptr && request->tempPath != nullptr &&
            _SimpleHTTPClient_AddRequestLine(request, "GET") == 0 &&
            Buffer_Addsprintf(&request->request, "Host: %s\r\n\r\n", request->url.host) >= 0;
  if (!ok)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request");
    SimpleHTTPClient_Dispose(request);
    return -2;
  }
  return 0;
}

// Sends a body from memory. It goes into the same buffer behind the head, so
// _SimpleHTTPClient_Send writes both as one run. Besides -1 and -2 it returns -3 when the body
// cannot be added, which includes a null body with a length above 0.
int32_t SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length)
{
  if (config == nullptr)
    return -1;
  SimpleHTTPClient* request = SimpleHTTPClient_Initiate(1, config);
  if (request == nullptr)
  {
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initiate POST request for URL: %s", shown);
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -1;
  }
  VLOG_DBG(s_Tag, "SimpleHTTPClient_POST(%s, body length: %i)", _SimpleHTTPClient_Show(request->urlText).text, (int)length);
  request->callback = config->callback;
  request->userData = config->userData;
  request->timeoutMS = _SimpleHTTPClient_Timeout(config->timeoutMS);
  _SimpleHTTPClient_Limits(request, config, false);
  request->requestLength = (int32_t)length;
  char lengthText[16];
  snprintf(lengthText, sizeof(lengthText), "%u", (unsigned)length);
  // Host and Content-Length take two of the config's header slots. With fewer than two free the
  // call ends with -2.
  bool ok = SimpleHTTPClient_Config_AddHeader(config, "Host", request->url.host) == 0 &&
            SimpleHTTPClient_Config_AddHeader(config, "Content-Length", lengthText) == 0 &&
            _SimpleHTTPClient_AddRequestLine(request, "POST") == 0;
  for (uint32_t i = 0; ok && i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++)
    if (config->headers[i].name != nullptr && config->headers[i].value != nullptr)
      ok = Buffer_Addsprintf(&request->request, "%s: %s\r\n", config->headers[i].name, config->headers[i].value) >= 0;
  ok = ok && Buffer_Addsprintf(&request->request, "\r\n") >= 0;
  SimpleHTTPClient_Config_FreeHeaders(config);
  if (!ok)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to add header to request buffer for POST request");
    SimpleHTTPClient_Dispose(request);
    return -2;
  }
  if (length > 0)
  {
    int32_t rc = body != nullptr ? Buffer_AddBuffer(&request->request, body, length) : -1;
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to add body to request buffer for POST request > %i", rc);
      SimpleHTTPClient_Dispose(request);
      return -3;
    }
  }
  return 0;
}

// The common part of SimpleHTTPClient_UPLOAD and SimpleHTTPClient_PUT, which differ only in method
// and return codes. The file stays open in request->file, and _SimpleHTTPClient_Send reads it
// block by block, so it is never held in memory as a whole.
static int32_t _SimpleHTTPClient_SendFile(SimpleHTTPClient_Config* config, const char* method, const char* localPath,
                                          uint64_t timeoutMS, SimpleHTTPClient_Callback callback, void* userData)
{
  SimpleHTTPClient_Config_FreeHeaders(config);
  SimpleHTTPClient* request = SimpleHTTPClient_Initiate(1, config);
  if (request == nullptr)
  {
    char shown[1024];
    SimpleHTTPClient_RedactURL(config->url, shown, sizeof(shown));
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s", shown);
    return -1;
  }
  if (strcmp(method, "PUT") == 0)
    VLOG_DBG(s_Tag, "SimpleHTTPClient_PUT(%s, %s)", _SimpleHTTPClient_Show(request->urlText).text, _S(localPath));
  else
    VLOG_DBG(s_Tag, "SimpleHTTPClient_UPLOAD(%s, %s)", _SimpleHTTPClient_Show(request->urlText).text, _S(localPath));
  request->callback = callback;
  request->userData = userData;
  request->timeoutMS = _SimpleHTTPClient_Timeout(timeoutMS);
  _SimpleHTTPClient_Limits(request, config, true);
  int32_t rc = localPath != nullptr ? File_Open(&request->file, localPath, "rb") : -1;
  int32_t size = rc == 0 ? File_GetSize(request->file) : -1;
  // A file that cannot be opened or measured is reported through the callback, not by the return
  // code: the request is put into the error state, 0 is returned and the next pass sends the
  // event.
  if (rc != 0 || size < 0)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to open file (%i): %s", rc != 0 ? rc : size, _S(localPath));
    if (request->file != nullptr)
      File_Close(request->file);
    request->file = nullptr;
    request->result = SIMPLEHTTPCLIENT_ERR_READ;
    request->state = SIMPLEHTTPCLIENT_STATE_ERROR;
    return 0;
  }
  // The size measured now is what Content-Length announces, and sending keeps to it even if the
  // file changes.
  request->requestLength = size;
  bool ok = _SimpleHTTPClient_AddRequestLine(request, method) == 0 &&
            Buffer_Addsprintf(&request->request, "Host: %s\r\nContent-Length: %u\r\n\r\n", request->url.host,
                              (unsigned)size) >= 0;
  if (!ok)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to create request buffer for UPLOAD request");
    SimpleHTTPClient_Dispose(request);
    return -2;
  }
  return 0;
}

int32_t SimpleHTTPClient_UPLOAD(SimpleHTTPClient_Config* config, const char* localPath, uint64_t timeoutMS,
                                SimpleHTTPClient_Callback callback, void* userData)
{
  if (config == nullptr)
    return -1;
  return _SimpleHTTPClient_SendFile(config, "POST", localPath, timeoutMS, callback, userData);
}

int32_t SimpleHTTPClient_PUT(SimpleHTTPClient_Config* config, const char* localPath, uint64_t timeoutMS,
                             SimpleHTTPClient_Callback callback, void* userData)
{
  // Unlike SimpleHTTPClient_UPLOAD, which passes the codes through, this gives -2 for each kind of
  // failure.
  if (config == nullptr)
    return -2;
  return _SimpleHTTPClient_SendFile(config, "PUT", localPath, timeoutMS, callback, userData) == 0 ? 0 : -2;
}

/* The task. */

// The worker is going away with the request unfinished (the program stops or restarts): the owner
// hears of it as a time-out, so it can release what it gave the request, and the request is freed.
static void _SimpleHTTPClient_TaskDispose(StateMachineTask* task, uint64_t nowMS)
{
  SimpleHTTPClient* request = (SimpleHTTPClient*)task->context;
  if (request == nullptr || request->task != task)
    return;
  // In the dispose state the callback has already run, and the owner must not hear of the same
  // request twice.
  if (request->state != SIMPLEHTTPCLIENT_STATE_DISPOSE)
  {
    if (request->file != nullptr)
      File_Close(request->file);
    request->file = nullptr;
    request->result = SIMPLEHTTPCLIENT_ERR_TIMEOUT;
    VLOG_DBG(s_Tag, "SimpleHTTPClient: request ended unfinished by the shutdown");
    _SimpleHTTPClient_Event(request, SIMPLEHTTPCLIENT_EVENT_ERROR);
  }
  // Cleared so that SimpleHTTPClient_Dispose does not delete the task that is being disposed of
  // right now.
  request->task = nullptr;
  SimpleHTTPClient_Dispose(request);
}

// Only marks the request; files, log line and callback are left to the error state. Callers must
// return or leave their loop after this, so that they do not set another state over it.
static void _SimpleHTTPClient_Fail(SimpleHTTPClient* request, int32_t result)
{
  request->result = result;
  request->state = SIMPLEHTTPCLIENT_STATE_ERROR;
}

static void _SimpleHTTPClient_Event(SimpleHTTPClient* request, int32_t event)
{
  if (request->callback != nullptr)
    request->callback(request->userData, event, request);
}

// Writes what the buffer holds and, when an upload file is open, refills it with the next block.
// transferred first counts the bytes of the request text, then starts again at 0 and counts the
// file's bytes.
static void _SimpleHTTPClient_Send(SimpleHTTPClient* request, uint64_t nowMS)
{
  Buffer* out = &request->request;
  if (out->unread > 0)
  {
    int32_t n = request->transport.Write(request->transport.context, out->readPtr, out->unread);
    // Nothing was taken this time. The activity time is not touched, so a peer that never takes
    // data runs into the time-out.
    if (n == 0)
      return;
    if (n < 0)
    {
      // A failure before the first byte went out is reported as a failed connection, a later one
      // as a failed write.
      _SimpleHTTPClient_Fail(request, request->transferred == 0 && !request->requestSent ? SIMPLEHTTPCLIENT_ERR_CONNECT
                                                                                         : SIMPLEHTTPCLIENT_ERR_WRITE);
      return;
    }
    Buffer_ForwardRead(out, (uint32_t)n);
    request->transferred += n;
    request->lastActivityMS = nowMS;
    // Only a file upload reaches this with requestSent set. The body of a POST goes out with the
    // head and gives no progress events.
    if (request->requestSent && request->requestLength != 0)
      _SimpleHTTPClient_Event(request, SIMPLEHTTPCLIENT_EVENT_PROGRESS);
    // A partial write is normal; the rest follows on the next pass.
    if (out->unread > 0)
      return;
  }
  if (!request->requestSent)
  {
    request->requestSent = 1;
    request->transferred = 0;
  }
  Buffer_Reset(out);
  if (request->sendsBody && request->file != nullptr)
  {
    // Never more than the length we announced: a file that grew meanwhile would corrupt the stream.
    uint32_t left = (uint32_t)(request->requestLength - request->transferred);
    uint32_t want = left < SIMPLEHTTPCLIENT_BLOCK ? left : SIMPLEHTTPCLIENT_BLOCK;
    if (want > 0)
    {
      if (Buffer_ValidateSize(out, 0, want) != 0)
      {
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
        return;
      }
      errno = 0;
      int32_t got = File_Read(request->file, out->data, want);
      // The server was promised more bytes than the file now gives and would wait for them, so the
      // request cannot be completed.
      if (got <= 0)
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: upload file ended early (%i)", (int)errno);
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_WRITE);
        return;
      }
      // The read went straight into the buffer's memory, so its counters have to be moved by hand.
      // The block is written on the next pass.
      Buffer_ForwardWrite(out, (uint32_t)got);
      return;
    }
    // The null pointer matters as much as the close: the response code takes an open request->file
    // as the place to store the body. An empty file comes straight here, as nothing is left to
    // send.
    File_Close(request->file);
    request->file = nullptr;
  }
  request->state = SIMPLEHTTPCLIENT_STATE_HEAD;
}

// Collects the head in small reads until its empty line shows up. The last read may bring some
// body bytes along; _SimpleHTTPClient_ParseHead sorts them out.
static void _SimpleHTTPClient_ReadHead(SimpleHTTPClient* request, uint64_t nowMS)
{
  uint8_t bytes[64];
  int32_t n = request->transport.Read(request->transport.context, bytes, sizeof(bytes));
  if (n < 0)
  {
    if (n == SOCKET_READ_CLOSED)
      VLOG_ERR(s_Tag, "SimpleHTTPClient: connection closed before the response head ended");
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_READ);
    return;
  }
  if (n == 0)
    return;
  request->lastActivityMS = nowMS;
  Buffer* in = &request->response;
  uint32_t before = in->length;
  if (Buffer_AddBuffer(in, bytes, (uint32_t)n) != 0)
  {
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
    return;
  }
  // The end mark may be split between two reads, so the search starts three bytes before the new
  // data: with 100 bytes held it begins at 97 and finds a mark of which only the last byte is new.
  uint32_t from = before > 3 ? before - 3 : 0;
  const void* end = memmem(in->data + from, in->length - from, "\r\n\r\n", 4);
  if (end != nullptr)
  {
    Buffer_ResetRead(in);
    request->state = SIMPLEHTTPCLIENT_STATE_PARSE;
    return;
  }
  // Tested after the search, so the limit only stops a head whose end has not come yet.
  if (in->length >= SIMPLEHTTPCLIENT_MAX_HEAD)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: response head longer than %u bytes", (unsigned)SIMPLEHTTPCLIENT_MAX_HEAD);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
  }
}

// Digits only and within range: atoi would take "-5" or "12abc" and overflow on long runs.
static bool _SimpleHTTPClient_ParseLength(const char* text, int32_t* out)
{
  while (*text == ' ' || *text == '\t')
    text++;
  if (*text < '0' || *text > '9')
    return false;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++)
  {
    value = value * 10 + (*text - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the run is:
    // 2147483647 passes and 2147483648 is refused.
    if (value > INT32_MAX)
      return false;
  }
  while (*text == ' ' || *text == '\t')
    text++;
  if (*text != '\0')
    return false;
  *out = (int32_t)value;
  return true;
}

// Splits the head into status line and headers, settles how the body is framed and leaves in the
// response buffer only the body bytes that came along. The next state is the file, chunk or plain
// body step.
static void _SimpleHTTPClient_ParseHead(SimpleHTTPClient* request)
{
  Buffer* in = &request->response;
  // Not null here: this state is entered only after _SimpleHTTPClient_ReadHead has found the mark.
  const uint8_t* end = (const uint8_t*)memmem(in->data, in->length, "\r\n\r\n", 4);
  uint32_t headLength = (uint32_t)(end - in->data) + 4;
  // The head gets a copy of its own, as the buffer is reused for the body. version, reason and the
  // header names and values are pointers into this copy, cut into strings by writing NULs, so it
  // must live as long as they are used.
  request->head = (char*)WAllocator_Alloc(headLength + 1);
  if (request->head == nullptr)
  {
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
    return;
  }
  memcpy(request->head, in->data, headLength);
  request->head[headLength] = '\0';
  // A NUL inside the head would hide the rest of it from the text parsing below.
  if (memchr(request->head, '\0', headLength) != nullptr)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: response head holds a NUL byte");
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
    return;
  }

  char* line = request->head;
  char* lineEnd = strstr(line, "\r\n");
  char* blank = strchr(line, ' ');
  // A first blank behind the line end belongs to a header, which means the status line has none.
  if (blank == nullptr || blank > lineEnd || strncmp(line, "HTTP/", 5) != 0)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: malformed status line");
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
    return;
  }
  *blank = '\0';
  *lineEnd = '\0';
  request->version = line;
  char* status = blank + 1;
  // The line end is now a NUL, so this search stays within the status line. HTTP/1.1 404 Not Found
  // gives version HTTP/1.1, status 404 and reason Not Found.
  char* second = strchr(status, ' ');
  if (second != nullptr)
  {
    *second = '\0';
    request->reason = second + 1;
  }
  else
  {
    // Some servers leave the reason phrase out altogether.
    request->reason = lineEnd;
  }
  int32_t code = -1;
  // The length test keeps out forms that the number parser alone would take, such as 0200.
  if (strlen(status) != 3 || !_SimpleHTTPClient_ParseLength(status, &code))
    code = -1;
  // For a request that succeeds, result keeps this status; a later failure replaces it with its
  // own code.
  request->result = code;
  if (!SimpleHTTPClient_HTTPStatusValidateCode(code))
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: status not accepted: %.8s", status);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_CODE);
    return;
  }
  request->httpStatus = code;

  bool haveLength = false;
  char* p = lineEnd + 2;
  while (true)
  {
    char* eol = strstr(p, "\r\n");
    char* colon = strchr(p, ':');
    // The empty line that closes the head ends the loop: there eol is p itself, and no colon comes
    // before it.
    if (eol == nullptr || colon == nullptr || colon > eol || colon == p)
      break;
    *colon = '\0';
    *eol = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t')
      value++;
    // Lowered in place for the two comparisons below and for SimpleHTTPClient_GetHeader.
    for (char* c = p; *c != '\0'; c++)
      if (*c >= 'A' && *c <= 'Z')
        *c = (char)(*c + 32);
    bool isLength = strcmp(p, "content-length") == 0;
    bool isEncoding = strcmp(p, "transfer-encoding") == 0;
    if (request->headerCount >= SIMPLEHTTPCLIENT_MAX_HEADERS)
    {
      // Dropping a header that frames the body would read the wrong bytes as the body and report
      // them as a success.
      if (isLength || isEncoding)
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: Too many headers, cannot drop %s", p);
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
        return;
      }
      VLOG_DBG(s_Tag, "SimpleHTTPClient: Too many headers, ignoring: %s: %s", p, value);
      p = eol + 2;
      continue;
    }
    if (isLength)
    {
      int32_t length = 0;
      // A repeated length is allowed only with the same value: two different ones leave the body's
      // end to whoever reads which (request smuggling).
      if (!_SimpleHTTPClient_ParseLength(value, &length) || (haveLength && length != request->contentLength))
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: invalid Content-Length: %.32s", value);
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
        return;
      }
      request->contentLength = length;
      haveLength = true;
    }
    else if (isEncoding && strcasecmp(value, "chunked") == 0)
      request->chunked = 1;
    request->headers[request->headerCount].name = p;
    request->headers[request->headerCount].value = value;
    request->headerCount++;
    p = eol + 2;
  }
  // These never carry a body, whatever their headers say; waiting for one would hang on a
  // connection the server keeps open.
  if ((code >= 100 && code < 200) || code == 204 || code == 304)
  {
    request->chunked = 0;
    request->contentLength = 0;
    haveLength = true;
  }
  // Without a length or chunks the body runs to the end of the stream; the request's own length
  // says nothing about the response.
  if (!haveLength && !request->chunked)
    request->contentLength = -1;
  bool download = request->localPath != nullptr && !request->sendsBody;
  // An announced size over the limit is refused before any more is read. Chunked bodies and those
  // without a length are measured by _SimpleHTTPClient_Deliver as they arrive.
  if (!request->chunked && !download && request->contentLength > 0 &&
      (uint32_t)request->contentLength > request->maxBodyBytes)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: body of %i bytes exceeds the memory limit of %u bytes", (int)request->contentLength,
             (unsigned)request->maxBodyBytes);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
    return;
  }
  if (!request->chunked && download && request->contentLength > 0 &&
      (uint32_t)request->contentLength > request->maxDownloadBytes)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: download of %i bytes exceeds the limit of %u bytes", (int)request->contentLength,
             (unsigned)request->maxDownloadBytes);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
    return;
  }

  // Keep only the body bytes that came with the head, at the start of the buffer.
  uint32_t bodyBytes = in->length - headLength;
  // Source and target may overlap, which memcpy does not allow. The reset and the forward write
  // then make the counters describe just these bytes.
  memmove(in->data, in->data + headLength, bodyBytes);
  Buffer_Reset(in);
  Buffer_ForwardWrite(in, bodyBytes);
  // Until now this counted bytes sent; from here it counts body bytes received.
  request->transferred = 0;
  // A body of known length is kept in one block of its size, allocated once.
  if (!download && !request->chunked && request->contentLength > 0 &&
      Buffer_ValidateSize(in, 0, (uint32_t)request->contentLength + 1) != 0)
  {
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
    return;
  }
  // The body of an error answer to a download goes to the temporary file too.
  // _SimpleHTTPClient_EndOfBody then fails the request by its status, and the file is removed.
  if (download)
    request->state = SIMPLEHTTPCLIENT_STATE_OPEN_FILE;
  else
    request->state = request->chunked ? SIMPLEHTTPCLIENT_STATE_CHUNKED : SIMPLEHTTPCLIENT_STATE_BODY;
}

// Called once the body is complete, whichever way it was framed; closes the storage and decides by
// the status what comes next.
static void _SimpleHTTPClient_EndOfBody(SimpleHTTPClient* request)
{
  if (request->file != nullptr)
  {
    int32_t rc = File_Close(request->file);
    request->file = nullptr;
    // The last buffered bytes may reach the disk only on closing, so a failed close means the file
    // cannot be relied on.
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "File_Close: %i", rc);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
      return;
    }
  }
  else
  {
    // A NUL is written behind the body and taken out of the length again: the callback can read
    // the data as a C string while length counts only the body.
    if (Buffer_AddUInt8(&request->response, 0) != 0)
    {
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
      return;
    }
    Buffer_ReverseWrite(&request->response, 1);
  }
  // The body announced no length, so the number of bytes received becomes its length.
  if (request->contentLength < 0)
    request->contentLength = request->transferred;
  int32_t status = request->httpStatus;
  // A 2xx goes on to the final checks. A 401 is answered once with credentials, and retried keeps
  // a refused password from looping. Other statuses fail the request with the status itself as the
  // result.
  if (status >= 200 && status < 300)
    request->state = SIMPLEHTTPCLIENT_STATE_INTEGRITY;
  else if (status == 401 && request->authKind != SIMPLEHTTPCLIENT_AUTH_NONE && request->username != nullptr &&
           request->username[0] != '\0' && !request->retried)
    request->state = SIMPLEHTTPCLIENT_STATE_AUTH_RETRY;
  else
    _SimpleHTTPClient_Fail(request, status);
}

// Hands body bytes to the file or keeps them in memory; false after a failure (state set).
static bool _SimpleHTTPClient_Deliver(SimpleHTTPClient* request, const uint8_t* bytes, uint32_t n)
{
  if (n == 0)
    return true;
  if (request->file != nullptr)
  {
    // Chunks and bodies without a length announce no size up front, so the cap is kept here too.
    if ((uint64_t)request->transferred + n > request->maxDownloadBytes)
    {
      VLOG_ERR(s_Tag, "SimpleHTTPClient: download exceeds the limit of %u bytes", (unsigned)request->maxDownloadBytes);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
      return false;
    }
    // A short write, as on a full disk, counts as a failure: the file would miss bytes in the
    // middle.
    if (File_WriteAll(request->file, bytes, n) != (int32_t)n)
    {
      VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to write %s", request->tempPath);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
      return false;
    }
  }
  else
  {
    if ((uint64_t)request->response.length + n > request->maxBodyBytes)
    {
      VLOG_ERR(s_Tag, "SimpleHTTPClient: body exceeds the memory limit of %u bytes", (unsigned)request->maxBodyBytes);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
      return false;
    }
    if (_SimpleHTTPClient_BodyRoom(request, n) != 0 || Buffer_AddBuffer(&request->response, bytes, n) != 0)
    {
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
      return false;
    }
  }
  // Counted for both kinds of storage; _SimpleHTTPClient_Body finds the end of the body by this
  // number.
  request->transferred += (int32_t)n;
  return true;
}

// Takes in a body that is not chunked. contentLength gives its size, or is -1 when only the
// server's close ends it. First come the bytes that arrived with the head, then one read per pass.
static void _SimpleHTTPClient_Body(SimpleHTTPClient* request, uint64_t nowMS)
{
  Buffer* in = &request->response;
  int32_t length = request->contentLength;
  if (request->file != nullptr)
  {
    // With a file, the bytes that came with the head still sit in the response buffer and must be
    // written before anything read later, or the file would be out of order.
    if (in->unread > 0)
    {
      uint32_t n = in->unread < SIMPLEHTTPCLIENT_BLOCK ? in->unread : SIMPLEHTTPCLIENT_BLOCK;
      bool last = false;
      // With 10 bytes announced and 14 in the buffer, a block being larger than that, n becomes 10
      // and all 14 are then skipped.
      if (length >= 0 && n >= (uint32_t)(length - request->transferred))
      {
        n = (uint32_t)(length - request->transferred);
        last = true; // bytes past the announced length are not part of this response
      }
      const uint8_t* from = in->readPtr;
      if (!_SimpleHTTPClient_Deliver(request, from, n))
        return;
      Buffer_ForwardRead(in, last ? in->unread : n);
      if (in->unread > 0)
        return;
      Buffer_Reset(in);
    }
  }
  else if (request->transferred == 0 && in->length > 0)
  {
    // Bytes past the announced length are not part of this response.
    if (length >= 0 && in->length > (uint32_t)length)
      Buffer_ReverseWrite(in, in->length - (uint32_t)length);
    // In memory these bytes are already in place and only need counting. The test for transferred
    // being 0 keeps this to the time before further bytes are added.
    request->transferred = (int32_t)in->length;
  }
  // Catches an empty body and one that came whole with the head. Reading on would wait for bytes
  // that the server is not going to send.
  if (length >= 0 && request->transferred >= length)
  {
    _SimpleHTTPClient_EndOfBody(request);
    return;
  }
  // Asks for no more than the rest of the announced length, so a read cannot overrun the body;
  // without a length it asks for a full block.
  uint32_t want = length >= 0 ? (uint32_t)(length - request->transferred) : SIMPLEHTTPCLIENT_BLOCK;
  if (want > SIMPLEHTTPCLIENT_BLOCK)
    want = SIMPLEHTTPCLIENT_BLOCK;
  uint8_t block[SIMPLEHTTPCLIENT_BLOCK];
  int32_t n = request->transport.Read(request->transport.context, block, want);
  if (n == 0)
    return;
  if (n == SOCKET_READ_CLOSED && length < 0)
  {
    // The server's close is what ends a body that announced no length.
    _SimpleHTTPClient_EndOfBody(request);
    return;
  }
  if (n < 0)
  {
    if (n == SOCKET_READ_CLOSED)
      VLOG_ERR(s_Tag, "SimpleHTTPClient: connection closed after %i of %i body bytes", (int)request->transferred,
               (int)length);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_READ);
    return;
  }
  request->lastActivityMS = nowMS;
  if (!_SimpleHTTPClient_Deliver(request, block, (uint32_t)n))
    return;
  // Progress is only reported when there is a total to compare it with.
  if (length > 0)
    _SimpleHTTPClient_Event(request, SIMPLEHTTPCLIENT_EVENT_PROGRESS);
  if (length >= 0 && request->transferred >= length)
    _SimpleHTTPClient_EndOfBody(request);
}

// Moves the bytes not yet read to the front, so that the used ones make room and the buffer does
// not grow with the length of the body.
static void _SimpleHTTPClient_Compact(Buffer* buffer)
{
  uint32_t unread = buffer->unread;
  memmove(buffer->data, buffer->readPtr, unread);
  Buffer_Reset(buffer);
  Buffer_ForwardWrite(buffer, unread);
}

// Decodes a chunked body in three steps kept in chunkState, so that it can stop at any byte and go
// on with the next pass: 0 expects a size line, 1 the chunk's data, 2 the line end behind the
// data.
static void _SimpleHTTPClient_Chunked(SimpleHTTPClient* request, uint64_t nowMS)
{
  Buffer* chunk = &request->chunk;
  if (!request->chunkMade)
  {
    // The raw stream gets a buffer of its own, because the response buffer is to collect the
    // decoded body. The first pass reads nothing and works on the bytes that came with the head.
    if (Buffer_Allocate(chunk, 256, 1) != 0 ||
        (request->response.unread > 0 &&
         Buffer_AddBuffer(chunk, request->response.readPtr, request->response.unread) != 0))
    {
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
      return;
    }
    request->chunkMade = 1;
    Buffer_Reset(&request->response);
    request->chunkState = 0;
  }
  else
  {
    // Room is made before writePtr is read for the call below, as growing the buffer may move it.
    if (Buffer_ValidateSize(chunk, chunk->length, SIMPLEHTTPCLIENT_BLOCK) != 0)
    {
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
      return;
    }
    int32_t n = request->transport.Read(request->transport.context, chunk->writePtr, SIMPLEHTTPCLIENT_BLOCK);
    if (n < 0)
    {
      if (n == SOCKET_READ_CLOSED)
        VLOG_ERR(s_Tag, "SimpleHTTPClient: connection closed before the last chunk");
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_READ);
      return;
    }
    if (n == 0)
      return;
    request->lastActivityMS = nowMS;
    Buffer_ForwardWrite(chunk, (uint32_t)n);
  }

  // One read can hold several chunks, so decoding goes on until more input is needed or the state
  // has changed, at the end of the body or after a failure.
  while (request->state == SIMPLEHTTPCLIENT_STATE_CHUNKED)
  {
    if (request->chunkState == 0)
    {
      const uint8_t* eol = (const uint8_t*)memmem(chunk->readPtr, chunk->unread, "\r\n", 2);
      // The size line is not complete yet. It is waited for, but only up to the limit, or a server
      // could fill the buffer without ever ending the line.
      if (eol == nullptr)
      {
        if (chunk->unread > s_MaxChunkLine)
        {
          VLOG_ERR(s_Tag, "SimpleHTTPClient: chunk size line too long");
          _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
        }
        break;
      }
      uint32_t lineLength = (uint32_t)(eol - chunk->readPtr);
      char line[20];
      // 19 characters are enough for a valid size; what follows ";" is an extension and is
      // dropped. 1a;name=x is cut to 1a, which is 1 * 16 + 10 = 26 bytes.
      uint32_t take = lineLength < 19 ? lineLength : 19;
      memcpy(line, chunk->readPtr, take);
      line[take] = '\0';
      char* semicolon = strchr(line, ';');
      if (semicolon != nullptr)
        *semicolon = '\0';
      uint64_t size = 0;
      uint32_t digits = 0;
      const char* c = line;
      for (; *c != '\0'; c++)
      {
        int v = (*c >= '0' && *c <= '9') ? *c - '0' : (*c >= 'a' && *c <= 'f') ? *c - 'a' + 10
                                                    : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10 : -1;
        if (v < 0)
          break;
        size = size * 16 + (uint64_t)v;
        digits++;
      }
      while (*c == ' ' || *c == '\t')
        c++;
      // The digits are counted as well because a long run wraps the 64-bit sum: 10000000000000005
      // would come out as 5.
      if (digits == 0 || digits > 8 || *c != '\0' || size > INT32_MAX)
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: invalid chunk size line");
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
        break;
      }
      Buffer_ForwardRead(chunk, lineLength + 2);
      // A chunk of size 0 ends the body. Lines that may follow it are not read, which does no harm
      // as the connection is not used for another request.
      if (size == 0)
      {
        _SimpleHTTPClient_EndOfBody(request);
        break;
      }
      request->chunkSize = (uint32_t)size;
      request->chunkDone = 0;
      request->chunkState = 1;
    }
    else if (request->chunkState == 1)
    {
      // Takes what is here of the chunk: of 10 bytes with 6 in the buffer, 6 are delivered now and
      // chunkDone makes the next round ask for the other 4.
      uint32_t n = request->chunkSize - request->chunkDone;
      if (n > chunk->unread)
        n = chunk->unread;
      if (n == 0)
        break;
      // Kept because the next line moves readPtr past the data that is about to be delivered.
      const uint8_t* from = chunk->readPtr;
      Buffer_ForwardRead(chunk, n);
      if (!_SimpleHTTPClient_Deliver(request, from, n))
        break;
      request->chunkDone += n;
      if (request->chunkDone == request->chunkSize)
        request->chunkState = 2;
    }
    else
    {
      // The two bytes can arrive in separate reads, so nothing is judged until both are here.
      if (chunk->unread < 2)
        break;
      if (chunk->readPtr[0] != '\r' || chunk->readPtr[1] != '\n')
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: chunk not followed by a line end");
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
        break;
      }
      Buffer_ForwardRead(chunk, 2);
      request->chunkState = 0;
    }
  }
  if (request->chunkMade)
    _SimpleHTTPClient_Compact(chunk);
}

// The last step of a successful request. Only a download has work to do here: compare the MD5 if
// one is expected, then give the file its real name.
static void _SimpleHTTPClient_Integrity(SimpleHTTPClient* request)
{
  static const uint8_t s_None[16] = {0};
  if (request->localPath != nullptr)
  {
    // Sixteen zero bytes mean that no sum is expected, and the comparison is skipped.
    if (memcmp(request->expectedMD5, s_None, sizeof(s_None)) != 0)
    {
      uint8_t digest[16];
      // The file was closed at the end of the body, so the hash covers all the data and not just
      // the part already flushed.
      int32_t rc = File_Hash(nullptr, request->tempPath, digest);
      if (rc != 0)
      {
        VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to validate file integrity for %s", request->localPath);
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
        return;
      }
      if (memcmp(digest, request->expectedMD5, sizeof(digest)) != 0)
      {
        VLOG_DBG(s_Tag, "SimpleHTTPClient: File integrity mismatch for %s", request->localPath);
        _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
        return;
      }
      VLOG_DBG(s_Tag, "SimpleHTTPClient: Successfully validated file integrity for %s", request->localPath);
    }
    // Comes last, so a file that failed its check never gets the real name. After a failure the
    // error state removes the temporary file.
    int32_t rc = File_Rename(request->tempPath, request->localPath);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "File_Rename: %i", rc);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
      return;
    }
  }
  request->state = SIMPLEHTTPCLIENT_STATE_DONE;
}

// Answers a 401 by sending the request again over a new connection, this time with an
// Authorization header. Only SimpleHTTPClient_GET stores credentials, so the method is fixed to
// GET.
static void _SimpleHTTPClient_AuthRetry(SimpleHTTPClient* request)
{
  const char* query = _S(request->url.query);
  // The same text goes into the Digest hash and into the new request line; the server compares the
  // two, so they must not differ.
  std::string uri = std::string("/") + _S(request->url.path) + (query[0] != '\0' ? "?" : "") + query;
  const char* challenge = SimpleHTTPClient_GetHeader(request, "www-authenticate");
  char header[s_AuthHeaderSize];
  int32_t rc;
  // The automatic kind takes Digest when the challenge names it and otherwise falls to Basic.
  bool digest = request->authKind == SIMPLEHTTPCLIENT_AUTH_DIGEST ||
                (request->authKind == SIMPLEHTTPCLIENT_AUTH_AUTO && challenge != nullptr &&
                 (strstr(challenge, "Digest") != nullptr || strstr(challenge, "digest") != nullptr));
  if (digest && challenge != nullptr)
    rc = SimpleHTTPAuth_BuildDigest(request->username, request->password, "GET", uri.c_str(), challenge, 1, header,
                                    sizeof(header));
  else if (request->authKind == SIMPLEHTTPCLIENT_AUTH_DIGEST)
    rc = -5; // asked for Digest only: never fall back to sending the password in Basic form
  else
    rc = SimpleHTTPAuth_BuildBasic(request->username, request->password, header, sizeof(header));
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to build auth header (%i)", rc);
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
    return;
  }
  // The header had to be built before this point: challenge points into request->head, which is
  // freed below.
  _SimpleHTTPClient_DisposeTransport(request);
  if (SimpleHTTPClient_SetupTransport(request) != 0)
  {
    memset(header, 0, sizeof(header));
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_CONNECT);
    return;
  }
  // The first request may hold an Authorization header, so its bytes are cleared and not merely
  // marked unused.
  memset(request->request.data, 0, request->request.capacity);
  Buffer_Reset(&request->request);
  Buffer_Reset(&request->response);
  if (request->chunkMade)
    Buffer_Free(&request->chunk);
  // From here all traces of the first answer go, or the second head would be added to old headers
  // and the second body to old bytes.
  request->chunkMade = 0;
  request->chunkState = 0;
  request->chunkSize = 0;
  request->chunkDone = 0;
  memset(request->headers, 0, sizeof(request->headers));
  request->headerCount = 0;
  request->version = nullptr;
  request->reason = nullptr;
  WAllocator_Free(request->head);
  request->head = nullptr;
  request->transferred = 0;
  request->headBytes = 0;
  request->contentLength = 0;
  request->requestLength = 0;
  request->requestSent = 0;
  request->chunked = 0;
  // Lets _SimpleHTTPClient_EndOfBody treat a second 401 as final.
  request->retried = 1;
  rc = Buffer_Addsprintf(&request->request, "GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n", uri.c_str(),
                         request->url.host, header);
  memset(header, 0, sizeof(header));
  if (rc < 0)
  {
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_MEMORY);
    return;
  }
  // Goes through connecting and sending again. startMS is left alone, so the overall deadline
  // covers both attempts together.
  request->state = SIMPLEHTTPCLIENT_STATE_READY;
}

// A gap between two passes of a request's task longer than this means the worker was held.
static const uint64_t s_HeldPassMS = 250;

// The function the worker calls for each request. It checks the time limits and then does one
// step, so that a long transfer shares the worker with other tasks.
void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t nowMS)
{
  SimpleHTTPClient* request = task != nullptr ? (SimpleHTTPClient*)task->context : nullptr;
  // The pointers must agree both ways; a task that no longer belongs to its request is deleted
  // without touching the request.
  if (request == nullptr || task->ownerContext != task->context || request->task != task)
  {
    VLOG_ERR(s_Tag, "SimpleHTTPClient_TaskFunc: Invalid StateMachineTask context!");
    if (task != nullptr)
      StateMachineWorker_DeleteTask(task);
    return;
  }
  // A worker held by another task (a synced write on a slow disk) is no silence of the server: after
  // such a gap the request first reads what arrived meanwhile, and is judged on the next pass.
  bool held = request->lastPassMS != 0 && nowMS > request->lastPassMS + s_HeldPassMS;
  // Its 0 before the first pass means there is no gap to measure yet.
  request->lastPassMS = nowMS;
  // The two final states are left out: a time-out there would replace the real error, and after
  // the callback it would start a second one.
  if (!held && request->state != SIMPLEHTTPCLIENT_STATE_ERROR && request->state != SIMPLEHTTPCLIENT_STATE_DISPOSE)
  {
    // Silence is limited by timeoutMS, counted from the last bytes moved: with a limit of 10000
    // and activity at 50000 the request fails from 60000 on. Failing here sets the error state,
    // which the switch below handles in the same pass.
    if (nowMS >= request->lastActivityMS + request->timeoutMS)
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_TIMEOUT);
    else if (nowMS >= request->startMS + request->deadlineMS)
    {
      // Activity alone never ends a request: a server trickling bytes would hold it for ever.
      VLOG_ERR(s_Tag, "SimpleHTTPClient: request not done within its deadline of %llu ms",
               (unsigned long long)request->deadlineMS);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_TIMEOUT);
    }
  }

  switch (request->state)
  {
  case SIMPLEHTTPCLIENT_STATE_CREATED:
    request->state = SIMPLEHTTPCLIENT_STATE_READY;
    break;
  case SIMPLEHTTPCLIENT_STATE_READY:
    request->headBytes = (int32_t)request->request.unread;
    request->state = SIMPLEHTTPCLIENT_STATE_CONNECTING;
    break;
  case SIMPLEHTTPCLIENT_STATE_CONNECTING:
  {
    int32_t rc = request->transport.Connect(request->transport.context);
    // 0 means connected and 2 still under way, to be asked again on the next pass; anything else
    // is a failure.
    if (rc == 0)
      request->state = SIMPLEHTTPCLIENT_STATE_CONNECTED;
    else if (rc != 2)
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_CONNECT);
    break;
  }
  case SIMPLEHTTPCLIENT_STATE_CONNECTED:
    request->state = SIMPLEHTTPCLIENT_STATE_SENDING;
    break;
  case SIMPLEHTTPCLIENT_STATE_SENDING:
    _SimpleHTTPClient_Send(request, nowMS);
    break;
  case SIMPLEHTTPCLIENT_STATE_HEAD:
    _SimpleHTTPClient_ReadHead(request, nowMS);
    break;
  case SIMPLEHTTPCLIENT_STATE_PARSE:
    _SimpleHTTPClient_ParseHead(request);
    break;
  case SIMPLEHTTPCLIENT_STATE_OPEN_FILE:
  {
    // Done only after the head has passed its checks, so a download refused for its size creates
    // no file.
    int32_t rc = _SimpleHTTPClient_CreateTemp(request);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "SimpleHTTPClient: Failed to open file (%i): %s", rc, request->tempPath);
      _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_SAVE);
    }
    else
      request->state = request->chunked ? SIMPLEHTTPCLIENT_STATE_CHUNKED : SIMPLEHTTPCLIENT_STATE_BODY;
    break;
  }
  case SIMPLEHTTPCLIENT_STATE_BODY:
    _SimpleHTTPClient_Body(request, nowMS);
    break;
  case SIMPLEHTTPCLIENT_STATE_CHUNKED:
    _SimpleHTTPClient_Chunked(request, nowMS);
    break;
  case SIMPLEHTTPCLIENT_STATE_INTEGRITY:
    _SimpleHTTPClient_Integrity(request);
    break;
  case SIMPLEHTTPCLIENT_STATE_DONE:
    // The request is still whole during the callback, so status, headers and body can be read. The
    // state is written afterwards, so the callback must not dispose of the request itself.
    _SimpleHTTPClient_Event(request, SIMPLEHTTPCLIENT_EVENT_DONE);
    request->state = SIMPLEHTTPCLIENT_STATE_DISPOSE;
    break;
  case SIMPLEHTTPCLIENT_STATE_ERROR:
    // Closed and removed before the event, so the owner finds no partial file when it hears of the
    // failure.
    if (request->file != nullptr)
      File_Close(request->file);
    request->file = nullptr;
    _SimpleHTTPClient_RemoveTemp(request);
    VLOG_ERR(s_Tag, "SimpleHTTPClient: Error occurred: %i (%s)", request->result,
             SimpleHTTPClient_ErrorText(request->result));
    _SimpleHTTPClient_Event(request, SIMPLEHTTPCLIENT_EVENT_ERROR);
    request->state = SIMPLEHTTPCLIENT_STATE_DISPOSE;
    break;
  case SIMPLEHTTPCLIENT_STATE_DISPOSE:
    // Frees the request; nothing after this may touch it.
    SimpleHTTPClient_Dispose(request);
    break;
  case SIMPLEHTTPCLIENT_STATE_AUTH_RETRY:
    _SimpleHTTPClient_AuthRetry(request);
    break;
  default:
    // A state value without a case ends the request as an error instead of leaving it idle until a
    // time limit.
    _SimpleHTTPClient_Fail(request, SIMPLEHTTPCLIENT_ERR_HEADER);
    break;
  }
}
