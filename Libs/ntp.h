// NTPClient: asks the configured time server for the current time with one SNTP client request and reports
// the answer as Unix time in ms through a callback. The core keeps the one global client; the I/O board's
// hardware master asks it once an hour and sets the board's clock from the answer. A query runs as the task
// "NTPClient", one step per run, and never blocks.
#pragma once

#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPClient.h"

#include <cstdint>

static const uint32_t NTPCLIENT_PACKET_SIZE = 48;
static const uint16_t NTPCLIENT_DEFAULT_PORT = 123;
// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01.
static const uint32_t NTPCLIENT_UNIX_OFFSET = 2208988800u;

struct NTPClient;
// status 0 time received (timeMS the Unix time), 1 failure (timeMS 0).
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t nowMS, int32_t status, void* context, uint64_t timeMS);

struct NTPClient
{
  UDPClient* udp; // present while a query runs
  int32_t state;  // 0 idle, 1 connecting, 2 sending, 3 waiting for the reply, 4 finishing, 5 dispose requested
  StateMachineTask* task;                // present while a query runs
  uint8_t packet[NTPCLIENT_PACKET_SIZE]; // the request, then the reply
  void* context;
  NTPClient_Callback callback;
  uint64_t startedMS; // monotonic time of the query's first step; 0 before it
  uint8_t owned;      // allocated by InitializePtr, so the dispose frees the record too
};

extern NTPClient* g_NTPClient;

// Settings. The time server (host name or dotted address, at most 255 characters) and its port; -1 for a
// missing, empty or too long host. A query started afterwards uses them.
int32_t NTPClient_SetServer(const char* host, uint16_t port);
const char* NTPClient_GetServer(void);
uint16_t NTPClient_GetServerPort(void);
// A query without an answer for this long (from its first step, name resolution included) ends with status 1,
// so a lost datagram cannot keep the client busy for good.
extern uint32_t g_NTPClient_TimeoutMS; // 10000

// Construction. 0.
int32_t NTPClient_Initialize(NTPClient* client);
// -1 allocation, -2 initialisation.
int32_t NTPClient_InitializePtr(NTPClient** out);
// 1 g_NTPClient exists already, 0 created, -1 failure.
int32_t NTPClient_InitializeGlobal(void);

// Starts a query (client null: g_NTPClient). 0 started, 1 a query is already under way (nothing changed), -1
// no UDP client, -3 no task, -4 no client.
int32_t NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback);

// The task; one step per run.
void NTPClient_Work(StateMachineTask* task, uint64_t nowMS);

// The reply check: 0 with the Unix time in ms, -1 shorter than a packet, -2 not a server's reply (mode other
// than 4), -3 kiss-o'-death (stratum 0: the server refuses to serve us), -4 no transmit time. Only the
// transmit seconds count, so the result has whole-second resolution.
int32_t NTPClient_ParseReply(const uint8_t* reply, int32_t length, uint64_t* timeMS);

// While a query's task exists the task frees the client on its next run (so the record must live until then);
// otherwise it is released at once. No callback follows a dispose.
void NTPClient_Dispose(NTPClient* client);
// Nothing for null; clears the pointer either way.
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal(void);
void NTPClient_Internal_Dispose(NTPClient* client);
