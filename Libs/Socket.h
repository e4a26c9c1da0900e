// Socket: one non-blocking outgoing IPv4 socket, the byte transport under the TCP and TLS clients
// (and the UDP client). It creates the descriptor, starts the connection in the background and
// reports a call that would block as zero bytes, so the cooperative task that owns it only polls.
#pragma once

#include <cstdint>
#include <netinet/in.h>

enum
{
  SOCKET_STATE_FAILED = -1,    // a read or write failed
  SOCKET_STATE_CLOSED = 0,
  SOCKET_STATE_CONNECTING = 1, // the connection was started
  SOCKET_STATE_ACTIVE = 2,     // a read has been made, or an existing descriptor was adopted
  SOCKET_STATE_PEER_CLOSED = 3, // a read found the end of the stream: the peer sends no more
};

// What a read gives once the peer has closed its side. It is negative, so callers that take any
// negative read as the end of the connection stay right, and it differs from "nothing now" (0), so
// a dead connection shows at once rather than at the caller's time-out.
inline constexpr int32_t SOCKET_READ_CLOSED = -2;

struct Socket
{
  int32_t descriptor; // -1 when there is none
  int32_t state;
  struct sockaddr_in peer; // network byte order, as the kernel wants it
};

// Construction. With an existing descriptor it is adopted (state active) and nothing is created.
// Otherwise an IPv4 socket of the type and protocol is created, made non-blocking and its connect
// to address:port (host order) started; a refused or lost connection shows later as a failed read
// or write. 0; -1 the socket cannot be created; -2 it cannot be made non-blocking (closed again).
int32_t Socket_Initialize(Socket* socket, int32_t type, int32_t protocol, uint32_t address, uint16_t port,
                          const int32_t* existingDescriptor);
// 0 and the record stored; -1 no memory; -2 the initialisation failed (nothing kept).
int32_t Socket_InitializePtr(int32_t type, int32_t protocol, uint32_t address, uint16_t port,
                             const int32_t* existingDescriptor, Socket** socket);

// Transport. The byte count; 0 when the call would block (or for a size of 0, or an empty datagram);
// SOCKET_READ_CLOSED once the peer has closed a stream connection (state peer closed, and again on
// every later read); -1 without a descriptor or on any other error (state failed).
int32_t Socket_Read(Socket* socket, void* buffer, uint32_t size);
// The byte count; 0 when the call would block; -1 without a descriptor or on any other error (state
// failed). Never raises SIGPIPE on a broken connection.
int32_t Socket_Write(Socket* socket, const void* data, uint32_t length);

// Closes the descriptor; always 1.
int32_t Socket_Disconnect(Socket* socket);
void Socket_Dispose(Socket* socket);
void Socket_DisposePtr(Socket** socket);
