// ModbusMasterDevice: an MBS device of "type" "master", one remote slave id on a Modbus bus
// (ModbusMaster) that the controller polls. Its output points (direction 1) subscribe to the
// registers they are mapped to and take the values the daemon reports; its input points (direction
// 0) are written to the slave whenever they take a new value. The device goes offline when the
// slave stops answering and online again with its next values.
#pragma once

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusPoint.h"

#include <jansson.h>

#include <cstdint>

struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;

enum
{
  MODBUSMASTERDEVICE_POINTS_MAX = 64,
};

struct ModbusMasterDevice
{
  VirtualDevice* device;
  uint8_t slaveID;
  ModbusMaster* master; // the bus, the registry's; null without one
  ModbusPoint points[MODBUSMASTERDEVICE_POINTS_MAX];
  uint32_t pointCount;
  uint8_t online;
  // A new value of an input point that still has to reach the slave (a failed write is retried).
  uint8_t writePending[MODBUSMASTERDEVICE_POINTS_MAX];
};

// The device's life, called by the model's callbacks.
// 0; -1 no memory; -2 the configuration failed (no record is left).
int32_t ModbusMasterDevice_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
// 0 (also for a device without a record); -1 no such device.
int32_t ModbusMasterDevice_Destroy(void* userData, const char* deviceID);

// The Modbus service's pass and the bus's ready handler.
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* master);
// 1 idle or every write went out; 0 some write failed (it is repeated on the next pass).
int32_t ModbusMasterDevice_Work(ModbusMasterDevice* master);

// The daemon's messages (types 4, 5 and 6), routed by the bus by slave id, and the bus's notice
// that its daemon is lost (status 0).
void ModbusMasterDevice_OnValue(ModbusMasterDevice* master, const ModbusDaemon_Values* values);
void ModbusMasterDevice_OnError(ModbusMasterDevice* master, const ModbusDaemon_Error* error);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* master, const ModbusDaemon_Status* status);

// Maps each element of points (the device data's "points") onto a new point of device and a record
// of slots, as both device kinds do; owner is the log prefix ("ModbusMasterDevice"), tag the log
// tag, pollInterval whether "poll_interval" is read, mismatch the warning (name, wanted, got) for a
// register count that differs from the mode's. The count of mapped points.
uint32_t ModbusMasterDevice_MapPoints(VirtualDevice* device, const json_t* points, ModbusPoint* slots,
                                      const char* owner, const char* tag, uint8_t pollInterval, const char* mismatch);
// The function code that writes a register read with function: 5 for 1, 6 for 3, else function.
uint8_t ModbusMasterDevice_WriteFunction(uint8_t function);
