// Hardware: the controller's end of the wCom link to the I/O board. It keeps the board's device
// settings in step with the controller's copy (the "Device" exchange, decided by save time, stored in
// the board file system as "device"), keeps one peripheral per I/O point of the board, sends
// heartbeats and tracks whether the board is online, sends peripheral values in turn and takes in the
// board's value updates. The hardware service creates it (g_Hardware) on the board's serial link and
// the hardware master drives it from its prio task. The peripherals and the board's firmware client
// are reached through the operation tables below, which their modules fill.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdint>

struct HWFS;
struct wComDevice;
struct wComSession;
struct Peripheral;
struct VirtualDevice;
struct VirtualModel;

constexpr uint32_t Hardware_Role_Master = 1;
constexpr uint8_t Hardware_SettingsVersion = 4;
constexpr uint32_t Hardware_SettingsSize = 32;
constexpr uint32_t Hardware_ReleaseMax = 16;
constexpr uint32_t Hardware_FwTargetUnset = 0xFFFFFFFFu;
constexpr uint64_t Hardware_HeartbeatMS = 1000;
constexpr uint64_t Hardware_OnlineSilenceMS = 3000;
constexpr uint64_t Hardware_DeviceSyncDelayMS = 1000;
constexpr uint64_t Hardware_DeviceTimeoutMS = 5000;
constexpr uint64_t Hardware_DeviceRetryMS = 6000;
constexpr uint64_t Hardware_ValueRepeatMS = 10000;
constexpr uint32_t Hardware_ModelNameMax = 32;
// Each peripheral keeps a file "/PIO/<index>.pio" in the board file system, whose table has 126
// entries (the root, "/PIO" and "device" among them): a board asking for more could never be served,
// and an unchecked count would make the controller allocate whatever the board claims.
constexpr uint16_t Hardware_PeripheralMax = 120;
// The firmware client's states 7 to 15 (erase to restart) stop the link's own traffic.
constexpr int32_t Hardware_BootloaderBusyFirst = 7;
constexpr int32_t Hardware_BootloaderBusyLast = 15;

// Device settings: the same 32 bytes in the file "device" and in "Device" messages.
struct HardwareSettings
{
  uint64_t saveTime; // wall-clock ms of the last change; 0 never set
  uint16_t peripheralCount;
  uint32_t fwTarget; // Hardware_FwTargetUnset: not set
  char fwRelease[Hardware_ReleaseMax + 1];
};

// What the board reports of itself; filled by the firmware client.
struct VeritaneBootloader_HWInfo
{
  uint8_t mode; // 2: the board runs its firmware; anything else: its bootloader
  uint8_t modelID;
  char modelName[Hardware_ModelNameMax + 1];
  uint8_t hwVersion;
  uint8_t hwBeta;
  uint32_t fwVersion;
  uint32_t fwTarget;
  uint32_t fwLatest;
  char fwRelease[Hardware_ReleaseMax + 1];
};

struct Hardware;

// What the link needs of a peripheral. The peripheral module's table (Peripheral_HardwareOps) is the
// default; with none set the link keeps no peripherals (reconciling fails with -1).
struct Hardware_PeripheralOps
{
  // Allocates a peripheral with that index, loads or creates its file and registers it with the
  // link (Hardware_RegisterPeripheral): 0 or 1, negative on failure.
  int32_t (*initializePtr)(Hardware* hardware, uint16_t index, Peripheral** out);
  void (*disposePtr)(Peripheral** peripheral);
  // One work step: 1 while its "Peripheral" exchange runs (or was just started), else 0 or 2.
  int32_t (*work)(Peripheral* peripheral, Hardware* hardware, uint64_t now, uint8_t mayStart);
  int32_t (*messageReceived)(Peripheral* peripheral, ComMessage* message, uint64_t now);
  int32_t (*setRemote)(Peripheral* peripheral, const ComValue* value);
  uint16_t (*index)(const Peripheral* peripheral);
  const char* (*name)(const Peripheral* peripheral);
  uint8_t (*type)(const Peripheral* peripheral);
  uint8_t (*id)(const Peripheral* peripheral);
  uint8_t (*direction)(const Peripheral* peripheral);
  const ComValue* (*localValue)(const Peripheral* peripheral);
  const ComValue* (*remoteValue)(const Peripheral* peripheral);
  // The next value-send time (monotonic ms; 0 = at the next chance), read and written by the link.
  uint64_t* (*valueSendTime)(Peripheral* peripheral);
};
extern const Hardware_PeripheralOps* g_Hardware_PeripheralOps;

// The firmware client as the device model reports it.
struct Hardware_BootloaderStatus
{
  int32_t state;
  float progress; // percent of the image's records sent
  uint32_t target;
  int32_t error;
};

// What the link needs of the board's firmware client. Unset: the link runs without one.
struct Hardware_BootloaderOps
{
  int32_t (*initialize)(const char* name, const char* baseURL, wComSession* session,
                        VeritaneBootloader_HWInfo* info, void** out);
  void (*dispose)(void* client);
  void (*work)(void* client, uint64_t now);
  int32_t (*nextMessage)(void* client, ComMessage* message, uint64_t now);
  int32_t (*messageReceived)(void* client, ComMessage* message, uint64_t now);
  int32_t (*state)(const void* client);
  void (*status)(const void* client, Hardware_BootloaderStatus* out);
  int32_t (*startUpdate)(void* client, uint32_t target);
};
extern const Hardware_BootloaderOps* g_Hardware_BootloaderOps;

// The download endpoint and the product-type identifier of the firmware URL
// ("<endpoint>/devices/<product>/hw1/firmware").
extern const char* g_Hardware_FirmwareEndpoint;
extern const char* g_Hardware_ProductType;

struct Hardware
{
  uint32_t role;
  HWFS* fs;
  HardwareSettings settings;
  int32_t deviceSyncState; // 0 not started, 1 running
  uint8_t synced;
  uint64_t nextDeviceSync;
  uint64_t nextHeartbeat;
  uint64_t lastHeartbeat; // 0: none yet
  uint8_t online;
  wComLink* link; // the caller's
  wComNetwork network;
  wComTransport transport;
  wComDevice* device; // owned by the transport
  wComSession* session;
  Peripheral* inFlight;
  LinkedList peripherals; // of Peripheral, owned
  LinkedListNode* valueCursor;
  VeritaneBootloader_HWInfo info;
  void* bootloader;
  VirtualModel* model;       // master role, once the device model registers it
  VirtualDevice* ioDevice;   // master role, once the device model creates it
  // What every peripheral sees of this link; the peripheral operations bring it up to date (the
  // IO device above among it) before each use.
  Peripheral_Hardware peripheralLink;
  uint8_t allocated;
};

extern Hardware* g_Hardware;

/* Construction. */
// 0; -1 no settings could be read and saving the defaults failed (or no record, link or file system).
int32_t Hardware_Initialize(Hardware* hardware, uint32_t role, wComLink* link, HWFS* fs);
// 0; -1 no memory; -2 initialisation failed.
int32_t Hardware_InitializePtr(uint32_t role, wComLink* link, HWFS* fs, Hardware** out);
// 1 when g_Hardware exists; else 0 or -1.
int32_t Hardware_InitializeGlobal(uint32_t role, wComLink* link, HWFS* fs);
void Hardware_Dispose(Hardware* hardware);
void Hardware_DisposePtr(Hardware** hardware);
void Hardware_DisposeGlobal(void);

/* Working. */
void Hardware_Work(Hardware* hardware, uint64_t now);
// 1 when the message was filled with a value update (or the firmware client's message), else 0.
int32_t Hardware_NextMessage(Hardware* hardware, ComMessage* message, uint64_t now);
// 1 a heartbeat or value update taken; else 0 or the firmware client's result.
int32_t Hardware_MessageReceived(Hardware* hardware, ComMessage* message, uint64_t now);

/* Settings. */
// 0; -2 the file cannot be opened; -3 writing fails.
int32_t Hardware_Save(Hardware* hardware, const char* caller, uint8_t stamp);
// 0; -1 cannot open; -2 shorter than 32 bytes or unreadable; -3 does not parse.
int32_t Hardware_Load(Hardware* hardware);
// Appends the 32-byte record: 0; -1 it does not fit.
int32_t Hardware_WriteSettings(const HardwareSettings* settings, Buffer* buffer);
// 0; -1 version byte missing; -2 version not 4; -3 a field missing; -4 a peripheral count above
// Hardware_PeripheralMax. out is written only on success.
int32_t Hardware_ReadSettings(Buffer* buffer, HardwareSettings* out);
// The settings changed: the "Device" exchange starts again.
void Hardware_MarkUnsynced(Hardware* hardware);

/* Peripherals. */
// 0, -1 or -2 (see the log lines).
int32_t Hardware_ConfigurePeripherals(Hardware* hardware);
// Refreshes the IO device's description; nothing until the device model is wired in.
void Hardware_RefreshVirtualData(Hardware* hardware);
// 1 when one with the same index is listed; else 0 appended, -1 no memory.
int32_t Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral);
// 0 when it was listed, else 1.
int32_t Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral);
Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t index);
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t id, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name);
