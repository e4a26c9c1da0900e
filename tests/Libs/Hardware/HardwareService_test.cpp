// The hardware service's stack against the stand-in board on a pseudo-terminal, over a real point
// manager and core session: its checked start and its stop, one point per peripheral across stops,
// starts and commits, the "IO" device going away under the peripherals, and the hardware master's
// hourly clock sync.
#include "Libs/Hardware/HardwareService.h"

#include "BoardStandin.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareVirtual.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>

using namespace pointstacks;

namespace
{
constexpr uint64_t kWall = 1700000000000ull; // 2023-11-14

BoardStandin::Record Input(const char* name, uint8_t type, uint8_t id)
{
  BoardStandin::Record record;
  record.saveTime = kWall;
  record.type = type;
  record.id = id;
  record.direction = 1;
  record.flags = 0xC0;
  record.name = name;
  return record;
}
} // namespace

class HardwareServiceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    m_Clock.SetWallMS(kWall);
    ASSERT_TRUE(board.Ok());
    g_HardwareService_SerialPath = board.SlavePath().c_str();
    board.BoardSettings() = {kWall, 2, 0xFFFFFFFFu, "stable"};
    board.Records()[0] = Input("DI1", PERIPHERAL_TYPE_DIGITAL_INPUT, 0);
    board.Records()[1] = Input("INT/RTC", PERIPHERAL_TYPE_RTC, 0);
    board.SetRtcIndex(1);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(HardwareService_Initialize(), 0);
  }
  void TearDown() override
  {
    HardwareService_Dispose();
    Services_DisposeGlobal();
    g_HardwareService_SerialPath = SERIAL_PATH_IOBOARD;
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }
  void Pass()
  {
    m_Now += 5;
    m_Clock.AdvanceMS(5);
    StateMachineWorker_Work(&m_Now);
    board.Pump(m_Now);
    usleep(500);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    for (uint64_t spent = 0; spent < ms; spent += 5)
    {
      Pass();
      if (done())
        return true;
    }
    return done();
  }
  bool Settled()
  {
    return RunUntil(
        [] {
          return g_Hardware != nullptr && g_Hardware->online && g_Hardware->peripherals.count == 2 &&
                 Hardware_GetPeripheral(g_Hardware, 1)->syncState == PERIPHERAL_SYNC_DONE &&
                 Hardware_GetPeripheral(g_Hardware, 0)->syncState == PERIPHERAL_SYNC_DONE;
        },
        20000);
  }
  int PointsHeld()
  {
    int held = 0;
    for (LinkedListNode* n = g_Hardware->peripherals.first; n != nullptr; n = n->next)
      held += ((Peripheral*)n->value)->point != nullptr;
    return held;
  }

  BoardStandin board;
};

TEST_F(HardwareServiceTest, StartBuildsTheStackAgainstTheBoardAndStopTearsItDown)
{
  EXPECT_EQ(HardwareService_RequestEEPROMReset(), 0);
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  EXPECT_EQ(std::filesystem::file_size(PathOf("hardware.dat")), 32768u);
  ASSERT_NE(g_Hardware, nullptr);
  ASSERT_NE(VirtualManager_GetModel("IO"), nullptr);
  ASSERT_NE(g_Hardware->ioDevice, nullptr);
  EXPECT_EQ(g_Hardware->ioDevice->model, VirtualManager_GetModel("IO"));
  // The reset asked for before the start is consumed once, by the next work call.
  HardwareService_Work(nullptr, 0);
  EXPECT_EQ(g_HardwareService->resetRequested, 0);

  ASSERT_TRUE(Settled());
  EXPECT_GE(board.Heartbeats(), 1u);
  EXPECT_GE(PointsHeld(), 1);
  json_t* data = json_object_get(g_Hardware->ioDevice->document, "data");
  ASSERT_TRUE(json_is_object(data));
  EXPECT_EQ(json_array_size(json_object_get(data, "peripherals")), 2u);

  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
  EXPECT_EQ(g_Hardware, nullptr);
  EXPECT_EQ(VirtualManager_GetModel("IO"), nullptr);

  // The image is read again: the peripheral count is there before any exchange.
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  ASSERT_NE(g_Hardware, nullptr);
  EXPECT_EQ(g_Hardware->settings.peripheralCount, 2u);
  EXPECT_EQ(g_Hardware->peripherals.count, 2);
  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
}

// After every stop and start (the device file read again) and every commit of the device's data,
// the device holds one point per peripheral, each peripheral holds the point its address names,
// and a value the board sends is the value that address reads.
TEST_F(HardwareServiceTest, StartsAndCommitsKeepOnePointPerPeripheralAndTheBoardsValueReachesIt)
{
  struct Step
  {
    const char* what;
    const char* commit; // the data committed, or none for a stop and start
    bool input;         // the value the board sends DI1 next
  } steps[] = {
    {"the first start", nullptr, true},
    {"a stop and start", nullptr, false},
    {"a second stop and start", nullptr, true},
    {"a commit that changes nothing", "{\"peripherals\": [{\"index\": 0, \"name\": \"DI1\"}]}", false},
    {"a commit that makes DI1's point again", "{\"peripherals\": [{\"index\": 0, \"logInterval\": 60000}]}", true},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.what);
    if (step.commit == nullptr)
    {
      if (g_Hardware != nullptr)
      {
        ASSERT_EQ(HardwareService_Stop(nullptr), 0);
      }
      ASSERT_EQ(HardwareService_Start(nullptr), 0);
      ASSERT_TRUE(Settled());
    }
    else
    {
      json_t* data = json_loads(step.commit, 0, nullptr);
      ASSERT_EQ(VirtualDevice_SetData(g_Hardware->ioDevice, data), 0);
      json_decref(data);
      ASSERT_EQ(VirtualDevice_CommitData(g_Hardware->ioDevice), 0);
    }
    VirtualDevice* device = g_Hardware->ioDevice;
    ASSERT_NE(device, nullptr);
    std::multiset<std::string> names;
    for (LinkedListNode* n = device->points.first; n != nullptr; n = n->next)
      names.insert(((VirtualPoint*)n->value)->name);
    EXPECT_EQ(names, (std::multiset<std::string>{"DI1", "INT/RTC"}));
    for (LinkedListNode* n = g_Hardware->peripherals.first; n != nullptr; n = n->next)
    {
      Peripheral* peripheral = (Peripheral*)n->value;
      VirtualPoint* named = nullptr;
      EXPECT_EQ(VirtualDevice_GetPoint(device, peripheral->settings.name, &named), 0);
      EXPECT_EQ(named, peripheral->point) << peripheral->settings.name;
    }

    std::string address = std::string(device->id.text) + ".DI1";
    ComValue sent = None();
    sent.type = ComValue_Type_BOOL;
    sent.value.boolean = step.input ? 1 : 0;
    ASSERT_TRUE(board.SendValue(0, sent));
    EXPECT_TRUE(RunUntil(
        [&] {
          VirtualPoint* point = nullptr;
          return VirtualManager_GetPoint(address.c_str(), &point) == 0 && point != nullptr &&
                 point->value.type == ComValue_Type_BOOL && ComValue_ToBool(&point->value) == step.input;
        },
        5000));
  }
  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
}

TEST_F(HardwareServiceTest, AFailedStepUndoesTheStepsBeforeIt)
{
  std::filesystem::create_directory(PathOf("hardware.dat"));
  EXPECT_EQ(HardwareService_Start(nullptr), -4);
  EXPECT_EQ(g_Hardware, nullptr);
  EXPECT_EQ(g_HardwareService->built, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "FileEEPROM_Initialize(hardware.dat)"));
  // Started again a second later, it fails the same way without saying it again.
  size_t said = 0;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    said += line.level == VLOG_LEVEL_ERR && line.text.find("hardware.dat") != std::string::npos ? 1 : 0;
  EXPECT_EQ(HardwareService_Start(nullptr), -4);
  size_t again = 0;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    again += line.level == VLOG_LEVEL_ERR && line.text.find("hardware.dat") != std::string::npos ? 1 : 0;
  EXPECT_EQ(again, said);
  std::filesystem::remove(PathOf("hardware.dat"));

  // Another board link in the way: never shared, never a success.
  Hardware* other = g_Hardware;
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  other = g_Hardware;
  g_Hardware = nullptr;
  Hardware* ours = other;
  ASSERT_EQ(Hardware_InitializeGlobal(Hardware_Role_Master, &g_HardwareService->link, &g_HardwareService->fileSystem), 0);
  Hardware* squatter = g_Hardware;
  g_Hardware = ours;
  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
  g_Hardware = squatter;
  EXPECT_EQ(HardwareService_Start(nullptr), -6);
  EXPECT_EQ(g_Hardware, squatter);
  EXPECT_EQ(g_HardwareService->built, 0);
  Hardware_DisposeGlobal();
}

TEST_F(HardwareServiceTest, TheIODeviceGoingAwayLeavesNoPeripheralHoldingItsPoints)
{
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  ASSERT_TRUE(Settled());
  ASSERT_GE(PointsHeld(), 1);

  // The cloud deletes the device: the model's destroy, then the manager frees it with its points.
  VirtualDevice* device = g_Hardware->ioDevice;
  EXPECT_EQ(Hardware_DestroyHandle(g_Hardware, device->id.text), 0);
  ASSERT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
  EXPECT_EQ(PointsHeld(), 0);
  EXPECT_EQ(g_Hardware->ioDevice, nullptr);
  for (int i = 0; i < 50; i++)
    Pass();

  // The point manager disposed under a running service (the old stop order): the next work call
  // forgets what it freed, and the stop frees nothing twice.
  ASSERT_EQ(HardwareService_Stop(nullptr), 0);
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  ASSERT_TRUE(Settled());
  ASSERT_GE(PointsHeld(), 1);
  VirtualManager_Dispose();
  HardwareService_Work(nullptr, 0);
  EXPECT_EQ(PointsHeld(), 0);
  EXPECT_EQ(g_Hardware->ioDevice, nullptr);
  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
  ASSERT_EQ(VirtualManager_Initialize(), 0);
}

TEST_F(HardwareServiceTest, HourlyClockSyncTrustsOnlyAPlausibleBoardAndPrefersSNTP)
{
  ASSERT_EQ(HardwareService_Start(nullptr), 0);
  ASSERT_TRUE(Settled());
  HardwareMaster* master = &g_HardwareService->master;
  Peripheral* rtc = Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC");
  ASSERT_NE(rtc, nullptr);
  struct Case
  {
    const char* what;
    int64_t boardOffset; // from the wall clock
    uint64_t boardAbsolute; // used when non-zero
    int32_t failed;
    bool wallSet;
  } cases[] = {
      {"4000 ms apart, no SNTP", 4000, 0, 1, false},
      {"4001 ms apart, no SNTP", 4001, 0, 1, true},
      {"an RTC that lost its time", 0, 1000, 1, false},
      {"SNTP answered: the board does not set the wall clock", 60000, 0, 0, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    uint64_t wall = m_Clock.WallMS();
    uint32_t sets = m_Clock.SetCount();
    ComValue board = U64(c.boardAbsolute != 0 ? c.boardAbsolute : wall + c.boardOffset);
    Peripheral_SetRemote(rtc, &board);
    HardwareMaster_NTP_Callback(nullptr, m_Now, c.failed, master, wall);
    EXPECT_EQ(m_Clock.SetCount() > sets, c.wallSet);
  }
  // The last case: SNTP answered 60 s off the board, so the board's clock is set to the SNTP time.
  EXPECT_EQ(rtc->localValue.type, ComValue_Type_UI64);
  EXPECT_EQ(rtc->localValue.value.u64, m_Clock.WallMS());

  // A block holding the RTC: refused and logged, at every run.
  void* object = nullptr;
  ASSERT_EQ(Peripheral_TakeOwnership(rtc, &object, 0x1234), 0);
  ComValue stale = U64(m_Clock.WallMS() - 3600000);
  Peripheral_SetRemote(rtc, &stale);
  HardwareMaster_NTP_Callback(nullptr, m_Now, 0, master, m_Clock.WallMS() + 99000);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to take ownership of RTC!"));
  EXPECT_NE(rtc->localValue.value.u64, m_Clock.WallMS() + 99000);
  Peripheral_ReleaseOwnership(rtc, &object, 0x1234);
  EXPECT_EQ(HardwareService_Stop(nullptr), 0);
}

TEST(HardwareServiceBare, ResetBeforeInitializeIsRefused)
{
  EXPECT_EQ(HardwareService_RequestEEPROMReset(), -1);
  EXPECT_EQ(HardwareService_Start(nullptr), -1);
  EXPECT_EQ(HardwareService_Stop(nullptr), -1);
}
