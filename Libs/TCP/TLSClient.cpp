/*
 * Runs TLS sessions over non-blocking sockets for callers that poll. TLSClient_Connect gathers the
 * random generator, the CA bundle, the address, the socket and the mbedTLS set-up in that order,
 * and a repeated call keeps the first two. Reads and writes then drive the library, which reaches
 * the socket through two callbacks that turn "nothing now" into its WANT codes. The generator and
 * the cached bundle sit in s_Shared with counts of their users; it is changed without a lock, so
 * clients must be connected and disposed on one thread or under a lock the callers hold.
 */
#include "Libs/TCP/TLSClient.h"

#include "Libs/TCP/TCPResolve.h"
#include "Libs/TCP/mbedtls_compat.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The length is capped because the result has to fit an int. A short count is fine: the library
// sends the rest in a later call.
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
  // A plain 0 would tell the library that the stream has ended, so "no data yet" needs its own
  // code.
  if (rc == 0)
    return MBEDTLS_ERR_SSL_WANT_READ;
  // The library takes 0 from its receive callback as the end of the stream.
  if (rc == SOCKET_READ_CLOSED)
    return 0;
  return tlsclient_tcp_connected(socket->descriptor) ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : MBEDTLS_ERR_SSL_WANT_READ;
}

/* The state every client shares: one generator and one parsed bundle per process. */

struct _TLSClient_Shared
{
  // The generator keeps a pointer to this collector and draws from it again on a reseed, so both
  // must live, and be freed, together.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  uint8_t made;   // the two contexts are initialised
  uint8_t seeded;
  pid_t seededIn; // a forked child reseeds before its first draw
  // Clients that hold a pointer to drbg; TLSClient_DisposeShared leaves the generator alone while
  // this is above 0.
  uint32_t randomUsers;
  // The cached bundle, on which the cache holds one reference of its own.
  TLSClient_CABundle* current;
};
static _TLSClient_Shared s_Shared;

mbedtls_ctr_drbg_context* TLSClient_SharedRandom(void)
{
  if (!s_Shared.made)
  {
    mbedtls_entropy_init(&s_Shared.entropy);
    mbedtls_ctr_drbg_init(&s_Shared.drbg);
    s_Shared.made = 1;
  }
  // Separate from made, so that after a failed seeding the next call tries again without
  // initialising the contexts a second time.
  if (!s_Shared.seeded)
  {
    int rc = mbedtls_ctr_drbg_seed(&s_Shared.drbg, mbedtls_entropy_func, &s_Shared.entropy, s_Personalisation,
                                   sizeof(s_Personalisation) - 1);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", rc);
      return nullptr;
    }
    s_Shared.seeded = 1;
    s_Shared.seededIn = getpid();
  }
  else if (s_Shared.seededIn != getpid())
  {
    // After a fork, parent and child hold identical generator states and would draw the same
    // numbers. The process id is updated only on success, so a failed reseed is tried again at the
    // next call.
    int rc = mbedtls_ctr_drbg_reseed(&s_Shared.drbg, nullptr, 0);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "TLSClient: mbedtls_ctr_drbg_reseed failed: %d", rc);
      return nullptr;
    }
    s_Shared.seededIn = getpid();
  }
  return &s_Shared.drbg;
}

static bool _TLSClient_CABundle_Matches(const TLSClient_CABundle* bundle, const char* path, const struct stat* file)
{
  // Device and inode tell a file renamed into place from the old one even at equal size, and the
  // nanoseconds catch a second change within one second. A path of more than 255 characters was
  // cut when stored and therefore never matches.
  return strcmp(bundle->path, path) == 0 && bundle->device == (uint64_t)file->st_dev &&
         bundle->inode == (uint64_t)file->st_ino && bundle->size == (int64_t)file->st_size &&
         bundle->modifiedSeconds == (int64_t)file->st_mtim.tv_sec &&
         bundle->modifiedNanoseconds == (int64_t)file->st_mtim.tv_nsec;
}

void TLSClient_CABundle_Release(TLSClient_CABundle** bundle)
{
  if (bundle == nullptr || *bundle == nullptr)
    return;
  // The caller's pointer is cleared before the count is looked at, which also empties the cache
  // when that pointer is s_Shared.current itself. With the cache and two clients the count is 3;
  // replacing the bundle leaves 2, and the second client's release frees the chain.
  TLSClient_CABundle* held = *bundle;
  *bundle = nullptr;
  if (held->references > 1)
  {
    held->references--;
    return;
  }
  if (s_Shared.current == held)
    s_Shared.current = nullptr;
  mbedtls_x509_crt_free(&held->chain);
  WAllocator_Free(held);
}

int32_t TLSClient_CABundle_Acquire(const char* path, TLSClient_CABundle** bundle)
{
  *bundle = nullptr;
  if (path == nullptr || path[0] == '\0')
    return -1;
  struct stat file;
  // The identity is taken before parsing. If the file changes in between, the cache holds the
  // older identity, so the next call sees a difference and parses again instead of keeping
  // outdated certificates.
  bool known = stat(path, &file) == 0;
  if (known && s_Shared.current != nullptr && _TLSClient_CABundle_Matches(s_Shared.current, path, &file))
  {
    s_Shared.current->references++;
    *bundle = s_Shared.current;
    return 0;
  }
  TLSClient_CABundle* parsed = (TLSClient_CABundle*)WAllocator_Calloc(sizeof(TLSClient_CABundle));
  if (parsed == nullptr)
    return -2;
  mbedtls_x509_crt_init(&parsed->chain);
  // A positive result counts certificates of the bundle that did not parse; the rest are used.
  int rc = mbedtls_x509_crt_parse_file(&parsed->chain, path);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", rc);
    mbedtls_x509_crt_free(&parsed->chain);
    WAllocator_Free(parsed);
    return rc;
  }
  size_t length = strnlen(path, TLSCLIENT_CA_PATH_MAX);
  memcpy(parsed->path, path, length);
  parsed->path[length] = '\0';
  if (known)
  {
    parsed->device = (uint64_t)file.st_dev;
    parsed->inode = (uint64_t)file.st_ino;
    parsed->size = (int64_t)file.st_size;
    parsed->modifiedSeconds = (int64_t)file.st_mtim.tv_sec;
    parsed->modifiedNanoseconds = (int64_t)file.st_mtim.tv_nsec;
  }
  VLOG_DBG(s_Tag, "TLSClient: parsed the CA bundle %s (%d certificates skipped)", parsed->path, rc);
  // Reached only after a successful parse, so a failed one leaves the previous bundle cached.
  // Clients still verifying against the previous bundle keep it alive through their own
  // references.
  TLSClient_CABundle_Release(&s_Shared.current);
  // Without its file's identity the bundle is used once and not cached.
  parsed->references = known ? 2 : 1;
  if (known)
    s_Shared.current = parsed;
  *bundle = parsed;
  return 0;
}

// The cache gives up its bundle even when the result is 1; a further call after the last client is
// disposed then frees the generator. Clearing made lets TLSClient_SharedRandom start from nothing
// again.
int32_t TLSClient_DisposeShared(void)
{
  TLSClient_CABundle_Release(&s_Shared.current);
  if (s_Shared.randomUsers > 0)
    return 1;
  if (s_Shared.made)
  {
    mbedtls_ctr_drbg_free(&s_Shared.drbg);
    mbedtls_entropy_free(&s_Shared.entropy);
  }
  s_Shared.made = 0;
  s_Shared.seeded = 0;
  return 0;
}

static void _TLSClient_InitLibraryObjects(TLSClient* client)
{
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_init(&client->config);
}

// Unlike TCPClient_Initialize, a failure here does not clean up: the caller still has to call
// TLSClient_Dispose, as TLSClient_InitializePtr does.
int32_t TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port)
{
  memset(client, 0, sizeof(*client));
  // The library objects first, so that a record whose host failed can still be disposed.
  _TLSClient_InitLibraryObjects(client);
  client->random = nullptr;
  client->ca = nullptr;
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

// Has to come before the first connect that loads a bundle; once caLoaded is set, a new path no
// longer changes what this client verifies against. A null path counts as empty and makes the
// connect fail.
void TLSClient_SetCABundle(TLSClient* client, const char* path)
{
  if (path == nullptr)
    path = "";
  size_t length = strnlen(path, TLSCLIENT_CA_PATH_MAX);
  memcpy(client->caBundlePath, path, length);
  client->caBundlePath[length] = '\0';
}

// The failed state does not block another attempt, since TLSClient_Connect stops early only for
// the ready state. A socket left behind is replaced by the next attempt or closed on disconnect.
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
    client->random = TLSClient_SharedRandom();
    if (client->random == nullptr)
      return _TLSClient_Fail(client);
    // Counted once per client, guarded by seeded, to match the single decrement in
    // TLSClient_Dispose.
    s_Shared.randomUsers++;
    client->seeded = 1;
  }
  if (!client->caLoaded)
  {
    if (client->caBundlePath[0] == '\0')
    {
      VLOG_DBG(s_Tag, "TLSClient: CA bundle path not set.");
      return _TLSClient_Fail(client);
    }
    rc = TLSClient_CABundle_Acquire(client->caBundlePath, &client->ca);
    if (rc != 0)
      return _TLSClient_Fail(client);
    client->caLoaded = 1;
  }

  uint32_t address = 0;
  int32_t resolved = g_TCPResolve_Func(client->host.data, &address);
  // Nothing of the socket or session has been touched yet, so the caller can simply poll until the
  // name is resolved.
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
  // The defaults come first because they would overwrite the verification mode and the lowest
  // version set below.
  rc = mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_config_defaults failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, client->random);
  // The configuration keeps only a pointer to the chain, which the client's reference holds in
  // memory until TLSClient_Dispose has freed the configuration.
  mbedtls_ssl_conf_ca_chain(&client->config, &client->ca->chain, nullptr);
  mbedtls_compat_conf_min_tls12(&client->config);

  rc = mbedtls_ssl_setup(&client->ssl, &client->config);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_setup failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  // The library sends this name to the server and compares it with the certificate; without it a
  // valid certificate for another host would pass.
  rc = mbedtls_ssl_set_hostname(&client->ssl, client->host.data);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_set_hostname failed: %d", rc);
    return _TLSClient_Fail(client);
  }
  // The callbacks receive the Socket itself, so they must be detached before it is disposed, as
  // the reconnect above and TLSClient_Disconnect both do.
  mbedtls_ssl_set_bio(&client->ssl, client->socket, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
  client->state = TLSCLIENT_STATE_READY;
  return 0;
}

static size_t _TLSClient_ClampSize(uint32_t size)
{
  return size > (uint32_t)INT32_MAX ? (size_t)INT32_MAX : (size_t)size;
}

// Handshake failures, a rejected certificate among them, show up here or in TLSClient_Write and
// not in TLSClient_Connect. The state stays ready after an error, so a caller that wants to start
// over must disconnect first; otherwise TLSClient_Connect returns 0 at once.
int32_t TLSClient_Read(TLSClient* client, void* buffer, uint32_t size)
{
  // Without a socket the library has nothing to read from (and may not touch a freed one).
  if (client->socket == nullptr)
    return -1;
  int rc = mbedtls_ssl_read(&client->ssl, (unsigned char*)buffer, _TLSClient_ClampSize(size));
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
    return 0;
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
    return TLSCLIENT_READ_CLOSED;
  // The library gives 0 when the TCP connection ended without a close-notify. That is no clean end:
  // whatever followed may have been cut off, so it stays an error for the caller.
  if (rc == 0 && size > 0)
    rc = MBEDTLS_ERR_SSL_CONN_EOF;
  if (rc < 0)
    VLOG_ERR(s_Tag, "TLSClient: mbedtls_ssl_read failed: -0x%04X", (unsigned)-rc);
  return rc;
}

// A result of 0 means the same data and length must be offered again, because the library may
// already hold a record made from them. A positive count may be less than length, and the caller
// sends the rest.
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
  // The close-notify travels through the callbacks, so it is sent before they are detached and the
  // socket goes. It gets one attempt. The generator and the bundle stay with the client for a
  // later connect.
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
  // The session refers to the configuration, so it is freed first.
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_config_free(&client->config);
  // The configuration that pointed at them is gone, so the shared objects may go too.
  TLSClient_CABundle_Release(&client->ca);
  if (client->seeded && s_Shared.randomUsers > 0)
    s_Shared.randomUsers--;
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
