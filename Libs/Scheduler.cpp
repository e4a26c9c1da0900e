#include "Libs/Scheduler.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

static const char s_Tag[] = "Scheduler";

Scheduler* g_Scheduler = nullptr;

// The job whose callback is running, and whether that callback removed it: the job is then unlinked
// after the callback returns instead of being freed under the scheduler's feet.
static SchedulerJob* s_Visiting = nullptr;
static uint8_t s_VisitingRemoved = 0;

static const uint64_t s_Frames[] = {
  1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull,
};

uint64_t Scheduler_Align(uint64_t nowMS, uint64_t intervalMS)
{
  if (intervalMS == 0 || intervalMS >= (1ull << 32))
    return 0;
  uint64_t frame = 0;
  for (uint64_t f : s_Frames)
    if (f >= intervalMS)
    {
      frame = f;
      break;
    }
  if (frame == 0)
    return 0;
  uint64_t offset = nowMS % frame;
  uint64_t step = (offset / intervalMS + 1) * intervalMS;
  if (step > frame || step > UINT32_MAX)
    step = frame;
  return nowMS - offset + step;
}

int32_t Scheduler_Initialize(void)
{
  if (g_Scheduler != nullptr)
    return 1;
  Scheduler* scheduler = (Scheduler*)WAllocator_Calloc(sizeof(Scheduler));
  if (scheduler == nullptr)
    return -1;
  LinkedList_Initialize(&scheduler->jobs);
  scheduler->task = StateMachineWorker_CreateTask(scheduler, Scheduler_Work, "Scheduler", nullptr);
  if (scheduler->task == nullptr)
  {
    WAllocator_Free(scheduler);
    return -2;
  }
  g_Scheduler = scheduler;
  return 0;
}

SchedulerJob* Scheduler_New(void* key, SchedulerJob_Callback callback, uint64_t intervalMS, uint8_t flags)
{
  if (g_Scheduler == nullptr || callback == nullptr)
  {
    VLOG_ERR(s_Tag, "Scheduler_New: no scheduler or no callback");
    return nullptr;
  }
  // An interval of 0 has no boundaries to keep to.
  if (intervalMS == 0)
    flags &= (uint8_t)~SCHEDULER_FLAG_ALIGNED;
  SchedulerJob* job = (SchedulerJob*)WAllocator_Calloc(sizeof(SchedulerJob));
  if (job == nullptr)
    return nullptr;
  job->key = key;
  job->callback = callback;
  job->intervalMS = intervalMS;
  job->flags = flags;
  uint64_t now = (flags & SCHEDULER_FLAG_WALLCLOCK) ? SystemTimeMS() : SystemMonotonicMS();
  job->nextDueMS = (flags & SCHEDULER_FLAG_ALIGNED) ? Scheduler_Align(now, intervalMS) : now + intervalMS;
  if (LinkedList_AddLast(&g_Scheduler->jobs, job) != 0)
  {
    WAllocator_Free(job);
    return nullptr;
  }
  return job;
}

static SchedulerJob* _Scheduler_Find(void* key)
{
  if (g_Scheduler == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_Scheduler->jobs.first; node != nullptr; node = node->next)
  {
    SchedulerJob* job = (SchedulerJob*)node->value;
    if (job->key != key || (job == s_Visiting && s_VisitingRemoved))
      continue;
    return job;
  }
  return nullptr;
}

SchedulerJob* Scheduler_Get(void* key)
{
  return _Scheduler_Find(key);
}

int32_t Scheduler_Remove(void* key)
{
  SchedulerJob* job = _Scheduler_Find(key);
  if (job == nullptr)
    return 1;
  if (job == s_Visiting)
  {
    s_VisitingRemoved = 1;
    return 0;
  }
  LinkedList_Remove(&g_Scheduler->jobs, job);
  WAllocator_Free(job);
  return 0;
}

void Scheduler_Work(StateMachineTask* task, uint64_t nowMS)
{
  Scheduler* scheduler = g_Scheduler;
  if (task == nullptr || scheduler == nullptr || task->ownerContext != scheduler)
  {
    VLOG_ERR(s_Tag, "Scheduler_Work: Invalid StateMachineTask context!");
    return;
  }
  uint64_t wall = SystemTimeMS();
  for (LinkedListNode* node = scheduler->jobs.first; node != nullptr;)
  {
    SchedulerJob* job = (SchedulerJob*)node->value;
    uint64_t now = (job->flags & SCHEDULER_FLAG_WALLCLOCK) ? wall : nowMS;
    if (now < job->nextDueMS)
    {
      node = node->next;
      continue;
    }
    if (job->flags & SCHEDULER_FLAG_REPEAT)
      // Added to the due time, not to now: a job that fell behind catches up on the next visits.
      job->nextDueMS = (job->flags & SCHEDULER_FLAG_ALIGNED) ? Scheduler_Align(now, job->intervalMS)
                                                              : job->nextDueMS + job->intervalMS;
    else
      job->nextDueMS = 0;

    s_Visiting = job;
    s_VisitingRemoved = 0;
    job->callback(job->key, nowMS, wall, job->nextDueMS);
    s_Visiting = nullptr;
    if (g_Scheduler != scheduler)
      return; // the callback disposed the scheduler
    if (s_VisitingRemoved || job->nextDueMS == 0)
    {
      s_VisitingRemoved = 0;
      LinkedList_Remove(&scheduler->jobs, job);
      WAllocator_Free(job);
      return;
    }
    // Read after the call: the callback may have added jobs behind this one or removed others.
    node = node->next;
  }
}

void Scheduler_Dispose(void)
{
  Scheduler* scheduler = g_Scheduler;
  if (scheduler == nullptr)
    return;
  // After the worker's own dispose the task record is gone already.
  if (!g_StateMachineWorker.disposed)
    StateMachineWorker_DeleteTask(scheduler->task);
  while (scheduler->jobs.count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(&scheduler->jobs));
  LinkedList_Dispose(&scheduler->jobs);
  WAllocator_Free(scheduler);
  g_Scheduler = nullptr;
  s_Visiting = nullptr;
  s_VisitingRemoved = 0;
}
