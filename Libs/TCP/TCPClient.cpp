/*
 * Moves bytes over one TCP connection for callers that poll. TCPClient_Connect resolves the host,
 * drops any earlier socket and makes a new one; reads and writes then pass straight to that
 * socket. The state only tells TCPClient_Connect whether work is left, so after a lost connection
 * TCPClient_Disconnect has to run before a new one can be made.
 */
#include "Libs/TCP/TCPClient.h"

#include "Libs/TCP/TCPResolve.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

static const char s_Tag[] = "TCPClient";

static const uint32_t s_HostCapacity = 8;

int32_t TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port)
{
  memset(client, 0, sizeof(*client));
  if (wString_Initialize(&client->host, s_HostCapacity) != 0)
    return -1;
  if (host != nullptr && wString_Set(&client->host, host) != 0)
  {
    wString_Dispose(&client->host);
    return -1;
  }
  client->port = port;
  client->state = TCPCLIENT_STATE_NEW;
  client->socket = nullptr;
  return 0;
}

int32_t TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** client)
{
  TCPClient* created = (TCPClient*)WAllocator_Calloc(sizeof(TCPClient));
  if (created == nullptr)
    return -1;
  int32_t rc = TCPClient_Initialize(created, host, port);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TCPClient_Initialize: %i", rc);
    // A failed TCPClient_Initialize has already released its host text, so the bare record is all
    // that is left to free.
    WAllocator_Free(created);
    return -2;
  }
  *client = created;
  return 0;
}

int32_t TCPClient_Connect(TCPClient* client)
{
  if (client->state == TCPCLIENT_STATE_CONNECTED)
    return 0;
  uint32_t address = 0;
  int32_t resolved = g_TCPResolve_Func(client->host.data, &address);
  if (resolved == TCPRESOLVE_PENDING)
    return 2;
  if (resolved != TCPRESOLVE_ADDRESS && resolved != TCPRESOLVE_STALE)
    return 3;
  // An earlier socket goes before its pointer is overwritten. If making the new one fails, the
  // state stays as it was and the next call tries again from the name.
  Socket_DisposePtr(&client->socket);
  int32_t rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, nullptr, &client->socket);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Socket_InitializePtr: %i", rc);
    return 3;
  }
  client->state = TCPCLIENT_STATE_CONNECTED;
  return 0;
}

int32_t TCPClient_Read(TCPClient* client, void* buffer, uint32_t size)
{
  if (client->socket == nullptr)
    return -1;
  return Socket_Read(client->socket, buffer, size);
}

int32_t TCPClient_Write(TCPClient* client, const void* data, uint32_t length)
{
  if (client->socket == nullptr)
    return -1;
  return Socket_Write(client->socket, data, length);
}

// The host and port stay, so the same record can connect again.
int32_t TCPClient_Disconnect(TCPClient* client)
{
  Socket_DisposePtr(&client->socket);
  client->state = TCPCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TCPClient_Dispose(TCPClient* client)
{
  TCPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  TCPClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = nullptr;
}

void TCPClient_Interface_DisposePtr(void** context)
{
  TCPClient_DisposePtr((TCPClient**)context);
}
