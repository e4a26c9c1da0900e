// TLSClient: a host name and port over a non-blocking Socket with an mbedTLS session on top, the
// transport of "https" requests. The server's certificate is always verified against a CA bundle
// file, the host name is sent and checked, and nothing older than TLS 1.2 is accepted. The handshake
// runs inside the first reads and writes, which return 0 until it has finished.
#pragma once

#include "Libs/Socket.h"
#include "Libs/wString.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

// The system's CA bundle; the HTTP client hands g_TLSClient_CABundlePath (this by default) to
// TLSClient_SetCABundle.
inline constexpr char TLSCLIENT_CA_BUNDLE_DEFAULT[] = "/etc/ssl/certs/ca-certificates.crt";
extern const char* g_TLSClient_CABundlePath;

enum
{
  TLSCLIENT_STATE_FAILED = -1,
  TLSCLIENT_STATE_NEW = 0,
  TLSCLIENT_STATE_PENDING = 1, // name resolution or TCP connection not finished
  TLSCLIENT_STATE_READY = 3,   // TLS session set up; the handshake runs in the first read or write
  TLSCLIENT_STATE_DISCONNECTED = 4,
};

inline constexpr uint32_t TLSCLIENT_CA_PATH_MAX = 255;

// A clean end of the session (the peer's close-notify) reads as this, as a closed TCP peer does from
// TCPClient_Read. A TCP close without a close-notify stays an error (MBEDTLS_ERR_SSL_CONN_EOF): the
// stream may have been cut short.
inline constexpr int32_t TLSCLIENT_READ_CLOSED = SOCKET_READ_CLOSED;

// A parsed CA bundle, shared by every client that connects while its file stays the same. Parsing a
// system bundle takes long on the gateway, so it happens once per process and again only when the
// file's identity, size or modification time changes. Clients hold a reference, so a bundle replaced
// meanwhile stays valid for the sessions that still verify against it.
struct TLSClient_CABundle
{
  mbedtls_x509_crt chain;
  char path[TLSCLIENT_CA_PATH_MAX + 1];
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  uint32_t references; // the cache's own while it is the current one, and one per client
};

struct TLSClient
{
  wString host;
  uint16_t port;
  int32_t state;
  char caBundlePath[TLSCLIENT_CA_PATH_MAX + 1]; // empty until set
  Socket* socket;                               // owned, null when there is none
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config config;
  mbedtls_ctr_drbg_context* random; // the process's shared generator, null until taken
  TLSClient_CABundle* ca;           // a reference to the shared bundle, null until loaded
  uint8_t seeded;   // the client has taken the seeded shared generator
  uint8_t caLoaded; // the client holds a parsed CA bundle
};

// Construction. A null host leaves it empty. 0; -1 when the host text has no memory.
int32_t TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port);
// 0 and the record stored; -1 no memory or the initialisation failed (nothing kept).
int32_t TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** client);
// Keeps at most 255 characters of the path.
void TLSClient_SetCABundle(TLSClient* client, const char* path);

// Transport, in the shape of the HTTP client's transport operations.
// 0 ready (the session is set up); 2 pending: name resolution under way, connect again; 3 failed
// (state failed, logged): no CA bundle, an unreadable one, an unresolvable host, a refused
// connection or a library setup error.
int32_t TLSClient_Connect(TLSClient* client);
// The byte count; 0 while the handshake or the transport waits; TLSCLIENT_READ_CLOSED after the
// peer's close-notify (not logged); -1 without a socket; a negative mbedTLS error otherwise, among
// them MBEDTLS_ERR_SSL_CONN_EOF when the TCP connection ended without a close-notify.
int32_t TLSClient_Read(TLSClient* client, void* buffer, uint32_t size);
int32_t TLSClient_Write(TLSClient* client, const void* data, uint32_t length);
// Sends the close-notify (its failure ignored) and closes the socket; always 1.
int32_t TLSClient_Disconnect(TLSClient* client);

// Disconnects, frees the library objects and the host text, gives back the shared bundle and
// generator, and zero-fills the record.
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);
// The HTTP client's untyped dispose entry; forwards to TLSClient_DisposePtr.
void TLSClient_Interface_DisposePtr(void** context);

/* The state every client shares. */
// The process's CTR-DRBG, seeded once from the entropy collector with the personalisation
// "tlsclient" (and reseeded first in a forked child, which must not repeat its parent's stream);
// null, logged, when seeding fails.
mbedtls_ctr_drbg_context* TLSClient_SharedRandom(void);
// The parsed bundle at path, with a reference taken for the caller: the cached one while the file is
// unchanged, else a fresh parse that becomes the cached one. 0; -1 no path; -2 no memory; otherwise
// the negative result of mbedtls_x509_crt_parse_file (logged). A bundle of which only some
// certificates parse is used.
int32_t TLSClient_CABundle_Acquire(const char* path, TLSClient_CABundle** bundle);
// Gives a reference back and clears the pointer; the last one frees the chain.
void TLSClient_CABundle_Release(TLSClient_CABundle** bundle);
// Drops the cached bundle and, when no client holds it any more, the shared generator; for shutdown
// and tests. 0 everything was freed; 1 the generator is still taken by a client and stays.
int32_t TLSClient_DisposeShared(void);
