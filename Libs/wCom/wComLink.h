// wComLink: carries wCom frames over a byte carrier (a serial port, a TCP stream, a pipe). It keeps
// the carrier up, cuts the incoming bytes into checked frames and hands data frames up as messages,
// frames what the layer above offers, and sends heartbeats (or an RTS/DTR handshake for half-duplex
// lines) so both ends notice a dead carrier. It talks to its neighbours through the records of
// wComLayer.h, like every other stacked wCom layer.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLayer.h"

#include <cstdint>

// Frame: kind, u16 body length, CRC-16/X-25 of those 3 bytes, body, CRC of the body (only when the
// body is not empty). All big-endian.
constexpr uint32_t ComMessage_MAX_SIZE = 500;
constexpr uint32_t wComLink_HeaderSize = 5;
constexpr uint32_t wComLink_FrameMax = wComLink_HeaderSize + ComMessage_MAX_SIZE + 2;
constexpr uint16_t wComLink_CRCStart = 0xFFFF;
constexpr uint32_t wComLink_ReadMax = 512;
constexpr uint64_t wComLink_CarrierTimeoutMS = 6000;
constexpr uint64_t wComLink_HeartbeatMS = 1000;
constexpr uint64_t wComLink_HandshakeMS = 1000;
constexpr uint64_t wComLink_StatisticsMS = 1000;

enum wComLink_Kind : uint8_t
{
  wComLink_Kind_Data = 0xFF,
  wComLink_Kind_Heartbeat = 0xAA,
  wComLink_Kind_RTS = 0xAB,
  wComLink_Kind_DTR = 0xAC,
};

enum wComLink_ReaderState : int32_t
{
  wComLink_Reader_Start = 0,
  wComLink_Reader_Kind = 1,
  wComLink_Reader_Header = 2,
  wComLink_Reader_Body = 3,
  wComLink_Reader_BodyCRC = 4,
  wComLink_Reader_Error = 5,
  wComLink_Reader_Complete = 6,
};

/* Byte carrier. */
// 0 up, 2 still pending, anything else failed.
typedef int32_t (*ComCarrier_ConnectFn)(void* context);
// Bytes moved; 0 or negative when none.
typedef int32_t (*ComCarrier_ReadFn)(void* context, uint8_t* buffer, uint32_t capacity);
typedef int32_t (*ComCarrier_WriteFn)(void* context, const uint8_t* bytes, uint32_t count);
typedef void (*ComCarrier_DisconnectFn)(void* context);

struct ComCarrier
{
  void* context;
  ComCarrier_ConnectFn connect;       // optional: without it the carrier is always up
  ComCarrier_ReadFn read;
  ComCarrier_WriteFn write;
  ComCarrier_DisconnectFn disconnect; // optional
};

// down is 1 when the carrier went down, 0 when it came up.
typedef void (*wComLink_StateFn)(void* context, uint8_t down, uint64_t now);

struct wComLink_StateCallback
{
  void* context;
  wComLink_StateFn function;
};

enum wComLink_Counter : uint32_t
{
  // Receive slot.
  wComLink_Counter_ReadCalls = 0,
  wComLink_Counter_BytesRead = 1,
  wComLink_Counter_DataFrames = 2,
  wComLink_Counter_CRCErrors = 3,
  // Send slot.
  wComLink_Counter_WriteSteps = 0,
  wComLink_Counter_BytesWritten = 1,
  wComLink_Counter_FramesWritten = 2,
};
constexpr uint32_t wComLink_CounterCount = 4;

struct wComLink_Slot
{
  uint8_t enabled; // the owner may clear it to switch that direction off
  uint8_t ready;   // send slot: a framed frame waits to be written
  uint8_t kind;
  uint8_t frame[wComLink_FrameMax];
  uint32_t cursor; // receive: bytes stored; send: bytes written
  // Before wComLink_PrepareBuffer: the body length already at offset 5; after it: the frame length.
  uint16_t length;
  uint32_t counters[wComLink_CounterCount];
};

struct wComLink
{
  uint8_t debug;
  int32_t readerState;
  ComCarrier carrier;
  wCom_FuncOut m_FuncOut;
  wCom_FuncIn m_FuncIn;
  wComLink_StateCallback stateCallback;
  uint16_t maxBodySize;
  uint8_t connected;
  wComLink_Slot rx;
  wComLink_Slot tx;
  uint32_t rxLastPeriod[wComLink_CounterCount];
  uint32_t txLastPeriod[wComLink_CounterCount];
  uint64_t carrierDeadline;
  uint64_t heartbeatDue;
  uint8_t handshake;
  uint8_t rtsSent;
  uint8_t rtsReceived;
  uint8_t dtrReceived;
  uint64_t handshakeDeadline;
  uint64_t statisticsEnd;
};

/* Construction. */
// Times start from the monotonic clock (Libs/SystemTime.h). 0; -1 no link.
int32_t wComLink_Initialize(wComLink* link, void* context, ComCarrier_ConnectFn connect, ComCarrier_ReadFn read,
                            ComCarrier_WriteFn write, ComCarrier_DisconnectFn disconnect);
// 0; -1 no memory (or no place).
int32_t wComLink_InitializePtr(void* context, ComCarrier_ConnectFn connect, ComCarrier_ReadFn read,
                               ComCarrier_WriteFn write, ComCarrier_DisconnectFn disconnect, wComLink** out);
void wComLink_Dispose(wComLink* link);
void wComLink_DisposePtr(wComLink** link);

// Downward answer for the layer above (context: the link): the link's own downward record's
// answer when set, else 500.
int32_t wComLink_GetMaxSize(void* link, ComMessage* message);

/* Frame slots. */
void wComLink_ResetBuffer(wComLink_Slot* slot);
// Frames the slot->length body bytes at offset 5 in place and marks the slot ready: 0; -1 no slot;
// -2 body longer than 500 (the slot is left untouched).
int32_t wComLink_PrepareBuffer(wComLink_Slot* slot, uint8_t kind);

/* Working. */
// One carrier read and the reader over its bytes: the bytes read, 0 for none.
int32_t wComLink_ProcessRead(wComLink* link, uint64_t now);
// Feeds received bytes to the frame reader (what ProcessRead does with a read's bytes): the number
// of complete frames handled among them.
int32_t wComLink_ProcessBytes(wComLink* link, const uint8_t* bytes, uint32_t count, uint64_t now);
void wComLink_ProcessWrite(wComLink* link, uint64_t now);
void wComLink_Work(wComLink* link, uint64_t now);
