// The schedule manager: the open schedules, their task, the folder and the session's life. The
// request handler lives in wSchedulesV2Session.cpp and applying a write request in
// wSchedulesV2Write.cpp.
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "VoroCore/VoroCore.h"

#include <cstring>

// The core session belongs to the core, which a module's test or a tool need not link; weakly bound,
// the spawn is missing there and the manager cannot open its session.
decltype(VoroCore_SpawnSession) VoroCore_SpawnSession __attribute__((weak));

const char g_wSchedulesV2_Tag[] = "wSchedulesV2";
const char g_wSchedulesV2_SessionType[] = "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1";
static const char* const s_Tag = g_wSchedulesV2_Tag;
static const char s_SessionName[] = "STRING(wSchedulesV2)";

wSchedulesV2* g_wSchedulesV2 = nullptr;

/* ------------------------------------------------------------ life */

int32_t wSchedulesV2_InitializeGlobal(void)
{
  // A second call while the global exists reports 1 and changes nothing, so a caller can tell
  // "already there" from a fresh 0.
  if (g_wSchedulesV2 != nullptr)
    return 1;
  return wSchedulesV2_Initialize(&g_wSchedulesV2);
}

// Builds in the order list, task, folder, session, because each later failure has to undo what
// came before. The caller's pointer is written only once everything has succeeded, so after a
// negative result it keeps its earlier value.
int32_t wSchedulesV2_Initialize(wSchedulesV2** out)
{
  wSchedulesV2* manager = (wSchedulesV2*)WAllocator_Calloc(sizeof(wSchedulesV2));
  if (manager == nullptr)
    return -1;
  LinkedList_Initialize(&manager->schedules);
  manager->task = StateMachineWorker_CreateTask(manager, wSchedulesV2_Work, s_Tag, "");
  if (manager->task == nullptr)
  {
    LinkedList_Dispose(&manager->schedules);
    WAllocator_Free(manager);
    return -2;
  }
  int32_t result = 0;
  if (Folder_Create(g_wScheduleV2_Folder) < 0)
  {
    VLOG_ERR(s_Tag, "wSchedulesV2_Initialize: Folder_Create(%s) failed", g_wScheduleV2_Folder);
    result = -3;
  }
  else
  {
    ComValue name;
    ComValue_Clear(&name);
    // rc starts as a reason code for the log: -1 when the session name does not parse, -2 when it
    // parses but the weak spawn function is absent. Only a present function replaces -2 with its
    // own result, so a logged -2 can also come from there.
    int32_t rc = ComValue_Parse(s_SessionName, &name) < 0 ? -1 : -2;
    if (rc == -2 && VoroCore_SpawnSession != nullptr)
      rc = VoroCore_SpawnSession(&name, g_wSchedulesV2_SessionType, &manager->session);
    if (rc != 0 || manager->session == nullptr)
    {
      VLOG_ERR(s_Tag, "wSchedulesV2_Initialize: VoroCore_SpawnSession failed: %i", rc);
      result = -4;
    }
  }
  if (result != 0)
  {
    // The task goes first because its context is this manager, which is freed two steps later.
    StateMachineWorker_DeleteTask(manager->task);
    LinkedList_Dispose(&manager->schedules);
    WAllocator_Free(manager);
    return result;
  }
  // wSchedulesV2_JSON_Received casts its owner argument back to wSchedulesV2, so the manager is
  // what has to be stored here, together with the callback.
  manager->session->owner = manager;
  manager->session->jsonCallback = wSchedulesV2_JSON_Received;
  *out = manager;
  return 0;
}

// Teardown runs from the outside in: first the session, so that no request comes in, then the
// task, then the schedules both of them work on, and last the manager itself.
void wSchedulesV2_Dispose(wSchedulesV2* manager)
{
  if (manager == nullptr)
    return;
  wComSession* session = manager->session;
  if (session != nullptr)
  {
    // Both fields are cleared before the unspawn and even when the session has no parent, so a
    // session that lives on holds no pointer to the freed manager.
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    if (session->parent != nullptr)
      wComSession_Unspawn(session->parent, session);
  }
  // wSchedulesV2_Work walks the same list, so the task must be gone before the loop below starts
  // to empty it.
  if (manager->task != nullptr)
    StateMachineWorker_DeleteTask(manager->task);
  while (manager->schedules.count > 0)
  {
    wScheduleV2* schedule = (wScheduleV2*)LinkedList_RemoveFirst(&manager->schedules);
    // A save that failed in the last pass is still owed: at the stop it is the last chance.
    if (schedule->dirty)
      wScheduleV2_Save(schedule);
    wScheduleV2_Dispose(schedule);
  }
  LinkedList_Dispose(&manager->schedules);
  WAllocator_Free(manager);
}

void wSchedulesV2_DisposeGlobal(void)
{
  wSchedulesV2* manager = g_wSchedulesV2;
  // The global is cleared before the teardown starts, so code that looks it up meanwhile finds
  // null instead of a half-disposed manager. A second call passes null and does nothing.
  g_wSchedulesV2 = nullptr;
  wSchedulesV2_Dispose(manager);
}

/* ------------------------------------------------------------ schedules */

int32_t wSchedulesV2_GetSchedule(wSchedulesV2* manager, const char* uuidText, wScheduleV2** out)
{
  // Null arguments give the same 1 as an unknown uuid, so wSchedulesV2_OpenOrCreate with a null
  // uuid goes on to wScheduleV2_Initialize.
  if (manager == nullptr || uuidText == nullptr)
    return 1;
  for (LinkedListNode* node = manager->schedules.first; node != nullptr; node = node->next)
  {
    wScheduleV2* schedule = (wScheduleV2*)node->value;
    // The texts are compared byte by byte: a uuid written in upper case does not find a schedule
    // whose text is in lower case.
    if (strcmp(schedule->id.text, uuidText) == 0)
    {
      if (out != nullptr)
        *out = schedule;
      return 0;
    }
  }
  return 1;
}

int32_t wSchedulesV2_OpenOrCreate(wSchedulesV2* manager, const char* uuidText, const char* name,
                                  const char outputNames[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1],
                                  wScheduleV2** out)
{
  if (manager == nullptr)
    return -1;
  wScheduleV2* schedule = nullptr;
  // When the schedule is already open, the given name and output names are ignored and the open
  // one is returned as it stands.
  if (wSchedulesV2_GetSchedule(manager, uuidText, &schedule) == 0)
  {
    if (out != nullptr)
      *out = schedule;
    return 1;
  }
  int32_t rc = wScheduleV2_Initialize(manager, uuidText, name, outputNames, &schedule);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wSchedulesV2_OpenOrCreate: wScheduleV2_Initialize failed: %i", rc);
    return -1;
  }
  // The list owns the schedule only once this succeeds; until then it must be disposed here.
  if (LinkedList_AddLast(&manager->schedules, schedule) != 0)
  {
    wScheduleV2_Dispose(schedule);
    return -1;
  }
  if (out != nullptr)
    *out = schedule;
  return 0;
}

int32_t wSchedulesV2_RemoveSchedule(wSchedulesV2* manager, wScheduleV2* schedule)
{
  if (manager == nullptr || schedule == nullptr)
    return -1;
  // Each holder counts once: with two holds and one release the count is 1 and removal is still
  // refused.
  if (schedule->readers > 0)
  {
    VLOG_WRN(s_Tag, "wSchedulesV2_RemoveSchedule(%s): still read by %u", schedule->id.text,
             (unsigned)schedule->readers);
    return -1;
  }
  // Unlinking comes before disposal, so that neither the task nor a lookup can reach a freed
  // schedule through the list.
  LinkedList_Remove(&manager->schedules, schedule);
  wScheduleV2_Dispose(schedule);
  return 0;
}

void wSchedulesV2_Hold(wScheduleV2* schedule)
{
  if (schedule != nullptr)
    schedule->readers++;
}

void wSchedulesV2_Release(wScheduleV2* schedule)
{
  // A release without a matching hold is ignored, which keeps the count from passing below zero
  // and blocking removal.
  if (schedule != nullptr && schedule->readers > 0)
    schedule->readers--;
}

void wSchedulesV2_Work(StateMachineTask* task, uint64_t nowMS)
{
  wSchedulesV2* manager = task != nullptr ? (wSchedulesV2*)task->context : nullptr;
  if (manager == nullptr)
    return;
  // The next node is read after the schedule's work returns, so that work must not remove its own
  // schedule from the list.
  for (LinkedListNode* node = manager->schedules.first; node != nullptr; node = node->next)
    wScheduleV2_Work((wScheduleV2*)node->value, nowMS);
}
