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

struct TLSClient
{
  wString host;
  uint16_t port;
  int32_t state;
  char caBundlePath[TLSCLIENT_CA_PATH_MAX + 1]; // empty until set
  Socket* socket;                               // owned, null when there is none
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config config;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt caChain;
  uint8_t seeded;   // the CTR-DRBG has been seeded
  uint8_t caLoaded; // the CA bundle has been parsed into the chain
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
// The byte count; 0 while the handshake or the transport waits; a negative mbedTLS error otherwise
// (the peer's close-notify is MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY and is not logged).
int32_t TLSClient_Read(TLSClient* client, void* buffer, uint32_t size);
int32_t TLSClient_Write(TLSClient* client, const void* data, uint32_t length);
// Sends the close-notify (its failure ignored) and closes the socket; always 1.
int32_t TLSClient_Disconnect(TLSClient* client);

// Disconnects, frees the library objects and the host text, and zero-fills the record.
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);
// The HTTP client's untyped dispose entry; forwards to TLSClient_DisposePtr.
void TLSClient_Interface_DisposePtr(void** context);
