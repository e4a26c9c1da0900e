// TCPResolve: the one place where the TCP, TLS and UDP clients turn a host into an IPv4 address. Every
// connect attempt asks g_TCPResolve_Func, which never waits: until Voro_DNSClient_InstallResolver points it
// at the controller's own DNS client it accepts "localhost" and dotted IPv4 addresses only. Tests swap it.
#pragma once

#include <cstdint>

// The asynchronous resolver's results; the address (host order) is written for ADDRESS and STALE.
enum
{
  TCPRESOLVE_PENDING = 1, // a query is under way: connect again later
  TCPRESOLVE_ADDRESS = 2,
  TCPRESOLVE_STALE = 3,   // an expired cached address, offered while a fresh query runs
  TCPRESOLVE_FAILED = 4,
};

typedef int32_t (*TCPResolve_Func)(const char* host, uint32_t* address);

extern TCPResolve_Func g_TCPResolve_Func;

// The default: "localhost" and dotted IPv4 addresses give ADDRESS, anything else FAILED.
int32_t TCPResolve_NumericOnly(const char* host, uint32_t* address);
