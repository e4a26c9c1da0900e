/*
 * Runs the datagram client against real sockets on loopback and against a replaceable name
 * resolver. A small peer object plays the far end: it learns the client's address from the first
 * datagram it receives and answers to that, so the client has to write before the peer can send.
 * Reads do not block, so a helper repeats them until data, a failure or a deadline. The resolver
 * is a global function pointer, which the fixture puts back after each test.
 */
#include "Libs/UDP/UDPClient.h"

#include "tests/Libs/FilesLogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A UDP socket bound to 127.0.0.1 on a port the system picks: the client's peer.
struct Peer
{
  int fd = -1;
  uint16_t port = 0;

  Peer()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, (struct sockaddr*)&a, sizeof a);
    // The length is read and written by getsockname, which fills in the port the kernel chose for
    // the bind to port 0.
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~Peer()
  {
    if (fd >= 0)
      close(fd);
  }
  void Close()
  {
    close(fd);
    // Marks the socket as gone, so the destructor does not close a descriptor number that may
    // since belong to another socket.
    fd = -1;
  }
  // -1 when nothing arrived within the wait.
  int Receive(uint8_t* buffer, size_t size, struct sockaddr_in* from, int waitMS = 2000)
  {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both end here, which keeps recvfrom from blocking the
    // test.
    if (poll(&p, 1, waitMS) != 1)
      return -1;
    socklen_t len = sizeof *from;
    return (int)recvfrom(fd, buffer, size, 0, (struct sockaddr*)from, &len);
  }
  void SendTo(const struct sockaddr_in& to, const void* data, size_t length)
  {
    sendto(fd, data, length, 0, (const struct sockaddr*)&to, sizeof to);
  }
};

// Polls a read until it gives something other than 0, or the deadline passes (then 0).
int32_t ReadWithin(UDPClient* client, void* buffer, uint32_t length, int ms = 2000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
  {
    int32_t n = UDPClient_Read(client, buffer, length);
    // A failure (-1) ends the wait at once, just as data does; only 0 means there is nothing yet.
    if (n != 0)
      return n;
    // Sleeps up to 10 ms between reads but wakes early when a datagram or a socket error arrives.
    // The result is ignored because the next read tells which it was.
    struct pollfd p = {client->descriptor, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return 0;
}

int32_t s_ResolveResult = 2;
// In host byte order, as the numeric resolver also delivers it.
uint32_t s_ResolveAddress = INADDR_LOOPBACK;
int s_ResolveCalls = 0;
int32_t FakeResolve(const char*, uint32_t* address)
{
  s_ResolveCalls++;
  // The address is written only for the two answers that carry one, 2 and 3. For the others the
  // caller's variable stays untouched.
  if (s_ResolveResult == 2 || s_ResolveResult == 3)
    *address = s_ResolveAddress;
  return s_ResolveResult;
}

class UDPClientTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    s_ResolveCalls = 0;
  }
  void TearDown() override
  {
    // The pointer outlives the test, so a fake left in place would answer for later tests.
    g_UDPClient_Resolve = UDPClient_ResolveNumeric;
    FilesLogCapture_Uninstall();
  }
};

TEST_F(UDPClientTest, ExchangesDatagramsWithItsPeerOnLoopback)
{
  Peer peer;
  UDPClient* client = nullptr;
  ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", peer.port, &client), 0);
  EXPECT_EQ(client->state, 0);
  EXPECT_EQ(client->descriptor, -1);

  ASSERT_EQ(UDPClient_Connect(client), 0);
  EXPECT_EQ(client->state, 2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPClient_Connect(127.0.0.1:" + std::to_string(peer.port) + ");"));
  int fd = client->descriptor;
  EXPECT_EQ(UDPClient_Connect(client), 0) << "connected already: same socket";
  EXPECT_EQ(client->descriptor, fd);

  uint8_t nothing[8];
  // An idle connected client reads 0 without blocking, which differs from the -1 of a closed one
  // further down.
  EXPECT_EQ(UDPClient_Read(client, nothing, sizeof nothing), 0);

  const char hello[] = "hello";
  ASSERT_EQ(UDPClient_Write(client, hello, 5), 5);
  uint8_t got[64];
  struct sockaddr_in from;
  // The client's port is not known beforehand; from captures it for the replies.
  ASSERT_EQ(peer.Receive(got, sizeof got, &from), 5);
  EXPECT_EQ(memcmp(got, hello, 5), 0);

  // Datagram boundaries hold: two sends are two reads, and a long one is cut to the buffer.
  peer.SendTo(from, "abc", 3);
  peer.SendTo(from, "0123456789", 10);
  uint8_t in[4];
  EXPECT_EQ(ReadWithin(client, in, sizeof in), 3);
  EXPECT_EQ(memcmp(in, "abc", 3), 0);
  // The buffer holds 4 of the 10 bytes. The other 6 are dropped with the datagram and do not come
  // back on the next read.
  EXPECT_EQ(ReadWithin(client, in, sizeof in), 4);
  EXPECT_EQ(memcmp(in, "0123", 4), 0);
  EXPECT_EQ(UDPClient_Read(client, in, sizeof in), 0) << "the rest of the long datagram is gone";

  EXPECT_EQ(UDPClient_Disconnect(client), 1);
  EXPECT_EQ(client->state, 3);
  EXPECT_EQ(client->descriptor, -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPClient_Disconnect(127.0.0.1:" + std::to_string(peer.port) + ");"));
  // After a disconnect both calls report failure rather than "nothing yet", so a polling caller
  // can notice.
  EXPECT_EQ(UDPClient_Read(client, in, sizeof in), -1);
  EXPECT_EQ(UDPClient_Write(client, "x", 1), -1);

  // A connect after a disconnect opens a fresh socket.
  ASSERT_EQ(UDPClient_Connect(client), 0);
  ASSERT_EQ(UDPClient_Write(client, "again", 5), 5);
  ASSERT_EQ(peer.Receive(got, sizeof got, &from), 5);

  UDPClient_DisposePtr(&client);
  EXPECT_EQ(client, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPClient_Dispose("));
  // Disposing through an already cleared pointer, or through no pointer at all, must do nothing.
  UDPClient_DisposePtr(&client);
  UDPClient_DisposePtr(nullptr);
}

TEST_F(UDPClientTest, HearsOnlyItsOwnPeer)
{
  Peer peer;
  Peer stranger;
  Peer samePortElsewhere; // same address, other port
  UDPClient client;
  ASSERT_EQ(UDPClient_Initialize(&client, "localhost", peer.port), 0);
  ASSERT_EQ(UDPClient_Connect(&client), 0);
  ASSERT_EQ(UDPClient_Write(&client, "q", 1), 1);
  uint8_t got[8];
  struct sockaddr_in clientAddress;
  ASSERT_EQ(peer.Receive(got, sizeof got, &clientAddress), 1);

  // The strangers send first. If either got through, the read would return its 3 bytes instead of
  // the peer's 2.
  stranger.SendTo(clientAddress, "bad", 3);
  samePortElsewhere.SendTo(clientAddress, "bad", 3);
  peer.SendTo(clientAddress, "ok", 2);
  uint8_t in[8];
  ASSERT_EQ(ReadWithin(&client, in, sizeof in), 2);
  EXPECT_EQ(memcmp(in, "ok", 2), 0);
  EXPECT_EQ(UDPClient_Read(&client, in, sizeof in), 0);
  UDPClient_Dispose(&client);
}

TEST_F(UDPClientTest, ClosedPeerPortShowsAsAReadFailure)
{
  // Binding and then closing yields a port number that was free a moment ago, with nobody
  // listening on it.
  Peer gone;
  uint16_t port = gone.port;
  gone.Close();
  UDPClient client;
  ASSERT_EQ(UDPClient_Initialize(&client, "127.0.0.1", port), 0);
  ASSERT_EQ(UDPClient_Connect(&client), 0);
  ASSERT_EQ(UDPClient_Write(&client, "q", 1), 1);
  uint8_t in[8];
  // The write succeeded because UDP learns of a closed port only afterwards, from the ICMP answer.
  // That error surfaces on a later read.
  EXPECT_EQ(ReadWithin(&client, in, sizeof in), -1);
  UDPClient_Dispose(&client);
}

TEST_F(UDPClientTest, ConnectFollowsTheResolverResult)
{
  Peer peer;
  g_UDPClient_Resolve = FakeResolve;
  struct
  {
    int32_t resolved;
    int32_t want;
    bool socket;
  } cases[] = {
    {1, 2, false}, // query under way: ask again later
    {4, 3, false}, // failure
    {0, 3, false}, // anything unknown is a failure too
    {3, 0, true},  // a stale address still serves
    {2, 0, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.resolved);
    UDPClient client;
    // The name is not numeric, so an address can come only from the fake resolver.
    ASSERT_EQ(UDPClient_Initialize(&client, "time.example", peer.port), 0);
    s_ResolveResult = c.resolved;
    EXPECT_EQ(UDPClient_Connect(&client), c.want);
    EXPECT_EQ(client.descriptor >= 0, c.socket);
    // Without a socket the state stays 0, as after initialising, whether the resolver is still
    // busy or has failed.
    EXPECT_EQ(client.state, c.socket ? 2 : 0);
    UDPClient_Dispose(&client);
  }
}

TEST_F(UDPClientTest, DefaultResolverTakesOnlyNumericAddresses)
{
  uint32_t address = 0;
  EXPECT_EQ(UDPClient_ResolveNumeric("192.168.1.10", &address), 2);
  // Read in host order, byte by byte: C0 is 192, A8 is 168, 01 is 1 and 0A is 10.
  EXPECT_EQ(address, 0xC0A8010Au);
  EXPECT_EQ(UDPClient_ResolveNumeric("localhost", &address), 2);
  EXPECT_EQ(address, (uint32_t)INADDR_LOOPBACK);
  EXPECT_EQ(UDPClient_ResolveNumeric("", &address), 4);
  EXPECT_EQ(UDPClient_ResolveNumeric(nullptr, &address), 4);
  EXPECT_EQ(UDPClient_ResolveNumeric("999.1.1.1", &address), 4);

  UDPClient client;
  ASSERT_EQ(UDPClient_Initialize(&client, "pool.ntp.org", 123), 0);
  // The numeric resolver answers 4 for a name, which Connect turns into 3, and no socket is
  // opened.
  EXPECT_EQ(UDPClient_Connect(&client), 3);
  EXPECT_EQ(client.descriptor, -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "no resolver for the host name \"pool.ntp.org\""));
  UDPClient_Dispose(&client);

  ASSERT_EQ(UDPClient_Initialize(&client, nullptr, 123), 0);
  // A null host passes Initialize and fails only when Connect tries to resolve it.
  EXPECT_EQ(UDPClient_Connect(&client), 3);
  UDPClient_Dispose(&client);
}

} // namespace
