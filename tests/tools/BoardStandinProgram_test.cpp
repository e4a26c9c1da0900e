// The stand-in board as a program: it links its end of a pseudo-terminal at the path it is given,
// the board link reaches it there, and it goes silent and talks again on command.
#include "BoardStandin.h"

#include "ChildProcess.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareImage.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "TempDir.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef VORO_BOARD_STANDIN_PATH
namespace
{
// These four fit Serial to the callbacks of wComLink, which hands back the pointer given at
// initialisation as an untyped context. Open turns any failure into -1.
int32_t Open(void* c) { return Serial_Open((Serial*)c) == 0 ? 0 : -1; }
int32_t Read(void* c, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)c, b, n); }
int32_t Write(void* c, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)c, b, n); }
void Close(void* c) { Serial_Close((Serial*)c); }
} // namespace

class BoardStandinProgram : public TempDirTest
{
};

// Runs the board program at the far end of a pseudo-terminal and a master Hardware in this
// process, then follows one link through its life: online, points synchronised, a value changed on
// the board, silence, and online again.
TEST_F(BoardStandinProgram, LinksItsPtyAndGoesSilentOnCommand)
{
  FilesLogCapture_Install();
  VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  ChildProcess child;
  std::string linkPath = PathOf("ttyBOARD");
  ASSERT_TRUE(child.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", linkPath}, m_Dir, PathOf("out.txt"), {}));
  // The path has to exist before the serial port is opened on it.
  ASSERT_TRUE(Standin_WaitFor([&] { return access(linkPath.c_str(), F_OK) == 0; }, 5000));

  TestImage image;
  HardwareMemory memory;
  HWFS fs;
  // Built from the bottom up, each layer taking a pointer to the one before: image, memory and
  // file system on one side, serial port and link on the other, and Hardware on top of both.
  FileEEPROM_Initialize(&image.eeprom, "hardware.dat");
  HardwareMemory_Initialize(&memory, &image, 32768, TestImage_Read, TestImage_Write);
  ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
  Serial serial;
  wComLink link;
  ASSERT_EQ(Serial_Initialize(&serial, linkPath.c_str(), 115200, 'n', 8, 1), 0);
  ASSERT_EQ(wComLink_Initialize(&link, &serial, Open, Read, Write, Close), 0);
  Hardware hw{};
  ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &link, &fs), 0);
  // The link and Hardware advance only through the Work calls in this loop, so each wait below
  // must go through it; a plain sleep would leave the board's messages unhandled. The last done()
  // counts a condition that came true in the final pass.
  auto runUntil = [&](const std::function<bool()>& done, uint64_t ms) {
    uint64_t end = SystemMonotonicMS() + ms;
    while (SystemMonotonicMS() < end && !done())
    {
      uint64_t now = SystemMonotonicMS();
      wComLink_Work(&link, now);
      Hardware_Work(&hw, now);
      usleep(2000);
    }
    return done();
  };
  EXPECT_TRUE(runUntil([&] { return hw.online == 1 && hw.synced == 1; }, 4000));
  // A fresh controller takes the board's own points: a digital input and a digital output.
  auto synced = [&](uint16_t index) {
    // The peripheral may not exist yet, so null means "not synced" rather than a failure.
    Peripheral* p = Hardware_GetPeripheral(&hw, index);
    return p != nullptr && p->syncState == PERIPHERAL_SYNC_DONE && p->settings.enabled == 1;
  };
  // An assertion rather than an expectation, because the two pointers fetched next are
  // dereferenced; synced has shown that they are not null.
  ASSERT_TRUE(runUntil([&] { return synced(0) && synced(1); }, 8000));
  Peripheral* input = Hardware_GetPeripheral(&hw, 0);
  Peripheral* output = Hardware_GetPeripheral(&hw, 1);
  EXPECT_STREQ(input->settings.name, "DI1");
  EXPECT_EQ(input->settings.type, PERIPHERAL_TYPE_DIGITAL_INPUT);
  EXPECT_EQ(input->settings.direction, PERIPHERAL_DIRECTION_MRSW);
  EXPECT_STREQ(output->settings.name, "DO1");
  EXPECT_EQ(output->settings.type, PERIPHERAL_TYPE_DIGITAL_OUTPUT);
  EXPECT_EQ(output->settings.direction, PERIPHERAL_DIRECTION_MWSR);
  ASSERT_TRUE(child.Send("value 0 on\n"));
  // The type is checked first, as the boolean member means something only once a BOOL value has
  // arrived.
  EXPECT_TRUE(runUntil([&] { return input->remoteValue.type == ComValue_Type_BOOL && input->remoteValue.value.boolean == 1; }, 3000));
  ASSERT_TRUE(child.Send("silent\n"));
  // The program still runs and its terminal stays open, so going offline has to come from the
  // silence itself.
  EXPECT_TRUE(runUntil([&] { return hw.online == 0; }, 5000));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Hardware: peer OFFLINE"));
  ASSERT_TRUE(child.Send("talk\n"));
  // The same link and Hardware objects must recover without being initialised again.
  EXPECT_TRUE(runUntil([&] { return hw.online == 1; }, 4000));

  // Taken down in the reverse order of use, so no layer outlives one it points to. The board is
  // told to quit only after that.
  Hardware_Dispose(&hw);
  wComLink_Dispose(&link);
  Serial_Dispose(&serial);
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
  FileEEPROM_Dispose(&image.eeprom);
  child.Stop("quit\n", 3000);
  EXPECT_NE(access(linkPath.c_str(), F_OK), 0); // the link is removed on the way out
  FilesLogCapture_Uninstall();
}

// The real controller updates the stand-in's firmware: the board runs version 3 and is told to run
// 12 (set on the board itself), the image for it is in the controller's firmware folder, and the
// board reports the erase, the verify and the reboot into the new version.
class BoardStandinFirmware : public StandinControllerTest
{
protected:
  void TearDown() override
  {
    // The board stops before the base class kills the controller and removes the directory that
    // holds its link and output.
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }
  // Reads the whole output again at each call, so a wait can poll it for new lines.
  std::string BoardOut() { return Standin_ReadAll(PathOf("board.out")); }
  ChildProcess m_Board;
};

// Three runs of real programs in sequence: one writes the firmware image and exits, one plays a
// board at version 3 that wants 12, and the controller has to find the image and carry the update
// through. The proof is read from the board's own output.
TEST_F(BoardStandinFirmware, TheRealControllerUpdatesTheBoardFromItsBootloaderSide)
{
  std::filesystem::create_directories(PathOf("controller/HW"));
  ChildProcess maker;
  ASSERT_TRUE(maker.Start({VORO_BOARD_STANDIN_PATH, "--write-image", PathOf("controller/HW"), "--image-version", "12",
                           "--image-bytes", "3000"},
                          m_Dir, PathOf("image.out"), {}));
  // The image must be complete before the controller starts, so the maker's exit is awaited and
  // its code checked.
  ASSERT_EQ(maker.Wait(10000), 0) << Standin_ReadAll(PathOf("image.out"));
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/HW/VIO-8_v7_stable_stable_12.ofw")))
    << Standin_ReadAll(PathOf("image.out"));

  std::string port = PathOf("controller/ttyBOARD");
  ASSERT_TRUE(m_Board.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", port, "--bootloader", "--fw-version", "3",
                             "--fw-target", "12"},
                            m_Dir, PathOf("board.out"), {}));
  // The controller is given this path as its board port, so the link must be there before it
  // starts.
  ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(port); }, 10000)) << BoardOut();
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_BOARD_PORT=" + port})));
  // The reboot is the last step, so once its line is there the earlier ones can be checked without
  // waiting.
  EXPECT_TRUE(Standin_WaitFor([&] { return BoardOut().find("btl rebooted version=12") != std::string::npos; }, 60000))
    << BoardOut() << ControllerLog();
  // The record count below is rounded up: 46 full records carry 2944 of the 3000 bytes, and the
  // 47th carries the last 56.
  std::string out = BoardOut();
  EXPECT_NE(out.find("btl erased"), std::string::npos);
  // 3000 bytes in records of 64.
  EXPECT_NE(out.find("btl verified records=47"), std::string::npos) << out;
  EXPECT_EQ(out.find("btl verify-mismatch"), std::string::npos) << out;
  // Asks the controller to end by itself, since TearDown would kill it and its exit code could not
  // be checked.
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}
#endif
