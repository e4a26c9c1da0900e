// The "IO" model's firmware callbacks against the stand-in board's bootloader over a pseudo-terminal
// and the HTTPS server of the firmware tests: a start command runs the board's updater, and the
// status follows the updater's state, progress, target and error.
#include "Libs/Hardware/HardwareVirtual.h"

#include "../Veritane/Bootloader/FirmwareRig.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
struct Status
{
  int state = -1;
  std::string stateStr;
  double progress = -1;
  int64_t target = -1, current = -1, latest = -1;
  int error = -1;
  bool realProgress = false, booleanBeta = false;
};

Status ReadStatus(Hardware* hw)
{
  json_t* json = Hardware_FirmwareStatus(hw);
  Status s;
  s.state = (int)json_integer_value(json_object_get(json, "state"));
  const char* name = json_string_value(json_object_get(json, "stateStr"));
  s.stateStr = name != nullptr ? name : "";
  s.realProgress = json_is_real(json_object_get(json, "progress"));
  s.progress = json_real_value(json_object_get(json, "progress"));
  s.target = json_integer_value(json_object_get(json, "target"));
  s.current = json_integer_value(json_object_get(json, "current"));
  s.latest = json_integer_value(json_object_get(json, "latest"));
  s.error = (int)json_integer_value(json_object_get(json, "error"));
  s.booleanBeta = json_is_boolean(json_object_get(json, "hwBeta"));
  json_decref(json);
  return s;
}

int32_t StartCommand(Hardware* hw, const char* request)
{
  json_t* json = json_loads(request, 0, nullptr);
  int32_t rc = Hardware_FirmwareStart(hw, "io", json);
  json_decref(json);
  return rc;
}
} // namespace

class IOFirmwareTest : public FirmwareUpdateTest
{
protected:
  // The board on its firmware at version 3, online, with the settings exchanged: the unset target
  // is pinned to the running version, so nothing starts by itself.
  void StartOnline()
  {
    board.Btl().fwVersion = 3;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return hw.online && hw.synced && hw.info.mode == 2 && hw.settings.fwTarget == 3; }, 5000));
    ASSERT_EQ(Client()->state, VeritaneBootloaderClient_State_Idle);
  }
  // Runs until done, noting every state name the status showed and the largest progress.
  bool Watch(const std::function<bool()>& done, uint64_t ms)
  {
    return RunUntil(
      [&] {
        Status s = ReadStatus(&hw);
        seen.insert(s.stateStr);
        maxProgress = std::max(maxProgress, s.progress);
        return done();
      },
      ms);
  }
  std::set<std::string> seen;
  double maxProgress = 0;
};

TEST_F(IOFirmwareTest, StartWithoutAVersionInstallsTheNewestAndTheStatusFollowsTheUpdater)
{
  board.Btl().versionAfterReboot = 12;
  files[std::string(kBase) + "?json=true"] = Listing({{"3.ofw", false}, {"12.ofw", false}});
  ImageRecipe recipe;
  recipe.records = BoardStandin::FillerRecords(600, 50); // 12 records: the progress shows steps
  files[std::string(kBase) + "12.ofw"] = MakeImage(recipe);
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  Status idle = ReadStatus(&hw);
  EXPECT_EQ(idle.stateStr, "Idle");
  EXPECT_EQ(idle.current, 3);
  EXPECT_TRUE(idle.realProgress);
  EXPECT_TRUE(idle.booleanBeta);

  ASSERT_EQ(StartCommand(&hw, "{}"), 0);
  // "Always the newest" is the stored target, and the board is told so.
  EXPECT_EQ(hw.settings.fwTarget, 0u);
  EXPECT_EQ(hw.synced, 0);
  EXPECT_NE(ReadStatus(&hw).stateStr, "Idle"); // started at once, not at the next heartbeat
  ASSERT_TRUE(Watch([&] { return board.Btl().reboots > 0; }, 20000))
    << VeritaneBootloaderClient_StateName(Client()->state) << " error " << Client()->errorCode;
  EXPECT_EQ(board.Btl().written, recipe.records);
  for (const char* state : {"GettingLatest", "Erasing", "Programing", "Restarting"})
    EXPECT_EQ(seen.count(state), 1u) << state;
  EXPECT_NEAR(maxProgress, 100.0 * 11 / 12, 0.01);

  Status after = ReadStatus(&hw);
  EXPECT_EQ(after.stateStr, "Restarting");
  EXPECT_EQ(after.state, VeritaneBootloaderClient_State_Restarting);
  EXPECT_EQ(after.target, 12);
  EXPECT_EQ(after.latest, 12);
  EXPECT_EQ(after.error, 0);
  EXPECT_EQ(board.BoardSettings().fwTarget, 0u);
  ASSERT_TRUE(RunUntil([&] { return ReadStatus(&hw).current == 12; }, 3000));
}

// A failed update shows its error code; a new start from the error wait clears it and goes on.
TEST_F(IOFirmwareTest, AFailureIsReportedAndAStartAfterItRunsAgain)
{
  ImageRecipe recipe;
  recipe.version = 9;
  recipe.badMd5 = true;
  files[std::string(kBase) + "9.ofw"] = MakeImage(recipe);
  ASSERT_NO_FATAL_FAILURE(StartOnline());

  ASSERT_EQ(StartCommand(&hw, "{\"version\": 9}"), 0);
  EXPECT_EQ(hw.settings.fwTarget, 9u);
  EXPECT_EQ(hw.info.fwTarget, 9u);
  ASSERT_TRUE(RunUntil([&] { return ReadStatus(&hw).stateStr == "ERRORWAIT"; }, 15000))
    << VeritaneBootloaderClient_StateName(Client()->state);
  Status failed = ReadStatus(&hw);
  EXPECT_EQ(failed.error, VeritaneBootloaderClient_Error_BadImage);
  EXPECT_EQ(failed.target, 9);
  EXPECT_EQ(board.Btl().erases, 0u);
  // The board took the new target in the settings exchange.
  EXPECT_EQ(board.BoardSettings().fwTarget, 9u);

  recipe.badMd5 = false;
  files[std::string(kBase) + "9.ofw"] = MakeImage(recipe);
  ASSERT_EQ(StartCommand(&hw, "{\"version\": 9}"), 0);
  EXPECT_EQ(ReadStatus(&hw).error, 0);
  ASSERT_TRUE(Watch([&] { return board.Btl().verified > 0; }, 15000))
    << VeritaneBootloaderClient_StateName(Client()->state) << " error " << Client()->errorCode;
  EXPECT_EQ(board.Btl().written, recipe.records);
  EXPECT_EQ(seen.count("ERROR"), 0u);
}

TEST(IOFirmwareStatus, WithoutAFirmwareClientTheBoardIsIdle)
{
  Hardware hw = {};
  hw.info.mode = 2;
  hw.info.fwVersion = 41;
  hw.info.fwLatest = 44;
  hw.info.hwBeta = 1;
  snprintf(hw.info.modelName, sizeof hw.info.modelName, "VIO-8");
  Status s = ReadStatus(&hw);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.stateStr, "Idle");
  EXPECT_EQ(s.progress, 0.0);
  EXPECT_EQ(s.target, 0);
  EXPECT_EQ(s.error, 0);
  EXPECT_EQ(s.current, 41);
  EXPECT_EQ(s.latest, 44);
}
