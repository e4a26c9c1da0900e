// The mDNS browser: finds service instances on the local network by multicast DNS and keeps what it
// heard of them (host, port, TXT data, addresses) in a small fixed table until their lifetimes run
// out. The Shelly service owns one, opens its sockets, sends PTR queries for the service types it
// looks for, polls and ticks it from its own task and reads the entries. No task, timer or log line
// of its own, and it never blocks; answers come from anyone on the network, so every byte is checked
// by the record reader before it reaches the table.
#pragma once

#include "Libs/Voro_MDNS_Record.h"

#include <cstdint>

constexpr int32_t Mdns_Browser_MaxEntries = 16;
constexpr uint32_t Mdns_Browser_TXTSize = 256;
// Receive buffer and query size: the largest datagram the browser reads.
constexpr uint32_t Mdns_Browser_DatagramSize = 1232;
// Datagrams one poll takes from each socket: a flood on the network cannot hold the worker; what
// waits beyond is read on the next poll (or dropped by the kernel when its buffer fills).
constexpr int32_t Mdns_Browser_PollLimit = 64;
constexpr uint16_t Mdns_Browser_Port = 5353;

// One service instance; expiry 0 marks a free slot.
struct Mdns_Browser_Entry
{
  char instance[DNS_NameSize]; // the key: a PTR's target, owner of the SRV and TXT records
  char host[DNS_NameSize];     // the SRV target
  uint16_t port;
  uint8_t ipv4Valid;
  uint8_t ipv4[4]; // network order
  uint8_t ipv6Valid;
  uint8_t ipv6[16];
  uint8_t txt[Mdns_Browser_TXTSize]; // raw length-prefixed strings, cut at 256 bytes
  uint32_t txtLength;
  uint32_t expiry; // seconds on the caller's clock
};

struct Mdns_Browser
{
  Mdns_Browser_Entry entries[Mdns_Browser_MaxEntries];
  uint32_t now; // seconds, from the last tick
  int32_t socket4;
  int32_t socket6;
  uint8_t open;
};

// Zero-fills the record with both sockets closed.
void Mdns_Browser_Init(Mdns_Browser* browser);
// Binds port 5353 and joins 224.0.0.251 and ff02::fb. 0 when at least one family is up (or it was
// open already); -1 null; -3 neither socket could be set up.
int32_t Mdns_Browser_OpenSocket(Mdns_Browser* browser);
// One PTR query for the service name to both groups: the number of sockets it went out on (0 when
// not open); -1 missing argument; -2 no memory or the name cannot be written.
int32_t Mdns_Browser_Query(Mdns_Browser* browser, const char* service);
// Merges the waiting datagrams (cut at 1232 bytes), at most Mdns_Browser_PollLimit from each
// socket: the number read; -1 null or not open.
int32_t Mdns_Browser_Poll(Mdns_Browser* browser);
// Merges one message: the number of PTR, SRV and TXT records taken; -1 missing argument; 0 when
// memory is short or the header cannot be read. Records before a malformed one stay merged.
int32_t Mdns_Browser_HandleResponse(Mdns_Browser* browser, const uint8_t* message, uint32_t length);
// Sets the current time and frees every entry whose expiry is at or before it.
void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now);
int32_t Mdns_Browser_Count(const Mdns_Browser* browser);
// The n-th entry in use in table order, or null.
const Mdns_Browser_Entry* Mdns_Browser_Get(const Mdns_Browser* browser, int32_t n);
// The first entry in use whose host equals host ignoring case, or null.
const Mdns_Browser_Entry* Mdns_Browser_FindByHost(const Mdns_Browser* browser, const char* host);
void Mdns_Browser_CloseSocket(Mdns_Browser* browser);
