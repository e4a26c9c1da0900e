// The controller application: what the foreground loop and the daemon's worker run. Its init finds
// the hardware address, starts the core and registers the controller itself as a service; that
// service's start brings up the point, device, automation and logic modules in their fixed order.
#pragma once

#include <cstdint>

struct Service;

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
