// The AdvancedSchedule block inside real applications, over the real schedule manager under a real
// core session (the manager's task evaluates on the task worker, its files land in a temporary
// directory): how it names and opens its schedule, what it shows with and without a running item
// and when disabled, and that it never reads a schedule closed behind its back.
#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

namespace
{

const char kId[] = "5c0e0000-0000-4000-8000-0000000000b7";
const char kApp[] = "6d1f2e3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// Weekly on Mondays 08:00-10:00 with the first output on.
const char kItems[] =
  R"J([{"uuid":"11111111-0000-4000-8000-000000000001","title":"Morning","startDate":"2024-01-01","outputs":["Pump"],
        "repeat":{"type":"week","days":["mon"],"time":[{"start":"08:00:00","end":"10:00:00"}]}}])J";

class AdvancedScheduleTest : public pointstacks::PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    if (HasFatalFailure())
      return;
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    m_Clock.SetWallMS(kMonday);
    std::filesystem::create_directory("storage");
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    m_Families.Add({LOGICS_TYPE_ADVANCEDSCHEDULE}, Logics_AdvancedSchedule_Register);
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    wSchedulesV2_DisposeGlobal();
    m_Families.Restore();
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  void Load(const std::vector<std::string>& blocks, const char* name = "Building/Floor1")
  {
    LoadLogic(LogicDocument(kApp, blocks, name), &m_App);
  }
  void Tick() { Logic_Work(m_App, (double)m_Now / 1000.0, ++m_Tick); }
  Logics_AdvancedSchedule* Of(uint32_t id) { return (Logics_AdvancedSchedule*)Logic_GetBlock(m_App, id)->instance; }
  wScheduleV2* Schedule(const char* id)
  {
    wScheduleV2* schedule = nullptr;
    return g_wSchedulesV2 != nullptr && wSchedulesV2_GetSchedule(g_wSchedulesV2, id, &schedule) == 0 ? schedule
                                                                                                          : nullptr;
  }
  // Gives the schedule its items, lets the manager evaluate and the block read the result.
  void WriteItemsAndEvaluate(const char* id)
  {
    wScheduleV2* schedule = Schedule(id);
    ASSERT_NE(schedule, nullptr);
    ASSERT_EQ(wSchedulesV2_ApplyWrite(schedule, (std::string("{\"version\":2,\"items\":") + kItems + "}").c_str()), 0);
    Evaluate();
  }
  void Evaluate()
  {
    Run(2500);
    Tick();
  }

  static constexpr uint64_t kMonday = 1714975200000u + 1800000u; // 2024-05-06 08:30:00 CEST
  ScopedTZ m_TZ{s_CET};
  BlockFamilies m_Families;
  Logic* m_App = nullptr;
  int32_t m_Tick = 0;
};

std::string ScheduleBlock(uint32_t id, const std::string& constants, const std::vector<std::string>& inputs = {})
{
  return Block(id, LOGICS_TYPE_ADVANCEDSCHEDULE, constants, inputs);
}

} // namespace

TEST_F(AdvancedScheduleTest, MakesTheManagerThenOpensItsScheduleUnderTheApplicationsName)
{
  ASSERT_EQ(g_wSchedulesV2, nullptr);
  Load({ScheduleBlock(1, std::string(R"({"UUID":")") + kId + R"(","Name":"Heating","Output1":"Pump","Output2":"Fan"})"),
        ScheduleBlock(2, R"({"UUID":"5c0e0000-0000-4000-8000-0000000000b8"})"),
        ScheduleBlock(3, R"({"UUID":"5c0e0000-0000-4000-8000-0000000000b9","Name":""})")});
  // The first tick makes the manager, the second opens the schedules.
  Tick();
  ASSERT_NE(g_wSchedulesV2, nullptr);
  EXPECT_EQ(Schedule(kId), nullptr);
  Tick();
  struct
  {
    const char* id;
    const char* name;
  } cases[] = {{kId, "Building/Floor1/Heating"},
               {"5c0e0000-0000-4000-8000-0000000000b8", "Building/Floor1/NoName"},
               {"5c0e0000-0000-4000-8000-0000000000b9", "Building/Floor1"}};
  for (const auto& c : cases)
  {
    wScheduleV2* schedule = Schedule(c.id);
    ASSERT_NE(schedule, nullptr) << c.id;
    EXPECT_STREQ(schedule->name, c.name);
    EXPECT_EQ(schedule->readers, 1u) << c.id;
  }
  EXPECT_STREQ(Schedule(kId)->outputs[0].name, "Pump");
  EXPECT_STREQ(Schedule(kId)->outputs[1].name, "Fan");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, ">Output1 = \"Pump\""));
  EXPECT_EQ(Logic_GetBlock(m_App, 1)->period, 1);
}

TEST_F(AdvancedScheduleTest, ShowsTheRunningItemItsTimesTitleAndOutputs)
{
  Load({ScheduleBlock(1, std::string(R"({"UUID":")") + kId + R"(","Output1":"Pump"})")});
  Tick();
  Tick();
  // No item yet: nothing runs.
  Evaluate();
  Logics_AdvancedSchedule* block = Of(1);
  EXPECT_EQ(block->active, 0);
  EXPECT_DOUBLE_EQ(block->timeToNext, -1.0);
  EXPECT_DOUBLE_EQ(block->timeToEnd, -1.0);
  EXPECT_DOUBLE_EQ(block->nextStart, -1.0);
  for (uint8_t output : block->outputs)
    EXPECT_EQ(output, 0);

  ASSERT_NO_FATAL_FAILURE(WriteItemsAndEvaluate(kId));
  EXPECT_EQ(block->active, 1);
  EXPECT_DOUBLE_EQ(block->timeToNext, 0.0);
  double started = (double)(kMonday / 1000 - 1800);
  EXPECT_DOUBLE_EQ(block->nextStart, started);
  EXPECT_DOUBLE_EQ(block->nextEnd, started + 7200.0);
  EXPECT_NEAR(block->timeToEnd, 7200.0 - 1800.0, 5.0);
  EXPECT_STREQ(block->nextTitle.text, "Morning");
  EXPECT_EQ(block->outputs[0], 1);
  for (int i = 1; i < 8; i++)
    EXPECT_EQ(block->outputs[i], 0) << i;
  EXPECT_DOUBLE_EQ(block->value, 0.0);
  EXPECT_DOUBLE_EQ(block->nextOutput, 0.0);

  // Every output answers by its type and name.
  LogicBlock* element = Logic_GetBlock(m_App, 1);
  void* out = nullptr;
  for (const char* name : {"Active", "Output1", "Output8"})
    EXPECT_EQ(LogicBlock_GetOutput(element, "BOOL", name, &out), 1) << name;
  for (const char* name : {"Output0", "Output9", "Output10"})
    EXPECT_EQ(LogicBlock_GetOutput(element, "BOOL", name, &out), 0) << name;
  for (const char* name : {"Value", "TimeToNext", "TimeToEnd", "NextStart", "NextEnd", "NextOutput"})
    EXPECT_EQ(LogicBlock_GetOutput(element, "DEC", name, &out), 1) << name;
  EXPECT_EQ(LogicBlock_GetOutput(element, "STRING", "NextTitle", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(element, "DEC", "NextTitle", &out), 0);
}

TEST_F(AdvancedScheduleTest, ADisabledInputSwitchesTheScheduleOff)
{
  Load({Block(1, 2), ScheduleBlock(2, std::string(R"({"UUID":")") + kId + "\"}", {Wire("BOOL", "Disabled", 1, "Output")})});
  Tick();
  Tick();
  ASSERT_NO_FATAL_FAILURE(WriteItemsAndEvaluate(kId));
  Logics_AdvancedSchedule* block = Of(2);
  EXPECT_EQ(block->active, 1);

  ((Logics_PointInput*)Logic_GetBlock(m_App, 1)->instance)->output.boolean = 1;
  Tick();
  EXPECT_EQ(Schedule(kId)->disabled, 1);
  Evaluate();
  EXPECT_EQ(block->active, 0);
  EXPECT_DOUBLE_EQ(block->timeToNext, -1.0);
  EXPECT_DOUBLE_EQ(block->timeToEnd, -1.0);
  EXPECT_EQ(block->outputs[0], 0);
  EXPECT_STREQ(block->nextTitle.text, "");

  ((Logics_PointInput*)Logic_GetBlock(m_App, 1)->instance)->output.boolean = 0;
  Tick();
  Evaluate();
  EXPECT_EQ(block->active, 1);
}

TEST_F(AdvancedScheduleTest, ASecondBlockOnTheSameScheduleStaysIdleAndTheFirstKeepsIt)
{
  // With the manager there, both open on the first tick, in document order.
  ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 0);
  std::string constants = std::string(R"({"UUID":")") + kId + "\"}";
  Load({ScheduleBlock(1, constants), ScheduleBlock(2, constants)});
  Tick();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to initialize new wSchedulesV2! Errorcode: 1"));
  EXPECT_EQ(Of(1)->schedule, Schedule(kId));
  EXPECT_EQ(Of(2)->schedule, nullptr);
  EXPECT_EQ(Of(2)->failed, 1);
  ASSERT_NO_FATAL_FAILURE(WriteItemsAndEvaluate(kId));
  EXPECT_EQ(Of(1)->active, 1);
  EXPECT_EQ(Of(2)->active, 0);
  EXPECT_DOUBLE_EQ(Of(2)->timeToNext, 0.0); // never touched: its initial value
}

TEST_F(AdvancedScheduleTest, DisposingTheBlockClosesItsScheduleAndLeavesItsFiles)
{
  Load({ScheduleBlock(1, std::string(R"({"UUID":")") + kId + "\"}")});
  Tick();
  Tick();
  ASSERT_NO_FATAL_FAILURE(WriteItemsAndEvaluate(kId));
  ASSERT_NE(Schedule(kId), nullptr);
  Logic_Dispose(m_App);
  m_App = nullptr;
  EXPECT_EQ(Schedule(kId), nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::string("Schedules/") + kId + ".json"));

  // Loaded again, the block opens the same schedule with its items from the file.
  Load({ScheduleBlock(1, std::string(R"({"UUID":")") + kId + "\"}")});
  Tick();
  Evaluate();
  EXPECT_EQ(Of(1)->active, 1);
  EXPECT_STREQ(Of(1)->nextTitle.text, "Morning");
}

TEST_F(AdvancedScheduleTest, AScheduleClosedBehindItsBackIsNeverReadAgain)
{
  Load({ScheduleBlock(1, std::string(R"({"UUID":")") + kId + "\"}")});
  Tick();
  Tick();
  ASSERT_NO_FATAL_FAILURE(WriteItemsAndEvaluate(kId));
  // The session's delete is refused while the block reads the schedule.
  ASSERT_EQ(Schedule(kId)->readers, 1u);
  EXPECT_EQ(wSchedulesV2_RemoveSchedule(g_wSchedulesV2, Schedule(kId)), -1);
  // The manager going away frees it all the same; the block notices on its next tick and goes idle.
  wSchedulesV2_DisposeGlobal();
  Tick();
  EXPECT_EQ(Of(1)->schedule, nullptr);
  EXPECT_EQ(Of(1)->failed, 1);
  EXPECT_EQ(Of(1)->active, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "was closed; the block stays idle"));
  // A new manager with a schedule of that uuid is not the block's: it stays idle, and its disposal
  // leaves the new schedule alone.
  ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 0);
  wScheduleV2* other = nullptr;
  ASSERT_EQ(wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kId, "Other", nullptr, &other), 0);
  Tick();
  EXPECT_EQ(Of(1)->schedule, nullptr);
  Logic_Dispose(m_App);
  m_App = nullptr;
  EXPECT_EQ(Schedule(kId), other);
}
