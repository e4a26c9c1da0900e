// The SH1106's display memory as the companion chip's I2C bus would leave it: 132 columns by 8
// pages of 8 rows, filled by the command and data writes the controller sends to the panel's address
// (control byte 0x80 or 0x00 before commands, 0x40 or 0xC0 before data). It tracks the page and
// column pointers, the two-byte commands whose argument comes in the next write, the light and
// the orientation commands, so a test or a person can see what the panel would show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class OledMemory
{
public:
  static constexpr int kColumns = 132;
  static constexpr int kPages = 8;
  static constexpr int kVisibleWidth = 128;
  static constexpr int kVisibleHeight = 64;
  static constexpr int kFirstVisibleColumn = 2;

  // One I2C write to the panel (its bytes after the address).
  void Write(const uint8_t* bytes, size_t length);
  void Clear();

  uint8_t Byte(int column, int page) const { return m_Ram[page][column]; }
  // A pixel of the visible window (columns 2..129 of the memory), as stored: no orientation applied.
  bool Pixel(int x, int y) const;
  // The visible window as 128 x 64 grey bytes, 0xFF lit and 0x00 dark, row by row.
  std::vector<uint8_t> Visible() const;

  bool On() const { return m_On; }
  bool Inverse() const { return m_Inverse; }
  bool SegmentRemap() const { return m_SegmentRemap; }
  bool ComReverse() const { return m_ComReverse; }
  int Page() const { return m_Page; }
  int Column() const { return m_Column; }
  uint8_t Contrast() const { return m_Contrast; }
  // Bumped by every change of the memory or of a tracked flag.
  uint64_t Changes() const { return m_Changes; }
  uint64_t Commands() const { return m_CommandCount; }
  uint64_t DataBytes() const { return m_DataCount; }

private:
  void Command(uint8_t command);
  void Data(uint8_t byte);

  uint8_t m_Ram[kPages][kColumns] = {};
  int m_Page = 0;
  int m_Column = 0;
  bool m_On = false;
  bool m_Inverse = false;
  bool m_SegmentRemap = false;
  bool m_ComReverse = false;
  uint8_t m_Contrast = 0x80;
  uint8_t m_Awaiting = 0; // a two-byte command whose argument is still to come, else 0
  uint64_t m_Changes = 0;
  uint64_t m_CommandCount = 0;
  uint64_t m_DataCount = 0;
};
