#include "Libs/TCP/TLSClient.h"
#include "Libs/TCP/TCPResolve.h"

#include "../FilesLogCapture.h"
#include "LoopbackPeer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace
{

using loopback::Until;

// Throwaway certificates made with the library's own writer: P-256 keys keep this quick under emulation.
struct Issued
{
  mbedtls_pk_context key;
  std::string pem;
};

struct Authority
{
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  Issued ca;
  Issued server;        // CN=localhost, signed by ca
  Issued wrongHost;     // CN=wrong.example, signed by ca
  Issued otherCA;       // an authority nobody trusts
  Issued untrusted;     // CN=localhost, signed by otherCA
};
Authority* s_Authority = nullptr;

bool MakeKey(Issued* issued)
{
  mbedtls_pk_init(&issued->key);
  return mbedtls_pk_setup(&issued->key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
         mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(issued->key), mbedtls_ctr_drbg_random,
                             &s_Authority->drbg) == 0;
}

bool Issue(Issued* subject, const char* subjectName, Issued* issuer, const char* issuerName, bool isCA, int serial)
{
  if (!MakeKey(subject))
    return false;
  mbedtls_x509write_cert writer;
  mbedtls_x509write_crt_init(&writer);
  mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&writer, &subject->key);
  mbedtls_x509write_crt_set_issuer_key(&writer, issuer != nullptr ? &issuer->key : &subject->key);
  bool ok = mbedtls_x509write_crt_set_subject_name(&writer, subjectName) == 0 &&
            mbedtls_x509write_crt_set_issuer_name(&writer, issuerName) == 0 &&
            mbedtls_x509write_crt_set_validity(&writer, "20200101000000", "20491231235959") == 0 &&
            mbedtls_x509write_crt_set_basic_constraints(&writer, isCA ? 1 : 0, -1) == 0;
  mbedtls_mpi number;
  mbedtls_mpi_init(&number);
  ok = ok && mbedtls_mpi_lset(&number, serial) == 0 && mbedtls_x509write_crt_set_serial(&writer, &number) == 0;
  unsigned char pem[4096];
  ok = ok && mbedtls_x509write_crt_pem(&writer, pem, sizeof(pem), mbedtls_ctr_drbg_random, &s_Authority->drbg) == 0;
  if (ok)
    subject->pem = (const char*)pem;
  mbedtls_mpi_free(&number);
  mbedtls_x509write_crt_free(&writer);
  return ok;
}

// A one-connection TLS server on a thread of its own, blocking on its side: it shakes hands,
// answers the first message with "echo:" and the message, then sends its close-notify.
class TLSServer
{
public:
  // A held server accepts but stays silent until Release.
  TLSServer(const Issued& identity, bool held = false) : m_Identity(identity), m_Held(held)
  {
    m_Listener = loopback::Open(&m_Port);
    if (m_Listener >= 0)
      m_Thread = std::thread([this] { Serve(); });
  }
  ~TLSServer()
  {
    if (m_Thread.joinable())
      m_Thread.join();
    if (m_Listener >= 0)
      close(m_Listener);
  }
  uint16_t Port() const { return m_Port; }
  void Release() { m_Held = false; }
  void Join()
  {
    if (m_Thread.joinable())
      m_Thread.join();
  }
  std::atomic<int> handshake{1}; // 1 until it ends: then 0, or the library's error
  std::string received;

private:
  static int Send(void* context, const unsigned char* data, size_t length)
  {
    ssize_t rc = send(*(int*)context, data, length, MSG_NOSIGNAL);
    return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
  }
  static int Recv(void* context, unsigned char* data, size_t length)
  {
    ssize_t rc = recv(*(int*)context, data, length, 0);
    return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
  }
  void Serve()
  {
    int fd = loopback::Accept(m_Listener);
    if (fd < 0)
    {
      handshake = -1;
      return;
    }
    // A client that gave up must not keep this thread (and the test) waiting.
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    Until([this] { return !m_Held.load(); });
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt certificate;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&certificate);
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc == 0)
      rc = mbedtls_x509_crt_parse(&certificate, (const unsigned char*)m_Identity.pem.c_str(), m_Identity.pem.size() + 1);
    if (rc == 0)
      rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0)
    {
      mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
      rc = mbedtls_ssl_conf_own_cert(&config, &certificate, const_cast<mbedtls_pk_context*>(&m_Identity.key));
    }
    if (rc == 0)
      rc = mbedtls_ssl_setup(&ssl, &config);
    if (rc == 0)
    {
      mbedtls_ssl_set_bio(&ssl, &fd, Send, Recv, nullptr);
      rc = mbedtls_ssl_handshake(&ssl);
    }
    handshake = rc;
    if (rc == 0)
    {
      unsigned char buffer[256];
      int got = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer));
      if (got > 0)
      {
        received.assign((const char*)buffer, (size_t)got);
        std::string answer = "echo:" + received;
        mbedtls_ssl_write(&ssl, (const unsigned char*)answer.data(), answer.size());
      }
      mbedtls_ssl_close_notify(&ssl);
    }
    mbedtls_x509_crt_free(&certificate);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    close(fd);
  }

  const Issued& m_Identity;
  std::atomic<bool> m_Held;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
};

int s_ResolveCalls = 0;
int32_t s_ResolveResult = TCPRESOLVE_PENDING;
int32_t CountingResolve(const char* host, uint32_t* address)
{
  s_ResolveCalls++;
  if (s_ResolveResult == TCPRESOLVE_ADDRESS)
    *address = INADDR_LOOPBACK;
  return s_ResolveResult;
}

class TLSClientTest : public TempDirTest
{
protected:
  static void SetUpTestSuite()
  {
    s_Authority = new Authority();
    mbedtls_entropy_init(&s_Authority->entropy);
    mbedtls_ctr_drbg_init(&s_Authority->drbg);
    bool ok = mbedtls_ctr_drbg_seed(&s_Authority->drbg, mbedtls_entropy_func, &s_Authority->entropy, nullptr, 0) == 0 &&
              Issue(&s_Authority->ca, "CN=Voro Test CA", nullptr, "CN=Voro Test CA", true, 1) &&
              Issue(&s_Authority->server, "CN=localhost", &s_Authority->ca, "CN=Voro Test CA", false, 2) &&
              Issue(&s_Authority->wrongHost, "CN=wrong.example", &s_Authority->ca, "CN=Voro Test CA", false, 3) &&
              Issue(&s_Authority->otherCA, "CN=Other CA", nullptr, "CN=Other CA", true, 4) &&
              Issue(&s_Authority->untrusted, "CN=localhost", &s_Authority->otherCA, "CN=Other CA", false, 5);
    ASSERT_TRUE(ok);
  }
  static void TearDownTestSuite()
  {
    for (Issued* issued : {&s_Authority->ca, &s_Authority->server, &s_Authority->wrongHost, &s_Authority->otherCA,
                           &s_Authority->untrusted})
      mbedtls_pk_free(&issued->key);
    mbedtls_ctr_drbg_free(&s_Authority->drbg);
    mbedtls_entropy_free(&s_Authority->entropy);
    delete s_Authority;
    s_Authority = nullptr;
  }
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    WriteFileText("ca.pem", s_Authority->ca.pem);
    s_ResolveCalls = 0;
  }
  void TearDown() override
  {
    TLSClient_DisposePtr(&m_Client);
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void MakeClient(const char* host, uint16_t port, const std::string& bundle = "ca.pem")
  {
    ASSERT_EQ(0, TLSClient_InitializePtr(host, port, &m_Client));
    TLSClient_SetCABundle(m_Client, PathOf(bundle).c_str());
  }
  // Writes the whole message through the handshake; the last result.
  int32_t WriteAll(const std::string& message)
  {
    int32_t rc = 0;
    Until([&] { return (rc = TLSClient_Write(m_Client, message.data(), (uint32_t)message.size())) != 0; },
          m_Client->socket->descriptor);
    return rc;
  }

  TLSClient* m_Client = nullptr;
};

TEST_F(TLSClientTest, HandshakeRunsInsideWritesAndDataRoundTrips)
{
  TLSServer server(s_Authority->server);
  MakeClient("localhost", server.Port());
  ASSERT_EQ(0, TLSClient_Connect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_READY, m_Client->state);
  EXPECT_EQ(1, m_Client->seeded);
  EXPECT_EQ(1, m_Client->caLoaded);
  EXPECT_EQ(0, TLSClient_Connect(m_Client)) << "ready already";

  ASSERT_EQ(5, WriteAll("hello"));
  std::string got;
  int32_t last = 0;
  EXPECT_TRUE(Until([&] {
    char buffer[64];
    last = TLSClient_Read(m_Client, buffer, sizeof(buffer));
    if (last > 0)
      got.append(buffer, (size_t)last);
    return last < 0;
  }, m_Client->socket->descriptor));
  EXPECT_EQ("echo:hello", got);
  EXPECT_EQ(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, last);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "mbedtls_ssl_read failed")) << "a close-notify is no error";
  server.Join();
  EXPECT_EQ(0, server.handshake.load());
  EXPECT_EQ("hello", server.received);

  EXPECT_EQ(1, TLSClient_Disconnect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_DISCONNECTED, m_Client->state);
  char buffer[8];
  EXPECT_EQ(-1, TLSClient_Read(m_Client, buffer, sizeof(buffer))) << "no socket left to read";
  EXPECT_EQ(-1, TLSClient_Write(m_Client, "x", 1));
}

TEST_F(TLSClientTest, ReadIsZeroWhileTheHandshakeWaits)
{
  TLSServer server(s_Authority->server, true);
  MakeClient("127.0.0.1", server.Port());
  // The IP literal is no name in the certificate, so this handshake never succeeds, but until the
  // server's answer arrives every read reports nothing now.
  ASSERT_EQ(0, TLSClient_Connect(m_Client));
  char buffer[8];
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(0, TLSClient_Read(m_Client, buffer, sizeof(buffer)));
  EXPECT_EQ(0, TLSClient_Write(m_Client, "x", 1)) << "a write waits on the same handshake";
  server.Release();
  int32_t last = 0;
  EXPECT_TRUE(Until([&] { return (last = TLSClient_Read(m_Client, buffer, sizeof(buffer))) != 0; },
                    m_Client->socket->descriptor));
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, last);
  EXPECT_NE(0u, mbedtls_ssl_get_verify_result(&m_Client->ssl) & MBEDTLS_X509_BADCERT_CN_MISMATCH);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_ssl_read failed: -0x2700"));
}

TEST_F(TLSClientTest, CertificatesThatMustNotPassAreRefused)
{
  struct
  {
    const char* name;
    const Issued* identity;
    uint32_t flag;
  } cases[] = {
    {"wrong host name", &s_Authority->wrongHost, MBEDTLS_X509_BADCERT_CN_MISMATCH},
    {"untrusted authority", &s_Authority->untrusted, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TLSServer server(*c.identity);
    MakeClient("localhost", server.Port());
    ASSERT_EQ(0, TLSClient_Connect(m_Client));
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, WriteAll("secret"));
    EXPECT_NE(0u, mbedtls_ssl_get_verify_result(&m_Client->ssl) & c.flag);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_ssl_write failed: -0x2700"));
    TLSClient_DisposePtr(&m_Client);
    server.Join();
    EXPECT_NE(0, server.handshake.load());
    EXPECT_EQ("", server.received);
  }
}

TEST_F(TLSClientTest, BundleWithABrokenCertificateIsStillUsed)
{
  WriteFileText("mixed.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n" +
                               s_Authority->otherCA.pem + s_Authority->ca.pem);
  TLSServer server(s_Authority->server);
  MakeClient("localhost", server.Port(), "mixed.pem");
  ASSERT_EQ(0, TLSClient_Connect(m_Client));
  EXPECT_EQ(5, WriteAll("hello"));
  TLSClient_DisposePtr(&m_Client);
  server.Join();
  EXPECT_EQ(0, server.handshake.load());
}

TEST_F(TLSClientTest, SetupFailuresLeaveStateFailed)
{
  g_TCPResolve_Func = CountingResolve;
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 443, &m_Client));
  EXPECT_EQ(3, TLSClient_Connect(m_Client)) << "no CA bundle";
  EXPECT_EQ(TLSCLIENT_STATE_FAILED, m_Client->state);
  EXPECT_EQ(0, s_ResolveCalls) << "the host is not resolved without a bundle";

  TLSClient_SetCABundle(m_Client, PathOf("missing.pem").c_str());
  EXPECT_EQ(3, TLSClient_Connect(m_Client));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_x509_crt_parse_file failed: "));
  EXPECT_EQ(0, m_Client->caLoaded);

  TLSClient_SetCABundle(m_Client, PathOf("ca.pem").c_str());
  s_ResolveResult = TCPRESOLVE_PENDING;
  EXPECT_EQ(2, TLSClient_Connect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_PENDING, m_Client->state);
  EXPECT_EQ(nullptr, m_Client->socket);
  s_ResolveResult = TCPRESOLVE_FAILED;
  EXPECT_EQ(3, TLSClient_Connect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_FAILED, m_Client->state);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: DNS resolve failed: 4"));
  EXPECT_EQ(2, s_ResolveCalls);
  EXPECT_EQ(1, m_Client->caLoaded) << "the chain survives a failed attempt";
}

TEST_F(TLSClientTest, RefusedPortFailsTheConnect)
{
  uint16_t refused = 0;
  int bound = loopback::Open(&refused, false);
  ASSERT_GE(bound, 0);
  MakeClient("localhost", refused);
  int32_t rc = TLSClient_Connect(m_Client);
  if (rc == 0)
  {
    // The refusal arrived after the connect call returned: the handshake's first write reports it.
    EXPECT_GT(0, WriteAll("x"));
  }
  else
  {
    EXPECT_EQ(3, rc);
    EXPECT_EQ(TLSCLIENT_STATE_FAILED, m_Client->state);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: connection to localhost failed"));
  }
  close(bound);
}

TEST(TLSClientLife, CABundlePathIsCutAt255AndDisposeIsSafe)
{
  TLSClient client;
  ASSERT_EQ(0, TLSClient_Initialize(&client, nullptr, 443));
  EXPECT_EQ('\0', client.caBundlePath[0]);
  std::string longPath(300, 'p');
  TLSClient_SetCABundle(&client, longPath.c_str());
  EXPECT_EQ(std::string(255, 'p'), client.caBundlePath);
  TLSClient_SetCABundle(&client, "/tmp/ca.pem");
  EXPECT_STREQ("/tmp/ca.pem", client.caBundlePath);
  EXPECT_EQ(1, TLSClient_Disconnect(&client)) << "nothing to close yet";
  TLSClient_Dispose(&client);

  EXPECT_STREQ("/etc/ssl/certs/ca-certificates.crt", g_TLSClient_CABundlePath);
  void* context = nullptr;
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 443, (TLSClient**)&context));
  TLSClient_Interface_DisposePtr(&context);
  EXPECT_EQ(nullptr, context);
  TLSClient_Interface_DisposePtr(&context);
  TLSClient_DisposePtr(nullptr);
}

} // namespace
