// The controller's end of a board line for tests: the stand-in board on a pseudo-terminal, a serial
// port and wCom link on its far end, and a board file system in the working directory; plus the
// polling loop the board-link tests drive it with (real clocks, a deadline, never a bare sleep).
#pragma once

#include "BoardStandin.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareImage.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComLink.h"

#include <gtest/gtest.h>

#include <functional>

struct BoardLine
{
  BoardStandin board;
  TestImage image;
  HardwareMemory memory;
  HWFS fs;
  Serial serial;
  wComLink link;

  static int32_t SerialOpen(void* c) { return Serial_Open((Serial*)c) == 0 ? 0 : -1; }
  static int32_t SerialRead(void* c, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)c, b, n); }
  static int32_t SerialWrite(void* c, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)c, b, n); }
  static void SerialClose(void* c) { Serial_Close((Serial*)c); }

  // In the working directory (a TempDirTest's); use with ASSERT_NO_FATAL_FAILURE.
  void Open()
  {
    ASSERT_TRUE(board.Ok());
    FileEEPROM_Initialize(&image.eeprom, "hardware.dat");
    HardwareMemory_Initialize(&memory, &image, 32768, TestImage_Read, TestImage_Write);
    ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
    ASSERT_EQ(Serial_Initialize(&serial, board.SlavePath().c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(wComLink_Initialize(&link, &serial, SerialOpen, SerialRead, SerialWrite, SerialClose), 0);
  }
  void Close()
  {
    wComLink_Dispose(&link);
    Serial_Dispose(&serial);
    HWFS_Dispose(&fs);
    HardwareMemory_Dispose(&memory);
    FileEEPROM_Dispose(&image.eeprom);
  }
};

// Runs pass until done holds or ms have gone by; done's last verdict.
inline bool BoardLine_RunUntil(const std::function<void()>& pass, const std::function<bool()>& done, uint64_t ms)
{
  uint64_t end = SystemMonotonicMS() + ms;
  while (SystemMonotonicMS() < end)
  {
    pass();
    if (done())
      return true;
  }
  return done();
}
