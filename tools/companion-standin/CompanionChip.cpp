#include "CompanionChip.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

CompanionChip::CompanionChip()
{
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0)
    return;
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr)
  {
    close(master);
    return;
  }
  // A serial line never echoes: raw from the start, so a boot mark written before the controller has
  // set its side up (a slow start, as under an emulator) is not echoed back as the controller's byte.
  struct termios line;
  if (tcgetattr(master, &line) == 0)
  {
    cfmakeraw(&line);
    tcsetattr(master, TCSANOW, &line);
  }
  m_SlavePath = name;
  m_Master = master;
}

CompanionChip::~CompanionChip()
{
  if (m_Master >= 0)
    close(m_Master);
}

void CompanionChip::Hangup()
{
  if (m_Master >= 0)
    close(m_Master);
  m_Master = -1;
}

void CompanionChip::AddDevice(uint8_t address)
{
  m_Devices[address & 0xFE].resize(256, 0);
  m_Pointers[address & 0xFE] = 0;
}

void CompanionChip::AddOled(uint8_t address)
{
  m_OledAddress = address & 0xFE;
}

bool CompanionChip::PeerOpen() const
{
  if (m_Master < 0)
    return false;
  // The master side reports a hang-up for as long as no one has the slave side open.
  struct pollfd p = {m_Master, POLLIN, 0};
  return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

void CompanionChip::SetRegister(uint8_t address, uint8_t reg, uint8_t value)
{
  auto it = m_Devices.find(address & 0xFE);
  if (it != m_Devices.end())
    it->second[reg] = value;
}

uint8_t CompanionChip::Register(uint8_t address, uint8_t reg) const
{
  auto it = m_Devices.find(address & 0xFE);
  return it != m_Devices.end() ? it->second[reg] : 0;
}

bool CompanionChip::Send(const std::vector<uint8_t>& bytes)
{
  if (m_Master < 0)
    return false;
  size_t done = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < bytes.size() && std::chrono::steady_clock::now() < end)
  {
    ssize_t n = write(m_Master, bytes.data() + done, bytes.size() - done);
    if (n > 0)
    {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    struct pollfd p = {m_Master, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return done == bytes.size();
}

size_t CompanionChip::Pump(int waitMS)
{
  if (m_Master < 0)
    return 0;
  size_t taken = 0;
  struct pollfd p = {m_Master, POLLIN, 0};
  if (poll(&p, 1, waitMS) <= 0)
    return 0;
  for (;;)
  {
    uint8_t piece[512];
    ssize_t n = read(m_Master, piece, sizeof piece);
    if (n <= 0)
      break;
    m_Received.insert(m_Received.end(), piece, piece + n);
    m_Pending.insert(m_Pending.end(), piece, piece + n);
    taken += (size_t)n;
  }
  Parse();
  return taken;
}

void CompanionChip::ClearRecords()
{
  m_Received.clear();
  m_Writes.clear();
  m_Reads.clear();
  m_KeepAlives = 0;
  m_FramingErrors = 0;
}

void CompanionChip::Parse()
{
  size_t at = 0;
  while (at < m_Pending.size())
  {
    uint8_t lead = m_Pending[at];
    size_t left = m_Pending.size() - at;
    if (lead == 0x1F)
    {
      ++m_KeepAlives;
      at += 1;
      continue;
    }
    if (lead == 0xFF)
    {
      if (left < 2)
        break;
      size_t length = m_Pending[at + 1];
      if (left < length + 4)
        break;
      if (m_Pending[at + 3 + length] != 0x1F)
      {
        // The chip's firmware resynchronises on the next byte.
        ++m_FramingErrors;
        at += 1;
        continue;
      }
      Write w{m_Pending[at + 2], std::vector<uint8_t>(m_Pending.begin() + (long)at + 3,
                                                      m_Pending.begin() + (long)(at + 3 + length))};
      m_Writes.push_back(w);
      at += length + 4;
      AnswerWrite(w);
      continue;
    }
    if (lead == 0xFE)
    {
      if (left < 3)
        break;
      m_Reads.push_back({m_Pending[at + 1], -1, m_Pending[at + 2]});
      AnswerRead(m_Pending[at + 1], -1, m_Pending[at + 2]);
      at += 3;
      continue;
    }
    if (lead == 0xFD)
    {
      if (left < 4)
        break;
      m_Reads.push_back({m_Pending[at + 1], m_Pending[at + 2], m_Pending[at + 3]});
      AnswerRead(m_Pending[at + 1], m_Pending[at + 2], m_Pending[at + 3]);
      at += 4;
      continue;
    }
    ++m_FramingErrors;
    at += 1;
  }
  m_Pending.erase(m_Pending.begin(), m_Pending.begin() + (long)at);
}

void CompanionChip::AnswerWrite(const Write& w)
{
  uint8_t address = w.address & 0xFE;
  if ((int32_t)address == m_OledAddress && (w.address & 0x01) == 0)
  {
    m_Oled.Write(w.data.data(), w.data.size());
    if (m_AutoAnswer)
      Send({0x2F});
    return;
  }
  auto it = m_Devices.find(address);
  bool present = it != m_Devices.end() && (w.address & 0x01) == 0;
  if (present && !w.data.empty())
  {
    uint8_t pointer = w.data[0];
    for (size_t i = 1; i < w.data.size(); ++i)
      it->second[pointer++] = w.data[i];
    m_Pointers[address] = w.data[0];
  }
  if (m_AutoAnswer)
    Send({present ? (uint8_t)0x2F : (uint8_t)0x2E});
}

void CompanionChip::AnswerRead(uint8_t address, int32_t reg, int32_t count)
{
  if (!m_AutoAnswer)
    return;
  auto it = m_Devices.find(address & 0xFE);
  // A read the chip cannot serve (no device, bad count) gets a reply start with length 0, which the
  // controller must take as a failed read.
  if (it == m_Devices.end() || count < 1 || count > 32 || (reg < 0 && (address & 0x01) == 0))
  {
    Send({0x2C, 0x00});
    return;
  }
  uint8_t pointer = reg >= 0 ? (uint8_t)reg : m_Pointers[address & 0xFE];
  std::vector<uint8_t> reply = {0x2C, (uint8_t)count};
  for (int32_t i = 0; i < count; ++i)
    reply.push_back(it->second[(uint8_t)(pointer + i)]);
  Send(reply);
}
