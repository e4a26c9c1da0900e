// The replay service: lets a remote viewer (an app reaching the controller through the cloud)
// browse the controller's time series and play one of them back. Its JSON session "STRING(Replay)",
// a child of the core session, lists the series with their metadata, keeps a viewer's placement
// hints ("insights") in the series' meta files and starts streaming sessions (ReplaySession.h),
// which its task "Replay" steps. The controller starts it third in its start list; its dispose ends
// every streaming session (releasing their series) and must run before the time-series registry's.
#pragma once

#include "Libs/LinkedList.h"

#include <cstdint>

struct json_t;
struct ComMessage;
struct ComValue;
struct ReplaySession;
struct StateMachineTask;
struct wComSession;

extern const char g_Replay_Tag[];         // "Replay"
extern const char g_Replay_SessionType[]; // "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff"
extern const char g_Replay_Channel[];     // "Replay", carried as a STRING

struct Replay
{
  wComSession* session;
  StateMachineTask* task;
  LinkedList sessions; // of ReplaySession, in the order they were made
};

extern Replay* g_Replay;

// 0; 1 the service already exists; -1 no memory. A missing core session or task is logged and the
// service runs without it (-2 and -3 are the logged codes).
int32_t Replay_Initialize(void);
// Ends every streaming session, closes the JSON session, deletes the task and frees the service.
void Replay_Dispose(void);
// The task: the first streaming session whose step reports it expired is removed and disposed,
// and the pass ends there.
void Replay_Work(StateMachineTask* task, uint64_t now);
// The JSON session's handler: "Discover", "List", "SetInsights", "ClearInsights", "NewSession".
// Serves only decrypted requests (-1 otherwise).
int32_t Replay_MessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
// A new streaming session at the end of the list, or null (logged).
ReplaySession* Replay_NewSession(const ComValue* remote);
// Appends the catalogue entry of one series to the array when the name is not empty and the
// series' header reads; 0 appended, 1 skipped.
int32_t Replay_CatalogEntry(const char* uuidText, const char* name, const char* description, json_t* items);
