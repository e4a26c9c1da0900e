// ModbusSlaveDevice: an MBS device of "type" "slave", which makes the controller a Modbus slave
// towards outside masters on a serial line or a TCP port. It has a daemon of its own serving a
// register map: its input points (direction 0) publish their values into the map, and what an
// outside master writes to the registers of its output points (direction 1) becomes their value. A
// new daemon starts with an empty map, so every published point is pushed again when it is ready.
#pragma once

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusPoint.h"

#include <jansson.h>

#include <cstdint>

struct VirtualDevice;
struct VirtualModel;

enum
{
  MODBUSSLAVEDEVICE_POINTS_MAX = 64,
  MODBUSSLAVEDEVICE_DEFAULT_REGISTERS = 100,
};

struct ModbusSlaveDevice
{
  VirtualDevice* device;
  ModbusDaemon daemon; // kind 2 (serial) or 3 (TCP), its own
  uint8_t connected;   // an outside master is connected
  ModbusPoint points[MODBUSSLAVEDEVICE_POINTS_MAX];
  uint32_t pointCount;
};

// The device's life, called by the model's callbacks.
// 0; -1 no memory; -2 the configuration failed (no record is left).
int32_t ModbusSlaveDevice_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
// 0 (also for a device without a record); -1 no such device.
int32_t ModbusSlaveDevice_Destroy(void* userData, const char* deviceID);

// The Modbus service's pass: 1 idle or every register went out; 0 some set-register failed.
int32_t ModbusSlaveDevice_Work(ModbusSlaveDevice* slave);

// The daemon's handlers (context: the slave device).
void _ModbusSlaveDevice_OnDaemonReady(int32_t ready, void* context);
void _ModbusSlaveDevice_OnDaemonMessage(const uint8_t* frame, const uint8_t* payload, void* context);
