/*
 * Runs the TLS client against in-process TLS servers whose certificates come from a test
 * authority, with the CA bundle in a temporary directory and the log captured. TLSClient_Connect
 * loads the bundle, resolves the host and opens the socket; the handshake then advances inside the
 * reads and writes, which return 0 until it is done. The helpers therefore repeat a call until it
 * gives a nonzero result or the deadline passes. Certificate refusals show up as the result of a
 * read or write, not of the connect. The random generator and the parsed bundle are shared between
 * clients and counted by reference.
 */
#include "Libs/TCP/TLSClient.h"
#include "Libs/TCP/TCPResolve.h"

#include "../FilesLogCapture.h"
#include "LoopbackPeer.h"
#include "TempDir.h"
#include "TlsTestServer.h"

#include <gtest/gtest.h>

#include <mbedtls/error.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

using loopback::Until;

// Answers the first message with "echo:" and the message.
class TLSServer : public TlsTestServer
{
public:
  explicit TLSServer(const TlsTestIdentity& identity, bool held = false) : TlsTestServer(identity, Echo, held)
  {
  }

private:
  static bool Echo(const std::string& received, std::string* reply)
  {
    *reply = "echo:" + received;
    return true;
  }
};

int s_ResolveCalls = 0;
// SetUp resets the call count but not this result, so a test sets it before the first connect that
// gets as far as resolving.
int32_t s_ResolveResult = TCPRESOLVE_PENDING;
// Counts each lookup, so a test can tell a connect that failed before resolving from one that
// failed because of it.
int32_t CountingResolve(const char* host, uint32_t* address)
{
  s_ResolveCalls++;
  if (s_ResolveResult == TCPRESOLVE_ADDRESS)
    *address = INADDR_LOOPBACK;
  return s_ResolveResult;
}

class TLSClientTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    s_ResolveCalls = 0;
  }
  void TearDown() override
  {
    // Also runs after tests that disposed of the client themselves, and for tests that never made
    // one.
    TLSClient_DisposePtr(&m_Client);
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  // The bundle name is taken relative to the temporary directory. The path is set before any
  // connect, because TLSClient_Connect fails without a bundle.
  void MakeClient(const char* host, uint16_t port, const std::string& bundle = "ca.pem")
  {
    ASSERT_EQ(0, TLSClient_InitializePtr(host, port, &m_Client));
    TLSClient_SetCABundle(m_Client, PathOf(bundle).c_str());
  }
  // Writes the whole message through the handshake; the last result.
  int32_t WriteAll(const std::string& message)
  {
    // Every pass offers the same whole message, as a write returning 0 has taken none of it.
    // "hello" ends the loop with 5, a refused handshake with a negative mbedtls code. A 0 returned
    // from here means the deadline passed.
    int32_t rc = 0;
    Until([&] { return (rc = TLSClient_Write(m_Client, message.data(), (uint32_t)message.size())) != 0; },
          m_Client->socket->descriptor);
    return rc;
  }

  // Reads until the stream ends or fails; that last result, what came before it in got.
  int32_t ReadToEnd(std::string* got)
  {
    // Positive results are collected, 0 goes round again and a negative one ends the loop. For
    // "echo:hello" got holds ten bytes by the time the closing result arrives.
    int32_t last = 0;
    EXPECT_TRUE(Until([&] {
      char buffer[64];
      last = TLSClient_Read(m_Client, buffer, sizeof(buffer));
      if (last > 0)
        got->append(buffer, (size_t)last);
      return last < 0;
    }, m_Client->socket->descriptor));
    return last;
  }

  TLSClient* m_Client = nullptr;
};

TEST_F(TLSClientTest, HandshakeRunsInsideWritesAndDataRoundTrips)
{
  // The server comes first because the client needs its port. Its certificate is valid for the
  // name localhost, which is why the client is not given the IP address here.
  TLSServer server(s_Authority->server);
  MakeClient("localhost", server.Port());
  ASSERT_EQ(0, TLSClient_Connect(m_Client));
  // Ready means that the setup is done and the socket is open. The handshake has not completed yet
  // and runs in the writes below.
  EXPECT_EQ(TLSCLIENT_STATE_READY, m_Client->state);
  EXPECT_EQ(1, m_Client->seeded);
  EXPECT_EQ(1, m_Client->caLoaded);
  EXPECT_EQ(0, TLSClient_Connect(m_Client)) << "ready already";

  ASSERT_EQ(5, WriteAll("hello"));
  std::string got;
  int32_t last = ReadToEnd(&got);
  EXPECT_EQ("echo:hello", got);
  EXPECT_EQ(TLSCLIENT_READ_CLOSED, last) << "the peer's close-notify reads as a closed TCP peer does";
  EXPECT_EQ(SOCKET_READ_CLOSED, last);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "mbedtls_ssl_read failed")) << "a close-notify is no error";
  // What the server recorded is checked only after Join, when it has finished with the connection.
  server.Join();
  EXPECT_EQ(0, server.handshake.load());
  EXPECT_EQ("hello", server.received);

  EXPECT_EQ(1, TLSClient_Disconnect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_DISCONNECTED, m_Client->state);
  char buffer[8];
  EXPECT_EQ(-1, TLSClient_Read(m_Client, buffer, sizeof(buffer))) << "no socket left to read";
  EXPECT_EQ(-1, TLSClient_Write(m_Client, "x", 1));
}

TEST_F(TLSClientTest, TcpCloseWithoutCloseNotifyIsAnError)
{
  // Without the close-notify nobody can tell a finished stream from one cut short by an attacker.
  TLSServer server(s_Authority->server);
  // Set before the client connects, so that it is in place when the server comes to close the
  // connection.
  server.closeNotify = false;
  MakeClient("localhost", server.Port());
  ASSERT_EQ(0, TLSClient_Connect(m_Client));
  ASSERT_EQ(5, WriteAll("hello"));
  std::string got;
  int32_t last = ReadToEnd(&got);
  // The data that arrived before the cut is still delivered; only the final result differs from an
  // orderly end.
  EXPECT_EQ("echo:hello", got);
  EXPECT_EQ(MBEDTLS_ERR_SSL_CONN_EOF, last);
  EXPECT_NE(TLSCLIENT_READ_CLOSED, last);
  // The log shows the mbedtls code in hexadecimal: -0x7280 is MBEDTLS_ERR_SSL_CONN_EOF.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_ssl_read failed: -0x7280"));
}

TEST_F(TLSClientTest, ClientsShareOneGeneratorAndOneParsedBundleUntilItChanges)
{
  // Declared outside the block below, because these clients are still examined after the first two
  // servers are gone.
  TLSClient* second = nullptr;
  TLSClient* third = nullptr;
  {
    TLSServer one(s_Authority->server);
    TLSServer two(s_Authority->server);
    MakeClient("localhost", one.Port());
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", two.Port(), &second));
    TLSClient_SetCABundle(second, PathOf("ca.pem").c_str());
    ASSERT_EQ(0, TLSClient_Connect(m_Client));
    ASSERT_EQ(0, TLSClient_Connect(second));
    // Pointers are compared, not contents: both clients must use the very same generator.
    EXPECT_EQ(m_Client->random, second->random);
    EXPECT_EQ(TLSClient_SharedRandom(), m_Client->random);
    ASSERT_NE(nullptr, m_Client->ca);
    EXPECT_EQ(m_Client->ca, second->ca) << "the bundle is parsed once";
    EXPECT_EQ(5, WriteAll("hello"));
    int32_t rc = 0;
    EXPECT_TRUE(Until([&] { return (rc = TLSClient_Write(second, "again", 5)) != 0; }, second->socket->descriptor));
    EXPECT_EQ(5, rc);
  }

  // A replaced bundle is parsed afresh; the sessions that verified against the old one keep it.
  TLSClient_CABundle* old = m_Client->ca;
  // Putting another authority in front changes the file's contents and length, while the authority
  // that signed the server's certificate stays in it, so the third client can still verify.
  WriteFileText("ca.pem", s_Authority->otherCA.pem + s_Authority->ca.pem);
  TLSServer three(s_Authority->server);
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", three.Port(), &third));
  TLSClient_SetCABundle(third, PathOf("ca.pem").c_str());
  ASSERT_EQ(0, TLSClient_Connect(third));
  EXPECT_NE(old, third->ca);
  EXPECT_EQ(old, m_Client->ca);
  // Before the change the old bundle had three holders: the cache and two clients. The cache let
  // go of it when it took the new one, which leaves 2.
  EXPECT_EQ(2u, old->references) << "the two first clients, no longer the cache";
  EXPECT_EQ(2u, third->ca->references) << "the cache and the third client";
  TLSClient_DisposePtr(&second);
  // Only m_Client still holds the old bundle, so it must not be freed yet.
  EXPECT_EQ(1u, old->references);
  int32_t rc = 0;
  EXPECT_TRUE(Until([&] { return (rc = TLSClient_Write(third, "third", 5)) != 0; }, third->socket->descriptor));
  EXPECT_EQ(5, rc);
  TLSClient_DisposePtr(&third);
  // m_Client is still alive here, so 1 reports that something shared remains. After it is disposed
  // of, the same call returns 0.
  EXPECT_EQ(1, TLSClient_DisposeShared()) << "the generator stays while a client holds it";
  TLSClient_DisposePtr(&m_Client);
  EXPECT_EQ(0, TLSClient_DisposeShared());
}

TEST_F(TLSClientTest, ReadIsZeroWhileTheHandshakeWaits)
{
  // A held server does not answer the handshake until Release, which makes the waiting phase last
  // as long as the test needs.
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
  // The verify result lives in the client's TLS session, so it has to be read before the client is
  // disconnected or disposed of.
  EXPECT_NE(0u, mbedtls_ssl_get_verify_result(&m_Client->ssl) & MBEDTLS_X509_BADCERT_CN_MISMATCH);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_ssl_read failed: -0x2700"));
}

TEST_F(TLSClientTest, CertificatesThatMustNotPassAreRefused)
{
  // Each row breaks one condition, and flag is the mbedtls verify bit that must be set for it.
  // This separates a refusal for the intended reason from a handshake that failed otherwise.
  struct
  {
    const char* name;
    const TlsTestIdentity* identity;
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
    // The write that drives the handshake returns its error, so the message itself is not sent.
    // The empty server.received below confirms it from the other side.
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, WriteAll("secret"));
    EXPECT_NE(0u, mbedtls_ssl_get_verify_result(&m_Client->ssl) & c.flag);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_ssl_write failed: -0x2700"));
    // Closes the client's end before Join, so that the server is not left waiting for more from
    // it.
    TLSClient_DisposePtr(&m_Client);
    server.Join();
    EXPECT_NE(0, server.handshake.load());
    EXPECT_EQ("", server.received);
  }
}

TEST_F(TLSClientTest, BundleWithABrokenCertificateIsStillUsed)
{
  // mbedtls returns a positive count of the certificates it could not parse, here 1, when others
  // in the file were good. The authority that signed the server's certificate comes last, so the
  // handshake succeeds only if parsing went on past the broken entry.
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
  // Created directly and not through MakeClient, so that no bundle path is set.
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 443, &m_Client));
  EXPECT_EQ(3, TLSClient_Connect(m_Client)) << "no CA bundle";
  EXPECT_EQ(TLSCLIENT_STATE_FAILED, m_Client->state);
  EXPECT_EQ(0, s_ResolveCalls) << "the host is not resolved without a bundle";

  // The same client is used throughout: a failed state does not prevent another connect once the
  // cause is removed.
  TLSClient_SetCABundle(m_Client, PathOf("missing.pem").c_str());
  EXPECT_EQ(3, TLSClient_Connect(m_Client));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: mbedtls_x509_crt_parse_file failed: "));
  EXPECT_EQ(0, m_Client->caLoaded);

  TLSClient_SetCABundle(m_Client, PathOf("ca.pem").c_str());
  s_ResolveResult = TCPRESOLVE_PENDING;
  EXPECT_EQ(2, TLSClient_Connect(m_Client));
  // Pending is a state of its own, apart from failed: the caller is expected to call connect
  // again.
  EXPECT_EQ(TLSCLIENT_STATE_PENDING, m_Client->state);
  EXPECT_EQ(nullptr, m_Client->socket);
  s_ResolveResult = TCPRESOLVE_FAILED;
  EXPECT_EQ(3, TLSClient_Connect(m_Client));
  EXPECT_EQ(TLSCLIENT_STATE_FAILED, m_Client->state);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TLSClient: DNS resolve failed: 4"));
  // One lookup for the pending answer and one for the failed one; the two attempts without a
  // usable bundle added none.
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
  // The kernel may report the refusal during the connect or only afterwards, so both outcomes are
  // accepted. In the first branch the write must give a negative result; 0 would mean that the
  // deadline passed unnoticed.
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
  // 300 characters are more than the path field takes: 255 are kept, and the comparison below also
  // proves that the text is terminated there.
  std::string longPath(300, 'p');
  TLSClient_SetCABundle(&client, longPath.c_str());
  EXPECT_EQ(std::string(255, 'p'), client.caBundlePath);
  TLSClient_SetCABundle(&client, "/tmp/ca.pem");
  // A shorter path replaces the long one completely, with nothing of the old text left behind it.
  EXPECT_STREQ("/tmp/ca.pem", client.caBundlePath);
  EXPECT_EQ(1, TLSClient_Disconnect(&client)) << "nothing to close yet";
  TLSClient_Dispose(&client);

  // The paths set on the client above did not touch the global default.
  EXPECT_STREQ("/etc/ssl/certs/ca-certificates.crt", g_TLSClient_CABundlePath);
  void* context = nullptr;
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 443, (TLSClient**)&context));
  TLSClient_Interface_DisposePtr(&context);
  EXPECT_EQ(nullptr, context);
  TLSClient_Interface_DisposePtr(&context);
  TLSClient_DisposePtr(nullptr);
}

} // namespace
