// wSchedulesV2: the one manager of the open calendar schedules. Logic blocks open schedules by uuid
// through it and the cloud lists, reads, creates, changes and deletes them, and lists their items'
// occurrences, through its session "STRING(wSchedulesV2)" (wSchedulesV2Session.cpp). Its task
// "wSchedulesV2" runs every open schedule's evaluation. Only open schedules are known: nothing scans
// the folder "Schedules".
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

#include <cstdint>

struct ComMessage;
struct StateMachineTask;
struct json_t;
struct wComSession;

extern const char g_wSchedulesV2_Tag[];         // "wSchedulesV2"
extern const char g_wSchedulesV2_SessionType[]; // "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1"

struct wSchedulesV2
{
  LinkedList schedules; // wScheduleV2, owned
  StateMachineTask* task;
  wComSession* session;
};

extern wSchedulesV2* g_wSchedulesV2;

// 1 when the manager exists, else wSchedulesV2_Initialize's result for the global.
int32_t wSchedulesV2_InitializeGlobal(void);
// 0; -1 no memory; -2 the task cannot be created; -3 the folder cannot be created; -4 the session
// cannot be opened (no core session).
int32_t wSchedulesV2_Initialize(wSchedulesV2** out);
// Closes the session, deletes the task, saves the schedules that still have unsaved changes and
// disposes every schedule.
void wSchedulesV2_Dispose(wSchedulesV2* manager);
void wSchedulesV2_DisposeGlobal(void);

// 0 and the open schedule with that uuid text; 1 when none.
int32_t wSchedulesV2_GetSchedule(wSchedulesV2* manager, const char* uuidText, wScheduleV2** out);
// 1 and the open schedule when one with that uuid text is open; else opens (loads or creates) it:
// 0 and the new schedule; -1 opening failed.
int32_t wSchedulesV2_OpenOrCreate(wSchedulesV2* manager, const char* uuidText, const char* name,
                                  const char outputNames[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1],
                                  wScheduleV2** out);
// Unlinks and disposes the schedule; its files stay. 0; -1 while a reader holds it (nothing done).
int32_t wSchedulesV2_RemoveSchedule(wSchedulesV2* manager, wScheduleV2* schedule);

// A logic block that keeps the schedule and reads it on every tick holds it from opening until its
// disposal and releases it before wSchedulesV2_RemoveSchedule.
void wSchedulesV2_Hold(wScheduleV2* schedule);
void wSchedulesV2_Release(wScheduleV2* schedule);

// The task function: every open schedule's evaluation in list order.
void wSchedulesV2_Work(StateMachineTask* task, uint64_t nowMS);

// A write request's settings and items, given as the request's text: 0; -3 the settings were
// refused ("version" not 2) or could not be saved; -1 the text is not a JSON object.
int32_t wSchedulesV2_ApplyWrite(wScheduleV2* schedule, const char* requestText);

// The session's request handler: discover, list, read, create, write, delete, item.events. Serves
// only decrypted requests whose method is a STRING; 0 with no reply otherwise and for other methods.
// "create", "write" and "delete" also need the sender's right C, W or D
// (VirtualManagerSession_SenderMay), else -1 "Permission denied".
int32_t wSchedulesV2_JSON_Received(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
