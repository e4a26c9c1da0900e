/*
 * Exercises the TCP client against a real listener on the loopback interface, with name resolution
 * steered through the global g_TCPResolve_Func. For each fixture test, SetUp opens a listener and
 * creates a client aimed at its port, and the test accepts the far end itself. Tests that need a
 * particular resolver answer install FakeResolve and set s_Fake; TearDown puts the numeric-only
 * resolver back. A read that returns 0 means nothing has come yet, so results are polled with
 * Until under a deadline. The closing tests call the resolver and the create and dispose functions
 * without the fixture.
 */
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TCPResolve.h"

#include "LoopbackPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

using loopback::Until;

struct FakeResolver
{
  int32_t result = TCPRESOLVE_ADDRESS;
  uint32_t address = INADDR_LOOPBACK;
  int calls = 0;
  std::string lastHost;
};
FakeResolver s_Fake;

// Writes the address only for the two results that carry one; for the others the caller's variable
// stays as it was. The address is in host byte order, so INADDR_LOOPBACK goes in without htonl.
int32_t FakeResolve(const char* host, uint32_t* address)
{
  s_Fake.calls++;
  s_Fake.lastHost = host;
  if (s_Fake.result == TCPRESOLVE_ADDRESS || s_Fake.result == TCPRESOLVE_STALE)
    *address = s_Fake.address;
  return s_Fake.result;
}

class TCPClientTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // s_Fake is shared by the whole file, so the call count and host of an earlier test would
    // otherwise carry over.
    s_Fake = FakeResolver();
    m_Listener = loopback::Open(&m_Port);
    ASSERT_GE(m_Listener, 0);
    ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", m_Port, &m_Client));
  }
  void TearDown() override
  {
    // The resolver hook is global: left in place, the fake would answer for later tests too.
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    TCPClient_DisposePtr(&m_Client);
    // -1 means there is no peer to close. A test that closes the peer itself must set this back to
    // -1.
    if (m_Peer >= 0)
      close(m_Peer);
    close(m_Listener);
  }
  std::string ReadSome(size_t want)
  {
    // The descriptor is taken from the client's socket, so the client must be connected before
    // this is called.
    return loopback::ReadSome([&](char* buffer, uint32_t size) { return TCPClient_Read(m_Client, buffer, size); },
                              want, m_Client->socket->descriptor);
  }

  int m_Listener = -1;
  int m_Peer = -1;
  uint16_t m_Port = 0;
  TCPClient* m_Client = nullptr;
};

TEST_F(TCPClientTest, ConnectsToNumericHostAndCarriesBytesBothWays)
{
  EXPECT_EQ(0, wString_Compare(&m_Client->host, "127.0.0.1"));
  EXPECT_EQ(TCPCLIENT_STATE_NEW, m_Client->state);
  char buffer[16];
  EXPECT_EQ(-1, TCPClient_Read(m_Client, buffer, sizeof(buffer))) << "no socket before connect";
  EXPECT_EQ(-1, TCPClient_Write(m_Client, "a", 1));

  ASSERT_EQ(0, TCPClient_Connect(m_Client));
  EXPECT_EQ(TCPCLIENT_STATE_CONNECTED, m_Client->state);
  Socket* first = m_Client->socket;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, TCPClient_Connect(m_Client)) << "connected already";
  EXPECT_EQ(first, m_Client->socket) << "no second socket";

  m_Peer = loopback::Accept(m_Listener);
  ASSERT_GE(m_Peer, 0);
  EXPECT_EQ(0, TCPClient_Read(m_Client, buffer, sizeof(buffer)));
  EXPECT_EQ(7, TCPClient_Write(m_Client, "request", 7));
  char got[7];
  // MSG_WAITALL blocks until all seven bytes are in, so a request delivered in pieces still
  // compares whole.
  ASSERT_EQ(7, recv(m_Peer, got, sizeof(got), MSG_WAITALL));
  EXPECT_EQ(0, memcmp(got, "request", 7));
  ASSERT_EQ(8, send(m_Peer, "response", 8, 0));
  EXPECT_EQ("response", ReadSome(8));

  // The peer's close shows at once, not as an idle line.
  close(m_Peer);
  // Keeps TearDown from closing the same descriptor number a second time, when it may already
  // belong to something else.
  m_Peer = -1;
  int32_t closed = 0;
  // The result is stored in closed inside the condition, so the value that ended the loop can be
  // checked after it.
  EXPECT_TRUE(Until([&] { return (closed = TCPClient_Read(m_Client, buffer, sizeof(buffer))) != 0; },
                    m_Client->socket->descriptor));
  EXPECT_EQ(SOCKET_READ_CLOSED, closed);
  EXPECT_EQ(TCPCLIENT_STATE_CONNECTED, m_Client->state) << "the caller decides to disconnect";

  EXPECT_EQ(1, TCPClient_Disconnect(m_Client));
  EXPECT_EQ(TCPCLIENT_STATE_DISCONNECTED, m_Client->state);
  EXPECT_EQ(nullptr, m_Client->socket);
  EXPECT_EQ(-1, TCPClient_Read(m_Client, buffer, sizeof(buffer)));

  // A connect after a disconnect makes a new connection.
  ASSERT_EQ(0, TCPClient_Connect(m_Client));
  m_Peer = loopback::Accept(m_Listener);
  ASSERT_GE(m_Peer, 0);
  ASSERT_EQ(2, send(m_Peer, "ok", 2, 0));
  EXPECT_EQ("ok", ReadSome(2));
}

TEST_F(TCPClientTest, RefusedPortConnectsThenFailsOnFirstRead)
{
  uint16_t refused = 0;
  int bound = loopback::Open(&refused, false);
  ASSERT_GE(bound, 0);
  // A client of its own, because the fixture's client points at the port that does listen.
  TCPClient client;
  ASSERT_EQ(0, TCPClient_Initialize(&client, "localhost", refused));
  ASSERT_EQ(0, TCPClient_Connect(&client)) << "only the start of the connection is reported";
  int32_t last = 0;
  char buffer[8];
  EXPECT_TRUE(Until([&] { return (last = TCPClient_Read(&client, buffer, sizeof(buffer))) != 0; },
                    client.socket->descriptor));
  EXPECT_EQ(-1, last);
  EXPECT_EQ(SOCKET_STATE_FAILED, client.socket->state);
  TCPClient_Dispose(&client);
  close(bound);
}

TEST_F(TCPClientTest, ResolverResultsDecideTheConnect)
{
  g_TCPResolve_Func = FakeResolve;
  // want is the result of TCPClient_Connect: 2 while the name is pending, 3 when it did not
  // resolve, 0 once a connection was started. A stale address is good enough to connect with.
  struct
  {
    int32_t resolved;
    int32_t want;
    bool socketMade;
  } cases[] = {
    {TCPRESOLVE_PENDING, 2, false},
    {TCPRESOLVE_FAILED, 3, false},
    {0, 3, false},
    {-1, 3, false},
    {TCPRESOLVE_STALE, 0, true},
    {TCPRESOLVE_ADDRESS, 0, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.resolved);
    // Without this, the case after a successful one would find the client connected and return 0
    // without asking the resolver.
    TCPClient_Disconnect(m_Client);
    // Taken after the disconnect, since an attempt that makes no socket must leave exactly this
    // state behind.
    int32_t stateBefore = m_Client->state;
    s_Fake.result = c.resolved;
    EXPECT_EQ(c.want, TCPClient_Connect(m_Client));
    EXPECT_EQ("127.0.0.1", s_Fake.lastHost);
    EXPECT_EQ(c.socketMade, m_Client->socket != nullptr);
    EXPECT_EQ(c.socketMade ? TCPCLIENT_STATE_CONNECTED : stateBefore, m_Client->state);
    if (c.socketMade)
    {
      // Takes this case's connection off the listener's queue, so the next successful case accepts
      // its own.
      int peer = loopback::Accept(m_Listener);
      EXPECT_GE(peer, 0);
      close(peer);
    }
  }
}

TEST_F(TCPClientTest, PendingNameConnectsOnceTheResolverAnswers)
{
  g_TCPResolve_Func = FakeResolve;
  TCPClient* named = nullptr;
  ASSERT_EQ(0, TCPClient_InitializePtr("controller.example", m_Port, &named));
  s_Fake.result = TCPRESOLVE_PENDING;
  EXPECT_EQ(2, TCPClient_Connect(named));
  EXPECT_EQ(2, TCPClient_Connect(named));
  EXPECT_EQ(nullptr, named->socket);
  s_Fake.result = TCPRESOLVE_ADDRESS;
  EXPECT_EQ(0, TCPClient_Connect(named));
  // Each attempt asks the resolver once: two pending answers and one address make 3.
  EXPECT_EQ(3, s_Fake.calls);
  EXPECT_EQ("controller.example", s_Fake.lastHost);
  // The fake maps the name to loopback, so the connection ends up at the fixture's listener.
  m_Peer = loopback::Accept(m_Listener);
  EXPECT_GE(m_Peer, 0);
  EXPECT_EQ(5, TCPClient_Write(named, "hello", 5));
  TCPClient_DisposePtr(&named);
}

TEST(TCPResolve, NumericOnlyAcceptsLocalhostAndDottedAddresses)
{
  struct
  {
    const char* host;
    int32_t want;
    uint32_t address;
  } cases[] = {
    {"localhost", TCPRESOLVE_ADDRESS, 0x7F000001u},
    {"127.0.0.1", TCPRESOLVE_ADDRESS, 0x7F000001u},
    {"192.168.10.254", TCPRESOLVE_ADDRESS, 0xC0A80AFEu},
    {"10.0.0.256", TCPRESOLVE_FAILED, 0},
    {"cloud.example.com", TCPRESOLVE_FAILED, 0},
    {"", TCPRESOLVE_FAILED, 0},
    {nullptr, TCPRESOLVE_FAILED, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    // Starts at 0, which is also what the failing rows expect to find afterwards.
    uint32_t address = 0;
    EXPECT_EQ(c.want, TCPResolve_NumericOnly(c.host, &address));
    EXPECT_EQ(c.address, address);
  }
  // The address pointer is optional for callers that only want to know whether the host resolves.
  EXPECT_EQ(TCPRESOLVE_ADDRESS, TCPResolve_NumericOnly("localhost", nullptr));
}

TEST(TCPClientLife, NullHostDisposeAndInterfaceEntry)
{
  TCPClient client;
  ASSERT_EQ(0, TCPClient_Initialize(&client, nullptr, 80));
  EXPECT_EQ(0u, client.host.length);
  EXPECT_EQ(3, TCPClient_Connect(&client)) << "an empty host does not resolve";
  TCPClient_Dispose(&client);

  void* context = nullptr;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", 80, (TCPClient**)&context));
  TCPClient_Interface_DisposePtr(&context);
  EXPECT_EQ(nullptr, context);
  // The first call set context to null, so this one checks that disposing twice is harmless.
  TCPClient_Interface_DisposePtr(&context);
  TCPClient_DisposePtr(nullptr);
}

} // namespace
