/*
 * Drives multicast links over real loopback sockets, one state-machine step at a time, with a time
 * the test supplies. The fixture gives each test a group, a port, two links and a plain sender
 * that can put malformed bytes on the wire. A link must be open before a datagram is delivered,
 * since it joins the group while opening. What a link accepts is seen in the layer wired above it,
 * and what it rejects is seen in the captured log. Further tests stack network layers on the
 * links, force the opening to fail and let the worker do the stepping.
 */
#include "Libs/UDP/UDPMulticast.h"

#include "tests/Libs/UDP/UDPLinkFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using linkframes::Frame;
using linkframes::Header;
using linkframes::Pattern;

namespace
{

// Every multicast link here joins and sends on loopback only, so nothing leaves the machine.
class UDPMulticastTest : public UDPLinkFixture
{
protected:
  void SetUp() override
  {
    UDPLinkFixture::SetUp();
    // Set before any link opens, because the link uses it when joining the group. It is a global
    // in host byte order, and TearDown puts INADDR_ANY back for other tests.
    g_UDPMulticast_InterfaceAddress = INADDR_LOOPBACK;
    // A group of this process's own, beside its own port.
    group = "239.255." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string(getpid() & 0xFF);
    sender = UDPLinkTest_Sender("127.0.0.1", false);
    ASSERT_GE(sender, 0);
  }
  void TearDown() override
  {
    // Links a test has disposed and zeroed have a null task and are passed over. The rest must go
    // while the worker, which the base TearDown disposes, still exists.
    for (UDPMulticast* link : {&a, &b})
      if (link->task != nullptr)
        UDPMulticast_Dispose(link);
    if (sender >= 0)
      close(sender);
    g_UDPMulticast_InterfaceAddress = INADDR_ANY;
    UDPLinkFixture::TearDown();
  }

  void Open(UDPMulticast* link)
  {
    ASSERT_EQ(UDPMulticast_Initialize(link, group.c_str(), port), 0);
    // One step each for Idle, ConnectInput and ConnectOutput; the link is then in Receive.
    for (int i = 0; i < 3; i++)
      UDPMulticast_Work(link, now);
    ASSERT_EQ(link->state, UDPLink_State_Receive)
        << "stage " << link->errorStage << ": " << strerror(link->errorNumber);
  }

  // Sends a crafted datagram to the group and lets the link take it: one receive and one send step.
  void Deliver(UDPMulticast* link, const Bytes& datagram)
  {
    ASSERT_TRUE(UDPLinkTest_SendTo(sender, datagram, group.c_str(), port));
    // Waiting for the datagram first makes sure that the single receive step below finds it.
    ASSERT_TRUE(UDPLinkTest_Readable(link->receiveSocket, 2000));
    // In any other state the next step would not read, and the datagram would stay queued for a
    // later case.
    ASSERT_EQ(link->state, UDPLink_State_Receive);
    UDPMulticast_Work(link, now);
    // The second step passes through sending and brings the link back to Receive, ready for the
    // next delivery.
    UDPMulticast_Work(link, now);
  }

  void PumpBoth(const std::function<bool()>& done)
  {
    // Both links turn in every round, so each can send and hear the other. A condition that never
    // holds fails the test after two seconds.
    ASSERT_TRUE(UDPLinkTest_Pump(
        [&] {
          UDPMulticast_Work(&a, now);
          UDPMulticast_Work(&b, now);
        },
        done));
  }

  std::string group;
  // Stays -1 if SetUp fails before the socket exists, which tells TearDown there is nothing to
  // close.
  int sender = -1;
  UDPMulticast a = {};
  UDPMulticast b = {};
};

TEST_F(UDPMulticastTest, InitializeTakesOnlyADottedIPv4Group)
{
  struct
  {
    const char* group;
    int32_t want;
  } cases[] = {
      {"239.1.2.3", 0}, {"224.0.0.251", 0}, {"239.1.2", -1},  {"239.1.2.300", -1}, {"", -1},
      {"ff02::fb", -1}, {"a.b.c.d", -1},    {" 239.1.2.3", -1}, {nullptr, -1},
  };
  for (const auto& c : cases)
  {
    FilesLoggedLines().clear();
    UDPMulticast link;
    // Filled with junk so that a field Initialize forgets to set shows up. With zeroed memory, the
    // null checks in the failure branch would pass even if nothing had been written.
    memset(&link, 0xA5, sizeof link);
    uint32_t tasksBefore = g_StateMachineWorker.tasks.count;
    EXPECT_EQ(UDPMulticast_Initialize(&link, c.group, 4711), c.want) << (c.group ? c.group : "null");
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, std::string("UDPMulticast_Initialize(") + (c.group ? c.group : "") +
                                                ":4711);"));
    if (c.want == 0)
    {
      EXPECT_EQ(link.state, UDPLink_State_Idle);
      EXPECT_STREQ(link.address.text, c.group);
      EXPECT_EQ(link.receiveSocket, -1);
      EXPECT_EQ(link.sendSocket, -1);
      // The link binds to the wildcard address and only its destination is the group; hearing the
      // group depends on the membership, not on the bind.
      EXPECT_EQ(link.bindAddress.sin_addr.s_addr, htonl(INADDR_ANY));
      EXPECT_EQ(ntohs(link.bindAddress.sin_port), 4711);
      EXPECT_EQ(link.destination.sin_addr.s_addr, inet_addr(c.group));
      EXPECT_EQ(ntohs(link.destination.sin_port), 4711);
      ASSERT_NE(link.task, nullptr);
      EXPECT_STREQ(link.task->name.text, "UDPMulticast");
      UDPMulticast_Dispose(&link);
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPMulticast_Dispose();"));
    }
    else
    {
      // Nothing is left to release: no task, no text.
      EXPECT_EQ(g_StateMachineWorker.tasks.count, tasksBefore);
      EXPECT_EQ(link.task, nullptr);
      EXPECT_EQ(link.address.data, nullptr);
    }
  }

  UDPMulticast* out = nullptr;
  // The inner Initialize fails with -1, as the log line shows, while the allocating form reports
  // -2 and leaves the pointer null.
  EXPECT_EQ(UDPMulticast_InitializePtr("not-an-address", 4711, &out), -2);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPMulticast_Initialize: -1"));
  ASSERT_EQ(UDPMulticast_InitializePtr("239.1.2.3", 4711, &out), 0);
  ASSERT_NE(out, nullptr);
  UDPMulticast_DisposePtr(&out);
  EXPECT_EQ(out, nullptr);
  // Both a cleared pointer and a null argument must be accepted without effect.
  UDPMulticast_DisposePtr(&out);
  UDPMulticast_DisposePtr(nullptr);
}

TEST_F(UDPMulticastTest, EachBadDatagramIsDroppedWithItsLogLine)
{
  Open(&a);
  UDPLinkTest_Upper upper;
  // With no next callback the link has nothing to send, so whatever arrives is the crafted
  // datagram.
  a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};

  // A frame is 5 header bytes, the body and a 2-byte body CRC: 17 bytes here.
  Bytes ten = Frame(0xFF, Pattern(10));
  Bytes badHeader = ten;
  // Byte 4 is the last one of the header. Flipping a bit there breaks the header check and leaves
  // the body intact.
  badHeader[4] ^= 0x01;
  Bytes badBody = ten;
  // Index 8 is the fourth body byte (5 + 3). The header stays valid, so the frame gets as far as
  // the body check.
  badBody[8] ^= 0x40;
  Bytes plusOne = ten;
  plusOne.push_back(0x00);
  Bytes short1 = ten;
  // One byte of the body CRC is missing: 16 bytes arrive where the header calls for 17.
  short1.pop_back();
  Bytes full = Frame(0xFF, Pattern(500));
  // A whole 500-byte frame with one byte behind it: the read is cut at the frame's length, so only the
  // datagram's true length tells it from a good one.
  Bytes fullPlusOne = full;
  // 508 bytes in all, against 507 for the good frame.
  fullPlusOne.push_back(0x5A);
  // A header announcing more than a frame may carry, with as many bytes behind it as it claims.
  Bytes tooLong = Header(0xFF, 501);
  Bytes body501 = Pattern(501);
  tooLong.insert(tooLong.end(), body501.begin(), body501.end());
  // The CRC is computed correctly over all 501 bytes, so nothing but the length limit can reject
  // this frame.
  uint16_t crc = crc16(0xFFFF, body501.data(), body501.size());
  tooLong.push_back((uint8_t)(crc >> 8));
  tooLong.push_back((uint8_t)crc);
  // An empty frame whose header CRC is right but which carries bytes behind it.
  Bytes emptyPlus = Frame(0xFF, {});
  // Two bytes, exactly as many as a body CRC takes, which an empty frame must not have.
  emptyPlus.push_back(1);
  emptyPlus.push_back(2);

  struct
  {
    const char* name;
    Bytes datagram;
    const char* log; // at ERR; null: handed up
  } cases[] = {
      {"empty", {}, "Read size error (0)!"},
      {"three bytes", {0xFF, 0x00, 0x00}, "Read size error (3)!"},
      {"four bytes", {0xFF, 0x00, 0x00, 0x00}, "Read size error (4)!"},
      {"heartbeat", {0xAA, 0x00, 0x00, 0xBA, 0x61}, "Preamble error!"},
      {"RTS frame", Frame(0xAB, {}), "Preamble error!"},
      {"header CRC", badHeader, "CRC_HEADER ERROR!"},
      {"one byte extra", plusOne, "Size error!"},
      {"one byte short", short1, "Size error!"},
      {"empty frame with bytes behind", emptyPlus, "Size error!"},
      {"full frame and one byte", fullPlusOne, "Size error!"},
      {"501-byte body", tooLong, "Size error!"},
      {"body CRC", badBody, "CRC_BODY ERROR!"},
      {"empty data frame", Frame(0xFF, {}), nullptr},
      {"ten-byte body", ten, nullptr},
      {"500-byte body", full, nullptr},
  };
  for (const auto& c : cases)
  {
    // Lines and bodies from the case before would otherwise satisfy or spoil the checks below.
    FilesLoggedLines().clear();
    upper.received.clear();
    Deliver(&a, c.datagram);
    if (c.log != nullptr)
    {
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.log)) << c.name;
      EXPECT_TRUE(upper.received.empty()) << c.name;
    }
    else
    {
      // A good frame is taken silently, with no line at DBG either.
      EXPECT_EQ(FilesLoggedLines().size(), 0u) << c.name;
      ASSERT_EQ(upper.received.size(), 1u) << c.name;
      // Strips 5 bytes in front and 2 behind: the 17-byte datagram gives its 10 body bytes. An
      // empty frame is only the 5-byte header, without a body CRC, so it gives an empty body.
      Bytes body(c.datagram.size() > 5 ? c.datagram.begin() + 5 : c.datagram.end(),
                 c.datagram.size() > 5 ? c.datagram.end() - 2 : c.datagram.end());
      EXPECT_EQ(upper.received[0], body) << c.name;
    }
    // A bad datagram never takes the link out of its loop.
    EXPECT_EQ(a.state, UDPLink_State_Receive) << c.name;
  }
}

TEST_F(UDPMulticastTest, ANegativeAnswerFromAboveIsLoggedAndNothingHappensWithoutReceived)
{
  Open(&a);
  UDPLinkTest_Upper upper;
  upper.receivedResult = -3;
  a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};
  Bytes body = Pattern(12);
  // Called directly with a bare body. Framing and CRCs have been dealt with by the time a packet
  // gets here, so none are needed.
  UDPMulticast_HandlePacket(&a, body.data(), (uint32_t)body.size(), now);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], body);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "UDPMulticast_HandlePacket->m_FuncOut.received: -3"));

  // With both callbacks gone, a valid frame is still read from the socket and then dropped without
  // a log line.
  a.m_FuncOut = {};
  FilesLoggedLines().clear();
  Deliver(&a, Frame(0xFF, body));
  EXPECT_EQ(FilesLoggedLines().size(), 0u);
}

TEST_F(UDPMulticastTest, TwoLinksExchangeFramesOnLoopback)
{
  Open(&a);
  Open(&b);
  UDPLinkTest_Upper upperA, upperB;
  a.m_FuncOut = upperA.Wiring();
  b.m_FuncOut = upperB.Wiring();
  // Different seeds and lengths keep the two bodies apart, so a link's own frame cannot pass for
  // its neighbour's.
  Bytes ping = Pattern(40, 3);
  Bytes pong = Pattern(200, 9);
  upperA.toSend.push_back(ping);
  upperB.toSend.push_back(pong);
  // An empty body is worth sending: it travels as a header-only frame and must still be handed up.
  upperB.toSend.push_back({});
  // Each body leaves its queue once but stays in the received lists, so the order of arrival does
  // not matter, and the later pump can still find what came during this one.
  PumpBoth([&] { return upperB.Got(ping) && upperA.Got(pong) && upperA.Got({}); });
  // Every member of the group hears the group, its own frames too.
  PumpBoth([&] { return upperA.Got(ping) && upperB.Got(pong); });
}

TEST_F(UDPMulticastTest, NetworkLayersOnTwoLinksExchangeMessagesAndNeverTakeTheClock)
{
  Open(&a);
  Open(&b);
  UDPLinkTest_Stack stackA, stackB;
  stackA.Wire(&a, UDPMulticast_GetMaxSize);
  stackB.Wire(&b, UDPMulticast_GetMaxSize);
  // This is the setting wComNetwork_Initialize leaves; Wire does not touch it. The forged time
  // message further down depends on it.
  EXPECT_EQ(stackB.network.acceptTime, 0);

  stackA.app.toSend.push_back(UDPLinkTest_Request("Blocks", "Hello", "{\"v\":1}"));
  PumpBoth([&] { return stackB.app.Find("Hello") != nullptr; });
  const UDPLinkTest_Message* hello = stackB.app.Find("Hello");
  EXPECT_EQ(hello->header.type, ComMessage_Type_Request);
  EXPECT_STREQ(hello->header.function.value.text, "Blocks");
  EXPECT_TRUE(Same(hello->header.src, Uuid(0x11)));
  // The request started from a cleared header, and crossing one link shows as one hop.
  EXPECT_EQ(hello->header.hops, 1);
  EXPECT_EQ(std::string(hello->payload.begin(), hello->payload.end()), "{\"v\":1}");

  stackB.app.toSend.push_back(UDPLinkTest_Request("Blocks", "Reply", "ok"));
  PumpBoth([&] { return stackA.app.Find("Reply") != nullptr; });
  EXPECT_EQ(std::string(stackA.app.Find("Reply")->payload.begin(), stackA.app.Find("Reply")->payload.end()), "ok");

  // A peer on the segment forging the cloud's time message: it comes up as an ordinary message and
  // the clock is never set.
  uint64_t wallBefore = clock.WallMS();
  UDPLinkTest_Message forged = UDPLinkTest_TimeMessage(1900000000000ull);
  stackA.app.toSend.push_back(forged);
  PumpBoth([&] { return stackB.app.Find("UTC") != nullptr; });
  // The payload is one form byte and eight bytes of time, high byte first, and all nine come up
  // unchanged.
  EXPECT_EQ(stackB.app.Find("UTC")->payload, forged.payload);
  // The count would catch a clock set to the very time it already had, which comparing the wall
  // time would miss.
  EXPECT_EQ(clock.SetCount(), 0u);
  EXPECT_EQ(clock.WallMS(), wallBefore);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));

  // The link carries 200 bytes unless something below says otherwise; the network leaves room for
  // its header.
  ComMessage probe;
  ComMessage_Clear(&probe);
  probe.method = Str("Hello");
  EXPECT_EQ(UDPMulticast_GetMaxSize(&a, &probe), 200);
  // The header size depends on the message, here on its method name, so it is computed from the
  // same probe.
  EXPECT_EQ(wComNetwork_GetMaxSize(&stackA.network, &probe), 200 - (int32_t)wComNetwork_GetHeaderSize(&probe));
  // A size callback wired through m_FuncIn replaces the link's own 200. It is set last because
  // both stacks have finished sending by now.
  a.m_FuncIn = {nullptr, [](void*, ComMessage*) -> int32_t { return 77; }};
  EXPECT_EQ(UDPMulticast_GetMaxSize(&a, &probe), 77);
}

TEST_F(UDPMulticastTest, WithoutNextTheLinkOnlyReceives)
{
  // A bare member of the group hears whatever the link might send.
  int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  // Has to come before the bind: the link can open the same port beside this listener only if both
  // sockets allow address reuse.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(bind(listener, (struct sockaddr*)&any, sizeof any), 0);
  struct ip_mreq membership = {};
  inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
  // The membership is on loopback, the interface the link and the sender use.
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);

  Open(&a);
  UDPLinkTest_Upper upper;
  a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};
  // Fifty steps give the link many turns at sending, so anything it sent unasked would reach the
  // listener.
  for (int i = 0; i < 50; i++)
    UDPMulticast_Work(&a, now);
  Deliver(&a, Frame(0xFF, Pattern(8)));
  EXPECT_EQ(upper.received.size(), 1u);
  // The listener holds the crafted datagram and nothing else.
  ASSERT_TRUE(UDPLinkTest_Readable(listener, 2000));
  // Larger than the longest frame of 507 bytes, so the length returned is the datagram's true one.
  uint8_t buffer[600];
  // The crafted frame is 5 header bytes, 8 body bytes and 2 CRC bytes, which makes 15. A different
  // length would mean that something else arrived first.
  EXPECT_EQ(recv(listener, buffer, sizeof buffer, MSG_DONTWAIT), 15);
  EXPECT_FALSE(UDPLinkTest_Readable(listener, 50));
  close(listener);
}

// Each failure while opening the sockets is logged with its stage and error text; the link pauses
// 4000 ms, closes both sockets and opens them again with a fresh bind and group membership.
TEST_F(UDPMulticastTest, AfterAnErrorTheLinkWaitsFourSecondsAndBindsAgain)
{
  struct
  {
    const char* name;
    int32_t stage;
    // 0 leaves the number unchecked; the log line is still compared with whatever error the link
    // recorded.
    int errorNumber;
  } cases[] = {
      {"port held without address reuse", UDPLink_Stage_Bind, EADDRINUSE},
      {"group joined on an interface that is not local", UDPLink_Stage_Join, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    FilesLoggedLines().clear();
    int blocker = -1;
    if (c.stage == UDPLink_Stage_Bind)
    {
      // Without SO_REUSEADDR on this socket the link's bind fails, even though the link allows
      // reuse itself.
      blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in any = {};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      ASSERT_EQ(bind(blocker, (struct sockaddr*)&any, sizeof any), 0);
    }
    else
    {
      // In host byte order C0 is 192, 00 is 0, 02 is 2 and 63 is 99. The bind succeeds in this
      // case and the join fails.
      g_UDPMulticast_InterfaceAddress = 0xC0000263; // 192.0.2.99: no interface of this machine
    }
    ASSERT_EQ(UDPMulticast_Initialize(&a, group.c_str(), port), 0);
    UDPMulticast_Work(&a, now); // Idle
    UDPMulticast_Work(&a, now); // ConnectInput fails
    ASSERT_EQ(a.state, UDPLink_State_Error);
    EXPECT_EQ(a.errorStage, c.stage);
    if (c.errorNumber != 0)
    {
      EXPECT_EQ(a.errorNumber, c.errorNumber);
    }
    // This step writes the error line and starts the pause, so the 4000 ms count from now.
    UDPMulticast_Work(&a, now);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "UDPMulticast_State_Error: " + std::to_string(c.stage) + " (" +
                                                std::string(strerror(a.errorNumber)) + ")"));
    EXPECT_EQ(a.state, UDPLink_State_Wait);

    // The cause goes away; the link still waits out its pause.
    if (blocker >= 0)
      close(blocker);
    g_UDPMulticast_InterfaceAddress = INADDR_LOOPBACK;
    // The last value is one millisecond short of the pause, which pins down the boundary.
    for (uint64_t t : {now + 1, now + 2000, now + 3999})
    {
      UDPMulticast_Work(&a, t);
      EXPECT_EQ(a.state, UDPLink_State_Wait);
    }
    // The wait ends at exactly 4000 ms. Close is a step of its own, so the sockets are released
    // only by the next call.
    UDPMulticast_Work(&a, now + 4000);
    EXPECT_EQ(a.state, UDPLink_State_Close);
    UDPMulticast_Work(&a, now + 4000);
    EXPECT_EQ(a.state, UDPLink_State_Idle);
    EXPECT_EQ(a.receiveSocket, -1);
    EXPECT_EQ(a.sendSocket, -1);
    // The same three steps as the first opening, this time with the cause removed.
    for (int i = 0; i < 3; i++)
      UDPMulticast_Work(&a, now + 4000);
    ASSERT_EQ(a.state, UDPLink_State_Receive);

    UDPLinkTest_Upper upper;
    a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};
    // Reaching Receive alone would not prove the new membership; a datagram sent to the group and
    // handed up does.
    Deliver(&a, Frame(0xFF, Pattern(5)));
    EXPECT_EQ(upper.received.size(), 1u);
    UDPMulticast_Dispose(&a);
    // Each case starts from a zeroed link, and after the last one the null task keeps TearDown
    // from disposing it again.
    a = {};
  }
}

TEST_F(UDPMulticastTest, TheTaskStepsTheLinkAndDisposeRemovesIt)
{
  ASSERT_EQ(UDPMulticast_Initialize(&a, group.c_str(), port), 0);
  UDPLinkTest_Upper upper;
  a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};
  ASSERT_EQ(g_StateMachineWorker.tasks.count, 1u);
  // One pass of the worker is one step of the link, so three passes open it just as three direct
  // calls do.
  for (int i = 0; i < 3; i++)
    StateMachineWorker_Work(&now);
  ASSERT_EQ(a.state, UDPLink_State_Receive);
  ASSERT_TRUE(UDPLinkTest_SendTo(sender, Frame(0xFF, Pattern(6)), group.c_str(), port));
  ASSERT_TRUE(UDPLinkTest_Readable(a.receiveSocket, 2000));
  StateMachineWorker_Work(&now);
  EXPECT_EQ(upper.received.size(), 1u);

  UDPMulticast_Dispose(&a);
  EXPECT_EQ(a.receiveSocket, -1);
  EXPECT_EQ(a.sendSocket, -1);
  EXPECT_EQ(a.task, nullptr);
  // The count is checked after one more pass of the worker, which must also get by without
  // stepping the disposed link.
  StateMachineWorker_Work(&now);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0u);
  a = {};
}

} // namespace
