// The controller's only scheduler: a cooperative worker that every module does its work in. Each
// main-loop pass runs every prio entry and then one normal task, taking the normal tasks in turn,
// and sleeps a little; the sleep adapts so the normal list goes round at a target rate. A task that
// has to wait suspends itself (for a time, until a wall-clock time, or until resumed) instead of
// blocking. On request it measures each task's processor time and shows it on the console.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

#include <cstdint>
#include <ctime>

struct StateMachineTask;
typedef void (*StateMachineTask_Function)(StateMachineTask* task, uint64_t nowMS);

// Sleep-until value of a task that sleeps until it is resumed (or its wake-at time passes).
static const uint64_t STATEMACHINETASK_SLEEP_UNTIL_RESUMED = UINT64_MAX;

// Allocated, owned and freed by the worker.
struct StateMachineTask
{
  void* context;
  void* ownerContext; // the same pointer again: a task function checks with it that the task is its own
  uint8_t deleted;    // freed at the worker's next visit
  StateMachineTask_Function function;
  uint64_t sleepUntilMS; // monotonic; 0 runnable
  uint64_t wakeAtMS;     // wall clock; 0 none
  int32_t ticks;         // processor time since the last statistics screen
  wString name;          // "name" or "name/sub-name"; empty for prio entries
  uint32_t id;
  float share;         // percent of all tasks' processor time at the last screen
  float maximum;       // of the previous 60-screen window
  float windowMaximum; // of the running window
  float average;       // of the previous window
  float sum;           // of the running window
  uint32_t samples;    // in the running window
  // Called (with time 0) when the worker is disposed while the task is still listed and not deleted,
  // so that a task owning its context (a request under way at shutdown) can release it. Null: none.
  StateMachineTask_Function dispose;
};

struct StateMachineWorker
{
  LinkedList tasks;
  LinkedListNode* cursor; // the node to visit next; null: start again at the head
  LinkedList prios;

  uint8_t collectStats;
  uint8_t displayStats;
  uint32_t visitsThisSecond;
  uint32_t cyclesThisSecond;
  uint32_t cyclesPerSecond;
  uint32_t visitsPerSecond;
  uint32_t averageSum;
  uint32_t averageCount;
  uint32_t averageVisits; // 0 while there is none
  int32_t ticksThisSecond;
  uint64_t nextStatsSecond; // whole monotonic seconds
  wString screen;

  uint8_t disposed;
  uint32_t nextTaskId;

  uint8_t throttleEnabled; // exactly 1 means on
  int32_t throttleTarget;  // cycles per second
  uint64_t throttleIntervalMS;
  int32_t throttleTolerance; // cycles per second
  int32_t throttleStepUS;
  uint64_t throttleNextMeasureMS;
  int32_t throttleCycles;
  uint32_t sleepUS;

  // Pass figures for long runs, logged every reportIntervalMS (0: off; the environment variable
  // VORO_WORKER_REPORT_S sets it at initialisation): passes per second, the longest single pass
  // (its own work, not the sleep after it) with the task that pass visited and the processor time
  // it used (far less than its length: it waited, on the disk or for the processor), and the number
  // of tasks.
  uint64_t reportIntervalMS;
  uint64_t reportStartMS;
  uint32_t reportPasses;
  uint64_t reportLongestUS;
  uint64_t reportLongestProcessorUS;
  char reportLongestTask[48];
};

extern StateMachineWorker g_StateMachineWorker;

// What the worker needs of the outside world, for tests to replace: the sleep after each visit
// (usleep), the processor clock (clock) and the shell that clears the console (system). The clocks
// come from SystemTime.
typedef void (*StateMachineWorker_SleepFn)(uint32_t microseconds);
typedef clock_t (*StateMachineWorker_ProcessorClockFn)(void);
typedef int (*StateMachineWorker_ShellFn)(const char* command);
extern StateMachineWorker_SleepFn g_StateMachineWorker_Sleep;
extern StateMachineWorker_ProcessorClockFn g_StateMachineWorker_ProcessorClock;
extern StateMachineWorker_ShellFn g_StateMachineWorker_Shell;
void StateMachineWorker_RestoreSeams(void);

// 0, or the failure of creating the screen text (-1).
int32_t StateMachineWorker_Initialize(void);
// enabled 0 switches the throttle off and clears its fields; otherwise the sleep restarts at 100 µs.
void StateMachineWorker_SetThrottle(uint8_t enabled, int32_t target, int32_t tolerance, int32_t stepUS,
                                    uint64_t intervalMS);

// Null when allocation or the list fails (nothing changed). A sub-name that is given and not empty
// is appended to the name after "/".
StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_Function function, const char* name,
                                                const char* subName);
StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_Function function);

// ms 0 sleeps until resumed; the wake-at time stays as it was. Prio entries never sleep.
void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms);
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallClockMS);
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// The record stays valid until the worker next reaches it; the caller must not touch it afterwards.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);

// One pass; nowMS null reads the monotonic clock. Returns the monotonic time of the pass, 0 once
// the worker is disposed.
uint64_t StateMachineWorker_Work(const uint64_t* nowMS = nullptr);

void StateMachineWorker_EnableStats(void);
void StateMachineWorker_DisableStats(void);
void StateMachineWorker_ToggleStats(void);

// Frees every task and prio entry, deleted or not, after calling the dispose function of those not
// deleted; afterwards a pass does nothing.
void StateMachineWorker_Dispose(void);
