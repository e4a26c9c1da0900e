/*
 * Keeps a controller and its I/O board in step over one link: the settings, the list of
 * peripherals and their values. Hardware_Initialize loads the settings, builds the message layers
 * and hooks them to the link. After that Hardware_Work, called repeatedly with the current time,
 * sends heartbeats, exchanges the settings record and lets the peripherals work, while the layers
 * call Hardware_NextMessage for outgoing values and Hardware_MessageReceived for incoming
 * messages. The saveTime in the record tells the two sides which copy is newer. A busy bootloader
 * holds back the settings request, the peripherals' work and the value messages.
 */
#include "Libs/Hardware/Hardware.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareVirtual.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "Hardware";
static const char s_SettingsFile[] = "device";

const Hardware_PeripheralOps* g_Hardware_PeripheralOps = &Peripheral_HardwareOps;
// Null means no bootloader. Hardware_Initialize reads it, so it has to be set before that, and it
// must stay set while hardware->bootloader exists, because Hardware_Work and the message functions
// then use it without a null check.
const Hardware_BootloaderOps* g_Hardware_BootloaderOps = nullptr;
const char* g_Hardware_FirmwareEndpoint = "https://download.voro.example";
const char* g_Hardware_ProductType = "VORO-GW";
Hardware* g_Hardware = nullptr;

/* ------------------------------------------------------------ helpers */

static const char* _Hardware_HWFSError(void)
{
  int error = errno;
  // An errno that is no HWFS number becomes the general error, which keeps the index inside
  // HWFS_Error_String.
  if (error < 0 || error >= HWFS_ERROR_COUNT)
    error = HWFS_ERROR_GENERAL;
  return HWFS_Error_String[error];
}

// Callers have to check g_Hardware_PeripheralOps for null first.
static uint16_t _Hardware_Index(const Peripheral* peripheral)
{
  return g_Hardware_PeripheralOps->index(peripheral);
}

static uint8_t _Hardware_IsMethod(const ComMessage* message, const char* method)
{
  return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.text, method) == 0;
}

static int32_t _Hardware_BootloaderState(const Hardware* hardware)
{
  if (hardware->bootloader == nullptr || g_Hardware_BootloaderOps == nullptr ||
      g_Hardware_BootloaderOps->state == nullptr)
    return 0;
  return g_Hardware_BootloaderOps->state(hardware->bootloader);
}

static uint8_t _Hardware_BootloaderBusy(const Hardware* hardware)
{
  int32_t state = _Hardware_BootloaderState(hardware);
  return state >= Hardware_BootloaderBusyFirst && state <= Hardware_BootloaderBusyLast;
}

static void _Hardware_LogSettings(const HardwareSettings* settings, const char* what)
{
  VLOG_DBG(s_Tag, "%s HARDWARE SETTINGS", what);
  VLOG_INF(s_Tag, "Version: %u", (unsigned)Hardware_SettingsVersion);
  VLOG_DBG(s_Tag, "SaveTime: %llu", (unsigned long long)settings->saveTime);
  VLOG_DBG(s_Tag, "Peripherals: %u", (unsigned)settings->peripheralCount);
  VLOG_DBG(s_Tag, "FW Target: %u", (unsigned)settings->fwTarget);
  VLOG_DBG(s_Tag, "FW Release: %s", settings->fwRelease);
  VLOG_DBG(s_Tag, "END %s HARDWARE SETTINGS", what);
}

// The bootloader is given the address of info, so a new target or release in the settings reaches
// it only through this copy.
static void _Hardware_CopyToInfo(Hardware* hardware)
{
  hardware->info.fwTarget = hardware->settings.fwTarget;
  snprintf(hardware->info.fwRelease, sizeof hardware->info.fwRelease, "%s", hardware->settings.fwRelease);
}

/* ------------------------------------------------------------ settings record */

int32_t Hardware_WriteSettings(const HardwareSettings* settings, Buffer* buffer)
{
  // Fixed layout, high byte first: version at 0, saveTime at 1 to 8, peripheralCount at 9 and 10,
  // fwTarget at 11 to 14, fwRelease from 15. Hardware_ReadSettings takes the fields in the same
  // order, so both have to change together. Bytes not written stay 0 and pad a short release name.
  uint8_t record[Hardware_SettingsSize] = {0};
  record[0] = Hardware_SettingsVersion;
  // The first byte gets the top 8 bits (shift 56), the last the lowest (shift 0). In the same way
  // a peripheralCount of 300, 0x012C, becomes 0x01 and 0x2C.
  for (int i = 0; i < 8; i++)
    record[1 + i] = (uint8_t)(settings->saveTime >> (56 - 8 * i));
  record[9] = (uint8_t)(settings->peripheralCount >> 8);
  record[10] = (uint8_t)settings->peripheralCount;
  for (int i = 0; i < 4; i++)
    record[11 + i] = (uint8_t)(settings->fwTarget >> (24 - 8 * i));
  // 16 characters and the terminator fill the field exactly.
  size_t length = strnlen(settings->fwRelease, Hardware_ReleaseMax);
  memcpy(record + 15, settings->fwRelease, length);
  _Hardware_LogSettings(settings, "WRITE");
  return Buffer_AddBuffer(buffer, record, sizeof record) == 0 ? 0 : -1;
}

// Decodes into a local record and copies it to out only at the end, so a failure leaves the
// caller's settings as they were. -1 is an empty buffer, -2 another version, -3 a record that ends
// early, -4 too many peripherals.
int32_t Hardware_ReadSettings(Buffer* buffer, HardwareSettings* out)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0)
    return -1;
  if (version != Hardware_SettingsVersion)
    return -2;
  HardwareSettings read = {};
  uint8_t release[Hardware_ReleaseMax + 1] = {0};
  if (Buffer_ReadUInt64(buffer, &read.saveTime) != 0 || Buffer_ReadUInt16(buffer, &read.peripheralCount) != 0 ||
      Buffer_ReadUInt32(buffer, &read.fwTarget) != 0 || Buffer_ReadBuffer(buffer, release, sizeof release) != sizeof release)
    return -3;
  // This count decides how many peripherals Hardware_ConfigurePeripherals creates on a master, so
  // an oversized one is stopped here, whether it came from the file or from the board.
  if (read.peripheralCount > Hardware_PeripheralMax)
    return -4;
  // The board's text need not be terminated inside the field: it is cut at 16 characters.
  memcpy(read.fwRelease, release, Hardware_ReleaseMax);
  read.fwRelease[Hardware_ReleaseMax] = '\0';
  _Hardware_LogSettings(&read, "READ");
  *out = read;
  return 0;
}

// stamp is 1 for a change made on this side, which gets a new saveTime, and 0 for settings taken
// from the board, which have to keep the board's saveTime: stamped, they would look newer here
// than on the board they came from. -2 means the file did not open, -3 that the write failed.
int32_t Hardware_Save(Hardware* hardware, const char* caller, uint8_t stamp)
{
  VLOG_DBG(s_Tag, "Hardware: Hardware_Save(%s)", caller != nullptr ? caller : "");
  int32_t handle = HWFS_Open(hardware->fs, s_SettingsFile, "w");
  if (handle < 0)
  {
    VLOG_DBG(s_Tag, "Hardware: %s > %s", s_SettingsFile, _Hardware_HWFSError());
    return -2;
  }
  // Done only once the file is open, so a failed open leaves saveTime unchanged.
  if (stamp)
    hardware->settings.saveTime = SystemTimeMS();
  uint8_t storage[Hardware_SettingsSize];
  Buffer buffer;
  memset(&buffer, 0, sizeof buffer);
  Buffer_Set(&buffer, storage, sizeof storage);
  Hardware_WriteSettings(&hardware->settings, &buffer);
  int32_t result = 0;
  if (HWFS_Write(hardware->fs, handle, storage, buffer.length) != 0)
  {
    VLOG_DBG(s_Tag, "Hardware: HWFS_Write: %s", _Hardware_HWFSError());
    result = -3;
  }
  HWFS_Close(hardware->fs, handle);
  return result;
}

// -1 is a file that cannot be opened, -2 a read error or a file shorter than the record, -3 a
// record that Hardware_ReadSettings refuses. The settings in memory are unchanged after each of
// these, and Hardware_Initialize then falls back to defaults.
int32_t Hardware_Load(Hardware* hardware)
{
  int32_t handle = HWFS_Open(hardware->fs, s_SettingsFile, "r");
  if (handle < 0)
  {
    VLOG_DBG(s_Tag, "Hardware: %s > %s", s_SettingsFile, _Hardware_HWFSError());
    return -1;
  }
  uint8_t storage[Hardware_SettingsSize];
  int32_t count = HWFS_Read(hardware->fs, handle, storage, sizeof storage);
  HWFS_Close(hardware->fs, handle);
  if (count < 0)
  {
    VLOG_DBG(s_Tag, "Hardware: READ: %s", _Hardware_HWFSError());
    return -2;
  }
  if ((uint32_t)count < sizeof storage)
  {
    VLOG_DBG(s_Tag, "Hardware: READ: %i", count);
    return -2;
  }
  Buffer buffer;
  memset(&buffer, 0, sizeof buffer);
  Buffer_Set(&buffer, storage, sizeof storage);
  // The bytes came from the file and not through the buffer, so its write position is moved past
  // them to make them readable.
  Buffer_ForwardWrite(&buffer, sizeof storage);
  int32_t rc = Hardware_ReadSettings(&buffer, &hardware->settings);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Hardware: ReadBuffer: %i", rc);
    return -3;
  }
  // Only a master builds its list from the stored count. A slave takes the count from its list,
  // which is still empty when Hardware_Initialize loads, so running this there would replace the
  // stored count with 0.
  if (hardware->role == Hardware_Role_Master)
    Hardware_ConfigurePeripherals(hardware);
  _Hardware_CopyToInfo(hardware);
  return 0;
}

// Only clears the flag; Hardware_Work sends the request once nextDeviceSync has passed. A
// completed exchange from this side leaves that time at 0, so the request is then not delayed.
void Hardware_MarkUnsynced(Hardware* hardware)
{
  if (hardware != nullptr)
    hardware->synced = 0;
}

/* ------------------------------------------------------------ layer adapters */

static int32_t _Hardware_LayerNext(void* context, ComMessage* message, uint64_t now)
{
  return Hardware_NextMessage((Hardware*)context, message, now);
}

static int32_t _Hardware_LayerReceived(void* context, ComMessage* message, uint64_t now)
{
  return Hardware_MessageReceived((Hardware*)context, message, now);
}

static int32_t _Hardware_LinkGetMaxSize(void* link, ComMessage* message)
{
  return wComLink_GetMaxSize(link, message);
}

/* ------------------------------------------------------------ construction */

int32_t Hardware_Initialize(Hardware* hardware, uint32_t role, wComLink* link, HWFS* fs)
{
  if (hardware == nullptr || link == nullptr || fs == nullptr)
    return -1;
  // Read before the memset clears it, so memory passed in must already have allocated set.
  // Hardware_InitializePtr provides zeroed memory with allocated at 1.
  uint8_t allocated = hardware->allocated;
  memset(hardware, 0, sizeof *hardware);
  hardware->allocated = allocated;
  hardware->role = role;
  VLOG_DBG(s_Tag, "Hardware: Hardware_Initialize > %s", role == Hardware_Role_Master ? "Master" : "Slave");
  hardware->fs = fs;
  hardware->link = link;

  // The board must never step the controller's clock: acceptTime stays 0, so a "UTC" message from
  // the board line comes up as an unknown method and is ignored.
  wComNetwork_Initialize(&hardware->network);
  hardware->network.acceptTime = 0;
  wComTransport_Initialize(&hardware->transport);
  // A device or session that cannot be created does not end the construction: session stays null,
  // the sending functions check for that, and settings and peripherals are still set up.
  int32_t rc = wComTransport_CreateDevice(&hardware->transport, nullptr, nullptr, &hardware->device);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComTransport_CreateDevice: %i", rc);
    hardware->device = nullptr;
  }
  else
  {
    rc = wComDevice_CreateSession(hardware->device, nullptr, nullptr, nullptr, nullptr, &hardware->session);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "wComDevice_CreateSession: %i", rc);
      hardware->session = nullptr;
    }
    else
    {
      hardware->session->owner = hardware;
      // Session messages arrive through the same function that the transport gets as its hook
      // below, so Hardware_MessageReceived handles both.
      hardware->session->messageCallback = _Hardware_LayerReceived;
    }
  }
  // The list has to be ready before Hardware_Load, which fills it on a master.
  LinkedList_Initialize(&hardware->peripherals);
  hardware->valueCursor = nullptr;
  HWFS_MakeDir(fs, "/PIO");

  if (Hardware_Load(hardware) != 0)
  {
    // Without a usable record the peripheral count is still 0 from the memset, and the defaults
    // are saved at once. If that fails too, construction ends here, before the link has been
    // touched, so there is nothing to unhook from it.
    hardware->settings.fwTarget = Hardware_FwTargetUnset;
    snprintf(hardware->settings.fwRelease, sizeof hardware->settings.fwRelease, "%s", "stable");
    _Hardware_CopyToInfo(hardware);
    if (Hardware_Save(hardware, "Hardware_Initialize", 1) != 0)
    {
      wComTransport_Dispose(&hardware->transport);
      if (hardware->session != nullptr)
        wComSession_Dispose(hardware->session);
      hardware->session = nullptr;
      return -1;
    }
  }

  // Comes after the settings are in place, because the bootloader is handed info, which by now
  // holds the target and release. If it fails, the rest runs without a bootloader.
  if (g_Hardware_BootloaderOps != nullptr && g_Hardware_BootloaderOps->initialize != nullptr)
  {
    char url[256];
    snprintf(url, sizeof url, "%s/devices/%s/hw%i/firmware", g_Hardware_FirmwareEndpoint, g_Hardware_ProductType, 1);
    rc = g_Hardware_BootloaderOps->initialize("HW", url, hardware->session, &hardware->info, &hardware->bootloader);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VeritaneBootloaderClient_Initialize: %i", rc);
      hardware->bootloader = nullptr;
    }
  }

  // Hooked up last, so the link cannot call into a half-built object. Requests for the next
  // message and received messages go from the link through network and transport to the Hardware
  // functions; the m_FuncIn hooks lead back the other way to ask how large a message may be.
  link->m_FuncOut = {&hardware->network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  hardware->network.m_FuncIn = {link, _Hardware_LinkGetMaxSize};
  hardware->network.m_FuncOut = {&hardware->transport, wComTransport_LayerNext, wComTransport_LayerReceived};
  hardware->transport.m_FuncIn = {&hardware->network, wComNetwork_GetMaxSize};
  hardware->transport.m_FuncOut = {hardware, _Hardware_LayerNext, _Hardware_LayerReceived};
  return 0;
}

int32_t Hardware_InitializePtr(uint32_t role, wComLink* link, HWFS* fs, Hardware** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  Hardware* hardware = (Hardware*)WAllocator_Calloc(sizeof(Hardware));
  if (hardware == nullptr)
    return -1;
  hardware->allocated = 1;
  int32_t rc = Hardware_Initialize(hardware, role, link, fs);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Hardware: Hardware_Initialize: %i", rc);
    WAllocator_Free(hardware);
    return -2;
  }
  *out = hardware;
  return 0;
}

// Returns 1 when the global object already exists. It is kept with its own role, link and file
// system, and the arguments are ignored.
int32_t Hardware_InitializeGlobal(uint32_t role, wComLink* link, HWFS* fs)
{
  if (g_Hardware != nullptr)
    return 1;
  int32_t rc = Hardware_InitializePtr(role, link, fs, &g_Hardware);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Hardware_InitializePtr: %i", rc);
    return -1;
  }
  return 0;
}

void Hardware_Dispose(Hardware* hardware)
{
  if (hardware == nullptr)
    return;
  // The bootloader goes first because it was given the session and the address of info, which are
  // both still valid here.
  if (hardware->bootloader != nullptr && g_Hardware_BootloaderOps != nullptr &&
      g_Hardware_BootloaderOps->dispose != nullptr)
    g_Hardware_BootloaderOps->dispose(hardware->bootloader);
  hardware->bootloader = nullptr;
  while (hardware->peripherals.count > 0)
  {
    // Taken off the list before its disposal, so a Hardware_UnregisterPeripheral call made from
    // there would find nothing and return 1.
    Peripheral* peripheral = (Peripheral*)LinkedList_RemoveFirst(&hardware->peripherals);
    if (g_Hardware_PeripheralOps != nullptr && g_Hardware_PeripheralOps->disposePtr != nullptr)
      g_Hardware_PeripheralOps->disposePtr(&peripheral);
  }
  LinkedList_Dispose(&hardware->peripherals);
  hardware->inFlight = nullptr;
  hardware->valueCursor = nullptr;
  if (hardware->link != nullptr)
  {
    // Unhooked before the layers are torn down, so that the link no longer calls into them.
    hardware->link->m_FuncOut = {nullptr, nullptr, nullptr};
    hardware->link = nullptr;
  }
  // The transport frees the device; the session is ours.
  wComTransport_Dispose(&hardware->transport);
  if (hardware->session != nullptr)
    wComSession_Dispose(hardware->session);
  hardware->session = nullptr;
  hardware->device = nullptr;
  wComNetwork_Dispose(&hardware->network);
}

void Hardware_DisposePtr(Hardware** hardware)
{
  if (hardware == nullptr || *hardware == nullptr)
    return;
  Hardware_Dispose(*hardware);
  WAllocator_Free(*hardware);
  *hardware = nullptr;
}

void Hardware_DisposeGlobal(void)
{
  Hardware_DisposePtr(&g_Hardware);
}

/* ------------------------------------------------------------ peripheral list */

int32_t Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral)
{
  if (hardware == nullptr || peripheral == nullptr || g_Hardware_PeripheralOps == nullptr)
    return -1;
  // An index that is already taken gives 1, also when the same peripheral is registered twice; the
  // list is then unchanged. A listed peripheral is disposed of by Hardware_Dispose, or by
  // Hardware_ConfigurePeripherals when the list has to shrink.
  if (Hardware_GetPeripheral(hardware, _Hardware_Index(peripheral)) != nullptr)
    return 1;
  return LinkedList_AddLast(&hardware->peripherals, peripheral) == 0 ? 0 : -1;
}

// Takes the peripheral off the list without disposing of it; that stays with the caller. 1 means
// there was nothing to remove.
int32_t Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral)
{
  if (hardware == nullptr || peripheral == nullptr)
    return 1;
  if (LinkedList_Remove(&hardware->peripherals, peripheral) == nullptr)
    return 1;
  // Left set, inFlight would name a peripheral that no pass visits any more, so it would never be
  // cleared and no other peripheral would be allowed to start a request.
  if (hardware->inFlight == peripheral)
    hardware->inFlight = nullptr;
  return 0;
}

// Compares the peripheral's own index and not its place in the list, because
// _Hardware_WorkPeripherals moves entries to the end and the two drift apart.
Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t index)
{
  if (hardware == nullptr || g_Hardware_PeripheralOps == nullptr)
    return nullptr;
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
    if (_Hardware_Index((Peripheral*)node->value) == index)
      return (Peripheral*)node->value;
  return nullptr;
}

// The first entry in list order that matches in all three values is returned.
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t id, uint8_t direction)
{
  if (hardware == nullptr || g_Hardware_PeripheralOps == nullptr)
    return nullptr;
  const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    const Peripheral* p = (const Peripheral*)node->value;
    if (ops->type(p) == type && ops->id(p) == id && ops->direction(p) == direction)
      return (Peripheral*)node->value;
  }
  return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name)
{
  if (hardware == nullptr || name == nullptr || g_Hardware_PeripheralOps == nullptr)
    return nullptr;
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    const char* own = g_Hardware_PeripheralOps->name((const Peripheral*)node->value);
    if (own != nullptr && strcmp(own, name) == 0)
      return (Peripheral*)node->value;
  }
  return nullptr;
}

void Hardware_RefreshVirtualData(Hardware* hardware)
{
  // The description is the device model's.
  HardwareVirtual_Refresh(hardware);
}

// Makes the list and settings.peripheralCount agree. On a master the count leads, and peripherals
// are created or disposed of until the list fits it. On a slave the list leads, and its length is
// written into the settings.
int32_t Hardware_ConfigurePeripherals(Hardware* hardware)
{
  if (hardware->role == Hardware_Role_Master)
  {
    const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;
    while ((uint32_t)hardware->peripherals.count != hardware->settings.peripheralCount)
    {
      if ((uint32_t)hardware->peripherals.count < hardware->settings.peripheralCount)
      {
        // initializePtr has to register the new peripheral itself. before serves both as the new
        // index and as the mark that shows whether the list grew: from an empty list with a count
        // of 3, the indexes are 0, 1 and 2.
        int32_t before = hardware->peripherals.count;
        Peripheral* created = nullptr;
        int32_t rc = ops != nullptr && ops->initializePtr != nullptr
                         ? ops->initializePtr(hardware, (uint16_t)before, &created)
                         : -1;
        if (rc < 0)
        {
          VLOG_ERR(s_Tag, "Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i", rc);
          return -1;
        }
        // A call that reports success without lengthening the list would keep this loop running
        // forever, so it counts as a failure.
        if (hardware->peripherals.count <= before)
        {
          VLOG_ERR(s_Tag, "Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral");
          // Not listed, so nothing else would ever free it.
          if (created != nullptr && ops->disposePtr != nullptr)
            ops->disposePtr(&created);
          return -2;
        }
      }
      else
      {
        Peripheral* last = (Peripheral*)LinkedList_RemoveLast(&hardware->peripherals);
        // Compared before the disposal, so that inFlight is not left pointing at a peripheral that
        // is gone.
        if (hardware->inFlight == last)
          hardware->inFlight = nullptr;
        if (ops != nullptr && ops->disposePtr != nullptr)
          ops->disposePtr(&last);
      }
    }
    Hardware_RefreshVirtualData(hardware);
    return 0;
  }
  if ((uint32_t)hardware->peripherals.count != hardware->settings.peripheralCount)
  {
    // Saved with a new saveTime, so that the record with the changed count is newer than the copy
    // on the other side.
    hardware->settings.peripheralCount = (uint16_t)hardware->peripherals.count;
    int32_t rc = Hardware_Save(hardware, "Hardware_ConfigurePeripherals", 1);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "Hardware: Hardware_ConfigurePeripherals: Failed to save: %i", rc);
      return -1;
    }
  }
  Hardware_RefreshVirtualData(hardware);
  return 0;
}

/* ------------------------------------------------------------ the device exchange */

static void _Hardware_Adopt(Hardware* hardware, const HardwareSettings* settings)
{
  hardware->settings = *settings;
  _Hardware_CopyToInfo(hardware);
}

// Handles the reply to the request from _Hardware_SendDevice. A code comes first: 0 and 1 need no
// change here, while 2 and 3 are followed by the other side's record, which replaces ours. The
// early returns leave synced alone, so while it is 0 Hardware_Work asks again after the retry
// time.
static int32_t _Hardware_SyncCallback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                      uint64_t now)
{
  (void)message;
  (void)now;
  Hardware* hardware = (Hardware*)context;
  if (event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  int8_t code = 0;
  if (Buffer_ReadInt8(&reply->body, &code) != 0)
    return 0;
  if (code == 0 || code == 1)
    VLOG_DBG(s_Tag, "Hardware: Sync device response: %s", code == 0 ? "OK" : "No change");
  else if (code == 2 || code == 3)
  {
    VLOG_DBG(s_Tag, "Hardware: Sync device response: %i", (int)code);
    HardwareSettings board;
    int32_t rc = Hardware_ReadSettings(&reply->body, &board);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Hardware_ReadBuffer: %i", rc);
      return 0;
    }
    _Hardware_Adopt(hardware, &board);
    if (Hardware_Save(hardware, "Hardware_Sync_Device_Callback", 0) != 0)
    {
      VLOG_ERR(s_Tag, "Hardware: Hardware_Sync_Callback: Failed to save");
      return 0;
    }
  }
  else if (code < 0)
  {
    VLOG_ERR(s_Tag, "Hardware: Sync device response error: %i", (int)code);
    return 0;
  }
  else
  {
    VLOG_ERR(s_Tag, "Hardware: Sync device response unknown code: %i", (int)code);
    return 0;
  }
  hardware->synced = 1;
  // Ends the wait that _Hardware_SendDevice set. Hardware_Work returns early until nextDeviceSync
  // is reached, so with 0 the peripherals can work from the next pass on.
  hardware->nextDeviceSync = 0;
  Hardware_ConfigurePeripherals(hardware);
  return 0;
}

// The board's own "Device": 0 to 3 or a negative code for the answer.
static int8_t _Hardware_AnswerDevice(Hardware* hardware, ComMessage* message)
{
  HardwareSettings board;
  int32_t rc = Hardware_ReadSettings(&message->body, &board);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Hardware_ReadBuffer: %i", rc);
    return -2;
  }
  // A slave answers 3 and sends its own record, whatever the times say. A master takes over the
  // board's count before the times are compared, so a record it sends back with code 2 carries the
  // count the board reported.
  if (board.peripheralCount != hardware->settings.peripheralCount)
  {
    if (hardware->role != Hardware_Role_Master)
      return 3;
    hardware->settings.peripheralCount = board.peripheralCount;
  }
  // The later saveTime wins. With 1500 on this side, a record from 2000 is adopted (0), one from
  // 1500 needs nothing (1), and one from 1000 is answered with our own record (2).
  if (board.saveTime > hardware->settings.saveTime)
  {
    _Hardware_Adopt(hardware, &board);
    if (Hardware_Save(hardware, "Hardware_MessageReceived.Device", 0) != 0)
      return -1;
    Hardware_ConfigurePeripherals(hardware);
    hardware->synced = 1;
    return 0;
  }
  if (board.saveTime == hardware->settings.saveTime)
  {
    hardware->synced = 1;
    return 1;
  }
  return 2;
}

// The received record is evaluated in any case and may change the settings; only the reply depends
// on the message being a request and on having a session.
static void _Hardware_DeviceReceived(Hardware* hardware, ComMessage* message)
{
  int8_t code = _Hardware_AnswerDevice(hardware, message);
  if (message->type != ComMessage_Type_Request || hardware->session == nullptr)
    return;
  ComMessage* response = nullptr;
  if (wComSession_CreateResponseMessage(hardware->session, 1 + (int32_t)Hardware_SettingsSize, message, &response) !=
          0 ||
      response == nullptr)
  {
    VLOG_ERR(s_Tag, "Hardware: Sync: Failed to create response message");
    return;
  }
  int32_t rc = Buffer_AddInt8(&response->body, code);
  // Code first, then the record for 2 and 3 only, which is the order _Hardware_SyncCallback reads.
  // The size asked for above has room for both.
  if (rc == 0 && (code == 2 || code == 3))
    rc = Hardware_WriteSettings(&hardware->settings, &response->body);
  // Only a response that did not go out is destroyed here; one that was sent is left to the
  // session.
  if (rc != 0 || wComSession_SendMessage(hardware->session, response, 0, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(hardware->session, response);
}

// 1 when the request went out.
static int32_t _Hardware_SendDevice(Hardware* hardware, uint64_t now)
{
  // Set before anything can fail, so that each failure below waits this delay before the next try.
  // Only a request that went out changes it to the retry time.
  hardware->nextDeviceSync = now + Hardware_DeviceSyncDelayMS;
  if (hardware->session == nullptr)
    return 0;
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(hardware->session, nullptr, ComMessage_Type_Request, "Device",
                                (int32_t)Hardware_SettingsSize, &message) != 0 ||
      message == nullptr)
    return 0;
  if (Hardware_WriteSettings(&hardware->settings, &message->body) != 0 ||
      wComSession_SendMessage(hardware->session, message, Hardware_DeviceTimeoutMS, 1, _Hardware_SyncCallback,
                              hardware) != 0)
  {
    wComSession_DestroyMessage(hardware->session, message);
    return 0;
  }
  hardware->nextDeviceSync = now + Hardware_DeviceRetryMS;
  return 1;
}

/* ------------------------------------------------------------ the pass */

static void _Hardware_SendHeartbeat(Hardware* hardware)
{
  if (hardware->session == nullptr)
    return;
  ComMessage* message = nullptr;
  // Sent without a body, timeout or callback: nothing here waits for an answer, and the next
  // heartbeat makes up for a lost one.
  if (wComSession_CreateMessage(hardware->session, nullptr, ComMessage_Type_UnAck, "Heartbeat", 0, &message) != 0 ||
      message == nullptr)
    return;
  if (wComSession_SendMessage(hardware->session, message, 0, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(hardware->session, message);
}

// Allows one outstanding request at a time. Each peripheral is told whether it may start one,
// which is the case while inFlight is null, and a result of 1 means that it now holds the slot.
// With peripherals 0, 1 and 2 in the list and 1 holding the slot, 0 is called without permission;
// if 1 then finishes, 2 may start in the same pass.
static void _Hardware_WorkPeripherals(Hardware* hardware, uint64_t now)
{
  const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;
  if (ops == nullptr || ops->work == nullptr)
    return;
  Peripheral* finished = nullptr;
  for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
  {
    Peripheral* peripheral = (Peripheral*)node->value;
    int32_t rc = ops->work(peripheral, hardware, now, hardware->inFlight == nullptr);
    if (rc == 1)
      hardware->inFlight = peripheral;
    else if (hardware->inFlight == peripheral)
    {
      hardware->inFlight = nullptr;
      finished = peripheral;
    }
  }
  // The finished one goes to the back, so the others come before it next time: 0, 1, 2 becomes 0,
  // 2, 1. The move waits for the end of the loop because it changes the links the loop follows.
  if (finished != nullptr)
    LinkedList_MoveToEnd(&hardware->peripherals, finished);
}

void Hardware_Work(Hardware* hardware, uint64_t now)
{
  if (hardware == nullptr)
    return;
  // Comes before the early returns below, so the transport is served in each pass, also while the
  // bootloader is busy.
  wComTransport_Work(&hardware->transport, now);

  if (now >= hardware->nextHeartbeat)
  {
    // Moved on even without a connection, so after connecting the first heartbeat goes out at the
    // next due time.
    hardware->nextHeartbeat = now + Hardware_HeartbeatMS;
    if (hardware->link != nullptr && hardware->link->connected)
      _Hardware_SendHeartbeat(hardware);
  }

  // A lastHeartbeat of 0 means that none has been heard yet. The limit is added to the last time
  // instead of being subtracted from now, so a small now cannot wrap below zero.
  uint8_t online = hardware->lastHeartbeat != 0 && now < hardware->lastHeartbeat + Hardware_OnlineSilenceMS;
  if (online != hardware->online)
  {
    hardware->online = online;
    VLOG_INF(s_Tag, "Hardware: peer %s", online ? "ONLINE" : "OFFLINE");
  }

  if (hardware->bootloader != nullptr)
  {
    if (g_Hardware_BootloaderOps->work != nullptr)
      g_Hardware_BootloaderOps->work(hardware->bootloader, now);
    // A target that was never set is pinned to the running version as soon as the bootloader's
    // info shows mode 2 and a version other than 0. The new saveTime and the cleared synced flag
    // make the next exchange carry it to the board.
    if (hardware->settings.fwTarget == Hardware_FwTargetUnset && hardware->info.mode == 2 &&
        hardware->info.fwVersion != 0)
    {
      hardware->settings.fwTarget = hardware->info.fwVersion;
      hardware->info.fwTarget = hardware->info.fwVersion;
      Hardware_Save(hardware, "Hardware_Work(pin fwTarget to current)", 1);
      hardware->synced = 0;
      VLOG_INF(s_Tag, "Firmware target was unset on a new device — pinned to current v%u (auto-update stays opt-in)",
               (unsigned)hardware->info.fwVersion);
    }
    if (_Hardware_BootloaderBusy(hardware))
      return;
  }

  // The first pass to get here only starts the delay, so neither a request nor peripheral work
  // happens before it is over.
  if (hardware->deviceSyncState == 0)
  {
    hardware->nextDeviceSync = now + Hardware_DeviceSyncDelayMS;
    hardware->deviceSyncState = 1;
  }
  if (now < hardware->nextDeviceSync)
    return;
  // After a request has gone out, the peripherals wait until the reply resets nextDeviceSync or
  // the retry time passes. If it could not be sent, they still work in this pass.
  if (!hardware->synced && _Hardware_SendDevice(hardware, now) == 1)
    return;
  _Hardware_WorkPeripherals(hardware, now);
}

/* ------------------------------------------------------------ messages */

int32_t Hardware_NextMessage(Hardware* hardware, ComMessage* message, uint64_t now)
{
  if (hardware == nullptr || message == nullptr)
    return 0;
  if (hardware->bootloader != nullptr)
  {
    // The bootloader's messages come before values, and while it is busy no value is offered even
    // if it has nothing to send.
    if (g_Hardware_BootloaderOps->nextMessage != nullptr &&
        g_Hardware_BootloaderOps->nextMessage(hardware->bootloader, message, now) == 1)
      return 1;
    if (_Hardware_BootloaderBusy(hardware))
      return 0;
  }
  const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;
  if (ops == nullptr)
    return 0;
  // The cursor points at a list node that the change may have removed, so the round starts again
  // from the first entry.
  if (hardware->peripherals.changed)
  {
    hardware->valueCursor = nullptr;
    hardware->peripherals.changed = 0;
    VLOG_DBG(s_Tag, "Hardware: Peripheral list changed, resetting message node");
    return 0;
  }
  // One step for each call: with three peripherals, three calls look at one each, the fourth runs
  // off the end and returns 0, and the fifth starts again at the first.
  hardware->valueCursor = hardware->valueCursor == nullptr ? hardware->peripherals.first : hardware->valueCursor->next;
  if (hardware->valueCursor == nullptr)
    return 0;
  Peripheral* peripheral = (Peripheral*)hardware->valueCursor->value;
  uint64_t* due = ops->valueSendTime(peripheral);
  if (now < *due)
  {
    // Stay on it: the next call moves on.
    return 0;
  }
  *due = now + Hardware_ValueRepeatMS;
  // An empty method marks a value update; Hardware_MessageReceived recognises it by that and reads
  // index and value in this order. The due time has already moved on, so a body that cannot be
  // built also waits for the next repeat.
  message->type = ComMessage_Type_NONE;
  ComValue_Clear(&message->method);
  if (Buffer_AddUInt16(&message->body, ops->index(peripheral)) != 0 ||
      Buffer_AddComValue(&message->body, ops->localValue(peripheral)) != 0)
  {
    // The body may already hold the index without its value, so it is emptied before reporting
    // that there is no message.
    Buffer_Reset(&message->body);
    return 0;
  }
  return 1;
}

// Only logs what the message says; nothing is stored. A version other than 1 is refused because
// the fields behind it are read by position.
static void _Hardware_FirmwareReceived(ComMessage* message)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&message->body, &version) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read version from message!");
    return;
  }
  if (version != 1)
  {
    VLOG_ERR(s_Tag, "Unknown message version! > %u", (unsigned)version);
    return;
  }
  uint8_t a = 0, b = 0, c = 0, beta = 0;
  uint32_t number = 0;
  char name[Hardware_ModelNameMax + 1] = {0};
  const char* text = nullptr;
  Buffer_ReadUInt8(&message->body, &a);
  Buffer_ReadUInt8(&message->body, &b);
  // Read whole so that the fields behind a long name stay in place; only 32 characters are kept.
  if (Buffer_ReadString(&message->body, &text) == 0 && text != nullptr)
  {
    if (strlen(text) > Hardware_ModelNameMax)
      VLOG_DBG(s_Tag, "Model name is too long! > %.*s", (int)Hardware_ModelNameMax, text);
    snprintf(name, sizeof name, "%s", text);
  }
  Buffer_ReadUInt8(&message->body, &c);
  Buffer_ReadBool(&message->body, &beta);
  Buffer_ReadUInt32(&message->body, &number);
  VLOG_DBG(s_Tag, "Firmware: %u, %u, %s, %u, %u, %u", (unsigned)a, (unsigned)b, name, (unsigned)c, (unsigned)beta,
           (unsigned)number);
}

int32_t Hardware_MessageReceived(Hardware* hardware, ComMessage* message, uint64_t now)
{
  if (hardware == nullptr || message == nullptr)
    return 0;
  // Bootloader messages are told apart by their function before the method is looked at. Without a
  // bootloader they are dropped here.
  if (message->function.type == ComValue_Type_STRING && strcmp(message->function.value.text, "VRT-BTL") == 0)
  {
    if (hardware->bootloader == nullptr || g_Hardware_BootloaderOps->messageReceived == nullptr)
      return 0;
    return g_Hardware_BootloaderOps->messageReceived(hardware->bootloader, message, now);
  }
  const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;
  if (message->method.type == ComValue_Type_NONE)
  {
    uint16_t index = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (Buffer_ReadUInt16(&message->body, &index) != 0 || Buffer_ReadComValue(&message->body, &value) != 0)
    {
      VLOG_DBG(s_Tag, "Hardware: value update unreadable");
      return 0;
    }
    Peripheral* peripheral = Hardware_GetPeripheral(hardware, index);
    if (peripheral == nullptr)
      return 0;
    // Values are repeated by the sender even when nothing has changed, so setRemote is called only
    // for a different one. A peripheral that was found also shows that ops is not null, since
    // Hardware_GetPeripheral returns null without the table.
    if (ComValue_Compare(&value, ops->remoteValue(peripheral)) != 0 && ops->setRemote != nullptr)
      ops->setRemote(peripheral, &value);
    return 1;
  }
  if (message->method.type != ComValue_Type_STRING)
    return 0;
  if (_Hardware_IsMethod(message, "Heartbeat"))
  {
    // now has to come from the same clock as in Hardware_Work, which compares the two to tell
    // whether the peer is online.
    hardware->lastHeartbeat = now;
    return 1;
  }
  if (_Hardware_IsMethod(message, "Device"))
  {
    _Hardware_DeviceReceived(hardware, message);
    return 0;
  }
  if (_Hardware_IsMethod(message, "Firmware"))
  {
    _Hardware_FirmwareReceived(message);
    return 0;
  }
  if (_Hardware_IsMethod(message, "Peripheral"))
  {
    uint16_t index = 0;
    // Only the index is taken from the body; what follows it is left for the peripheral's own
    // messageReceived.
    if (Buffer_ReadUInt16(&message->body, &index) != 0)
      return 0;
    Peripheral* peripheral = Hardware_GetPeripheral(hardware, index);
    if (peripheral == nullptr || ops->messageReceived == nullptr)
      return 0;
    return ops->messageReceived(peripheral, message, now);
  }
  return 0;
}
