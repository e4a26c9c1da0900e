#include "Libs/TCP/TCPResolve.h"

#include <arpa/inet.h>
#include <cstring>

TCPResolve_Func g_TCPResolve_Func = TCPResolve_NumericOnly;

int32_t TCPResolve_NumericOnly(const char* host, uint32_t* address)
{
  if (host == nullptr)
    return TCPRESOLVE_FAILED;
  uint32_t found = 0;
  if (strcmp(host, "localhost") == 0)
    found = INADDR_LOOPBACK;
  else
  {
    struct in_addr parsed;
    if (inet_pton(AF_INET, host, &parsed) != 1)
      return TCPRESOLVE_FAILED;
    found = ntohl(parsed.s_addr);
  }
  if (address != nullptr)
    *address = found;
  return TCPRESOLVE_ADDRESS;
}
