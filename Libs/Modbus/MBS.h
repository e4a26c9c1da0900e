// MBS: the point model "MBS" ("Modbus Device") that the Modbus service registers at its start. A
// device's data "type" says whether the controller is master towards a remote slave ("master",
// ModbusMasterDevice) or itself a slave towards outside masters ("slave", ModbusSlaveDevice). The
// point device has no slot for a module's own record, so this module keeps the record each MBS
// device owns, with its kind: the service's passes, the destroy callbacks and the tests find it
// here.
#pragma once

#include <jansson.h>

#include <cstdint>

struct VirtualDevice;
struct VirtualModel;

extern const char g_MBS_ModelName[]; // "MBS"

enum MBS_Kind : int32_t
{
  MBS_Kind_None = 0,
  MBS_Kind_Master = 1, // a ModbusMasterDevice
  MBS_Kind_Slave = 2,  // a ModbusSlaveDevice
};

// The model.
// Registers ("device", "MBS", "Modbus Device") with create and destroy; 0, -1 refused.
int32_t MBS_Register(void);
// 0; -1 no "type"; -2 an unknown type; else the device kind's create result.
int32_t MBS_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
// -1 no such device; else the device kind's destroy result. A device's own record decides which
// kind tears it down, so that data changed under a running device cannot mistake one for the other.
int32_t MBS_Destroy(void* userData, const char* deviceID);

// Module records.
// The record of device when it is of kind (MBS_Kind_None: of any kind), else null.
void* MBS_GetRecord(const VirtualDevice* device, MBS_Kind kind);
// The kind of device's record; MBS_Kind_None without one.
MBS_Kind MBS_GetKind(const VirtualDevice* device);
// Stores record of kind as device's (a null record forgets it); 0, -1 no device or no memory.
int32_t MBS_SetRecord(VirtualDevice* device, void* record, MBS_Kind kind);
// 1 when the data "type" is text, with the text in *type (borrowed from data); else 0.
int32_t MBS_DataType(const json_t* data, const char** type);

// What both device kinds read and look up.
// The device of the point manager with that uuid text; null (DBG "<caller>: Device <id> not found"
// under tag) when there is none.
VirtualDevice* MBS_FindDevice(const char* deviceID, const char* tag, const char* caller);
// data's integer member key, or fallback when it is missing or not an integer.
int32_t MBS_Integer(const json_t* data, const char* key, int32_t fallback);
// The first character of data's "parity", 'N' when it is missing or empty.
char MBS_Parity(const json_t* data);
