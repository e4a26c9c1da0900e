// VirtualPoint: one named value of a virtual device, the unit in which every module of the
// controller publishes what it reads and drives. A point holds its current value and the value it
// last received (from a connection, the cloud or a pulse), pulls or pushes values along up to 16
// connections named by point address ("<device uuid>.<name>"), is mirrored to the cloud through the
// point manager's update queue, and may record itself into a time series. The owning module writes
// with VirtualPoint_SetValue and reads with VirtualPoint_GetValue; everything from outside arrives
// through VirtualPoint_ReceivedValue and reaches the current value at the owner's next read.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct VirtualDevice;
struct TimeSeries;

enum
{
  VIRTUALPOINT_CONNECTIONS = 16,
  VIRTUALPOINT_PULSE_MS = 250,
  VIRTUALPOINT_PULL_MS = 1000,
  VIRTUALPOINT_TRANSMIT_CHANGED_MS = 50,
  VIRTUALPOINT_TRANSMIT_FORCED_MS = 2000,
};

// The cloud cadences: with a heartbeat (check, forced) and without one.
constexpr uint64_t VirtualPoint_CloudCheckFastMS = 1000;
constexpr uint64_t VirtualPoint_CloudForcedFastMS = 4000;
constexpr uint64_t VirtualPoint_CloudCheckSlowMS = 600000;
constexpr uint64_t VirtualPoint_CloudForcedSlowMS = 240000;

// Why a point or device must be saved; the device saves at once from ValueWritten upwards.
enum VirtualDevice_NeedSaveReason : int32_t
{
  VirtualDevice_NeedSaveReason_None = 0,
  VirtualDevice_NeedSaveReason_ValueChanged = 1,
  VirtualDevice_NeedSaveReason_ValueReceived = 2,
  VirtualDevice_NeedSaveReason_ValueWritten = 3,
  VirtualDevice_NeedSaveReason_ConnectionChanged = 4,
  VirtualDevice_NeedSaveReason_DataChanged = 5,
};
constexpr uint32_t VirtualDevice_NeedSaveReason_Count = 6;
// "None" ... "DataChanged"; "UNKNOWN" outside the table.
const char* VirtualDevice_NeedSaveReason_ToString(int32_t reason);

// A point's connection slots, made with its first connection: most points have none, and a slot
// table for each would cost every point. Walked like an array (no slots before the first).
struct VirtualPointConnections
{
  char** slots; // owned: VIRTUALPOINT_CONNECTIONS entries, or null
  char** begin() const { return slots; }
  char** end() const { return slots != nullptr ? slots + VIRTUALPOINT_CONNECTIONS : nullptr; }
  char*& operator[](size_t index) const { return slots[index]; }
};

// A pulse point's two values: what a received value starts (its type other than NONE) and what
// the point goes back to when the pulse ends.
struct VirtualPointPulse
{
  ComValue pulse;
  ComValue defaultValue;
};

struct VirtualPoint
{
  VirtualDevice* device; // not owned
  uint32_t direction;    // 0 input (pulls its connections), 1 output
  char* name;            // owned; "No name!" when the JSON had none
  char* unit;            // owned; empty when none
  VirtualPointConnections connections; // owned point addresses, used in order; null empty
  ComValue value;    // current; its type is the point's type
  ComValue received; // last received
  VirtualPointPulse* pulse; // owned; null unless a pulse point: most points are not, and two
                            // values each would be a third of a point's memory
  json_t* settings; // owned object, never null after initialisation
  VirtualDevice_NeedSaveReason needSave;
  uint8_t changed;      // a transmit to the connections is pending
  uint8_t cloudDirty;   // the value must be mirrored to the cloud
  uint8_t connected;    // some connection slot is used
  uint8_t receivedFlag; // the next GetValue adopts the received value even when equal
  uint64_t lastPull;        // monotonic ms
  uint64_t lastTransmit;    // monotonic ms
  uint64_t lastCloudUpdate; // monotonic ms
  uint64_t pulseEnd;        // wall-clock ms; 0 no pulse running
  TimeSeries* series;       // held as the registry's writer while log is 1
  uuid seriesID;
  uint8_t log;
  uint64_t nextLogTime; // monotonic ms; 0 until computed
  uint32_t nameHash;    // of name: every pull and transmit looks a point up by its name
};

// The hash nameHash holds, over the first length bytes of a name.
uint32_t VirtualPoint_NameHash(const char* name, size_t length);

// Construction. The point takes over one reference of pointJSON and releases it before returning.
// 0; -1 no memory; -2 initialisation failed.
int32_t VirtualPoint_InitializePtr(VirtualDevice* device, json_t* pointJSON, const char* storedValue,
                                   json_t* storedSettings, VirtualPoint** out);
// 0; -1 no memory for a pulse point's values (the point is then to be disposed).
int32_t VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* pointJSON, const char* storedValue,
                                json_t* storedSettings);
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);

// Values.
// 0 stored; 1 equal to the current value; -1 no value.
int32_t VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// 0 a received value was adopted (copied out); 1 the current value copied out unchanged.
int32_t VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);
// 0; -1 either argument missing.
int32_t VirtualPoint_PeekValue(const VirtualPoint* point, ComValue* out);
// A value from outside the owner (value may be null: starts a pulse on a pulse point).
// 0 accepted; 1 equal to the received value; 2 refused, a connected input; -1 refused.
int32_t VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// The point session's write: as ReceivedValue, and a write the device saves at once.
int32_t VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value);

// Connections.
// With an address: 1 when a slot holds exactly it; without: 1 when any slot is used; else 0.
int32_t VirtualPoint_IsConnected(const VirtualPoint* point, const char* address);
// 0 connected; 1 already; -1 all slots used (or no memory, or no point or address).
int32_t VirtualPoint_Connect(VirtualPoint* point, const char* address);
// 0 disconnected; 1 no slot held it.
int32_t VirtualPoint_Disconnect(VirtualPoint* point, const char* address);

// Settings and description.
// Borrowed; null for no point.
json_t* VirtualPoint_GetSettings(const VirtualPoint* point);
// 0; -1 no point; -2 settings not an object; -3 the copy failed.
int32_t VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings);
// A new object: name, direction, type, isPulse, value, unit, settings, connections, logUUID.
json_t* VirtualPoint_GetData(const VirtualPoint* point);
// The address "<device uuid>.<name>" into buffer; the length, or -1 when it does not fit.
int32_t VirtualPoint_GetAddress(const VirtualPoint* point, char* buffer, uint32_t size);

// One pass of the point's cadences at monotonic now.
void VirtualPoint_Work(VirtualPoint* point, uint64_t now);
