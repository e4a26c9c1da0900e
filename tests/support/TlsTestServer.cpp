/*
 * Makes short-lived certificates and serves them over real TLS on loopback. A suite issues its
 * certificates once, and each test writes the authority's PEM to "ca.pem" in its own directory for
 * the client to trust. The server accepts on its own thread and handles connections one at a time,
 * each with fresh TLS contexts, passing what it reads to the test's answer function until that has
 * a reply. The identity is kept by reference, so it must outlive the server. Results reach the
 * test through the public members.
 */
#include "TlsTestServer.h"

#include "tests/Libs/TCP/LoopbackPeer.h"
#include "tools/cloud-standin/StandinTls.h"

#include <gtest/gtest.h>

#include <mbedtls/ecp.h>
#include <mbedtls/x509_crt.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

TlsTestAuthority::TlsTestAuthority()
{
  mbedtls_entropy_init(&m_Entropy);
  mbedtls_ctr_drbg_init(&m_Drbg);
  // A constructor cannot return a failure, so it is remembered here and makes each Issue return
  // false.
  m_Seeded = mbedtls_ctr_drbg_seed(&m_Drbg, mbedtls_entropy_func, &m_Entropy, nullptr, 0) == 0;
}

TlsTestAuthority::~TlsTestAuthority()
{
  mbedtls_ctr_drbg_free(&m_Drbg);
  mbedtls_entropy_free(&m_Entropy);
}

bool TlsTestAuthority::Issue(TlsTestIdentity* subject, const char* subjectName, const TlsTestIdentity* issuer,
                             const char* issuerName, bool isCA, int serial)
{
  return m_Seeded && StandinTls_Issue(&m_Drbg, &subject->key, subjectName,
                                      issuer != nullptr ? const_cast<mbedtls_pk_context*>(&issuer->key) : nullptr,
                                      issuerName, isCA, serial, &subject->pem);
}

bool TlsTestCertificates::Issue()
{
  // The order matters: an authority needs its key before it can sign, so ca comes before server
  // and wrongHost, and otherCA before untrusted. The first failure stops the chain.
  return issuer.Issue(&ca, "CN=Voro Test CA", nullptr, "CN=Voro Test CA", true, 1) &&
         issuer.Issue(&server, "CN=localhost", &ca, "CN=Voro Test CA", false, 2) &&
         issuer.Issue(&wrongHost, "CN=wrong.example", &ca, "CN=Voro Test CA", false, 3) &&
         issuer.Issue(&otherCA, "CN=Other CA", nullptr, "CN=Other CA", true, 4) &&
         issuer.Issue(&untrusted, "CN=localhost", &otherCA, "CN=Other CA", false, 5);
}

TlsTestCertificates* TlsTempDirTest::s_Authority = nullptr;

void TlsTempDirTest::SetUpTestSuite()
{
  // Stored before the assertion, so that TearDownTestSuite frees it even when issuing fails.
  s_Authority = new TlsTestCertificates();
  ASSERT_TRUE(s_Authority->Issue());
}

void TlsTempDirTest::TearDownTestSuite()
{
  delete s_Authority;
  s_Authority = nullptr;
}

void TlsTempDirTest::SetUp()
{
  TempDirTest::SetUp();
  WriteFileText("ca.pem", s_Authority->ca.pem);
}

namespace
{

int _Send(void* context, const unsigned char* data, size_t length)
{
  // MSG_NOSIGNAL turns a write to a client that has gone into an error; without it SIGPIPE could
  // end the whole test program.
  ssize_t rc = send(*(int*)context, data, length, MSG_NOSIGNAL);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

int _Recv(void* context, unsigned char* data, size_t length)
{
  // A 0 is passed on as it is, since the library takes it as the end of the stream. The receive
  // timeout set in ServeOne arrives here as -1.
  ssize_t rc = recv(*(int*)context, data, length, 0);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

} // namespace

TlsTestServer::TlsTestServer(const TlsTestIdentity& identity, Answer answer, bool held, int connections)
    : m_Identity(identity), m_Answer(std::move(answer)), m_Held(held), m_Connections(connections)
{
  // Without a listener no thread starts, and Join returns at once.
  m_Listener = loopback::Open(&m_Port);
  if (m_Listener >= 0)
    m_Thread = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer()
{
  if (m_Connections > 1 && m_Listener >= 0)
  {
    // The flag is set before shutdown wakes the waiting accept, so the loop in Serve sees it and
    // does not wait again. The listener is closed only after Join, because the thread uses it
    // until then.
    m_Stopping = true;
    shutdown(m_Listener, SHUT_RDWR);
  }
  Join();
  if (m_Listener >= 0)
    close(m_Listener);
}

void TlsTestServer::Join()
{
  if (m_Thread.joinable())
    m_Thread.join();
}

void TlsTestServer::Serve()
{
  for (int i = 0; i < m_Connections && !m_Stopping.load(); i++)
  {
    int fd = loopback::Accept(m_Listener);
    // A server of many connections waits for the next one as long as it lives: a program's own timers
    // may space its requests wider than the deadline. Destroying it ends the wait.
    while (fd < 0 && m_Connections > 1 && !m_Stopping.load())
      fd = loopback::Accept(m_Listener);
    if (fd < 0)
    {
      // Only a server that got no client at all reports -1; after that, handshake keeps the result
      // of the latest connection.
      if (i == 0)
        handshake = -1;
      return;
    }
    ServeOne(fd);
  }
}

void TlsTestServer::ServeOne(int fd)
{
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // The wait comes after the accept, so the client of a held server is connected but gets no
  // answer to its handshake.
  loopback::Until([this] { return !m_Held.load(); });
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt certificate;
  // Every context is initialised before the first step that can fail, so the frees at the end are
  // valid on each path.
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_ssl_config_init(&config);
  mbedtls_ssl_init(&ssl);
  mbedtls_x509_crt_init(&certificate);
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  // For PEM the parser wants the terminating zero counted in the length, hence the + 1.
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
    mbedtls_ssl_set_bio(&ssl, &fd, _Send, _Recv, nullptr);
    rc = mbedtls_ssl_handshake(&ssl);
  }
  // Also holds the error of a setup step that failed before the handshake began.
  handshake = rc;
  if (rc == 0)
  {
    unsigned char buffer[512];
    std::string reply;
    std::string own;
    bool ready = false;
    while (!ready)
    {
      int got = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer));
      // A close, an error or 10 silent seconds ends the reading with ready still false, so no
      // reply is sent.
      if (got <= 0)
        break;
      received.append((const char*)buffer, (size_t)got);
      own.append((const char*)buffer, (size_t)got);
      // received grows over all connections. If the first sent "A" and the second "B", it holds
      // "AB" while own holds "B", and the second answer must see only "B".
      ready = m_Answer(m_Connections > 1 ? own : received, &reply);
    }
    // A reply longer than one record goes out in several writes.
    for (size_t sent = 0; ready && sent < reply.size();)
    {
      int n = mbedtls_ssl_write(&ssl, (const unsigned char*)reply.data() + sent, reply.size() - sent);
      if (n <= 0)
        break;
      sent += (size_t)n;
    }
    if (ready)
      answered++;
    if (closeNotify.load())
      mbedtls_ssl_close_notify(&ssl);
  }
  mbedtls_x509_crt_free(&certificate);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&config);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  close(fd);
}
