// The controller application: what the foreground loop and the daemon's worker run. Its init finds
// the hardware address, starts the core and registers the controller itself as a service; that
// service's start brings up the point, device, automation and logic modules in their fixed order.
#pragma once

#include <cstdint>

struct Service;
struct SimpleHTTPClient;

extern Service* g_VoroController;

// The controller service's registry record.
extern const char g_VoroController_ServiceId[]; // "b3c99a29-8a48-4cd1-8236-475447509b44"

// 0; -1 when the controller service cannot be registered (the core keeps running alone). Ends the
// process with status 1 when no interface carries a default route.
int32_t VoroController_Init(void);
int32_t VoroController_Start(void* context);
int32_t VoroController_Work(void* context, uint64_t nowMS);
int32_t VoroController_Stop(void* context);
// One core pass for the daemon's worker: 2 (restart) once the core's reboot flag is set, else 0.
int32_t VoroController_DaemonWork(void* user);
void VoroController_Dispose(void);

// The software update's backend start: downloads the image at url to the download file, expecting
// the MD5 md5; its completion installs it as the program file and asks the core for a reboot 4 s
// later. 0 when the download runs; -1 when it cannot start (one is already under way, the URL is
// too long or the HTTP client refused it).
int32_t VoroController_OTAStart(const char* url, const uint8_t md5[16]);
// Download completion: DONE installs (a failed install, like a failed download, is logged, reported
// to OTA "status" and clears the update's running state, and nothing reboots).
void VoroController_OTAStartCallback(void* user, int32_t event, SimpleHTTPClient* request);

// Seams. The download file: "/tmp/software.bin" unless set (the environment's
// VORO_OTA_DOWNLOAD_PATH sets it at init); null puts the default back.
void VoroController_SetDownloadPath(const char* path);
const char* VoroController_DownloadPath(void);
// The program file an update replaces: the running program as /proc/self/exe names it at init,
// which is also the file main re-executes, unless set (tests point it at a copy); null resolves it
// again.
void VoroController_SetProgramPath(const char* path);
const char* VoroController_ProgramPath(void);
