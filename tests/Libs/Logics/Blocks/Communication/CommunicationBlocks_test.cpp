// The communication blocks inside real applications: carrier, link and network blocks loaded from
// ".logic" documents carry wCom messages over a TCP connection on loopback, over a pseudo-terminal
// and over UDP multicast on loopback, to a peer stacked from the same link and network layers or to
// a second application. The test itself sits above the top network block, as another layer would.
#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"
#include "tests/Libs/TCP/LoopbackPeer.h"
#include "tests/Libs/UDP/UDPLinkTest.h"
#include "tests/support/FakeClock.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kCarrier = 1;
constexpr uint32_t kLink = 2;
constexpr uint32_t kNetwork = 3;
constexpr uint32_t kSwitch = 4; // a BooleanInput the test sets

// Counts the link's carrier reports.
struct LinkStates
{
  int downs = 0;
  int ups = 0;
  static void Report(void* context, uint8_t down, uint64_t)
  {
    LinkStates* self = (LinkStates*)context;
    (down ? self->downs : self->ups)++;
  }
};

// The far end: a link and a network layer on a non-blocking descriptor (the accepted TCP socket or
// the pseudo-terminal's master), with an application above.
struct FdPeer
{
  int fd = -1;
  wComLink link;
  wComNetwork network;
  UDPLinkTest_App app;
  LinkStates states;

  static int32_t Read(void* context, uint8_t* buffer, uint32_t capacity)
  {
    ssize_t n = read(((FdPeer*)context)->fd, buffer, capacity);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return (int32_t)n;
  }
  static int32_t Write(void* context, const uint8_t* bytes, uint32_t count)
  {
    ssize_t n = write(((FdPeer*)context)->fd, bytes, count);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return (int32_t)n;
  }
  void Open(int descriptor)
  {
    fd = descriptor;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wComLink_Initialize(&link, this, nullptr, Read, Write, nullptr);
    wComNetwork_Initialize(&network);
    link.m_FuncOut = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    network.m_FuncIn = {&link, wComLink_GetMaxSize};
    network.m_FuncOut = {&app, UDPLinkTest_App::Next, UDPLinkTest_App::Received};
    link.stateCallback = {&states, LinkStates::Report};
  }
  void Close()
  {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
};

std::string Text(const UDPLinkTest_Message* message)
{
  return message != nullptr ? std::string(message->payload.begin(), message->payload.end()) : "<none>";
}

class CommunicationBlocksTest : public LogicsTest
{
protected:
  void SetUp() override
  {
    LogicsTest::SetUp();
    g_StateMachineWorker_Sleep = [](uint32_t) {};
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    ASSERT_NO_FATAL_FAILURE(m_Families.Add({1101, 1102, 1112, 1114, 1121}, Logics_CommunicationBlocks_Register));
  }
  void TearDown() override
  {
    for (Logic* app : m_Apps)
      Logic_Dispose(app);
    m_Peer.Close();
    if (m_Listener >= 0)
      close(m_Listener);
    m_Families.Restore();
    g_UDPMulticast_InterfaceAddress = INADDR_ANY;
    LogicsTest::TearDown();
    StateMachineWorker_RestoreSeams();
  }

  Logic* LoadApp(const std::vector<std::string>& blocks)
  {
    char id[40];
    snprintf(id, sizeof id, "0e5b7c1a-2d3f-4b6a-8c9d-%012zu", m_Apps.size() + 1);
    Logic* app = Load(LogicDocument(id, blocks));
    EXPECT_NE(app, nullptr);
    if (app != nullptr)
      m_Apps.push_back(app);
    return app;
  }
  template <typename T> static T* Instance(Logic* app, uint32_t id) { return (T*)BlockInstance(app, id); }
  template <typename T> static T* Output(Logic* app, uint32_t id, const char* type, const char* name)
  {
    return (T*)BlockOutput(app, id, type, name);
  }
  static int Error(Logic* app, uint32_t id) { return *Output<uint8_t>(app, id, "BOOL", "Error"); }
  // The test as the layer above a network block: what that block hands up, and what it sends.
  static void Above(Logic* app, uint32_t id, UDPLinkTest_App* above)
  {
    Output<Logics_NetworkLine>(app, id, "NETWORK_LINE", "Network")->m_FuncOut = {above, UDPLinkTest_App::Next,
                                                                                  UDPLinkTest_App::Received};
  }

  // One round: the clock moves on by step, every prio entry (the block links) and one normal task
  // (an application or a UDP link) runs, and the peer steps.
  void Round(uint64_t stepMS)
  {
    m_Clock.AdvanceMS(stepMS);
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
    if (m_Peer.fd >= 0 && m_PeerRuns)
      wComLink_Work(&m_Peer.link, now);
  }
  // Rounds until done holds, for at most five seconds of real time.
  bool Until(const std::function<bool()>& done, uint64_t stepMS = 10)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end)
    {
      for (int i = 0; i < 8; i++)
      {
        Round(stepMS);
        if (done())
          return true;
      }
      poll(nullptr, 0, 1);
    }
    return false;
  }
  // Rounds over a span of fake time, letting the bytes cross between rounds.
  void For(uint64_t spanMS, uint64_t stepMS)
  {
    for (uint64_t t = 0; t < spanMS; t += stepMS)
    {
      Round(stepMS);
      poll(nullptr, 0, 1);
    }
  }

  // The chain carrier -> wComDataLink -> wComNetwork with the given carrier element.
  Logic* LoadChain(const std::string& carrier, const std::vector<std::string>& extra = {},
                   const std::vector<std::string>& linkInputs = {})
  {
    std::vector<std::string> linkWires = {Wire("CARRIER_LINE", "Carrier", kCarrier, "Carrier")};
    linkWires.insert(linkWires.end(), linkInputs.begin(), linkInputs.end());
    std::vector<std::string> blocks = {carrier, Block(kLink, 1112, "{}", linkWires),
                                       Block(kNetwork, 1121, "{}", {Wire("NETWORK_LINE", "Network", kLink, "Network")})};
    blocks.insert(blocks.end(), extra.begin(), extra.end());
    return LoadApp(blocks);
  }

  // The peer sends a message and the top of the chain must see it; then the other way round.
  void ExchangeBothWays(Logic* app, UDPLinkTest_App& above)
  {
    m_Peer.app.toSend.push_back(UDPLinkTest_Request("Blocks", "Hello", "{\"v\":1}"));
    ASSERT_TRUE(Until([&] { return above.Find("Hello") != nullptr; }));
    const UDPLinkTest_Message* hello = above.Find("Hello");
    EXPECT_EQ(Text(hello), "{\"v\":1}");
    EXPECT_EQ(hello->header.type, ComMessage_Type_Request);
    EXPECT_STREQ(hello->header.function.value.text, "Blocks");
    EXPECT_TRUE(Same(hello->header.src, Uuid(0x11)));

    above.toSend.push_back(UDPLinkTest_Request("Blocks", "Reply", std::string(300, 'r')));
    ASSERT_TRUE(Until([&] { return m_Peer.app.Find("Reply") != nullptr; }));
    EXPECT_EQ(Text(m_Peer.app.Find("Reply")), std::string(300, 'r'));
    EXPECT_EQ(Error(app, kLink), 0);
    EXPECT_EQ(Error(app, kNetwork), 0);
  }

  // What the link block's and the network block's size queries answer for a small message.
  static void ExpectSizes(Logic* app, int32_t linkSize)
  {
    ComMessage probe;
    ComMessage_Clear(&probe);
    probe.method = Str("Hello");
    Logics_NetworkLine* middle = Output<Logics_NetworkLine>(app, kLink, "NETWORK_LINE", "Network");
    ASSERT_NE(middle->m_FuncIn.getMaxSize, nullptr);
    EXPECT_EQ(middle->m_FuncIn.getMaxSize(middle->m_FuncIn.context, &probe), linkSize);
    Logics_NetworkLine* top = Output<Logics_NetworkLine>(app, kNetwork, "NETWORK_LINE", "Network");
    EXPECT_EQ(top->m_FuncIn.getMaxSize(top->m_FuncIn.context, &probe),
              linkSize - (int32_t)wComNetwork_GetHeaderSize(&probe));
  }

  // The connection the link dials to the listener, accepted while the rounds run; -1 when none came.
  int AcceptDuringRounds(int listener, uint64_t stepMS)
  {
    int accepted = -1;
    Until(
        [&] {
          struct pollfd p = {listener, POLLIN, 0};
          if (poll(&p, 1, 0) == 1)
            accepted = accept(listener, nullptr, nullptr);
          return accepted >= 0;
        },
        stepMS);
    return accepted;
  }

  // A peer forging the cloud server's clock message: it comes up as an ordinary message and the
  // controller's clock is never set.
  void ForgedTimeIsNeverTaken(UDPLinkTest_App& sender, UDPLinkTest_App& receiver)
  {
    UDPLinkTest_Message forged = UDPLinkTest_TimeMessage(1900000000000ull);
    sender.toSend.push_back(forged);
    ASSERT_TRUE(Until([&] { return receiver.Find("UTC") != nullptr; }));
    EXPECT_EQ(receiver.Find("UTC")->payload, forged.payload);
    EXPECT_EQ(m_Clock.SetCount(), 0u);
    EXPECT_LT(m_Clock.WallMS(), 1900000000000ull);
    EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));
  }

  FakeClock m_Clock{1'700'000'000'000ull, 100'000};
  BlockFamilies m_Families;
  std::vector<Logic*> m_Apps;
  FdPeer m_Peer;
  bool m_PeerRuns = true;
  int m_Listener = -1;
};

TEST_F(CommunicationBlocksTest, RegistersTheFiveTypesUnderTheirNames)
{
  for (const auto& [type, name] : std::vector<std::pair<uint32_t, std::string>>{
         {1101, "SerialCarrier"}, {1102, "TCPCarrier"}, {1112, "wComDataLink"}, {1114, "UDPDataLink"},
         {1121, "wComNetwork"}})
  {
    const LogicBlockType* entry = LogicBlockType_Find(type);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->name, name);
    EXPECT_NE(entry->initialize, nullptr) << name;
  }
}

TEST_F(CommunicationBlocksTest, NumbersBecomeUnsignedBySaturating)
{
  struct
  {
    double value;
    uint32_t want;
  } cases[] = {
    {47241.0, 47241},
    {115200.9, 115200},
    {0.0, 0},
    {-1.0, 0},
    {-1e300, 0},
    {std::numeric_limits<double>::quiet_NaN(), 0},
    {4294967295.0, UINT32_MAX},
    {1e12, UINT32_MAX},
    {std::numeric_limits<double>::infinity(), UINT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Logics_Communication_ToUInt32(c.value), c.want) << c.value;
}

TEST_F(CommunicationBlocksTest, CarriersFillTheirRecordFromTheConstants)
{
  Logic* app = LoadApp({
    Block(1, 1101),
    Block(2, 1101, R"({"Port":"/dev/ttyS9","Baud":"9600","Parity":true,"StopBits":2,"DataBits":7})"),
    Block(3, 1102),
    Block(4, 1102, R"({"Address":"10.1.2.3","Port":-5})"),
  });
  ASSERT_NE(app, nullptr);

  Logics_SerialCarrier* plain = Instance<Logics_SerialCarrier>(app, 1);
  EXPECT_STREQ(plain->serial.path.text != nullptr ? plain->serial.path.text : "", "");
  EXPECT_EQ(plain->serial.baud, 115200);
  EXPECT_EQ(plain->serial.parity, 'n');
  EXPECT_EQ(plain->serial.stopBits, 1);
  EXPECT_EQ(plain->serial.dataBits, 8);
  Logics_SerialCarrier* set = Instance<Logics_SerialCarrier>(app, 2);
  EXPECT_STREQ(set->serial.path.text, "/dev/ttyS9");
  EXPECT_EQ(set->serial.baud, 9600);
  EXPECT_EQ(set->serial.parity, 'y');
  EXPECT_EQ(set->serial.stopBits, 2);
  EXPECT_EQ(set->serial.dataBits, 7);
  Logics_CarrierLine* line = Output<Logics_CarrierLine>(app, 2, "CARRIER_LINE", "Carrier");
  ASSERT_EQ(line, &set->carrier);
  EXPECT_EQ(line->context, &set->serial);
  for (const void* function : {(const void*)line->open, (const void*)line->flushRX, (const void*)line->flushTX,
                               (const void*)line->read, (const void*)line->write, (const void*)line->close,
                               (const void*)line->baudRate})
    EXPECT_NE(function, nullptr);
  EXPECT_EQ(line->baudRate(line->context), 9600);
  // The port opens only when a link asks; the path does not exist.
  EXPECT_EQ(set->serial.open, 0);

  Logics_TCPCarrier* tcp = Instance<Logics_TCPCarrier>(app, 3);
  ASSERT_NE(tcp->client, nullptr);
  EXPECT_STREQ(tcp->client->host.text != nullptr ? tcp->client->host.text : "", "");
  EXPECT_EQ(tcp->client->port, 80);
  EXPECT_EQ(Error(app, 3), 0);
  Logics_CarrierLine* tcpLine = Output<Logics_CarrierLine>(app, 3, "CARRIER_LINE", "Carrier");
  EXPECT_EQ(tcpLine->context, tcp->client);
  EXPECT_NE(tcpLine->open, nullptr);
  EXPECT_EQ(tcpLine->flushRX, nullptr);
  EXPECT_EQ(tcpLine->flushTX, nullptr);
  EXPECT_EQ(tcpLine->baudRate, nullptr);
  // A negative port saturates to 0 rather than wrapping.
  Logics_TCPCarrier* odd = Instance<Logics_TCPCarrier>(app, 4);
  EXPECT_STREQ(odd->client->host.text, "10.1.2.3");
  EXPECT_EQ(odd->client->port, 0);

  // Outputs answer only their own name and type.
  void* value = nullptr;
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(app, 1), "BOOL", "Error", &value), 0);
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(app, 3), "NETWORK_LINE", "Carrier", &value), 0);
}

TEST_F(CommunicationBlocksTest, ALinkWithoutACarrierWaitsAndANetworkWithoutALinkSendsNothing)
{
  Logic* app = LoadApp({Block(kLink, 1112), Block(kNetwork, 1121)});
  ASSERT_NE(app, nullptr);
  UDPLinkTest_App above;
  Above(app, kNetwork, &above);
  above.toSend.push_back(UDPLinkTest_Request("Blocks", "Lost", "x"));
  For(8000, 100);
  Logics_wComDataLink* link = Instance<Logics_wComDataLink>(app, kLink);
  EXPECT_EQ(link->created, 0);
  EXPECT_EQ(link->task, nullptr);
  EXPECT_EQ(Error(app, kLink), 0);
  EXPECT_EQ(Error(app, kNetwork), 0);
  // Nothing below asks the layer for messages.
  EXPECT_EQ(above.toSend.size(), 1u);

  ComMessage probe;
  ComMessage_Clear(&probe);
  probe.method = Str("Hello");
  Logics_NetworkLine* top = Output<Logics_NetworkLine>(app, kNetwork, "NETWORK_LINE", "Network");
  ASSERT_NE(top->m_FuncIn.getMaxSize, nullptr);
  EXPECT_EQ(top->m_FuncIn.getMaxSize(top->m_FuncIn.context, &probe), 500 - (int32_t)wComNetwork_GetHeaderSize(&probe));
  EXPECT_EQ(Instance<Logics_wComNetwork>(app, kNetwork)->layer->acceptTime, 0);

  // A carrier whose client could not be made leaves its record empty: the link keeps waiting
  // instead of calling through it.
  Logic* empty = LoadChain(Block(kCarrier, 1102, R"({"Address":"127.0.0.1","Port":9})"));
  ASSERT_NE(empty, nullptr);
  Instance<Logics_TCPCarrier>(empty, kCarrier)->carrier = {};
  For(8000, 100);
  EXPECT_EQ(Instance<Logics_wComDataLink>(empty, kLink)->created, 0);
  EXPECT_EQ(Error(empty, kLink), 0);
}

TEST_F(CommunicationBlocksTest, TCPChainCarriesMessagesBothWaysAndRedialsALostPeer)
{
  uint16_t port = 0;
  int listener = m_Listener = loopback::Open(&port);
  ASSERT_GE(listener, 0);
  Logic* app = LoadChain(Block(kCarrier, 1102, R"({"Address":"127.0.0.1","Port":)" + std::to_string(port) + "}"));
  ASSERT_NE(app, nullptr);
  UDPLinkTest_App above;
  Above(app, kNetwork, &above);
  Logics_wComDataLink* link = Instance<Logics_wComDataLink>(app, kLink);
  LinkStates states;

  // The link is made on the first pass that finds the carrier and dials out on its next step.
  ASSERT_TRUE(Until([&] { return link->created == 1; }));
  ASSERT_NE(link->task, nullptr);
  link->link.stateCallback = {&states, LinkStates::Report};
  int accepted = AcceptDuringRounds(listener, 10);
  ASSERT_GE(accepted, 0);
  m_Peer.Open(accepted);
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(app, above));
  ASSERT_NO_FATAL_FAILURE(ForgedTimeIsNeverTaken(m_Peer.app, above));

  // The sizes down the chain: the link's 500 bytes, less the header above the network block.
  ExpectSizes(app, 500);

  // The peer hangs up: without a valid frame for 6 s the link closes the client and dials again.
  m_Peer.Close();
  int again = AcceptDuringRounds(listener, 50);
  ASSERT_GE(again, 0);
  EXPECT_GE(states.downs, 1);
  EXPECT_GE(states.ups, 1);
  m_Peer.Open(again);
  m_Peer.app.received.clear();
  above.received.clear();
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(app, above));

  // Disposed with the application, the link's task finds nothing left to step.
  Logic_Dispose(app);
  m_Apps.clear();
  For(500, 50);
}

// A pseudo-terminal stands in for the serial line: the block's port is its slave side, the peer
// works on the master side.
class CommunicationBlocksPtyTest : public CommunicationBlocksTest
{
protected:
  void SetUp() override
  {
    CommunicationBlocksTest::SetUp();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    m_SlavePath = ptsname(master);
    struct termios raw;
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    m_Peer.Open(master);
  }

  std::string m_SlavePath;
};

TEST_F(CommunicationBlocksPtyTest, SerialChainStaysUpOnHeartbeatsAndDisableRXStopsReception)
{
  Logic* app = LoadChain(Block(kCarrier, 1101, R"({"Port":")" + m_SlavePath + R"("})"), {Block(kSwitch, 2)},
                         {Wire("BOOL", "DisableRX", kSwitch, "Output")});
  ASSERT_NE(app, nullptr);
  UDPLinkTest_App above;
  Above(app, kNetwork, &above);
  Logics_wComDataLink* link = Instance<Logics_wComDataLink>(app, kLink);
  Logics_SerialCarrier* carrier = Instance<Logics_SerialCarrier>(app, kCarrier);
  ASSERT_TRUE(Until([&] { return link->created == 1 && carrier->serial.open == 1; }));
  LinkStates states;
  link->link.stateCallback = {&states, LinkStates::Report};

  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(app, above));

  // Nothing but heartbeats for 15 s, three times the time-out: neither end drops its line.
  For(15000, 50);
  EXPECT_EQ(states.downs, 0);
  EXPECT_EQ(m_Peer.states.downs, 0);
  EXPECT_EQ(Error(app, kLink), 0);

  // DisableRX: from the next pass the link reads nothing, so a message waits in the line.
  Instance<Logics_PointInput>(app, kSwitch)->output.boolean = 1;
  For(200, 50);
  EXPECT_EQ(link->link.rx.enabled, 0);
  EXPECT_EQ(link->link.tx.enabled, 1);
  m_Peer.app.toSend.push_back(UDPLinkTest_Request("Blocks", "WhileOff", "off"));
  For(1500, 50);
  EXPECT_EQ(above.Find("WhileOff"), nullptr);
  Instance<Logics_PointInput>(app, kSwitch)->output.boolean = 0;
  m_Peer.app.toSend.push_back(UDPLinkTest_Request("Blocks", "AfterOn", "on"));
  ASSERT_TRUE(Until([&] { return above.Find("AfterOn") != nullptr; }));
  EXPECT_EQ(link->link.rx.enabled, 1);

  // A silent peer: 6 s after the last valid frame the link closes the port and opens it again.
  m_PeerRuns = false;
  int downsBefore = states.downs;
  For(7000, 50);
  EXPECT_GT(states.downs, downsBefore);
  EXPECT_EQ(carrier->serial.open, 1);
  m_PeerRuns = true;
  m_Peer.app.received.clear();
  above.received.clear();
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(app, above));
  ASSERT_NO_FATAL_FAILURE(ForgedTimeIsNeverTaken(m_Peer.app, above));
}

class CommunicationBlocksUDPTest : public CommunicationBlocksTest
{
protected:
  void SetUp() override
  {
    CommunicationBlocksTest::SetUp();
    // Groups joined and sent to on loopback only, so nothing leaves the machine.
    g_UDPMulticast_InterfaceAddress = INADDR_LOOPBACK;
    m_Group = "239.255." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string(getpid() & 0xFF);
    m_Port = UDPLinkTest_FreePort();
    ASSERT_NE(m_Port, 0);
  }
  Logic* LoadUDP(const std::string& group)
  {
    std::string constants = R"({"GroupIP":")" + group + R"(","Port":)" + std::to_string(m_Port) + "}";
    return LoadApp({Block(kLink, 1114, constants),
                    Block(kNetwork, 1121, "{}", {Wire("NETWORK_LINE", "Network", kLink, "Network")})});
  }

  std::string m_Group;
  uint16_t m_Port = 0;
};

TEST_F(CommunicationBlocksUDPTest, TwoApplicationsTalkOverMulticastAndNeitherTakesTheClock)
{
  Logic* a = LoadUDP(m_Group);
  Logic* b = LoadUDP(m_Group);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Logics_UDPDataLink* linkA = Instance<Logics_UDPDataLink>(a, kLink);
  ASSERT_NE(linkA->multicast, nullptr);
  EXPECT_EQ(linkA->broadcast, nullptr);
  EXPECT_EQ(ntohs(linkA->multicast->destination.sin_port), m_Port);
  EXPECT_EQ(Error(a, kLink), 0);
  UDPLinkTest_App aboveA, aboveB;
  Above(a, kNetwork, &aboveA);
  Above(b, kNetwork, &aboveB);

  aboveA.toSend.push_back(UDPLinkTest_Request("Blocks", "Hello", "{\"v\":1}"));
  ASSERT_TRUE(Until([&] { return aboveB.Find("Hello") != nullptr; }))
      << "stage " << linkA->multicast->errorStage << ": " << strerror(linkA->multicast->errorNumber);
  EXPECT_EQ(Text(aboveB.Find("Hello")), "{\"v\":1}");
  aboveB.toSend.push_back(UDPLinkTest_Request("Blocks", "Reply", "ok"));
  ASSERT_TRUE(Until([&] { return aboveA.Find("Reply") != nullptr; }));
  EXPECT_EQ(Text(aboveA.Find("Reply")), "ok");
  ASSERT_NO_FATAL_FAILURE(ForgedTimeIsNeverTaken(aboveA, aboveB));

  ExpectSizes(a, 200);
}

TEST_F(CommunicationBlocksUDPTest, TheGroupPicksTheClientAndABadGroupShowsOnError)
{
  Logic* app = LoadApp({Block(1, 1114), Block(2, 1114, R"({"GroupIP":"not.an.address"})"),
                        Block(3, 1121, "{}", {Wire("NETWORK_LINE", "Network", 2, "Network")})});
  ASSERT_NE(app, nullptr);
  Logics_UDPDataLink* plain = Instance<Logics_UDPDataLink>(app, 1);
  ASSERT_NE(plain->broadcast, nullptr);
  EXPECT_EQ(plain->multicast, nullptr);
  EXPECT_EQ(plain->broadcast->destination.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  EXPECT_EQ(ntohs(plain->broadcast->destination.sin_port), 47241);
  EXPECT_EQ(Error(app, 1), 0);

  Logics_UDPDataLink* bad = Instance<Logics_UDPDataLink>(app, 2);
  EXPECT_EQ(bad->multicast, nullptr);
  EXPECT_EQ(bad->broadcast, nullptr);
  EXPECT_EQ(Error(app, 2), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "LogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2"));
  // A failed link does nothing; the network above it works without a size from below.
  For(500, 100);
  EXPECT_EQ(Output<Logics_NetworkLine>(app, 2, "NETWORK_LINE", "Network")->m_FuncIn.getMaxSize, nullptr);
  EXPECT_EQ(Error(app, 3), 0);
}

} // namespace
