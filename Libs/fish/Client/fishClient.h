// fishClient: moves files between the controller and the maker's file-transfer service. The bundle
// service is its user: it uploads a bundle and hands out the share link, and downloads an uploaded
// bundle for installation. The client is a lazily created singleton (g_FishClient) with its own
// network on the cloud client and an encrypted session to the file-transfer server; its task works
// every queued transfer (fishClientFile) on each run.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"

#include <cstdint>

struct StateMachineTask;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHooks;
struct EventHook;
struct fishClientFile;
struct json_t;

// Transfers queued at once; the next one is refused.
constexpr int32_t fishClient_QueueLimit = 1001;

// The file-transfer service: its identities, UUID texts (the server's device id, remote of the
// session, and the network the client's device lies on), which belong to the cloud side and change
// only with it; and how uploads reach the host of the transfer URL it returns. The upload carries the
// transfer's write key in its query, so it goes over TLS; the URL's own scheme and port are not used.
struct fishClient_Settings
{
  char serverID[37];
  char networkID[37];
  char uploadScheme[8]; // "https"
  uint16_t uploadPort;  // 0: the scheme's own (443)
};
extern fishClient_Settings g_fishClient_Settings;
constexpr const char* fishClient_DefaultServerID = "5c1a0d00-0c10-4d0e-8a5e-00000000f150";
constexpr const char* fishClient_DefaultNetworkID = "5c1a0d00-0c10-4d0e-8a5e-00000000f15e";
constexpr const char* fishClient_DefaultUploadScheme = "https";
// Puts all of them back to the defaults above.
void fishClient_Settings_Reset(void);

struct fishClient
{
  ComValue networkID;              // the file-transfer network id
  StateMachineTask* task;          // "fishClient"
  CloudClientNetwork* network;     // null until started
  CloudClientSession* session;     // null until opened
  EventHook* sessionHook;          // on the session's events
  LinkedList queue;                // of fishClientFile, not owned
};

extern fishClient* g_FishClient;

/* Life. Every operation below but fishClient_Work, fishClient_Dispose and the callbacks first creates
   the client when it does not exist yet. */
// 0 (also when it exists already); -1 no memory.
int32_t fishClient_Initialize(void);
// 0 network and session opened; 1 the network exists already; -1 either failed.
int32_t fishClient_Start(void);
void fishClient_Stop(void);
// The transfers stay their owners'; they are cut loose from the client (no callback reaches them).
void fishClient_Dispose(void);

/* Transfers. A holder is the caller's pointer variable: opening sets it to the transfer, closing clears
   it, and a disposed transfer clears every holder still attached. */
// Finds the queued transfer for the path or creates a send transfer. 0; -1 it cannot be created.
int32_t fishClient_OpenFile(const char* path, fishClientFile** holder);
// Finds the transfer for the path or creates a receive transfer. 0; -1 it cannot be created; -2 the
// path or URL is missing.
int32_t fishClient_OpenFileForReceive(const char* path, const char* url, fishClientFile** holder);
// The transfer stays queued.
void fishClient_CloseFile(fishClientFile** holder);
// 0 and the first queued transfer with that path; 1 none.
int32_t fishClient_GetFile(const char* path, fishClientFile** out);
// 0 queued (also when it was already); -2 the queue is full.
int32_t fishClient_QueueFile(fishClientFile* transfer);
void fishClient_DequeueFile(fishClientFile* transfer);

/* Working and the session's callbacks (context: the client). */
// Works every queued transfer and disposes those that timed out.
void fishClient_Work(StateMachineTask* task, uint64_t now);
// Prints the message; 0.
int32_t fishClient_MessageReceived(void* context, ComMessage* message, uint64_t now);
// Logs the request; 0, nothing is answered.
int32_t fishClient_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply,
                                       uint64_t now);
// Logs the event; 0.
int32_t fishClient_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* argument);
