/*
 * Checks the broadcast link by stepping its state machine by hand with a time the test supplies,
 * so that pauses of a second pass at once. The first fixture owns two links and disposes whichever
 * still has a task. The segment fixture builds on it and puts each link in a network namespace,
 * where real broadcasts travel between them. Its tests open the links first, then wire a layer
 * above, then pump until a message shows up. Log lines serve as evidence beside state and sockets,
 * so the tests clear or order their log checks with care.
 */
#include "Libs/UDP/UDPBroadcast.h"

#include "tests/Libs/UDP/UDPLinkFixture.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using linkframes::Frame;
using linkframes::Pattern;

namespace
{

class UDPBroadcastTest : public UDPLinkFixture
{
protected:
  void TearDown() override
  {
    // A link that was never initialised, or that the test zeroed after disposing it, has a null
    // task and is skipped. The others must go before the base TearDown, which disposes the worker
    // holding their tasks.
    for (UDPBroadcast* link : {&a, &b})
      if (link->task != nullptr)
        UDPBroadcast_Dispose(link);
    UDPLinkFixture::TearDown();
  }

  UDPBroadcast a = {};
  UDPBroadcast b = {};
};

TEST_F(UDPBroadcastTest, InitializeAddressesTheLimitedBroadcast)
{
  ASSERT_EQ(UDPBroadcast_Initialize(&a, "any", 4711), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_Initialize(any:4711);"));
  EXPECT_EQ(a.state, UDPLink_State_Idle);
  EXPECT_STREQ(a.address.text, "any");
  EXPECT_EQ(a.bindAddress.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  EXPECT_EQ(a.destination.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  EXPECT_EQ(ntohs(a.bindAddress.sin_port), 4711);
  EXPECT_EQ(ntohs(a.destination.sin_port), 4711);
  ASSERT_NE(a.task, nullptr);
  EXPECT_STREQ(a.task->name.text, "UDPBroadcast");
  // With no layer wired below or above, the link reports its own limit of 200 bytes.
  EXPECT_EQ(UDPBroadcast_GetMaxSize(&a, nullptr), 200);
  UDPBroadcast_Dispose(&a);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_Dispose();"));
  // Zeroing the link leaves its task null, so TearDown does not dispose it a second time.
  a = {};

  UDPBroadcast* out = nullptr;
  // The address text does not choose the destination, so null is accepted here and is stored as an
  // empty string.
  ASSERT_EQ(UDPBroadcast_InitializePtr(nullptr, 4711, &out), 0);
  EXPECT_STREQ(out->address.text, "");
  UDPBroadcast_DisposePtr(&out);
  EXPECT_EQ(out, nullptr);
  // The pointer is null by now: a repeated dispose has to be harmless.
  UDPBroadcast_DisposePtr(&out);
  EXPECT_EQ(UDPBroadcast_InitializePtr("any", 4711, nullptr), -1);
}

// Runs on the machine's own network namespace: the link only binds, and with no layer above it never
// sends, so nothing leaves the machine.
TEST_F(UDPBroadcastTest, AfterAnErrorTheLinkWaitsOneSecondAndBindsAgain)
{
  // The blocker holds the wildcard address without SO_REUSEADDR. That conflicts with a bind to any
  // specific address on the same port, so the link fails with EADDRINUSE.
  int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(bind(blocker, (struct sockaddr*)&any, sizeof any), 0);

  ASSERT_EQ(UDPBroadcast_Initialize(&a, "any", port), 0);
  UDPBroadcast_Work(&a, now);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_State_Idle"));
  UDPBroadcast_Work(&a, now);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_State_ConnectInput"));
  ASSERT_EQ(a.state, UDPLink_State_Error);
  EXPECT_EQ(a.errorStage, UDPLink_Stage_Bind);
  EXPECT_EQ(a.errorNumber, EADDRINUSE);
  UDPBroadcast_Work(&a, now);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("UDPBroadcast_State_Error: 4 (") + strerror(EADDRINUSE) + ")"));
  // This has to be asked before the retry below, since the capture keeps earlier lines and a
  // successful open logs the same text.
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_State_ConnectOutput"));

  close(blocker);
  // The pause counts from the step that handled the error, at now. At 999 ms the link still waits
  // although the port is already free; at 1000 ms one step ends the wait and a second closes the
  // sockets and returns to Idle.
  UDPBroadcast_Work(&a, now + 999);
  EXPECT_EQ(a.state, UDPLink_State_Wait);
  UDPBroadcast_Work(&a, now + 1000);
  UDPBroadcast_Work(&a, now + 1000);
  EXPECT_EQ(a.state, UDPLink_State_Idle);
  EXPECT_EQ(a.receiveSocket, -1);
  EXPECT_EQ(a.sendSocket, -1);
  for (int i = 0; i < 3; i++)
    UDPBroadcast_Work(&a, now + 1000);
  ASSERT_EQ(a.state, UDPLink_State_Receive);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "UDPBroadcast_State_ConnectOutput"));

  // The kernel is asked what the socket is really bound to, which the link's own address fields
  // could not prove.
  struct sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(a.receiveSocket, (struct sockaddr*)&bound, &length), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  EXPECT_EQ(ntohs(bound.sin_port), port);
  // Linux refuses to send to a broadcast address from a socket without SO_BROADCAST.
  int allowed = 0;
  socklen_t size = sizeof allowed;
  ASSERT_EQ(getsockopt(a.sendSocket, SOL_SOCKET, SO_BROADCAST, &allowed, &size), 0);
  EXPECT_EQ(allowed, 1);
}

// Two namespaces joined by a veth pair make a segment of their own for broadcasts. Link a lives in
// the first, link b in the second; each step enters the link's namespace so its sockets are made there.
class UDPBroadcastSegmentTest : public UDPBroadcastTest
{
protected:
  void SetUp() override
  {
    // The base comes first because it installs the log capture, the worker and the port. If
    // namespaces are unsupported, the skip returns from here and gtest leaves out the test body
    // but still runs TearDown.
    UDPBroadcastTest::SetUp();
    std::string why;
    if (!NetNamespace_Supported(&why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(nsA.Create("ub"));
    ASSERT_TRUE(nsB.Create("ub"));
    ASSERT_TRUE(veth.Create(nsA, {"", "10.77.0.1/24", ""}, nsB, {"", "10.77.0.2/24", ""}));
  }
  void TearDown() override
  {
    // The links' sockets go before their namespaces do.
    UDPBroadcastTest::TearDown();
    veth.Remove();
    nsA.Remove();
    nsB.Remove();
  }

  // A link step inside its namespace; a link whose namespace cannot be entered is not stepped, so it
  // can never open a socket on the machine's own network.
  void Step(UDPBroadcast* link, const NetNamespace& ns)
  {
    NetNamespaceEnter enter(ns);
    // A failed ASSERT returns from this helper only, so the link is not stepped but the caller
    // carries on.
    ASSERT_TRUE(enter.Entered());
    UDPBroadcast_Work(link, now);
  }
  void Open(UDPBroadcast* link, const NetNamespace& ns)
  {
    ASSERT_EQ(UDPBroadcast_Initialize(link, "segment", port), 0);
    // Three steps take a link from Idle through ConnectInput and ConnectOutput to Receive.
    for (int i = 0; i < 3; i++)
      Step(link, ns);
    ASSERT_EQ(link->state, UDPLink_State_Receive)
        << "stage " << link->errorStage << ": " << strerror(link->errorNumber);
  }
  void PumpBoth(const std::function<bool()>& done)
  {
    // Both links turn in every round, so what one sends the other can pick up. The time handed to
    // them stays fixed; only the pump's own two-second deadline uses the real clock.
    ASSERT_TRUE(UDPLinkTest_Pump(
        [&] {
          Step(&a, nsA);
          Step(&b, nsB);
        },
        done));
  }

  NetNamespace nsA;
  NetNamespace nsB;
  NetVeth veth;
};

TEST_F(UDPBroadcastSegmentTest, NetworkLayersOnTwoLinksExchangeMessagesAndNeverTakeTheClock)
{
  Open(&a, nsA);
  Open(&b, nsB);
  UDPLinkTest_Stack stackA, stackB;
  stackA.Wire(&a, UDPBroadcast_GetMaxSize);
  stackB.Wire(&b, UDPBroadcast_GetMaxSize);

  stackA.app.toSend.push_back(UDPLinkTest_Request("Blocks", "Hello", "from a"));
  PumpBoth([&] { return stackB.app.Find("Hello") != nullptr; });
  const UDPLinkTest_Message* hello = stackB.app.Find("Hello");
  EXPECT_STREQ(hello->header.function.value.text, "Blocks");
  EXPECT_EQ(hello->header.hops, 1);
  EXPECT_EQ(std::string(hello->payload.begin(), hello->payload.end()), "from a");

  // With 150 bytes of payload, at most 50 of the link's 200 remain for the network header.
  stackB.app.toSend.push_back(UDPLinkTest_Request("Blocks", "Reply", std::string(150, 'r')));
  PumpBoth([&] { return stackA.app.Find("Reply") != nullptr; });
  EXPECT_EQ(stackA.app.Find("Reply")->payload.size(), 150u);

  // Anyone on the segment can broadcast the cloud's time message; it comes up as an ordinary message.
  uint64_t wallBefore = clock.WallMS();
  // The forged time lies 150,000,000,000 ms ahead of the fake clock's start at 1750000000000, so
  // accepting it could not go unnoticed.
  stackB.app.toSend.push_back(UDPLinkTest_TimeMessage(1900000000000ull));
  PumpBoth([&] { return stackA.app.Find("UTC") != nullptr; });
  EXPECT_EQ(clock.SetCount(), 0u);
  EXPECT_EQ(clock.WallMS(), wallBefore);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));
}

TEST_F(UDPBroadcastSegmentTest, BadDatagramsFromTheSegmentAreDroppedWithTheirLogLines)
{
  Open(&a, nsA);
  UDPLinkTest_Upper upper;
  a.m_FuncOut = {&upper, nullptr, UDPLinkTest_Upper::Received};
  int sender = -1;
  {
    // A socket belongs to the namespace it was created in. Made here, the sender keeps sending
    // from the second namespace after this scope ends.
    NetNamespaceEnter enter(nsB);
    ASSERT_TRUE(enter.Entered());
    sender = UDPLinkTest_Sender(nullptr, true);
  }
  ASSERT_GE(sender, 0);

  Bytes ten = Frame(0xFF, Pattern(10));
  Bytes plusOne = ten;
  // The frame is 5 header bytes, 10 body bytes and 2 CRC bytes, 17 in all; this one has 18.
  plusOne.push_back(0);
  struct
  {
    const char* name;
    Bytes datagram;
    const char* log; // at ERR; null: no line
    bool handedUp;
  } cases[] = {
      // An empty datagram carries no frame at all and is passed over.
      {"empty", {}, nullptr, false},
      {"three bytes", {0xFF, 0, 0}, "Read size error (3)!", false},
      {"heartbeat", {0xAA, 0x00, 0x00, 0xBA, 0x61}, "Preamble error!", false},
      {"one byte extra", plusOne, "Size error!", false},
      {"empty data frame", Frame(0xFF, {}), nullptr, true},
      {"ten-byte body", ten, nullptr, true},
  };
  for (const auto& c : cases)
  {
    FilesLoggedLines().clear();
    upper.received.clear();
    ASSERT_TRUE(UDPLinkTest_SendTo(sender, c.datagram, "255.255.255.255", port)) << c.name;
    // Delivery across the pair need not be finished when the send returns. An empty datagram makes
    // the socket readable too, so the wait works for that case as well.
    ASSERT_TRUE(UDPLinkTest_Readable(a.receiveSocket, 2000)) << c.name;
    Step(&a, nsA);
    Step(&a, nsA);
    if (c.log != nullptr)
    {
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.log)) << c.name;
    }
    else
    {
      // Silence covers DBG as well as ERR, so neither an accepted frame nor an empty datagram may
      // leave a line.
      EXPECT_EQ(FilesLoggedLines().size(), 0u) << c.name;
    }
    EXPECT_EQ(upper.received.size(), c.handedUp ? 1u : 0u) << c.name;
    EXPECT_EQ(a.state, UDPLink_State_Receive) << c.name;
  }
  close(sender);
}

} // namespace
