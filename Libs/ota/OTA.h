// OTA: keeps the controller on the software version its configuration pins ("software/version"),
// and lets the cloud start, stop and watch an update through the session "STRING(OTA)". It is the
// front end: the controller application fills in the backend that downloads and installs an image
// (VoroController_OTAStart). While the pinned version differs from the running one, the task "OTA"
// lists the channel's images on the download server every minute and starts the pinned (or, with
// version 0, the newest) one. The core creates the module at the end of its start-up.
#pragma once

#include <cstdint>

#include <jansson.h>

struct ComMessage;
struct SimpleHTTPClient;
struct StateMachineTask;
struct wComSession;

inline constexpr uint64_t OTA_CHECK_INTERVAL_MS = 60000;
inline constexpr uint64_t OTA_LIST_TIMEOUT_MS = 15000;
// A channel's listing names a few dozen images.
inline constexpr uint32_t OTA_LIST_MAX_BYTES = 262144;
inline constexpr int32_t OTA_HARDWARE_REVISION = 1;

extern const char g_OTA_SessionChannel[]; // "STRING(OTA)"
extern const char g_OTA_SessionType[];    // "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a"
extern const char g_OTA_DefaultChannel[]; // "stable"

// The backend's operations; any may be empty.
struct OTABackend
{
  // Begins the download and install of the image at url, whose MD5 must be md5: 0 when it has begun.
  int32_t (*Start)(const char* url, const uint8_t md5[16]);
  int32_t (*Pause)(void);  // 0 ok
  int32_t (*Resume)(void); // 0 ok
  int32_t (*Stop)(void);   // 0 ok
  // The current state, and the progress in *progress.
  int32_t (*Status)(int32_t* progress);
  // Called on every run of the task with the monotonic ms.
  void (*Work)(uint64_t nowMS);
};

// Values that tie the module to the maker's download server. The core fills them from its own
// settings before OTA_Initialize; tests point them at a loopback server.
struct OTA_Settings
{
  // Host (with ":port" when not 443) of the download server; images and listings go over HTTPS.
  char downloadHost[256];
  // The product-type identifier as text: it names the device's folder on the server.
  char productType[37];
};
extern OTA_Settings g_OTA_Settings;
// Puts the settings back to the build's defaults ("download.invalid", the nil UUID).
void OTA_Settings_Reset(void);

// Who may choose what the controller installs: a "start" request is served only when this gives 1
// for it (the sender verified by signature and granted by an entry of its own in the rights, never
// by the wildcard). The core sets it; without it every "start" request is refused.
typedef int32_t (*OTA_SenderCheck)(const ComMessage* message);
extern OTA_SenderCheck g_OTA_SenderAllowed;

struct OTA
{
  OTABackend backend;
  int32_t targetVersion; // the version last started
  wComSession* session;
  StateMachineTask* task;
  uint64_t nextCheckMS; // monotonic; 0 at start, so the first check comes at once
  uint8_t running;      // set by a successful start, cleared by a stop or a failed update
  // How the last update ended when it failed (0 none), for "status"; a new start clears it.
  int32_t failure;
  char failureText[96];
};

extern OTA* g_OTA;

// 0 created; 1 it exists already; -1 no memory (or no task). Opens the session through the core
// when the core has a cloud session, and creates the task "OTA".
int32_t OTA_Initialize(void);
// 0 started; -1 no module; -2 the running update cannot be stopped; -3 no backend start; -4 the
// backend's start failed; -5 the hash is all zeros (an image is never installed unchecked); -6 the
// image URL cannot be built (channel not a plain name, or too long).
int32_t OTA_Start(int32_t version, const uint8_t md5[16]);
// 0; 1 nothing is running; -1 no module; -2 the backend's stop failed.
int32_t OTA_Stop(void);
// 0; -1 no module or no backend pause; -2 the backend's pause failed.
int32_t OTA_Pause(void);
int32_t OTA_Resume(void);
// The backend's state (progress in *progress); -1 when there is none.
int32_t OTA_Status(int32_t* progress);
// The backend reports a failed update: logged by the backend, kept for "status", and the running
// flag cleared so the task's checks (and with them a new attempt) resume.
void OTA_ReportFailure(int32_t code, const char* text);
void OTA_Dispose(void);

void OTA_TaskFunc(StateMachineTask* task, uint64_t nowMS);
void OTA_CheckLatestCallback(void* user, int32_t status, SimpleHTTPClient* client);
int32_t OTA_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// Helpers.
// 1 and the 16 bytes when text is exactly 32 hex digits and not all zeros, else 0.
int32_t OTA_ParseHash(const char* text, uint8_t md5[16]);
// Installs the image as the program file: copies it to "<program>.new" beside the program (created
// afresh, never through a link, with the old program's permission bits), checks the copied bytes'
// MD5 against md5, syncs it and renames it over the program, so a power cut leaves either the old or
// the new program. 0; -1 bad arguments or an all-zero hash; -2 the image cannot be opened; -3 the
// new file cannot be created; -4 a read failed; -5 a write failed; -6 the sync or close failed;
// -7 the MD5 differs; -8 the rename failed. On failure the program is untouched and ".new" removed.
int32_t OTA_InstallImage(const char* image, const char* program, const uint8_t md5[16]);
