#include "Libs/Modbus/ModbusMaster.h"

#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VLog/VLog.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ModbusMaster";

static void _ModbusMaster_CopyText(char* target, size_t size, const char* text)
{
  snprintf(target, size, "%s", text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Construction

int32_t ModbusMaster_Initialize(ModbusMaster* bus, const char* port, int32_t baud, char parity, int32_t dataBits,
                                int32_t stopBits, const char* daemonPath)
{
  if (bus == nullptr)
    return -1;
  memset(bus, 0, sizeof *bus);
  _ModbusMaster_CopyText(bus->name, sizeof bus->name, port);
  bus->baud = baud;
  bus->parity = parity;
  bus->dataBits = dataBits;
  bus->stopBits = stopBits;
  return ModbusDaemon_Initialize(&bus->daemon, port, baud, parity, dataBits, stopBits, daemonPath,
                                 _ModbusMaster_OnMessage, _ModbusMaster_OnReady, bus);
}

int32_t ModbusMaster_InitializeTCP(ModbusMaster* bus, const char* host, int32_t port, const char* daemonPath)
{
  if (bus == nullptr)
    return -1;
  memset(bus, 0, sizeof *bus);
  snprintf(bus->name, sizeof bus->name, "%s:%d", host != nullptr ? host : "", (int)port);
  _ModbusMaster_CopyText(bus->tcpHost, sizeof bus->tcpHost, host);
  bus->tcpPort = port;
  return ModbusDaemon_InitializeTCP(&bus->daemon, host, port, daemonPath, _ModbusMaster_OnMessage,
                                    _ModbusMaster_OnReady, bus);
}

void ModbusMaster_Dispose(ModbusMaster* bus)
{
  if (bus == nullptr)
    return;
  ModbusDaemon_Dispose(&bus->daemon);
  memset(bus->slaves, 0, sizeof bus->slaves);
  bus->slaveCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Slaves

int32_t ModbusMaster_AddSlave(ModbusMaster* bus, ModbusMasterDevice* device)
{
  if (bus == nullptr || device == nullptr)
    return -1;
  for (ModbusMasterDevice*& slot : bus->slaves)
    if (slot == nullptr)
    {
      slot = device;
      bus->slaveCount++;
      return 0;
    }
  VLOG_DBG(s_Tag, "ModbusMaster(%s): Max slaves reached", bus->name);
  return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* bus, ModbusMasterDevice* device)
{
  if (bus == nullptr || device == nullptr)
    return;
  for (ModbusMasterDevice*& slot : bus->slaves)
    if (slot == device)
    {
      slot = nullptr;
      bus->slaveCount--;
      return;
    }
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* bus, uint8_t slaveID)
{
  if (bus == nullptr)
    return nullptr;
  for (ModbusMasterDevice* slot : bus->slaves)
    if (slot != nullptr && slot->slaveID == slaveID)
      return slot;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// To the daemon

int32_t ModbusMaster_Subscribe(ModbusMaster* bus, const ModbusDaemon_Subscription* payload)
{
  return bus != nullptr ? ModbusDaemon_SendSubscribe(&bus->daemon, payload) : -1;
}

int32_t ModbusMaster_Unsubscribe(ModbusMaster* bus, const ModbusDaemon_Subscription* payload)
{
  return bus != nullptr ? ModbusDaemon_SendUnsubscribe(&bus->daemon, payload) : -1;
}

int32_t ModbusMaster_Write(ModbusMaster* bus, const ModbusDaemon_Write* payload)
{
  return bus != nullptr ? ModbusDaemon_SendWrite(&bus->daemon, payload) : -1;
}

int32_t ModbusMaster_IsReady(const ModbusMaster* bus)
{
  return bus != nullptr && ModbusDaemon_IsReady(&bus->daemon) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// The daemon's handlers

void _ModbusMaster_OnMessage(const uint8_t* frame, const uint8_t* payload, void* context)
{
  ModbusMaster* bus = (ModbusMaster*)context;
  if (bus == nullptr || frame == nullptr)
    return;
  ModbusDaemon_Header header;
  ModbusDaemon_ReadHeader(frame, &header);
  switch (header.type)
  {
  case MODBUSDAEMON_MSG_VALUE:
  {
    ModbusDaemon_Values values;
    if (ModbusDaemon_ParseValues(frame, payload, &values) != 0)
    {
      VLOG_ERR(s_Tag, "ModbusMaster(%s): Malformed value message (%u bytes)", bus->name, (unsigned)header.length);
      return;
    }
    ModbusMasterDevice* slave = ModbusMaster_FindSlave(bus, values.slaveId);
    if (slave == nullptr)
    {
      VLOG_ERR(s_Tag, "ModbusMaster(%s): Value for unknown slave_id=%d", bus->name, (int)values.slaveId);
      return;
    }
    ModbusMasterDevice_OnValue(slave, &values);
    return;
  }
  case MODBUSDAEMON_MSG_ERROR:
  {
    ModbusDaemon_Error error;
    if (ModbusDaemon_ParseError(frame, payload, &error) != 0)
    {
      VLOG_ERR(s_Tag, "ModbusMaster(%s): Malformed error message (%u bytes)", bus->name, (unsigned)header.length);
      return;
    }
    ModbusMasterDevice* slave = ModbusMaster_FindSlave(bus, error.slaveId);
    if (slave != nullptr)
      ModbusMasterDevice_OnError(slave, &error);
    return;
  }
  case MODBUSDAEMON_MSG_STATUS:
  {
    ModbusDaemon_Status status;
    if (ModbusDaemon_ParseStatus(frame, payload, &status) != 0)
    {
      VLOG_ERR(s_Tag, "ModbusMaster(%s): Malformed status message (%u bytes)", bus->name, (unsigned)header.length);
      return;
    }
    ModbusMasterDevice* slave = ModbusMaster_FindSlave(bus, status.slaveId);
    if (slave != nullptr)
      ModbusMasterDevice_OnStatus(slave, &status);
    return;
  }
  default:
    VLOG_ERR(s_Tag, "ModbusMaster(%s): Unknown message type %d", bus->name, (int)header.type);
    return;
  }
}

void _ModbusMaster_OnReady(int32_t ready, void* context)
{
  ModbusMaster* bus = (ModbusMaster*)context;
  if (bus == nullptr)
    return;
  if (ready)
  {
    VLOG_INF(s_Tag, "ModbusMaster(%s): Daemon ready — re-subscribing %d slave(s)", bus->name, (int)bus->slaveCount);
    for (ModbusMasterDevice* slave : bus->slaves)
      if (slave != nullptr)
        ModbusMasterDevice_Subscribe(slave);
    return;
  }
  VLOG_WRN(s_Tag, "ModbusMaster(%s): Daemon lost — notifying %d slave(s)", bus->name, (int)bus->slaveCount);
  for (ModbusMasterDevice* slave : bus->slaves)
    if (slave != nullptr)
    {
      ModbusDaemon_Status lost = {slave->slaveID, 0};
      ModbusMasterDevice_OnStatus(slave, &lost);
    }
}
