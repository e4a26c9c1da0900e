// The timer list: timed jobs served by one normal task ("Scheduler") of the task worker. A module
// registers a callback under a key of its own to run once after a delay or repeatedly, on the
// monotonic or the wall clock; a repeating job may keep to the boundaries of its interval within a
// second, minute, hour, day, week or 30 days (a 15-minute job at :00, :15, :30, :45).
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

#include <cstdint>

enum
{
  SCHEDULER_FLAG_WALLCLOCK = 0x01, // else the monotonic clock
  SCHEDULER_FLAG_REPEAT = 0x02,    // else one-shot
  SCHEDULER_FLAG_ALIGNED = 0x04,   // due at the interval's boundaries
};

// nextDueMS is the job's next due time on its own clock, 0 when the job is spent.
typedef void (*SchedulerJob_Callback)(void* key, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS);

// Allocated by Scheduler_New, owned and freed by the scheduler.
struct SchedulerJob
{
  void* key; // the owner's pointer: finds the job and is handed to the callback
  SchedulerJob_Callback callback;
  uint64_t intervalMS;
  uint64_t nextDueMS; // on the job's clock; 0 spent
  uint8_t flags;
};

struct Scheduler
{
  StateMachineTask* task;
  LinkedList jobs; // in registration order
};

extern Scheduler* g_Scheduler;

// 0; 1 when it exists already; -1 no memory; -2 its task cannot be created.
int32_t Scheduler_Initialize(void);
// Null when allocation fails or there is no scheduler. An aligned job with interval 0 is unaligned.
SchedulerJob* Scheduler_New(void* key, SchedulerJob_Callback callback, uint64_t intervalMS, uint8_t flags);
// 0 after removing the first job with this key, 1 when there is none.
int32_t Scheduler_Remove(void* key);
SchedulerJob* Scheduler_Get(void* key);
// The next multiple of the interval after now, counted from the start of the enclosing frame and
// never past its end; 0 for an interval of 0, above 30 days or of 2^32 ms or more.
uint64_t Scheduler_Align(uint64_t nowMS, uint64_t intervalMS);
void Scheduler_Work(StateMachineTask* task, uint64_t nowMS);
void Scheduler_Dispose(void);
