// The controller's end of a board line for the benchmarks: a serial port on the stand-in board's
// pseudo-terminal whose two directions can be held to what a UART at 115200 baud 8N1 passes (the
// pseudo-terminal accepts the speed but moves bytes as fast as both ends read): the board sees
// written bytes and the link reads the board's bytes only as the wire moves them, one byte time
// apart, and a board memory image in RAM for the board file system.
#pragma once

#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareMemory.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "tools/board-standin/BoardStandin.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int32_t kBaud = 115200;
// 8N1: a start bit, eight data bits and a stop bit for every byte.
constexpr double kLineBytesPerSecond = kBaud / 10.0;

/* ------------------------------------------------------------ the metered line */

// One direction of the line. A byte reaches the far end one byte time after the one before it has,
// or after it was offered when the wire was idle: bytes pass only once the wire has moved them, and
// the wire runs without a break only while bytes wait for it. Idle time pays for nothing: once all
// that was offered has passed, the next byte starts its byte time when it is offered.
struct Meter
{
  bool on = false;
  bool waiting = false;     // bytes have been offered that have not all passed
  Clock::time_point wire{}; // when the wire finished the last byte it passed (or began the waiting ones)
  uint64_t bytes = 0;       // handed to the far end, metered or not

  // The line starts idle, with nothing offered.
  void Reset()
  {
    waiting = false;
    wire = Clock::now();
  }
  // Bytes wait for the wire from now on; nothing changes while some already wait.
  void Offer(Clock::time_point now)
  {
    if (waiting)
      return;
    waiting = true;
    wire = now;
  }
  // How many of want waiting bytes the wire has moved by now.
  uint32_t Moved(uint32_t want) const
  {
    double moved = std::chrono::duration<double>(Clock::now() - wire).count() * kLineBytesPerSecond;
    return moved >= (double)want ? want : (uint32_t)std::max(0.0, moved);
  }
  // n bytes passed to the far end; drained: nothing more waits.
  void Passed(int32_t n, bool drained)
  {
    if (n > 0)
      wire += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / kLineBytesPerSecond));
    if (drained)
      waiting = false;
  }
};

// What the controller's serial driver holds for the wire, as the kernel's transmit buffer of a
// serial port does: a write returns as soon as its bytes are queued, the board sees them one byte
// time apart.
constexpr size_t kTransmitBuffer = 4096;

struct Carrier
{
  Serial serial;
  Meter tx, rx;
  std::vector<uint8_t> queued; // written by the link, not yet on the wire's far end
};

// Whether the far end's bytes wait in the line (readable without blocking).
inline bool CarrierHasInput(const Carrier* carrier)
{
  pollfd entry = {carrier->serial.descriptor, POLLIN, 0};
  return carrier->serial.descriptor >= 0 && poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Hands the board what the wire has moved of the queued bytes.
inline void CarrierSend(Carrier* carrier)
{
  if (carrier->queued.empty())
    return;
  uint32_t moved = carrier->tx.Moved((uint32_t)carrier->queued.size());
  if (moved == 0)
    return;
  int32_t n = Serial_Write(&carrier->serial, carrier->queued.data(), moved);
  if (n <= 0)
    return;
  carrier->queued.erase(carrier->queued.begin(), carrier->queued.begin() + n);
  carrier->tx.bytes += (uint64_t)n;
  carrier->tx.Passed(n, carrier->queued.empty());
}

inline int32_t CarrierOpen(void* context)
{
  return Serial_Open(&((Carrier*)context)->serial) == 0 ? 0 : -1;
}

inline int32_t CarrierRead(void* context, uint8_t* buffer, uint32_t capacity)
{
  Carrier* carrier = (Carrier*)context;
  if (!carrier->rx.on)
  {
    int32_t n = Serial_Read(&carrier->serial, buffer, capacity);
    carrier->rx.bytes += n > 0 ? (uint64_t)n : 0;
    return n;
  }
  // The board's bytes start on the wire when they are there, not when the link first asks.
  if (!carrier->rx.waiting)
  {
    if (!CarrierHasInput(carrier))
      return 0;
    carrier->rx.Offer(Clock::now());
  }
  uint32_t allowed = carrier->rx.Moved(capacity);
  if (allowed == 0)
    return 0;
  int32_t n = Serial_Read(&carrier->serial, buffer, allowed);
  carrier->rx.bytes += n > 0 ? (uint64_t)n : 0;
  // A short read: the line had delivered all the board had sent.
  carrier->rx.Passed(n, n < (int32_t)allowed);
  return n;
}

inline int32_t CarrierWrite(void* context, const uint8_t* bytes, uint32_t count)
{
  Carrier* carrier = (Carrier*)context;
  if (!carrier->tx.on)
  {
    int32_t n = Serial_Write(&carrier->serial, bytes, count);
    carrier->tx.bytes += n > 0 ? (uint64_t)n : 0;
    return n;
  }
  CarrierSend(carrier);
  uint32_t n = (uint32_t)std::min<size_t>(count, kTransmitBuffer - carrier->queued.size());
  if (n == 0)
    return 0;
  if (carrier->queued.empty())
    carrier->tx.Offer(Clock::now());
  carrier->queued.insert(carrier->queued.end(), bytes, bytes + n);
  return (int32_t)n;
}

inline void CarrierClose(void* context)
{
  Carrier* carrier = (Carrier*)context;
  carrier->queued.clear();
  carrier->tx.Reset();
  carrier->rx.Reset();
  Serial_Close(&carrier->serial);
}

constexpr uint32_t kImageSize = 32768;

inline int32_t RamRead(void* context, uint32_t offset, void* buffer, uint32_t length)
{
  std::vector<uint8_t>* image = (std::vector<uint8_t>*)context;
  if ((uint64_t)offset + length > image->size())
    return -1;
  memcpy(buffer, image->data() + offset, length);
  return 0;
}

inline int32_t RamWrite(void* context, uint32_t offset, const void* buffer, uint32_t length)
{
  std::vector<uint8_t>* image = (std::vector<uint8_t>*)context;
  if ((uint64_t)offset + length > image->size())
    return -1;
  memcpy(image->data() + offset, buffer, length);
  return 0;
}

// The controller's board link on the slave side of the stand-in's pseudo-terminal, over the metered
// carrier; what each benchmark adds to it is its own.
struct MeteredBoardLine
{
  BoardStandin board;
  std::vector<uint8_t> image = std::vector<uint8_t>(kImageSize, 0);
  HardwareMemory memory{};
  HWFS fs{};
  Carrier carrier;
  wComLink link{};
  Hardware hw{};
  bool fsUp = false, serialUp = false, linkUp = false, hwUp = false;
  bool workerPace = false; // the task worker's 100 us sleep between passes

  // Empty when the link is made, else what failed.
  std::string Open()
  {
    if (!board.Ok())
      return "no pseudo-terminal";
    HardwareMemory_Initialize(&memory, &image, kImageSize, RamRead, RamWrite);
    if (HWFS_Initialize(&fs, &memory) != 0)
      return "HWFS_Initialize";
    fsUp = true;
    if (Serial_Initialize(&carrier.serial, board.SlavePath().c_str(), kBaud, 'n', 8, 1) != 0)
      return "Serial_Initialize";
    serialUp = true;
    if (wComLink_Initialize(&link, &carrier, CarrierOpen, CarrierRead, CarrierWrite, CarrierClose) != 0)
      return "wComLink_Initialize";
    linkUp = true;
    if (Hardware_Initialize(&hw, Hardware_Role_Master, &link, &fs) != 0)
      return "Hardware_Initialize";
    hwUp = true;
    return "";
  }

  void Turn()
  {
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&link, now);
    Hardware_Work(&hw, now);
    CarrierSend(&carrier);
    board.Pump(now);
    // What the board wrote in its pump starts on the wire now, however late the link reads it.
    if (carrier.rx.on && CarrierHasInput(&carrier))
      carrier.rx.Offer(Clock::now());
    if (workerPace)
      usleep(100);
  }

  ~MeteredBoardLine()
  {
    if (hwUp)
      Hardware_Dispose(&hw);
    if (linkUp)
      wComLink_Dispose(&link);
    if (serialUp)
      Serial_Dispose(&carrier.serial);
    if (fsUp)
      HWFS_Dispose(&fs);
    HardwareMemory_Dispose(&memory);
  }
};

} // namespace
