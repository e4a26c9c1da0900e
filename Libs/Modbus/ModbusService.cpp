#include "Libs/Modbus/ModbusService.h"

#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef MODBUSSERVICE_DEFAULT_DAEMON_PATH
#define MODBUSSERVICE_DEFAULT_DAEMON_PATH "/usr/bin/ModbusDaemon"
#endif

static const char s_Tag[] = "ModbusService";

const char g_ModbusService_ID[] = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
const char* g_ModbusService_DefaultDaemonPath = MODBUSSERVICE_DEFAULT_DAEMON_PATH;
uint32_t g_ModbusService_DaemonOwnerUID = 0;
ModbusService* g_ModbusService = nullptr;

// The daemon program runs as the controller does: who may name it may run code on it.
static const char* const s_GuardedSettings[] = {"daemon_path", nullptr};

int32_t ModbusService_Initialize(void)
{
  if (g_ModbusService != nullptr)
    return 1;
  ModbusService* service = (ModbusService*)WAllocator_Calloc(sizeof(ModbusService));
  if (service == nullptr)
    return -1;
  snprintf(service->daemonPath, sizeof service->daemonPath, "%s", g_ModbusService_DefaultDaemonPath);
  Service* record = nullptr;
  int32_t rc = Services_Register(g_ModbusService_ID, "Modbus", "5881095", 1, &record);
  if (rc != 0 || record == nullptr)
  {
    VLOG_ERR(s_Tag, "ModbusService: Services_Register failed: %d", rc);
    WAllocator_Free(service);
    return -2;
  }
  g_ModbusService = service;
  service->service = record;
  record->context = service;
  record->callbacks.start = _ModbusService_Start;
  record->callbacks.configure = _ModbusService_Configure;
  record->callbacks.work = _ModbusService_Work;
  record->callbacks.stop = _ModbusService_Stop;
  record->guardedSettings = s_GuardedSettings;
  return 0;
}

void ModbusService_Dispose(void)
{
  if (g_ModbusService == nullptr)
    return;
  // The registry would otherwise keep calling callbacks with the freed record as their context.
  if (g_Services != nullptr && g_ModbusService->service != nullptr)
    Services_Unregister(g_ModbusService->service);
  WAllocator_Free(g_ModbusService);
  g_ModbusService = nullptr;
}

/* ------------------------------------------------------------ the daemon program */

int32_t ModbusService_CheckDaemonPath(const char* path)
{
  if (path == nullptr)
    return -1;
  if (strcmp(path, g_ModbusService_DefaultDaemonPath) == 0)
    return 0;
  if (path[0] != '/' || strlen(path) > MODBUSSERVICE_PATH_MAX)
    return -2;
  // The file that will run, not a link the cloud may have pointed somewhere: a link's own owner
  // and mode say nothing about its target.
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr)
    return -3;
  struct stat info;
  if (stat(resolved, &info) != 0)
    return -3;
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return -4;
  if (info.st_uid != (uid_t)g_ModbusService_DaemonOwnerUID)
    return -5;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return -6;
  return 0;
}

/* ------------------------------------------------------------ the MBS devices */

static int _ModbusService_IsMBS(const VirtualDevice* device)
{
  if (device == nullptr)
    return 0;
  if (device->model != nullptr && device->model->name != nullptr && strcmp(device->model->name, g_MBS_ModelName) == 0)
    return 1;
  const char* model = json_string_value(json_object_get(device->document, "model"));
  return model != nullptr && strcmp(model, g_MBS_ModelName) == 0;
}

// The point manager's MBS devices; a copy, because creating and destroying a device's Modbus state
// may run the point manager's own lists.
static std::vector<VirtualDevice*> _ModbusService_Devices(void)
{
  std::vector<VirtualDevice*> devices;
  if (g_VirtualManager == nullptr)
    return devices;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    if (_ModbusService_IsMBS(device))
      devices.push_back(device);
  }
  return devices;
}

// A stop left the devices in the point manager without their Modbus state, and the manager's load
// after the model registers again finds them there and makes none anew: without this a disable and
// enable would leave every device without its daemon and its polling.
static void _ModbusService_RecreateDevices(void)
{
  for (VirtualDevice* device : _ModbusService_Devices())
  {
    if (MBS_GetKind(device) != MBS_Kind_None)
      continue;
    int32_t rc = VirtualDevice_Recreate(device);
    if (rc != 0)
      VLOG_ERR(s_Tag, "ModbusService: VirtualDevice_Recreate(%s) failed: %d", device->id.text, rc);
    else
      VLOG_DBG(s_Tag, "ModbusService: Device %s created again", device->id.text);
  }
}

/* ------------------------------------------------------------ the service callbacks */

int32_t _ModbusService_Start(void* context)
{
  ModbusService* service = context != nullptr ? (ModbusService*)context : g_ModbusService;
  if (service == nullptr)
    return -1;
  VLOG_INF(s_Tag, "ModbusService: Starting (daemon_path=%s)", service->daemonPath);
  int32_t rc = ModbusMasterRegistry_InitializeGlobal(service->daemonPath);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "ModbusService: ModbusMasterRegistry_InitializeGlobal failed: %d", rc);
    return -1;
  }
  // A model that an earlier start registered keeps serving its devices; a second record of the
  // same name would only load their files again and find every device there already.
  if (VirtualManager_GetModel(g_MBS_ModelName) == nullptr)
    MBS_Register();
  _ModbusService_RecreateDevices();
  VLOG_INF(s_Tag, "ModbusService: Started");
  return 0;
}

json_t* _ModbusService_Configure(void* context, json_t* proposed)
{
  ModbusService* service = context != nullptr ? (ModbusService*)context : g_ModbusService;
  if (service == nullptr)
    return nullptr;
  const char* path = json_string_value(json_object_get(proposed, "daemon_path"));
  if (path == nullptr)
    path = g_ModbusService_DefaultDaemonPath;
  int32_t rc = ModbusService_CheckDaemonPath(path);
  if (rc != 0)
  {
    // The path names a program the controller runs: only one that nobody but its owner, root, can
    // have put or changed there is taken.
    VLOG_ERR(s_Tag, "ModbusService: Refusing daemon_path=%s: %d", path, rc);
    return nullptr;
  }
  snprintf(service->daemonPath, sizeof service->daemonPath, "%s", path);
  VLOG_DBG(s_Tag, "ModbusService: Configure daemon_path=%s", service->daemonPath);
  // Without memory for it the accepted configuration would be stored without its path.
  json_t* accepted = json_object();
  if (json_object_set_new(accepted, "daemon_path", json_string(service->daemonPath)) != 0)
  {
    json_decref(accepted);
    return nullptr;
  }
  return accepted;
}

int32_t _ModbusService_Work(void* context, uint64_t nowMS)
{
  (void)context;
  (void)nowMS;
  if (g_VirtualManager == nullptr)
    return 0;
  int32_t idle = 1;
  for (VirtualDevice* device : _ModbusService_Devices())
  {
    // The record decides, not the data: data changed under a running device must not make one
    // kind's record be worked as the other's.
    int32_t rc = 1;
    switch (MBS_GetKind(device))
    {
    case MBS_Kind_Master:
      rc = ModbusMasterDevice_Work((ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master));
      break;
    case MBS_Kind_Slave:
      rc = ModbusSlaveDevice_Work((ModbusSlaveDevice*)MBS_GetRecord(device, MBS_Kind_Slave));
      break;
    default:
      break;
    }
    if (rc != 1)
      idle = 0;
  }
  return idle;
}

int32_t _ModbusService_Stop(void* context)
{
  (void)context;
  VLOG_INF(s_Tag, "ModbusService: Stopping");
  for (VirtualDevice* device : _ModbusService_Devices())
  {
    MBS_Kind kind = MBS_GetKind(device);
    if (kind == MBS_Kind_Slave)
      ModbusSlaveDevice_Destroy(nullptr, device->id.text);
    else if (kind == MBS_Kind_Master)
      ModbusMasterDevice_Destroy(nullptr, device->id.text);
    if (kind != MBS_Kind_None)
      MBS_SetRecord(device, nullptr, MBS_Kind_None);
  }
  ModbusMasterRegistry_DisposeGlobal();
  VLOG_INF(s_Tag, "ModbusService: Stopped");
  return 0;
}
