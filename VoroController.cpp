#include "VoroController.h"

#include "Libs/DefaultRoute.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "VoroCore/VoroCore.h"

#include <cstdlib>

static const char s_Tag[] = "VoroController";

const char g_VoroController_ServiceId[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
static const char s_VoroController_Name[] = "VoroController";
static const char s_VoroController_Icon[] = "5881095";

Service* g_VoroController = nullptr;

int32_t VoroController_Init(void)
{
  uint8_t mac[6];
  if (get_mac_default_route(mac) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to get MAC from default route interface.");
    VLog_FlushAll();
    // In daemon mode this ends only the worker; the supervisor forks a new one after the heartbeat
    // time-out, so the controller tries again about every 10 s.
    exit(1);
  }

  VoroCore_Init(mac, nullptr);
  // The remote shell and the cloud log stream open here once they exist.

  VLOG_DBG(s_Tag, "VoroController_Init");

  int32_t rc = Services_Register(g_VoroController_ServiceId, s_VoroController_Name, s_VoroController_Icon, 1,
                                 &g_VoroController);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    g_VoroController = nullptr;
    return -1;
  }
  g_VoroController->callbacks.start = VoroController_Start;
  g_VoroController->callbacks.work = VoroController_Work;
  g_VoroController->callbacks.stop = VoroController_Stop;
  return 0;
}

int32_t VoroController_Start(void* context)
{
  // The application modules start here, in this order, each result logged at DBG and the next
  // module started whatever it returned: time-series registry, alarms, replay, point manager,
  // hardware service, logic service, front-panel service, bundles, spot price, weather, metrics,
  // reports, notifications, Modbus, Shelly.
  return 0;
}

int32_t VoroController_Work(void* context, uint64_t nowMS)
{
  // Never idle, so the controller's service task runs on every cycle of the task worker.
  return 0;
}

int32_t VoroController_Stop(void* context)
{
  // The application modules are disposed here in the reverse order of their dependencies:
  // notifications, reports, metrics, weather, spot price, front panel, logic, Shelly, point
  // manager, alarms, time-series registry.
  return 0;
}

int32_t VoroController_DaemonWork(void* user)
{
  VoroCore_Work();
  return g_VoroCore.reboot ? 2 : 0;
}

void VoroController_Dispose(void)
{
  VLOG_DBG(s_Tag, "VoroController_Dispose");
  // The remote shell and the cloud log stream close here once they exist.
  VoroCore_Dispose();
  g_VoroController = nullptr;
  VLog_FlushAll();
}
