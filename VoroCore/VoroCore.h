// The controller's core: one global record and the functions that start and stop everything below
// the application modules (task worker, timer list, configuration, service registry), the body of
// the main loop, and the controller's identity and configuration "config.json" that the other
// modules read. Only the core writes "config.json"; others borrow it through VoroCore_ReadConfig.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/EventHooks.h"

#include <string>

struct CloudClientSession;
struct ComMessage;
struct wComSession;

// The build's software number; a second build of the same sources (the update's end-to-end test
// installs one) defines another.
#ifndef VORO_SOFTWARE_NUMBER
#define VORO_SOFTWARE_NUMBER 132334
#endif

enum
{
  VOROCORE_VERSION_MAJOR = 2,
  VOROCORE_VERSION_MINOR = 4,
  VOROCORE_VERSION_PATCH = 238,
  // The "software/version" that the software update compares with the configured one.
  VOROCORE_SOFTWARE_NUMBER = VORO_SOFTWARE_NUMBER,
  VOROCORE_FIRST_CHECK_DELAY_MS = 30000,
};

extern const char g_VoroCore_ConfigFile[];       // "config.json"
extern const char g_VoroCore_DefaultName[];      // "QVX22"
extern const char g_VoroCore_DefaultRights[];    // every id may list, read, write, configure, delete
extern const char g_VoroCore_DefaultTimezone[];  // POSIX rule of Central European time

typedef void (*VoroCore_ButtonHandler)(int32_t event);

struct VoroCore
{
  ComID identity;
  ComValue network; // type NONE until the configuration gives one
  CloudClientSession* coreSession; // "STRING(Core)" on the cloud network; null without a cloud client
  json_t* config;   // owned; others borrow it or take a reference through VoroCore_ReadConfig
  uint8_t reboot;   // the reboot deadline has passed: both main loops leave and re-execute
  uint8_t shutdown;
  uint8_t firstCheckDone;
  uint8_t timezoneSet;
  int32_t rebootReason;
  uint64_t firstCheckMS;     // monotonic
  uint64_t rebootDeadlineMS; // monotonic; 0 none
  uint64_t rebootLoggedMS;   // last countdown line
  uint8_t rebootLogged;      // a countdown line was written for this deadline
  uint8_t initialized;
  uint32_t publicAddress; // reported to the cloud; nothing sets it
  VoroCore_ButtonHandler button;
};

extern VoroCore g_VoroCore;

// Start and stop.
// hardwareAddress: the 6 bytes of the default-route interface, or null (the product identifier's
// last 6 bytes stand in). The program name is not used. 0.
int32_t VoroCore_Init(const uint8_t* hardwareAddress, const char* programName);
// One main-loop pass; the monotonic ms of the pass.
uint64_t VoroCore_Work(void);
// Stops the services first, then everything Init started; the reboot flag stays for the caller.
void VoroCore_Dispose(void);
// Deadline = monotonic now + delay, replacing an earlier one.
void VoroCore_Reboot(uint64_t delayMS, int32_t reason);
void VoroCore_Shutdown(void);
void VoroCore_CheckOTA(void);

// The device key: loads the identity's pair from "certs" and unlocks it with the wrap key, or makes,
// locks and stores a new pair (also when the stored one cannot be unlocked: its files are deleted),
// then registers the identity with the authentication client. 0; -1 wrap key or unlock failure;
// -3 to -10 the step of making the new pair that failed; -11 unexpected wrap-key result.
int32_t VoroCore_InitializeKey(void);

// The cloud: the client, its network from the configuration and the core session (in Init), the
// client's dispose (in Dispose).
void VoroCore_StartCloud(void);
void VoroCore_StopCloud(void);
// Fills the cloud client's central data and has the client recompute the digest its heartbeat carries.
void VoroCore_UpdateCloudClientData(void);
// The "mail" member of the central data: the configured list, with the owner added unless its first
// word is already one of the list's entries (compared without regard to case).
std::string VoroCore_CentralMail(const char* mail, const char* owner);
// A child of the core session on the given channel: 0 or wComSession_Spawn's error; -2 no core session.
int32_t VoroCore_SpawnSession(const ComValue* channel, const char* sessionUUID, wComSession** out);
void VoroCore_UnSpawnSession(wComSession* session);
// The core session's event hook and request handler.
int32_t VoroCore_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument);
int32_t VoroCore_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// Configuration.
// With a configuration held, hands out a new reference (when out is given). Without one, loads
// "config.json", repairing or recreating it (an unreadable file is kept as "config.json.bad" and
// the members that can still be read from it are carried over). 0.
int32_t VoroCore_ReadConfig(json_t** out);
// Writes config (a new reference is held), or without one the held configuration, or a new default
// one when none is held. The new configuration is held only once it is on disk. 0; -1 no
// configuration (or one that is not an object); -2 the file cannot be written (the old stays).
int32_t VoroCore_WriteConfig(json_t* config);
// Sets TZ and applies it: a POSIX rule as it is, or a zone name ("Europe/Stockholm") that names a
// zone file inside the zoneinfo folder, as that file's path. Anything else (an absolute path, "..",
// a ":" path, a name with no zone file) is refused with a warning: -1, nothing changed. 0 applied.
int32_t VoroCore_SetTimezone(const char* rule);
// The folder zone names are looked up in; "/usr/share/zoneinfo" unless a test sets another.
extern const char* g_VoroCore_ZoneinfoFolder;

// Button hook (no caller).
int32_t VoroCore_RegisterButton(VoroCore_ButtonHandler handler);
int32_t VoroCore_UnregisterButton(VoroCore_ButtonHandler handler);
// Removes everything under the working directory. 0.
int32_t VoroCore_FactoryReset(void);

// The JSON library's allocation hooks (WAllocator_Alloc and WAllocator_Free); init installs them.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* block);

// Stand-ins for the line hooks of the bit-banged I2C master.
void g_VC_PlaceHolder_Function_VOID(void);
char g_VC_PlaceHolder_Function_CHAR(void);
int32_t g_VC_PlaceHolder_Function_INT(void);
extern int32_t g_VC_PlaceHolder_Value_INT;
