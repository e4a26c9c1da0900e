// VirtualDevice: one instance of a registered point model, made by the point manager for a module
// (the I/O board, a Modbus or Shelly device, a logic application, a metrics engine ...). It owns
// the device document, its points and its device file "virtual/<uuid>.<model>", which keeps the
// document, the points' last values and settings and their connections across restarts. The cloud
// stages new model data in "virtual/<uuid>.save" and commits it, with a roll-back when the model
// refuses it. Every file is replaced through a temporary file, so a power cut leaves the old or
// the new one.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cstdint>
#include <string>

struct VirtualModel;

struct VirtualDevice
{
  VirtualModel* model; // not owned
  json_t* document;    // one reference owned
  uuid id;             // from the document's "id"
  json_t* bindings;    // one reference held, or null
  VirtualDevice_NeedSaveReason needSave;
  uint64_t lastSave; // monotonic ms; 0 until the first pass or save
  LinkedList points; // of VirtualPoint, owned, in creation order
  uint32_t pointsHash;
  uint8_t hashDirty;
};

// Values and most settings saves wait this long; writes, connections and data go out at once.
constexpr uint64_t VirtualDevice_SaveIntervalMS = 600000;

// Construction. The device takes its own reference on the document.
// 0; -1 no memory; -2 initialisation failed.
int32_t VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out);
// 0; -2 the first save failed; -3 the model's create callback failed.
int32_t VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document);
// Frees every point, the bindings and the document; saves nothing.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// Points. CreatePoint takes over pointJSON's reference. 0; -1 no "name"; -2 the point failed.
int32_t VirtualDevice_CreatePoint(VirtualDevice* device, json_t* pointJSON, VirtualPoint** out);
// 0 removed, disposed and *point cleared; -1 no place or no point.
int32_t VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// 0 found; 1 not found. Text after a '>' in name is ignored.
int32_t VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point; else VirtualPoint_Connect's or VirtualPoint_Disconnect's result.
int32_t VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address);
int32_t VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address);

// What a point reaches through its device: the point manager's transfers.
int32_t VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address,
                                    const ComValue* value);
int32_t VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* out);
int32_t VirtualDevice_PointUpdate(VirtualDevice* device, VirtualPoint* point, const ComValue* value);

// Files.
// "virtual/<uuid>.<model>" and "virtual/<uuid>.save".
std::string VirtualDevice_FilePath(const VirtualDevice* device);
std::string VirtualDevice_StagingPath(const VirtualDevice* device);
// 0; -1 reason not 1 to 5; -2 no document; -3 writing failed (the reasons stay set).
int32_t VirtualDevice_SaveFile(VirtualDevice* device, VirtualDevice_NeedSaveReason reason);
// The largest need-save reason of the device and its points.
VirtualDevice_NeedSaveReason VirtualDevice_PendingSave(const VirtualDevice* device);
// Saves a write, connection, settings or data change (reasons 3 to 5) that still waits: those are
// saved at once, unless the pass had used up its synced writes, so none may be lost when the
// device goes. The save's result; 1 nothing owed.
int32_t VirtualDevice_SaveOwed(VirtualDevice* device);
// 0 merged; 1 the file is missing or no JSON.
int32_t VirtualDevice_LoadFile(VirtualDevice* device);
// 0; -1 the file could not be removed.
int32_t VirtualDevice_Delete(VirtualDevice* device);

// Bindings and data.
// Holds bindings (a new reference) and saves; the save's result.
int32_t VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings);
json_t* VirtualDevice_GetBindings(const VirtualDevice* device);
// A new object or array: the staged data with "commited": false, else a copy of "data" with
// "commited": true; null without data.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// Stages data; 0, -1 not an object or array, or the write failed.
int32_t VirtualDevice_SetData(VirtualDevice* device, json_t* data);
// 0 committed; -1 nothing staged; -2 unreadable staging file (removed); -3 destroy refused;
// -4 create refused (old data re-created); -5 the save failed (rolled back).
int32_t VirtualDevice_CommitData(VirtualDevice* device);

// The model's create callback once more on the device's own data, as a commit runs it: points it
// makes again take over the current values and replace the old ones of their names. The callback's
// result; -1 no device or no create callback.
int32_t VirtualDevice_Recreate(VirtualDevice* device);

// Work and hash.
int32_t VirtualDevice_Work(VirtualDevice* device, uint64_t now);
void VirtualDevice_InvalidateHash(VirtualDevice* device);
// The cached points hash, rebuilt when invalidated; 0 for no device.
uint32_t VirtualDevice_GetHash(VirtualDevice* device);
// The compact key-sorted text the cloud's hashes are taken over ("%.17g" reals).
std::string VirtualDevice_HashText(const json_t* value);
