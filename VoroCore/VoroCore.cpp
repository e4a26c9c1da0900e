#include "VoroCore/VoroCore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <arpa/inet.h>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/ota/OTA.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Scheduler.h"
#include "Libs/Voro_DNSClient.h"
#include "Libs/ntp.h"
#include "Libs/Rights.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "VoroCore/VoroCoreSalvage.h"
#include "VoroCore/VoroCoreSession.h"
#include "VoroCore/VoroCoreSettings.h"

static const char s_Tag[] = "VoroCore";

const char g_VoroCore_ConfigFile[] = "config.json";
const char g_VoroCore_DefaultName[] = "QVX22";
const char g_VoroCore_DefaultRights[] = "00000000-0000-0000-0000-000000000000#LRWCD;";
const char g_VoroCore_DefaultTimezone[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

static const char s_ConfigAside[] = "config.json.bad";
static const char s_SoftwareChannel[] = "stable";
static const uint64_t s_RebootLogIntervalMS = 1000;

VoroCore g_VoroCore;

int32_t g_VC_PlaceHolder_Value_INT = 0;

void* Jansson_config_malloc(size_t size)
{
  return WAllocator_Alloc(size);
}

void Jansson_config_free(void* block)
{
  WAllocator_Free(block);
}

void g_VC_PlaceHolder_Function_VOID(void)
{
}

char g_VC_PlaceHolder_Function_CHAR(void)
{
  return 0;
}

int32_t g_VC_PlaceHolder_Function_INT(void)
{
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Texts

static std::string _VoroCore_Text(const json_t* document, size_t flags)
{
  std::string out;
  char* text = jansson_dumps(document, flags);
  if (text != nullptr)
  {
    out.assign(text);
    WAllocator_Free(text);
  }
  return out;
}

static std::string _VoroCore_IdentityText(void)
{
  return ComID_ToString(&g_VoroCore.identity);
}

static json_t* _VoroCore_Software(void)
{
  return json_pack("{s:I, s:s}", "version", (json_int_t)VOROCORE_SOFTWARE_NUMBER, "channel", s_SoftwareChannel);
}

// ---------------------------------------------------------------------------------------------
// The file

static json_t* _VoroCore_NewConfig(void)
{
  if (g_VoroCore.network.type != ComValue_Type_UUID)
  {
    uuid random;
    uuid_Generate(&random);
    std::string text = std::string("UUID(") + random.text + ")";
    ComValue_Parse(text.c_str(), &g_VoroCore.network);
  }
  std::string network = ComValue_ToString(&g_VoroCore.network);
  std::string id = _VoroCore_IdentityText();
  json_t* config = json_object();
  if (config == nullptr)
    return nullptr;
  json_object_set_new(config, "version", json_integer(1));
  json_object_set_new(config, "id", json_string(id.c_str()));
  json_object_set_new(config, "network", json_string(network.c_str()));
  json_object_set_new(config, "name", json_string(g_VoroCore_DefaultName));
  json_object_set_new(config, "location", json_null());
  json_object_set_new(config, "area", json_integer(4));
  json_object_set_new(config, "rights", json_string(g_VoroCore_DefaultRights));
  return config;
}

// Whole file, indent 1, through a synced temporary file renamed over the old one; the same text
// is not written again.
static int32_t _VoroCore_WriteFile(json_t* config)
{
  std::string text = _VoroCore_Text(config, JSON_INDENT(1));
  if (text.empty())
    return -1;
  char* old = File_LoadString(g_VoroCore_ConfigFile);
  bool same = old != nullptr && text == old;
  WAllocator_Free(old);
  if (same)
    return 0;
  return File_WriteAllAtomic(g_VoroCore_ConfigFile, text.data(), (uint32_t)text.size());
}

// The configuration on disk, or a new one (marked for writing) when there is none that reads.
static json_t* _VoroCore_LoadFile(uint8_t* write)
{
  json_error_t error;
  uint32_t refused = WAllocator_RefusedCount();
  json_t* config = jansson_loadFile(g_VoroCore_ConfigFile, 0, &error);
  if (json_is_object(config))
    return config;
  // A file that failed to load for want of memory is no unreadable file: nothing is set aside or
  // repaired, the next read tries it again.
  if (WAllocator_RefusedCount() != refused)
  {
    VLOG_ERR(s_Tag, "%s cannot be read now: no memory", g_VoroCore_ConfigFile);
    json_decref(config);
    return nullptr;
  }

  *write = 1;
  if (config == nullptr && !File_Exist(g_VoroCore_ConfigFile))
    return _VoroCore_NewConfig();

  const char* reason = config != nullptr ? "not a JSON object" : error.text;
  std::string text;
  char* raw = File_LoadString(g_VoroCore_ConfigFile);
  if (raw != nullptr)
  {
    text = raw;
    WAllocator_Free(raw);
  }
  json_t* salvaged = config == nullptr ? VoroCoreSalvage_Members(text.data(), text.size()) : json_object();
  json_decref(config);
  size_t carried = json_object_size(salvaged);
  // The unreadable file stays beside the new one: nothing it held is lost to a repair.
  if (rename(g_VoroCore_ConfigFile, s_ConfigAside) != 0)
    VLOG_ERR(s_Tag, "Failed to keep %s as %s: %s", g_VoroCore_ConfigFile, s_ConfigAside, strerror(errno));
  VLOG_WRN(s_Tag, "%s cannot be read (%s): kept as %s, %u member(s) carried over", g_VoroCore_ConfigFile, reason,
           s_ConfigAside, (unsigned)carried);

  json_t* fresh = _VoroCore_NewConfig();
  if (fresh != nullptr && salvaged != nullptr)
  {
    const char* key;
    json_t* value;
    json_object_foreach(salvaged, key, value)
    {
      json_object_set(fresh, key, value);
    }
    // The random network id of the new configuration gave way to the carried one: the id in force
    // must come from that member alone, or a carried value that does not parse would leave a
    // random id running that no file holds.
    if (json_object_get(salvaged, "network") != nullptr)
      ComValue_Clear(&g_VoroCore.network);
  }
  json_decref(salvaged);
  return fresh;
}

int32_t VoroCore_ReadConfig(json_t** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (g_VoroCore.config != nullptr)
  {
    if (out != nullptr)
      *out = json_incref(g_VoroCore.config);
    return 0;
  }

  uint8_t write = 0;
  json_t* config = _VoroCore_LoadFile(&write);
  if (config == nullptr)
    return 0;

  int32_t status = 0;
  g_VoroCore.identity.index = (uint16_t)JSON_getInt(config, "index", 0, &status);

  std::string id = _VoroCore_IdentityText();
  if (id != JSON_getString(config, "id", "", &status))
  {
    VLOG_WRN(s_Tag, "Warning! Device ID in config.json does not match the current device ID!");
    json_object_set_new(config, "id", json_string(id.c_str()));
    write = 1;
  }

  const char* networkText = JSON_getString(config, "network", "", &status);
  VLOG_DBG(s_Tag, "Network: \"%s\"", networkText);
  ComValue network;
  int32_t rc = ComValue_Parse(networkText, &network);
  if (rc <= 0)
  {
    VLOG_WRN(s_Tag, "Warning! Not a valid network id! (%i)", rc);
    write = 1;
  }
  else
    g_VoroCore.network = network;

  const char* rights = JSON_getString(config, "rights", "", &status);
  if (rights[0] == '\0')
  {
    json_object_set_new(config, "rights", json_string(g_VoroCore_DefaultRights));
    write = 1;
  }

  if (json_object_get(config, "firmware") != nullptr)
  {
    json_object_set_new(config, "software", _VoroCore_Software());
    json_object_del(config, "firmware");
    write = 1;
  }
  else if (!json_is_object(json_object_get(config, "software")))
  {
    json_object_set_new(config, "software", _VoroCore_Software());
    write = 1;
  }

  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    VLOG_DBG(s_Tag, "%s", _VoroCore_Text(config, JSON_INDENT(1)).c_str());

  // Held before it is written: a file that cannot be written leaves the repaired configuration in
  // force for this run and the file as it was.
  g_VoroCore.config = config;
  if (write)
    VoroCore_WriteConfig(nullptr);
  if (out != nullptr)
    *out = json_incref(g_VoroCore.config);
  return 0;
}

int32_t VoroCore_WriteConfig(json_t* config)
{
  json_t* next = nullptr;
  if (config != nullptr)
    next = json_incref(config);
  else if (g_VoroCore.config != nullptr)
    next = json_incref(g_VoroCore.config);
  else
    next = _VoroCore_NewConfig();
  if (!json_is_object(next))
  {
    json_decref(next);
    return -1;
  }

  VLOG_DBG(s_Tag, "Writing config to file...");
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    VLOG_DBG(s_Tag, "Data: %s", _VoroCore_Text(next, JSON_COMPACT).c_str());
  int32_t rc = _VoroCore_WriteFile(next);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "jansson_dump_file: %i", rc);
    json_decref(next);
    return -2;
  }
  if (g_VoroCore.config != next)
  {
    json_decref(g_VoroCore.config);
    g_VoroCore.config = next;
  }
  else
    json_decref(next);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Time zone

const char* g_VoroCore_ZoneinfoFolder = "/usr/share/zoneinfo";

// A POSIX rule names its zone and gives its offset inline ("CET-1CEST...", "<+03>-3", "UTC0"). A
// text without that offset, one that begins with ":" or has a "/" before its first "," is read by
// the C library as the name or path of a zone file, so it is taken as a zone name instead.
static int32_t _VoroCore_IsZoneRule(const char* rule)
{
  if (rule == nullptr || rule[0] == ':')
    return 0;
  const char* comma = strchr(rule, ',');
  const char* slash = strchr(rule, '/');
  if (slash != nullptr && (comma == nullptr || slash < comma))
    return 0;
  const char* c = rule;
  if (*c == '<')
  {
    const char* close = strchr(c, '>');
    if (close == nullptr)
      return 0;
    c = close + 1;
  }
  else
  {
    while (isalpha((unsigned char)*c))
      c++;
    if (c - rule < 3)
      return 0;
  }
  if (*c == '+' || *c == '-')
    c++;
  return isdigit((unsigned char)*c) ? 1 : 0;
}

// A zone name from the configuration may only pick a zone file of the system's zoneinfo folder:
// plain name characters, relative, no "..", resolving (links included) to a regular file inside
// the folder that starts like a zone file. Gives the absolute path to put in TZ.
static int32_t _VoroCore_ResolveZoneName(const char* name, std::string& path)
{
  if (name == nullptr || name[0] == '\0' || name[0] == '/' || strstr(name, "..") != nullptr)
    return -1;
  for (const char* c = name; *c != '\0'; c++)
  {
    if (!isalnum((unsigned char)*c) && strchr("/_+-", *c) == nullptr)
      return -1;
  }
  char folder[PATH_MAX];
  char file[PATH_MAX];
  if (realpath(g_VoroCore_ZoneinfoFolder, folder) == nullptr)
    return -1;
  std::string wanted = std::string(folder) + "/" + name;
  if (realpath(wanted.c_str(), file) == nullptr)
    return -1;
  size_t folderLength = strlen(folder);
  if (strncmp(file, folder, folderLength) != 0 || file[folderLength] != '/')
    return -1;
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  char magic[4] = {};
  FILE* in = fopen(file, "rb");
  if (in == nullptr)
    return -1;
  size_t got = fread(magic, 1, sizeof magic, in);
  fclose(in);
  if (got != sizeof magic || memcmp(magic, "TZif", 4) != 0)
    return -1;
  path = std::string(":") + file;
  return 0;
}

int32_t VoroCore_SetTimezone(const char* rule)
{
  std::string value;
  if (_VoroCore_IsZoneRule(rule))
    value = rule;
  else if (_VoroCore_ResolveZoneName(rule, value) != 0)
  {
    VLOG_WRN(s_Tag, "Timezone \"%s\" is neither a POSIX zone rule nor a zone of %s; zone left as it was",
             rule != nullptr ? rule : "", g_VoroCore_ZoneinfoFolder);
    return -1;
  }
  VLOG_DBG(s_Tag, "Setting timezone to %s", value.c_str());
  setenv("TZ", value.c_str(), 1);
  tzset();
  return 0;
}

static void _VoroCore_ApplyConfiguredTimezone(void)
{
  const char* rule = JSON_getString(g_VoroCore.config, "timezone/TZ", g_VoroCore_DefaultTimezone, nullptr);
  if (VoroCore_SetTimezone(rule) != 0)
    VoroCore_SetTimezone(g_VoroCore_DefaultTimezone);
  g_VoroCore.timezoneSet = 1;
  DateTimeMS_SetTimezoneApplied(1);
}

// ---------------------------------------------------------------------------------------------
// Start, pass, stop

static void _VoroCore_StartNameAndTimeClients(void)
{
  g_TLSClient_CABundlePath = g_VoroCoreSettings.caBundle;
  struct in_addr resolver = {};
  if (inet_pton(AF_INET, g_VoroCoreSettings.dnsResolver, &resolver) != 1)
    VLOG_ERR(s_Tag, "DNS resolver \"%s\" is not an IPv4 address", g_VoroCoreSettings.dnsResolver);
  else
  {
    int32_t rc = Voro_DNSClient_Initialize(ntohl(resolver.s_addr), g_VoroCoreSettings.dnsPort);
    if (rc < 0)
      VLOG_ERR(s_Tag, "Voro_DNSClient_Initialize: %i", rc);
    else
      Voro_DNSClient_InstallResolver();
  }
  int32_t rc = NTPClient_InitializeGlobal();
  if (rc < 0)
    VLOG_ERR(s_Tag, "NTPClient_InitializeGlobal: %i", rc);
}

// Choosing the image the controller installs is as much as running code on it: the sender needs, as
// for the remote shell, every right granted by an entry of its own.
static int32_t _VoroCore_MayChooseUpdate(const ComMessage* message)
{
  for (int32_t position = RIGHTS_POSITION_LIST; position <= RIGHTS_POSITION_DELETE; position++)
    if (Rights_ConfiguredSenderHasExplicitRight(message, position) != 1)
      return 0;
  return 1;
}

int32_t VoroCore_Init(const uint8_t* hardwareAddress, const char* programName)
{
  (void)programName;
  VLOG_INF(s_Tag, "Initializing v%u.%u.%u (%u)", (unsigned)VOROCORE_VERSION_MAJOR, (unsigned)VOROCORE_VERSION_MINOR,
           (unsigned)VOROCORE_VERSION_PATCH, (unsigned)VOROCORE_SOFTWARE_NUMBER);
  memset(&g_VoroCore, 0, sizeof g_VoroCore);
  json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

  g_VoroCore.firstCheckMS = SystemMonotonicMS() + VOROCORE_FIRST_CHECK_DELAY_MS;

  ComID_Clear(&g_VoroCore.identity);
  memcpy(g_VoroCore.identity.prefix, g_VoroCoreSettings.productType, sizeof g_VoroCore.identity.prefix);
  if (hardwareAddress != nullptr)
    memcpy(g_VoroCore.identity.hardwareAddress, hardwareAddress, sizeof g_VoroCore.identity.hardwareAddress);
  else
    memcpy(g_VoroCore.identity.hardwareAddress, g_VoroCoreSettings.productType + 10,
           sizeof g_VoroCore.identity.hardwareAddress);
  ComValue_Clear(&g_VoroCore.network);

  int32_t rc = Folder_Create("tmp");
  if (rc < 0)
    VLOG_ERR(s_Tag, "Folder_Create(tmp): %i", rc);

  rc = StateMachineWorker_Initialize();
  if (rc != 0)
    VLOG_ERR(s_Tag, "StateMachineWorker_Initialize: %i", rc);
  rc = Scheduler_Initialize();
  VLOG_DBG(s_Tag, "Scheduler_Initialize: %i", rc);
  _VoroCore_StartNameAndTimeClients();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

  rc = Folder_Create("certs");
  if (rc < 0)
    VLOG_ERR(s_Tag, "Folder_Create(certs): %i", rc);

  VoroCore_ReadConfig(nullptr);
  snprintf(g_Auth_Client_Settings.certificateHost, sizeof g_Auth_Client_Settings.certificateHost, "%s",
           g_VoroCoreSettings.certificateHost);
  rc = Auth_Client_InitializeGlobal();
  if (rc < 0)
    VLOG_ERR(s_Tag, "Auth_Client_InitializeGlobal: %i", rc);
  VoroCore_InitializeKey();
  // Enrolled users sign their requests; their keys must be known before the first one arrives.
  VoroCore_LoadUserKeys();
  rc = BridgeHandler_Initialize();
  if (rc < 0)
    VLOG_ERR(s_Tag, "BridgeHandler_Initialize: %i", rc);
  VoroCore_StartCloud();

  rc = Services_InitializeGlobal();
  if (rc < 0)
    VLOG_ERR(s_Tag, "Services_InitializeGlobal: %i", rc);
  snprintf(g_OTA_Settings.downloadHost, sizeof g_OTA_Settings.downloadHost, "%s", g_VoroCoreSettings.downloadHost);
  snprintf(g_OTA_Settings.productType, sizeof g_OTA_Settings.productType, "%s", VoroCoreSettings_ProductTypeText());
  // An update of the sender's choosing installs code: only a user named in the rights by a verified
  // signature may ask for one.
  g_OTA_SenderAllowed = _VoroCore_MayChooseUpdate;
  rc = OTA_Initialize();
  if (rc < 0)
    VLOG_ERR(s_Tag, "OTA_Initialize: %i", rc);
  g_VoroCore.initialized = 1;
  return 0;
}

uint64_t VoroCore_Work(void)
{
  if (!g_VoroCore.initialized)
    return SystemMonotonicMS();
  uint64_t now = StateMachineWorker_Work();
  VLog_Sink_File_Work(now);

  if (!g_VoroCore.firstCheckDone && now >= g_VoroCore.firstCheckMS)
  {
    VoroCore_CheckOTA();
    VoroCore_UpdateCloudClientData();
  }

  if (g_VoroCore.rebootDeadlineMS != 0 && !g_VoroCore.reboot)
  {
    if (now >= g_VoroCore.rebootDeadlineMS)
      g_VoroCore.reboot = 1;
    else if (!g_VoroCore.rebootLogged || now - g_VoroCore.rebootLoggedMS >= s_RebootLogIntervalMS)
    {
      VLOG_INF(s_Tag, "Rebooting in %llu ms (reason: %d)...",
               (unsigned long long)(g_VoroCore.rebootDeadlineMS - now), (int)g_VoroCore.rebootReason);
      g_VoroCore.rebootLogged = 1;
      g_VoroCore.rebootLoggedMS = now;
    }
  }

  if (!g_VoroCore.timezoneSet)
    _VoroCore_ApplyConfiguredTimezone();
  return now;
}

void VoroCore_Dispose(void)
{
  // Started last, stopped first: its session and task hang off the core session and the worker.
  OTA_Dispose();
  Services_DisposeGlobal();
  Auth_Client_DisposeGlobal();
  // The file-transfer client comes up on first use; its network goes before the cloud client's.
  fishClient_Dispose();
  VoroCore_StopCloud();
  // The bus outlives every device and interface on it, and goes with them.
  BridgeHandler_Dispose();
  NTPClient_DisposeGlobal();
  Voro_DNSClient_Dispose();
  VoroCore_DisposeEnrollment();
  Scheduler_Dispose();
  // Requests still under way end with the worker; the TLS state they share goes after them.
  StateMachineWorker_Dispose();
  TLSClient_DisposeShared();
  json_decref(g_VoroCore.config);
  g_VoroCore.config = nullptr;
  g_VoroCore.initialized = 0;
}

void VoroCore_Reboot(uint64_t delayMS, int32_t reason)
{
  uint64_t now = SystemMonotonicMS();
  // Saturated: a huge delay must not wrap round to a deadline that has already passed.
  uint64_t deadline = delayMS > UINT64_MAX - now ? UINT64_MAX : now + delayMS;
  g_VoroCore.rebootDeadlineMS = deadline != 0 ? deadline : 1;
  g_VoroCore.rebootReason = reason;
  g_VoroCore.rebootLogged = 0;
}

void VoroCore_Shutdown(void)
{
  g_VoroCore.shutdown = 1;
}

void VoroCore_CheckOTA(void)
{
  g_VoroCore.firstCheckDone = 1;
  VLOG_DBG(s_Tag, "Checking for OTA updates...");
}

// ---------------------------------------------------------------------------------------------
// Odds and ends

int32_t VoroCore_RegisterButton(VoroCore_ButtonHandler handler)
{
  if (handler == nullptr)
    return -1;
  if (g_VoroCore.button != nullptr)
    return -2;
  g_VoroCore.button = handler;
  return 0;
}

int32_t VoroCore_UnregisterButton(VoroCore_ButtonHandler handler)
{
  if (handler == nullptr)
    return -1;
  if (g_VoroCore.button != handler)
    return -2;
  g_VoroCore.button = nullptr;
  return 0;
}

int32_t VoroCore_FactoryReset(void)
{
  Folder_RemoveAll(".");
  return 0;
}
