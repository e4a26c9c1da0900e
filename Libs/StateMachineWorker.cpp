/*
 * Schedules cooperative tasks from two linked lists kept in one global record,
 * g_StateMachineWorker. StateMachineWorker_Work drives it: it walks the prio list, visits the
 * normal task under the cursor, then feeds the report, the throttle, the sleep and the statistics,
 * in that order. Suspending, resuming and deleting only set fields of a task, and a later visit
 * acts on them, so a task function may use them on itself. Initialisation zeroes the record and
 * therefore comes before the first task is created. After a dispose, creating gives null until the
 * next initialisation. No lock is taken here, so the calls belong on one thread.
 */
#include "Libs/StateMachineWorker.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char s_Tag[] = "StateMachineWorker";

static const uint32_t s_StartSleepUS = 100;
static const uint32_t s_ScreenCapacity = 1024;
static const uint32_t s_AverageScreens = 11;
// Length of the window for a task's average and maximum. At most one screen is built per second,
// so sixty screens take a minute or longer.
static const uint32_t s_WindowScreens = 60;

StateMachineWorker g_StateMachineWorker;

// Adapts usleep, whose int result does not fit the void function type of the seam.
static void _StateMachineWorker_SleepReal(uint32_t microseconds)
{
  usleep(microseconds);
}

StateMachineWorker_SleepFn g_StateMachineWorker_Sleep = _StateMachineWorker_SleepReal;
StateMachineWorker_ProcessorClockFn g_StateMachineWorker_ProcessorClock = clock;
StateMachineWorker_ShellFn g_StateMachineWorker_Shell = system;

// Repeats the defaults of the three initialisers above, so a changed default has to be changed in
// both places.
void StateMachineWorker_RestoreSeams(void)
{
  g_StateMachineWorker_Sleep = _StateMachineWorker_SleepReal;
  g_StateMachineWorker_ProcessorClock = clock;
  g_StateMachineWorker_Shell = system;
}

// Does not unlink: the task must already be out of its list, or never have entered it.
static void _StateMachineWorker_FreeTask(StateMachineTask* task)
{
  wString_Dispose(&task->name);
  WAllocator_Free(task);
}

// Each task leaves the list before its dispose function runs, and its record is freed only after
// that call, so the function can still read the context and the name.
static void _StateMachineWorker_FreeAll(LinkedList* list)
{
  while (list->count > 0)
  {
    StateMachineTask* task = (StateMachineTask*)LinkedList_RemoveFirst(list);
    if (task == nullptr)
      continue;
    if (!task->deleted && task->dispose != nullptr)
      task->dispose(task, 0);
    _StateMachineWorker_FreeTask(task);
  }
  LinkedList_Dispose(list);
}

int32_t StateMachineWorker_Initialize(void)
{
  StateMachineWorker* w = &g_StateMachineWorker;
  // A second initialisation without a dispose must not leak the first one's records.
  if (w->screen.data != nullptr && !w->disposed)
    StateMachineWorker_Dispose();
  // Also clears the disposed flag, which lets creating and working go ahead again, and restarts
  // the task ids at 0.
  memset(w, 0, sizeof *w);
  LinkedList_Initialize(&w->tasks);
  LinkedList_Initialize(&w->prios);
  w->nextStatsSecond = (uint64_t)SystemMonotonic() + 1;
  const char* report = getenv("VORO_WORKER_REPORT_S");
  // Unset, non-numeric or non-positive text leaves the interval at 0, and a pass then skips the
  // extra clock reads. "60" gives 60000 ms.
  if (report != nullptr && atoi(report) > 0)
  {
    w->reportIntervalMS = (uint64_t)atoi(report) * 1000u;
    w->reportStartMS = SystemMonotonicMS();
  }
  return wString_Initialize(&w->screen, s_ScreenCapacity);
}

void StateMachineWorker_SetThrottle(uint8_t enabled, int32_t target, int32_t tolerance, int32_t stepUS,
                                    uint64_t intervalMS)
{
  StateMachineWorker* w = &g_StateMachineWorker;
  if (enabled == 0)
  {
    w->throttleEnabled = 0;
    w->throttleTarget = 0;
    w->throttleIntervalMS = 0;
    w->throttleTolerance = 0;
    w->throttleStepUS = 0;
    w->throttleNextMeasureMS = 0;
    w->throttleCycles = 0;
    w->sleepUS = 0;
    return;
  }
  w->throttleEnabled = enabled;
  w->throttleTarget = target;
  w->throttleTolerance = tolerance;
  w->throttleStepUS = stepUS;
  w->throttleIntervalMS = intervalMS;
  // The first measurement falls due a full interval from now and the count restarts at 0, so
  // rounds made under the old settings do not enter the new rate.
  w->throttleNextMeasureMS = SystemMonotonicMS() + intervalMS;
  w->sleepUS = s_StartSleepUS;
  w->throttleCycles = 0;
}

// Builds a task completely or not at all. Both lists draw their ids from the same counter, and the
// zeroed record makes the new task runnable at once.
static StateMachineTask* _StateMachineWorker_NewTask(LinkedList* list, void* context,
                                                     StateMachineTask_Function function, const char* name,
                                                     const char* subName)
{
  StateMachineWorker* w = &g_StateMachineWorker;
  if (function == nullptr || w->disposed)
    return nullptr;
  StateMachineTask* task = (StateMachineTask*)WAllocator_Calloc(sizeof(StateMachineTask));
  if (task == nullptr)
    return nullptr;
  task->context = context;
  task->ownerContext = context;
  task->function = function;
  // Room for the joined text: "abc" with the sub-name "de" needs 3 + 1 + 2 = 6, so 8 bytes are
  // requested. A sub-name without a name gives "/de".
  size_t length = name != nullptr ? strlen(name) : 0;
  int hasSub = subName != nullptr && subName[0] != '\0';
  if (hasSub)
    length += 1 + strlen(subName);
  // The text's room rule keeps two bytes free behind the last append.
  int32_t rc = wString_Initialize(&task->name, (uint32_t)length + 2);
  if (rc == 0 && name != nullptr)
    rc = wString_Put(&task->name, name);
  if (rc == 0 && hasSub)
    rc = wString_Put(&task->name, "/");
  if (rc == 0 && hasSub)
    rc = wString_Put(&task->name, subName);
  // Listing comes last, so the worker never meets a half-built task, and a failure up to here
  // leaves nothing to unlink.
  if (rc == 0)
    rc = LinkedList_AddLast(list, task);
  if (rc != 0)
  {
    _StateMachineWorker_FreeTask(task);
    return nullptr;
  }
  // Taken only on success, so a failed creation uses up no id.
  task->id = w->nextTaskId++;
  return task;
}

// The task joins the end of the list. If it is created while the last listed task runs, the cursor
// has already wrapped, and its first visit comes at the end of the next round.
StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_Function function, const char* name,
                                                const char* subName)
{
  StateMachineTask* task = _StateMachineWorker_NewTask(&g_StateMachineWorker.tasks, context, function, name, subName);
  if (task == nullptr)
    VLOG_ERR(s_Tag, "StateMachineWorker_CreateTask(%s): failed", name != nullptr ? name : "");
  return task;
}

// Prio entries carry no name and do not appear on the statistics screen, which walks the normal
// list only.
StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_Function function)
{
  StateMachineTask* task = _StateMachineWorker_NewTask(&g_StateMachineWorker.prios, context, function, nullptr, nullptr);
  if (task == nullptr)
    VLOG_ERR(s_Tag, "StateMachineWorker_CreatePrio: failed");
  return task;
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms)
{
  if (task == nullptr)
    return;
  if (ms == 0)
  {
    task->sleepUntilMS = STATEMACHINETASK_SLEEP_UNTIL_RESUMED;
    return;
  }
  // A fresh reading, so the wait counts from this call and not from the start of the pass. A
  // caller that hands its own time to the worker must keep to the same scale.
  uint64_t now = SystemMonotonicMS();
  // Compares with the room left below the maximum instead of adding first, so a huge wait becomes
  // "until resumed" and cannot wrap into a time already past.
  task->sleepUntilMS = ms < STATEMACHINETASK_SLEEP_UNTIL_RESUMED - now ? now + ms : STATEMACHINETASK_SLEEP_UNTIL_RESUMED;
}

// The wake-up time is compared with the wall clock at each visit, so stepping that clock forward
// past it wakes the task at its next visit. A time of 0 means no wake-up time, and the task then
// waits to be resumed.
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallClockMS)
{
  if (task == nullptr)
    return;
  task->wakeAtMS = wallClockMS;
  task->sleepUntilMS = STATEMACHINETASK_SLEEP_UNTIL_RESUMED;
}

void StateMachineWorker_ResumeTask(StateMachineTask* task)
{
  if (task == nullptr || task->sleepUntilMS == 0)
    return;
  task->sleepUntilMS = 0;
  // Cleared as well, or a later suspension would be cut short by this old wall-clock time.
  task->wakeAtMS = 0;
}

// Only marks the task, so a task may delete itself while its function runs. The dispose function
// is not called for a deleted task; releasing its context stays with the caller.
void StateMachineWorker_DeleteTask(StateMachineTask* task)
{
  if (task != nullptr)
    task->deleted = 1;
}

// Interrupts nothing: a function that is running carries on to its own return.
void StateMachineWorker_Abort(StateMachineTask* task)
{
  StateMachineWorker_DeleteTask(task);
}

// Counts finished rounds and once per interval moves the sleep by one step. With target 50,
// tolerance 5, interval 1000 ms and step 10, 80 rounds give a rate of 80, so a sleep of 100 µs
// becomes 110. The sleep follows each visit, so a round of n tasks contains n of them.
static void _StateMachineWorker_Throttle(StateMachineWorker* w, uint64_t now, int cycleEnded)
{
  if (!cycleEnded)
    return;
  w->throttleCycles++;
  // The test for a zero interval also guards the division below.
  if (now < w->throttleNextMeasureMS || w->throttleIntervalMS == 0)
    return;
  w->throttleNextMeasureMS = now + w->throttleIntervalMS;
  float rate = (float)w->throttleCycles / ((float)w->throttleIntervalMS / 1000.0f);
  w->throttleCycles = 0;
  if (std::fabs(rate - (float)w->throttleTarget) <= (float)w->throttleTolerance)
    return;
  int64_t sleep = w->sleepUS;
  // Too fast lengthens the sleep, too slow shortens it, but a sleep of 10 µs or less is not
  // shortened further: with step 10 it goes 30, 20, 10 and stays there.
  if (rate >= (float)w->throttleTarget)
    sleep += w->throttleStepUS;
  else if (sleep >= 11)
    sleep -= w->throttleStepUS;
  // A step larger than the sleep (or a negative one) must not wrap into an hour-long sleep.
  if (sleep < 0)
    sleep = 0;
  if (sleep > (int64_t)UINT32_MAX)
    sleep = UINT32_MAX;
  w->sleepUS = (uint32_t)sleep;
}

// Turns the running counts into per-second figures, updates each task's shares and rebuilds the
// screen text. Called at the end of a round while statistics are collected.
static void _StateMachineWorker_BuildScreen(StateMachineWorker* w)
{
  w->visitsPerSecond = w->visitsThisSecond;
  w->cyclesPerSecond = w->cyclesThisSecond;
  w->visitsThisSecond = 0;
  w->cyclesThisSecond = 0;
  w->averageSum += w->visitsPerSecond;
  w->averageCount++;
  if (w->averageCount >= s_AverageScreens)
  {
    w->averageVisits = w->averageSum / s_AverageScreens;
    // Held at 1 or more, because 0 stands for "no average yet" and would print as a question mark.
    if (w->averageVisits < 1)
      w->averageVisits = 1;
    w->averageSum = 0;
    w->averageCount = 0;
  }

  wString* s = &w->screen;
  wString_Clear(s);
  wString_sprintf(s, "Main: %u/s                   \r\n", w->visitsPerSecond);
  if (w->averageVisits > 0)
    wString_sprintf(s, "Avg: %u/s                   \r\n", w->averageVisits);
  else
    wString_Put(s, "Avg: ?/s                   \r\n");
  if (w->throttleEnabled == 1)
    wString_sprintf(s, "Throttling: %i (%2.3fms)\r\n", w->throttleTarget, w->sleepUS / 1000.0);
  else
    wString_Put(s, "Throttling: OFF\r\n");
  wString_sprintf(s, "---------------- Tasks (%u/s) ----------------\r\n", w->cyclesPerSecond);
  wString_Put(s, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

  float totalShare = 0;
  float totalAverage = 0;
  float totalMaximum = 0;
  for (LinkedListNode* node = w->tasks.first; node != nullptr; node = node->next)
  {
    StateMachineTask* task = (StateMachineTask*)node->value;
    // 30 ticks of a total of 120 give 25 percent. The checks avoid dividing by zero when no
    // processor time was measured.
    task->share = task->ticks > 0 && w->ticksThisSecond > 0
                    ? (float)task->ticks / (float)w->ticksThisSecond * 100.0f
                    : 0.0f;
    // A new peak shows at once, but the figure can fall again only when the window closes below.
    if (task->share > task->maximum)
      task->maximum = task->share;
    if (task->share > task->windowMaximum)
      task->windowMaximum = task->share;
    task->sum += task->share;
    task->samples++;
    if (task->samples >= s_WindowScreens)
    {
      task->average = task->sum / (float)s_WindowScreens;
      task->sum = 0;
      task->samples = 0;
      task->maximum = task->windowMaximum;
      // The new window starts from the present share, so this sample counts towards the maximum of
      // both windows.
      task->windowMaximum = task->share;
    }
    // The total, ticksThisSecond, is cleared by the caller only after this function returns, since
    // every share in the loop divides by it.
    task->ticks = 0;
    const char* name = task->name.length > 0 ? task->name.data : "NoName";
    wString_sprintf(s, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", task->id, task->share, task->average,
                    task->maximum, name);
    totalShare += task->share;
    totalAverage += task->average;
    totalMaximum += task->maximum;
  }
  if (w->displayStats)
  {
    wString_sprintf(s, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", totalShare, totalAverage, totalMaximum);
    wString_Put(s, "----------------------------------------------\r\n");
    g_StateMachineWorker_Shell("clear");
    printf("%s", s->data != nullptr ? s->data : "");
    fflush(stdout);
  }
}

// Monotonic µs for the pass figures (through the monotonic clock's seam); 0 when unreadable.
static uint64_t _StateMachineWorker_MonotonicUS(void)
{
  struct timespec now;
  if (g_SystemTime_ReadMonotonicClock(CLOCK_MONOTONIC, &now) != 0)
    return 0;
  return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

// visited: the name of the task this pass ran (null: none ran, only the prio entries); processorStart:
// the processor clock when the pass began.
static void _StateMachineWorker_Report(StateMachineWorker* w, uint64_t startUS, clock_t processorStart, uint64_t now,
                                       const char* visited)
{
  uint64_t endUS = _StateMachineWorker_MonotonicUS();
  if (endUS > startUS && endUS - startUS > w->reportLongestUS)
  {
    w->reportLongestUS = endUS - startUS;
    clock_t used = g_StateMachineWorker_ProcessorClock() - processorStart;
    w->reportLongestProcessorUS = used > 0 ? (uint64_t)used * 1000000u / CLOCKS_PER_SEC : 0;
    // Copied, because the task may be freed before the figures are logged. Longer names are cut to
    // 47 characters.
    snprintf(w->reportLongestTask, sizeof w->reportLongestTask, "%s", visited != nullptr ? visited : "-");
  }
  w->reportPasses++;
  if (now < w->reportStartMS + w->reportIntervalMS)
    return;
  // Uses the time really passed, so a late report still gives a true rate: 120000 passes in 60500
  // ms are 1983.5 per second.
  uint64_t spanMS = now - w->reportStartMS;
  VLOG_INF(s_Tag, "Worker: %.1f passes/s, longest pass %.3f ms (%s), %u tasks, %u prio entries, processor time of "
                  "the longest pass %.3f ms",
           spanMS > 0 ? (double)w->reportPasses * 1000.0 / (double)spanMS : 0.0, (double)w->reportLongestUS / 1000.0,
           w->reportLongestTask, (unsigned)w->tasks.count, (unsigned)w->prios.count,
           (double)w->reportLongestProcessorUS / 1000.0);
  w->reportStartMS = now;
  w->reportPasses = 0;
  w->reportLongestUS = 0;
  w->reportLongestProcessorUS = 0;
}

uint64_t StateMachineWorker_Work(const uint64_t* nowMS)
{
  StateMachineWorker* w = &g_StateMachineWorker;
  if (w->disposed)
    return 0;
  // One reading serves the whole pass, so a slow prio entry does not change the time handed to the
  // task after it.
  uint64_t now = nowMS != nullptr ? *nowMS : SystemMonotonicMS();
  uint64_t passStartUS = w->reportIntervalMS != 0 ? _StateMachineWorker_MonotonicUS() : 0;
  clock_t passProcessor = w->reportIntervalMS != 0 ? g_StateMachineWorker_ProcessorClock() : 0;

  for (LinkedListNode* node = w->prios.first; node != nullptr;)
  {
    StateMachineTask* entry = (StateMachineTask*)node->value;
    if (entry->deleted)
    {
      // Read before the removal, since the node cannot be relied on once it is out of the list.
      LinkedListNode* next = node->next;
      LinkedList_Remove(&w->prios, entry);
      _StateMachineWorker_FreeTask(entry);
      node = next;
      continue;
    }
    entry->function(entry, now);
    // Read after the call: an entry created by this one is run in the same pass.
    node = node->next;
  }

  if (w->cursor == nullptr)
    w->cursor = w->tasks.first;
  // Without a normal task the pass ends here, before the report, the throttle, the sleep and the
  // statistics.
  if (w->cursor == nullptr)
    return now;
  // The cursor moves on before the visit, so the visited node may be unlinked.
  LinkedListNode* node = w->cursor;
  w->cursor = node->next;
  // The visited node was the last one, so this pass completes a round. Sleeping and deleted tasks
  // take a turn too: three listed tasks make a round of three passes.
  int cycleEnded = w->cursor == nullptr;

  StateMachineTask* task = (StateMachineTask*)node->value;
  const char* visited = nullptr;
  if (task->deleted)
  {
    // Apart from the dispose, normal tasks are unlinked only here, which keeps the node stored in
    // the cursor valid between passes.
    LinkedList_Remove(&w->tasks, task);
    _StateMachineWorker_FreeTask(task);
  }
  else
  {
    if (task->sleepUntilMS != 0)
    {
      // The wall clock is read only for a task that waits for it.
      if (now >= task->sleepUntilMS || (task->wakeAtMS != 0 && task->wakeAtMS < SystemTimeMS()))
      {
        // Cleared before the function runs, so a suspension made inside it is kept.
        task->sleepUntilMS = 0;
        task->wakeAtMS = 0;
      }
    }
    // Tested again rather than as an else branch, so a task that has just woken runs in this same
    // visit.
    if (task->sleepUntilMS == 0)
    {
      // Kept in a local because the task itself may switch the statistics. Reading the flag again
      // after the call could pair a real end time with a start of 0.
      uint8_t collecting = w->collectStats;
      // The processor clock is a system call: read it only while statistics are collected.
      clock_t before = collecting ? g_StateMachineWorker_ProcessorClock() : 0;
      if (w->reportIntervalMS != 0)
        visited = task->name.length > 0 ? task->name.data : "NoName";
      task->function(task, now);
      if (collecting)
      {
        int32_t used = (int32_t)(g_StateMachineWorker_ProcessorClock() - before);
        task->ticks += used;
        w->ticksThisSecond += used;
      }
    }
  }

  if (w->reportIntervalMS != 0)
    _StateMachineWorker_Report(w, passStartUS, passProcessor, now, visited);
  // Adjusted before the sleep, so a new length applies from this pass on.
  if (w->throttleEnabled == 1)
    _StateMachineWorker_Throttle(w, now, cycleEnded);
  g_StateMachineWorker_Sleep(w->throttleEnabled == 1 ? w->sleepUS : 0);

  if (w->collectStats)
  {
    w->visitsThisSecond++;
    if (cycleEnded)
    {
      w->cyclesThisSecond++;
      // Checked only at the end of a round, so each listed task has had its turn before shares are
      // compared. After a screen at 12345 ms the next one waits for 13000 ms or later.
      if (now / 1000u >= w->nextStatsSecond)
      {
        _StateMachineWorker_BuildScreen(w);
        w->ticksThisSecond = 0;
        w->nextStatsSecond = now / 1000u + 1;
      }
    }
  }
  return now;
}

void StateMachineWorker_EnableStats(void)
{
  g_StateMachineWorker_Shell("clear");
  VLOG_DBG(s_Tag, "StateMachineWorker stats enabled!");
  g_StateMachineWorker.collectStats = 1;
  g_StateMachineWorker.displayStats = 1;
}

// Leaves the counters and window sums as they are, so collecting continues from them when it is
// switched on again.
void StateMachineWorker_DisableStats(void)
{
  g_StateMachineWorker.collectStats = 0;
  g_StateMachineWorker.displayStats = 0;
  g_StateMachineWorker_Shell("clear");
  VLOG_DBG(s_Tag, "StateMachineWorker stats disabled!");
}

void StateMachineWorker_ToggleStats(void)
{
  if (g_StateMachineWorker.collectStats)
    StateMachineWorker_DisableStats();
  else
    StateMachineWorker_EnableStats();
}

void StateMachineWorker_Dispose(void)
{
  StateMachineWorker* w = &g_StateMachineWorker;
  wString_Dispose(&w->screen);
  _StateMachineWorker_FreeAll(&w->tasks);
  _StateMachineWorker_FreeAll(&w->prios);
  w->cursor = nullptr;
  // Set last, so dispose functions still run against a live worker. Initialisation reads it to
  // avoid disposing twice.
  w->disposed = 1;
}
