// The clock blocks inside real applications on a scripted wall and monotonic clock: the wall clock
// across daylight-saving seams of the process time zone and a step from the cloud, the monotonic
// clocks and the creation offset of TimeSinceStart, and TimeCounter's stretches, reset and restore
// from its storage file.
#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/SystemTime.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace
{

class ClockBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_SYSTEMTIME, LOGICS_TYPE_SYSTEMMONOTONIC, LOGICS_TYPE_TIMECOUNTER,
                    LOGICS_TYPE_TIMESINCEBOOT, LOGICS_TYPE_TIMESINCESTART},
                   Logics_ClockBlocks_Register);
  }
  std::string StoragePath(uint32_t id)
  {
    return "storage/" + BlockUUID(id) + ".json";
  }
};

constexpr uint64_t kBeforeSpringSeamMS = 1'711'846'799'000ull; // 2024-03-31 00:59:59 UTC

int LocalIsDST(uint64_t wallMS)
{
  time_t instant = (time_t)(wallMS / 1000);
  struct tm local;
  localtime_r(&instant, &local);
  return local.tm_isdst;
}

TEST_F(ClockBlocksTest, WallClockRunsStraightThroughDaylightSavingSeams)
{
  Start({Block(1, LOGICS_TYPE_SYSTEMTIME), Block(2, LOGICS_TYPE_SYSTEMMONOTONIC)});
  EXPECT_EQ(Dec(1, "Time"), 0.0);
  EXPECT_EQ(Dec(2, "Monotonic"), 0.0);
  struct
  {
    const char* zone;
    uint64_t beforeMS; // one second before the seam, in UTC
  } seams[] = {
    {"CET-1CEST,M3.5.0,M10.5.0/3", kBeforeSpringSeamMS},      // 2024-03-31 02:00 CET springs to 03:00
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1'729'990'799'000ull},      // 2024-10-27 03:00 CEST falls to 02:00
    {"EST5EDT,M3.2.0,M11.1.0", 1'710'053'999'000ull},          // 2024-03-10 02:00 EST springs to 03:00
    {"UTC0", kBeforeSpringSeamMS},
  };
  double monotonic = 100.0;
  for (const auto& seam : seams)
  {
    ScopedTZ zone(seam.zone);
    SCOPED_TRACE(testing::Message() << seam.zone << " " << seam.beforeMS);
    if (std::string(seam.zone) != "UTC0")
    {
      ASSERT_NE(LocalIsDST(seam.beforeMS), LocalIsDST(seam.beforeMS + 1000)); // it is a seam
    }
    for (uint64_t step = 0; step <= 4; step++)
    {
      // Quarter-second passes: the wall output keeps its fraction and never jumps by the hour.
      m_Clock.SetWallMS(seam.beforeMS + step * 250);
      RunAt(monotonic);
      EXPECT_EQ(Dec(1, "Time"), (double)(seam.beforeMS + step * 250) / 1000.0);
      EXPECT_EQ(Dec(2, "Monotonic"), monotonic);
      monotonic += 0.25;
    }
  }
}

TEST_F(ClockBlocksTest, CloudClockStepMovesSystemTimeOnly)
{
  Start({Block(1, LOGICS_TYPE_SYSTEMTIME), Block(2, LOGICS_TYPE_SYSTEMMONOTONIC),
           Block(3, LOGICS_TYPE_TIMESINCEBOOT)});
  m_Clock.SetWallMS(kBeforeSpringSeamMS);
  RunAt(100.0);
  EXPECT_EQ(Dec(1, "Time"), 1'711'846'799.0);
  const uint64_t stepped = 1'800'000'000'000ull;
  ASSERT_EQ(SetSystemTimeMS(&stepped), 0);
  RunAt(101.0);
  EXPECT_EQ(Dec(1, "Time"), 1'800'000'000.0);
  EXPECT_EQ(Dec(2, "Monotonic"), 101.0);
  EXPECT_EQ(Dec(3, "Time"), 101.0);
}

TEST_F(ClockBlocksTest, TimeSinceStartCountsFromItsCreation)
{
  m_Clock.SetMonotonicMS(250'500);
  Start({Block(1, LOGICS_TYPE_TIMESINCESTART), Block(2, LOGICS_TYPE_TIMESINCEBOOT)});
  EXPECT_EQ(Dec(1, "Time"), 0.0);
  for (double at : {250.5, 300.0, 1000.25})
  {
    RunAt(at);
    EXPECT_EQ(Dec(2, "Time"), at);
    EXPECT_EQ(Dec(1, "Time"), at - 250.5);
    EXPECT_EQ(Dec(2, "Time") - Dec(1, "Time"), 250.5);
  }
}

TEST_F(ClockBlocksTest, BlocksWithoutInputsRefuseConnections)
{
  Start({BoolSource(9), Block(1, LOGICS_TYPE_SYSTEMTIME, "{}", {Wire("BOOL", "Active", 9, "Output")}),
           Block(2, LOGICS_TYPE_TIMESINCESTART)});
  void** slot = nullptr;
  for (uint32_t id : {1u, 2u})
  {
    EXPECT_EQ(LogicBlock_GetInput(Logic_GetBlock(m_App, id), "BOOL", "Active", &slot), 0);
    EXPECT_EQ(LogicBlock_GetInput(Logic_GetBlock(m_App, id), "DEC", "Time", &slot), 0);
  }
  void* out = nullptr;
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 1), "DEC", "Monotonic", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 1), "BOOL", "Time", &out), 0);
}

TEST_F(ClockBlocksTest, TimeCounterAccumulatesActiveStretches)
{
  Start({BoolSource(8), BoolSource(9),
           Block(1, LOGICS_TYPE_TIMECOUNTER, "{}",
                 {Wire("BOOL", "Active", 8, "Output"), Wire("BOOL", "Reset", 9, "Output")}),
           Block(2, LOGICS_TYPE_TIMECOUNTER)});
  // On for ten seconds, off for five, on for ten: the first run of each stretch adds nothing.
  struct
  {
    double from, to;
    bool active;
    double want;
  } stretches[] = {
    {100, 110, true, 10.0},
    {111, 115, false, 10.0},
    {116, 126, true, 20.0},
  };
  for (const auto& stretch : stretches)
  {
    SetBool(8, stretch.active);
    for (double t = stretch.from; t <= stretch.to; t += 0.5)
      RunAt(t);
    EXPECT_EQ(Dec(1, "Time"), stretch.want) << stretch.from;
  }
  EXPECT_EQ(Dec(2, "Time"), 0.0); // "Active" unconnected: nothing accumulates

  // Reset wins over Active; once released the next active run starts a fresh stretch.
  SetBool(9, true);
  for (double t = 127; t <= 130; t += 1.0)
  {
    RunAt(t);
    EXPECT_EQ(Dec(1, "Time"), 0.0) << t;
  }
  SetBool(9, false);
  RunAt(131);
  EXPECT_EQ(Dec(1, "Time"), 0.0);
  RunAt(133);
  EXPECT_EQ(Dec(1, "Time"), 2.0);
}

TEST_F(ClockBlocksTest, TimeCounterResumesFromItsStorage)
{
  // No storage file, then a file without the key: both start at 0 and say why at debug level.
  Start({Block(1, LOGICS_TYPE_TIMECOUNTER)});
  EXPECT_EQ(Dec(1, "Time"), 0.0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  WriteFileText(StoragePath(1), "{\"other\": 5}");
  Start({Block(1, LOGICS_TYPE_TIMECOUNTER)});
  EXPECT_EQ(Dec(1, "Time"), 0.0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -2"));

  // A count flushed at 3600 s is where a restart resumes.
  WriteFileText(StoragePath(1), "{\"time\": 3600}");
  Start({BoolSource(8), Block(1, LOGICS_TYPE_TIMECOUNTER, "{}", {Wire("BOOL", "Active", 8, "Output")})});
  EXPECT_EQ(Dec(1, "Time"), 3600.0);
  SetBool(8, true);
  for (double t = 200; t <= 230; t += 1.0)
    RunAt(t);
  EXPECT_EQ(Dec(1, "Time"), 3630.0);
  // The deferred writes keep the file at the count; disposing the application writes what is left.
  Logic_Dispose(m_App);
  m_App = nullptr;
  json_error_t error;
  json_t* stored = json_load_file(StoragePath(1).c_str(), 0, &error);
  ASSERT_NE(stored, nullptr) << error.text;
  EXPECT_EQ(json_number_value(json_object_get(stored, "time")), 3630.0);
  json_decref(stored);
  Start({Block(1, LOGICS_TYPE_TIMECOUNTER)});
  EXPECT_EQ(Dec(1, "Time"), 3630.0);
}

TEST_F(ClockBlocksTest, TimeCounterWritesStorageOnTicksOnly)
{
  Start({BoolSource(8), Block(1, LOGICS_TYPE_TIMECOUNTER, "{}", {Wire("BOOL", "Active", 8, "Output")})});
  SetBool(8, true);
  RunAt(100.0); // tick 1: the first deferred write of 0
  LogicBlock* block = Logic_GetBlock(m_App, 1);
  ASSERT_EQ(LogicBlock_FlushStorage(block), 0);
  RunAt(100.5); // no tick: the count moves, the storage does not
  EXPECT_EQ(Dec(1, "Time"), 0.5);
  EXPECT_EQ(block->storageDirty, 0);
  RunAt(101.0); // tick 2
  EXPECT_EQ(block->storageDirty, 1);
  EXPECT_EQ(block->saveNow, 0);
  json_t* value = nullptr;
  ASSERT_EQ(LogicBlock_GetStorageValue(block, "time", &value), 0);
  EXPECT_EQ(json_number_value(value), 1.0);
}

} // namespace
