#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"

#include "../FilesLogCapture.h"
#include "TempDir.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace
{

// Throwaway certificates made with the library's own writer; P-256 keeps this quick under emulation.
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
  Issued server;    // CN=localhost, signed by ca
  Issued otherCA;   // trusted by nobody
  Issued untrusted; // CN=localhost, signed by otherCA
};
Authority* s_Authority = nullptr;

bool Issue(Issued* subject, const char* subjectName, Issued* issuer, const char* issuerName, bool isCA, int serial)
{
  mbedtls_pk_init(&subject->key);
  if (mbedtls_pk_setup(&subject->key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(subject->key), mbedtls_ctr_drbg_random,
                          &s_Authority->drbg) != 0)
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

// One TLS connection on a thread: handshake, read the request head, answer, close-notify.
class HTTPSServer
{
public:
  HTTPSServer(const Issued& identity, std::string response) : m_Identity(identity), m_Response(std::move(response))
  {
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_Listener, (struct sockaddr*)&address, sizeof(address)) == 0 && listen(m_Listener, 4) == 0 &&
        getsockname(m_Listener, (struct sockaddr*)&address, &length) == 0)
      m_Port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~HTTPSServer()
  {
    m_Thread.join();
    close(m_Listener);
  }
  uint16_t Port() const { return m_Port; }
  std::atomic<int> handshake{1};
  std::string request;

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
    struct pollfd p = {m_Listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      return;
    int fd = accept(m_Listener, nullptr, nullptr);
    if (fd < 0)
      return;
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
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
      unsigned char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos)
      {
        int got = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer));
        if (got <= 0)
          break;
        request.append((const char*)buffer, (size_t)got);
      }
      mbedtls_ssl_write(&ssl, (const unsigned char*)m_Response.data(), m_Response.size());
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
  std::string m_Response;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
};

struct Outcome
{
  bool finished = false;
  int32_t event = -1;
  int32_t result = -100;
  std::string body;
};

void Record(void* userData, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  Outcome* outcome = (Outcome*)userData;
  outcome->finished = true;
  outcome->event = event;
  outcome->result = request->result;
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE)
    outcome->body.assign((const char*)Buffer_GetReadPtr(&request->response), request->response.unread);
}

void NoSleep(uint32_t)
{
}

class SimpleHTTPClientHTTPSTest : public TempDirTest
{
protected:
  SimpleHTTPClientHTTPSTest() : m_Clock(1700000000000ull, 1000000)
  {
  }
  static void SetUpTestSuite()
  {
    s_Authority = new Authority();
    mbedtls_entropy_init(&s_Authority->entropy);
    mbedtls_ctr_drbg_init(&s_Authority->drbg);
    bool ok = mbedtls_ctr_drbg_seed(&s_Authority->drbg, mbedtls_entropy_func, &s_Authority->entropy, nullptr, 0) == 0 &&
              Issue(&s_Authority->ca, "CN=Voro Test CA", nullptr, "CN=Voro Test CA", true, 1) &&
              Issue(&s_Authority->server, "CN=localhost", &s_Authority->ca, "CN=Voro Test CA", false, 2) &&
              Issue(&s_Authority->otherCA, "CN=Other CA", nullptr, "CN=Other CA", true, 3) &&
              Issue(&s_Authority->untrusted, "CN=localhost", &s_Authority->otherCA, "CN=Other CA", false, 4);
    ASSERT_TRUE(ok);
  }
  static void TearDownTestSuite()
  {
    for (Issued* issued : {&s_Authority->ca, &s_Authority->server, &s_Authority->otherCA, &s_Authority->untrusted})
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
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    WriteFileText("ca.pem", s_Authority->ca.pem);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
  }
  void TearDown() override
  {
    for (int i = 0; i < 4; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  bool Get(const std::string& url, Outcome* outcome)
  {
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s", url.c_str());
    config.callback = Record;
    config.userData = outcome;
    if (SimpleHTTPClient_GET(&config) != 0)
      return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome->finished && std::chrono::steady_clock::now() < end)
    {
      Pass();
      poll(nullptr, 0, 1);
    }
    Pass();
    return outcome->finished;
  }

  FakeClock m_Clock;
  std::string m_Bundle;
};

TEST_F(SimpleHTTPClientHTTPSTest, VerifiedServerAnswers)
{
  HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
  Outcome outcome;
  ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/key.public", &outcome));
  EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_DONE, outcome.event);
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("secure", outcome.body);
  EXPECT_EQ(0, server.handshake.load());
  EXPECT_EQ(0u, server.request.find("GET /key.public HTTP/1.1\r\nHost: localhost\r\n"));
}

TEST_F(SimpleHTTPClientHTTPSTest, UntrustedOrMisnamedServerIsRefused)
{
  {
    HTTPSServer server(s_Authority->untrusted, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Outcome outcome;
    ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/x", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_ERROR, outcome.event);
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_CONNECT, outcome.result);
    EXPECT_NE(0, server.handshake.load());
  }
  {
    // The certificate names localhost, the URL an address.
    HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Outcome outcome;
    ASSERT_TRUE(Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/x", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_ERROR, outcome.event);
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_CONNECT, outcome.result);
  }
}

} // namespace
