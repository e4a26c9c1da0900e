#include "Libs/Veritane/I2C/I2C_Serial.h"

#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

static const char s_Tag[] = "I2C_Serial";

static const uint64_t s_KeepAliveMS = 1000;
static const uint64_t s_PaceMS = 100;
static const uint64_t s_ReadTimeoutMS = 250;
// A companion that never stops talking must not hold the worker in the drain; the rest is drained
// at the next step.
static const int32_t s_DrainPiecesPerStep = 512;

struct _I2C_Serial_RotaryEntry
{
  uint8_t byte;
  int32_t code;
  const char* name;
};

static const _I2C_Serial_RotaryEntry s_Rotary[] = {
  {0x0A, I2C_SERIAL_ROTARY_LEFT, "I2C_SERIAL_ROTARY_LEFT"},
  {0x0B, I2C_SERIAL_ROTARY_LEFT_FAST, "I2C_SERIAL_ROTARY_LEFT_FAST"},
  {0x0C, I2C_SERIAL_ROTARY_DOWN, "I2C_SERIAL_ROTARY_DOWN"},
  {0x0D, I2C_SERIAL_ROTARY_UP, "I2C_SERIAL_ROTARY_UP"},
  {0xAD, I2C_SERIAL_ROTARY_PUSH, "I2C_SERIAL_ROTARY_PUSH"},
  {0xBD, I2C_SERIAL_ROTARY_DOUBLE, "I2C_SERIAL_ROTARY_DOUBLE"},
  {0xCD, I2C_SERIAL_ROTARY_TRIPLE, "I2C_SERIAL_ROTARY_TRIPLE"},
  {0x0E, I2C_SERIAL_ROTARY_RIGHT, "I2C_SERIAL_ROTARY_RIGHT"},
  {0x0F, I2C_SERIAL_ROTARY_RIGHT_FAST, "I2C_SERIAL_ROTARY_RIGHT_FAST"},
};

const char* I2C_Serial_RotaryName(uint8_t byte, int32_t* code)
{
  for (const _I2C_Serial_RotaryEntry& entry : s_Rotary)
    if (entry.byte == byte)
    {
      if (code != nullptr)
        *code = entry.code;
      return entry.name;
    }
  return nullptr;
}

static void _I2C_Serial_Event(I2C_Serial* bridge, int32_t event, int32_t value)
{
  if (bridge->event != nullptr)
    bridge->event(bridge, event, value, bridge->eventUserData);
}

static I2C_Serial_Slot* _I2C_Serial_FindSlot(I2C_Serial* bridge, uint8_t address)
{
  for (I2C_Serial_Slot& slot : bridge->slots)
    if (slot.used && slot.address == address)
      return &slot;
  return nullptr;
}

static I2C_Serial_Slot* _I2C_Serial_FreeSlot(I2C_Serial* bridge)
{
  for (I2C_Serial_Slot& slot : bridge->slots)
    if (!slot.used)
      return &slot;
  return nullptr;
}

static I2C_Serial_Slot* _I2C_Serial_ReadSlot(I2C_Serial* bridge, uint8_t address)
{
  for (I2C_Serial_Slot& slot : bridge->slots)
    if (slot.used && slot.address == address && slot.readHandler != nullptr)
      return &slot;
  return nullptr;
}

// The bridge state is settled before the handler runs, so a handler may start the next request.
static void _I2C_Serial_DeliverRead(I2C_Serial* bridge, const uint8_t* data, int32_t length)
{
  if (!bridge->readPending)
    return;
  bridge->ready = 1;
  bridge->readPending = 0;
  bridge->replyState = I2C_SERIAL_REPLY_IDLE;
  I2C_Serial_Slot* slot = _I2C_Serial_ReadSlot(bridge, bridge->readAddress);
  if (slot == nullptr)
  {
    VLOG_ERR(s_Tag, "I2C_Serial read reply for 0x%02X dropped: no registered read handler", bridge->readAddress);
    return;
  }
  slot->readHandler(slot->readUserData, bridge->readAddress, length > 0 ? data : nullptr, length > 0 ? length : 0);
}

static void _I2C_Serial_FailRead(I2C_Serial* bridge, const char* why)
{
  if (!bridge->readPending)
    return;
  VLOG_WRN(s_Tag, "I2C_Serial read from 0x%02X failed: %s", bridge->readAddress, why);
  _I2C_Serial_DeliverRead(bridge, nullptr, 0);
}

static void _I2C_Serial_RouteAck(I2C_Serial* bridge, uint8_t acknowledged)
{
  if (!bridge->ackPending)
    return;
  bridge->ackPending = 0;
  for (I2C_Serial_Slot& slot : bridge->slots)
    if (slot.used && slot.address == bridge->lastWriteAddress && slot.ackHandler != nullptr)
    {
      slot.ackHandler(slot.ackUserData, slot.address, acknowledged);
      return;
    }
}

static void _I2C_Serial_ReplyByte(I2C_Serial* bridge, uint8_t byte)
{
  bridge->ready = 1;
  if (bridge->replyState == I2C_SERIAL_REPLY_LENGTH)
  {
    if (byte < 1 || byte > I2C_SERIAL_MAX_READ || byte > bridge->readCount)
    {
      VLOG_WRN(s_Tag, "I2C_Serial read reply for 0x%02X: length %u refused (asked %d)", bridge->readAddress,
               (unsigned)byte, bridge->readCount);
      _I2C_Serial_DeliverRead(bridge, nullptr, 0);
      return;
    }
    bridge->replyLength = byte;
    bridge->replyReceived = 0;
    bridge->replyState = I2C_SERIAL_REPLY_DATA;
    return;
  }
  if (bridge->replyReceived < 0 || bridge->replyReceived >= bridge->replyLength ||
      bridge->replyReceived >= I2C_SERIAL_MAX_READ)
  {
    // Cannot happen while the length check above holds; keeps the store in bounds regardless.
    _I2C_Serial_FailRead(bridge, "reply state out of step");
    return;
  }
  bridge->replyData[bridge->replyReceived++] = byte;
  if (bridge->replyReceived == bridge->replyLength)
    _I2C_Serial_DeliverRead(bridge, bridge->replyData, bridge->replyLength);
}

static void _I2C_Serial_Booted(I2C_Serial* bridge)
{
  VLOG_DBG(s_Tag, "Received boot signal from I2C MCU");
  bridge->state = I2C_SERIAL_STATE_RUNNING;
  bridge->ready = 1;
  bridge->ackPending = 0;
  bridge->readPending = 0;
  bridge->replyState = I2C_SERIAL_REPLY_IDLE;
  _I2C_Serial_Event(bridge, I2C_SERIAL_EVENT_BOOT, 0);
}

static void _I2C_Serial_Dispatch(I2C_Serial* bridge, uint8_t byte)
{
  switch (byte)
  {
  case I2C_SERIAL_BYTE_READ_REPLY:
    bridge->ready = 1;
    if (bridge->readPending)
      bridge->replyState = I2C_SERIAL_REPLY_LENGTH;
    return;
  case I2C_SERIAL_BYTE_ACK:
  case I2C_SERIAL_BYTE_NACK:
    bridge->ready = 1;
    _I2C_Serial_RouteAck(bridge, byte == I2C_SERIAL_BYTE_ACK ? 1 : 0);
    return;
  case I2C_SERIAL_BYTE_BOOT:
    bridge->ackPending = 0;
    _I2C_Serial_FailRead(bridge, "companion rebooted");
    bridge->replyState = I2C_SERIAL_REPLY_IDLE;
    for (I2C_Serial_Slot& slot : bridge->slots)
      if (slot.used && slot.ackHandler != nullptr)
        slot.ackHandler(slot.ackUserData, slot.address, 0);
    // A companion that reboots under a running bridge sends this one mark and nothing more: waiting
    // for a second one would leave the panel dark until the controller restarts.
    _I2C_Serial_Booted(bridge);
    return;
  default:
    break;
  }
  int32_t code = 0;
  const char* name = I2C_Serial_RotaryName(byte, &code);
  if (name == nullptr)
  {
    VLOG_TRC(s_Tag, "I2C_Serial ignored byte 0x%02X", byte);
    return;
  }
  VLOG_DBG(s_Tag, "%s", name);
  _I2C_Serial_Event(bridge, I2C_SERIAL_EVENT_ROTARY, code);
}

static int32_t _I2C_Serial_ReadByte(I2C_Serial* bridge, uint8_t* byte)
{
  return bridge->transport.read(bridge->transport.context, byte, 1) > 0 ? 1 : 0;
}

static void _I2C_Serial_Drain(I2C_Serial* bridge, uint64_t nowMS)
{
  uint8_t piece[8];
  int32_t pieces = 0;
  while (bridge->transport.read(bridge->transport.context, piece, (int32_t)sizeof piece) > 0)
    if (++pieces >= s_DrainPiecesPerStep)
      return;
  bridge->ready = 0;
  bridge->ackPending = 0;
  bridge->readPending = 0;
  bridge->replyState = I2C_SERIAL_REPLY_IDLE;
  bridge->nextStepMS = nowMS + s_PaceMS;
  bridge->state = I2C_SERIAL_STATE_WAITBOOT;
  _I2C_Serial_Event(bridge, I2C_SERIAL_EVENT_OPENED, 0);
}

static void _I2C_Serial_WaitBoot(I2C_Serial* bridge, uint64_t nowMS)
{
  uint8_t byte = 0;
  bridge->nextStepMS = nowMS + s_PaceMS;
  if (!_I2C_Serial_ReadByte(bridge, &byte) || byte != I2C_SERIAL_BYTE_BOOT)
    return;
  _I2C_Serial_Booted(bridge);
}

static void _I2C_Serial_Running(I2C_Serial* bridge, uint64_t nowMS)
{
  if (!bridge->ackPending && !bridge->readPending && nowMS >= bridge->keepAliveMS)
  {
    bridge->transport.write(bridge->transport.context, &I2C_SERIAL_KEEPALIVE, 1);
    bridge->keepAliveMS = nowMS + s_KeepAliveMS;
  }
  uint8_t byte = 0;
  int32_t got = _I2C_Serial_ReadByte(bridge, &byte);
  if (bridge->readPending && nowMS > bridge->readDeadlineMS)
  {
    _I2C_Serial_FailRead(bridge, "no reply in time");
    if (!got)
      return;
  }
  else
  {
    if (!got)
    {
      // A companion that swallowed the request (or hangs) must not hold the display driver, which
      // sends nothing while an acknowledgement is outstanding.
      if (bridge->ackPending && nowMS >= bridge->ackDeadlineMS)
      {
        VLOG_DBG(s_Tag, "I2C_Serial_Write(0x%02X): no acknowledgement within %u ms", bridge->lastWriteAddress,
                 (unsigned)I2C_SERIAL_ACK_TIMEOUT_MS);
        bridge->ready = 1;
        _I2C_Serial_RouteAck(bridge, 0);
      }
      return;
    }
    if (bridge->replyState != I2C_SERIAL_REPLY_IDLE)
    {
      if (bridge->readPending)
      {
        _I2C_Serial_ReplyByte(bridge, byte);
        return;
      }
      bridge->replyState = I2C_SERIAL_REPLY_IDLE;
    }
  }
  _I2C_Serial_Dispatch(bridge, byte);
}

void I2C_Serial_Work(I2C_Serial* bridge, uint64_t nowMS)
{
  if (bridge == nullptr)
    return;
  if (bridge->keepAliveMS == 0)
    bridge->keepAliveMS = nowMS + s_KeepAliveMS;
  if (bridge->nextStepMS != 0 && nowMS < bridge->nextStepMS)
    return;
  I2C_Serial_Transport* transport = &bridge->transport;
  // The creator may take the line away again; nothing is done until it is complete.
  if (bridge->state != I2C_SERIAL_STATE_START && (transport->read == nullptr || transport->write == nullptr))
    return;
  switch (bridge->state)
  {
  case I2C_SERIAL_STATE_START:
    if (transport->open == nullptr || transport->read == nullptr || transport->write == nullptr ||
        transport->close == nullptr)
      return;
    // A port that is not there yet (the adapter plugged in later, a stand-in started after us) is
    // tried again, less often the longer it stays away, so a panel that appears later comes up.
    if (transport->open(transport->context) < 0)
    {
      bridge->openRetryMS = bridge->openRetryMS == 0 ? I2C_SERIAL_OPEN_RETRY_MS : bridge->openRetryMS * 2;
      if (bridge->openRetryMS > I2C_SERIAL_OPEN_RETRY_MAX_MS)
        bridge->openRetryMS = I2C_SERIAL_OPEN_RETRY_MAX_MS;
      VLOG_WRN(s_Tag, "I2C_Serial: the line did not open; next try in %llu ms", (unsigned long long)bridge->openRetryMS);
      bridge->nextStepMS = nowMS + bridge->openRetryMS;
      return;
    }
    bridge->openRetryMS = 0;
    bridge->state = I2C_SERIAL_STATE_DRAIN;
    return;
  case I2C_SERIAL_STATE_DRAIN:
    _I2C_Serial_Drain(bridge, nowMS);
    return;
  case I2C_SERIAL_STATE_WAITBOOT:
    _I2C_Serial_WaitBoot(bridge, nowMS);
    return;
  case I2C_SERIAL_STATE_RUNNING:
    _I2C_Serial_Running(bridge, nowMS);
    return;
  default:
    return;
  }
}

static void _I2C_Serial_Task(StateMachineTask* task, uint64_t nowMS)
{
  if (task->ownerContext != task->context)
    return;
  I2C_Serial_Work((I2C_Serial*)task->context, nowMS);
}

int32_t I2C_Serial_Initialize(I2C_Serial_EventFn event, void* userData, I2C_Serial** bridge)
{
  if (bridge == nullptr)
    return -2;
  *bridge = nullptr;
  I2C_Serial* created = (I2C_Serial*)WAllocator_Calloc(sizeof(I2C_Serial));
  if (created == nullptr)
  {
    VLOG_ERR(s_Tag, "I2C_Serial_Initialize: no memory");
    return -1;
  }
  created->event = event;
  created->eventUserData = userData;
  created->state = I2C_SERIAL_STATE_START;
  created->replyState = I2C_SERIAL_REPLY_IDLE;
  created->task = StateMachineWorker_CreatePrio(created, _I2C_Serial_Task);
  if (created->task == nullptr)
  {
    VLOG_ERR(s_Tag, "StateMachineWorker_CreatePrio: failed");
    WAllocator_Free(created);
    return -1;
  }
  *bridge = created;
  return 0;
}

static int32_t _I2C_Serial_SerialOpen(void* context)
{
  return Serial_Open((Serial*)context);
}

static int32_t _I2C_Serial_SerialRead(void* context, uint8_t* buffer, int32_t count)
{
  return count > 0 ? Serial_Read((Serial*)context, buffer, (uint32_t)count) : 0;
}

static int32_t _I2C_Serial_SerialWrite(void* context, const uint8_t* bytes, int32_t count)
{
  return count > 0 ? Serial_Write((Serial*)context, bytes, (uint32_t)count) : 0;
}

static int32_t _I2C_Serial_SerialClose(void* context)
{
  return Serial_Close((Serial*)context);
}

static int32_t _I2C_Serial_SerialFlushRX(void* context)
{
  return Serial_FlushRX((Serial*)context);
}

static int32_t _I2C_Serial_SerialFlushTX(void* context)
{
  return Serial_FlushTX((Serial*)context);
}

int32_t I2C_Serial_UseSerial(I2C_Serial* bridge, Serial* serial)
{
  if (bridge == nullptr || serial == nullptr)
    return -1;
  bridge->transport.context = serial;
  bridge->transport.open = _I2C_Serial_SerialOpen;
  bridge->transport.read = _I2C_Serial_SerialRead;
  bridge->transport.write = _I2C_Serial_SerialWrite;
  bridge->transport.close = _I2C_Serial_SerialClose;
  bridge->transport.flushRX = _I2C_Serial_SerialFlushRX;
  bridge->transport.flushTX = _I2C_Serial_SerialFlushTX;
  return 0;
}

int32_t I2C_Serial_OpenSerial(I2C_Serial* bridge, const char* path)
{
  if (bridge == nullptr || bridge->transport.read != nullptr || bridge->ownSerial != nullptr)
    return -1;
  Serial* serial = nullptr;
  int32_t rc = Serial_InitializePtr(path != nullptr ? path : SERIAL_PATH_FRONTPANEL, SERIAL_BAUD_DEFAULT, 'n', 8, 1,
                                    &serial);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Serial_InitializePtr: %i", rc);
    return -2;
  }
  bridge->ownSerial = serial;
  return I2C_Serial_UseSerial(bridge, serial);
}

void I2C_Serial_Dispose(I2C_Serial* bridge)
{
  if (bridge == nullptr)
    return;
  VLOG_DBG(s_Tag, "I2C_Serial_Dispose");
  if (bridge->task != nullptr)
    StateMachineWorker_DeleteTask(bridge->task);
  if (bridge->ownSerial != nullptr)
    Serial_DisposePtr(&bridge->ownSerial);
  WAllocator_Free(bridge);
}

int32_t I2C_Serial_Ready(void* context)
{
  const I2C_Serial* bridge = (const I2C_Serial*)context;
  if (bridge == nullptr)
    return 0;
  return bridge->ready && !bridge->ackPending && !bridge->readPending ? 1 : 0;
}

int32_t I2C_Serial_Write(void* context, uint8_t address, const uint8_t* bytes, int32_t length)
{
  I2C_Serial* bridge = (I2C_Serial*)context;
  if (bridge == nullptr)
    return -2;
  if (bridge->state != I2C_SERIAL_STATE_RUNNING || bridge->readPending || length < 0 ||
      length > I2C_SERIAL_MAX_WRITE)
    return -1;
  if ((length > 0 && bytes == nullptr) || bridge->transport.write == nullptr)
    return -2;
  address &= 0xFE;
  uint8_t frame[I2C_SERIAL_MAX_WRITE + 4];
  frame[0] = I2C_SERIAL_FRAME_WRITE;
  frame[1] = (uint8_t)length;
  frame[2] = address;
  if (length > 0)
    Memory_Copy(frame + 3, bytes, (size_t)length);
  frame[3 + length] = I2C_SERIAL_KEEPALIVE;
  int32_t written = bridge->transport.write(bridge->transport.context, frame, length + 4);
  if (written == length + 4)
  {
    bridge->lastWriteAddress = address;
    bridge->ackPending = 1;
    bridge->ackDeadlineMS = SystemMonotonicMS() + I2C_SERIAL_ACK_TIMEOUT_MS;
  }
  else
  {
    VLOG_WRN(s_Tag, "I2C_Serial_Write(0x%02X): line took %d of %d bytes", address, written, length + 4);
    _I2C_Serial_Event(bridge, I2C_SERIAL_EVENT_SHORT_WRITE, 0);
  }
  bridge->keepAliveMS = 0;
  bridge->ready = 0;
  return 0;
}

static int32_t _I2C_Serial_Request(I2C_Serial* bridge, const char* name, uint8_t* frame, int32_t frameLength,
                                   int32_t count)
{
  if (bridge == nullptr)
    return -2;
  uint8_t address = frame[1] & 0xFE;
  if (bridge->state != I2C_SERIAL_STATE_RUNNING || count < 1 || count > I2C_SERIAL_MAX_READ ||
      bridge->ackPending || bridge->readPending)
    return -1;
  if (bridge->transport.write == nullptr)
    return -2;
  if (_I2C_Serial_ReadSlot(bridge, address) == nullptr)
  {
    VLOG_ERR(s_Tag, "%s(0x%02X): no read handler registered; refusing read", name, address);
    return -1;
  }
  int32_t written = bridge->transport.write(bridge->transport.context, frame, frameLength);
  if (written == frameLength)
  {
    bridge->readAddress = address;
    bridge->readPending = 1;
    bridge->readCount = count;
    bridge->replyState = I2C_SERIAL_REPLY_IDLE;
    bridge->readDeadlineMS = SystemMonotonicMS() + s_ReadTimeoutMS;
  }
  else
  {
    VLOG_WRN(s_Tag, "%s(0x%02X): line took %d of %d bytes", name, address, written, frameLength);
    _I2C_Serial_Event(bridge, I2C_SERIAL_EVENT_SHORT_WRITE, 0);
  }
  bridge->keepAliveMS = 0;
  bridge->ready = 0;
  return 0;
}

int32_t I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int32_t count)
{
  uint8_t frame[3] = {I2C_SERIAL_FRAME_READ, (uint8_t)(address | 0x01), (uint8_t)count};
  return _I2C_Serial_Request(bridge, "I2C_Serial_Read", frame, (int32_t)sizeof frame, count);
}

int32_t I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int32_t count)
{
  uint8_t frame[4] = {I2C_SERIAL_FRAME_READ_REG, (uint8_t)(address & 0xFE), reg, (uint8_t)count};
  return _I2C_Serial_Request(bridge, "I2C_Serial_ReadFromReg", frame, (int32_t)sizeof frame, count);
}

int32_t I2C_Serial_RegisterDevice(I2C_Serial* bridge, uint8_t address, I2C_Serial_AckFn handler, void* userData)
{
  if (bridge == nullptr)
    return -2;
  address &= 0xFE;
  I2C_Serial_Slot* slot = _I2C_Serial_FindSlot(bridge, address);
  if (slot == nullptr)
  {
    slot = _I2C_Serial_FreeSlot(bridge);
    if (slot == nullptr)
    {
      VLOG_ERR(s_Tag, "I2C_Serial registry full (%d slots); device 0x%02X NOT registered", I2C_SERIAL_SLOTS, address);
      return -1;
    }
    slot->used = 1;
    slot->address = address;
    slot->readHandler = nullptr;
    slot->readUserData = nullptr;
  }
  slot->ackHandler = handler;
  slot->ackUserData = userData;
  return 0;
}

int32_t I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_Serial_ReadHandlerFn handler,
                                  void* userData)
{
  if (bridge == nullptr)
    return -2;
  address &= 0xFE;
  I2C_Serial_Slot* slot = _I2C_Serial_FindSlot(bridge, address);
  if (slot == nullptr)
  {
    slot = _I2C_Serial_FreeSlot(bridge);
    if (slot == nullptr)
    {
      VLOG_ERR(s_Tag, "I2C_Serial registry full (%d slots); read handler for 0x%02X NOT set", I2C_SERIAL_SLOTS,
               address);
      return -1;
    }
    slot->used = 1;
    slot->address = address;
    slot->ackHandler = nullptr;
    slot->ackUserData = nullptr;
  }
  slot->readHandler = handler;
  slot->readUserData = userData;
  return 0;
}

void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address)
{
  if (bridge == nullptr)
    return;
  address &= 0xFE;
  for (I2C_Serial_Slot& slot : bridge->slots)
    if (slot.used && slot.address == address)
      Memory_SetZero(&slot, sizeof slot);
}
