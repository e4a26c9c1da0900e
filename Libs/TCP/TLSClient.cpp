#include "Libs/TCP/TLSClient.h"

#include "Libs/TCP/TCPResolve.h"
#include "Libs/TCP/mbedtls_compat.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

static const char s_Tag[] = "TLSClient";

static const uint32_t s_HostCapacity = 8;
static const unsigned char s_Personalisation[] = "tlsclient";

const char* g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;

// The pending error of the descriptor (reading it clears it); 0 when there is none, -1 when the
// option cannot be read.
static int _tlsclient_socket_error(int32_t descriptor)
{
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return -1;
  return error;
}

// 1 when the socket has no pending error, else 0.
static int tlsclient_tcp_connected(int32_t descriptor)
{
  return _tlsclient_socket_error(descriptor) == 0 ? 1 : 0;
}

static int tlsclient_bio_send(void* context, const unsigned char* data, size_t length)
{
  Socket* socket = (Socket*)context;
  int32_t rc = Socket_Write(socket, data, length > (size_t)INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)length);
  if (rc > 0)
    return rc;
  if (rc == 0)
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  return tlsclient_tcp_connected(socket->descriptor) ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : MBEDTLS_ERR_SSL_WANT_WRITE;
}

static int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t length)
{
  Socket* socket = (Socket*)context;
  int32_t rc = Socket_Read(socket, buffer, length > (size_t)INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)length);
  if (rc > 0)
    return rc;
  if (rc == 0)
    return MBEDTLS_ERR_SSL_WANT_READ;
  return tlsclient_tcp_connected(socket->descriptor) ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : MBEDTLS_ERR_SSL_WANT_READ;
}

static void _TLSClient_InitLibraryObjects(TLSClient* client)
{
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_init(&client->config);
  mbedtls_ctr_drbg_init(&client->drbg);
  mbedtls_entropy_init(&client->entropy);
  mbedtls_x509_crt_init(&client->caChain);
}

int32_t TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port)
{
  memset(client, 0, sizeof(*client));
  // The library objects first, so that a record whose host failed can still be disposed.
  _TLSClient_InitLibraryObjects(client);
  client->seeded = 0;
  client->caLoaded = 0;
  client->caBundlePath[0] = '\0';
  client->socket = nullptr;
  client->port = port;
  client->state = TLSCLIENT_STATE_NEW;
  if (wString_Initialize(&client->host, s_HostCapacity) != 0)
    return -1;
  if (host != nullptr && wString_Set(&client->host, host) != 0)
    return -1;
  return 0;
}

int32_t TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** client)
{
  TLSClient* created = (TLSClient*)WAllocator_Calloc(sizeof(TLSClient));
  if (created == nullptr)
    return -1;
  if (TLSClient_Initialize(created, host, port) != 0)
  {
    TLSClient_Dispose(created);
    WAllocator_Free(created);
    return -1;
  }
  *client = created;
  return 0;
}

void TLSClient_SetCABundle(TLSClient* client, const char* path)
{
  if (path == nullptr)
    path = "";
  size_t length = strnlen(path, TLSCLIENT_CA_PATH_MAX);
  memcpy(client->caBundlePath, path, length);
  client->caBundlePath[length] = '\0';
}

static int32_t _TLSClient_Fail(TLSClient* client)
{
  client->state = TLSCLIENT_STATE_FAILED;
  return 3;
}

int32_t TLSClient_Connect(TLSClient* client)
{
  if (client->state == TLSCLIENT_STATE_READY)
    return 0;
  int rc;
  if (!client->seeded)
  {
    rc = mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy, s_Personalisation,
                               sizeof(s_Personalisation) - 1);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", rc);
      return _TLSClient_Fail(client);
    }
    client->seeded = 1;
  }
  if (!client->caLoaded)
  {
    if (client->caBundlePath[0] == '\0')
    {
      VLOG_DBG(s_Tag, "TLSClient: CA bundle path not set.");
      return _TLSClient_Fail(client);
    }
    // A positive result counts certificates of the bundle that did not parse; the rest are used.
    rc = mbedtls_x509_crt_parse_file(&client->caChain, client->caBundlePath);
    if (rc < 0)
    {
      VLOG_ERR(s_Tag, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", rc);
      return _TLSClient_Fail(client);
    }
    client->caLoaded = 1;
  }

  uint32_t address = 0;
  int32_t resolved = g_TCPResolve_Func(client->host.data, &address);
  if (resolved == TCPRESOLVE_PENDING)
  {
    client->state = TLSCLIENT_STATE_PENDING;
    return 2;
  }
  if (resolved != TCPRESOLVE_ADDRESS && resolved != TCPRESOLVE_STALE)
  {
    VLOG_ERR(s_Tag, "TLSClient: DNS resolve failed: %i", resolved);
    return _TLSClient_Fail(client);
  }

  // The library may still point at the socket about to go.
  mbedtls_ssl_set_bio(&client->ssl, nullptr, nullptr, nullptr, nullptr);
  Socket_DisposePtr(&client->socket);
  int32_t created = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, nullptr, &client->socket);
  if (created != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: Socket_InitializePtr failed: %d", created);
    return _TLSClient_Fail(client);
  }
  // An error already pending on a fresh socket means the peer refused at once; trying again with
  // new sockets on every poll would only hide that behind the caller's time-out.
  int pending = _tlsclient_socket_error(client->socket->descriptor);
  if (pending != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: connection to %s failed: %s", client->host.data,
             pending > 0 ? strerror(pending) : "unknown");
    Socket_DisposePtr(&client->socket);
    return _TLSClient_Fail(client);
  }

  // A retry after a failed set-up starts from fresh objects, so nothing of the last one leaks.
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_free(&client->config);
  mbedtls_ssl_config_init(&client->config);
  rc = mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_config_defaults failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, &client->drbg);
  mbedtls_ssl_conf_ca_chain(&client->config, &client->caChain, nullptr);
  mbedtls_compat_conf_min_tls12(&client->config);

  rc = mbedtls_ssl_setup(&client->ssl, &client->config);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_setup failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  rc = mbedtls_ssl_set_hostname(&client->ssl, client->host.data);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_set_hostname failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  mbedtls_ssl_set_bio(&client->ssl, client->socket, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
  client->state = TLSCLIENT_STATE_READY;
  return 0;
}

static size_t _TLSClient_ClampSize(uint32_t size)
{
  return size > (uint32_t)INT32_MAX ? (size_t)INT32_MAX : (size_t)size;
}

int32_t TLSClient_Read(TLSClient* client, void* buffer, uint32_t size)
{
  // Without a socket the library has nothing to read from (and may not touch a freed one).
  if (client->socket == nullptr)
    return -1;
  int rc = mbedtls_ssl_read(&client->ssl, (unsigned char*)buffer, _TLSClient_ClampSize(size));
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
    return 0;
  if (rc < 0 && rc != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_read failed: -0x%04X", (unsigned)-rc);
  return rc;
}

int32_t TLSClient_Write(TLSClient* client, const void* data, uint32_t length)
{
  if (client->socket == nullptr)
    return -1;
  int rc = mbedtls_ssl_write(&client->ssl, (const unsigned char*)data, _TLSClient_ClampSize(length));
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
    return 0;
  if (rc < 0)
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_write failed: -0x%04X", (unsigned)-rc);
  return rc;
}

int32_t TLSClient_Disconnect(TLSClient* client)
{
  if (client->socket != nullptr)
    (void)mbedtls_ssl_close_notify(&client->ssl);
  mbedtls_ssl_set_bio(&client->ssl, nullptr, nullptr, nullptr, nullptr);
  Socket_DisposePtr(&client->socket);
  client->state = TLSCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TLSClient_Dispose(TLSClient* client)
{
  TLSClient_Disconnect(client);
  mbedtls_x509_crt_free(&client->caChain);
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_config_free(&client->config);
  mbedtls_ctr_drbg_free(&client->drbg);
  mbedtls_entropy_free(&client->entropy);
  wString_Dispose(&client->host);
  memset(client, 0, sizeof(*client));
}

void TLSClient_DisposePtr(TLSClient** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  TLSClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = nullptr;
}

void TLSClient_Interface_DisposePtr(void** context)
{
  TLSClient_DisposePtr((TLSClient**)context);
}
