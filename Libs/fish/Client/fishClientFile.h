// fishClientFile: one transfer of the file-transfer client. A send asks the file-transfer server over
// the client's session for a transfer ("req"), gets the transfer's URL and two per-transfer keys back
// and uploads the file by HTTP PUT with the write key; a receive downloads a URL into a local path.
// The client's task steps each transfer; the message and HTTP callbacks only set its state, keys, URL
// and progress.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wString.h"

#include <cstdint>

struct fishClient;
struct SimpleHTTPClient;
struct fishClientFile_HTTPLink;

enum fishClientFile_State : int32_t
{
  fishClientFile_State_Init = 0,
  fishClientFile_State_NoLocalFile = 1,
  fishClientFile_State_Send = 2,
  fishClientFile_State_SendTimeout = 3,
  fishClientFile_State_SendRequested = 4,
  fishClientFile_State_SendAccepted = 5,
  fishClientFile_State_SendRejected = 6,
  fishClientFile_State_SendNotNeeded = 7,
  fishClientFile_State_Sending = 8,
  fishClientFile_State_Sent = 9,
  fishClientFile_State_Timeout = 10,
  fishClientFile_State_Failed = 11,
  fishClientFile_State_Restart = 12,
  fishClientFile_State_Error = 13,
  fishClientFile_State_Done = 14,
  fishClientFile_State_Receive = 15,
  fishClientFile_State_Receiving = 16,
  fishClientFile_State_Received = 17,
};
constexpr uint32_t fishClientFile_State_Count = 18;
extern const char* const fishClientFile_State_PRI[fishClientFile_State_Count];
// "UNKNOWN" outside the table.
const char* fishClientFile_State_ToString(int32_t state);

enum
{
  fishClientFile_Direction_Send = 0,
  fishClientFile_Direction_Receive = 1,
};

// 10 MiB: larger files are not sent.
constexpr int32_t fishClientFile_MaxSize = 10485760;
constexpr uint32_t fishClientFile_KeySize = 16;
// Without a holder a transfer is given up this long after its first run.
constexpr uint64_t fishClientFile_TimeoutMS = 10000;
constexpr uint64_t fishClientFile_RetryMS = 5000;
constexpr uint64_t fishClientFile_HTTPTimeoutMS = 10000;
constexpr uint64_t fishClientFile_RequestTimeoutMS = 4000;
constexpr int32_t fishClientFile_RequestTries = 4;

struct fishClientFile
{
  fishClient* owner;
  wString localPath;
  wString url;          // receive: the given URL; send: the one the server returned
  int32_t noLocalFile;  // 1 when made without a path
  int32_t direction;    // fishClientFile_Direction_*
  int32_t size;         // bytes of the local file when sending
  int32_t state;        // fishClientFile_State
  uint64_t deadline;    // monotonic ms; 0 until the first run
  uint64_t waitUntil;   // monotonic ms; 0 when not waiting
  uint8_t writeKey[fishClientFile_KeySize];
  uint8_t readKey[fishClientFile_KeySize];
  float progress;       // percent of the HTTP transfer
  LinkedList holders;   // of fishClientFile** (the holders' pointer variables)
  fishClientFile_HTTPLink* http; // the running upload or download, null when none
  uint8_t allocated;    // made by one of the Ptr forms
};

// What an upload or download calls back with: the transfer it was started for, or null once that
// transfer was disposed, so a late callback never reaches freed memory. The callback frees it.
struct fishClientFile_HTTPLink
{
  fishClientFile* transfer;
};

/* Construction. A null client means g_FishClient (created when missing). */
// A send transfer, queued; path null: no local file. 0; -1 not queued; -2 the file is over 10 MiB.
int32_t fishClientFile_Initialize(fishClientFile* transfer, fishClient* client, const char* path);
// 0; -1 no memory; -2 initialisation failed.
int32_t fishClientFile_InitializePtr(fishClient* client, const char* path, fishClientFile** out);
// A receive transfer, queued. 0; -1 not queued; -3 the path or URL is missing.
int32_t fishClientFile_InitializeReceive(fishClientFile* transfer, fishClient* client, const char* path,
                                         const char* url);
// 0; -1 no memory; -2 initialisation failed.
int32_t fishClientFile_InitializeReceivePtr(fishClient* client, const char* path, const char* url,
                                            fishClientFile** out);
// Clears every holder, drops its pending message and HTTP callbacks, dequeues it and releases its texts.
void fishClientFile_Dispose(fishClientFile* transfer);
// Disposes, frees a record made by a Ptr form, and clears the pointer.
void fishClientFile_DisposePtr(fishClientFile** transfer);

/* Direction. */
// 0 set to "Send"; 1 already sending; -2 no local file.
int32_t fishClientFile_Send(fishClientFile* transfer);
// 0 set to "Receive"; 1 already receiving; -1 a send transfer.
int32_t fishClientFile_Receive(fishClientFile* transfer);

/* Holders. */
// Sets *holder to the transfer; while any holder is attached the transfer never times out. 0.
int32_t fishClientFile_Attach(fishClientFile* transfer, fishClientFile** holder);
void fishClientFile_Detach(fishClientFile* transfer, fishClientFile** holder);

// "<URL>?key=<32 hex digits>": the write key for selector 1, else the read key (the share link). In a
// shared buffer, valid until the next call.
const char* fishClientFile_GetURL(fishClientFile* transfer, int32_t selector);

/* Working and callbacks. */
void fishClientFile_Work(fishClientFile* transfer, uint64_t now);
// The "req" reply handler (context: the transfer). 1 when a response was handled, else 0.
int32_t fishClientFile_req_callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                    uint64_t now);
// The HTTP callbacks (user data: the transfer's fishClientFile_HTTPLink).
void fishClientFile_UPLOAD_Callback(void* userData, int32_t event, SimpleHTTPClient* request);
void fishClientFile_DOWNLOAD_Callback(void* userData, int32_t event, SimpleHTTPClient* request);
