// The alarm registry g_Alarms: owns every alarm definition (AlarmDefinition.h), loads the stored
// ones from "alarms/<id>.alarm" at start, evaluates them on the task "Alarms" and writes the changed
// ones back (tab-indented, at most every 5 s), answers the cloud's "STRING(ALARMS)" session and
// runs the dynamic definitions of the Alarm logic blocks. The controller starts it second (right
// after the time-series registry) and disposes of it near the end of its stop list.
#pragma once

#include "Libs/LinkedList.h"

#include <cstdint>

struct json_t;
struct ComMessage;
struct StateMachineTask;
struct wComSession;
struct AlarmDefinition;

extern const char g_Alarms_Tag[];         // "Alarms"
extern const char g_Alarms_SessionType[]; // "00000000-0000-0000-0000-000000000000"
extern const char g_Alarms_Channel[];     // "ALARMS", carried as a STRING
extern const char g_Alarms_Folder[];      // "alarms"

constexpr uint64_t Alarms_PassIntervalMS = 100;
constexpr uint64_t Alarms_SaveIntervalMS = 5000;
// The point manager loads a model's stored devices a second after the model registers: until then
// their points are missing, and a condition over them would read false and clear an acknowledged
// alarm that its file brought back. Conditions wait this long after the task's first round.
constexpr uint64_t Alarms_PointsGraceMS = 2000;
// An id names the file "alarms/<id>.alarm": it must stay one name inside the folder.
constexpr uint32_t Alarms_IDMax = 249;

struct Alarms
{
  wComSession* session; // "STRING(ALARMS)" under the core session; null when it could not be opened
  StateMachineTask* task;
  LinkedList definitions; // of AlarmDefinition, in load and creation order; owned
  uint8_t dirty;
  uint64_t nextSave; // monotonic ms
  uint64_t nextPass; // monotonic ms
  uint64_t conditionsFrom; // monotonic ms; 0 until the first round
};

extern Alarms* g_Alarms;

// Start and stop.
// 0; 1 exists already; -1 no memory. A missing session or task is logged and the registry runs
// without it.
int32_t Alarms_Initialize(void);
// Writes every dirty definition, frees them, deletes the task and closes the session.
void Alarms_Dispose(void);

// 1 when the id may name a file: 1 to Alarms_IDMax letters, digits, "-" and "_".
int32_t Alarms_IsSafeID(const char* id);
// First match in list order; null for a null id or no registry.
AlarmDefinition* Alarms_FindDefinition(const char* id);
// Reads the folder at start. 0; -1 the folder cannot be opened.
int32_t Alarms_LoadFromDisk(void);
// Writes every dirty definition; one that fails stays dirty (logged) and keeps the registry dirty.
// The number that failed.
int32_t Alarms_SaveDirtyDefinitions(void);
// "alarms/<id>.alarm" written from the definition's JSON form. 0; -1 no text; else the write's code.
int32_t Alarms_SaveDefinition(const AlarmDefinition* definition);
void Alarms_TaskFunc(StateMachineTask* task, uint64_t now);

// Operations of the Alarm logic block (its id is the block's UUID text). -1 without a registry.
// 0; -2 null JSON; -3 no "id" string; -4 the id exists; -5 not built; -6 the id cannot name a file
// (logged). A dynamic definition takes its stored file as the base that the JSON is merged over.
int32_t Alarms_CreateDefinition(json_t* json);
// Removes a dynamic definition; a pending change is written first, the file stays.
// 0; -2 null id; -3 not found; -4 not dynamic.
int32_t Alarms_RemoveDefinition(const char* id);
// 0; -2 null id; -3 not found.
int32_t Alarms_SetState(const char* id, uint8_t state);
// 0; -2 not found (or, for Sign, not alarming).
int32_t Alarms_Sign(const char* id);
int32_t Alarms_Unsign(const char* id);
int32_t Alarms_Block(const char* id);
int32_t Alarms_Unblock(const char* id);
int32_t Alarms_SetDelay(const char* id, uint32_t ms);
// Every out may be null.
int32_t Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter);
int32_t Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* remaining);

// The session's handler: "list", "read", "write", "delete", "sign", "unsign", "block", "unblock".
// Serves only decrypted requests (-1 otherwise); every method but "list" and "read" also needs
// the sender's right (VirtualManagerSession_SenderMay: D for "delete", W for the rest), else -1
// "Permission denied"; errors answer -1 with the message as data.
int32_t Alarms_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
