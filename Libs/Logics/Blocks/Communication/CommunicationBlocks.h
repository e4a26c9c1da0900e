// The communication blocks: a logic application's own wCom links to devices beside the cloud
// connection. A carrier block (a serial port or a TCP client) hands its byte stream on as a
// CARRIER_LINE, a wComDataLink frames it and hands a NETWORK_LINE up, a UDPDataLink frames over UDP
// broadcast or multicast by itself, and a wComNetwork puts the network header on top. None keeps
// storage; all work on every pass. A network layer made here never lets a peer step the clock.
#pragma once

#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/wCom/wComLayer.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_SERIALCARRIER = 1101,
  LOGICS_TYPE_TCPCARRIER = 1102,
  LOGICS_TYPE_WCOMDATALINK = 1112,
  LOGICS_TYPE_UDPDATALINK = 1114,
  LOGICS_TYPE_WCOMNETWORK = 1121,
};

constexpr uint16_t LOGICS_UDPDATALINK_PORT_DEFAULT = 47241;
constexpr uint16_t LOGICS_TCPCARRIER_PORT_DEFAULT = 80;

// What a carrier block's "Carrier" output (CARRIER_LINE) points to. Owned by the carrier block;
// every field stays null until the carrier has its client, and a TCP client has no flushes and
// no baud rate.
typedef int32_t (*Logics_CarrierFlushFn)(void* context);
typedef int32_t (*Logics_CarrierBaudFn)(void* context);
struct Logics_CarrierLine
{
  void* context;
  ComCarrier_ConnectFn open; // 0 connected, 2 still connecting, else failed
  Logics_CarrierFlushFn flushRX;
  Logics_CarrierFlushFn flushTX;
  ComCarrier_ReadFn read;   // bytes read, 0 nothing waiting, negative on error
  ComCarrier_WriteFn write; // bytes written or negative
  ComCarrier_DisconnectFn close;
  Logics_CarrierBaudFn baudRate;
};

// What a link block's "Network" output (NETWORK_LINE) points to. The producer (the layer below)
// owns it and fills m_FuncIn; the consumer above writes m_FuncOut on every pass and the producer
// copies it into its own layer on its next pass.
struct Logics_NetworkLine
{
  wCom_FuncOut m_FuncOut;
  wCom_FuncIn m_FuncIn;
};

struct Logics_SerialCarrier
{
  LogicBlock* block;
  Serial serial; // holds the port path
  int32_t baud;
  uint8_t parity; // 'y' or 'n'
  uint8_t stopBits;
  uint8_t dataBits;
  uint8_t serialReady; // Serial_Initialize succeeded, so Dispose owes it a Serial_Dispose
  Logics_CarrierLine carrier; // "Carrier"
};

struct Logics_TCPCarrier
{
  LogicBlock* block;
  uint16_t port;
  TCPClient* client; // null when it could not be made
  Logics_CarrierLine carrier; // "Carrier"
  uint8_t error;              // "Error"
};

struct Logics_wComDataLink
{
  LogicBlock* block;
  Logics_CarrierLine* carrierIn; // "Carrier"
  uint8_t* disableRX;            // "DisableRX"
  uint8_t* disableTX;            // "DisableTX"
  Logics_NetworkLine network;    // "Network"
  uint8_t error;                 // "Error"
  uint8_t created;
  wComLink link;
  StateMachineTask* task; // steps the link on every round of the worker; null when it could not be made
};

struct Logics_UDPDataLink
{
  LogicBlock* block;
  uint16_t port;
  UDPMulticast* multicast; // with a GroupIP
  UDPBroadcast* broadcast; // without one
  Logics_NetworkLine network; // "Network"
  uint8_t error;              // "Error"
};

struct Logics_wComNetwork
{
  LogicBlock* block;
  Logics_NetworkLine* networkIn; // "Network" input
  Logics_NetworkLine network;    // "Network" output
  uint8_t error;                 // "Error"
  wComNetwork* layer;            // null when it could not be made
};

// Installs the five types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_CommunicationBlocks_Register(void);

int32_t Logics_SerialCarrier_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TCPCarrier_Initialize(LogicBlock* block, void** instance);
int32_t Logics_wComDataLink_Initialize(LogicBlock* block, void** instance);
int32_t Logics_UDPDataLink_Initialize(LogicBlock* block, void** instance);
int32_t Logics_wComNetwork_Initialize(LogicBlock* block, void** instance);

// A constant as the clients want it: truncated toward zero, NaN and negatives 0, values past the
// range the largest (a plain cast of those is undefined).
uint32_t Logics_Communication_ToUInt32(double value);
