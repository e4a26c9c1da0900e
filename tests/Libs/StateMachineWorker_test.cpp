#include "Libs/StateMachineWorker.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

std::vector<uint32_t> s_Sleeps;
std::vector<std::string> s_Shell;
clock_t s_Processor = 0;

void RecordSleep(uint32_t us)
{
  s_Sleeps.push_back(us);
}

clock_t FakeProcessorClock(void)
{
  return s_Processor;
}

int RecordShell(const char* command)
{
  s_Shell.push_back(command);
  return 0;
}

// What a task function saw, in call order: the task's label and the time it was handed.
struct Call
{
  std::string label;
  uint64_t now;
};
std::vector<Call> s_Calls;

// A task's context: its label, the processor time each call uses, and an optional action.
struct Probe
{
  std::string label;
  clock_t cost = 0;
  void (*action)(StateMachineTask* task, Probe* probe) = nullptr;
  StateMachineTask* other = nullptr;
};

void ProbeTask(StateMachineTask* task, uint64_t now)
{
  Probe* probe = (Probe*)task->context;
  s_Calls.push_back({probe->label, now});
  s_Processor += probe->cost;
  if (probe->action != nullptr)
    probe->action(task, probe);
}

std::string CallLabels()
{
  std::string labels;
  for (const Call& c : s_Calls)
    labels += c.label;
  return labels;
}

class StateMachineWorkerTest : public ::testing::Test
{
protected:
  StateMachineWorkerTest() : m_Clock(1700000000000ull, 100000) {}

  void SetUp() override
  {
    s_Sleeps.clear();
    s_Shell.clear();
    s_Calls.clear();
    s_Processor = 0;
    g_StateMachineWorker_Sleep = RecordSleep;
    g_StateMachineWorker_ProcessorClock = FakeProcessorClock;
    g_StateMachineWorker_Shell = RecordShell;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }

  void TearDown() override
  {
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
  }

  uint64_t Pass() { return StateMachineWorker_Work(); }
  void Passes(int n)
  {
    for (int i = 0; i < n; i++)
      Pass();
  }

  StateMachineTask* Task(Probe* probe) { return StateMachineWorker_CreateTask(probe, ProbeTask, probe->label.c_str(), nullptr); }

  FakeClock m_Clock;
};

} // namespace

TEST_F(StateMachineWorkerTest, EveryPrioEveryPassAndOneNormalTaskInTurn)
{
  Probe p1{"p"}, p2{"q"}, a{"A"}, b{"B"}, c{"C"};
  ASSERT_NE(StateMachineWorker_CreatePrio(&p1, ProbeTask), nullptr);
  ASSERT_NE(StateMachineWorker_CreatePrio(&p2, ProbeTask), nullptr);
  ASSERT_NE(Task(&a), nullptr);
  ASSERT_NE(Task(&b), nullptr);
  ASSERT_NE(Task(&c), nullptr);

  Passes(4);
  EXPECT_EQ(CallLabels(), "pqApqBpqCpqA");
  // With the throttle off every normal visit is still followed by a zero sleep.
  EXPECT_EQ(s_Sleeps, std::vector<uint32_t>(4, 0));

  s_Calls.clear();
  uint64_t given = 123456;
  EXPECT_EQ(StateMachineWorker_Work(&given), given);
  EXPECT_EQ(Pass(), m_Clock.MonotonicMS());
  ASSERT_EQ(s_Calls.size(), 6u);
  EXPECT_EQ(s_Calls[0].now, given);
  EXPECT_EQ(s_Calls[2].now, given);
  EXPECT_EQ(s_Calls[5].now, m_Clock.MonotonicMS());
}

TEST_F(StateMachineWorkerTest, WithoutNormalTasksAPassRunsThePrioEntriesAndDoesNotSleep)
{
  Probe p{"p"};
  StateMachineWorker_CreatePrio(&p, ProbeTask);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  Passes(3);
  EXPECT_EQ(CallLabels(), "ppp");
  EXPECT_TRUE(s_Sleeps.empty());
}

TEST_F(StateMachineWorkerTest, NamesAndIds)
{
  struct
  {
    const char* name;
    const char* sub;
    const char* want;
  } cases[] = {
    {"SimpleHTTPClient", nullptr, "SimpleHTTPClient"},
    {"SimpleHTTPClient", "", "SimpleHTTPClient"},
    {"SimpleHTTPClient", "x", "SimpleHTTPClient/x"},
    {"Service", "A rather long display name of a service", "Service/A rather long display name of a service"},
  };
  Probe probe{"t"};
  uint32_t id = 0;
  for (const auto& c : cases)
  {
    StateMachineTask* task = StateMachineWorker_CreateTask(&probe, ProbeTask, c.name, c.sub);
    ASSERT_NE(task, nullptr);
    EXPECT_STREQ(task->name.data, c.want);
    EXPECT_EQ(task->id, id++);
    EXPECT_EQ(task->context, &probe);
    EXPECT_EQ(task->ownerContext, &probe);
  }
  // Prio entries take their ids from the same counter and have no name.
  StateMachineTask* prio = StateMachineWorker_CreatePrio(&probe, ProbeTask);
  ASSERT_NE(prio, nullptr);
  EXPECT_EQ(prio->id, id);
  EXPECT_EQ(prio->name.length, 0u);
  EXPECT_EQ(StateMachineWorker_CreateTask(&probe, nullptr, "none", nullptr), nullptr);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 4);
}

TEST_F(StateMachineWorkerTest, SuspendedTasksWakeByTimeByWallClockOrWhenResumed)
{
  Probe a{"A"};
  StateMachineTask* task = Task(&a);

  // For a time: asleep until the monotonic deadline is reached.
  StateMachineWorker_SuspendTask(task, 100);
  m_Clock.AdvanceMS(99);
  Pass();
  EXPECT_EQ(CallLabels(), "");
  m_Clock.AdvanceMS(1);
  Pass();
  EXPECT_EQ(CallLabels(), "A");
  EXPECT_EQ(task->sleepUntilMS, 0u);

  // Until resumed, however long it takes.
  StateMachineWorker_SuspendTask(task, 0);
  m_Clock.AdvanceMS(10ull * 24 * 3600 * 1000);
  Passes(5);
  EXPECT_EQ(CallLabels(), "A");
  StateMachineWorker_ResumeTask(task);
  Pass();
  EXPECT_EQ(CallLabels(), "AA");

  // Until a wall-clock time: wakes only once the wall clock is strictly later.
  uint64_t at = m_Clock.WallMS() + 5000;
  StateMachineWorker_SuspendTaskUntil(task, at);
  m_Clock.SetWallMS(at);
  Passes(3);
  EXPECT_EQ(CallLabels(), "AA");
  m_Clock.SetWallMS(at + 1);
  Pass();
  EXPECT_EQ(CallLabels(), "AAA");
  EXPECT_EQ(task->wakeAtMS, 0u);

  // Resuming a runnable task changes nothing.
  StateMachineWorker_ResumeTask(task);
  EXPECT_EQ(task->sleepUntilMS, 0u);
  EXPECT_EQ(task->wakeAtMS, 0u);

  // Prio entries never sleep.
  Probe p{"p"};
  StateMachineTask* prio = StateMachineWorker_CreatePrio(&p, ProbeTask);
  StateMachineWorker_SuspendTask(prio, 0);
  StateMachineWorker_SuspendTask(task, 0);
  s_Calls.clear();
  Passes(2);
  EXPECT_EQ(CallLabels(), "pp");
}

TEST_F(StateMachineWorkerTest, WallClockAndTimedSuspensionWakeAtWhicheverComesFirst)
{
  Probe a{"A"};
  StateMachineTask* task = Task(&a);
  struct
  {
    uint64_t wallAfterMS;
    uint64_t sleepMS;
    uint64_t advanceMS; // both clocks move by this much
    bool wakes;
  } cases[] = {
    {1000, 5000, 999, false}, {1000, 5000, 1001, true}, // the wall clock comes first
    {5000, 1000, 999, false}, {5000, 1000, 1000, true}, // the timed sleep comes first
  };
  for (const auto& c : cases)
  {
    s_Calls.clear();
    StateMachineWorker_SuspendTaskUntil(task, m_Clock.WallMS() + c.wallAfterMS);
    StateMachineWorker_SuspendTask(task, c.sleepMS);
    EXPECT_NE(task->wakeAtMS, 0u) << "a timed sleep keeps the wake-at time";
    m_Clock.AdvanceMS(c.advanceMS);
    Pass();
    EXPECT_EQ(CallLabels(), c.wakes ? "A" : "") << c.wallAfterMS << " " << c.sleepMS << " " << c.advanceMS;
    StateMachineWorker_ResumeTask(task);
    Pass();
  }
}

namespace
{

void DeleteSelf(StateMachineTask* task, Probe* probe)
{
  StateMachineWorker_DeleteTask(task);
}

void DeleteOther(StateMachineTask* task, Probe* probe)
{
  StateMachineWorker_DeleteTask(probe->other);
  probe->action = nullptr;
}

Probe s_Spawned{"N"};
void Spawn(StateMachineTask* task, Probe* probe)
{
  StateMachineWorker_CreateTask(&s_Spawned, ProbeTask, "N", nullptr);
  probe->action = nullptr;
}

} // namespace

TEST_F(StateMachineWorkerTest, DeletedTasksAreNeverCalledAgainAndFreedAtTheNextVisit)
{
  Probe a{"A"}, b{"B"}, c{"C"};
  a.action = DeleteSelf;
  StateMachineTask* ta = Task(&a);
  Task(&b);
  StateMachineTask* tc = Task(&c);
  ASSERT_NE(ta, nullptr);
  b.action = DeleteOther;
  b.other = tc;

  Passes(3); // A deletes itself, B deletes C before C's visit
  EXPECT_EQ(CallLabels(), "AB");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 2) << "A is freed at its next visit, not before";
  Passes(3);
  EXPECT_EQ(CallLabels(), "ABBB");
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
  // A sleep follows a visit that only freed a task, too.
  EXPECT_EQ(s_Sleeps.size(), 6u);

  // A deleted prio entry is skipped and freed on the next pass.
  Probe p{"p"}, q{"q"};
  StateMachineTask* tp = StateMachineWorker_CreatePrio(&p, ProbeTask);
  StateMachineWorker_CreatePrio(&q, ProbeTask);
  StateMachineWorker_DeleteTask(tp);
  s_Calls.clear();
  Pass();
  EXPECT_EQ(CallLabels(), "qB");
  EXPECT_EQ(g_StateMachineWorker.prios.count, 1);
}

TEST_F(StateMachineWorkerTest, TaskCreatedDuringAPassIsVisitedInTheSameCycle)
{
  Probe a{"A"}, b{"B"};
  a.action = Spawn;
  Task(&a);
  Task(&b);
  Passes(4);
  EXPECT_EQ(CallLabels(), "ABNA");
}

TEST_F(StateMachineWorkerTest, DisposeFreesEverythingAndStopsThePasses)
{
  Probe a{"A"}, p{"p"};
  StateMachineTask* deleted = Task(&a);
  Task(&a);
  StateMachineWorker_CreatePrio(&p, ProbeTask);
  StateMachineWorker_DeleteTask(deleted);
  StateMachineWorker_Dispose();
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  EXPECT_EQ(g_StateMachineWorker.prios.count, 0);
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(CallLabels(), "");
  EXPECT_EQ(StateMachineWorker_CreateTask(&a, ProbeTask, "late", nullptr), nullptr);
  // Initialising again brings a fresh worker.
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  Task(&a);
  EXPECT_EQ(Pass(), m_Clock.MonotonicMS());
  EXPECT_EQ(CallLabels(), "A");
}

// Each case: cycles counted in one 1000 ms interval with one task (every visit ends a cycle), and
// the sleep before and after the measurement.
TEST_F(StateMachineWorkerTest, ThrottleMovesTheSleepOnlyWhenTheRateIsOutsideTheTolerance)
{
  struct
  {
    int cycles;
    uint32_t sleepBefore;
    uint32_t want;
  } cases[] = {
    {50, 100, 100}, {55, 100, 100}, {56, 100, 110}, {45, 100, 100}, {44, 100, 90},
    {0, 100, 90},   {0, 20, 10},    {0, 11, 1},     {0, 10, 10},    {0, 0, 0},   {500, 0, 10},
  };
  Probe a{"A"};
  Task(&a);
  for (const auto& c : cases)
  {
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    EXPECT_EQ(g_StateMachineWorker.sleepUS, 100u);
    g_StateMachineWorker.sleepUS = c.sleepBefore;
    uint64_t start = m_Clock.MonotonicMS();
    m_Clock.SetMonotonicMS(start + 500);
    for (int i = 1; i < c.cycles; i++)
      Pass();
    EXPECT_EQ(g_StateMachineWorker.sleepUS, c.sleepBefore) << "no measurement before the interval has passed";
    m_Clock.SetMonotonicMS(start + 1000);
    s_Sleeps.clear();
    Pass();
    EXPECT_EQ(g_StateMachineWorker.sleepUS, c.want) << c.cycles << " cycles from " << c.sleepBefore;
    ASSERT_EQ(s_Sleeps.size(), 1u);
    EXPECT_EQ(s_Sleeps[0], c.want) << "the visit that measured sleeps the new time";
    EXPECT_EQ(g_StateMachineWorker.throttleNextMeasureMS, start + 2000);
    EXPECT_EQ(g_StateMachineWorker.throttleCycles, 0);
  }

  // Only exactly 1 switches it on; 0 clears it.
  StateMachineWorker_SetThrottle(2, 50, 5, 10, 1000);
  s_Sleeps.clear();
  Pass();
  EXPECT_EQ(s_Sleeps, std::vector<uint32_t>{0});
  StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
  EXPECT_EQ(g_StateMachineWorker.throttleTarget, 0);
  EXPECT_EQ(g_StateMachineWorker.sleepUS, 0u);
}

TEST_F(StateMachineWorkerTest, OnlyTheVisitThatEndsTheListCountsACycle)
{
  Probe a{"A"}, b{"B"}, c{"C"};
  Task(&a);
  Task(&b);
  Task(&c);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  Passes(7);
  EXPECT_EQ(g_StateMachineWorker.throttleCycles, 2);
}

namespace
{

// Time as the worker would see it on a real machine: every sleep and every task visit takes time.
uint64_t s_SimulatedUS = 0;
FakeClock* s_SimulatedClock = nullptr;
void SimulatedSleep(uint32_t us)
{
  // A sleep wakes a little late, and the visit itself costs a few microseconds.
  s_SimulatedUS += us + 5;
  s_SimulatedClock->SetMonotonicMS(s_SimulatedUS / 1000);
}

} // namespace

TEST_F(StateMachineWorkerTest, ThrottleSettlesAtTheTargetRateFromItsStart)
{
  std::vector<Probe> probes(20, Probe{"t"});
  for (Probe& p : probes)
    Task(&p);
  s_SimulatedUS = m_Clock.MonotonicMS() * 1000;
  s_SimulatedClock = &m_Clock;
  g_StateMachineWorker_Sleep = SimulatedSleep;
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  // 20 visits a cycle at 50 cycles a second leave about 1000 µs per visit: from 100 µs in 10 µs
  // steps once a second that takes the throttle about 90 s.
  uint64_t start = m_Clock.MonotonicMS();
  while (m_Clock.MonotonicMS() < start + 120000)
    Pass();
  EXPECT_GE(g_StateMachineWorker.sleepUS, 900u);
  EXPECT_LE(g_StateMachineWorker.sleepUS, 1110u);

  // Counted over the next 10 s, the list goes round about 50 times a second.
  uint64_t from = m_Clock.MonotonicMS();
  int cycles = 0;
  while (m_Clock.MonotonicMS() < from + 10000)
  {
    Pass();
    if (g_StateMachineWorker.cursor == nullptr)
      cycles++;
  }
  EXPECT_GE(cycles, 450);
  // The tolerance is 5 a second; counting whole cycles per interval adds one more.
  EXPECT_LE(cycles, 560);
  EXPECT_GE(g_StateMachineWorker.sleepUS, 900u);
  EXPECT_LE(g_StateMachineWorker.sleepUS, 1110u);
}

TEST_F(StateMachineWorkerTest, StatisticsScreenShowsEachTasksShareOfProcessorTime)
{
  Probe a{"A"}, b{"B"};
  a.cost = 1000;
  b.cost = 3000;
  Task(&a);
  StateMachineWorker_CreateTask(&b, ProbeTask, "", nullptr);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  StateMachineWorker_EnableStats();
  EXPECT_EQ(s_Shell, std::vector<std::string>{"clear"});
  EXPECT_TRUE(g_StateMachineWorker.collectStats);
  EXPECT_TRUE(g_StateMachineWorker.displayStats);

  // Two cycles in this second, then the first visit of the next second's cycle end builds the screen.
  Passes(4);
  m_Clock.AdvanceMS(1000);
  testing::internal::CaptureStdout();
  Passes(2);
  std::string printed = testing::internal::GetCapturedStdout();
  std::string screen = g_StateMachineWorker.screen.data;
  EXPECT_EQ(printed, screen);
  EXPECT_EQ(s_Shell.size(), 2u) << "the console is cleared before each screen";
  std::string want = "Main: 6/s                   \r\n"
                     "Avg: ?/s                   \r\n"
                     "Throttling: 50 (0.090ms)\r\n" // 3 cycles in the first second: the sleep went down
                     "---------------- Tasks (3/s) ----------------\r\n"
                     "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
                     "T000:\t25.00%\t00.00%\t\t25.00%\t\tA\r\n"
                     "T001:\t75.00%\t00.00%\t\t75.00%\t\tNoName\r\n"
                     "     \t100.00%\t00.00%\t\t100.00%\r\n"
                     "----------------------------------------------\r\n";
  EXPECT_EQ(screen, want);

  StateMachineWorker_ToggleStats();
  EXPECT_FALSE(g_StateMachineWorker.collectStats);
  EXPECT_FALSE(g_StateMachineWorker.displayStats);
  EXPECT_EQ(s_Shell.size(), 3u);
  StateMachineWorker_ToggleStats();
  EXPECT_TRUE(g_StateMachineWorker.collectStats);
  StateMachineWorker_DisableStats();
}

TEST_F(StateMachineWorkerTest, StatisticsWindowsRollOverAfterSixtyAndElevenScreens)
{
  Probe a{"A"}, b{"B"};
  StateMachineTask* ta = Task(&a);
  Task(&b);
  g_StateMachineWorker.collectStats = 1; // collect without the console

  // Screen i gives A a share of i % 7 * 10 percent (B the rest), so the window mean and maximum are
  // known. Each screen: one cycle (two visits); the second visit crosses into the next second.
  float sum = 0;
  float largest = 0;
  for (int i = 0; i < 60; i++)
  {
    float share = (float)(i % 7) * 10.0f;
    a.cost = (clock_t)(share * 10);
    b.cost = (clock_t)((100.0f - share) * 10);
    sum += share;
    largest = std::max(largest, share);
    Pass();
    m_Clock.AdvanceMS(1000);
    Pass();
    EXPECT_FLOAT_EQ(ta->share, share) << i;
    if (i < 59)
    {
      EXPECT_EQ(ta->average, 0.0f) << i;
      EXPECT_EQ(ta->samples, (uint32_t)i + 1);
    }
    if (i == 10)
    {
      EXPECT_EQ(g_StateMachineWorker.averageVisits, 2u) << "11 screens of 2 visits a second";
    }
    if (i < 10)
    {
      EXPECT_EQ(g_StateMachineWorker.averageVisits, 0u);
    }
  }
  EXPECT_NEAR(ta->average, sum / 60.0f, 0.001);
  EXPECT_FLOAT_EQ(ta->maximum, largest);
  // The new window starts at the current share (screen 59: 59 % 7 = 3).
  EXPECT_FLOAT_EQ(ta->windowMaximum, 30.0f);
  EXPECT_EQ(ta->samples, 0u);
  EXPECT_EQ(ta->ticks, 0);
  EXPECT_NE(std::string(g_StateMachineWorker.screen.data).find("Avg: 2/s"), std::string::npos);
  EXPECT_EQ(std::string(g_StateMachineWorker.screen.data).find("\r\n     \t"), std::string::npos)
    << "the totals belong to the console only";
}
