// A stand-in for the front panel's companion microcontroller on the master side of a pseudo-terminal:
// it parses the controller's I2C frames, plays a few I2C register devices and the panel's SH1106
// (whose display memory it keeps), answers with acknowledgement bytes and read replies, and lets a
// test push boot signals, knob reports and any raw bytes (garbage, cut replies) down the line.
// Single-threaded: the test (or the stand-in program) pumps it between steps.
#pragma once

#include "OledMemory.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CompanionChip
{
public:
  struct Write
  {
    uint8_t address;
    std::vector<uint8_t> data;
  };
  struct Read
  {
    uint8_t address;  // as on the wire (bit 0 set for a plain read)
    int32_t reg;      // -1 for a plain read
    int32_t count;
  };

  // Opens a pseudo-terminal; Ok() tells whether it worked, SlavePath() names the controller's side.
  CompanionChip();
  ~CompanionChip();
  CompanionChip(const CompanionChip&) = delete;
  CompanionChip& operator=(const CompanionChip&) = delete;

  bool Ok() const { return m_Master >= 0; }
  const std::string& SlavePath() const { return m_SlavePath; }
  int Master() const { return m_Master; }

  // A device on the chip's I2C bus (8-bit address, bit 0 clear): it acknowledges writes and serves
  // reads from a 256-byte register file whose pointer the first byte of every write sets.
  void AddDevice(uint8_t address);
  // The OLED controller at address: it acknowledges every write and keeps what they draw.
  void AddOled(uint8_t address);
  const OledMemory& Oled() const { return m_Oled; }
  OledMemory& Oled() { return m_Oled; }
  void SetRegister(uint8_t address, uint8_t reg, uint8_t value);
  uint8_t Register(uint8_t address, uint8_t reg) const;
  // Off: frames are still parsed and recorded but nothing is answered.
  void SetAutoAnswer(bool on) { m_AutoAnswer = on; }

  // Raw bytes down the line, as the chip's firmware would send them.
  bool Send(const std::vector<uint8_t>& bytes);
  static constexpr uint8_t kBootMark = 0x2D;
  bool SendBoot() { return Send({kBootMark}); }
  // Closes the master side, as when the chip's USB adapter is pulled.
  void Hangup();
  // True while someone holds the slave side open (the controller's serial port).
  bool PeerOpen() const;

  // Reads what the controller sent within waitMS and handles every complete frame; returns the
  // number of bytes taken in.
  size_t Pump(int waitMS = 0);
  // Pumps until the predicate holds or about 10 s passed.
  template <typename Pred> bool PumpUntil(Pred pred)
  {
    for (int i = 0; i < 1000; ++i)
    {
      if (pred())
        return true;
      Pump(10);
    }
    return pred();
  }

  const std::vector<Write>& Writes() const { return m_Writes; }
  const std::vector<Read>& Reads() const { return m_Reads; }
  uint32_t KeepAlives() const { return m_KeepAlives; }
  // Frames that did not end the way the format says (write without its 0x1F, unknown lead byte).
  uint32_t FramingErrors() const { return m_FramingErrors; }
  // Every byte the controller sent, in order.
  const std::vector<uint8_t>& Received() const { return m_Received; }
  void ClearRecords();

private:
  void Parse();
  void AnswerWrite(const Write& write);
  void AnswerRead(uint8_t address, int32_t reg, int32_t count);

  int m_Master = -1;
  std::string m_SlavePath;
  bool m_AutoAnswer = true;
  std::map<uint8_t, std::vector<uint8_t>> m_Devices;
  std::map<uint8_t, uint8_t> m_Pointers;
  int32_t m_OledAddress = -1;
  OledMemory m_Oled;
  std::vector<uint8_t> m_Pending;
  std::vector<uint8_t> m_Received;
  std::vector<Write> m_Writes;
  std::vector<Read> m_Reads;
  uint32_t m_KeepAlives = 0;
  uint32_t m_FramingErrors = 0;
};
