#include "OledMemory.h"

#include <cstring>

void OledMemory::Clear()
{
  memset(m_Ram, 0, sizeof m_Ram);
  ++m_Changes;
}

void OledMemory::Write(const uint8_t* bytes, size_t length)
{
  size_t at = 0;
  while (at < length)
  {
    uint8_t control = bytes[at++];
    bool single = (control & 0x80) != 0; // continuation bit: one byte follows, then a new control byte
    bool data = (control & 0x40) != 0;
    size_t end = single ? (at < length ? at + 1 : at) : length;
    for (; at < end; ++at)
    {
      if (data)
        Data(bytes[at]);
      else
        Command(bytes[at]);
    }
  }
}

void OledMemory::Data(uint8_t byte)
{
  ++m_DataCount;
  // The column pointer stops at the last column; further bytes of the row go nowhere.
  if (m_Column >= kColumns)
    return;
  if (m_Ram[m_Page][m_Column] != byte)
  {
    m_Ram[m_Page][m_Column] = byte;
    ++m_Changes;
  }
  ++m_Column;
}

void OledMemory::Command(uint8_t command)
{
  ++m_CommandCount;
  if (m_Awaiting != 0)
  {
    if (m_Awaiting == 0x81)
      m_Contrast = command;
    m_Awaiting = 0;
    return;
  }
  auto flag = [&](bool& field, bool value) {
    if (field != value)
      ++m_Changes;
    field = value;
  };
  if (command >= 0xB0 && command <= 0xB7)
    m_Page = command - 0xB0;
  else if (command <= 0x0F)
    m_Column = (m_Column & 0xF0) | command;
  else if (command >= 0x10 && command <= 0x1F)
    m_Column = (m_Column & 0x0F) | ((command & 0x0F) << 4);
  else if (command == 0xAE || command == 0xAF)
    flag(m_On, command == 0xAF);
  else if (command == 0xA6 || command == 0xA7)
    flag(m_Inverse, command == 0xA7);
  else if (command == 0xA0 || command == 0xA1)
    flag(m_SegmentRemap, command == 0xA1);
  else if (command == 0xC0 || command == 0xC8)
    flag(m_ComReverse, command == 0xC8);
  // The controller's own two-byte commands, and the two the start-up list borrows from its sibling
  // chip (charge pump 0x8D, addressing mode 0x20): their argument must not be taken as a command.
  else if (command == 0x81 || command == 0xA8 || command == 0xAD || command == 0xD3 || command == 0xD5 ||
           command == 0xD9 || command == 0xDA || command == 0xDB || command == 0x8D || command == 0x20)
    m_Awaiting = command;
  // Start line, entire-display-on, no-operation and the rest change nothing that is kept here.
}

bool OledMemory::Pixel(int x, int y) const
{
  if (x < 0 || x >= kVisibleWidth || y < 0 || y >= kVisibleHeight)
    return false;
  return (m_Ram[y / 8][x + kFirstVisibleColumn] >> (y % 8)) & 1;
}

std::vector<uint8_t> OledMemory::Visible() const
{
  std::vector<uint8_t> grey((size_t)kVisibleWidth * kVisibleHeight);
  for (int y = 0; y < kVisibleHeight; ++y)
    for (int x = 0; x < kVisibleWidth; ++x)
      grey[(size_t)y * kVisibleWidth + x] = Pixel(x, y) ? 0xFF : 0x00;
  return grey;
}
