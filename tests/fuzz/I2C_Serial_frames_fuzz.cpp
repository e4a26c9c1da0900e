// The companion chip's bytes come over a wire: any sequence may arrive, interleaved with our own
// requests and with time passing. The input is a script of (operation, argument) pairs.
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

namespace
{

// Bytes the chip has sent and the bridge has not yet read: the script appends at the back,
// LineRead takes from the front.
std::deque<uint8_t> s_Inbox;
size_t s_Written;
uint64_t s_NowMS;
// Length of the last read request the bridge accepted, the upper bound OnRead holds a reply to.
int32_t s_LastCount;

int ReadMonotonic(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_NowMS / 1000);
  now->tv_nsec = (long)(s_NowMS % 1000) * 1000000L;
  return 0;
}

int32_t LineOpen(void*) { return 0; }
int32_t LineClose(void*) { return 1; }
int32_t LineRead(void*, uint8_t* buffer, int32_t count)
{
  int32_t n = 0;
  while (n < count && !s_Inbox.empty())
  {
    buffer[n++] = s_Inbox.front();
    s_Inbox.pop_front();
  }
  return n;
}
int32_t LineWrite(void*, const uint8_t* bytes, int32_t count)
{
  // The largest frame is 259 bytes: a length byte of at most 255 plus the four bytes around the
  // payload.
  if (count < 1 || count > 259)
    abort();
  // A frame is never longer than what its own header says.
  if (bytes[0] == 0xFF && (count != bytes[1] + 4 || bytes[count - 1] != 0x1F))
    abort();
  s_Written += (size_t)count;
  // The total counts the bytes offered, even on a short write. Two writes of 5 bytes make 10, and
  // 10 % 7 is 3, so the second reports 4.
  return (s_Written % 7) == 3 ? count - 1 : count; // now and then a short write
}

void OnRead(void*, uint8_t, const uint8_t* data, int32_t length)
{
  if ((data == nullptr) != (length == 0) || length < 0 || length > 32 || length > s_LastCount)
    abort();
  // Reading each byte through a volatile sum keeps the loop from being optimised away, so a length
  // past the real data shows up under the sanitizer.
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < length; ++i)
    sum = (uint8_t)(sum + data[i]);
}

void OnAck(void*, uint8_t, uint8_t acknowledged)
{
  if (acknowledged > 1)
    abort();
}

void OnEvent(I2C_Serial*, int32_t event, int32_t value, void*)
{
  if (event == I2C_SERIAL_EVENT_ROTARY && (value < 0 || value > 8))
    abort();
}

void NoSleep(uint32_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 4096)
    return 0;
  g_StateMachineWorker_Sleep = NoSleep;
  g_SystemTime_ReadMonotonicClock = ReadMonotonic;
  if (StateMachineWorker_Initialize() != 0)
    return 0;
  s_Inbox.clear();
  s_Written = 0;
  s_NowMS = 1000;
  s_LastCount = 0;
  I2C_Serial* bridge = nullptr;
  if (I2C_Serial_Initialize(OnEvent, nullptr, &bridge) != 0)
    abort();
  bridge->transport = {nullptr, LineOpen, LineRead, LineWrite, LineClose, nullptr, nullptr};
  I2C_Serial_RegisterDevice(bridge, 0x78, OnAck, nullptr);
  I2C_Serial_SetReadHandler(bridge, 0x40, OnRead, nullptr);
  // Covers the longest write the script can ask for, 255 + 45 = 300 bytes.
  std::vector<uint8_t> payload(300, 0x5A);

  for (size_t i = 0; i + 1 < size; i += 2)
  {
    uint8_t op = data[i];
    uint8_t arg = data[i + 1];
    // The low three bits pick the operation and the high bits vary it: 0xC4 with argument 0xFF
    // writes 300 bytes to 0x78.
    switch (op & 7)
    {
    case 0:
    case 1:
    case 2:
      s_Inbox.push_back(arg);
      break;
    case 3:
      s_NowMS += arg;
      break;
    case 4:
      I2C_Serial_Write(bridge, (op & 0x80) ? 0x78 : 0x3C, payload.data(), (int32_t)arg + ((op & 0x40) ? 45 : 0));
      break;
    case 5:
      // Lengths run to 63, past the 32 that OnRead tolerates. A refused request leaves s_LastCount
      // alone, so the bound still belongs to the last accepted one.
      if (I2C_Serial_Read(bridge, (op & 0x80) ? 0x40 : 0x78, arg & 63) == 0)
        s_LastCount = arg & 63;
      break;
    case 6:
      if (I2C_Serial_ReadFromReg(bridge, 0x41, op, arg & 63) == 0)
        s_LastCount = arg & 63;
      break;
    default:
      // The argument is any address, so the handlers set up at 0x78 and 0x40 can be removed or
      // replaced while a read is pending.
      if (op & 0x80)
        I2C_Serial_UnregisterDevice(bridge, arg);
      else if (op & 0x40)
        I2C_Serial_SetReadHandler(bridge, arg, OnRead, nullptr);
      else
        I2C_Serial_RegisterDevice(bridge, arg, OnAck, nullptr);
      break;
    }
    I2C_Serial_Work(bridge, s_NowMS);
    if (bridge->state < I2C_SERIAL_STATE_START || bridge->state > I2C_SERIAL_STATE_RUNNING)
      abort();
    // A reply may be in progress only while a read is pending, and it never holds more than 32
    // bytes.
    if (bridge->replyReceived < 0 || bridge->replyReceived > 32 || bridge->replyLength > 32 ||
        (bridge->replyState != I2C_SERIAL_REPLY_IDLE && !bridge->readPending))
      abort();
    if (I2C_Serial_Ready(bridge) > 1)
      abort();
  }
  I2C_Serial_Dispose(bridge);
  StateMachineWorker_Dispose();
  SystemTime_RestoreClocks();
  return 0;
}
