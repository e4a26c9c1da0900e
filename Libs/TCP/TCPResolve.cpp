/*
 * Holds the replaceable resolver hook and its default, which answers at once from the text alone
 * and so never reports a pending or stale result.
 */
#include "Libs/TCP/TCPResolve.h"

#include "Libs/VLog/VLog.h"

#include <arpa/inet.h>
#include <cstring>

static const char s_Tag[] = "TCPResolve";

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
    {
      // A name reaching this default means the DNS client was never installed as the resolver.
      if (host[0] != '\0')
        VLOG_WRN(s_Tag, "TCPResolve_NumericOnly: no resolver for the host name \"%s\"", host);
      return TCPRESOLVE_FAILED;
    }
    found = ntohl(parsed.s_addr);
  }
  if (address != nullptr)
    *address = found;
  return TCPRESOLVE_ADDRESS;
}
