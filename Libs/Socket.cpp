#include "Libs/Socket.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

static const char s_Tag[] = "Socket";

// A count must come back as a positive i32; larger requests are served in pieces by the caller.
static uint32_t _Socket_ClampSize(uint32_t size)
{
  return size > (uint32_t)INT32_MAX ? (uint32_t)INT32_MAX : size;
}

// Only a stream ends with a read of 0 bytes; on a datagram socket that is an empty datagram.
static bool _Socket_IsStream(int32_t descriptor)
{
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type == SOCK_STREAM;
}

int32_t Socket_Initialize(Socket* socket, int32_t type, int32_t protocol, uint32_t address, uint16_t port,
                          const int32_t* existingDescriptor)
{
  memset(&socket->peer, 0, sizeof(socket->peer));
  if (existingDescriptor != nullptr)
  {
    socket->descriptor = *existingDescriptor;
    socket->state = SOCKET_STATE_ACTIVE;
    return 0;
  }
  socket->state = SOCKET_STATE_CLOSED;
  socket->descriptor = ::socket(AF_INET, type, protocol);
  if (socket->descriptor < 0)
  {
    socket->descriptor = -1;
    return -1;
  }
  socket->peer.sin_family = AF_INET;
  socket->peer.sin_port = htons(port);
  socket->peer.sin_addr.s_addr = htonl(address);
  // A blocking descriptor would stall the one worker thread on connect or read.
  int flags = fcntl(socket->descriptor, F_GETFL, 0);
  if (flags < 0 || fcntl(socket->descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
  {
    close(socket->descriptor);
    socket->descriptor = -1;
    return -2;
  }
  // Its outcome shows in the first read or write; waiting for it here would block.
  (void)connect(socket->descriptor, (const struct sockaddr*)&socket->peer, sizeof(socket->peer));
  socket->state = SOCKET_STATE_CONNECTING;
  return 0;
}

int32_t Socket_InitializePtr(int32_t type, int32_t protocol, uint32_t address, uint16_t port,
                             const int32_t* existingDescriptor, Socket** socket)
{
  Socket* created = (Socket*)WAllocator_Calloc(sizeof(Socket));
  if (created == nullptr)
    return -1;
  int32_t rc = Socket_Initialize(created, type, protocol, address, port, existingDescriptor);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Socket_Initialize: %i", rc);
    WAllocator_Free(created);
    return -2;
  }
  *socket = created;
  return 0;
}

int32_t Socket_Read(Socket* socket, void* buffer, uint32_t size)
{
  if (socket->descriptor < 0)
    return -1;
  // recv of 0 bytes also gives 0, which would read as the end of the stream.
  if (size == 0)
    return 0;
  ssize_t got = recv(socket->descriptor, buffer, _Socket_ClampSize(size), 0);
  if (got < 0)
  {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    {
      socket->state = SOCKET_STATE_ACTIVE;
      return 0;
    }
    socket->state = SOCKET_STATE_FAILED;
    return -1;
  }
  if (got == 0 && _Socket_IsStream(socket->descriptor))
  {
    socket->state = SOCKET_STATE_PEER_CLOSED;
    return SOCKET_READ_CLOSED;
  }
  socket->state = SOCKET_STATE_ACTIVE;
  return (int32_t)got;
}

int32_t Socket_Write(Socket* socket, const void* data, uint32_t length)
{
  if (socket->descriptor < 0)
    return -1;
  ssize_t sent = send(socket->descriptor, data, _Socket_ClampSize(length), MSG_NOSIGNAL);
  if (sent < 0)
  {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return 0;
    socket->state = SOCKET_STATE_FAILED;
    return -1;
  }
  return (int32_t)sent;
}

int32_t Socket_Disconnect(Socket* socket)
{
  if (socket->descriptor >= 0)
    close(socket->descriptor);
  socket->descriptor = -1;
  socket->state = SOCKET_STATE_CLOSED;
  return 1;
}

void Socket_Dispose(Socket* socket)
{
  Socket_Disconnect(socket);
}

void Socket_DisposePtr(Socket** socket)
{
  if (socket == nullptr || *socket == nullptr)
    return;
  Socket_Disconnect(*socket);
  WAllocator_Free(*socket);
  *socket = nullptr;
}
