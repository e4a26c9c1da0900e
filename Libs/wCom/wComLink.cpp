#include "Libs/wCom/wComLink.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/hex.h"
#include "Libs/memory.h"

#include <cstring>

static const char s_Tag[] = "wComLink";

#define _LINK_DBG(link, ...)        \
  do                                \
  {                                 \
    if ((link)->debug)              \
      VLOG_DBG(s_Tag, __VA_ARGS__); \
  } while (0)

static void _wComLink_Report(wComLink* link, uint8_t down, uint64_t now)
{
  if (link->stateCallback.function != nullptr)
    link->stateCallback.function(link->stateCallback.context, down, now);
}

static void _wComLink_Dump(wComLink* link, const char* label, const uint8_t* bytes, uint32_t count)
{
  if (!link->debug || !VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  const char* text = hex_toString(bytes, count);
  VLOG_DBG(s_Tag, "%s[%s]", label, text != nullptr ? text : "...");
}

int32_t wComLink_Initialize(wComLink* link, void* context, ComCarrier_ConnectFn connect, ComCarrier_ReadFn read,
                            ComCarrier_WriteFn write, ComCarrier_DisconnectFn disconnect)
{
  if (link == nullptr)
    return -1;
  uint64_t now = SystemMonotonicMS();
  memset(link, 0, sizeof *link);
  link->readerState = wComLink_Reader_Start;
  link->carrier.context = context;
  link->carrier.connect = connect;
  link->carrier.read = read;
  link->carrier.write = write;
  link->carrier.disconnect = disconnect;
  link->maxBodySize = ComMessage_MAX_SIZE;
  wComLink_ResetBuffer(&link->rx);
  wComLink_ResetBuffer(&link->tx);
  link->rx.enabled = 1;
  link->tx.enabled = 1;
  if (connect == nullptr)
  {
    link->connected = 1;
    link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
  }
  link->heartbeatDue = now;
  link->statisticsEnd = 0;
  return 0;
}

int32_t wComLink_InitializePtr(void* context, ComCarrier_ConnectFn connect, ComCarrier_ReadFn read,
                               ComCarrier_WriteFn write, ComCarrier_DisconnectFn disconnect, wComLink** out)
{
  if (out == nullptr)
    return -1;
  wComLink* link = (wComLink*)WAllocator_Alloc(sizeof(wComLink));
  if (link == nullptr)
    return -1;
  wComLink_Initialize(link, context, connect, read, write, disconnect);
  *out = link;
  return 0;
}

void wComLink_Dispose(wComLink* link)
{
  (void)link;
}

void wComLink_DisposePtr(wComLink** link)
{
  if (link == nullptr || *link == nullptr)
    return;
  wComLink_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}

int32_t wComLink_GetMaxSize(void* context, ComMessage* message)
{
  wComLink* link = (wComLink*)context;
  if (link != nullptr && link->m_FuncIn.getMaxSize != nullptr)
    return link->m_FuncIn.getMaxSize(link->m_FuncIn.context, message);
  return (int32_t)ComMessage_MAX_SIZE;
}

void wComLink_ResetBuffer(wComLink_Slot* slot)
{
  if (slot == nullptr)
    return;
  slot->ready = 0;
  slot->kind = 0;
  slot->cursor = 0;
  slot->length = 0;
}

int32_t wComLink_PrepareBuffer(wComLink_Slot* slot, uint8_t kind)
{
  if (slot == nullptr)
    return -1;
  uint16_t bodyLength = slot->length;
  if (bodyLength > ComMessage_MAX_SIZE)
    return -2;
  slot->frame[0] = kind;
  Memory_UInt16ToBuffer(&bodyLength, &slot->frame[1]);
  uint16_t headerCRC = crc16(wComLink_CRCStart, slot->frame, 3);
  Memory_UInt16ToBuffer(&headerCRC, &slot->frame[3]);
  uint32_t length = wComLink_HeaderSize + bodyLength;
  if (bodyLength > 0)
  {
    uint16_t bodyCRC = crc16(wComLink_CRCStart, &slot->frame[wComLink_HeaderSize], bodyLength);
    Memory_UInt16ToBuffer(&bodyCRC, &slot->frame[length]);
    length += 2;
  }
  slot->kind = kind;
  slot->length = (uint16_t)length;
  slot->cursor = 0;
  slot->ready = 1;
  return 0;
}

static void _wComLink_HandleFrame(wComLink* link, uint64_t now)
{
  wComLink_Slot* rx = &link->rx;
  link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
  switch (rx->kind)
  {
  case wComLink_Kind_Heartbeat:
    _LINK_DBG(link, "RX: HEARTBEAT");
    break;
  case wComLink_Kind_RTS:
    _LINK_DBG(link, "RX: RTS");
    link->handshake = 1;
    link->rtsReceived = 1;
    break;
  case wComLink_Kind_DTR:
    _LINK_DBG(link, "RX: DTR");
    link->dtrReceived = 1;
    link->handshakeDeadline = now + wComLink_HandshakeMS;
    break;
  default:
  {
    uint16_t bodyLength = rx->length;
    _LINK_DBG(link, "PREAMBLE (%u) ", (unsigned)bodyLength);
    rx->counters[wComLink_Counter_DataFrames]++;
    _wComLink_Dump(link, "RX: ", &rx->frame[wComLink_HeaderSize], bodyLength);
    if (link->m_FuncOut.received != nullptr)
    {
      ComMessage message;
      ComMessage_Clear(&message);
      message.state = ComMessage_State_RECEIVED;
      Buffer_Set(&message.body, &rx->frame[wComLink_HeaderSize], bodyLength);
      Buffer_ForwardWrite(&message.body, bodyLength);
      link->m_FuncOut.received(link->m_FuncOut.context, &message, now);
      wComLink_ResetBuffer(rx);
    }
    break;
  }
  }
}

// One byte through the reader: 1 when it completed a frame.
static int32_t _wComLink_ReadByte(wComLink* link, uint8_t byte, uint64_t now)
{
  wComLink_Slot* rx = &link->rx;
  if (link->readerState == wComLink_Reader_Start)
  {
    wComLink_ResetBuffer(rx);
    link->readerState = wComLink_Reader_Kind;
  }
  switch (link->readerState)
  {
  case wComLink_Reader_Kind:
    if (byte != wComLink_Kind_Data && byte != wComLink_Kind_Heartbeat && byte != wComLink_Kind_RTS &&
        byte != wComLink_Kind_DTR)
      return 0;
    rx->kind = byte;
    rx->frame[0] = byte;
    rx->cursor = 1;
    link->readerState = wComLink_Reader_Header;
    return 0;
  case wComLink_Reader_Header:
  {
    rx->frame[rx->cursor++] = byte;
    if (rx->cursor < wComLink_HeaderSize)
      return 0;
    uint16_t crcIn = 0, bodyLength = 0;
    Memory_ParseUInt16(&rx->frame[3], &crcIn);
    Memory_ParseUInt16(&rx->frame[1], &bodyLength);
    if (crcIn != crc16(wComLink_CRCStart, rx->frame, 3))
    {
      link->readerState = wComLink_Reader_Error;
      break;
    }
    if (bodyLength > link->maxBodySize || bodyLength > ComMessage_MAX_SIZE)
    {
      // Line noise that passes the header CRC is rare; the reader simply looks for the next kind byte.
      _LINK_DBG(link, "RX: length %u > %u", (unsigned)bodyLength, (unsigned)link->maxBodySize);
      link->readerState = wComLink_Reader_Start;
      return 0;
    }
    rx->length = bodyLength;
    link->readerState = bodyLength == 0 ? wComLink_Reader_Complete : wComLink_Reader_Body;
    break;
  }
  case wComLink_Reader_Body:
    rx->frame[rx->cursor++] = byte;
    if (rx->cursor == wComLink_HeaderSize + rx->length)
      link->readerState = wComLink_Reader_BodyCRC;
    return 0;
  case wComLink_Reader_BodyCRC:
  {
    rx->frame[rx->cursor++] = byte;
    uint32_t end = wComLink_HeaderSize + rx->length;
    if (rx->cursor < end + 2)
      return 0;
    uint16_t crcIn = 0;
    Memory_ParseUInt16(&rx->frame[end], &crcIn);
    link->readerState = crcIn == crc16(wComLink_CRCStart, &rx->frame[wComLink_HeaderSize], rx->length)
                            ? wComLink_Reader_Complete
                            : wComLink_Reader_Error;
    break;
  }
  default:
    // A state that no path leaves behind; start over rather than write anywhere.
    link->readerState = wComLink_Reader_Start;
    return 0;
  }

  if (link->readerState == wComLink_Reader_Error)
  {
    _LINK_DBG(link, "CRCERR");
    rx->counters[wComLink_Counter_CRCErrors]++;
    link->readerState = wComLink_Reader_Start;
    return 0;
  }
  if (link->readerState == wComLink_Reader_Complete)
  {
    _wComLink_HandleFrame(link, now);
    link->readerState = wComLink_Reader_Start;
    return 1;
  }
  return 0;
}

int32_t wComLink_ProcessBytes(wComLink* link, const uint8_t* bytes, uint32_t count, uint64_t now)
{
  if (link == nullptr || bytes == nullptr)
    return 0;
  int32_t frames = 0;
  for (uint32_t i = 0; i < count; i++)
    frames += _wComLink_ReadByte(link, bytes[i], now);
  return frames;
}

int32_t wComLink_ProcessRead(wComLink* link, uint64_t now)
{
  if (link == nullptr)
    return 0;
  link->rx.counters[wComLink_Counter_ReadCalls]++;
  if (link->carrier.read == nullptr)
    return 0;
  uint8_t bytes[wComLink_ReadMax];
  int32_t got = link->carrier.read(link->carrier.context, bytes, sizeof bytes);
  if (got <= 0)
    return 0;
  // A carrier that claims more than it was offered cannot have written it here.
  if ((uint32_t)got > sizeof bytes)
    got = (int32_t)sizeof bytes;
  link->rx.counters[wComLink_Counter_BytesRead] += (uint32_t)got;
  wComLink_ProcessBytes(link, bytes, (uint32_t)got, now);
  return got;
}

void wComLink_ProcessWrite(wComLink* link, uint64_t now)
{
  if (link == nullptr)
    return;
  wComLink_Slot* tx = &link->tx;
  tx->counters[wComLink_Counter_WriteSteps]++;
  if (!tx->ready)
    return;
  if (tx->cursor < tx->length && link->carrier.write != nullptr)
  {
    uint32_t remaining = tx->length - tx->cursor;
    int32_t put = link->carrier.write(link->carrier.context, &tx->frame[tx->cursor], remaining);
    if (put > 0)
    {
      uint32_t taken = (uint32_t)put > remaining ? remaining : (uint32_t)put;
      tx->counters[wComLink_Counter_BytesWritten] += taken;
      _wComLink_Dump(link, "TX: ", &tx->frame[tx->cursor], taken);
      tx->cursor += taken;
      // With receiving switched off only our own writes show that the carrier is alive.
      if (!link->rx.enabled)
        link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
    }
  }
  if (tx->cursor >= tx->length)
  {
    tx->counters[wComLink_Counter_FramesWritten]++;
    wComLink_ResetBuffer(tx);
  }
}

static void _wComLink_PrepareEmpty(wComLink* link, uint8_t kind)
{
  wComLink_ResetBuffer(&link->tx);
  wComLink_PrepareBuffer(&link->tx, kind);
}

// Asks the layer above for a message and frames it: 1 when one was framed.
static int32_t _wComLink_NextData(wComLink* link, uint64_t now)
{
  if (link->m_FuncOut.next == nullptr)
    return 0;
  wComLink_Slot* tx = &link->tx;
  wComLink_ResetBuffer(tx);
  ComMessage message;
  ComMessage_Clear(&message);
  message.proto = ComMessage_ProtoType_WCOM;
  Buffer_Set(&message.body, &tx->frame[wComLink_HeaderSize], ComMessage_MAX_SIZE);
  if (link->m_FuncOut.next(link->m_FuncOut.context, &message, now) != 1)
    return 0;
  _LINK_DBG(link, "SEDNING");
  // The layer above may only have appended into the view; anything else is not a frame body.
  if (message.body.data != &tx->frame[wComLink_HeaderSize] || message.body.length > ComMessage_MAX_SIZE)
  {
    VLOG_ERR(s_Tag, "wComLink_Work.next: body outside the frame (%u)", (unsigned)message.body.length);
    return 0;
  }
  tx->length = (uint16_t)message.body.length;
  link->heartbeatDue = now + wComLink_HeartbeatMS;
  wComLink_PrepareBuffer(tx, wComLink_Kind_Data);
  _wComLink_Dump(link, "TX(PREAMBLE): ", &tx->frame[wComLink_HeaderSize], message.body.length);
  link->rtsSent = 0;
  link->dtrReceived = 0;
  link->handshakeDeadline = now + wComLink_HandshakeMS;
  return 1;
}

void wComLink_Work(wComLink* link, uint64_t now)
{
  if (link == nullptr)
    return;

  if (now >= link->statisticsEnd)
  {
    link->statisticsEnd = now + wComLink_StatisticsMS;
    memcpy(link->rxLastPeriod, link->rx.counters, sizeof link->rxLastPeriod);
    memcpy(link->txLastPeriod, link->tx.counters, sizeof link->txLastPeriod);
    memset(link->rx.counters, 0, sizeof link->rx.counters);
    memset(link->tx.counters, 0, sizeof link->tx.counters);
  }

  if (!link->rx.enabled && !link->tx.enabled)
  {
    if (link->connected)
    {
      if (link->carrier.disconnect != nullptr)
        link->carrier.disconnect(link->carrier.context);
      link->connected = 0;
      _wComLink_Report(link, 1, now);
    }
    return;
  }

  if (now >= link->carrierDeadline)
  {
    link->rtsSent = 0;
    link->rtsReceived = 0;
    link->dtrReceived = 0;
    if (link->connected)
    {
      _LINK_DBG(link, "WCTO!");
      if (link->carrier.disconnect != nullptr)
        link->carrier.disconnect(link->carrier.context);
      link->connected = 0;
      link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
      _wComLink_Report(link, 1, now);
    }
    int32_t rc = 0;
    if (link->carrier.connect != nullptr)
    {
      rc = link->carrier.connect(link->carrier.context);
      if (rc == 0)
        _LINK_DBG(link, "ComCarrier_State_Connected");
    }
    if (rc == 0)
    {
      link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
      link->connected = 1;
      _wComLink_Report(link, 0, now);
    }
    else if (rc != 2)
    {
      _LINK_DBG(link, "_wComLink->m_Connect: %i", rc);
      if (link->carrier.disconnect != nullptr)
        link->carrier.disconnect(link->carrier.context);
      link->connected = 0;
      link->carrierDeadline = now + wComLink_CarrierTimeoutMS;
      _wComLink_Report(link, 1, now);
    }
  }

  if (!link->connected)
    return;

  if (link->rx.enabled)
    wComLink_ProcessRead(link, now);

  if (!link->tx.enabled)
    return;

  if (!link->tx.ready)
  {
    if (now >= link->heartbeatDue)
    {
      link->heartbeatDue = now + wComLink_HeartbeatMS;
      if (link->handshake)
      {
        link->rtsSent = 0;
        link->rtsReceived = 0;
        link->dtrReceived = 0;
      }
      else
      {
        _LINK_DBG(link, "TX: HEARTBEAT");
        _wComLink_PrepareEmpty(link, wComLink_Kind_Heartbeat);
      }
    }
    else
    {
      bool dataTurn = true;
      if (link->handshake)
      {
        if (link->rtsReceived)
        {
          link->heartbeatDue = now + wComLink_HeartbeatMS;
          link->rtsReceived = 0;
          _LINK_DBG(link, "TX: DTR");
          _wComLink_PrepareEmpty(link, wComLink_Kind_DTR);
          wComLink_ProcessWrite(link, now);
          return;
        }
        if (!link->dtrReceived)
        {
          if (link->rtsSent)
          {
            if (now >= link->handshakeDeadline)
              link->rtsSent = 0;
          }
          else
          {
            link->rtsSent = 1;
            link->handshakeDeadline = now + wComLink_HandshakeMS;
            link->heartbeatDue = now + wComLink_HandshakeMS;
            link->dtrReceived = 0;
            _LINK_DBG(link, "TX: RTS");
            _wComLink_PrepareEmpty(link, wComLink_Kind_RTS);
          }
          wComLink_ProcessWrite(link, now);
          return;
        }
        if (now >= link->handshakeDeadline)
        {
          // The peer's permission has lapsed; wait for the next one.
          link->rtsSent = 0;
          link->dtrReceived = 0;
          dataTurn = false;
        }
      }
      if (dataTurn)
        _wComLink_NextData(link, now);
    }
  }
  wComLink_ProcessWrite(link, now);
}
