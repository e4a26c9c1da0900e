/*
 * Publishes the board and its peripherals as one virtual device and applies what comes back
 * through the model's callbacks. Registration hands the board link to the manager as user data, so
 * the callbacks work on that same record. Incoming settings are written into the link and its
 * peripherals, saved, marked for a new exchange with the board, and then the description in the
 * device document is rebuilt from the result. Peripherals hold pointers to points that belong to
 * the device, so binding, rebinding and removal go through one attach routine that keeps those
 * pointers in step with the device.
 */
#include "Libs/Hardware/HardwareVirtual.h"

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/SystemTime.h"
#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/wComSession.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "Hardware";
const char g_HardwareVirtual_ModelName[] = "IO";
static const char s_DisplayName[] = "I/O Controller";
int32_t (*g_HardwareVirtual_RequestReset)(void) = nullptr;

// The callbacks get back the pointer that Hardware_RegisterVirtual passed to
// VirtualManager_RegisterModel. The cast is unchecked, so that registration must keep passing a
// Hardware record.
static Hardware* _H(void* user)
{
  return (Hardware*)user;
}

/* ------------------------------------------------------------ the device */

void Hardware_AttachVirtual(Hardware* hardware, VirtualDevice* device)
{
  if (hardware == nullptr)
    return;
  // Bound to this device already (the manager's create ran before its caller attaches): the points
  // the peripherals hold are its own and stay; forgetting them would leave them on the device
  // beside new ones of the same names.
  uint8_t same = device != nullptr && device == hardware->ioDevice && device == hardware->peripheralLink.device;
  hardware->ioDevice = device;
  // The old device (if any) frees its own points: the peripherals forget theirs and make new ones.
  hardware->peripheralLink.device = device;
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    Peripheral* peripheral = (Peripheral*)node->value;
    // On a change of device the old pointer is dropped without destroying the point, so the sync
    // below starts from none. On a rebind to the same device it starts from the point already
    // held. With a null device the loop only clears pointers.
    if (!same)
      peripheral->point = nullptr;
    if (device != nullptr)
      Peripheral_SyncVirtualPoint(peripheral);
  }
}

int32_t Hardware_RegisterVirtual(Hardware* hardware, const char* deviceID)
{
  if (hardware == nullptr || deviceID == nullptr || g_VirtualManager == nullptr)
    return -1;
  // Any role but master counts as success with nothing registered, so a result of 0 does not prove
  // that hardware->model is set.
  if (hardware->role != Hardware_Role_Master)
    return 0;
  VirtualModel* model = VirtualManager_RegisterModel(hardware, "device", g_HardwareVirtual_ModelName, s_DisplayName);
  if (model == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_RegisterModel(%s) failed", g_HardwareVirtual_ModelName);
    return -2;
  }
  model->serviceOwned = 1;
  // The callbacks have to be in place before VirtualManager_CreateDevice below, because creating a
  // new device runs the create callback, and that is what binds the peripherals.
  model->callbacks.create = Hardware_CreateHandle;
  model->callbacks.get = Hardware_GetHandle;
  model->callbacks.destroy = Hardware_DestroyHandle;
  model->callbacks.reset = Hardware_Reset;
  model->callbacks.sensorInstall = Hardware_SensorInstall;
  model->callbacks.sensorDelete = Hardware_SensorDelete;
  model->callbacks.firmwareStatus = Hardware_FirmwareStatus;
  model->callbacks.firmwareStart = Hardware_FirmwareStart;
  // Recorded before the device is created, so that after a -3 Hardware_UnregisterVirtual still
  // finds the model and removes it. Hardware_CheckVirtual also compares this pointer with the
  // manager's current registration.
  hardware->model = model;

  json_t* document = json_pack("{s:s, s:s}", "id", deviceID, "name", s_DisplayName);
  VirtualDevice* device = nullptr;
  int32_t rc = VirtualManager_CreateDevice(g_HardwareVirtual_ModelName, document, &device);
  // The local reference is dropped on success and failure alike, before rc is looked at.
  json_decref(document);
  if (rc != 0 && rc != 1)
  {
    VLOG_ERR(s_Tag, "VirtualManager_CreateDevice failed: %i", rc);
    return -3;
  }
  VLOG_DBG(s_Tag, "HardwareMaster: Created virtual device for hardware master");
  // A new device has met the peripherals in the model's create already; one that was there (1)
  // meets them here.
  Hardware_AttachVirtual(hardware, device);
  HardwareVirtual_Refresh(hardware);
  return 0;
}

// Looks the model up by name and compares addresses only. The stored pointer is not dereferenced,
// so the test works even when the model it pointed to has been freed.
static uint8_t _HardwareVirtual_ModelLive(Hardware* hardware)
{
  return hardware->model != nullptr && g_VirtualManager != nullptr &&
         VirtualManager_GetModel(g_HardwareVirtual_ModelName) == hardware->model;
}

int32_t Hardware_CheckVirtual(Hardware* hardware)
{
  if (hardware == nullptr || (hardware->model == nullptr && hardware->ioDevice == nullptr))
    return 0;
  // When the model is gone its device is treated as gone too. Both are forgotten without a call
  // into the manager, and the peripherals' points are cleared, not destroyed.
  if (!_HardwareVirtual_ModelLive(hardware))
  {
    hardware->model = nullptr;
    Hardware_AttachVirtual(hardware, nullptr);
    return 1;
  }
  if (hardware->ioDevice == nullptr)
    return 0;
  // The model can outlive its device, so the manager's list is searched for the bound address.
  // Only pointers are compared, since ioDevice may refer to a freed record at this moment.
  VirtualDevice* found = nullptr;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
    if (node->value == hardware->ioDevice)
      found = hardware->ioDevice;
  if (found != nullptr)
    return 0;
  Hardware_AttachVirtual(hardware, nullptr);
  return 1;
}

void Hardware_UnregisterVirtual(Hardware* hardware)
{
  if (hardware == nullptr)
    return;
  // Has to come first: if the manager no longer holds the device, this clears ioDevice and the
  // points, and the loop below then has nothing to destroy through a stale pointer.
  Hardware_CheckVirtual(hardware);
  // Read after the check, which may have cleared it, and kept in a local because the field is set
  // to null before the model is unregistered. A destroy callback that arrives during
  // unregistration then finds nothing bound.
  VirtualModel* model = hardware->model;
  // The points go through their own device while it still exists; then nothing refers to them.
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    Peripheral* peripheral = (Peripheral*)node->value;
    if (peripheral->point != nullptr && hardware->ioDevice != nullptr)
      VirtualDevice_DestroyPoint(hardware->ioDevice, &peripheral->point);
    peripheral->point = nullptr;
  }
  Hardware_AttachVirtual(hardware, nullptr);
  hardware->model = nullptr;
  if (model != nullptr)
    VirtualManager_UnregisterModel(model);
}

void HardwareVirtual_Refresh(Hardware* hardware)
{
  // Without a device or its document there is nowhere to store the description, so the call does
  // nothing. Callers may therefore use it at any stage of binding.
  if (hardware == nullptr || hardware->ioDevice == nullptr || hardware->ioDevice->document == nullptr)
    return;
  json_t* description = Hardware_GetHandle(hardware);
  // json_object_set_new takes over the reference to the new description and releases the previous
  // "data", so nothing is released here.
  if (description != nullptr)
    json_object_set_new(hardware->ioDevice->document, "data", description);
}

/* ------------------------------------------------------------ get */

static json_t* _HardwareVirtual_Hardware(const Hardware* hardware)
{
  const VeritaneBootloader_HWInfo* info = &hardware->info;
  // json_pack reads its values as variable arguments, so each one must have exactly the width its
  // format letter expects. That is why "I" values are cast to json_int_t and "i" values to int.
  return json_pack("{s:I, s:s, s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:I, s:I}", "fwTarget",
                   (json_int_t)hardware->settings.fwTarget, "fwRelease", hardware->settings.fwRelease, "deviceType",
                   g_Hardware_ProductType, "revision", 1, "mode", (int)info->mode, "modelName", info->modelName,
                   "modelID", (int)info->modelID, "hwVersion", (int)info->hwVersion, "hwBeta", info->hwBeta ? 1 : 0,
                   "fwVersion", (json_int_t)info->fwVersion, "fwLatest", (json_int_t)info->fwLatest);
}

static json_t* _HardwareVirtual_Peripheral(const Peripheral* peripheral)
{
  const Peripheral_Settings* s = &peripheral->settings;
  json_t* settings = nullptr;
  // The per-type converter takes an untyped object, so it runs only when the object was built for
  // the type now in the settings. Otherwise it would read one type's fields through another type's
  // layout.
  if (s->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_ToJSON[s->type] != nullptr &&
      peripheral->object != nullptr && peripheral->objectType == s->type)
    settings = Peripheral_Functions_ToJSON[s->type](peripheral->object);
  // Covers a type without a converter, a missing or mismatched object and a converter that
  // returned null. The "settings" key is thus present for every peripheral, and the pack below
  // takes over its reference.
  if (settings == nullptr)
    settings = json_object();
  // Values outside the named range are not passed to the name functions: an unknown type is
  // reported as "None" and an unknown direction as "MWSW".
  const char* type = s->type <= PERIPHERAL_TYPE_RTC ? Peripheral_Type_ToName(s->type) : "None";
  const char* direction = s->direction <= PERIPHERAL_DIRECTION_MWSR ? Peripheral_Direction_ToName(s->direction) : "MWSW";
  return json_pack("{s:i, s:i, s:s, s:s, s:s, s:b, s:b, s:I, s:o}", "index", (int)peripheral->index, "id", (int)s->id,
                   "type", type, "direction", direction, "name", s->name, "enabled", s->enabled ? 1 : 0,
                   "configured", s->configured ? 1 : 0, "logInterval", (json_int_t)s->logInterval, "settings",
                   settings);
}

// Builds a new description on each call and gives the caller the reference. Without a board link
// the result is an empty object, not null.
json_t* Hardware_GetHandle(void* user)
{
  Hardware* hardware = _H(user);
  if (hardware == nullptr)
    return json_object();
  json_t* peripherals = json_array();
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
    json_array_append_new(peripherals, _HardwareVirtual_Peripheral((const Peripheral*)node->value));
  json_t* sensors = SensorCurve_ListJSON();
  // The "o" entries hand their references to the result. A null there would make the whole pack
  // fail, so a missing sensor list becomes an empty array.
  return json_pack("{s:i, s:o, s:o, s:o}", "version", 2, "hardware", _HardwareVirtual_Hardware(hardware),
                   "peripherals", peripherals, "sensors", sensors != nullptr ? sensors : json_array());
}

/* ------------------------------------------------------------ create */

static void _HardwareVirtual_ApplyPeripheral(Hardware* hardware, json_t* element, size_t position)
{
  json_t* index = json_object_get(element, "index");
  if (!json_is_integer(index))
  {
    VLOG_DBG(s_Tag, "Hardware_CreateHandle: peripheral[%zu] missing 'index'", position);
    return;
  }
  // Kept in the wide type until the range is checked. Cast straight to uint16_t, an index of 65537
  // would become 1 and change the wrong peripheral.
  json_int_t wanted = json_integer_value(index);
  Peripheral* peripheral =
      wanted >= 0 && wanted <= 0xFFFF ? Hardware_GetPeripheral(hardware, (uint16_t)wanted) : nullptr;
  if (peripheral == nullptr)
  {
    VLOG_DBG(s_Tag, "Hardware_CreateHandle: no peripheral at index %u (firmware owns catalog)", (unsigned)wanted);
    return;
  }
  // From here each key is optional: one that is absent leaves its setting alone, and apart from
  // "enabled" so does one of the wrong JSON type. The "type" key is not read, so a document cannot
  // change what a peripheral is.
  Peripheral_Settings* s = &peripheral->settings;
  json_t* value = json_object_get(element, "name");
  if (json_is_string(value))
    snprintf(s->name, sizeof s->name, "%s", json_string_value(value));
  value = json_object_get(element, "direction");
  if (json_is_string(value))
    s->direction = Peripheral_Direction_FromName(json_string_value(value));
  value = json_object_get(element, "enabled");
  // Once the key is present it decides: true and 2 give 1, while false, 0, null and the string
  // "true" give 0.
  if (value != nullptr)
    s->enabled = json_is_true(value) ? 1 : (json_is_integer(value) && json_integer_value(value) != 0) ? 1 : 0;
  value = json_object_get(element, "logInterval");
  // A changed interval drops the point, so that the sync further down creates one from the new
  // setting. An equal value keeps the existing point.
  if (json_is_integer(value) && (uint32_t)json_integer_value(value) != s->logInterval)
  {
    s->logInterval = (uint32_t)json_integer_value(value);
    if (peripheral->point != nullptr && hardware->ioDevice != nullptr)
      VirtualDevice_DestroyPoint(hardware->ioDevice, &peripheral->point);
    peripheral->point = nullptr;
  }
  value = json_object_get(element, "settings");
  if (json_is_object(value) && s->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_FromJSON[s->type] != nullptr)
  {
    // The JSON settings are encoded into this stack buffer and decoded again by
    // Peripheral_SetupType under the current type. If the converter does not return 0, the setup
    // is skipped and the other keys still apply.
    uint8_t storage[64];
    Buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    Buffer_Set(&buffer, storage, sizeof storage);
    if (Peripheral_Functions_FromJSON[s->type](value, &buffer) == 0)
      Peripheral_SetupType(peripheral, s->type, &buffer);
  }
  // Runs after name, direction, interval and type settings are final, so the point is brought in
  // line with all of them at once.
  Peripheral_SyncVirtualPoint(peripheral);
  // The fresh time is the opposite of the zero that Hardware_EraseConfig writes to let the board's
  // settings win. It is set before Peripheral_Save so that the saved record carries it.
  s->saveTime = SystemTimeMS();
  peripheral->syncState = PERIPHERAL_SYNC_NONE;
  Peripheral_Save(peripheral);
}

// Binds the device first and applies settings second, so peripherals changed below already work
// against the new device's points. Each path returns 0, and entries that cannot be applied are
// skipped.
int32_t Hardware_CreateHandle(VirtualModel* model, void* user, json_t* data, VirtualDevice* device)
{
  (void)model;
  Hardware* hardware = _H(user);
  if (hardware == nullptr)
    return 0;
  // The manager may hand over a new device record (a commit rebuilds it): the points follow it.
  if (device != nullptr && device != hardware->ioDevice)
    Hardware_AttachVirtual(hardware, device);
  if (!json_is_object(data))
    return 0;
  json_t* settings = json_object_get(data, "hardware");
  if (json_is_object(settings))
  {
    // Saving and a new exchange with the board happen only when a value really differs, so
    // receiving the same document again costs neither. Both settings are mirrored into info.
    uint8_t changed = 0;
    json_t* target = json_object_get(settings, "fwTarget");
    if (json_is_integer(target) && (uint32_t)json_integer_value(target) != hardware->settings.fwTarget)
    {
      hardware->settings.fwTarget = (uint32_t)json_integer_value(target);
      hardware->info.fwTarget = hardware->settings.fwTarget;
      changed = 1;
    }
    json_t* release = json_object_get(settings, "fwRelease");
    if (json_is_string(release) && strncmp(json_string_value(release), hardware->settings.fwRelease, Hardware_ReleaseMax) != 0)
    {
      snprintf(hardware->settings.fwRelease, sizeof hardware->settings.fwRelease, "%s", json_string_value(release));
      snprintf(hardware->info.fwRelease, sizeof hardware->info.fwRelease, "%s", hardware->settings.fwRelease);
      changed = 1;
    }
    if (changed)
    {
      Hardware_Save(hardware, "Hardware_CreateHandle(hardware)", 1);
      Hardware_MarkUnsynced(hardware);
    }
  }
  json_t* peripherals = json_object_get(data, "peripherals");
  if (json_is_array(peripherals))
  {
    size_t position;
    json_t* element;
    json_array_foreach(peripherals, position, element)
    {
      if (json_is_object(element))
        _HardwareVirtual_ApplyPeripheral(hardware, element, position);
    }
    // Done once after the whole array, and also when the array is empty or none of its entries
    // matched a peripheral.
    Hardware_Save(hardware, "Hardware_CreateHandle", 1);
    Hardware_MarkUnsynced(hardware);
  }
  // Rebuilds "data" from the state now held, so the document shows what was accepted, for example
  // a name cut to its field size, and not what was sent.
  HardwareVirtual_Refresh(hardware);
  return 0;
}

/* ------------------------------------------------------------ the other callbacks */

int32_t Hardware_DestroyHandle(void* user, const char* deviceID)
{
  (void)deviceID;
  // The manager frees the device with its points right after this: the peripherals let go now.
  Hardware* hardware = _H(user);
  // Attaching to none only clears pointers. Destroying the points here would free them a second
  // time when the manager frees the device.
  if (hardware != nullptr)
    Hardware_AttachVirtual(hardware, nullptr);
  return 0;
}

int32_t Hardware_Reset(void* user, const char* deviceID)
{
  (void)deviceID;
  Hardware* hardware = _H(user);
  VLOG_WRN(s_Tag, "Hardware_Reset: EEPROM reset requested");
  ComMessage* message = nullptr;
  // The conditions are tested left to right, so a missing link or session never reaches the
  // message call. A message that was created but could not be sent is destroyed here.
  if (hardware == nullptr || hardware->session == nullptr ||
      wComSession_CreateMessage(hardware->session, nullptr, ComMessage_Type_Request, "EraseEEPROM", -1, &message) != 0)
    VLOG_ERR(s_Tag, "Hardware_SendEraseEEPROM: CreateMessage failed");
  else if (wComSession_SendMessage(hardware->session, message, 0, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(hardware->session, message);
  // Runs even when the board could not be told, so the deferred erase does not depend on a working
  // session.
  if (g_HardwareVirtual_RequestReset != nullptr)
    g_HardwareVirtual_RequestReset();
  return 0;
}

// Leaves the settings values as they are and clears only their save times and sync states. Each
// zero is written before the matching save, so that it is part of what is saved.
void Hardware_EraseConfig(Hardware* hardware)
{
  if (hardware == nullptr)
    return;
  VLOG_WRN(s_Tag, "Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing re-sync)");
  hardware->settings.saveTime = 0;
  Hardware_MarkUnsynced(hardware);
  Hardware_Save(hardware, "Hardware_EraseConfig", 0);
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    Peripheral* peripheral = (Peripheral*)node->value;
    peripheral->settings.saveTime = 0;
    peripheral->syncState = PERIPHERAL_SYNC_NONE;
    Peripheral_Save(peripheral);
  }
}

int32_t Hardware_SensorInstall(void* user, const char* name, json_t* curve)
{
  int32_t rc = SensorCurve_Install(name, curve);
  // The description lists the installed curves, so it is rebuilt after a successful change. A
  // failed one leaves the document as it was.
  if (rc == 0)
    HardwareVirtual_Refresh(_H(user));
  return rc;
}

int32_t Hardware_SensorDelete(void* user, const char* name)
{
  int32_t rc = SensorCurve_Delete(name);
  if (rc == 0)
    HardwareVirtual_Refresh(_H(user));
  return rc;
}

json_t* Hardware_FirmwareStatus(void* user)
{
  Hardware* hardware = _H(user);
  if (hardware == nullptr)
    return json_object();
  const VeritaneBootloader_HWInfo* info = &hardware->info;
  // Stays zeroed when there is no bootloader or no status operation, so the report then shows
  // state 0, no progress and no error.
  Hardware_BootloaderStatus status = {};
  if (hardware->bootloader != nullptr && g_Hardware_BootloaderOps != nullptr && g_Hardware_BootloaderOps->status != nullptr)
    g_Hardware_BootloaderOps->status(hardware->bootloader, &status);
  // The state indexes the name table below, so a value outside it, such as
  // VeritaneBootloaderClient_State_Count itself, is reported as state 0.
  if (status.state < 0 || status.state >= VeritaneBootloaderClient_State_Count)
    status.state = 0;
  // "current" and "latest" come from the board's info, but "target" comes from the bootloader's
  // status and can differ from the fwTarget in the settings.
  return json_pack("{s:s, s:i, s:i, s:s, s:i, s:i, s:b, s:i, s:s, s:f, s:I, s:I, s:I, s:i}", "deviceType",
                   g_Hardware_ProductType, "revision", 1, "mode", (int)info->mode, "modelName", info->modelName,
                   "modelID", (int)info->modelID, "hwVersion", (int)info->hwVersion, "hwBeta", info->hwBeta ? 1 : 0,
                   "state", (int)status.state, "stateStr", VeritaneBootloaderClient_State_Str[status.state], "progress",
                   (double)status.progress, "current", (json_int_t)info->fwVersion, "target", (json_int_t)status.target,
                   "latest", (json_int_t)info->fwLatest, "error", (int)status.error);
}

int32_t Hardware_FirmwareStart(void* user, const char* deviceID, json_t* request)
{
  (void)deviceID;
  Hardware* hardware = _H(user);
  json_t* version = json_object_get(request, "version");
  // A missing request, a missing version or one that is not an integer gives 0, which is stored
  // and passed on like any other version.
  uint32_t wanted = json_is_integer(version) ? (uint32_t)json_integer_value(version) : 0;
  VLOG_WRN(s_Tag, "Hardware_FirmwareStart: immediate firmware update requested (version=%u)", (unsigned)wanted);
  if (hardware == nullptr)
    return 0;
  // The target is stored and saved before the update starts. Without a bootloader the call still
  // returns 0, and the saved target is all that remains of the request.
  hardware->settings.fwTarget = wanted;
  hardware->info.fwTarget = wanted;
  Hardware_Save(hardware, "Hardware_FirmwareStart", 1);
  Hardware_MarkUnsynced(hardware);
  if (hardware->bootloader != nullptr && g_Hardware_BootloaderOps != nullptr &&
      g_Hardware_BootloaderOps->startUpdate != nullptr)
    g_Hardware_BootloaderOps->startUpdate(hardware->bootloader, wanted);
  return 0;
}
