// TCPClient: a host name and port over a non-blocking Socket, the byte transport of the cloud
// connection, of "http" requests and of the logic engine's TCP carrier block. Connect resolves the
// host without waiting and only starts the connection; a refused or lost one shows as a failed read
// or write, and a peer that closed shows as a read of SOCKET_READ_CLOSED.
#pragma once

#include "Libs/Socket.h"
#include "Libs/wString.h"

#include <cstdint>

enum
{
  TCPCLIENT_STATE_NEW = 0,
  TCPCLIENT_STATE_CONNECTED = 2, // the socket was created and its connection started
  TCPCLIENT_STATE_DISCONNECTED = 3,
};

struct TCPClient
{
  wString host; // a host name or a dotted IPv4 address
  uint16_t port;
  int32_t state;
  Socket* socket; // owned, null when there is none
};

// Construction. A null host leaves it empty. 0; -1 when the host text has no memory.
int32_t TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port);
// 0 and the record stored; -1 no memory; -2 the initialisation failed (nothing kept).
int32_t TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** client);

// Transport, in the shape of a byte carrier and of the HTTP client's transport operations.
// 0 connected or connection started (also when already connected); 2 name resolution pending (no
// socket made); 3 the name did not resolve or no socket could be made.
int32_t TCPClient_Connect(TCPClient* client);
// -1 without a socket, else as Socket_Read and Socket_Write: a read gives SOCKET_READ_CLOSED (-2)
// once the peer has closed the connection.
int32_t TCPClient_Read(TCPClient* client, void* buffer, uint32_t size);
int32_t TCPClient_Write(TCPClient* client, const void* data, uint32_t length);
// Closes the socket; always 1. A later connect makes a new one.
int32_t TCPClient_Disconnect(TCPClient* client);

// Disconnects and releases the host text.
void TCPClient_Dispose(TCPClient* client);
void TCPClient_DisposePtr(TCPClient** client);
// The HTTP client's untyped dispose entry; forwards to TCPClient_DisposePtr.
void TCPClient_Interface_DisposePtr(void** context);
