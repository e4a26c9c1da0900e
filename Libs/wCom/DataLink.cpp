#include "Libs/wCom/DataLink.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/memory.h"

#include <cstring>

static const char s_Tag[] = "DataLink";

static const char* const s_StateNames[] = {"Idle",       "Connecting",   "Connected", "NothingToDo",
                                           "Disconnect", "Disconnected", "Timeout",   "Error"};
static const char* const s_ReadStateNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};

static bool _DataLink_IsKind(uint8_t byte)
{
  return byte == wComLink_Kind_Data || byte == wComLink_Kind_Heartbeat || byte == wComLink_Kind_RTS ||
         byte == wComLink_Kind_DTR;
}

// Kind, length and header CRC at the start of the slot's frame.
static void _DataLink_WriteHeader(DataLink_Slot* slot, uint8_t kind, uint16_t length)
{
  slot->kind = kind;
  slot->length = length;
  slot->frame[0] = kind;
  Memory_UInt16ToBuffer(&length, &slot->frame[1]);
  uint16_t crc = crc16(wComLink_CRCStart, slot->frame, 3);
  Memory_UInt16ToBuffer(&crc, &slot->frame[3]);
}

void DataLink_ResetMessageBuffer(DataLink_Slot* slot)
{
  if (slot == nullptr)
    return;
  slot->kind = 0;
  slot->length = 0;
  // The layer above writes its header fields into the message; a new frame starts from a clean one.
  ComMessage_Clear(&slot->message);
  slot->message.proto = ComMessage_ProtoType_WCOM;
  Buffer_Set(&slot->message.body, slot->frame, sizeof slot->frame);
}

int32_t DataLink_Initialize(DataLink* link)
{
  if (link == nullptr)
    return -1;
  memset(link, 0, sizeof *link);
  link->state = DataLink_State_Idle;
  link->previousState = DataLink_State_Idle;
  link->readState = DataLink_ReadState_Idle;
  link->previousReadState = DataLink_ReadState_Idle;
  DataLink_ResetMessageBuffer(&link->rx);
  DataLink_ResetMessageBuffer(&link->tx);
  return 0;
}

int32_t DataLink_InitializePtr(DataLink** out)
{
  if (out == nullptr)
    return -1;
  DataLink* link = (DataLink*)WAllocator_Alloc(sizeof(DataLink));
  if (link == nullptr)
    return -1;
  DataLink_Initialize(link);
  *out = link;
  return 0;
}

int32_t DataLink_Setup(DataLink* link, const DataLink_SetupRecord* setup)
{
  if (link == nullptr)
    return -1;
  if (setup != nullptr)
    link->setup = *setup;
  else
    memset(&link->setup, 0, sizeof link->setup);
  link->state = link->setup.connect == nullptr ? DataLink_State_Connected : DataLink_State_Idle;
  return 0;
}

void DataLink_Dispose(DataLink* link)
{
  if (link == nullptr)
    return;
  if (link->setup.disconnect != nullptr)
    link->setup.disconnect(link->setup.context);
  link->waitUntil = 0;
  link->receiveDeadline = 0;
  link->state = DataLink_State_Idle;
  link->readState = DataLink_ReadState_Idle;
  DataLink_ResetMessageBuffer(&link->rx);
  DataLink_ResetMessageBuffer(&link->tx);
  memset(&link->setup, 0, sizeof link->setup);
}

void DataLink_DisposePtr(DataLink** link)
{
  if (link == nullptr || *link == nullptr)
    return;
  DataLink_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}

const char* DataLink_StateToString(int32_t state)
{
  if (state < 0 || state > DataLink_State_Error)
    return "Unknown";
  return s_StateNames[state];
}

const char* DataLink_ReadStateToString(int32_t state)
{
  if (state < 0 || state > DataLink_ReadState_CRCFailed)
    return "Unknown";
  return s_ReadStateNames[state];
}

static void _DataLink_Wait(DataLink* link, uint64_t now, uint64_t delay)
{
  link->waitUntil = now + delay;
}

int32_t DataLink_Work_Idle(DataLink* link, uint64_t)
{
  return link->setup.connect != nullptr ? DataLink_State_Connecting : DataLink_State_Connected;
}

int32_t DataLink_Work_Connecting(DataLink* link, uint64_t now)
{
  if (link->setup.connect == nullptr)
    return DataLink_State_Connected;
  int32_t rc = link->setup.connect(link->setup.context, now);
  switch (rc)
  {
  case 0:
    link->receiveDeadline = now + DataLink_ReceiveTimeoutMS;
    link->readState = DataLink_ReadState_Idle;
    return DataLink_State_Connected;
  case 1:
    return DataLink_State_Disconnect;
  case 2:
    _DataLink_Wait(link, now, DataLink_ConnectRetryMS);
    return DataLink_State_Connecting;
  default:
    VLOG_DBG(s_Tag, "m_Connect: %i", rc);
    return DataLink_State_Error;
  }
}

int32_t DataLink_Work_Disconnect(DataLink* link, uint64_t)
{
  if (link->setup.disconnect != nullptr)
    link->setup.disconnect(link->setup.context);
  // The head of a frame went out on the old stream; its tail would only be noise on the next one.
  // A frame not begun is kept and goes out whole.
  if (Buffer_GetReadAddress(&link->tx.message.body) > 0)
    DataLink_ResetMessageBuffer(&link->tx);
  return DataLink_State_Disconnected;
}

int32_t DataLink_Work_Disconnected(DataLink* link, uint64_t now)
{
  _DataLink_Wait(link, now, DataLink_ReconnectWaitMS);
  link->rtsReceived = 0;
  link->dtrReceived = 0;
  return DataLink_State_Idle;
}

int32_t DataLink_Work_Timeout(DataLink* link, uint64_t now)
{
  _DataLink_Wait(link, now, DataLink_FailureWaitMS);
  return DataLink_State_Disconnect;
}

int32_t DataLink_Work_Error(DataLink* link, uint64_t now)
{
  _DataLink_Wait(link, now, DataLink_FailureWaitMS);
  return DataLink_State_Disconnect;
}

int32_t DataLink_HandleIncommingPacket(DataLink* link, uint64_t now)
{
  if (link == nullptr)
    return 0;
  DataLink_Slot* rx = &link->rx;
  // Any complete frame proves the peer alive, whatever it carries.
  link->receiveDeadline = now + DataLink_ReceiveTimeoutMS;
  switch (rx->kind)
  {
  case wComLink_Kind_Heartbeat:
    return 0;
  case wComLink_Kind_RTS:
    link->rtsReceived = 1;
    return 0;
  case wComLink_Kind_DTR:
    link->dtrReceived = 1;
    return 0;
  default:
    break;
  }
  Buffer_SetReadAddress(&rx->message.body, wComLink_HeaderSize);
  if (rx->length == 0 || link->m_FuncOut.received == nullptr)
    return 0;
  rx->message.proto = ComMessage_ProtoType_WCOM;
  link->m_FuncOut.received(link->m_FuncOut.context, &rx->message, now);
  return 1;
}

// One byte through the reader. The states that take no byte pass it on to the next state.
static void _DataLink_ReadByte(DataLink* link, uint8_t byte, uint64_t now)
{
  DataLink_Slot* rx = &link->rx;
  Buffer* body = &rx->message.body;
  for (;;)
  {
    switch (link->readState)
    {
    case DataLink_ReadState_Idle:
    case DataLink_ReadState_CRCFailed:
      link->readState = link->readState == DataLink_ReadState_Idle ? DataLink_ReadState_Preamble
                                                                     : DataLink_ReadState_Idle;
      continue;
    case DataLink_ReadState_Preamble:
      if (!_DataLink_IsKind(byte))
        return;
      DataLink_ResetMessageBuffer(rx);
      rx->kind = byte;
      Buffer_AddUInt8(body, byte);
      link->readState = DataLink_ReadState_Header;
      return;
    case DataLink_ReadState_Header:
    {
      Buffer_AddUInt8(body, byte);
      if (body->length < wComLink_HeaderSize)
        return;
      uint16_t length = 0, crcIn = 0;
      Memory_ParseUInt16(&rx->frame[1], &length);
      Memory_ParseUInt16(&rx->frame[3], &crcIn);
      uint16_t crcCalc = crc16(wComLink_CRCStart, rx->frame, 3);
      if (crcIn != crcCalc)
      {
        VLOG_ERR(s_Tag, "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X", crcIn, crcCalc);
        link->readState = DataLink_ReadState_CRCFailed;
        return;
      }
      if (length > ComMessage_MAX_SIZE)
      {
        VLOG_WRN(s_Tag, "Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u", (int)ComMessage_MAX_SIZE,
                 (unsigned)length);
        link->readState = DataLink_ReadState_Idle;
        return;
      }
      rx->length = length;
      if (length == 0)
        break;
      link->readState = DataLink_ReadState_Body;
      return;
    }
    case DataLink_ReadState_Body:
      Buffer_AddUInt8(body, byte);
      if (body->length == wComLink_HeaderSize + rx->length)
        link->readState = DataLink_ReadState_CRC;
      return;
    case DataLink_ReadState_CRC:
    {
      Buffer_AddUInt8(body, byte);
      uint32_t end = wComLink_HeaderSize + rx->length;
      if (body->length < end + 2)
        return;
      uint16_t crcIn = 0;
      Memory_ParseUInt16(&rx->frame[end], &crcIn);
      if (crcIn != crc16(wComLink_CRCStart, &rx->frame[wComLink_HeaderSize], rx->length))
      {
        VLOG_ERR(s_Tag, "DataLink Body CRC Failed");
        link->readState = DataLink_ReadState_CRCFailed;
        return;
      }
      Buffer_ReverseWrite(body, 2);
      break;
    }
    default:
      // A value no path leaves behind: start over rather than store anywhere.
      link->readState = DataLink_ReadState_Idle;
      continue;
    }
    // The byte completed a frame.
    DataLink_HandleIncommingPacket(link, now);
    link->readState = DataLink_ReadState_Idle;
    return;
  }
}

int32_t DataLink_Work_Connected_Read(DataLink* link, uint64_t now)
{
  if (link->setup.read == nullptr)
    return 0;
  uint8_t bytes[DataLink_ReadMax];
  int32_t rc = link->setup.read(link->setup.context, bytes, sizeof bytes);
  if (rc <= 0)
    return 0;
  // A carrier answering more than it was offered room for is not trusted past the room.
  uint32_t count = (uint32_t)rc < sizeof bytes ? (uint32_t)rc : (uint32_t)sizeof bytes;
  for (uint32_t i = 0; i < count; i++)
    _DataLink_ReadByte(link, bytes[i], now);
  return (int32_t)count;
}

int32_t DataLink_Work_Connected_Write(DataLink* link, uint64_t)
{
  Buffer* body = &link->tx.message.body;
  if (body->unread == 0)
    return 0;
  if (link->setup.write == nullptr)
    return 1;
  uint32_t count = body->unread < DataLink_WriteMax ? body->unread : DataLink_WriteMax;
  int32_t rc = link->setup.write(link->setup.context, body->readPtr, count);
  if (rc > 0)
    Buffer_ForwardRead(body, (uint32_t)rc < count ? (uint32_t)rc : count);
  return 1;
}

int32_t DataLink_Work_Connected_NextOutgoing(DataLink* link, uint64_t now)
{
  DataLink_Slot* tx = &link->tx;
  Buffer* body = &tx->message.body;
  DataLink_ResetMessageBuffer(tx);
  Buffer_ForwardWrite(body, wComLink_HeaderSize);
  if (link->m_FuncOut.next == nullptr)
    VLOG_DBG(s_Tag, "DataLink: No funcOut.next defined.");
  else if (link->m_FuncOut.next(link->m_FuncOut.context, &tx->message, now) == 1)
  {
    // The layer above is handed the frame room; a body that left it, or outgrew what a frame can
    // announce, cannot be framed and would be refused by the peer anyway.
    uint32_t length = body->length - wComLink_HeaderSize;
    if (body->data != tx->frame || body->capacity != sizeof tx->frame || body->length < wComLink_HeaderSize ||
        length > ComMessage_MAX_SIZE)
    {
      VLOG_ERR(s_Tag, "DataLink: message of %u bytes does not fit a frame, dropped", (unsigned)length);
      DataLink_ResetMessageBuffer(tx);
      return 0;
    }
    _DataLink_WriteHeader(tx, wComLink_Kind_Data, (uint16_t)length);
    if (length > 0)
    {
      uint16_t crc = crc16(wComLink_CRCStart, &tx->frame[wComLink_HeaderSize], length);
      Memory_UInt16ToBuffer(&crc, &tx->frame[wComLink_HeaderSize + length]);
      Buffer_ForwardWrite(body, 2);
    }
    Buffer_ResetRead(body);
    link->heartbeatDue = now + DataLink_HeartbeatMS;
    link->dtrReceived = 0;
    return 1;
  }
  DataLink_ResetMessageBuffer(tx);
  if (now < link->heartbeatDue)
    return 0;
  _DataLink_WriteHeader(tx, wComLink_Kind_Heartbeat, 0);
  Buffer_ForwardWrite(body, wComLink_HeaderSize);
  link->heartbeatDue = now + DataLink_HeartbeatMS;
  return 1;
}

int32_t DataLink_Work_Connected(DataLink* link, uint64_t now)
{
  if (link->receiveDeadline == 0)
    link->receiveDeadline = now + DataLink_ReceiveTimeoutMS;
  if (now >= link->receiveDeadline)
  {
    VLOG_DBG(s_Tag, "DataLink: nothing received for %u ms", (unsigned)DataLink_ReceiveTimeoutMS);
    return DataLink_State_Timeout;
  }
  DataLink_Work_Connected_Read(link, now);
  if (DataLink_Work_Connected_Write(link, now) != 0)
    return DataLink_State_Connected;
  DataLink_Work_Connected_NextOutgoing(link, now);
  return DataLink_State_Connected;
}

void DataLink_Work(DataLink* link, uint64_t now)
{
  if (link == nullptr)
    return;
  if (link->waitUntil != 0)
  {
    if (now < link->waitUntil)
      return;
    link->waitUntil = 0;
  }
  link->previousState = link->state;
  link->previousReadState = link->readState;
  int32_t next;
  switch (link->state)
  {
  case DataLink_State_Idle:
    next = DataLink_Work_Idle(link, now);
    break;
  case DataLink_State_Connecting:
    next = DataLink_Work_Connecting(link, now);
    break;
  case DataLink_State_Connected:
    next = DataLink_Work_Connected(link, now);
    break;
  case DataLink_State_NothingToDo:
    next = DataLink_State_Connected;
    break;
  case DataLink_State_Disconnect:
    next = DataLink_Work_Disconnect(link, now);
    break;
  case DataLink_State_Disconnected:
    next = DataLink_Work_Disconnected(link, now);
    break;
  case DataLink_State_Timeout:
    next = DataLink_Work_Timeout(link, now);
    break;
  case DataLink_State_Error:
  default:
    next = DataLink_Work_Error(link, now);
    break;
  }
  link->state = next;
  if (link->setup.step != nullptr)
    link->setup.step(link->setup.context, now);
}
