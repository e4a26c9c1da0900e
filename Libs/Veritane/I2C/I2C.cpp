#include "Libs/Veritane/I2C/I2C.h"

#include "VoroCore/VoroCore.h"

uint8_t g_I2C_SpeedFast = 0;

// A device may hold the clock low while it prepares its answer; a line that never comes back must
// not hold the worker, so the wait gives up and the transfer goes on (and fails at its acknowledge).
static const uint32_t s_ClockStretchPolls = 10000;

static void _I2C_PlaceHolderSet(void*, uint8_t level)
{
  g_VC_PlaceHolder_Value_INT = level;
}

static uint8_t _I2C_PlaceHolderGet(void*)
{
  return (uint8_t)g_VC_PlaceHolder_Value_INT;
}

static void _I2C_PlaceHolderBracket(void*)
{
  g_VC_PlaceHolder_Function_VOID();
}

static const I2C_Lines s_PlaceHolderLines = {
  nullptr,
  _I2C_PlaceHolderSet,
  _I2C_PlaceHolderGet,
  _I2C_PlaceHolderSet,
  _I2C_PlaceHolderGet,
  _I2C_PlaceHolderBracket,
  _I2C_PlaceHolderBracket,
};

static I2C_Lines s_Lines = s_PlaceHolderLines;

void I2C_SetLines(const I2C_Lines* lines)
{
  s_Lines = lines != nullptr ? *lines : s_PlaceHolderLines;
}

const I2C_Lines* I2C_GetLines(void)
{
  return &s_Lines;
}

static void _I2C_Delay(void)
{
  int count = g_I2C_SpeedFast == 1 ? 16 : 64;
  for (int i = 0; i < count; ++i)
    __asm__ __volatile__("nop");
}

static void _I2C_SDA(uint8_t level)
{
  s_Lines.setSDA(s_Lines.context, level);
}

static void _I2C_SCLHigh(void)
{
  s_Lines.setSCL(s_Lines.context, 1);
  for (uint32_t poll = 0; poll < s_ClockStretchPolls && !s_Lines.getSCL(s_Lines.context); ++poll)
    _I2C_Delay();
}

static void _I2C_SCLLow(void)
{
  s_Lines.setSCL(s_Lines.context, 0);
}

static void _I2C_ClockPulse(void)
{
  _I2C_Delay();
  _I2C_SCLHigh();
  _I2C_Delay();
  _I2C_Delay();
  _I2C_SCLLow();
  _I2C_Delay();
}

// Also the repeated start: from a low clock the data line is released first, so raising the clock
// never makes a stop.
static void _I2C_Start(void)
{
  _I2C_SDA(1);
  _I2C_Delay();
  _I2C_SCLHigh();
  _I2C_Delay();
  _I2C_SDA(0);
  _I2C_Delay();
  _I2C_SCLLow();
  _I2C_Delay();
}

// A device still sending (a read transaction ended before its last byte was refused) holds the data
// line low, and no stop can be seen on it; the device lets go at its next 1 bit, at the latest at the
// ninth clock.
static void _I2C_Stop(void)
{
  _I2C_SDA(1);
  for (int pulse = 0; pulse < 9 && !s_Lines.getSDA(s_Lines.context); ++pulse)
    _I2C_ClockPulse();
  _I2C_SDA(0);
  _I2C_Delay();
  _I2C_SCLHigh();
  _I2C_Delay();
  _I2C_SDA(1);
  _I2C_Delay();
}

static void _I2C_Lock(void)
{
  s_Lines.lock(s_Lines.context);
}

static void _I2C_Unlock(void)
{
  s_Lines.unlock(s_Lines.context);
}

// The master's acknowledge after a byte it read. The last byte gets a released line on its ninth
// clock, so the device lets go of the data line before the stop.
static void _I2C_SendACK(uint8_t acknowledge)
{
  _I2C_SDA(acknowledge ? 0 : 1);
  _I2C_ClockPulse();
  _I2C_SDA(1);
}

static uint8_t _I2C_Address(uint8_t address, uint8_t read)
{
  return (uint8_t)((address & 0xFE) | (read ? 1 : 0));
}

// One byte and its acknowledge: 0 acknowledged, 1 not.
static uint8_t _I2C_Send(I2C* handle, uint8_t byte)
{
  I2C_WriteByte(handle, byte);
  return I2C_GetACK(handle);
}

int32_t I2C_Initialize(I2C* handle)
{
  if (handle == nullptr)
    return I2C_BAD_ARGUMENT;
  handle->transaction = 0;
  return I2C_OK;
}

void I2C_Dispose(I2C* handle)
{
  if (handle != nullptr)
    handle->transaction = 0;
}

int32_t I2C_BeginTransmission(I2C* handle, uint8_t address, uint8_t read)
{
  if (handle == nullptr)
    return I2C_BAD_ARGUMENT;
  if (handle->transaction)
    return I2C_NACK_REGISTER;
  _I2C_Lock();
  _I2C_Start();
  if (_I2C_Send(handle, _I2C_Address(address, read)))
  {
    _I2C_Stop();
    _I2C_Unlock();
    return I2C_NACK_ADDRESS;
  }
  handle->transaction = 1;
  return I2C_OK;
}

int32_t I2C_EndTransmission(I2C* handle)
{
  if (handle == nullptr)
    return I2C_BAD_ARGUMENT;
  uint8_t wasOpen = handle->transaction;
  if (!wasOpen)
    _I2C_Lock();
  _I2C_Stop();
  handle->transaction = 0;
  _I2C_Unlock();
  return I2C_OK;
}

int32_t I2C_WriteByte(I2C* handle, uint8_t byte)
{
  for (int bit = 7; bit >= 0; --bit)
  {
    _I2C_SDA((byte >> bit) & 1);
    _I2C_ClockPulse();
  }
  _I2C_SDA(1);
  return I2C_OK;
}

uint8_t I2C_ReadByte(I2C* handle)
{
  uint8_t byte = 0;
  _I2C_SDA(1);
  for (int bit = 7; bit >= 0; --bit)
  {
    _I2C_Delay();
    byte = (uint8_t)((byte << 1) | (s_Lines.getSDA(s_Lines.context) ? 1 : 0));
    _I2C_ClockPulse();
  }
  return byte;
}

uint8_t I2C_GetACK(I2C* handle)
{
  _I2C_SDA(1);
  _I2C_Delay();
  if (s_Lines.getSDA(s_Lines.context))
    return 1;
  _I2C_ClockPulse();
  _I2C_Delay();
  return 0;
}

// Ends a whole transaction with its result.
static int32_t _I2C_Finish(int32_t result)
{
  _I2C_Stop();
  _I2C_Unlock();
  return result;
}

// Start and address; 0, or the transaction is already finished with 1.
static int32_t _I2C_Open(I2C* handle, uint8_t address)
{
  _I2C_Lock();
  _I2C_Start();
  if (_I2C_Send(handle, _I2C_Address(address, 0)))
    return _I2C_Finish(I2C_NACK_ADDRESS);
  return I2C_OK;
}

// Start, address and the register bytes, most significant first; 0, or the transaction is already
// finished with 1 or 2.
static int32_t _I2C_OpenRegister(I2C* handle, uint8_t address, uint32_t reg, uint8_t regBytes)
{
  int32_t rc = _I2C_Open(handle, address);
  if (rc != I2C_OK)
    return rc;
  for (int i = regBytes - 1; i >= 0; --i)
    if (_I2C_Send(handle, (uint8_t)(reg >> (8 * i))))
      return _I2C_Finish(I2C_NACK_REGISTER);
  return I2C_OK;
}

// Restart, address in read direction, count bytes; the transaction is finished.
static int32_t _I2C_ReadRest(I2C* handle, uint8_t address, uint8_t* buffer, uint32_t count)
{
  _I2C_Start();
  if (_I2C_Send(handle, _I2C_Address(address, 1)))
    return _I2C_Finish(I2C_NACK_DATA);
  for (uint32_t i = 0; i < count; ++i)
  {
    buffer[i] = I2C_ReadByte(handle);
    _I2C_SendACK(i + 1 < count);
  }
  return _I2C_Finish(I2C_OK);
}

int32_t I2C_Write(I2C* handle, uint8_t address, const uint8_t* bytes, uint32_t length)
{
  if (handle == nullptr || (bytes == nullptr && length > 0))
    return I2C_BAD_ARGUMENT;
  int32_t rc = _I2C_Open(handle, address);
  if (rc != I2C_OK)
    return rc;
  for (uint32_t i = 0; i < length; ++i)
    if (_I2C_Send(handle, bytes[i]))
      return _I2C_Finish(I2C_NACK_REGISTER);
  return _I2C_Finish(I2C_OK);
}

int32_t I2C_WriteBuffer(I2C* handle, uint8_t address, uint32_t reg, uint8_t regBytes, const uint8_t* bytes,
                        uint32_t length)
{
  if (handle == nullptr || regBytes > 4 || (bytes == nullptr && length > 0))
    return I2C_BAD_ARGUMENT;
  int32_t rc = _I2C_OpenRegister(handle, address, reg, regBytes);
  if (rc != I2C_OK)
    return rc;
  for (uint32_t i = 0; i < length; ++i)
    if (_I2C_Send(handle, bytes[i]))
      return _I2C_Finish(I2C_NACK_DATA);
  return _I2C_Finish(I2C_OK);
}

int32_t I2C_Read(I2C* handle, uint8_t address, uint8_t* buffer, uint32_t count)
{
  if (handle == nullptr || (buffer == nullptr && count > 0))
    return I2C_BAD_ARGUMENT;
  int32_t rc = _I2C_Open(handle, address);
  if (rc != I2C_OK)
    return rc;
  return _I2C_ReadRest(handle, address, buffer, count);
}

int32_t I2C_ReadFromReg(I2C* handle, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t count)
{
  if (handle == nullptr || (buffer == nullptr && count > 0))
    return I2C_BAD_ARGUMENT;
  int32_t rc = I2C_BeginTransmission(handle, address, 0);
  if (rc != I2C_OK)
    return rc;
  uint8_t refused = _I2C_Send(handle, reg);
  I2C_EndTransmission(handle);
  if (refused)
    return I2C_NACK_ADDRESS;
  return I2C_Read(handle, address, buffer, count);
}

int32_t I2C_ReadBuffer(I2C* handle, uint8_t address, uint32_t reg, uint8_t regBytes, uint8_t* buffer,
                       uint32_t count)
{
  if (handle == nullptr || regBytes > 4 || (buffer == nullptr && count > 0))
    return I2C_BAD_ARGUMENT;
  int32_t rc = _I2C_OpenRegister(handle, address, reg, regBytes);
  if (rc != I2C_OK)
    return rc;
  return _I2C_ReadRest(handle, address, buffer, count);
}
