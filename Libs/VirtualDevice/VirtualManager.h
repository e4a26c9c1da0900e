// VirtualManager: the process-wide registry of point models and virtual devices (g_VirtualManager).
// Modules register a model with the callbacks that build and tear down its devices, create devices
// of it and look devices and points up by uuid text and point address. The manager loads a model's
// device files one second after it registers, runs every device's pass on its task
// "VirtualManager", carries values along connections (local points directly, points of other
// controllers through the cloud) and mirrors point values to the cloud through a fixed 256-entry
// queue that coalesces by point and keeps at most four messages in flight. It also computes the
// two hashes by which the cloud checks its copy of the devices and points.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cstdint>

struct StateMachineTask;
struct wComSession;
struct VirtualModel;

// Callbacks of a model; each starts empty and gets the model's user data first.
typedef int32_t (*VirtualModel_CreateFn)(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
typedef json_t* (*VirtualModel_GetFn)(void* userData);
typedef int32_t (*VirtualModel_DestroyFn)(void* userData, const char* deviceID);
typedef int32_t (*VirtualModel_ResetFn)(void* userData, const char* deviceID);
// Appends found devices to devices; clears *done while its scan still runs.
typedef void (*VirtualModel_ScanFn)(void* userData, json_t* request, json_t* devices, uint8_t* done);
typedef int32_t (*VirtualModel_SensorInstallFn)(void* userData, const char* name, json_t* curve);
typedef int32_t (*VirtualModel_SensorDeleteFn)(void* userData, const char* name);
typedef json_t* (*VirtualModel_FirmwareStatusFn)(void* userData);
typedef int32_t (*VirtualModel_FirmwareStartFn)(void* userData, const char* deviceID, json_t* request);
// Runs on device data from outside (a create, a staged "set") before it is written anywhere, so a
// model can lock what must never reach a file in clear. 0, or negative to refuse the data.
typedef int32_t (*VirtualModel_PrepareDataFn)(void* userData, json_t* data);

struct VirtualModel_Callbacks
{
  VirtualModel_CreateFn create;
  VirtualModel_GetFn get;
  VirtualModel_DestroyFn destroy;
  VirtualModel_ResetFn reset;
  VirtualModel_ScanFn scan;
  VirtualModel_SensorInstallFn sensorInstall;
  VirtualModel_SensorDeleteFn sensorDelete;
  VirtualModel_FirmwareStatusFn firmwareStatus;
  VirtualModel_FirmwareStartFn firmwareStart;
  VirtualModel_PrepareDataFn prepareData;
};

// Allocated by the manager, filled by the registering module.
struct VirtualModel
{
  void* userData;
  char* type;        // owned: "device" or "process"
  char* name;        // owned: the model's key and its device files' extension
  char* displayName; // owned
  uint8_t serviceOwned; // the owning service creates the devices: no load at start, no "data" in files
  VirtualModel_Callbacks callbacks;
};

enum
{
  VIRTUALMANAGER_QUEUE_SIZE = 256,
  VIRTUALMANAGER_IN_FLIGHT_MAX = 4,
  // A point address: a uuid, a dot and a name of up to 218 bytes.
  VIRTUALMANAGER_KEY_MAX = 255,
  // The longest ComValue text (a DOUBLE near its maximum, a full BUFFER in hex) with its type name.
  VIRTUALMANAGER_VALUE_MAX = 415,
};

constexpr uint64_t VirtualManager_PumpIntervalMS = 10;
constexpr uint64_t VirtualManager_HeartbeatLapseMS = 30000;
// Synced file writes (device saves and series values) that one pass of the manager may make; the
// others wait for the next passes, a few milliseconds later, so a burst of saves never holds the
// one worker for the time of dozens of fsyncs.
constexpr uint32_t VirtualManager_WritesPerPass = 4;
// After its first synced write, a pass takes no more once it has run this long: on a slow disk one
// sync's tail is what a pass costs, not four of them.
constexpr uint64_t VirtualManager_WriteBudgetMS = 5;
constexpr uint64_t VirtualManager_LoadDelayMS = 1000;

struct VirtualManager_Update
{
  char key[VIRTUALMANAGER_KEY_MAX + 1];     // a point address
  char value[VIRTUALMANAGER_VALUE_MAX + 1]; // a ComValue text
  int32_t transmit; // 0 mirror of a local point ("value"), 1 set of a remote point ("point")
  uint32_t keyHash; // finds a queued key without comparing every text
};

struct VirtualManager
{
  char* folder; // owned "virtual"
  wComSession* session; // "STRING(VirtualDevice)" on the core session; the queue sends on it
  StateMachineTask* task;
  LinkedList models;  // of VirtualModel, in registration order
  LinkedList devices; // of VirtualDevice, in creation order
  uint64_t heartbeat; // monotonic ms of the cloud's last heartbeat; 0 none
  uint32_t hash;
  uint8_t hashDirty;
  VirtualManager_Update queue[VIRTUALMANAGER_QUEUE_SIZE];
  uint32_t head;
  uint32_t tail;
  uint32_t count;
  uint32_t inFlight;
  uint64_t lastSend; // monotonic ms
  uint8_t inPass;      // within VirtualManager_Work
  uint32_t writesLeft; // of this pass's VirtualManager_WritesPerPass
  uint64_t passStart;  // monotonic ms at which this pass began
  // The walk's turn for writes: the device being worked, the first one this pass refused a write,
  // and the one the next pass begins with (the last pass's first refused; null: the first device).
  // Only compared, never followed: a device destroyed since is simply not found.
  const VirtualDevice* working;
  const VirtualDevice* refused;
  const VirtualDevice* walkFrom;
};

extern VirtualManager* g_VirtualManager;
extern const char g_VirtualManager_SessionType[]; // "7374f867-4d7e-4414-8ac9-11c5ff4b213c"

// Start and stop.
// 0; 1 exists; -1 no memory; -2 the point session cannot be opened; -3 the folder text cannot be
// copied; -4 the folder cannot be created.
int32_t VirtualManager_Initialize(void);
// Frees every device and model, deletes the task and frees the manager. A device's owed save (a
// write, connection, settings or data change still waiting for its synced write) is made first;
// plain value changes are not saved.
void VirtualManager_Dispose(void);

// Models.
// The new record to fill, or null; its devices load 1000 ms later (unless service-owned).
VirtualModel* VirtualManager_RegisterModel(void* userData, const char* type, const char* name, const char* displayName);
// Removes and frees the model; its devices are disposed with it (their files stay), so that no
// device is left holding the freed record.
void VirtualManager_UnregisterModel(VirtualModel* model);
VirtualModel* VirtualManager_GetModel(const char* name);
// {"done", "devices"} from every model's scan callback.
json_t* VirtualManager_Scan(json_t* request);

// Devices. The document stays the caller's.
// 0 created; 1 an existing one returned; -1 unknown model; -2 neither a valid "id" nor a name;
// -3 the device cannot be initialised.
int32_t VirtualManager_CreateDevice(const char* modelName, json_t* document, VirtualDevice** out);
// 0 found; 1 not found.
int32_t VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out);
int32_t VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out);
// 0; -1 no device; -2 the file could not be removed (the device stays). The model's destroy
// callback is the caller's to call first.
int32_t VirtualManager_DestroyDevice(VirtualDevice** device, uint8_t deleteFile);
// 0 found; -1 the address does not parse; -2 no such point on the device; -3 no local device.
int32_t VirtualManager_GetPoint(const char* address, VirtualPoint** out);
// Splits "<uuid>.<name>". 0; -1 no address; -4 no dot; -5 no uuid in front. name points into address.
int32_t VirtualManager_ParseDestination(const char* caller, const char* address, uuid* id, const char** name);

// Transfers.
// 0 delivered or queued; -2 bad address; -3 the point refused the value; -4 no such local point;
// -5 the queue refused.
int32_t VirtualManager_TransmitPoint(VirtualPoint* point, const char* address, const ComValue* value);
// 0 copied; -1 no out; -2 bad address or no such point; 1 not a local device.
int32_t VirtualManager_ReceivePoint(const char* address, ComValue* out);
// Queues the mirror of a local point; 0 or the enqueue's failure.
int32_t VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value);
// 0 queued (or a queued entry of the key updated); -1 no key or text; -2 full; -3 the key or
// the text is longer than an entry holds (never cut: a cut address names another point).
int32_t VirtualManager_EnqueueUpdate(const char* key, const char* value, int32_t transmit);
// Sends at most one queued update; 0.
int32_t VirtualManager_PumpUpdates(void);
int32_t VirtualManager_PointUpdateCallback(void* context, ComMessage_Event event, ComMessage* message,
                                           ComMessage* reply, uint64_t now);

// The pass.
int32_t VirtualManager_Work(uint64_t now);
// 1 (and one write counted) while the running pass has writes left, 0 once it has none: the caller
// keeps its write for a later pass. Always 1 outside a pass of the manager.
uint8_t VirtualManager_TakeWrite(void);
void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now);

// Hashes.
// {"id", "type", "model", "name"} of a device as the hash and the cloud's list see it; noName
// stands in for a missing "name".
json_t* VirtualManager_DeviceEntry(const VirtualDevice* device, const char* noName);
void VirtualManager_InvalidateHash(void);
uint32_t VirtualManager_GetHash(void);
uint32_t VirtualManager_GetCombinedPointsHash(void);

// Device files.
// 0; nothing for a service-owned model.
int32_t VirtualManager_LoadDevices(VirtualModel* model);
// 0; -1 missing or no JSON; -2 not created; -4 no create callback; -5 no "data".
int32_t VirtualManager_LoadDevice(VirtualModel* model, const char* id);

// The point session's handler (its own source file).
int32_t VirtualManager_JSON_Received(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
