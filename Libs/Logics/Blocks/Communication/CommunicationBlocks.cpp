#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

static const char s_TagTCPCarrier[] = "TCPCarrier";
static const char s_TagDataLink[] = "wComDataLink";
static const char s_TagUDPDataLink[] = "UDPDataLink";
static const char s_TagNetwork[] = "LogicswComNetwork";

uint32_t Logics_Communication_ToUInt32(double value)
{
  return BlockKit_ToU32(value);
}

namespace
{

// A numeric constant with its default, as an unsigned number.
uint32_t _Number(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return Logics_Communication_ToUInt32(value);
}

void _NoWork(void* instance, double now, int32_t tick)
{
  (void)instance;
  (void)now;
  (void)tick;
}

// Outputs of the link blocks: "Network" and "Error".
uint8_t _LinkOutput(Logics_NetworkLine* network, uint8_t* error, const char* type, const char* name, void** out)
{
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_NETWORK_LINE) && BlockKit_Is(name, "Network"))
    *out = network;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL) && BlockKit_Is(name, "Error"))
    *out = error;
  else
    return 0;
  return 1;
}

/* ------------------------------------------------------------ SerialCarrier */

// The serial client's operations in the carrier's shape.
int32_t _Serial_Open(void* context)
{
  return Serial_Open((Serial*)context);
}
int32_t _Serial_FlushRX(void* context)
{
  return Serial_FlushRX((Serial*)context);
}
int32_t _Serial_FlushTX(void* context)
{
  return Serial_FlushTX((Serial*)context);
}
int32_t _Serial_Read(void* context, uint8_t* buffer, uint32_t size)
{
  return Serial_Read((Serial*)context, buffer, size);
}
int32_t _Serial_Write(void* context, const uint8_t* data, uint32_t length)
{
  return Serial_Write((Serial*)context, data, length);
}
void _Serial_Close(void* context)
{
  Serial_Close((Serial*)context);
}
int32_t _Serial_BaudRate(void* context)
{
  return Serial_GetBaudRate((Serial*)context);
}

uint8_t _SerialCarrier_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_CARRIER_LINE, "Carrier", &((Logics_SerialCarrier*)instance)->carrier},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

void _SerialCarrier_Dispose(void* instance)
{
  Logics_SerialCarrier* self = (Logics_SerialCarrier*)instance;
  if (self->serialReady)
    Serial_Dispose(&self->serial);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ TCPCarrier */

int32_t _TCP_Connect(void* context)
{
  return TCPClient_Connect((TCPClient*)context);
}
int32_t _TCP_Read(void* context, uint8_t* buffer, uint32_t size)
{
  return TCPClient_Read((TCPClient*)context, buffer, size);
}
int32_t _TCP_Write(void* context, const uint8_t* data, uint32_t length)
{
  return TCPClient_Write((TCPClient*)context, data, length);
}
void _TCP_Disconnect(void* context)
{
  TCPClient_Disconnect((TCPClient*)context);
}

uint8_t _TCPCarrier_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_TCPCarrier* self = (Logics_TCPCarrier*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_CARRIER_LINE, "Carrier", &self->carrier},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

void _TCPCarrier_Dispose(void* instance)
{
  Logics_TCPCarrier* self = (Logics_TCPCarrier*)instance;
  TCPClient_DisposePtr(&self->client);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ wComDataLink */

uint8_t _DataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_wComDataLink* self = (Logics_wComDataLink*)instance;
  return _LinkOutput(&self->network, &self->error, type, name, out);
}

uint8_t _DataLink_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_wComDataLink* self = (Logics_wComDataLink*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_CARRIER_LINE, "Carrier", &self->carrierIn},
    {LOGICBLOCK_TYPE_BOOL, "DisableRX", &self->disableRX},
    {LOGICBLOCK_TYPE_BOOL, "DisableTX", &self->disableTX},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _DataLink_Task(StateMachineTask* task, uint64_t now)
{
  Logics_wComDataLink* self = (Logics_wComDataLink*)task->context;
  if (self != nullptr && self->created)
    wComLink_Work(&self->link, now);
}

void _DataLink_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_wComDataLink* self = (Logics_wComDataLink*)instance;
  if (self->error)
    return;
  if (!self->created)
  {
    // A carrier whose client could not be made has no read or write; a link on it would call
    // through null, so it waits like an unconnected one.
    Logics_CarrierLine* carrier = self->carrierIn;
    if (carrier == nullptr || carrier->read == nullptr || carrier->write == nullptr)
      return;
    int32_t rc = wComLink_Initialize(&self->link, carrier->context, carrier->open, carrier->read, carrier->write,
                                     carrier->close);
    if (rc != 0)
    {
      VLOG_ERR(s_TagDataLink, "wComLink_Initialize: %i", rc);
      self->error = 1;
      return;
    }
    self->created = 1;
    self->task = StateMachineWorker_CreatePrio(self, _DataLink_Task);
    if (self->task == nullptr)
      VLOG_WRN(s_TagDataLink, "StateMachineWorker_CreatePrio failed; the link stays idle");
    return;
  }
  self->link.m_FuncOut = self->network.m_FuncOut;
  self->network.m_FuncIn = {&self->link, wComLink_GetMaxSize};
  // Only a BOOL 1 disables, as every other block reads its BOOL inputs.
  if (self->disableRX != nullptr)
    self->link.rx.enabled = *self->disableRX == 1 ? 0 : 1;
  if (self->disableTX != nullptr)
    self->link.tx.enabled = *self->disableTX == 1 ? 0 : 1;
}

void _DataLink_Dispose(void* instance)
{
  Logics_wComDataLink* self = (Logics_wComDataLink*)instance;
  if (self->task != nullptr)
  {
    // The worker frees the record later and may still reach it; it must find nothing to do.
    self->task->context = nullptr;
    StateMachineWorker_DeleteTask(self->task);
  }
  // The carrier stays open: its own block closes it.
  if (self->created)
    wComLink_Dispose(&self->link);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ UDPDataLink */

uint8_t _UDPDataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_UDPDataLink* self = (Logics_UDPDataLink*)instance;
  return _LinkOutput(&self->network, &self->error, type, name, out);
}

void _UDPDataLink_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_UDPDataLink* self = (Logics_UDPDataLink*)instance;
  if (self->error)
    return;
  double ms = now * 1000.0;
  uint64_t nowMS = ms > 0.0 ? (ms < 18446744073709549568.0 ? (uint64_t)ms : UINT64_MAX) : 0;
  if (self->multicast != nullptr)
  {
    self->multicast->m_FuncOut = self->network.m_FuncOut;
    self->network.m_FuncIn = {self->multicast, UDPMulticast_GetMaxSize};
    UDPMulticast_Work(self->multicast, nowMS);
  }
  else if (self->broadcast != nullptr)
  {
    self->broadcast->m_FuncOut = self->network.m_FuncOut;
    self->network.m_FuncIn = {self->broadcast, UDPBroadcast_GetMaxSize};
    UDPBroadcast_Work(self->broadcast, nowMS);
  }
}

void _UDPDataLink_Dispose(void* instance)
{
  Logics_UDPDataLink* self = (Logics_UDPDataLink*)instance;
  UDPMulticast_DisposePtr(&self->multicast);
  UDPBroadcast_DisposePtr(&self->broadcast);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ wComNetwork */

uint8_t _Network_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_wComNetwork* self = (Logics_wComNetwork*)instance;
  return _LinkOutput(&self->network, &self->error, type, name, out);
}

uint8_t _Network_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_NETWORK_LINE, "Network", &((Logics_wComNetwork*)instance)->networkIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _Network_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_wComNetwork* self = (Logics_wComNetwork*)instance;
  if (self->error)
    return;
  wComNetwork* layer = self->layer;
  if (self->networkIn != nullptr)
  {
    self->networkIn->m_FuncOut = {layer, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    layer->m_FuncIn = self->networkIn->m_FuncIn;
  }
  layer->m_FuncOut = self->network.m_FuncOut;
  self->network.m_FuncIn = {layer, wComNetwork_GetMaxSize};
}

void _Network_Dispose(void* instance)
{
  Logics_wComNetwork* self = (Logics_wComNetwork*)instance;
  wComNetwork_DisposePtr(&self->layer);
  WAllocator_Free(self);
}

} // namespace

int32_t Logics_SerialCarrier_Initialize(LogicBlock* block, void** instance)
{
  Logics_SerialCarrier* self = (Logics_SerialCarrier*)WAllocator_Calloc(sizeof(Logics_SerialCarrier));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, _SerialCarrier_GetOutputPtr, BlockKit_NoInputs, _NoWork, _SerialCarrier_Dispose);
  const char* port = BlockKit_ConstantText(block, "Port", "");
  uint32_t baud = _Number(block, "Baud", 115200.0);
  self->baud = baud > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)baud;
  uint8_t parity = 0;
  LogicBlock_GetConstant_BOOL(block, "Parity", &parity);
  self->parity = parity != 0 ? 'y' : 'n';
  self->stopBits = (uint8_t)_Number(block, "StopBits", 1.0);
  self->dataBits = (uint8_t)_Number(block, "DataBits", 8.0);
  if (Serial_Initialize(&self->serial, port, self->baud, self->parity, self->dataBits, self->stopBits) == 0)
  {
    // The link opens the port through the record; Work has nothing to do.
    self->serialReady = 1;
    self->carrier = {&self->serial, _Serial_Open, _Serial_FlushRX, _Serial_FlushTX,
                     _Serial_Read,  _Serial_Write, _Serial_Close, _Serial_BaudRate};
  }
  *instance = self;
  return 0;
}

int32_t Logics_TCPCarrier_Initialize(LogicBlock* block, void** instance)
{
  Logics_TCPCarrier* self = (Logics_TCPCarrier*)WAllocator_Calloc(sizeof(Logics_TCPCarrier));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, _TCPCarrier_GetOutputPtr, BlockKit_NoInputs, _NoWork, _TCPCarrier_Dispose);
  const char* address = BlockKit_ConstantText(block, "Address", "");
  self->port = (uint16_t)_Number(block, "Port", LOGICS_TCPCARRIER_PORT_DEFAULT);
  self->error = 0;
  int32_t rc = TCPClient_InitializePtr(address, self->port, &self->client);
  if (rc != 0)
  {
    VLOG_WRN(s_TagTCPCarrier, "TCPClient_InitializePtr: %i", rc);
    self->client = nullptr;
    self->error = 1;
  }
  else
    self->carrier = {self->client, _TCP_Connect, nullptr, nullptr, _TCP_Read, _TCP_Write, _TCP_Disconnect, nullptr};
  *instance = self;
  return 0;
}

int32_t Logics_wComDataLink_Initialize(LogicBlock* block, void** instance)
{
  Logics_wComDataLink* self = (Logics_wComDataLink*)WAllocator_Calloc(sizeof(Logics_wComDataLink));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, _DataLink_GetOutputPtr, _DataLink_GetInputPtr, _DataLink_Work, _DataLink_Dispose);
  *instance = self;
  return 0;
}

int32_t Logics_UDPDataLink_Initialize(LogicBlock* block, void** instance)
{
  Logics_UDPDataLink* self = (Logics_UDPDataLink*)WAllocator_Calloc(sizeof(Logics_UDPDataLink));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, _UDPDataLink_GetOutputPtr, BlockKit_NoInputs, _UDPDataLink_Work, _UDPDataLink_Dispose);
  const char* group = BlockKit_ConstantText(block, "GroupIP", "");
  self->port = (uint16_t)_Number(block, "Port", LOGICS_UDPDATALINK_PORT_DEFAULT);
  self->error = 0;
  int32_t rc = 0;
  const char* kind = nullptr;
  if (group[0] != '\0')
  {
    kind = "UDPMulticast";
    rc = UDPMulticast_InitializePtr(group, self->port, &self->multicast);
  }
  else
  {
    kind = "UDPBroadcast";
    rc = UDPBroadcast_InitializePtr(group, self->port, &self->broadcast);
  }
  if (rc != 0)
  {
    self->multicast = nullptr;
    self->broadcast = nullptr;
    self->error = 1;
    VLOG_ERR(s_TagUDPDataLink, "LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i", kind, rc);
  }
  *instance = self;
  return 0;
}

int32_t Logics_wComNetwork_Initialize(LogicBlock* block, void** instance)
{
  Logics_wComNetwork* self = (Logics_wComNetwork*)WAllocator_Calloc(sizeof(Logics_wComNetwork));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, _Network_GetOutputPtr, _Network_GetInputPtr, _Network_Work, _Network_Dispose);
  int32_t rc = wComNetwork_InitializePtr(&self->layer);
  if (rc != 0)
  {
    VLOG_ERR(s_TagNetwork, "wComNetwork_InitializePtr: %i", rc);
    self->layer = nullptr;
    self->error = 1;
  }
  else
  {
    // Whatever sits below is a device or a peer on the local network, never the cloud server: its
    // "UTC" message goes up as an ordinary message and the controller's clock stays as it is.
    self->layer->acceptTime = 0;
  }
  *instance = self;
  return 0;
}

int32_t Logics_CommunicationBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_SERIALCARRIER, "SerialCarrier", Logics_SerialCarrier_Initialize},
    {LOGICS_TYPE_TCPCARRIER, "TCPCarrier", Logics_TCPCarrier_Initialize},
    {LOGICS_TYPE_WCOMDATALINK, "wComDataLink", Logics_wComDataLink_Initialize},
    {LOGICS_TYPE_UDPDATALINK, "UDPDataLink", Logics_UDPDataLink_Initialize},
    {LOGICS_TYPE_WCOMNETWORK, "wComNetwork", Logics_wComNetwork_Initialize},
  };
  return BlockKit_Register(types);
}
