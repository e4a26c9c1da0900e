/*
 * Checks when the scheduler calls its jobs, with both the wall clock and the monotonic clock under
 * the test's control. A test adds jobs with Scheduler_New, moves a clock and calls Visit(), which
 * runs one pass of the state machine worker and through it the scheduler's task. Jobs call
 * Record(), which notes the call in s_Fired and then runs the hook in s_Then, if there is one, so
 * that a test can change the job list from inside a callback. Both are globals that SetUp clears.
 * The worker has to be initialized before the scheduler, whose task it runs.
 */
#include "Libs/Scheduler.h"

#include "Libs/StateMachineWorker.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// 2024-03-11 00:00:00 UTC, a Monday.
const uint64_t kDay = 1710115200000ull;
const uint64_t kHour = 3600000ull;
const uint64_t kMinute = 60000ull;

// One call of a job's callback, with the arguments as they came. A nextDue of 0 means the job will
// not run again.
struct Fired
{
  void* key;
  uint64_t monotonic;
  uint64_t wall;
  uint64_t nextDue;
};
std::vector<Fired> s_Fired;
// The hooks set this back to null themselves, so each acts on a single call.
void (*s_Then)(void* key) = nullptr;

// The call is noted before the hook runs, so s_Fired keeps the order of the calls even if the hook
// changes the job list.
void Record(void* key, uint64_t monotonic, uint64_t wall, uint64_t nextDue)
{
  s_Fired.push_back({key, monotonic, wall, nextDue});
  if (s_Then != nullptr)
    s_Then(key);
}

// Stands in for the worker's sleep so that a visit takes no real time.
void NoSleep(uint32_t) {}

// Only the addresses matter, as keys of jobs; the values are not read.
int s_A, s_B, s_C;

class SchedulerTest : public ::testing::Test
{
protected:
  // The wall clock starts at 10:00 UTC and the monotonic clock at 500000 ms, so far apart that a
  // job using the wrong one shows up at once.
  SchedulerTest() : m_Clock(kDay + 10 * kHour, 500000) {}

  void SetUp() override
  {
    s_Fired.clear();
    s_Then = nullptr;
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Scheduler_Initialize(), 0);
  }

  // The scheduler goes before the worker that holds its task.
  void TearDown() override
  {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
  }

  // One visit of the scheduler's task: it is the worker's only normal task.
  void Visit() { StateMachineWorker_Work(); }

  size_t Jobs() { return (size_t)g_Scheduler->jobs.count; }

  FakeClock m_Clock;
};

} // namespace

TEST_F(SchedulerTest, RunsAsTheWorkersTaskNamedScheduler)
{
  EXPECT_EQ(Scheduler_Initialize(), 1);
  ASSERT_NE(g_Scheduler, nullptr);
  ASSERT_NE(g_Scheduler->task, nullptr);
  EXPECT_STREQ(g_Scheduler->task->name.data, "Scheduler");
  EXPECT_EQ(g_Scheduler->task->context, g_Scheduler);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);

  // A task that is not the scheduler's is refused and runs no job.
  Scheduler_New(&s_A, Record, 0, 0);
  // The job added above has interval 0 and is due at once, so an empty s_Fired shows that the task
  // was refused and not that the job was still waiting.
  int stranger = 0;
  StateMachineTask* other = StateMachineWorker_CreateTask(&stranger, Scheduler_Work, "Stranger", nullptr);
  Scheduler_Work(other, m_Clock.MonotonicMS());
  EXPECT_TRUE(s_Fired.empty());
  EXPECT_EQ(Jobs(), 1u);

  Scheduler_Dispose();
  EXPECT_EQ(g_Scheduler, nullptr);
  Scheduler_Dispose();
  EXPECT_EQ(Scheduler_New(&s_A, Record, 10, 0), nullptr);
  // Its task goes at the worker's next visit.
  StateMachineWorker_Work();
  StateMachineWorker_Work();
  // The task that remains is "Stranger"; the scheduler's own is gone.
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
  ASSERT_EQ(Scheduler_Initialize(), 0);
}

// A job is due from the exact millisecond on: not after 999 ms, but after 1000.
TEST_F(SchedulerTest, OneShotFiresOnceWhenDueAndIsFreed)
{
  uint64_t start = m_Clock.MonotonicMS();
  SchedulerJob* job = Scheduler_New(&s_A, Record, 1000, 0);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->nextDueMS, start + 1000);
  EXPECT_EQ(Scheduler_Get(&s_A), job);

  m_Clock.AdvanceMS(999);
  Visit();
  EXPECT_TRUE(s_Fired.empty());
  m_Clock.AdvanceMS(1);
  Visit();
  ASSERT_EQ(s_Fired.size(), 1u);
  EXPECT_EQ(s_Fired[0].key, &s_A);
  EXPECT_EQ(s_Fired[0].monotonic, start + 1000);
  EXPECT_EQ(s_Fired[0].wall, m_Clock.WallMS());
  EXPECT_EQ(s_Fired[0].nextDue, 0u);
  EXPECT_EQ(Scheduler_Get(&s_A), nullptr);
  m_Clock.AdvanceMS(10000);
  Visit();
  EXPECT_EQ(s_Fired.size(), 1u);
}

// Both jobs are overdue at 500 ms, yet a visit ends once the job it has just fired is freed, so
// the second one waits for the next visit.
TEST_F(SchedulerTest, TwoOneShotsDueTogetherFireOnConsecutiveVisits)
{
  Scheduler_New(&s_A, Record, 100, 0);
  Scheduler_New(&s_B, Record, 200, 0);
  m_Clock.AdvanceMS(500);
  Visit();
  ASSERT_EQ(s_Fired.size(), 1u);
  EXPECT_EQ(s_Fired[0].key, &s_A);
  Visit();
  ASSERT_EQ(s_Fired.size(), 2u);
  EXPECT_EQ(s_Fired[1].key, &s_B);
  EXPECT_EQ(Jobs(), 0u);
}

// After 5500 ms the due times 1000 to 5000 have passed, so five of the eight visits fire and three
// find nothing. Each due time is the previous one plus the interval, not the current time plus the
// interval: the first call already reports start + 2000. Another 500 ms reaches 6000 and the sixth
// call.
TEST_F(SchedulerTest, RepeatingJobThatFellBehindCatchesUpOneVisitAtATime)
{
  uint64_t start = m_Clock.MonotonicMS();
  Scheduler_New(&s_A, Record, 1000, SCHEDULER_FLAG_REPEAT);
  m_Clock.AdvanceMS(5500);
  for (int i = 0; i < 8; i++)
    Visit();
  ASSERT_EQ(s_Fired.size(), 5u);
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(s_Fired[i].nextDue, start + 1000 * (i + 2)) << i;
  EXPECT_EQ(Jobs(), 1u);
  m_Clock.AdvanceMS(500);
  Visit();
  EXPECT_EQ(s_Fired.size(), 6u);
}

TEST_F(SchedulerTest, RemoveTakesOnlyTheFirstJobOfAKey)
{
  Scheduler_New(&s_A, Record, 100, 0);
  Scheduler_New(&s_B, Record, 200, 0);
  Scheduler_New(&s_A, Record, 300, 0);
  EXPECT_EQ(Scheduler_Remove(&s_A), 0);
  ASSERT_EQ(Jobs(), 2u);
  SchedulerJob* left = Scheduler_Get(&s_A);
  ASSERT_NE(left, nullptr);
  // The interval tells the two jobs of the key apart: the one with 100 was added first and is
  // gone.
  EXPECT_EQ(left->intervalMS, 300u);
  EXPECT_EQ(Scheduler_Remove(&s_C), 1);
  EXPECT_EQ(Scheduler_Remove(&s_A), 0);
  EXPECT_EQ(Scheduler_Remove(&s_A), 1);
  EXPECT_EQ(Jobs(), 1u);
}

// Needs no fixture, since Scheduler_Align works from its arguments alone. The result lies strictly
// after now: 10:07:30 with 15 minutes gives 10:15, but 10:15 itself gives 10:30.
TEST(SchedulerAlign, Boundaries)
{
  // The two rows with computed results, worked out: three days after kDay is Thursday 14 March,
  // where a week counted from the epoch starts, so the remainder is 0 and the two-day boundary is
  // 16 March. For 30 days, kDay lies 23 days into its frame, so the next boundary is 7 days later,
  // on 18 March. A wanted 0 means there is no boundary.
  struct
  {
    uint64_t now;
    uint64_t interval;
    uint64_t want;
  } cases[] = {
    {kDay + 10 * kHour + 7 * kMinute + 30000, 15 * kMinute, kDay + 10 * kHour + 15 * kMinute},
    {kDay + 10 * kHour + 15 * kMinute, 15 * kMinute, kDay + 10 * kHour + 30 * kMinute},
    {kDay + 10 * kHour + 59 * kMinute, 15 * kMinute, kDay + 11 * kHour},
    // 40 s sits in the minute frame: second 40, then the end of the minute, never second 80.
    {kDay + 5000, 40000, kDay + 40000},
    {kDay + 39999, 40000, kDay + 40000},
    {kDay + 40000, 40000, kDay + kMinute},
    {kDay + 59999, 40000, kDay + kMinute},
    // 7 hours in the day frame: 07:00, 14:00, 21:00 and 00:00 UTC.
    {kDay + 3 * kHour, 7 * kHour, kDay + 7 * kHour},
    {kDay + 14 * kHour, 7 * kHour, kDay + 21 * kHour},
    {kDay + 22 * kHour, 7 * kHour, kDay + 24 * kHour},
    {1234, 1000, 2000},
    {999, 1, 1000},
    {kDay + 12345, 1000, kDay + 13000},
    {kDay + 3 * 86400000ull, 2 * 86400000ull, kDay + 3 * 86400000ull + 2 * 86400000ull - ((kDay + 3 * 86400000ull) % 604800000ull) % (2 * 86400000ull)},
    {kDay, 2592000000ull, kDay - kDay % 2592000000ull + 2592000000ull},
    // No boundaries: longer than 30 days, 2^32 ms or more, or nothing at all.
    {kDay, 2592000001ull, 0},
    {kDay, 1ull << 32, 0},
    {kDay, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scheduler_Align(c.now, c.interval), c.want) << c.now << " / " << c.interval;
}

TEST_F(SchedulerTest, AlignedWallClockJobKeepsToItsQuarterHours)
{
  m_Clock.SetWallMS(kDay + 10 * kHour + 7 * kMinute + 30000);
  SchedulerJob* job =
    Scheduler_New(&s_A, Record, 15 * kMinute, SCHEDULER_FLAG_WALLCLOCK | SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_ALIGNED);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->nextDueMS, kDay + 10 * kHour + 15 * kMinute);

  // The monotonic clock racing ahead does not make a wall-clock job due.
  m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 10 * kHour);
  m_Clock.SetWallMS(kDay + 10 * kHour + 15 * kMinute - 1);
  Visit();
  EXPECT_TRUE(s_Fired.empty());
  // Late by 20 s: the next due time is still the next quarter hour, not 15 minutes from now.
  m_Clock.SetWallMS(kDay + 10 * kHour + 15 * kMinute + 20000);
  Visit();
  ASSERT_EQ(s_Fired.size(), 1u);
  EXPECT_EQ(s_Fired[0].nextDue, kDay + 10 * kHour + 30 * kMinute);
  // The callback gets the time of the visit, not the time the job was due.
  EXPECT_EQ(s_Fired[0].wall, kDay + 10 * kHour + 15 * kMinute + 20000);
  Visit();
  EXPECT_EQ(s_Fired.size(), 1u);
}

// 31 days is beyond the longest interval that has boundaries. Such a job is due at once, reports
// no next due time and is freed, even if it was asked to repeat.
TEST_F(SchedulerTest, AlignedJobWithoutBoundariesFiresOnceAndGoes)
{
  uint8_t flagsCases[] = {SCHEDULER_FLAG_ALIGNED, SCHEDULER_FLAG_ALIGNED | SCHEDULER_FLAG_REPEAT};
  for (uint8_t flags : flagsCases)
  {
    s_Fired.clear();
    Scheduler_New(&s_A, Record, 31 * 86400000ull, flags);
    Visit();
    ASSERT_EQ(s_Fired.size(), 1u) << (int)flags;
    EXPECT_EQ(s_Fired[0].nextDue, 0u);
    EXPECT_EQ(Jobs(), 0u);
  }
  // An aligned job with interval 0 has no boundary; it runs as an unaligned one-shot.
  SchedulerJob* zero = Scheduler_New(&s_B, Record, 0, SCHEDULER_FLAG_ALIGNED);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->flags & SCHEDULER_FLAG_ALIGNED, 0);
  EXPECT_EQ(zero->nextDueMS, m_Clock.MonotonicMS());
}

namespace
{

// The 31-day aligned job is due at once, so it can fire in the visit that adds it. The hook must
// be cleared here: Record() runs for the new job too and would otherwise add another one each
// time.
void AddAJob(void* key)
{
  Scheduler_New(&s_C, Record, 31 * 86400000ull, SCHEDULER_FLAG_ALIGNED);
  s_Then = nullptr;
}

// The key passed in is that of the job being called, so the job removes itself while its callback
// is still running.
void RemoveOwnJob(void* key)
{
  EXPECT_EQ(Scheduler_Remove(key), 0);
  EXPECT_EQ(Scheduler_Get(key), nullptr) << "a removed job is not found while its callback runs";
  s_Then = nullptr;
}

void RemoveB(void* key)
{
  EXPECT_EQ(Scheduler_Remove(&s_B), 0);
  s_Then = nullptr;
}

} // namespace

TEST_F(SchedulerTest, CallbacksMayAddJobsAndRemoveJobs)
{
  // A job added by a callback is examined in the same visit, in list order.
  Scheduler_New(&s_A, Record, 100, SCHEDULER_FLAG_REPEAT);
  s_Then = AddAJob;
  m_Clock.AdvanceMS(100);
  Visit();
  ASSERT_EQ(s_Fired.size(), 2u);
  EXPECT_EQ(s_Fired[1].key, &s_C);
  Scheduler_Remove(&s_A);
  EXPECT_EQ(Jobs(), 0u);

  // A callback that removes its own repeating job: the job goes after the call, the visit ends.
  s_Fired.clear();
  Scheduler_New(&s_A, Record, 100, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&s_B, Record, 100, SCHEDULER_FLAG_REPEAT);
  s_Then = RemoveOwnJob;
  m_Clock.AdvanceMS(100);
  Visit();
  // B was due as well, but the visit ended with the removal of A; B fires on the next one.
  ASSERT_EQ(s_Fired.size(), 1u);
  EXPECT_EQ(Scheduler_Get(&s_A), nullptr);
  EXPECT_EQ(Jobs(), 1u);
  Visit();
  EXPECT_EQ(s_Fired.size(), 2u);
  Scheduler_Remove(&s_B);

  // A callback that removes the job behind its own.
  s_Fired.clear();
  Scheduler_New(&s_A, Record, 100, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&s_B, Record, 100, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&s_C, Record, 100, SCHEDULER_FLAG_REPEAT);
  s_Then = RemoveB;
  m_Clock.AdvanceMS(100);
  Visit();
  // Here A stays in the list, so the visit goes on past the removed B and reaches C.
  ASSERT_EQ(s_Fired.size(), 2u);
  EXPECT_EQ(s_Fired[0].key, &s_A);
  EXPECT_EQ(s_Fired[1].key, &s_C);
  EXPECT_EQ(Jobs(), 2u);
}

// Runs one-shot, repeating and aligned jobs on both clocks. The clocks are not reset between
// cases, so each case reads its own clock afresh before it works out the expected due time.
TEST_F(SchedulerTest, EachJobKeepsToItsOwnClock)
{
  const uint8_t wall = SCHEDULER_FLAG_WALLCLOCK;
  const uint8_t repeat = SCHEDULER_FLAG_REPEAT;
  const uint8_t aligned = SCHEDULER_FLAG_ALIGNED;
  struct
  {
    uint8_t flags;
    uint64_t interval;
  } cases[] = {
    {0, 1000}, {wall, 1000}, {repeat, 1500}, {wall | repeat, kMinute},
    {repeat | aligned, 1000}, {wall | repeat | aligned, kHour},
  };
  for (const auto& c : cases)
  {
    s_Fired.clear();
    bool onWall = (c.flags & wall) != 0;
    uint64_t own = onWall ? m_Clock.WallMS() : m_Clock.MonotonicMS();
    SchedulerJob* job = Scheduler_New(&s_A, Record, c.interval, c.flags);
    ASSERT_NE(job, nullptr);
    uint64_t due = (c.flags & aligned) ? Scheduler_Align(own, c.interval) : own + c.interval;
    EXPECT_EQ(job->nextDueMS, due) << (int)c.flags;

    // The other clock racing a day ahead does not make the job due.
    if (onWall)
      m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 24 * kHour);
    else
      m_Clock.SetWallMS(m_Clock.WallMS() + 24 * kHour);
    Visit();
    EXPECT_TRUE(s_Fired.empty()) << (int)c.flags;

    if (onWall)
      m_Clock.SetWallMS(due);
    else
      m_Clock.SetMonotonicMS(due);
    Visit();
    ASSERT_EQ(s_Fired.size(), 1u) << (int)c.flags;
    // A one-shot reports 0, an aligned job the boundary after the one just reached, any other the
    // due time plus the interval. In the 1500 ms case the monotonic clock stands at 86901000, so
    // the job is due at 86902500 and next at 86904000.
    uint64_t next = !(c.flags & repeat) ? 0 : (c.flags & aligned) ? Scheduler_Align(due, c.interval) : due + c.interval;
    EXPECT_EQ(s_Fired[0].nextDue, next) << (int)c.flags;
    EXPECT_EQ(s_Fired[0].monotonic, m_Clock.MonotonicMS());
    EXPECT_EQ(s_Fired[0].wall, m_Clock.WallMS());
    EXPECT_EQ(Jobs(), (c.flags & repeat) ? 1u : 0u) << (int)c.flags;
    // Repeating jobs would otherwise carry over into the next case; for a one-shot that is already
    // freed this finds nothing.
    Scheduler_Remove(&s_A);
  }
}
