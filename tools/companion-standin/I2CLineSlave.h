// I2CLineSlave: an APDS-9960 gesture and colour sensor as it looks on two bit-banged I2C lines. It
// sits behind the bit-banged master's line accessors, follows every level change the master makes
// (start, repeated start, stop, address, data and acknowledge bits), drives the data line low where a
// slave would, and serves a 256-byte register file with the sensor's ID, colour counts and gesture
// FIFO. It also records what it saw, so a test can check the master's conversation bit by bit.
#pragma once

#include "Libs/Veritane/I2C/I2C.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class I2CLineSlave
{
public:
  struct GestureDataset
  {
    uint8_t up, down, left, right;
  };

  enum class EventKind
  {
    Start,
    Restart,
    Stop,
    Address, // byte: the address byte; acked: the slave acknowledged it
    Write,   // byte: a byte the master sent after the address; acked: the slave acknowledged it
    Read,    // byte: a byte the slave sent; acked: the master acknowledged it
  };

  struct Event
  {
    EventKind kind;
    uint8_t byte;
    bool acked;
    bool operator==(const Event& other) const = default;
  };

  // address: the 8-bit form the master uses (bit 0 clear).
  explicit I2CLineSlave(uint8_t address = 0x72);

  // The master's accessors bound to this model; valid while the model lives.
  I2C_Lines Lines();

  // Register file. Reading GFLVL (0xAE) gives the datasets of the first queued burst, GSTATUS (0xAF)
  // bit 0 says whether it holds any, and reads through 0xFC..0xFF take them dataset by dataset (the
  // address wraps from 0xFF back to 0xFC). A burst read empty is dropped at the next stop, so the
  // next burst shows up as the sensor's next batch of measurements. Writes that address AICLEAR
  // (0xE7), CICLEAR (0xE6) or PICLEAR (0xE5) clear STATUS's interrupt bits.
  uint8_t Register(uint8_t reg) const;
  void SetRegister(uint8_t reg, uint8_t value);
  void SetColor(uint16_t clear, uint16_t red, uint16_t green, uint16_t blue);
  void QueueGestureBurst(const std::vector<GestureDataset>& burst);
  size_t GestureBurstsLeft() const;

  // Faults to play: refuse the index-th byte after the address of every write (0 is the register
  // byte; -1 none); refuse the address in read direction; hold the clock low for polls reads of it
  // each time the master releases it.
  void RefuseWriteByte(int index);
  void RefuseReadAddress(bool refuse);
  void StretchClock(uint32_t polls);

  const std::vector<Event>& Events() const;
  void ClearEvents();
  // The master's calls that set a line, and how many of them came while the lines were not locked.
  uint32_t LineWrites() const;
  uint32_t UnlockedWrites() const;
  uint32_t Locks() const;
  uint32_t Unlocks() const;

  // The line side, as the accessors call it.
  void MasterSDA(uint8_t level);
  void MasterSCL(uint8_t level);
  uint8_t SDA() const;
  uint8_t SCL();
  void Lock();
  void Unlock();

private:
  enum class Phase
  {
    Idle,      // waiting for a start
    Receive,   // taking a byte from the master
    AckOut,    // our acknowledge is on the line during the ninth clock
    Send,      // putting a byte on the line
    AckIn,     // the master's acknowledge of our byte during the ninth clock
  };

  void Update();
  void OnStart();
  void OnStop();
  void OnClockRise(uint8_t sda);
  void OnClockFall();
  void ByteReceived(uint8_t byte);
  uint8_t NextByteToSend();
  void DriveSendBit();

  uint8_t m_Address;
  uint8_t m_Registers[256];
  std::deque<std::vector<GestureDataset>> m_Bursts;
  size_t m_BurstRead = 0; // datasets of the front burst already read

  // Line levels: what the master drives, what we drive, what the wire showed last.
  uint8_t m_MasterSDA = 1, m_MasterSCL = 1;
  bool m_HoldSDALow = false;
  uint32_t m_StretchPolls = 0, m_StretchLeft = 0;
  uint8_t m_WireSDA = 1, m_WireSCL = 1;

  Phase m_Phase = Phase::Idle;
  bool m_Busy = false; // between a start and its stop
  bool m_Addressed = false;
  bool m_ReadDirection = false;
  int m_Bits = 0;
  uint8_t m_Shift = 0;
  uint8_t m_Sending = 0;
  int m_WriteIndex = 0;
  uint8_t m_Pointer = 0;
  bool m_ByteAcked = false;

  int m_RefuseWriteIndex = -1;
  bool m_RefuseReadAddress = false;

  std::vector<Event> m_Events;
  uint32_t m_LineWrites = 0, m_UnlockedWrites = 0;
  uint32_t m_Locks = 0, m_Unlocks = 0;
  int m_LockDepth = 0;
};
