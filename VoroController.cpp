#include "VoroController.h"

#include "Libs/Bash.h"
#include "Libs/DefaultRoute.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/Weather/WeatherService.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Replay/Replay.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "Libs/Services/Services.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/ota/OTA.h"
#include "Libs/uuid.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"
#ifdef VORO_TEST_MODEL
// The point model of the tests, in the test build of the program only.
#include "tests/Libs/VirtualDevice/TestModel.h"
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static const char s_Tag[] = "VoroController";

const char g_VoroController_ServiceId[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
static const char s_VoroController_Name[] = "VoroController";
static const char s_VoroController_Icon[] = "5881095";

Service* g_VoroController = nullptr;

// Software update.
static const char s_DefaultDownloadPath[] = "/tmp/software.bin";
static const uint64_t s_DownloadTimeoutMS = 30000;
static const uint64_t s_RebootDelayMS = 4000;
static const int32_t s_RebootReasonUpdate = 3;
static char s_DownloadPath[1024] = "/tmp/software.bin";
static char s_ProgramPath[PATH_MAX];
static uint8_t s_Downloading;
static uint8_t s_ExpectedMD5[16];

void VoroController_SetDownloadPath(const char* path)
{
  snprintf(s_DownloadPath, sizeof s_DownloadPath, "%s", path != nullptr ? path : s_DefaultDownloadPath);
}

const char* VoroController_DownloadPath(void)
{
  return s_DownloadPath;
}

void VoroController_SetProgramPath(const char* path)
{
  if (path != nullptr)
  {
    snprintf(s_ProgramPath, sizeof s_ProgramPath, "%s", path);
    return;
  }
  // The kernel's name for the running image: argv[0] names no file when the program was found
  // through PATH, and the working directory need not hold the program at all.
  ssize_t n = readlink("/proc/self/exe", s_ProgramPath, sizeof s_ProgramPath - 1);
  s_ProgramPath[n > 0 ? n : 0] = '\0';
}

const char* VoroController_ProgramPath(void)
{
  if (s_ProgramPath[0] == '\0')
    VoroController_SetProgramPath(nullptr);
  return s_ProgramPath;
}

int32_t VoroController_OTAStart(const char* url, const uint8_t md5[16])
{
  // A second download would write the same file as the first.
  if (s_Downloading)
  {
    VLOG_ERR(s_Tag, "VoroController_OTAStart: a download is already under way");
    return -1;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  if (url == nullptr || md5 == nullptr || strlen(url) >= sizeof config.url)
  {
    VLOG_ERR(s_Tag, "VoroController_OTAStart: no usable URL");
    return -1;
  }
  snprintf(config.url, sizeof config.url, "%s", url);
  config.callback = VoroController_OTAStartCallback;
  config.userData = nullptr;
  memcpy(config.expectedMD5, md5, sizeof config.expectedMD5);
  config.timeoutMS = s_DownloadTimeoutMS;
  snprintf(config.localPath, sizeof config.localPath, "%s", s_DownloadPath);
  int32_t rc = SimpleHTTPClient_DOWNLOAD(&config);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VoroController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i", rc);
    return -1;
  }
  s_Downloading = 1;
  memcpy(s_ExpectedMD5, md5, sizeof s_ExpectedMD5);
  return 0;
}

void VoroController_OTAStartCallback(void* user, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  s_Downloading = 0;
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE)
  {
    int32_t code = request != nullptr ? request->result : -1;
    VLOG_ERR(s_Tag, "OTA_CheckLatestCallback: HTTP error (%i: %s)", (int)code, SimpleHTTPClient_ErrorText(code));
    OTA_ReportFailure(code != 0 ? code : -1, "Download failed");
    return;
  }
  VLOG_DBG(s_Tag, ">>>>>>>>>>>>>>>>>>>VoroController_OTAStartCallback: Download completed<<<<<<<<<<<<<<<<<<<");
  if (g_OTA == nullptr || !g_OTA->running)
  {
    // "stop" came while the image was on its way: it pinned the running version, which stays.
    VLOG_INF(s_Tag, "VoroController_OTAStartCallback: the update was stopped; image not installed");
    File_Remove(s_DownloadPath);
    return;
  }
  const char* program = VoroController_ProgramPath();
  int32_t rc = OTA_InstallImage(s_DownloadPath, program, s_ExpectedMD5);
  File_Remove(s_DownloadPath);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VoroController_OTAStartCallback: installing %s failed: %i", program, rc);
    OTA_ReportFailure(rc, "Install failed");
    return;
  }
  VLOG_INF(s_Tag, "VoroController_OTAStartCallback: installed %s, rebooting", program);
  VoroCore_Reboot(s_RebootDelayMS, s_RebootReasonUpdate);
}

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

  int32_t rc = 0;
  VoroController_ProgramPath();
  // The board's firmware is updated by the bootloader client, from the same download server as the
  // controller's own software and under the same product type.
  static std::string s_FirmwareEndpoint, s_ProductType;
  s_FirmwareEndpoint = std::string("https://") + g_VoroCoreSettings.downloadHost;
  s_ProductType = VoroCoreSettings_ProductTypeText();
  g_Hardware_FirmwareEndpoint = s_FirmwareEndpoint.c_str();
  g_Hardware_ProductType = s_ProductType.c_str();
  g_Hardware_BootloaderOps = &VeritaneBootloaderClient_HardwareOps;
  // The I/O board's serial port ("/dev/ttyUSB4" unless the environment names another, such as the
  // stand-in board's pseudo-terminal).
  static std::string s_BoardPort;
  const char* boardPort = getenv("VORO_BOARD_PORT");
  if (boardPort != nullptr && boardPort[0] != '\0')
  {
    s_BoardPort = boardPort;
    g_HardwareService_SerialPath = s_BoardPort.c_str();
    VLOG_INF(s_Tag, "VORO_BOARD_PORT: %s", g_HardwareService_SerialPath);
  }
  // The Modbus daemon program and the folder of its sockets ("/usr/bin/ModbusDaemon" and "/tmp"
  // unless the environment names others, such as the stand-in daemon).
  static std::string s_ModbusDaemon, s_ModbusSockets;
  const char* modbusDaemon = getenv("VORO_MODBUS_DAEMON");
  if (modbusDaemon != nullptr && modbusDaemon[0] != '\0')
  {
    s_ModbusDaemon = modbusDaemon;
    g_ModbusService_DefaultDaemonPath = s_ModbusDaemon.c_str();
    VLOG_INF(s_Tag, "VORO_MODBUS_DAEMON: %s", g_ModbusService_DefaultDaemonPath);
  }
  const char* modbusSockets = getenv("VORO_MODBUS_SOCKETS");
  if (modbusSockets != nullptr && modbusSockets[0] != '\0')
  {
    s_ModbusSockets = modbusSockets;
    g_ModbusDaemon_SocketFolder = s_ModbusSockets.c_str();
    VLOG_INF(s_Tag, "VORO_MODBUS_SOCKETS: %s", g_ModbusDaemon_SocketFolder);
  }
  // The master key that app bundles must chain to: the key module names none, so no bundle installs
  // unless the environment names one (its public key file "certs/<uuid>.public" must be there).
  static uuid s_BundleMaster;
  const char* bundleMaster = getenv("VORO_BUNDLE_MASTER");
  if (bundleMaster != nullptr && uuid_Validate(bundleMaster) == 1 && uuid_Parse(&s_BundleMaster, bundleMaster) == 0)
  {
    g_Bundles_MasterUUID = [](uuid* out) -> int32_t {
      if (out == nullptr)
        return 1;
      *out = s_BundleMaster;
      return 0;
    };
    VLOG_INF(s_Tag, "VORO_BUNDLE_MASTER: %s", s_BundleMaster.text);
  }
  // The front panel's serial port ("/dev/ttyUSB3" unless the environment names another, such as the
  // stand-in companion chip's pseudo-terminal).
  static std::string s_PanelPort;
  const char* panelPort = getenv("VORO_PANEL_PORT");
  if (panelPort != nullptr && panelPort[0] != '\0')
  {
    s_PanelPort = panelPort;
    g_HardwareMaster_PanelSerialPath = s_PanelPort.c_str();
    VLOG_INF(s_Tag, "VORO_PANEL_PORT: %s", g_HardwareMaster_PanelSerialPath);
  }
  const char* downloadPath = getenv("VORO_OTA_DOWNLOAD_PATH");
  if (downloadPath != nullptr && downloadPath[0] != '\0')
  {
    VoroController_SetDownloadPath(downloadPath);
    VLOG_INF(s_Tag, "VORO_OTA_DOWNLOAD_PATH: %s", s_DownloadPath);
  }

  VoroCore_Init(mac, nullptr);
  rc = Bash_Init();
  if (rc < 0)
    VLOG_ERR(s_Tag, "Bash_Init: %i", rc);
  rc = VLog_Sink_WCom_Start();
  if (rc < 0)
    VLOG_ERR(s_Tag, "VLog_Sink_WCom_Start: %i", rc);

  VLOG_DBG(s_Tag, "VoroController_Init");

  rc = Services_Register(g_VoroController_ServiceId, s_VoroController_Name, s_VoroController_Icon, 1,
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
  if (g_OTA != nullptr)
    g_OTA->backend.Start = VoroController_OTAStart;
  return 0;
}

// Each module's start runs whatever the log level: a call inside the logging macro's arguments
// would run only when the DBG line is logged.
static void _VoroController_Started(const char* what, int32_t rc)
{
  VLOG_DBG(s_Tag, "%s: %i", what, rc);
}

int32_t VoroController_Start(void* context)
{
  // The application modules start in this order, each result logged at DBG and the next module
  // started whatever it returned: time-series registry, alarms, replay, point manager, hardware
  // service, logic service, front-panel service, bundles, spot price, weather, metrics, reports,
  // notifications, Modbus, Shelly. Those not listed here come with their modules.
  _VoroController_Started("TimeSeriesRegistry_Initialize", TimeSeriesRegistry_Initialize());
  _VoroController_Started("Alarms_Initialize", Alarms_Initialize());
  _VoroController_Started("Replay_Initialize", Replay_Initialize());
  _VoroController_Started("VirtualManager_InitializeGlobal", VirtualManager_Initialize());
  _VoroController_Started("HardwareService_Initialize", HardwareService_Initialize());
  _VoroController_Started("LogicsService_Initialize", LogicsService_Initialize());
  _VoroController_Started("OledService_Initialize", OledService_Initialize());
  _VoroController_Started("Bundles_Initialize", Bundles_Initialize());
  _VoroController_Started("SpotpriceService_Initialize", SpotpriceService_Initialize());
  _VoroController_Started("WeatherService_Initialize", WeatherService_Initialize());
  _VoroController_Started("MetricsService_Initialize", MetricsService_Initialize());
  _VoroController_Started("ReportService_Initialize", ReportService_Initialize());
  _VoroController_Started("NotificationService_Initialize", NotificationService_Initialize());
  _VoroController_Started("ModbusService_Initialize", ModbusService_Initialize());
  _VoroController_Started("ShellyService_Initialize", ShellyService_Initialize());
  // The schedule manager: the logic engine's first schedule block would make it; until that engine
  // runs, the controller does, so the schedules' session answers and their outputs run.
  _VoroController_Started("wSchedulesV2_InitializeGlobal", wSchedulesV2_InitializeGlobal());
#ifdef VORO_TEST_MODEL
  const bool testModel = TestModel_Register() != nullptr;
  VLOG_INF(s_Tag, "TestModel_Register: %s", testModel ? "TEST" : "failed");
#endif
  return 0;
}

int32_t VoroController_Work(void* context, uint64_t nowMS)
{
  // Never idle, so the controller's service task runs on every cycle of the task worker.
  return 0;
}

int32_t VoroController_Stop(void* context)
{
  // The application modules are disposed in the reverse order of their dependencies:
  // notifications, reports, metrics, weather, spot price, front panel, logic, Shelly, point
  // manager, alarms, time-series registry. Replay goes too (its sessions and the series it holds
  // open would outlive the registry), after the manager and before the registry.
  // The services that own devices stop before the point manager goes: their points belong to
  // devices the manager would otherwise free first.
  // Notifications, reports and metrics go while the point manager and the time-series registry still hold their
  // points and series (stopping flushes the output series).
  NotificationService_Dispose();
  ReportService_Dispose();
  MetricsService_Dispose();
  // The weather and spot-price services cancel a request still in flight before they go.
  WeatherService_Dispose();
  SpotpriceService_Dispose();
  OledService_Dispose();
  // The logic applications write their blocks' storage as they go, while the points they drive live.
  LogicsService_Dispose();
  // Schedules save what they still owe before they go.
  wSchedulesV2_DisposeGlobal();
  // Shelly's stop runs through the registry while it lives, and its devices' requests in flight are
  // cancelled before the point manager frees their points.
  ShellyService_Dispose();
  HardwareService_Dispose();
#ifdef VORO_TEST_MODEL
  TestModel_Unregister();
#endif
  VirtualManager_Dispose();
  Replay_Dispose();
  // Alarms write every changed definition before they are freed.
  Alarms_Dispose();
  TimeSeriesRegistry_Dispose();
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
  Bash_Dispose();
  VLog_Sink_WCom_Dispose();
  VoroCore_Dispose();
  g_VoroController = nullptr;
  VLog_FlushAll();
}
