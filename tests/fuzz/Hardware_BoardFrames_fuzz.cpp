// Messages from the I/O board: value updates, heartbeats, the board's "Device" record, firmware
// notes, a peripheral's "Peripheral" record and the bootloader's messages. A board with other
// firmware, or a line with noise the frame check let through, may send any body: each message is
// taken or refused with a code, and the settings and peripherals it changes stay usable. Every input
// starts a fresh link over a fresh settings image in a temporary folder; the serial line is a stub
// that takes every write and never has bytes to read.
// Input: records of [kind][u16 big-endian length][body]; kind % 6 picks the message.
#include "FuzzSupport.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/wCom/wComLink.h"
#include "tests/Libs/Hardware/HardwareImage.h"

#include <cstdlib>
#include <cstring>

static int32_t LineOpen(void*)
{
  return 0;
}
static int32_t LineRead(void*, uint8_t*, uint32_t)
{
  return 0;
}
static int32_t LineWrite(void*, const uint8_t*, uint32_t count)
{
  return (int32_t)count;
}
static void LineClose(void*)
{
}

static void _Deliver(Hardware* hardware, uint8_t kind, const uint8_t* body, uint32_t length, uint64_t now)
{
  static const char* const s_Methods[] = {nullptr, "Heartbeat", "Device", "Firmware", "Peripheral", nullptr};
  ComMessage message;
  if (ComMessage_Initialize(&message, kind & 0x80 ? ComMessage_Type_Request : ComMessage_Type_UnAck,
                            (int32_t)length + 1) != 0)
    abort();
  const char* method = s_Methods[kind % 6];
  if (method != nullptr)
    ComMessage_SetMethodString(&message, method);
  if (kind % 6 == 5)
    ComValue_SetString(&message.function, "VRT-BTL", 0);
  if (length > 0 && Buffer_AddBuffer(&message.body, body, length) != 0)
    abort();
  Hardware_MessageReceived(hardware, &message, now);
  ComMessage_Dispose(&message);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzEnterTempDir("board-fuzz");
  if (size > 1 << 14)
    return 0;
  FuzzSetClocks(1700000000000ull, 100000);
  unlink("hardware.dat");

  static TestImage image;
  static HardwareMemory memory;
  static HWFS fs;
  static wComLink link;
  static Hardware hardware;
  image = TestImage{};
  if (FileEEPROM_Initialize(&image.eeprom, "hardware.dat") < 0 ||
      HardwareMemory_Initialize(&memory, &image, 32768, TestImage_Read, TestImage_Write) != 0 ||
      HWFS_Initialize(&fs, &memory) != 0 ||
      wComLink_Initialize(&link, nullptr, LineOpen, LineRead, LineWrite, LineClose) != 0)
    abort();
  memset(&hardware, 0, sizeof hardware);
  bool started = Hardware_Initialize(&hardware, Hardware_Role_Master, &link, &fs) == 0;
  uint64_t now = FuzzMonotonicMS();
  for (size_t at = 0; started && at + 3 <= size;)
  {
    uint8_t kind = data[at];
    uint32_t length = (uint32_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (length > size - at)
      length = (uint32_t)(size - at);
    _Deliver(&hardware, kind, data + at, length, now);
    at += length;
    // The link's own pass between messages: the peripherals a record made start their exchanges.
    now += 50;
    FuzzSetClocks(1700000000000ull + (now - 100000), now);
    Hardware_Work(&hardware, now);
  }
  if (started)
    Hardware_Dispose(&hardware);
  wComLink_Dispose(&link);
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
  FileEEPROM_Dispose(&image.eeprom);
  FuzzReapTasks();
  return 0;
}
