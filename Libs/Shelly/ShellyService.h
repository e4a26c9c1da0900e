// ShellyService: the registered service "Shelly" (g_ShellyService). It listens for mDNS
// announcements all the time, runs the work step of every SHELLY device, and on the point manager's
// "scan" command finds Shelly devices: candidate addresses from mDNS, from the client's "ips" and from
// a sweep of the controller's own /24 network are asked "/shelly" over HTTP, and every device that
// answers with its MAC is reported once, named by the descriptor the catalogue picks for it.
// Registered disabled; the controller creates it at start and disposes of it before the point
// manager goes.
#pragma once

#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Voro_MDNS_Browser.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct Service;
struct SimpleHTTPClient;

constexpr int32_t ShellyService_ProbeSlots = 8;
constexpr int32_t ShellyService_MaxTargets = 320;
constexpr int32_t ShellyService_MaxResults = 64;
constexpr uint64_t ShellyService_ScanMinimumMS = 25000;
constexpr uint64_t ShellyService_ScanQueryMS = 1000;
constexpr uint64_t ShellyService_IdleQueryMS = 30000;
constexpr uint64_t ShellyService_ProbeTimeoutMS = 600;
constexpr int32_t ShellyService_NoSweep = 255;

extern const char g_ShellyService_ID[]; // "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088"

struct ShellyProbe
{
  char address[16];
  uint8_t busy;
  // What the probe's request carries as its user data: a completion that arrives for another token
  // (the service stopped or was disposed since) changes nothing.
  uint32_t token;
};

struct ShellyScanResult
{
  char address[16];
  ShellyIdentity identity;
  char name[64];
  char image[40];
};

struct ShellyService
{
  Service* service;
  Mdns_Browser browser;
  uint8_t browserOpen;
  uint8_t scanning;
  uint8_t scanFinished; // ended, and its final list not yet handed out with done = true
  uint64_t scanDeadline;   // monotonic ms
  uint64_t lastScanQuery;  // monotonic ms
  uint64_t lastIdleQuery;  // monotonic ms; 0 at start
  ShellyProbe probes[ShellyService_ProbeSlots];
  int32_t probesInFlight;
  char targets[ShellyService_MaxTargets][16];
  int32_t targetCount;
  int32_t nextTarget;
  char sweepPrefix[16]; // "192.168.1." or empty
  int32_t sweepCounter; // next host number 1..254; ShellyService_NoSweep when none is left
  ShellyScanResult results[ShellyService_MaxResults];
  int32_t resultCount;
};

extern ShellyService* g_ShellyService;

// Seams. The sweep prefix of this host: the first IPv4 address of a non-loopback interface up to
// and including its last "." into out; 0 found, 1 no such interface, -1 the interfaces cannot be
// listed. Default ShellyService_HostSweepPrefix; tests name a prefix of their own.
typedef int32_t (*ShellyService_SweepPrefixFn)(char* out, size_t size);
extern ShellyService_SweepPrefixFn g_ShellyService_SweepPrefix;
int32_t ShellyService_HostSweepPrefix(char* out, size_t size);

// Start and stop.
// 0 registered; 1 exists already; -1 no memory; -2 the registry refused (the record is freed).
int32_t ShellyService_Initialize(void);
// Unregisters the service (its stop runs when it is started) while the registry lives, then frees
// the record. Must run before the point manager is disposed.
void ShellyService_Dispose(void);

// The service callbacks; the context is the record. Start and stop give 0 (-1 without a record).
int32_t _ShellyService_Start(void* context);
int32_t _ShellyService_Stop(void* context);
// 1 idle (no scan and no SHELLY device), else 0.
int32_t _ShellyService_Work(void* context, uint64_t nowMS);

// The SHELLY model's scan callback: starts a scan when none runs, adds the request's "ips", appends
// every current result and clears *done while the scan runs.
void ShellyService_ModelScan(void* userData, json_t* request, json_t* devices, uint8_t* done);

// Scan steps, each a part of the work pass or the scan callback.
// 0 added; 1 already a target or the list is full; -1 refused: not an IPv4 address of a private,
// link-local or loopback network (logged when log is set).
int32_t ShellyService_AddTarget(ShellyService* service, const char* address, uint8_t log);
void ShellyService_BrowseQuery(ShellyService* service);
void ShellyService_CollectMdns(ShellyService* service);
void ShellyService_PumpProbe(ShellyService* service);
void ShellyService_OnIdentify(void* userData, int32_t event, SimpleHTTPClient* request);
// Takes an identity into the results: the result of the same MAC is replaced, else a new one is
// appended while fewer than 64 exist. 0; 1 dropped (no MAC, or the list is full).
int32_t ShellyService_AddResult(ShellyService* service, const char* address, const ShellyIdentity* identity);
// A result as the clients see it: {"mac", "gen", "model", "type", "app", "profile", "name", "image",
// "ip", "vendor", "auth"} in this order; a new object.
json_t* ShellyService_ResultJSON(const ShellyScanResult* result);

// 1 when text is a dotted-quad IPv4 address (decimal parts without leading zeros) in 10/8,
// 172.16/12, 192.168/16, 169.254/16 or 127/8; else 0. Nothing else is ever probed: the addresses
// come from the cloud and from anyone on the network who answers mDNS.
int32_t ShellyService_IsLocalIPv4(const char* text);
