// DataLink: carries wCom frames over a connection-oriented byte stream, the cloud client's TCP
// connection to the cloud server. It owns no carrier: the owner hands it connect, read, write and
// disconnect operations, drives it from its prio task, and the link keeps the connection up (and
// starts it again after silence or a failed connect), cuts the incoming stream into checked frames for
// the network layer above and frames that layer's messages and its own heartbeats going out.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"

#include <cstdint>

constexpr uint64_t DataLink_ReceiveTimeoutMS = 6000;
constexpr uint64_t DataLink_HeartbeatMS = 2000;
constexpr uint64_t DataLink_ConnectRetryMS = 100;
constexpr uint64_t DataLink_FailureWaitMS = 100;
constexpr uint64_t DataLink_ReconnectWaitMS = 1000;
constexpr uint32_t DataLink_ReadMax = wComLink_FrameMax;
constexpr uint32_t DataLink_WriteMax = 200;

enum DataLink_State : int32_t
{
  DataLink_State_Idle = 0,
  DataLink_State_Connecting = 1,
  DataLink_State_Connected = 2,
  DataLink_State_NothingToDo = 3,
  DataLink_State_Disconnect = 4,
  DataLink_State_Disconnected = 5,
  DataLink_State_Timeout = 6,
  DataLink_State_Error = 7,
};

enum DataLink_ReadState : int32_t
{
  DataLink_ReadState_Idle = 0,
  DataLink_ReadState_Preamble = 1,
  DataLink_ReadState_Header = 2,
  DataLink_ReadState_Body = 3,
  DataLink_ReadState_CRC = 4,
  DataLink_ReadState_CRCFailed = 5,
};

/* Carrier operations. */
// 0 connected, 2 still pending, 3 failed; 1 drops the link straight to Disconnect; anything else fails.
typedef int32_t (*DataLink_ConnectFn)(void* context, uint64_t now);
// Bytes moved; 0 or negative when none (never an error to the link: silence is what it watches).
typedef int32_t (*DataLink_ReadFn)(void* context, uint8_t* buffer, uint32_t capacity);
typedef int32_t (*DataLink_WriteFn)(void* context, const uint8_t* bytes, uint32_t count);
typedef void (*DataLink_StepFn)(void* context, uint64_t now);
// The result is not used.
typedef int32_t (*DataLink_DisconnectFn)(void* context);

struct DataLink_SetupRecord
{
  void* context;
  DataLink_ConnectFn connect; // optional: without it the link is connected from setup on
  DataLink_ReadFn read;
  DataLink_WriteFn write;
  void* reserved;             // not used by the link
  DataLink_StepFn step;       // optional: called after every step that ran
  DataLink_DisconnectFn disconnect; // optional
};

// One frame and the message that views it. Receive slot: the body holds the frame as it arrives.
// Send slot: the body holds the frame to write; its read cursor marks what the carrier took.
struct DataLink_Slot
{
  uint8_t kind;
  uint16_t length; // body length announced or framed
  uint8_t frame[wComLink_FrameMax];
  ComMessage message; // proto WCOM, body over frame (capacity 507)
};

// The slots' messages point into the record itself: initialise it where it will stay, never copy it.
struct DataLink
{
  DataLink_SetupRecord setup;
  int32_t state;
  int32_t previousState;
  int32_t readState;
  int32_t previousReadState;
  wCom_FuncOut m_FuncOut;   // the network layer above
  uint64_t waitUntil;       // monotonic ms; 0 none
  uint64_t receiveDeadline; // monotonic ms; 0 not yet set
  uint64_t heartbeatDue;    // monotonic ms
  DataLink_Slot rx;
  DataLink_Slot tx;
  uint8_t rtsReceived;
  uint8_t dtrReceived;
};

/* Construction. */
// 0; -1 no link.
int32_t DataLink_Initialize(DataLink* link);
// 0; -1 no place or no memory.
int32_t DataLink_InitializePtr(DataLink** out);
// 0; -1 no link. A null record clears the operations.
int32_t DataLink_Setup(DataLink* link, const DataLink_SetupRecord* setup);
// Calls disconnect (when set) and clears the link back to its initialised form.
void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);

/* Working. */
void DataLink_Work(DataLink* link, uint64_t now);
// The state steps: each returns the next state.
int32_t DataLink_Work_Idle(DataLink* link, uint64_t now);
int32_t DataLink_Work_Connecting(DataLink* link, uint64_t now);
int32_t DataLink_Work_Connected(DataLink* link, uint64_t now);
int32_t DataLink_Work_Disconnect(DataLink* link, uint64_t now);
int32_t DataLink_Work_Disconnected(DataLink* link, uint64_t now);
int32_t DataLink_Work_Timeout(DataLink* link, uint64_t now);
int32_t DataLink_Work_Error(DataLink* link, uint64_t now);
// The parts of the connected step. Read: the bytes read (0 for none). Write: 1 when the send slot
// held unsent bytes (the step ends there), else 0. NextOutgoing: 1 when a frame was put in the slot.
int32_t DataLink_Work_Connected_Read(DataLink* link, uint64_t now);
int32_t DataLink_Work_Connected_Write(DataLink* link, uint64_t now);
int32_t DataLink_Work_Connected_NextOutgoing(DataLink* link, uint64_t now);
// A complete frame in the receive slot: 1 when a message went up, else 0.
int32_t DataLink_HandleIncommingPacket(DataLink* link, uint64_t now);
void DataLink_ResetMessageBuffer(DataLink_Slot* slot);

/* Texts; "Unknown" outside the tables. */
const char* DataLink_StateToString(int32_t state);
const char* DataLink_ReadStateToString(int32_t state);
