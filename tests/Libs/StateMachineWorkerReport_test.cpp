// The worker's pass figures for long runs (VORO_WORKER_REPORT_S): every interval one log line with
// the passes per second, the longest single pass and the task it ran, and the number of tasks;
// nothing at all without the variable.
#include "Libs/StateMachineWorker.h"

#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

FakeClock* s_Clock = nullptr;

// A task whose visit takes its context's milliseconds of the (fake) monotonic clock.
void TakesTime(StateMachineTask* task, uint64_t)
{
  s_Clock->AdvanceMS(*(uint64_t*)task->context);
}

void NoSleep(uint32_t) {}

// The processor time a task uses: all of its visit, or (for a task that only waits) none of it.
clock_t s_Waited = 0;
clock_t ProcessorFollowsTheClock()
{
  clock_t now = (clock_t)(s_Clock->MonotonicMS() * (CLOCKS_PER_SEC / 1000));
  return now - s_Waited;
}
void WaitsTime(StateMachineTask* task, uint64_t)
{
  s_Clock->AdvanceMS(*(uint64_t*)task->context);
  s_Waited += (clock_t)(*(uint64_t*)task->context * (CLOCKS_PER_SEC / 1000));
}

std::vector<std::string> WorkerLines()
{
  std::vector<std::string> out;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.text.rfind("Worker: ", 0) == 0)
      out.push_back(line.text);
  return out;
}

class StateMachineWorkerReportTest : public ::testing::Test
{
protected:
  StateMachineWorkerReportTest() : m_Clock(1700000000000ull, 100000) { s_Clock = &m_Clock; }

  void SetUp() override
  {
    FilesLogCapture_Install();
    g_StateMachineWorker_Sleep = NoSleep;
    g_StateMachineWorker_ProcessorClock = ProcessorFollowsTheClock;
    s_Waited = 0;
  }

  void TearDown() override
  {
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    unsetenv("VORO_WORKER_REPORT_S");
    FilesLogCapture_Uninstall();
    s_Clock = nullptr;
  }

  // Quick (5 ms) and slow visits in turn for the span of fake time.
  void Run(uint64_t spanMS)
  {
    uint64_t end = m_Clock.MonotonicMS() + spanMS;
    while (m_Clock.MonotonicMS() < end)
      StateMachineWorker_Work();
  }

  FakeClock m_Clock;
  uint64_t m_Quick = 5;
  uint64_t m_Slow = 60;
};

} // namespace

TEST_F(StateMachineWorkerReportTest, EachIntervalLogsItsPassRateLongestPassWithItsTaskAndTheTaskCount)
{
  setenv("VORO_WORKER_REPORT_S", "2", 1);
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  ASSERT_NE(StateMachineWorker_CreateTask(&m_Quick, TakesTime, "Quick", nullptr), nullptr);
  ASSERT_NE(StateMachineWorker_CreateTask(&m_Slow, TakesTime, "Slow", "one"), nullptr);

  // 65 ms a pair of passes: some 31 passes in the first two seconds, then the line.
  Run(2100);
  std::vector<std::string> lines = WorkerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("passes/s, longest pass 60.000 ms (Slow/one), 2 tasks, 0 prio entries, processor time of "
                          "the longest pass 60.000 ms"),
            std::string::npos)
    << lines[0];
  double rate = atof(lines[0].c_str() + 8);
  EXPECT_NEAR(rate, 1000.0 / 32.5, 1.0) << lines[0];

  // The next interval starts afresh: once the slow task is quick, so is its longest pass.
  m_Slow = 1;
  Run(4100);
  lines = WorkerLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.back().find("longest pass 5.000 ms (Quick)"), std::string::npos) << lines.back();
}

// A pass that waits (a sync on a busy disk) is long but uses little of the processor: the line
// tells the two apart.
TEST_F(StateMachineWorkerReportTest, TheLongestPassShowsTheProcessorTimeItUsed)
{
  setenv("VORO_WORKER_REPORT_S", "2", 1);
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  ASSERT_NE(StateMachineWorker_CreateTask(&m_Quick, TakesTime, "Quick", nullptr), nullptr);
  ASSERT_NE(StateMachineWorker_CreateTask(&m_Slow, WaitsTime, "Sync", nullptr), nullptr);
  Run(2100);
  std::vector<std::string> lines = WorkerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("longest pass 60.000 ms (Sync), 2 tasks, 0 prio entries, processor time of the longest "
                          "pass 0.000 ms"),
            std::string::npos)
    << lines[0];
}

TEST_F(StateMachineWorkerReportTest, WithoutTheVariableNothingIsMeasuredOrLogged)
{
  unsetenv("VORO_WORKER_REPORT_S");
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  ASSERT_NE(StateMachineWorker_CreateTask(&m_Slow, TakesTime, "Slow", nullptr), nullptr);
  Run(10000);
  EXPECT_TRUE(WorkerLines().empty());
  EXPECT_EQ(g_StateMachineWorker.reportIntervalMS, 0u);
}
