#include "Libs/Shelly/ShellyService.h"

#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>

static const char s_Tag[] = "ShellyService";
static const char s_ModelName[] = "SHELLY";

const char g_ShellyService_ID[] = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";
ShellyService* g_ShellyService = nullptr;
ShellyService_SweepPrefixFn g_ShellyService_SweepPrefix = ShellyService_HostSweepPrefix;

// Probe tokens: the slot in the low three bits, a running serial above. The serial lives outside
// the record, so a token is never handed out twice, even to a record made after a dispose.
static uint32_t s_ProbeSerial = 0;

static uint32_t _ShellyService_NewToken(int32_t slot)
{
  s_ProbeSerial = (s_ProbeSerial + 1) & 0x1FFFFFFFu;
  if (s_ProbeSerial == 0)
    s_ProbeSerial = 1;
  return (s_ProbeSerial << 3) | (uint32_t)slot;
}

// Cut to fit, always terminated (a copy, not a format: a cut here is meant).
static void _ShellyService_Copy(char* out, size_t size, const char* text)
{
  if (size == 0)
    return;
  size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  if (n > 0)
    memcpy(out, text, n);
  out[n] = '\0';
}

// Outside text for a log line: printable characters only, and not more than a target can be.
static void _ShellyService_Printable(const char* text, char* out, size_t size)
{
  size_t n = 0;
  for (; text != nullptr && text[n] != '\0' && n + 1 < size; n++)
    out[n] = isprint((unsigned char)text[n]) ? text[n] : '?';
  out[n] = '\0';
}

/* ------------------------------------------------------------ addresses */

// A decimal part without sign or leading zeros, 0..255; the position after it, or null.
static const char* _ShellyService_ReadOctet(const char* p, uint32_t* out)
{
  if (!isdigit((unsigned char)p[0]))
    return nullptr;
  if (p[0] == '0' && isdigit((unsigned char)p[1]))
    return nullptr;
  uint32_t value = 0;
  int digits = 0;
  while (isdigit((unsigned char)*p))
  {
    if (++digits > 3)
      return nullptr;
    value = value * 10 + (uint32_t)(*p++ - '0');
  }
  if (value > 255)
    return nullptr;
  *out = value;
  return p;
}

int32_t ShellyService_IsLocalIPv4(const char* text)
{
  if (text == nullptr)
    return 0;
  uint32_t part[4];
  const char* p = text;
  for (int i = 0; i < 4; i++)
  {
    p = _ShellyService_ReadOctet(p, &part[i]);
    if (p == nullptr)
      return 0;
    if (i < 3 && *p++ != '.')
      return 0;
  }
  if (*p != '\0')
    return 0;
  if (part[0] == 10 || part[0] == 127)
    return 1;
  if (part[0] == 172 && part[1] >= 16 && part[1] <= 31)
    return 1;
  if (part[0] == 192 && part[1] == 168)
    return 1;
  if (part[0] == 169 && part[1] == 254)
    return 1;
  return 0;
}

int32_t ShellyService_HostSweepPrefix(char* out, size_t size)
{
  if (out == nullptr || size == 0)
    return -1;
  out[0] = '\0';
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return -1;
  int32_t rc = 1;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
  {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &((struct sockaddr_in*)entry->ifa_addr)->sin_addr, text, sizeof text) == nullptr)
      continue;
    char* dot = strrchr(text, '.');
    if (dot == nullptr)
      continue;
    dot[1] = '\0';
    _ShellyService_Copy(out, size, text);
    rc = 0;
    break;
  }
  freeifaddrs(list);
  return rc;
}

/* ------------------------------------------------------------ start and stop */

int32_t ShellyService_Initialize(void)
{
  if (g_ShellyService != nullptr)
    return 1;
  ShellyService* service = (ShellyService*)WAllocator_Calloc(sizeof(ShellyService));
  if (service == nullptr)
    return -1;
  Mdns_Browser_Init(&service->browser);
  service->sweepCounter = ShellyService_NoSweep;
  Service* record = nullptr;
  int32_t rc = Services_Register(g_ShellyService_ID, "Shelly", "0000000", 0, &record);
  if (rc != 0 || record == nullptr)
  {
    VLOG_ERR(s_Tag, "Services_Register failed: %d", rc);
    WAllocator_Free(service);
    return -2;
  }
  g_ShellyService = service;
  service->service = record;
  record->context = service;
  record->callbacks.start = _ShellyService_Start;
  record->callbacks.work = _ShellyService_Work;
  record->callbacks.stop = _ShellyService_Stop;
  return 0;
}

void ShellyService_Dispose(void)
{
  ShellyService* service = g_ShellyService;
  if (service == nullptr)
    return;
  // The registry would otherwise keep calling the callbacks with the freed record as their context;
  // once the registry is gone it has stopped the service and freed its record itself.
  if (g_Services != nullptr && service->service != nullptr)
    Services_Unregister(service->service);
  // The point manager frees devices without their destroy callback: the device records and the
  // requests they have in flight must go first, or a late answer writes into a freed point.
  Shelly_DestroyAll();
  g_ShellyService = nullptr;
  WAllocator_Free(service);
}

int32_t _ShellyService_Start(void* context)
{
  ShellyService* service = (ShellyService*)context;
  if (service == nullptr)
    return -1;
  if (ShellyDescriptor_Load() != 0)
    VLOG_ERR(s_Tag, "ShellyDescriptor_Load failed (continuing with empty catalog)");
  VirtualModel* model = Shelly_Register();
  if (model != nullptr)
  {
    model->userData = service;
    model->callbacks.scan = ShellyService_ModelScan;
  }
  Mdns_Browser_Init(&service->browser);
  service->browserOpen = 0;
  if (Mdns_Browser_OpenSocket(&service->browser) == 0)
    service->browserOpen = 1;
  else
    VLOG_ERR(s_Tag, "Mdns_Browser_OpenSocket failed");
  service->lastIdleQuery = 0;
  VLOG_INF(s_Tag, "ShellyService started");
  return 0;
}

int32_t _ShellyService_Stop(void* context)
{
  ShellyService* service = (ShellyService*)context;
  if (service == nullptr)
    return -1;
  if (service->browserOpen)
    Mdns_Browser_CloseSocket(&service->browser);
  service->browserOpen = 0;
  Mdns_Browser_Init(&service->browser);
  // A "scan" must not reach the record while the service is stopped (or after it is freed).
  VirtualModel* model = VirtualManager_GetModel(s_ModelName);
  if (model != nullptr && model->userData == service)
  {
    model->callbacks.scan = nullptr;
    model->userData = nullptr;
  }
  // Probes still out are forgotten: their completions no longer find their token.
  for (ShellyProbe& probe : service->probes)
    probe = ShellyProbe{};
  service->probesInFlight = 0;
  service->scanning = 0;
  service->scanFinished = 0;
  ShellyDescriptor_Dispose();
  VLOG_INF(s_Tag, "ShellyService stopped");
  return 0;
}

/* ------------------------------------------------------------ work */

void ShellyService_BrowseQuery(ShellyService* service)
{
  if (service == nullptr || !service->browserOpen)
    return;
  Mdns_Browser_Query(&service->browser, "_shelly._tcp.local");
  Mdns_Browser_Query(&service->browser, "_http._tcp.local");
}

static bool _ShellyService_ContainsShelly(const char* text)
{
  static const char s_Word[] = "shelly";
  size_t n = strlen(text);
  for (size_t i = 0; i + sizeof s_Word - 1 <= n; i++)
    if (strncasecmp(text + i, s_Word, sizeof s_Word - 1) == 0)
      return true;
  return false;
}

void ShellyService_CollectMdns(ShellyService* service)
{
  if (service == nullptr || !service->browserOpen)
    return;
  int32_t count = Mdns_Browser_Count(&service->browser);
  for (int32_t i = 0; i < count; i++)
  {
    const Mdns_Browser_Entry* entry = Mdns_Browser_Get(&service->browser, i);
    if (entry == nullptr || !entry->ipv4Valid)
      continue;
    if (!_ShellyService_ContainsShelly(entry->host) && !_ShellyService_ContainsShelly(entry->instance))
      continue;
    char address[16];
    snprintf(address, sizeof address, "%u.%u.%u.%u", entry->ipv4[0], entry->ipv4[1], entry->ipv4[2], entry->ipv4[3]);
    // Collected on every pass of a scan: a refused announcement would fill the log at a higher level.
    if (ShellyService_AddTarget(service, address, 0) < 0)
      VLOG_DBG(s_Tag, "mDNS address refused (not a local IPv4 address): %s", address);
  }
}

int32_t ShellyService_AddTarget(ShellyService* service, const char* address, uint8_t log)
{
  if (service == nullptr || address == nullptr)
    return 1;
  if (!ShellyService_IsLocalIPv4(address))
  {
    if (log)
    {
      char shown[32];
      _ShellyService_Printable(address, shown, sizeof shown);
      VLOG_WRN(s_Tag, "Scan address refused (not a local IPv4 address): %s", shown);
    }
    return -1;
  }
  if (service->targetCount >= ShellyService_MaxTargets)
    return 1;
  for (int32_t i = 0; i < service->targetCount; i++)
    if (strcmp(service->targets[i], address) == 0)
      return 1;
  _ShellyService_Copy(service->targets[service->targetCount++], sizeof service->targets[0], address);
  return 0;
}

static bool _ShellyService_SweepRuns(const ShellyService* service)
{
  return service->sweepPrefix[0] != '\0' && service->sweepCounter >= 1 && service->sweepCounter <= 254;
}

void ShellyService_PumpProbe(ShellyService* service)
{
  if (service == nullptr)
    return;
  while (service->probesInFlight < ShellyService_ProbeSlots)
  {
    char address[32]; // a prefix of at most 12 characters and a host number: 15 at most
    if (service->nextTarget < service->targetCount)
      _ShellyService_Copy(address, sizeof address, service->targets[service->nextTarget++]);
    else if (_ShellyService_SweepRuns(service))
    {
      snprintf(address, sizeof address, "%s%d", service->sweepPrefix, service->sweepCounter);
      service->sweepCounter = service->sweepCounter < 254 ? service->sweepCounter + 1 : ShellyService_NoSweep;
    }
    else
      return;

    int32_t slot = 0;
    while (slot < ShellyService_ProbeSlots && service->probes[slot].busy)
      slot++;
    if (slot == ShellyService_ProbeSlots)
      return; // the count says otherwise; never overrun the slots
    ShellyProbe* probe = &service->probes[slot];
    probe->busy = 1;
    probe->token = _ShellyService_NewToken(slot);
    _ShellyService_Copy(probe->address, sizeof probe->address, address);
    service->probesInFlight++;

    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    snprintf(config.url, sizeof config.url, "http://%s/shelly", address);
    config.userData = (void*)(uintptr_t)probe->token;
    config.callback = ShellyService_OnIdentify;
    // Inactivity and the whole request alike: a host that trickles bytes must not hold a slot for
    // the client's five-minute deadline and stall the scan.
    config.timeoutMS = ShellyService_ProbeTimeoutMS;
    config.deadlineMS = ShellyService_ProbeTimeoutMS;
    config.maxBodyBytes = ShellyDevice_ReplyMaxBytes;
    if (SimpleHTTPClient_GET(&config) != 0)
    {
      // Not started, so no completion will come: the slot is free again at once.
      *probe = ShellyProbe{};
      service->probesInFlight--;
    }
  }
}

void ShellyService_OnIdentify(void* userData, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  ShellyService* service = g_ShellyService;
  uint32_t token = (uint32_t)(uintptr_t)userData;
  if (service == nullptr || token == 0)
    return;
  ShellyProbe* probe = &service->probes[token & (ShellyService_ProbeSlots - 1)];
  if (!probe->busy || probe->token != token)
    return;
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE && request != nullptr)
  {
    std::string body((const char*)Buffer_GetReadPtr(&request->response), request->response.unread);
    ShellyIdentity identity;
    if (ShellyIdentity_Parse(body.c_str(), &identity) == 0 && identity.mac[0] != '\0')
      ShellyService_AddResult(service, probe->address, &identity);
  }
  *probe = ShellyProbe{};
  if (service->probesInFlight > 0)
    service->probesInFlight--;
}

int32_t ShellyService_AddResult(ShellyService* service, const char* address, const ShellyIdentity* identity)
{
  if (service == nullptr || identity == nullptr || identity->mac[0] == '\0')
    return 1;
  ShellyScanResult* result = nullptr;
  for (int32_t i = 0; i < service->resultCount && result == nullptr; i++)
    if (strcmp(service->results[i].identity.mac, identity->mac) == 0)
      result = &service->results[i];
  if (result == nullptr)
  {
    if (service->resultCount >= ShellyService_MaxResults)
      return 1;
    result = &service->results[service->resultCount++];
  }
  _ShellyService_Copy(result->address, sizeof result->address, address);
  result->identity = *identity;
  json_t* descriptor = ShellyDescriptor_Match(identity);
  _ShellyService_Copy(result->name, sizeof result->name, ShellyDescriptor_Name(descriptor));
  _ShellyService_Copy(result->image, sizeof result->image, ShellyDescriptor_Image(descriptor));
  return 0;
}

json_t* ShellyService_ResultJSON(const ShellyScanResult* result)
{
  const ShellyIdentity* id = &result->identity;
  const char* model = id->gen == 1 ? id->type : (id->app[0] != '\0' ? id->app : id->model);
  json_t* object = json_object();
  json_object_set_new(object, "mac", json_string(id->mac));
  json_object_set_new(object, "gen", json_integer(id->gen));
  json_object_set_new(object, "model", json_string(model));
  json_object_set_new(object, "type", json_string(id->type));
  json_object_set_new(object, "app", json_string(id->app));
  json_object_set_new(object, "profile", json_string(id->profile));
  json_object_set_new(object, "name", json_string(result->name));
  json_object_set_new(object, "image", json_string(result->image));
  json_object_set_new(object, "ip", json_string(result->address));
  json_object_set_new(object, "vendor", json_string("SHELLY"));
  json_object_set_new(object, "auth", json_boolean(id->auth));
  return object;
}

static void _ShellyService_StartScan(ShellyService* service, uint64_t now)
{
  if (service->probesInFlight == 0)
  {
    service->resultCount = 0;
    service->targetCount = 0;
    service->nextTarget = 0;
  }
  service->scanning = 1;
  service->scanDeadline = now + ShellyService_ScanMinimumMS;
  service->lastScanQuery = now;
  service->sweepPrefix[0] = '\0';
  char prefix[sizeof service->sweepPrefix] = "";
  if (g_ShellyService_SweepPrefix != nullptr && g_ShellyService_SweepPrefix(prefix, sizeof prefix) == 0 &&
      prefix[0] != '\0')
    _ShellyService_Copy(service->sweepPrefix, sizeof service->sweepPrefix, prefix);
  service->sweepCounter = service->sweepPrefix[0] != '\0' ? 1 : ShellyService_NoSweep;
  ShellyService_BrowseQuery(service);
}

void ShellyService_ModelScan(void* userData, json_t* request, json_t* devices, uint8_t* done)
{
  ShellyService* service = (ShellyService*)userData;
  if (service == nullptr || service != g_ShellyService)
    return;
  if (!service->scanning && !service->scanFinished)
    _ShellyService_StartScan(service, SystemMonotonicMS());

  json_t* ips = json_is_object(request) ? json_object_get(request, "ips") : nullptr;
  size_t index;
  json_t* ip;
  json_array_foreach(ips, index, ip)
  {
    const char* text = json_string_value(ip);
    if (text != nullptr && text[0] != '\0')
      ShellyService_AddTarget(service, text, 1);
  }
  for (int32_t i = 0; i < service->resultCount && devices != nullptr; i++)
    json_array_append_new(devices, ShellyService_ResultJSON(&service->results[i]));

  if (service->scanning)
  {
    if (done != nullptr)
      *done = 0;
    return;
  }
  // The final list has now gone out with done = true: the next call starts a new scan.
  service->scanFinished = 0;
}

// The SHELLY devices of the point manager, each given its work step; their number.
static int32_t _ShellyService_WorkDevices(ShellyService* service, uint64_t now)
{
  if (g_VirtualManager == nullptr)
    return 0;
  int32_t count = 0;
  const Mdns_Browser* browser = service->browserOpen ? &service->browser : nullptr;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    if (device == nullptr || device->model == nullptr || device->model->name == nullptr ||
        strcmp(device->model->name, s_ModelName) != 0)
      continue;
    count++;
    ShellyDevice* record = ShellyDevice_Get(device);
    if (record != nullptr)
      ShellyDevice_Work(record, browser, now);
  }
  return count;
}

int32_t _ShellyService_Work(void* context, uint64_t nowMS)
{
  ShellyService* service = (ShellyService*)context;
  if (service == nullptr)
    return 1;
  if (service->browserOpen)
  {
    Mdns_Browser_Poll(&service->browser);
    Mdns_Browser_Tick(&service->browser, (uint32_t)(nowMS / 1000));
    if (!service->scanning && nowMS >= service->lastIdleQuery + ShellyService_IdleQueryMS)
    {
      ShellyService_BrowseQuery(service);
      service->lastIdleQuery = nowMS;
    }
  }
  if (service->scanning)
  {
    if (nowMS >= service->lastScanQuery + ShellyService_ScanQueryMS)
    {
      ShellyService_BrowseQuery(service);
      service->lastScanQuery = nowMS;
    }
    ShellyService_CollectMdns(service);
    ShellyService_PumpProbe(service);
    if (nowMS >= service->scanDeadline && service->probesInFlight == 0 &&
        service->nextTarget >= service->targetCount && !_ShellyService_SweepRuns(service))
    {
      service->scanning = 0;
      service->scanFinished = 1;
      VLOG_INF(s_Tag, "Scan complete: %d device(s) (%d probed)", service->resultCount, service->targetCount);
    }
  }
  int32_t devices = _ShellyService_WorkDevices(service, nowMS);
  return (!service->scanning && devices == 0) ? 1 : 0;
}
