// SimpleHTTPClient: the controller's asynchronous HTTP/1.1 client for software updates, certificate
// downloads, file transfers and the web services of the automation blocks. Each request is a task of
// its own that steps through connect, send, head and body, calls its caller back once at the end and
// frees itself; "https" goes over TLSClient and is verified against the CA bundle.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/yuarel.h"

#include <cstdint>
#include <cstdio>

struct StateMachineTask;
struct SimpleHTTPClient;

inline constexpr uint32_t SIMPLEHTTPCLIENT_MAX_HEADERS = 32;
inline constexpr uint64_t SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS = 10000;
inline constexpr uint32_t SIMPLEHTTPCLIENT_BLOCK = 10240;
// A head that has not ended by then is refused: nothing we talk to sends one that large.
inline constexpr uint32_t SIMPLEHTTPCLIENT_MAX_HEAD = 16384;

enum
{
  SIMPLEHTTPCLIENT_EVENT_DONE = 0,
  SIMPLEHTTPCLIENT_EVENT_ERROR = 1,
  SIMPLEHTTPCLIENT_EVENT_PROGRESS = 2,
};

enum
{
  SIMPLEHTTPCLIENT_AUTH_NONE = 0,
  SIMPLEHTTPCLIENT_AUTH_BASIC = 1,
  SIMPLEHTTPCLIENT_AUTH_DIGEST = 2,
  SIMPLEHTTPCLIENT_AUTH_AUTO = 3, // Digest when the challenge names it, else Basic
};

// Client result codes; once a head was read the result is the HTTP status instead.
enum
{
  SIMPLEHTTPCLIENT_ERR_TIMEOUT = 1,
  SIMPLEHTTPCLIENT_ERR_CONNECT = 2,
  SIMPLEHTTPCLIENT_ERR_WRITE = 3,
  SIMPLEHTTPCLIENT_ERR_READ = 4,
  SIMPLEHTTPCLIENT_ERR_MEMORY = 5,
  SIMPLEHTTPCLIENT_ERR_CODE = 6,
  SIMPLEHTTPCLIENT_ERR_HEADER = 7,
  SIMPLEHTTPCLIENT_ERR_CONTENT_TYPE = 9,
  SIMPLEHTTPCLIENT_ERR_JSON = 10,
  SIMPLEHTTPCLIENT_ERR_SAVE = 11,
  SIMPLEHTTPCLIENT_ERR_NO_FILE = 12,
};

enum
{
  SIMPLEHTTPCLIENT_STATE_CREATED = 0,
  SIMPLEHTTPCLIENT_STATE_READY = 1,
  SIMPLEHTTPCLIENT_STATE_CONNECTING = 2,
  SIMPLEHTTPCLIENT_STATE_CONNECTED = 3,
  SIMPLEHTTPCLIENT_STATE_SENDING = 4,
  SIMPLEHTTPCLIENT_STATE_HEAD = 5,
  SIMPLEHTTPCLIENT_STATE_PARSE = 6,
  SIMPLEHTTPCLIENT_STATE_OPEN_FILE = 7,
  SIMPLEHTTPCLIENT_STATE_BODY = 8,
  SIMPLEHTTPCLIENT_STATE_CHUNKED = 9,
  SIMPLEHTTPCLIENT_STATE_INTEGRITY = 10,
  SIMPLEHTTPCLIENT_STATE_DONE = 11,
  SIMPLEHTTPCLIENT_STATE_ERROR = 12,
  SIMPLEHTTPCLIENT_STATE_DISPOSE = 13,
  SIMPLEHTTPCLIENT_STATE_AUTH_RETRY = 14,
};

typedef void (*SimpleHTTPClient_Callback)(void* userData, int32_t event, SimpleHTTPClient* request);

struct SimpleHTTPClient_Header
{
  char* name; // owned in a config; in a response both point into the head
  char* value;
};

struct SimpleHTTPClient_Config
{
  char url[1024];
  void* userData;
  SimpleHTTPClient_Callback callback;
  uint64_t timeoutMS; // of inactivity; 0 means 10000
  char localPath[1024];
  uint8_t expectedMD5[16]; // all zero: no check
  SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_MAX_HEADERS];
  int32_t authKind;
  char username[64];
  char password[64];
  // The whole request, however busy the server keeps it; 0 means g_SimpleHTTPClient_DeadlineMS (GET,
  // POST) or g_SimpleHTTPClient_FileDeadlineMS (DOWNLOAD, UPLOAD, PUT).
  uint64_t deadlineMS;
  // DOWNLOAD only: the largest body saved; 0 means g_SimpleHTTPClient_MaxDownloadBytes.
  uint32_t maxDownloadBytes;
  // Every other request: the largest body kept in memory; 0 means g_SimpleHTTPClient_MaxMemoryBody.
  // A caller sets what its answers need, so a peer cannot make it hold (and parse) megabytes.
  uint32_t maxBodyBytes;
};

// The byte transport under one request: a TCPClient or a TLSClient.
struct SimpleHTTPClient_Interface
{
  void* context;
  int32_t (*Connect)(void* context);                                 // 0 ready, 2 pending, 3 failed
  // count, 0 nothing now, SOCKET_READ_CLOSED (-2) the peer ended the stream cleanly, other < 0 failed
  int32_t (*Read)(void* context, void* buffer, uint32_t length);
  int32_t (*Write)(void* context, const void* data, uint32_t length); // as Read
  int32_t (*Disconnect)(void* context);
  void (*DisposePtr)(void** context);
};

struct SimpleHTTPClient
{
  yuarel url;
  char* urlText; // owned copy of the URL as given
  SimpleHTTPClient_Interface transport;
  int32_t sendsBody;
  SimpleHTTPClient_Callback callback;
  void* userData;
  uint64_t lastActivityMS;
  uint64_t lastPassMS; // monotonic ms of the task's previous pass, 0 before the first
  uint64_t timeoutMS;
  uint64_t startMS;    // monotonic ms when the request was made
  uint64_t deadlineMS; // from startMS, for the whole request
  uint32_t maxDownloadBytes;
  uint32_t maxBodyBytes;
  char* localPath; // owned, null when none
  char* tempPath;  // owned: downloads land here and are renamed only once complete and checked
  const char* version; // into head
  const char* reason;  // into head
  int32_t result;
  int32_t httpStatus;
  int32_t authKind;
  char* username; // owned
  char* password; // owned
  uint8_t retried;
  int32_t state;
  StateMachineTask* task;
  uint8_t expectedMD5[16];
  SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_MAX_HEADERS];
  uint32_t headerCount;
  char* head; // owned copy of the response head, which the header pointers point into
  int32_t headBytes;
  int32_t transferred;
  Buffer request;
  Buffer response;
  uint8_t chunked;
  int32_t chunkState; // 0 size line, 1 data, 2 line end
  uint32_t chunkSize;
  uint32_t chunkDone;
  Buffer chunk;
  uint8_t chunkMade;
  int32_t contentLength; // -1 while a body without a length runs to the end of the stream
  int32_t requestLength; // what the request itself sends as its body
  uint8_t requestSent;   // the head (and a POST body) has gone out
  FILE* file;
};

// Bodies kept in memory (everything but a download) are refused beyond this many bytes, so a server
// cannot make the controller allocate without bound. A setting; tests lower it.
extern uint32_t g_SimpleHTTPClient_MaxMemoryBody;
// Settings for the requests whose config leaves them 0. A server that keeps sending a byte now and
// then never trips the inactivity time-out, so every request also has an overall deadline: 300000 ms
// for GET and POST, 3600000 ms for the file transfers. A download is refused beyond 33554432 bytes
// (32 MiB), which keeps a server from filling the flash or the RAM disk.
extern uint64_t g_SimpleHTTPClient_DeadlineMS;
extern uint64_t g_SimpleHTTPClient_FileDeadlineMS;
extern uint32_t g_SimpleHTTPClient_MaxDownloadBytes;

struct SimpleHTTPClient_ErrorString
{
  int32_t code;
  const char* text;
};
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[73];
extern const int32_t SimpleHTTPClient_HTTPStatusCodes[62];

// Start operations: 0 started; -1 not started; -2 the request text cannot be built (-3 for POST: the
// body cannot be added). The config's headers are freed in every case.
int32_t SimpleHTTPClient_GET(SimpleHTTPClient_Config* config);
int32_t SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config);
int32_t SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length);
// A file that cannot be opened is reported through the callback (result 4), and the start gives 0.
int32_t SimpleHTTPClient_UPLOAD(SimpleHTTPClient_Config* config, const char* localPath, uint64_t timeoutMS,
                                SimpleHTTPClient_Callback callback, void* userData);
// As UPLOAD, and -2 for any failure to start.
int32_t SimpleHTTPClient_PUT(SimpleHTTPClient_Config* config, const char* localPath, uint64_t timeoutMS,
                             SimpleHTTPClient_Callback callback, void* userData);

// Ends every request under way that was started with this user data, at once: its callback is not
// called and its connection is closed. For an owner that goes away before its requests end. The
// number of requests ended.
int32_t SimpleHTTPClient_CancelByUserData(const void* userData);

// 0; -1 a copy failed; -2 all 32 slots are taken; -3 the name or value holds a line break or the name
// is empty (it would split the request).
int32_t SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);
void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config* config);

// The response header's value (name compared lower-case, cut to 63 characters), or null.
const char* SimpleHTTPClient_GetHeader(SimpleHTTPClient* request, const char* name);
int32_t SimpleHTTPClient_GetCode(SimpleHTTPClient* request);
const char* SimpleHTTPClient_GetErrorString(SimpleHTTPClient* request);
const char* SimpleHTTPClient_ErrorText(int32_t code);
int32_t SimpleHTTPClient_HTTPStatusValidateCode(int32_t code);

// Builds the transport for the URL's scheme; 0, or the client's InitializePtr failure (-3 for a
// scheme that is neither "http" nor "https").
int32_t SimpleHTTPClient_SetupTransport(SimpleHTTPClient* request);
// A request in state 0 with its task, or null (nothing left behind).
SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t sendsBody, SimpleHTTPClient_Config* config);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* request);
void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t nowMS);

// The URL with any user name and password, and the values of secret query parameters ("key",
// "token", "password", "secret", "sig" ...), replaced by "***", for log lines and the task name.
void SimpleHTTPClient_RedactURL(const char* url, char* out, size_t size);
