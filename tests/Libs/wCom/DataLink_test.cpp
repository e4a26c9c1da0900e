// The data link over a real TCP connection on loopback (a server in the test that accepts, reads the
// link's frames and feeds it frames in odd-sized pieces, closes to force a reconnect, or refuses), and
// over a scripted carrier where a test needs a write that stalls or a connect result of its choice.
#include "Libs/wCom/DataLink.h"

#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TCPResolve.h"
#include "Libs/crc.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/TCP/LoopbackPeer.h"
#include "tests/Libs/wCom/LinkFrames.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using linkframes::Bytes;
using linkframes::Frame;
using linkframes::Pattern;

const Bytes s_Heartbeat = {0xAA, 0x00, 0x00, 0xBA, 0x61};

Bytes operator+(Bytes a, const Bytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The network layer's stand-in: collects what comes up, offers queued bodies going down.
struct Upper
{
  std::vector<Bytes> received;
  std::vector<int32_t> protos;
  std::deque<Bytes> outgoing;
  int nextCalls = 0;

  static int32_t Received(void* c, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)c;
    self->received.push_back(Bytes(message->body.readPtr, message->body.readPtr + message->body.unread));
    self->protos.push_back(message->proto);
    return 1;
  }
  static int32_t Next(void* c, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)c;
    self->nextCalls++;
    if (self->outgoing.empty())
      return 0;
    Bytes body = self->outgoing.front();
    self->outgoing.pop_front();
    if (Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()) != 0)
      return 0;
    return 1;
  }
};

/* ------------------------------------------------------------ over TCP */

struct TcpCarrier
{
  TCPClient client{};
  int connects = 0;
  int disconnects = 0;
  size_t bytesRead = 0;
  std::vector<int32_t> writes; // each write's count taken

  static int32_t Connect(void* c, uint64_t)
  {
    TcpCarrier* self = (TcpCarrier*)c;
    self->connects++;
    return TCPClient_Connect(&self->client);
  }
  static int32_t Read(void* c, uint8_t* buffer, uint32_t capacity)
  {
    TcpCarrier* self = (TcpCarrier*)c;
    int32_t rc = TCPClient_Read(&self->client, buffer, capacity);
    if (rc > 0)
      self->bytesRead += (size_t)rc;
    return rc;
  }
  static int32_t Write(void* c, const uint8_t* bytes, uint32_t count)
  {
    TcpCarrier* self = (TcpCarrier*)c;
    int32_t rc = TCPClient_Write(&self->client, bytes, count);
    if (rc > 0)
      self->writes.push_back(rc);
    return rc;
  }
  static int32_t Disconnect(void* c)
  {
    TcpCarrier* self = (TcpCarrier*)c;
    self->disconnects++;
    return TCPClient_Disconnect(&self->client);
  }
};

struct PendingResolver
{
  static int32_t Resolve(const char*, uint32_t*) { return TCPRESOLVE_PENDING; }
};

class DataLinkTcpTest : public ::testing::Test
{
protected:
  FakeClock clock{1700000000000ull, 1000000ull};
  uint16_t port = 0;
  int listener = -1;
  int peer = -1;
  TcpCarrier carrier;
  DataLink link{};
  Upper upper;
  Bytes fromLink;
  size_t bytesSent = 0;

  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  }
  void Open(bool listening = true)
  {
    listener = loopback::Open(&port, listening);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, TCPClient_Initialize(&carrier.client, "127.0.0.1", port));
    ASSERT_EQ(0, DataLink_Initialize(&link));
    link.m_FuncOut = {&upper, Upper::Next, Upper::Received};
    DataLink_SetupRecord setup = {&carrier, TcpCarrier::Connect, TcpCarrier::Read, TcpCarrier::Write,
                                  nullptr,  nullptr,             TcpCarrier::Disconnect};
    ASSERT_EQ(0, DataLink_Setup(&link, &setup));
  }
  void TearDown() override
  {
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    DataLink_Dispose(&link);
    TCPClient_Dispose(&carrier.client);
    if (peer >= 0)
      close(peer);
    if (listener >= 0)
      close(listener);
    FilesLogCapture_Uninstall();
  }

  void Step() { DataLink_Work(&link, clock.MonotonicMS()); }
  void Drain()
  {
    if (peer < 0)
      return;
    uint8_t buffer[1024];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof buffer)) > 0)
      fromLink.insert(fromLink.end(), buffer, buffer + n);
  }
  template <typename Condition>
  bool Pump(Condition condition)
  {
    return loopback::Until(
      [&] {
        Step();
        Drain();
        return condition();
      },
      peer);
  }
  // Steps the link into Connected and takes the server's side of the connection.
  void ConnectPeer()
  {
    ASSERT_TRUE(Pump([&] { return link.state == DataLink_State_Connected; }));
    peer = loopback::Accept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK));
    bytesSent = 0;
    carrier.bytesRead = 0;
    fromLink.clear();
  }
  // Each piece is read by the link before the next is sent, so frames straddle reads.
  void SendInPieces(const Bytes& bytes)
  {
    static const size_t pieces[] = {1, 3, 7, 13, 29, 61, 2, 211};
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); i++)
    {
      size_t n = std::min(pieces[i % (sizeof pieces / sizeof pieces[0])], bytes.size() - at);
      ASSERT_EQ((ssize_t)n, write(peer, bytes.data() + at, n));
      at += n;
      bytesSent += n;
      ASSERT_TRUE(Pump([&] { return carrier.bytesRead == bytesSent; }));
    }
  }
};

TEST_F(DataLinkTcpTest, FramesCutIntoOddPiecesAreCheckedAndDelivered)
{
  Open();
  ConnectPeer();
  Bytes body10 = Pattern(10, 1), body500 = Pattern(500, 3);
  Bytes tooLong = linkframes::Header(0xFF, 501); // a right header CRC
  Bytes badBody = Frame(0xFF, Pattern(20, 9));
  badBody.back() ^= 0x01;
  Bytes badHeader = {0xFF, 0x00, 0x04, 0x12, 0x34};

  SendInPieces(Bytes{0x00, 0x11, 0x55} + s_Heartbeat + Frame(0xFF, body10) + Frame(0xFF, body500) + tooLong +
               Bytes(30, 0x00) + badBody + badHeader + Bytes{0x01, 0x02, 0x03, 0x04} + Frame(0xFF, {}) +
               Frame(0xAB, {}) + Frame(0xAC, {}) + Frame(0xFF, {'t', 'a', 'i', 'l'}));

  ASSERT_EQ(3u, upper.received.size());
  EXPECT_EQ(body10, upper.received[0]);
  EXPECT_EQ(body500, upper.received[1]);
  EXPECT_EQ((Bytes{'t', 'a', 'i', 'l'}), upper.received[2]);
  for (int32_t proto : upper.protos)
  {
    EXPECT_EQ(ComMessage_ProtoType_WCOM, proto);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "DataLink Body CRC Failed"));
  char expected[96];
  snprintf(expected, sizeof expected, "DataLink Header CRC Failed! crc_in: 0x1234 crc_calc: 0x%04X",
           crc16(0xFFFF, badHeader.data(), 3));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, expected));
  EXPECT_EQ(1, link.rtsReceived);
  EXPECT_EQ(1, link.dtrReceived);
  EXPECT_EQ(DataLink_State_Connected, link.state);
}

TEST_F(DataLinkTcpTest, SendsHeartbeatsAndWritesALongFrameInThreeSteps)
{
  Open();
  ConnectPeer();
  // The first idle step after connecting sends a heartbeat.
  ASSERT_TRUE(Pump([&] { return fromLink.size() >= 5; }));
  EXPECT_EQ(s_Heartbeat, fromLink);
  ASSERT_EQ((std::vector<int32_t>{5}), carrier.writes);

  Bytes body = Pattern(500, 5);
  upper.outgoing.push_back(body);
  int asked = upper.nextCalls;
  Step(); // frames the message
  EXPECT_EQ(asked + 1, upper.nextCalls);
  Step();
  Step();
  Step();
  EXPECT_EQ((std::vector<int32_t>{5, 200, 200, 107}), carrier.writes);
  EXPECT_EQ(asked + 1, upper.nextCalls);
  Step(); // only now is the next message asked for
  EXPECT_EQ(asked + 2, upper.nextCalls);
  ASSERT_TRUE(Pump([&] { return fromLink.size() >= 5 + 507; }));
  EXPECT_EQ(s_Heartbeat + Frame(0xFF, body), fromLink);

  // A data frame counts as traffic: the next heartbeat is due 2000 ms after it, then every 2000 ms.
  fromLink.clear();
  clock.AdvanceMS(1999);
  Step();
  Step();
  EXPECT_EQ(4u, carrier.writes.size());
  clock.AdvanceMS(1);
  ASSERT_TRUE(Pump([&] { return fromLink.size() >= 5; }));
  EXPECT_EQ(s_Heartbeat, fromLink);
  clock.AdvanceMS(1999);
  Step();
  Step();
  EXPECT_EQ(5u, carrier.writes.size());
  clock.AdvanceMS(1);
  ASSERT_TRUE(Pump([&] { return fromLink.size() >= 10; }));
  EXPECT_EQ(s_Heartbeat + s_Heartbeat, fromLink);
}

TEST_F(DataLinkTcpTest, TrafficKeepsTheLinkUpAndAClosedPeerMakesItReconnect)
{
  Open();
  ConnectPeer();
  // 12 s of heartbeats and empty data frames: never silent for 6000 ms, and nothing goes up.
  for (int i = 0; i < 12; i++)
  {
    clock.AdvanceMS(1000);
    SendInPieces(i % 2 == 0 ? s_Heartbeat : Frame(0xFF, {}));
    ASSERT_EQ(DataLink_State_Connected, link.state);
  }
  EXPECT_TRUE(upper.received.empty());
  EXPECT_EQ(1, carrier.connects);

  // The server goes away; the link notices only by the silence.
  close(peer);
  peer = -1;
  clock.AdvanceMS(5999);
  Step();
  EXPECT_EQ(DataLink_State_Connected, link.state);
  clock.AdvanceMS(1);
  Step();
  EXPECT_EQ(DataLink_State_Timeout, link.state);
  Step();
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  clock.AdvanceMS(99);
  Step();
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  EXPECT_EQ(0, carrier.disconnects);
  clock.AdvanceMS(1);
  Step();
  EXPECT_EQ(DataLink_State_Disconnected, link.state);
  EXPECT_EQ(1, carrier.disconnects);
  Step();
  EXPECT_EQ(DataLink_State_Idle, link.state);
  clock.AdvanceMS(999);
  Step();
  EXPECT_EQ(DataLink_State_Idle, link.state);
  clock.AdvanceMS(1);
  Step();
  EXPECT_EQ(DataLink_State_Connecting, link.state);
  EXPECT_EQ(1, carrier.connects);

  // About 1100 ms after the time-out the link connects again and works on the new connection.
  ConnectPeer();
  EXPECT_EQ(2, carrier.connects);
  SendInPieces(Frame(0xFF, Pattern(33, 2)));
  ASSERT_EQ(1u, upper.received.size());
  EXPECT_EQ(Pattern(33, 2), upper.received[0]);
  ASSERT_TRUE(Pump([&] { return fromLink.size() >= 5; }));
  EXPECT_EQ(s_Heartbeat, Bytes(fromLink.begin(), fromLink.begin() + 5));
}

TEST_F(DataLinkTcpTest, ARefusedPortIsRetriedAfterTheSilence)
{
  Open(false);
  // The connect only starts the connection; the refusal shows as failing reads and writes.
  ASSERT_TRUE(Pump([&] { return link.state == DataLink_State_Connected; }));
  ASSERT_TRUE(
    Pump([&] { return carrier.client.socket != nullptr && carrier.client.socket->state == SOCKET_STATE_FAILED; }));
  EXPECT_EQ(DataLink_State_Connected, link.state);
  clock.AdvanceMS(6000);
  Step();
  EXPECT_EQ(DataLink_State_Timeout, link.state);
  Step();
  clock.AdvanceMS(100);
  Step();
  Step();
  EXPECT_EQ(1, carrier.disconnects);
  clock.AdvanceMS(1000);
  Step();
  Step();
  EXPECT_EQ(2, carrier.connects);
  EXPECT_EQ(DataLink_State_Connected, link.state);
  EXPECT_TRUE(upper.received.empty());
}

TEST_F(DataLinkTcpTest, APendingConnectIsCalledAgainEvery100ms)
{
  Open();
  g_TCPResolve_Func = PendingResolver::Resolve;
  Step(); // Idle -> Connecting
  Step();
  EXPECT_EQ(1, carrier.connects);
  EXPECT_EQ(DataLink_State_Connecting, link.state);
  clock.AdvanceMS(99);
  Step();
  EXPECT_EQ(1, carrier.connects);
  clock.AdvanceMS(1);
  Step();
  EXPECT_EQ(2, carrier.connects);
  g_TCPResolve_Func = TCPResolve_NumericOnly;
  clock.AdvanceMS(100);
  ConnectPeer();
  EXPECT_EQ(3, carrier.connects);
}

/* ------------------------------------------------------------ scripted carrier */

struct Script
{
  std::deque<Bytes> toRead;
  Bytes written;
  int32_t writeLimit = INT_MAX; // bytes taken per write
  int32_t connectResult = 0;
  int connects = 0;
  int disconnects = 0;
  int steps = 0;

  static int32_t Connect(void* c, uint64_t)
  {
    Script* self = (Script*)c;
    self->connects++;
    return self->connectResult;
  }
  static int32_t Read(void* c, uint8_t* buffer, uint32_t capacity)
  {
    Script* self = (Script*)c;
    if (self->toRead.empty())
      return 0;
    Bytes& front = self->toRead.front();
    uint32_t n = std::min<uint32_t>(capacity, (uint32_t)front.size());
    std::copy(front.begin(), front.begin() + n, buffer);
    front.erase(front.begin(), front.begin() + n);
    if (front.empty())
      self->toRead.pop_front();
    return (int32_t)n;
  }
  static int32_t Write(void* c, const uint8_t* bytes, uint32_t count)
  {
    Script* self = (Script*)c;
    uint32_t n = std::min<uint32_t>(count, (uint32_t)std::max(self->writeLimit, 0));
    self->written.insert(self->written.end(), bytes, bytes + n);
    return (int32_t)n;
  }
  static void Stepped(void* c, uint64_t) { ((Script*)c)->steps++; }
  static int32_t Disconnect(void* c)
  {
    ((Script*)c)->disconnects++;
    return 1;
  }
};

class DataLinkScriptTest : public ::testing::Test
{
protected:
  Script script;
  Upper upper;
  DataLink link;
  uint64_t now = 50000;

  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    ASSERT_EQ(0, DataLink_Initialize(&link));
    link.m_FuncOut = {&upper, Upper::Next, Upper::Received};
  }
  void TearDown() override { FilesLogCapture_Uninstall(); }
  void Wire(bool withConnect)
  {
    DataLink_SetupRecord setup = {&script,         withConnect ? Script::Connect : nullptr,
                                  Script::Read,    Script::Write,
                                  nullptr,         Script::Stepped,
                                  Script::Disconnect};
    ASSERT_EQ(0, DataLink_Setup(&link, &setup));
  }
  void Step(uint64_t advance = 0)
  {
    now += advance;
    DataLink_Work(&link, now);
  }
};

TEST_F(DataLinkScriptTest, ConnectResultsChooseTheNextState)
{
  struct
  {
    int32_t result;
    int32_t want;
  } cases[] = {
    {0, DataLink_State_Connected}, {1, DataLink_State_Disconnect}, {2, DataLink_State_Connecting},
    {3, DataLink_State_Error},     {-4, DataLink_State_Error},     {42, DataLink_State_Error},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.result);
    DataLink_Initialize(&link);
    Wire(true);
    script.connectResult = c.result;
    Step(); // Idle
    Step(); // Connecting
    EXPECT_EQ(c.want, link.state);
  }
}

TEST_F(DataLinkScriptTest, AFailedConnectIsTriedAgainAbout1100msLater)
{
  Wire(true);
  script.connectResult = 3;
  Step();
  Step();
  ASSERT_EQ(DataLink_State_Error, link.state);
  EXPECT_EQ(1, script.connects);
  Step(); // Error: waits 100 ms
  Step(99);
  EXPECT_EQ(DataLink_State_Disconnect, link.state);
  Step(1);
  Step(); // Disconnected: waits 1000 ms
  EXPECT_EQ(1, script.disconnects);
  Step(999);
  EXPECT_EQ(DataLink_State_Idle, link.state);
  script.connectResult = 0;
  Step(1);
  Step();
  EXPECT_EQ(2, script.connects);
  EXPECT_EQ(DataLink_State_Connected, link.state);
  // Steps cut short by a wait do not count as steps that ran.
  EXPECT_EQ(7, script.steps);
}

TEST_F(DataLinkScriptTest, WithoutAConnectOperationTheLinkIsConnectedAtOnce)
{
  Wire(false);
  EXPECT_EQ(DataLink_State_Connected, link.state);
  script.toRead.push_back(Frame(0xFF, {1, 2, 3}));
  Step();
  ASSERT_EQ(1u, upper.received.size());
  EXPECT_TRUE(script.written.empty());
  Step(); // the heartbeat framed in the step before goes out
  EXPECT_EQ(s_Heartbeat, script.written);
  DataLink link2;
  DataLink_Initialize(&link2);
  EXPECT_EQ(0, DataLink_Setup(&link2, nullptr));
  EXPECT_EQ(DataLink_State_Connected, link2.state);
  DataLink_Work(&link2, now); // no operations at all: nothing to call
  DataLink_Work(&link2, now);
  EXPECT_EQ(-1, DataLink_Setup(nullptr, nullptr));
}

TEST_F(DataLinkScriptTest, APartlySentFrameIsNotFinishedOnTheNextConnection)
{
  Wire(true);
  Step();
  Step();
  ASSERT_EQ(DataLink_State_Connected, link.state);
  script.writeLimit = 0;
  upper.outgoing.push_back(Pattern(300, 1));
  Step();
  Step(); // nothing taken: the frame waits
  script.writeLimit = 50;
  link.rtsReceived = 1;
  link.dtrReceived = 1;
  Step(); // 50 bytes of the frame go out
  ASSERT_EQ(50u, script.written.size());
  Step(6000); // silence
  ASSERT_EQ(DataLink_State_Timeout, link.state);
  Step();
  Step(100);
  Step();
  EXPECT_EQ(0, link.rtsReceived);
  EXPECT_EQ(0, link.dtrReceived);
  Step(1000);
  Step();
  ASSERT_EQ(DataLink_State_Connected, link.state);
  script.written.clear();
  script.writeLimit = INT_MAX;
  Step(); // a fresh frame: the heartbeat that is due, not the old tail
  Step();
  EXPECT_EQ(s_Heartbeat, script.written);
}

TEST_F(DataLinkScriptTest, AFrameNotBegunSurvivesAReconnect)
{
  Wire(true);
  Step();
  Step();
  script.writeLimit = 0;
  Bytes body = Pattern(40, 4);
  upper.outgoing.push_back(body);
  Step();
  Step(6000);
  Step();
  Step(100);
  Step();
  Step(1000);
  Step();
  ASSERT_EQ(DataLink_State_Connected, link.state);
  script.writeLimit = INT_MAX;
  Step();
  Step();
  EXPECT_EQ(Frame(0xFF, body), script.written);
}

TEST_F(DataLinkScriptTest, AMessageTooLongForAFrameIsDropped)
{
  Wire(false);
  link.heartbeatDue = now + 100000; // keep heartbeats out of the way
  upper.outgoing.push_back(Pattern(501, 1));
  upper.outgoing.push_back(Pattern(500, 2));
  Step();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "does not fit a frame"));
  EXPECT_TRUE(script.written.empty());
  Step(); // frames the next one
  Step();
  Step();
  Step();
  EXPECT_EQ(Frame(0xFF, Pattern(500, 2)), script.written);
}

TEST_F(DataLinkScriptTest, DisposeDisconnectsAndClears)
{
  Wire(true);
  Step();
  Step();
  DataLink_Dispose(&link);
  EXPECT_EQ(1, script.disconnects);
  EXPECT_EQ(DataLink_State_Idle, link.state);
  EXPECT_EQ(nullptr, link.setup.connect);
  DataLink_Dispose(&link); // the operations are gone: nothing more is called
  EXPECT_EQ(1, script.disconnects);

  DataLink* owned = nullptr;
  ASSERT_EQ(0, DataLink_InitializePtr(&owned));
  ASSERT_NE(nullptr, owned);
  DataLink_DisposePtr(&owned);
  EXPECT_EQ(nullptr, owned);
  DataLink_DisposePtr(&owned);
  DataLink_DisposePtr(nullptr);
  EXPECT_EQ(-1, DataLink_InitializePtr(nullptr));
  DataLink_Work(nullptr, now);
}

TEST(DataLinkTexts, StateNames)
{
  const char* states[] = {"Idle",       "Connecting",   "Connected", "NothingToDo",
                          "Disconnect", "Disconnected", "Timeout",   "Error"};
  for (int32_t i = 0; i < 8; i++)
  {
    EXPECT_STREQ(states[i], DataLink_StateToString(i));
  }
  EXPECT_STREQ("Unknown", DataLink_StateToString(8));
  EXPECT_STREQ("Unknown", DataLink_StateToString(-1));
  const char* reads[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
  for (int32_t i = 0; i < 6; i++)
  {
    EXPECT_STREQ(reads[i], DataLink_ReadStateToString(i));
  }
  EXPECT_STREQ("Unknown", DataLink_ReadStateToString(6));
}

} // namespace
