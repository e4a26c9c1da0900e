// UDPClient: a connected, non-blocking IPv4 UDP socket to one host and port, polled by a task the way
// TCPClient is. The SNTP client asks its time server through one; connecting to the peer means writes go
// there and the kernel hands us only that peer's datagrams.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

struct UDPClient
{
  wString host; // host name or dotted IPv4 address
  uint16_t port;
  int32_t state;      // 0 new, 2 connected, 3 disconnected
  int32_t descriptor; // the owned socket, -1 when there is none
};

// Host names go through the controller's resolver; results as Voro_DNSClient_Resolve: 2 address known, 1
// query under way (ask again), 3 stale address while a new query runs, anything else failure. The address is
// IPv4 in host order. It is the TCP and TLS clients' seam g_TCPResolve_Func under a second name, so the
// one resolver serves every client; its default accepts only "localhost" and dotted addresses.
typedef int32_t (*UDPClient_ResolveFn)(const char* host, uint32_t* address);
extern UDPClient_ResolveFn& g_UDPClient_Resolve;
int32_t UDPClient_ResolveNumeric(const char* host, uint32_t* address);

// Construction. Host may be null (empty host). -1 when the host text cannot be set.
int32_t UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port);
// -1 allocation, -2 initialisation.
int32_t UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);

// 0 connected (at once when already connected), 2 name resolution pending, 3 failure.
int32_t UDPClient_Connect(UDPClient* client);
// One datagram per call: its byte count (a longer datagram is cut to length), 0 nothing now, -1 no socket or
// a socket error (such as the peer's port being closed).
int32_t UDPClient_Read(UDPClient* client, void* buffer, uint32_t length);
int32_t UDPClient_Write(UDPClient* client, const void* data, uint32_t length);
// Closes the socket, state 3; returns 1.
int32_t UDPClient_Disconnect(UDPClient* client);

void UDPClient_Dispose(UDPClient* client);
// Nothing for a null pointer or a null client; otherwise disposes, frees and clears the pointer.
void UDPClient_DisposePtr(UDPClient** client);
