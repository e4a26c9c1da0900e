#include "I2CLineSlave.h"

#include <cstring>

static const uint8_t s_RegID = 0x92;
static const uint8_t s_RegStatus = 0x93;
static const uint8_t s_RegGFLVL = 0xAE;
static const uint8_t s_RegGStatus = 0xAF;
static const uint8_t s_RegPIClear = 0xE5;
static const uint8_t s_RegCIClear = 0xE6;
static const uint8_t s_RegAIClear = 0xE7;
static const uint8_t s_RegGFIFO = 0xFC;
static const uint8_t s_StatusAINT = 0x10;
static const uint8_t s_StatusPINT = 0x20;

I2CLineSlave::I2CLineSlave(uint8_t address) : m_Address((uint8_t)(address & 0xFE))
{
  memset(m_Registers, 0, sizeof(m_Registers));
  m_Registers[s_RegID] = 0xAB;
}

I2C_Lines I2CLineSlave::Lines()
{
  I2C_Lines lines;
  lines.context = this;
  lines.setSDA = [](void* context, uint8_t level) { ((I2CLineSlave*)context)->MasterSDA(level); };
  lines.getSDA = [](void* context) -> uint8_t { return ((I2CLineSlave*)context)->SDA(); };
  lines.setSCL = [](void* context, uint8_t level) { ((I2CLineSlave*)context)->MasterSCL(level); };
  lines.getSCL = [](void* context) -> uint8_t { return ((I2CLineSlave*)context)->SCL(); };
  lines.lock = [](void* context) { ((I2CLineSlave*)context)->Lock(); };
  lines.unlock = [](void* context) { ((I2CLineSlave*)context)->Unlock(); };
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Registers

uint8_t I2CLineSlave::Register(uint8_t reg) const
{
  size_t left = m_Bursts.empty() ? 0 : m_Bursts.front().size() - m_BurstRead;
  if (reg == s_RegGFLVL)
    return (uint8_t)(left > 255 ? 255 : left);
  if (reg == s_RegGStatus)
    return (uint8_t)((m_Registers[reg] & 0xFE) | (left > 0 ? 1 : 0));
  return m_Registers[reg];
}

void I2CLineSlave::SetRegister(uint8_t reg, uint8_t value)
{
  m_Registers[reg] = value;
}

void I2CLineSlave::SetColor(uint16_t clear, uint16_t red, uint16_t green, uint16_t blue)
{
  const uint16_t counts[4] = {clear, red, green, blue};
  for (int i = 0; i < 4; ++i)
  {
    m_Registers[0x94 + 2 * i] = (uint8_t)(counts[i] & 0xFF);
    m_Registers[0x95 + 2 * i] = (uint8_t)(counts[i] >> 8);
  }
}

void I2CLineSlave::QueueGestureBurst(const std::vector<GestureDataset>& burst)
{
  m_Bursts.push_back(burst);
}

size_t I2CLineSlave::GestureBurstsLeft() const
{
  return m_Bursts.size();
}

void I2CLineSlave::RefuseWriteByte(int index)
{
  m_RefuseWriteIndex = index;
}

void I2CLineSlave::RefuseReadAddress(bool refuse)
{
  m_RefuseReadAddress = refuse;
}

void I2CLineSlave::StretchClock(uint32_t polls)
{
  m_StretchPolls = polls;
}

const std::vector<I2CLineSlave::Event>& I2CLineSlave::Events() const
{
  return m_Events;
}

void I2CLineSlave::ClearEvents()
{
  m_Events.clear();
}

uint32_t I2CLineSlave::LineWrites() const
{
  return m_LineWrites;
}

uint32_t I2CLineSlave::UnlockedWrites() const
{
  return m_UnlockedWrites;
}

uint32_t I2CLineSlave::Locks() const
{
  return m_Locks;
}

uint32_t I2CLineSlave::Unlocks() const
{
  return m_Unlocks;
}

// ---------------------------------------------------------------------------------------------
// Lines

void I2CLineSlave::MasterSDA(uint8_t level)
{
  ++m_LineWrites;
  if (m_LockDepth <= 0)
    ++m_UnlockedWrites;
  m_MasterSDA = level ? 1 : 0;
  Update();
}

void I2CLineSlave::MasterSCL(uint8_t level)
{
  ++m_LineWrites;
  if (m_LockDepth <= 0)
    ++m_UnlockedWrites;
  uint8_t released = level && !m_MasterSCL;
  m_MasterSCL = level ? 1 : 0;
  if (released)
    m_StretchLeft = m_StretchPolls;
  Update();
}

uint8_t I2CLineSlave::SDA() const
{
  return m_WireSDA;
}

uint8_t I2CLineSlave::SCL()
{
  if (m_StretchLeft > 0 && --m_StretchLeft == 0)
    Update();
  return m_WireSCL;
}

void I2CLineSlave::Lock()
{
  ++m_Locks;
  ++m_LockDepth;
}

void I2CLineSlave::Unlock()
{
  ++m_Unlocks;
  --m_LockDepth;
}

// One line changes at a time: the master sets one per call, and we only move the data line while
// the clock is low.
void I2CLineSlave::Update()
{
  uint8_t scl = (m_MasterSCL && m_StretchLeft == 0) ? 1 : 0;
  uint8_t sda = (m_MasterSDA && !m_HoldSDALow) ? 1 : 0;
  if (scl != m_WireSCL)
  {
    m_WireSCL = scl;
    m_WireSDA = sda;
    if (scl)
      OnClockRise(sda);
    else
      OnClockFall();
    m_WireSDA = (m_MasterSDA && !m_HoldSDALow) ? 1 : 0;
    return;
  }
  if (sda != m_WireSDA)
  {
    m_WireSDA = sda;
    if (scl)
    {
      if (sda)
        OnStop();
      else
        OnStart();
    }
  }
}

void I2CLineSlave::OnStart()
{
  m_Events.push_back({m_Busy ? EventKind::Restart : EventKind::Start, 0, false});
  m_Busy = true;
  m_Phase = Phase::Receive;
  m_Addressed = false;
  m_ReadDirection = false;
  m_Bits = 0;
  m_Shift = 0;
  m_WriteIndex = 0;
  m_HoldSDALow = false;
}

void I2CLineSlave::OnStop()
{
  m_Events.push_back({EventKind::Stop, 0, false});
  m_Busy = false;
  m_Phase = Phase::Idle;
  m_HoldSDALow = false;
  if (!m_Bursts.empty() && m_BurstRead >= m_Bursts.front().size())
  {
    m_Bursts.pop_front();
    m_BurstRead = 0;
  }
}

void I2CLineSlave::OnClockRise(uint8_t sda)
{
  switch (m_Phase)
  {
  case Phase::Receive:
    if (m_Bits < 8)
    {
      m_Shift = (uint8_t)((m_Shift << 1) | sda);
      ++m_Bits;
    }
    break;
  case Phase::Send:
    ++m_Bits;
    break;
  case Phase::AckIn:
    m_ByteAcked = sda == 0;
    m_Events.push_back({EventKind::Read, m_Sending, m_ByteAcked});
    break;
  case Phase::AckOut:
  case Phase::Idle:
    break;
  }
}

void I2CLineSlave::OnClockFall()
{
  switch (m_Phase)
  {
  case Phase::Receive:
    if (m_Bits == 8)
      ByteReceived(m_Shift);
    break;
  case Phase::AckOut:
    m_HoldSDALow = false;
    m_Bits = 0;
    m_Shift = 0;
    if (m_ReadDirection)
    {
      m_Phase = Phase::Send;
      m_Sending = NextByteToSend();
      DriveSendBit();
    }
    else
      m_Phase = Phase::Receive;
    break;
  case Phase::Send:
    if (m_Bits < 8)
      DriveSendBit();
    else
    {
      m_HoldSDALow = false;
      m_Phase = Phase::AckIn;
    }
    break;
  case Phase::AckIn:
    if (m_ByteAcked)
    {
      m_Phase = Phase::Send;
      m_Bits = 0;
      m_Sending = NextByteToSend();
      DriveSendBit();
    }
    else
      m_Phase = Phase::Idle;
    break;
  case Phase::Idle:
    break;
  }
}

void I2CLineSlave::ByteReceived(uint8_t byte)
{
  bool acked;
  if (!m_Addressed)
  {
    bool read = (byte & 1) != 0;
    acked = (byte & 0xFE) == m_Address && !(read && m_RefuseReadAddress);
    m_Events.push_back({EventKind::Address, byte, acked});
    if (acked)
    {
      m_Addressed = true;
      m_ReadDirection = read;
    }
  }
  else
  {
    int index = m_WriteIndex++;
    acked = index != m_RefuseWriteIndex;
    m_Events.push_back({EventKind::Write, byte, acked});
    if (acked && index == 0)
    {
      m_Pointer = byte;
      if (byte == s_RegAIClear)
        m_Registers[s_RegStatus] &= (uint8_t)~(s_StatusAINT | s_StatusPINT);
      else if (byte == s_RegCIClear)
        m_Registers[s_RegStatus] &= (uint8_t)~s_StatusAINT;
      else if (byte == s_RegPIClear)
        m_Registers[s_RegStatus] &= (uint8_t)~s_StatusPINT;
    }
    else if (acked)
    {
      if (m_Pointer != s_RegID)
        m_Registers[m_Pointer] = byte;
      ++m_Pointer;
    }
  }
  m_HoldSDALow = acked;
  m_Phase = acked ? Phase::AckOut : Phase::Idle;
}

uint8_t I2CLineSlave::NextByteToSend()
{
  uint8_t reg = m_Pointer;
  if (reg < s_RegGFIFO)
  {
    ++m_Pointer;
    return Register(reg);
  }
  uint8_t value = 0;
  if (!m_Bursts.empty() && m_BurstRead < m_Bursts.front().size())
  {
    const GestureDataset& dataset = m_Bursts.front()[m_BurstRead];
    const uint8_t fields[4] = {dataset.up, dataset.down, dataset.left, dataset.right};
    value = fields[reg - s_RegGFIFO];
    if (reg == 0xFF)
      ++m_BurstRead;
  }
  m_Pointer = reg == 0xFF ? s_RegGFIFO : (uint8_t)(reg + 1);
  return value;
}

void I2CLineSlave::DriveSendBit()
{
  m_HoldSDALow = ((m_Sending >> (7 - m_Bits)) & 1) == 0;
}
