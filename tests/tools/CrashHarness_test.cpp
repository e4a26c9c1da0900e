// The crash harness against the controller's real file writers: fifty kills leave every file old or
// new, and a writer that writes in place is caught, so a clean run means something.
#include "CrashHarness.h"

#include "Emulation.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

class CrashHarnessTest : public TempDirTest
{
protected:
  CrashHarnessOptions Options(uint32_t kills) const
  {
    CrashHarnessOptions options;
    options.dataDir = PathOf("data");
    options.writerPath = Emulation_ProgramPath(VORO_CRASH_HARNESS_PATH);
    options.kills = kills;
    options.seed = 26;
    options.verbose = 1;
    // Long enough lives for a writer on a busy disk (every write is synced) to get round its files,
    // and under an emulator for its slower start.
    options.minDelayUs = 3000u * (uint32_t)Emulation_TimeFactor();
    options.maxDelayUs = 120000u * (uint32_t)Emulation_TimeFactor();
    return options;
  }
};

TEST_F(CrashHarnessTest, FiftyKillsLeaveEveryFileWithItsOldOrNewContent)
{
  CrashHarnessOptions options = Options(50);
  CrashHarnessFigures figures;
  ASSERT_EQ(CrashHarness_Run(&options, &figures), 0);
  EXPECT_EQ(figures.kills, 50u);
  EXPECT_EQ(figures.exitedEarly, 0u);
  EXPECT_EQ(figures.failures, 0u);
  // Every kind of file was there to check (config, device, series, alarm, schedule, storage, order)
  // and the writers got past their start many times.
  EXPECT_GE(figures.filesChecked, 50u * 7u);
  EXPECT_GE(figures.writesDone, 50u);
  EXPECT_GT(figures.interrupted, 0u); // kills landed inside writes, not only between them
  for (const char* path : {"config.json", "alarms/crash.alarm", "bundles/_order.json"})
    EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("data/") + path))) << path;
}

TEST_F(CrashHarnessTest, AWriteInPlaceIsCaught)
{
  CrashHarnessOptions options = Options(30);
  options.tornSelfTest = 1;
  options.minDelayUs = 10000u * (uint32_t)Emulation_TimeFactor();
  options.verbose = 0;
  CrashHarnessFigures figures;
  ASSERT_EQ(CrashHarness_Run(&options, &figures), 0);
  EXPECT_GT(figures.failures, 0u);
  EXPECT_EQ(figures.exitedEarly, 0u);
}

TEST_F(CrashHarnessTest, AFolderWithEarlierContentIsRefused)
{
  std::filesystem::create_directories(PathOf("data"));
  std::ofstream(PathOf("data/config.json")) << "{}";
  CrashHarnessOptions options = Options(1);
  CrashHarnessFigures figures;
  EXPECT_EQ(CrashHarness_Run(&options, &figures), -1);
  EXPECT_EQ(figures.kills, 0u);
}

} // namespace
