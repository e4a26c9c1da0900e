// The hardware master's front panel against the stand-in companion chip on a pseudo-terminal: the
// bridge comes up on the chip's boot mark, the panel is found by its acknowledgements and brought up,
// the front-panel service's screen reaches the chip's display memory, the knob and button reach the
// service, a reboot of the chip keeps the panel going, and a dispose gives the port back.
#include "Libs/Hardware/HardwareMaster.h"

#include "FakeClock.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/Veritane/Oled/SH1106.h"
#include "tests/Libs/Hardware/PanelBringUp.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

void NoSleep(uint32_t) {}

// In a folder of its own: the service registry keeps its files in the working folder, which tests
// running side by side must not share.
class HardwareMasterPanel : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_TRUE(m_Chip.Ok());
    m_Chip.AddOled(0x78);
    m_Path = m_Chip.SlavePath();
    g_HardwareMaster_PanelSerialPath = m_Path.c_str();
  }
  void TearDown() override
  {
    if (m_Started)
      HardwareMaster_Dispose(&m_Master);
    g_HardwareMaster_PanelSerialPath = "/dev/ttyUSB3";
    OledService_Dispose();
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  void Start()
  {
    ASSERT_EQ(HardwareMaster_Initialize(&m_Master, nullptr), 0);
    m_Started = true;
  }

  // Worker passes 1 ms apart with the chip answering in between, until done or limit ms passed.
  bool Run(const std::function<bool()>& done, int limitMS)
  {
    for (int i = 0; i < limitMS; ++i)
    {
      if (done())
        return true;
      m_Clock.AdvanceMS(1);
      m_Chip.Pump(0);
      StateMachineWorker_Work(nullptr);
    }
    return done();
  }

  void BringUp()
  {
    PanelBringUp(m_Master, m_Chip, [&](const std::function<bool()>& done, int limitMS) { return Run(done, limitMS); });
  }

  bool SameAsFrame() const { return PanelShowsFrame(m_Chip, m_Master); }

  bool Lit() const
  {
    for (int page = 0; page < 8; ++page)
      for (int x = 0; x < 128; ++x)
        if (m_Chip.Oled().Byte(x + 2, page) != 0)
          return true;
    return false;
  }

  FakeClock m_Clock{1700000000000ull, 100000};
  CompanionChip m_Chip;
  std::string m_Path;
  HardwareMaster m_Master{};
  bool m_Started = false;
};

TEST_F(HardwareMasterPanel, WiresThePanelAndShowsTheServicesScreen)
{
  Start();
  ASSERT_NE(m_Master.bridge, nullptr);
  ASSERT_NE(m_Master.oled, nullptr);
  ASSERT_NE(m_Master.display, nullptr);
  EXPECT_STREQ(m_Master.serial.path.text, m_Path.c_str());
  EXPECT_EQ(m_Master.serial.baud, 115200);
  EXPECT_EQ(m_Master.oled->address, 0x78);
  EXPECT_EQ(m_Master.oled->probe, 1);
  EXPECT_EQ(m_Master.bridge->slots[0].address, 0x78);
  EXPECT_EQ(m_Master.bridge->slots[0].ackHandler, SH1106_OnBridgeAck);
  EXPECT_EQ(m_Master.display->flush, SH1106_OnUpdate);
  EXPECT_EQ(m_Master.display->userData, m_Master.oled);

  BringUp();
  EXPECT_TRUE(m_Chip.Oled().On());
  EXPECT_TRUE(Lit()) << "the home screen says there are no pages";
  EXPECT_EQ(m_Master.oled->state, SH1106_STATE_RUN);

  // The knob and the button reach the service (it takes the input at its next tick); the chip's own
  // click classes do not.
  struct
  {
    uint8_t byte;
    bool input;
  } cases[] = {{0x0E, true}, {0x0A, true}, {0x0B, true}, {0x0F, true}, {0x0C, true}, {0x0D, true},
               {0xAD, false}, {0xBD, false}, {0xCD, false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.byte);
    ASSERT_TRUE(Run([&] { return g_OledService->input == 0; }, 100));
    m_Clock.AdvanceMS(10);
    uint64_t before = g_OledService->lastInputMS;
    ASSERT_TRUE(m_Chip.Send({c.byte}));
    // The bridge takes one byte a pass, and the acknowledgements of the full refreshes come first.
    bool moved = Run([&] { return g_OledService->lastInputMS != before; }, 2000);
    EXPECT_EQ(moved, c.input);
    if (c.byte == 0x0C)
    {
      EXPECT_NE(g_OledService->nav.buttonDownMS, 0u);
    }
    if (c.byte == 0x0D)
    {
      EXPECT_EQ(g_OledService->nav.buttonDownMS, 0u);
    }
  }

  HardwareMaster_Dispose(&m_Master);
  m_Started = false;
  EXPECT_EQ(m_Master.bridge, nullptr);
  EXPECT_EQ(m_Master.oled, nullptr);
  EXPECT_EQ(m_Master.display, nullptr);
  EXPECT_FALSE(m_Chip.PeerOpen()) << "the port is closed";
}

TEST_F(HardwareMasterPanel, AChipThatRebootsWhileRunningKeepsThePanelGoing)
{
  Start();
  BringUp();
  int32_t updates = m_Master.display->updateCount;
  ASSERT_TRUE(m_Chip.SendBoot());
  ASSERT_TRUE(Run([&] { return m_Master.oled->presence == 0; }, 200)) << "the reboot resets the presence";
  EXPECT_EQ(m_Master.bridge->state, I2C_SERIAL_STATE_RUNNING);
  EXPECT_EQ(m_Master.oled->state, SH1106_STATE_RUN) << "the driver stays up";
  ASSERT_TRUE(Run([&] { return m_Master.oled->presence == 1; }, 8000));
  EXPECT_GE(m_Master.display->updateCount, updates) << "not invalidated: the panel kept its memory";

  // What is drawn now still reaches the panel.
  Display_FillRect(m_Master.display, 0, 0, 128, 64, DISPLAY_COLOR_WHITE);
  Display_Update(m_Master.display, 0);
  EXPECT_TRUE(Run([&] { return m_Chip.Oled().Byte(2, 0) == 0xFF || SameAsFrame(); }, 2000));
}

TEST_F(HardwareMasterPanel, APanelPortThatIsNotThereIsTriedAgainAndCostsOnlyThePanel)
{
  g_HardwareMaster_PanelSerialPath = "/nonexistent/ttyUSB3";
  Start();
  ASSERT_NE(m_Master.bridge, nullptr);
  Run([] { return false; }, 3500);
  EXPECT_EQ(m_Master.bridge->state, I2C_SERIAL_STATE_START);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "I2C_Serial: the line did not open; next try in 2000 ms"));
  EXPECT_EQ(m_Master.oled->presence, 0);
  EXPECT_NE(m_Master.task, nullptr);
}

} // namespace
