#include "Libs/Hardware/HardwareService.h"

#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareVirtual.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "VoroCore/VoroCore.h"

#include <cstring>

static const char s_Tag[] = "HardwareService";
const char g_HardwareService_ID[] = "0efaeefa-135f-487b-aea1-4067078e4d5f";
const char* g_HardwareService_SerialPath = SERIAL_PATH_IOBOARD;
const char* g_HardwareService_ImagePath = "hardware.dat";
static int32_t s_ImageFailure = 0;
HardwareService* g_HardwareService = nullptr;

enum
{
  BUILT_NONE = 0,
  BUILT_SERIAL,
  BUILT_LINK,
  BUILT_IMAGE,
  BUILT_FILESYSTEM,
  BUILT_HARDWARE,
};

/* ------------------------------------------------------------ carriers */

static int32_t _HardwareService_SerialOpen(void* context)
{
  return Serial_Open((Serial*)context) == 0 ? 0 : -1;
}

static int32_t _HardwareService_SerialRead(void* context, uint8_t* buffer, uint32_t capacity)
{
  return Serial_Read((Serial*)context, buffer, capacity);
}

static int32_t _HardwareService_SerialWrite(void* context, const uint8_t* bytes, uint32_t count)
{
  return Serial_Write((Serial*)context, bytes, count);
}

static void _HardwareService_SerialClose(void* context)
{
  Serial_Close((Serial*)context);
}

int32_t _FileEEPROM_Read(void* image, uint32_t offset, void* buffer, uint32_t length)
{
  return FileEEPROM_Read((FileEEPROM*)image, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

int32_t _FileEEPROM_Write(void* image, uint32_t offset, const void* buffer, uint32_t length)
{
  return FileEEPROM_Write((FileEEPROM*)image, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

/* ------------------------------------------------------------ the stack */

// Undoes what the last start built, newest first: the master drives the board link, the board link
// holds points on the "IO" device and files in the file system, which lives on the image.
static void _HardwareService_Teardown(HardwareService* service)
{
  if (service->masterStarted)
    HardwareMaster_Dispose(&service->master);
  service->masterStarted = 0;
  if (service->built >= BUILT_HARDWARE)
  {
    Hardware_UnregisterVirtual(g_Hardware);
    Hardware_DisposeGlobal();
  }
  if (service->built >= BUILT_FILESYSTEM)
  {
    HWFS_Dispose(&service->fileSystem);
    HardwareMemory_Dispose(&service->memory);
  }
  if (service->built >= BUILT_IMAGE)
    FileEEPROM_Dispose(&service->image);
  if (service->built >= BUILT_LINK)
    wComLink_Dispose(&service->link);
  if (service->built >= BUILT_SERIAL)
    Serial_Dispose(&service->serial);
  service->built = BUILT_NONE;
}

int32_t HardwareService_Start(void* context)
{
  (void)context;
  HardwareService* service = g_HardwareService;
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "HardwareService_Start();");
  if (service->built != BUILT_NONE)
    _HardwareService_Teardown(service);

  int32_t result = 0;
  int32_t rc = Serial_Initialize(&service->serial, g_HardwareService_SerialPath, SERIAL_BAUD_DEFAULT, 'n', 8, 1);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Serial_Initialize: %i", rc);
    return -2;
  }
  service->built = BUILT_SERIAL;
  // The port opens when the link first connects, so a board that is not plugged in yet is no error.
  rc = wComLink_Initialize(&service->link, &service->serial, _HardwareService_SerialOpen, _HardwareService_SerialRead,
                           _HardwareService_SerialWrite, _HardwareService_SerialClose);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComLink_Initialize: %i", rc);
    result = -3;
    goto failed;
  }
  service->built = BUILT_LINK;
  rc = FileEEPROM_Initialize(&service->image, g_HardwareService_ImagePath);
  if (rc < 0)
  {
    // The registry starts the service again every second: the same failure is said once.
    if (rc != s_ImageFailure)
      VLOG_ERR(s_Tag, "FileEEPROM_Initialize(%s): %i", g_HardwareService_ImagePath, rc);
    else
      VLOG_DBG(s_Tag, "FileEEPROM_Initialize(%s): %i", g_HardwareService_ImagePath, rc);
    s_ImageFailure = rc;
    // A failed open keeps its copy of the path.
    FileEEPROM_Dispose(&service->image);
    result = -4;
    goto failed;
  }
  s_ImageFailure = 0;
  service->built = BUILT_IMAGE;
  HardwareMemory_Initialize(&service->memory, &service->image, HardwareService_ImageSize, _FileEEPROM_Read,
                            _FileEEPROM_Write);
  rc = HWFS_Initialize(&service->fileSystem, &service->memory);
  service->built = BUILT_FILESYSTEM;
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "HWFS_Initialize: %i", rc);
    result = -5;
    goto failed;
  }
  rc = Hardware_InitializeGlobal(Hardware_Role_Master, &service->link, &service->fileSystem);
  if (rc != 0)
  {
    // 1: a board link exists already, on a link that is not ours; sharing it would leave it on a
    // port this service closes at its stop.
    VLOG_ERR(s_Tag, "Hardware_InitializeGlobal: %i", rc);
    result = -6;
    goto failed;
  }
  service->built = BUILT_HARDWARE;
  rc = Hardware_RegisterVirtual(g_Hardware, ComID_ToString(&g_VoroCore.identity));
  if (rc != 0)
    VLOG_WRN(s_Tag, "Hardware_RegisterVirtual: %i (the board runs without its IO device)", rc);
  rc = HardwareMaster_Initialize(&service->master, g_Hardware);
  if (rc != 0)
  {
    // Without the master nothing drives the link: a started service would be a board that never
    // answers.
    VLOG_ERR(s_Tag, "HardwareMaster_Initialize: %i", rc);
    result = -7;
    goto failed;
  }
  service->masterStarted = 1;
  return 0;

failed:
  _HardwareService_Teardown(service);
  return result;
}

int32_t HardwareService_Stop(void* context)
{
  (void)context;
  HardwareService* service = g_HardwareService;
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "HardwareService_Stop();");
  _HardwareService_Teardown(service);
  return 0;
}

int32_t HardwareService_Work(void* context, uint64_t nowMS)
{
  (void)context;
  (void)nowMS;
  HardwareService* service = g_HardwareService;
  if (service == nullptr)
    return 0;
  if (service->resetRequested)
  {
    service->resetRequested = 0;
    Hardware_EraseConfig(g_Hardware);
  }
  Hardware_CheckVirtual(g_Hardware);
  return 0;
}

int32_t HardwareService_RequestEEPROMReset(void)
{
  if (g_HardwareService == nullptr)
    return -1;
  g_HardwareService->resetRequested = 1;
  return 0;
}

/* ------------------------------------------------------------ construction */

int32_t HardwareService_Initialize(void)
{
  if (g_HardwareService != nullptr)
    return 0;
  HardwareService* service = (HardwareService*)WAllocator_Calloc(sizeof(HardwareService));
  if (service == nullptr)
    return -1;
  int32_t rc = Services_Register(g_HardwareService_ID, "Hardware", "5807222", 1, &service->service);
  if (rc != 0 || service->service == nullptr)
  {
    VLOG_ERR(s_Tag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", "Hardware", rc);
    WAllocator_Free(service);
    return -2;
  }
  service->service->callbacks.start = HardwareService_Start;
  service->service->callbacks.work = HardwareService_Work;
  service->service->callbacks.stop = HardwareService_Stop;
  service->resetRequested = 0;
  g_HardwareService = service;
  g_HardwareVirtual_RequestReset = HardwareService_RequestEEPROMReset;
  return 0;
}

void HardwareService_Dispose(void)
{
  HardwareService* service = g_HardwareService;
  if (service == nullptr)
    return;
  // The registry runs the stop callback while the global still names the record.
  if (service->service != nullptr)
    Services_Unregister(service->service);
  service->service = nullptr;
  _HardwareService_Teardown(service);
  g_HardwareService = nullptr;
  g_HardwareVirtual_RequestReset = nullptr;
  WAllocator_Free(service);
}
