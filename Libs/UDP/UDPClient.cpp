/*
 * Exchanges datagrams with one IPv4 peer over a connected, non-blocking socket. Connect resolves
 * the host through g_UDPClient_Resolve, opens the socket and sets state 2; Read and Write then use
 * the descriptor until Disconnect closes it and sets state 3. Host and port are kept, so Connect
 * may follow a Disconnect. A descriptor of -1 means that no socket is open.
 */
#include "Libs/UDP/UDPClient.h"

#include "Libs/TCP/TCPResolve.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static const char s_Tag[] = "UDPClient";

// A reference and not a copy: setting a resolver through either name changes it for both.
UDPClient_ResolveFn& g_UDPClient_Resolve = g_TCPResolve_Func;

int32_t UDPClient_ResolveNumeric(const char* host, uint32_t* address)
{
  if (host == nullptr || host[0] == '\0')
    return 4;
  uint32_t found = 0;
  if (strcmp(host, "localhost") == 0)
  {
    found = INADDR_LOOPBACK;
  }
  else
  {
    struct in_addr parsed;
    if (inet_pton(AF_INET, host, &parsed) != 1)
    {
      VLOG_WRN(s_Tag, "UDPClient_ResolveNumeric: no resolver for the host name \"%s\"", host);
      return 4;
    }
    found = ntohl(parsed.s_addr);
  }
  if (address != nullptr)
    *address = found;
  return 2;
}

static void _UDPClient_CloseSocket(UDPClient* client)
{
  if (client->descriptor >= 0)
    close(client->descriptor);
  // Forgotten at once, as the system may give the same number to another file and a second close
  // would hit that.
  client->descriptor = -1;
}

// -1 socket, -2 non-blocking mode, -3 connect. Unlike a TCP connect, a UDP connect finishes at once, so its
// failure (no route to the peer) is known here and reported.
static int32_t _UDPClient_OpenSocket(UDPClient* client, uint32_t address)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
  {
    close(fd);
    return -2;
  }
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(client->port);
  peer.sin_addr.s_addr = htonl(address);
  // Fixes the peer, so send and recv need no address and the kernel drops datagrams from other
  // senders.
  if (connect(fd, (const struct sockaddr*)&peer, sizeof peer) != 0)
  {
    close(fd);
    return -3;
  }
  client->descriptor = fd;
  return 0;
}

int32_t UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port)
{
  memset(client, 0, sizeof *client);
  // 0 is a valid descriptor, so the cleared field must not stay 0, or a later close would shut a
  // file that is not ours.
  client->descriptor = -1;
  if (wString_Initialize(&client->host, 8) != 0)
    return -1;
  if (wString_Set(&client->host, host) != 0)
  {
    wString_Dispose(&client->host);
    return -1;
  }
  client->port = port;
  client->state = 0;
  return 0;
}

int32_t UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out)
{
  UDPClient* client = (UDPClient*)WAllocator_Alloc(sizeof(UDPClient));
  if (client == nullptr)
    return -1;
  int32_t rc = UDPClient_Initialize(client, host, port);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "UDPClient_Initialize: %i", rc);
    WAllocator_Free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int32_t UDPClient_Connect(UDPClient* client)
{
  if (client->state == 2 && client->descriptor >= 0)
    return 0;
  uint32_t address = 0;
  int32_t rc = g_UDPClient_Resolve(client->host.text, &address);
  // A 1 from the resolver becomes 2 for the caller, with socket and state untouched. Both 2 and 3
  // go on with the address; anything else, such as 4 from UDPClient_ResolveNumeric, ends in 3.
  if (rc == 1)
    return 2;
  if (rc != 2 && rc != 3)
    return 3;
  VLOG_DBG(s_Tag, "UDPClient_Connect(%s:%u);", client->host.text, (unsigned)client->port);
  _UDPClient_CloseSocket(client);
  rc = _UDPClient_OpenSocket(client, address);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Socket_InitializePtr: %i", rc);
    return 3;
  }
  client->state = 2;
  return 0;
}

int32_t UDPClient_Read(UDPClient* client, void* buffer, uint32_t length)
{
  if (client->descriptor < 0)
    return -1;
  ssize_t n = recv(client->descriptor, buffer, length, 0);
  // 0 can be an empty datagram as well as nothing waiting. A datagram longer than the buffer is
  // cut and its rest is lost.
  if (n >= 0)
    return (int32_t)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return 0;
  return -1;
}

int32_t UDPClient_Write(UDPClient* client, const void* data, uint32_t length)
{
  if (client->descriptor < 0)
    return -1;
  ssize_t n = send(client->descriptor, data, length, MSG_NOSIGNAL);
  if (n >= 0)
    return (int32_t)n;
  // 0 means that nothing was sent for now and the socket is still usable; -1 is a real error or no
  // socket.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return 0;
  return -1;
}

int32_t UDPClient_Disconnect(UDPClient* client)
{
  VLOG_DBG(s_Tag, "UDPClient_Disconnect(%s:%u);", client->host.text != nullptr ? client->host.text : "",
    (unsigned)client->port);
  _UDPClient_CloseSocket(client);
  client->state = 3;
  return 1;
}

void UDPClient_Dispose(UDPClient* client)
{
  VLOG_DBG(s_Tag, "UDPClient_Dispose(%p)", (void*)client);
  // Before the host text is released, because UDPClient_Disconnect still logs it.
  UDPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  UDPClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = nullptr;
}
