// ModbusMaster: one Modbus bus the controller is master on, a serial port (RTU) or one TCP
// endpoint, with the one daemon process that drives it. The master registry makes a bus for the
// first master device that names its port or endpoint; every later device on it attaches as one
// more slave. The bus routes the daemon's value, error and status messages to the attached device
// with the message's slave id, and has every device subscribe again when a new daemon is ready.
#pragma once

#include "Libs/Modbus/ModbusDaemon.h"

#include <cstdint>

struct ModbusMasterDevice;

enum
{
  MODBUSMASTER_NAME_MAX = 63,
  MODBUSMASTER_HOST_MAX = 63,
  MODBUSMASTER_SLAVES_MAX = 32,
};

struct ModbusMaster
{
  char name[MODBUSMASTER_NAME_MAX + 1]; // the port path or "host:port": the registry's key
  int32_t baud;
  char parity;
  int32_t dataBits;
  int32_t stopBits;
  char tcpHost[MODBUSMASTER_HOST_MAX + 1];
  int32_t tcpPort;
  ModbusDaemon daemon;                                 // kind 0 (serial) or 1 (TCP)
  ModbusMasterDevice* slaves[MODBUSMASTER_SLAVES_MAX]; // attached, not owned; null empty
  uint32_t slaveCount;
};

// Construction. The daemon's result (0, or its failure).
int32_t ModbusMaster_Initialize(ModbusMaster* bus, const char* port, int32_t baud, char parity, int32_t dataBits,
                                int32_t stopBits, const char* daemonPath);
int32_t ModbusMaster_InitializeTCP(ModbusMaster* bus, const char* host, int32_t port, const char* daemonPath);
// Stops the daemon and forgets the attached devices (which are not told).
void ModbusMaster_Dispose(ModbusMaster* bus);

// Slaves.
// 0; -1 32 attached already (or no bus or device).
int32_t ModbusMaster_AddSlave(ModbusMaster* bus, ModbusMasterDevice* device);
void ModbusMaster_RemoveSlave(ModbusMaster* bus, ModbusMasterDevice* device);
// The first attached device with slaveID in slot order, or null.
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* bus, uint8_t slaveID);

// To the daemon: its send results.
int32_t ModbusMaster_Subscribe(ModbusMaster* bus, const ModbusDaemon_Subscription* payload);
int32_t ModbusMaster_Unsubscribe(ModbusMaster* bus, const ModbusDaemon_Subscription* payload);
int32_t ModbusMaster_Write(ModbusMaster* bus, const ModbusDaemon_Write* payload);
int32_t ModbusMaster_IsReady(const ModbusMaster* bus);

// The daemon's handlers (context: the bus).
void _ModbusMaster_OnMessage(const uint8_t* frame, const uint8_t* payload, void* context);
void _ModbusMaster_OnReady(int32_t ready, void* context);
