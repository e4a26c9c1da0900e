// Voro_DNSClient: the controller's own asynchronous IPv4 resolver. The TCP, TLS and UDP clients ask it for
// their host on every connect; it answers at once from its small cache or sends an A query over UDP to the
// one configured resolver and says "ask again", and its task "Voro_DNSClient" picks the answers up. Query
// ids are random and a reply counts only when it answers the question asked, so another host on the
// network cannot plant an address by guessing; a full cache gives up its least useful entry.
#pragma once

#include "Libs/StateMachineWorker.h"

#include <cstdint>
#include <netinet/in.h>

constexpr int32_t Voro_DNSClient_CacheSize = 16;
constexpr uint32_t Voro_DNSClient_NameSize = 256; // 255 characters and the NUL
constexpr uint32_t Voro_DNSClient_MaxRData = 258;

// Results of Voro_DNSClient_Resolve (the shape of the TCP and UDP clients' resolver seam).
enum
{
  VORO_DNSCLIENT_PENDING = 1,
  VORO_DNSCLIENT_ADDRESS = 2,
  VORO_DNSCLIENT_STALE = 3, // an expired address offered while a new query is under way
  VORO_DNSCLIENT_FAILED = 4,
};

// Cache entry states.
enum
{
  VORO_DNSCLIENT_ITEM_NEW = 0,
  VORO_DNSCLIENT_ITEM_SENT = 1,
  VORO_DNSCLIENT_ITEM_RESOLVED = 2,
  VORO_DNSCLIENT_ITEM_FAILED = 4,
};

// All zero while the slot is free; in use while host is set.
struct Voro_DNSClient_Item
{
  uint8_t stale;     // a refresh went unanswered and the old address is still offered
  char* host;        // owned, compared case-sensitively
  int32_t state;
  uint16_t queryId;  // of the last query sent
  uint64_t time;     // monotonic ms: last send (kept while stale), answer, or failure
  uint32_t ttl;      // seconds, at least 10
  uint32_t address;  // host order, 0 while none is known
  uint64_t lastUsed; // monotonic ms of the last Resolve that asked for it, for eviction
  uint8_t negative;  // the resolver said the name does not exist (state failed): no new query until freed
};

struct Voro_DNSClient
{
  uint32_t resolverAddress; // host order
  uint16_t resolverPort;
  int32_t descriptor;
  struct sockaddr_in resolver;
  StateMachineTask* task;
  uint64_t nextRunMS;
  Voro_DNSClient_Item cache[Voro_DNSClient_CacheSize];
};

struct Voro_DNSClient_Header
{
  uint16_t id;
  uint16_t flags;
  uint16_t qd;
  uint16_t an;
  uint16_t ns;
  uint16_t ar;
};

struct Voro_DNSClient_Question
{
  char name[Voro_DNSClient_NameSize];
  uint16_t qtype;
  uint16_t qclass;
};

struct Voro_DNSClient_Answer
{
  char name[Voro_DNSClient_NameSize];
  uint16_t type;
  uint16_t dnsClass;
  int32_t ttl;
  uint16_t rdlength;
  uint8_t rdata[Voro_DNSClient_MaxRData];
};

// One allocation: the records follow the header in the same block, one per question and answer.
struct Voro_DNSClient_Response
{
  Voro_DNSClient_Header header;
  Voro_DNSClient_Question* questions; // qd records, null when none
  Voro_DNSClient_Answer* answers;     // an records, null when none
};

extern Voro_DNSClient* g_Voro_DNSClient;

// Resolver address in host order. 0; 1 when the client exists already; -1 no memory; -2 no socket; -3 the
// task cannot be created.
int32_t Voro_DNSClient_Initialize(uint32_t resolverAddress, uint16_t resolverPort);
// Never blocks. "localhost" and dotted addresses are answered without the client; names give 4 while there
// is none. The address (host order, may be null) is written for 2 and 3.
int32_t Voro_DNSClient_Resolve(const char* host, uint32_t* address);
// Also puts the connect seam back to the numeric-only default when it points here.
void Voro_DNSClient_Dispose(void);

// Points the resolver seam that the TCP, TLS and UDP clients share at Voro_DNSClient_Resolve.
void Voro_DNSClient_InstallResolver(void);

// The task: at most one run per 100 ms; reads one datagram, times queries out and frees failed entries,
// and sleeps until resumed while nothing is outstanding.
void Voro_DNSClient_Work(StateMachineTask* task, uint64_t nowMS);

// Decodes the name at position into output (Voro_DNSClient_NameSize bytes): the bytes it occupies there,
// or -1 for a name that is too long, runs past the message or loops.
int32_t Voro_DNSClient_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output);
// 0 with *response set (free with Voro_DNSClient_FreeResponse); -1 short header; -2 no memory; -3 bad
// question; -4 bad answer; -5 counts that cannot fit the message.
int32_t Voro_DNSClient_ParseResponse(const uint8_t* message, uint32_t length, Voro_DNSClient_Response** response);
void Voro_DNSClient_FreeResponse(Voro_DNSClient_Response* response);
// 0 an address was stored (the first A record among the answers, so a CNAME before it is passed over);
// 1 no usable answer (the query stays pending); 2 the name does not exist (NXDOMAIN: the entry fails at
// once); -1 no entry has the id; -2 no client; -3 not a reply to the entry's question (nothing changes).
int32_t Voro_DNSClient_HandleResponse(Voro_DNSClient_Response* response, uint64_t nowMS);

// The in-use entry for host, or null.
Voro_DNSClient_Item* Voro_DNSClient_FindItem(const char* host);

// Debug dumps at DBG.
void Voro_DNSClient_PrintHeader(const Voro_DNSClient_Header* header);
void Voro_DNSClient_PrintQuestion(const Voro_DNSClient_Question* question);
void Voro_DNSClient_PrintAnswer(const Voro_DNSClient_Answer* answer);
