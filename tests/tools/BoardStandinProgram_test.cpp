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

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef VORO_BOARD_STANDIN_PATH
namespace
{
int32_t Open(void* c) { return Serial_Open((Serial*)c) == 0 ? 0 : -1; }
int32_t Read(void* c, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)c, b, n); }
int32_t Write(void* c, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)c, b, n); }
void Close(void* c) { Serial_Close((Serial*)c); }
} // namespace

class BoardStandinProgram : public TempDirTest
{
};

TEST_F(BoardStandinProgram, LinksItsPtyAndGoesSilentOnCommand)
{
  FilesLogCapture_Install();
  VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  ChildProcess child;
  std::string linkPath = PathOf("ttyBOARD");
  ASSERT_TRUE(child.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", linkPath}, m_Dir, PathOf("out.txt"), {}));
  ASSERT_TRUE(Standin_WaitFor([&] { return access(linkPath.c_str(), F_OK) == 0; }, 5000));

  TestImage image;
  HardwareMemory memory;
  HWFS fs;
  FileEEPROM_Initialize(&image.eeprom, "hardware.dat");
  HardwareMemory_Initialize(&memory, &image, 32768, TestImage_Read, TestImage_Write);
  ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
  Serial serial;
  wComLink link;
  ASSERT_EQ(Serial_Initialize(&serial, linkPath.c_str(), 115200, 'n', 8, 1), 0);
  ASSERT_EQ(wComLink_Initialize(&link, &serial, Open, Read, Write, Close), 0);
  Hardware hw{};
  ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &link, &fs), 0);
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
  ASSERT_TRUE(child.Send("silent\n"));
  EXPECT_TRUE(runUntil([&] { return hw.online == 0; }, 5000));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Hardware: peer OFFLINE"));
  ASSERT_TRUE(child.Send("talk\n"));
  EXPECT_TRUE(runUntil([&] { return hw.online == 1; }, 4000));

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
#endif
