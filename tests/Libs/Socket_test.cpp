/*
 * Runs the socket layer against real kernel sockets: TCP over loopback for connecting, refusal and
 * peer close, and Unix socket pairs for descriptors handed in from outside. The calls under test
 * do not wait, so a result of 0 means "nothing yet" and a negative one means closed or failed.
 * Tests therefore repeat a read or write through Until or ReadSome until the kernel has caught up,
 * then check the state field next to the return value. The last test compares descriptor numbers
 * to show that creation and disposal leak none.
 */
#include "Libs/Socket.h"

#include "TCP/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using loopback::Until;

// Gives each test a fresh listener. m_Socket and m_Peer are filled in by the test itself, so
// TearDown has to cope with either one still unset.
class SocketTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    m_Listener = loopback::Open(&m_Port);
    ASSERT_GE(m_Listener, 0);
  }
  void TearDown() override
  {
    Socket_DisposePtr(&m_Socket);
    if (m_Peer >= 0)
      close(m_Peer);
    close(m_Listener);
  }
  // Reads from the socket until want bytes came or the deadline passed.
  std::string ReadSome(size_t want)
  {
    // Dereferences m_Socket for its descriptor, so a test may call this only after
    // Socket_InitializePtr succeeded.
    return loopback::ReadSome([&](char* buffer, uint32_t size) { return Socket_Read(m_Socket, buffer, size); }, want,
                              m_Socket->descriptor);
  }

  int m_Listener = -1;
  int m_Peer = -1;
  uint16_t m_Port = 0;
  Socket* m_Socket = nullptr;
};

TEST_F(SocketTest, ConnectsInBackgroundAndCarriesBytesBothWays)
{
  // Address and port go in as host byte order; the peer field holds them in network order, hence
  // htons and htonl in the checks below.
  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, INADDR_LOOPBACK, m_Port, nullptr, &m_Socket));
  EXPECT_EQ(SOCKET_STATE_CONNECTING, m_Socket->state);
  EXPECT_EQ(AF_INET, m_Socket->peer.sin_family);
  EXPECT_EQ(htons(m_Port), m_Socket->peer.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), m_Socket->peer.sin_addr.s_addr);
  EXPECT_NE(0, fcntl(m_Socket->descriptor, F_GETFL) & O_NONBLOCK);
  m_Peer = loopback::Accept(m_Listener);
  ASSERT_GE(m_Peer, 0);

  char buffer[16];
  // This read returns 0 and yet has an effect: it notices that the connection is up and moves the
  // state from CONNECTING to ACTIVE.
  EXPECT_EQ(0, Socket_Read(m_Socket, buffer, sizeof(buffer))) << "nothing is waiting yet";
  EXPECT_EQ(SOCKET_STATE_ACTIVE, m_Socket->state);

  ASSERT_EQ(5, send(m_Peer, "hello", 5, 0));
  EXPECT_EQ("hello", ReadSome(5));

  EXPECT_EQ(4, Socket_Write(m_Socket, "ping", 4));
  char got[4];
  // MSG_WAITALL is needed because TCP may deliver the four bytes in pieces.
  ASSERT_EQ(4, recv(m_Peer, got, sizeof(got), MSG_WAITALL));
  EXPECT_EQ(0, memcmp(got, "ping", 4));
}

TEST_F(SocketTest, PeerCloseReadsAsClosedAndLaterWritesFailWithoutSignal)
{
  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, 0, INADDR_LOOPBACK, m_Port, nullptr, &m_Socket));
  m_Peer = loopback::Accept(m_Listener);
  ASSERT_GE(m_Peer, 0);
  ASSERT_EQ(3, send(m_Peer, "bye", 3, 0));
  close(m_Peer);
  // Without the reset, TearDown would close the same number again, and by then it could belong to
  // another descriptor.
  m_Peer = -1;
  // The bytes sent before the close come first; the end of the stream only after them.
  EXPECT_EQ("bye", ReadSome(3));

  char buffer[8];
  int32_t first = 0;
  EXPECT_TRUE(Until([&] { return (first = Socket_Read(m_Socket, buffer, sizeof(buffer))) != 0; },
                    m_Socket->descriptor));
  EXPECT_EQ(SOCKET_READ_CLOSED, first);
  EXPECT_LT(SOCKET_READ_CLOSED, 0) << "callers that end on any negative read stay right";
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(SOCKET_READ_CLOSED, Socket_Read(m_Socket, buffer, sizeof(buffer))) << "and stays closed";
    EXPECT_EQ(SOCKET_STATE_PEER_CLOSED, m_Socket->state);
  }
  EXPECT_EQ(0, Socket_Read(m_Socket, buffer, 0)) << "an empty read is no end of stream";
  // The first write after the close draws a reset; a following one fails (EPIPE, never SIGPIPE).
  int32_t last = 0;
  EXPECT_TRUE(Until([&] { return (last = Socket_Write(m_Socket, "x", 1)) < 0; }, m_Socket->descriptor));
  EXPECT_EQ(-1, last);
  EXPECT_EQ(SOCKET_STATE_FAILED, m_Socket->state);
}

TEST_F(SocketTest, RefusedConnectionShowsAsFailedRead)
{
  uint16_t refused = 0;
  // Held open until the end of the test so that nothing else can take the port while connections
  // to it are being refused.
  int bound = loopback::Open(&refused, false);
  ASSERT_GE(bound, 0);
  // Creation reports success even here, because the refusal only surfaces at a later read or
  // write.
  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, 0, INADDR_LOOPBACK, refused, nullptr, &m_Socket));
  EXPECT_EQ(SOCKET_STATE_CONNECTING, m_Socket->state);
  int32_t last = 0;
  char buffer[8];
  EXPECT_TRUE(Until([&] { return (last = Socket_Read(m_Socket, buffer, sizeof(buffer))) != 0; },
                    m_Socket->descriptor));
  EXPECT_EQ(-1, last);
  EXPECT_EQ(SOCKET_STATE_FAILED, m_Socket->state);
  close(bound);
}

TEST_F(SocketTest, RefusedConnectionShowsAsFailedWrite)
{
  uint16_t refused = 0;
  int bound = loopback::Open(&refused, false);
  ASSERT_GE(bound, 0);
  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, 0, INADDR_LOOPBACK, refused, nullptr, &m_Socket));
  int32_t last = 0;
  EXPECT_TRUE(Until([&] { return (last = Socket_Write(m_Socket, "x", 1)) != 0; }, m_Socket->descriptor));
  EXPECT_EQ(-1, last);
  EXPECT_EQ(SOCKET_STATE_FAILED, m_Socket->state);
  close(bound);
}

TEST(SocketAdopt, ExistingDescriptorIsUsedAsItIsAndClosedOnDisconnect)
{
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  // Set by the test, since the read from the empty pair below must return 0 instead of blocking.
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  Socket socket;
  ASSERT_EQ(0, Socket_Initialize(&socket, SOCK_STREAM, 0, 0, 0, &pair[0]));
  EXPECT_EQ(pair[0], socket.descriptor);
  EXPECT_EQ(SOCKET_STATE_ACTIVE, socket.state);
  EXPECT_EQ(2, Socket_Write(&socket, "ab", 2));
  char buffer[4];
  ASSERT_EQ(2, read(pair[1], buffer, sizeof(buffer)));
  EXPECT_EQ(0, Socket_Read(&socket, buffer, sizeof(buffer)));

  EXPECT_EQ(1, Socket_Disconnect(&socket));
  EXPECT_EQ(-1, socket.descriptor);
  EXPECT_EQ(SOCKET_STATE_CLOSED, socket.state);
  EXPECT_EQ(-1, fcntl(pair[0], F_GETFD)) << "the adopted descriptor is closed";
  EXPECT_EQ(-1, Socket_Read(&socket, buffer, sizeof(buffer)));
  EXPECT_EQ(-1, Socket_Write(&socket, "a", 1));
  EXPECT_EQ(1, Socket_Disconnect(&socket)) << "a second disconnect is harmless";
  close(pair[1]);
}

TEST(SocketAdopt, EmptyDatagramIsNothingNotTheEnd)
{
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  Socket socket;
  ASSERT_EQ(0, Socket_Initialize(&socket, SOCK_DGRAM, 0, 0, 0, &pair[0]));
  // A zero-length datagram makes recv return 0, the same value that marks the end of a stream, so
  // the socket type has to decide the meaning.
  ASSERT_EQ(0, send(pair[1], "", 0, 0));
  char buffer[4];
  EXPECT_EQ(0, Socket_Read(&socket, buffer, sizeof(buffer)));
  EXPECT_EQ(SOCKET_STATE_ACTIVE, socket.state);
  ASSERT_EQ(2, send(pair[1], "ab", 2, 0));
  EXPECT_EQ(2, Socket_Read(&socket, buffer, sizeof(buffer)));
  Socket_Dispose(&socket);
  close(pair[1]);
}

TEST(SocketLife, FailedCreationAndDisposeLeaveNothingBehind)
{
  // The kernel hands out the lowest free number: if 5 is free now and a socket leaked, the final
  // check would see a higher one.
  int before = loopback::NextFreeDescriptor();
  Socket* socket = nullptr;
  EXPECT_EQ(-2, Socket_InitializePtr(-1, 0, INADDR_LOOPBACK, 1, nullptr, &socket)) << "no such socket type";
  EXPECT_EQ(nullptr, socket);

  Socket plain;
  EXPECT_EQ(-1, Socket_Initialize(&plain, -1, 0, INADDR_LOOPBACK, 1, nullptr));
  EXPECT_EQ(-1, plain.descriptor);

  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, 0, INADDR_LOOPBACK, 1, nullptr, &socket));
  Socket_DisposePtr(&socket);
  EXPECT_EQ(nullptr, socket);
  Socket_DisposePtr(&socket);
  Socket_DisposePtr(nullptr);
  EXPECT_EQ(before, loopback::NextFreeDescriptor());
}

} // namespace
