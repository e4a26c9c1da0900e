#include "Libs/Modbus/MBS.h"

#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"

#include <cstring>
#include <vector>

static const char s_Tag[] = "MBS";

const char g_MBS_ModelName[] = "MBS";

namespace
{
struct MBS_Record
{
  const VirtualDevice* device;
  void* record;
  MBS_Kind kind;
};
} // namespace

// Few devices, looked up by the service's pass once a second: a plain list is enough.
static std::vector<MBS_Record> s_Records;

// ---------------------------------------------------------------------------------------------
// Module records

void* MBS_GetRecord(const VirtualDevice* device, MBS_Kind kind)
{
  for (const MBS_Record& entry : s_Records)
    if (entry.device == device && device != nullptr)
      return kind == MBS_Kind_None || entry.kind == kind ? entry.record : nullptr;
  return nullptr;
}

MBS_Kind MBS_GetKind(const VirtualDevice* device)
{
  for (const MBS_Record& entry : s_Records)
    if (entry.device == device && device != nullptr)
      return entry.kind;
  return MBS_Kind_None;
}

int32_t MBS_SetRecord(VirtualDevice* device, void* record, MBS_Kind kind)
{
  if (device == nullptr)
    return -1;
  for (auto it = s_Records.begin(); it != s_Records.end(); ++it)
    if (it->device == device)
    {
      if (record == nullptr)
        s_Records.erase(it);
      else
        *it = MBS_Record{device, record, kind};
      return 0;
    }
  if (record == nullptr)
    return 0;
  s_Records.push_back(MBS_Record{device, record, kind});
  return 0;
}

int32_t MBS_DataType(const json_t* data, const char** type)
{
  const char* text = json_string_value(json_object_get(data, "type"));
  if (text == nullptr)
    return 0;
  if (type != nullptr)
    *type = text;
  return 1;
}

VirtualDevice* MBS_FindDevice(const char* deviceID, const char* tag, const char* caller)
{
  VirtualDevice* device = nullptr;
  if (deviceID == nullptr || VirtualManager_GetDeviceByID(deviceID, &device) != 0 || device == nullptr)
  {
    VLOG_DBG(tag, "%s: Device %s not found", caller, deviceID != nullptr ? deviceID : "(null)");
    return nullptr;
  }
  return device;
}

int32_t MBS_Integer(const json_t* data, const char* key, int32_t fallback)
{
  const json_t* value = json_object_get(data, key);
  return json_is_integer(value) ? (int32_t)json_integer_value(value) : fallback;
}

char MBS_Parity(const json_t* data)
{
  const char* parity = json_string_value(json_object_get(data, "parity"));
  return parity != nullptr && parity[0] != '\0' ? parity[0] : 'N';
}

// ---------------------------------------------------------------------------------------------
// The model

int32_t MBS_Register(void)
{
  VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", g_MBS_ModelName, "Modbus Device");
  if (model == nullptr)
  {
    VLOG_ERR(s_Tag, "MBS_Register: VirtualManager_RegisterModel failed");
    return -1;
  }
  model->callbacks.create = MBS_Create;
  model->callbacks.destroy = MBS_Destroy;
  return 0;
}

int32_t MBS_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device)
{
  const char* type = nullptr;
  if (MBS_DataType(data, &type) == 0)
  {
    VLOG_ERR(s_Tag, "MBS_Create: missing required 'type' field in data "
                    "(expected 'master' or 'slave')");
    return -1;
  }
  if (strcmp(type, "master") == 0)
    return ModbusMasterDevice_Create(model, userData, data, device);
  if (strcmp(type, "slave") == 0)
    return ModbusSlaveDevice_Create(model, userData, data, device);
  VLOG_ERR(s_Tag, "MBS_Create: unknown type '%s' (expected 'master' or 'slave')", type);
  return -2;
}

int32_t MBS_Destroy(void* userData, const char* deviceID)
{
  VirtualDevice* device = MBS_FindDevice(deviceID, s_Tag, "MBS_Destroy");
  if (device == nullptr)
    return -1;
  switch (MBS_GetKind(device))
  {
  case MBS_Kind_Master:
    return ModbusMasterDevice_Destroy(userData, deviceID);
  case MBS_Kind_Slave:
    return ModbusSlaveDevice_Destroy(userData, deviceID);
  default:
    break;
  }
  const char* type = nullptr;
  if (MBS_DataType(json_object_get(device->document, "data"), &type) == 1 && strcmp(type, "slave") == 0)
    return ModbusSlaveDevice_Destroy(userData, deviceID);
  return ModbusMasterDevice_Destroy(userData, deviceID);
}
