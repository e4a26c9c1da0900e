// The cloud client against a small cloud server on 127.0.0.1: the whole stack (TCP client, data
// link, network layer, "MainBus", transport, device and sessions) runs on the task worker, driven by
// the fake clock in 10 ms passes.
#include "Libs/wCom/Client/CloudClient.h"

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPResolve.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Voro_DNSClient.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/wCom/Client/CloudServer.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

using cloudserver::Bytes;
using cloudserver::CloudServer;
using cloudserver::Seen;

namespace
{

void NoSleep(uint32_t) {}

ComValue UUIDValue(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  uuid parsed;
  EXPECT_EQ(uuid_Parse(&parsed, text), 0);
  value.type = ComValue_Type_UUID;
  value.size = 16;
  uuid_Export(value.value.bytes, &parsed);
  return value;
}

ComValue Text(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetString(&value, text, 0);
  return value;
}

bool Same(const ComValue& a, const ComValue& b)
{
  return ComValue_Compare(&a, &b) == 0;
}

Bytes Cat(Bytes a, const Bytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes HexBytes(const char* hex)
{
  Bytes out;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
    out.push_back((uint8_t)std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}

const char* const s_OwnID = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

class CloudClientTest : public testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    m_Level = VLog_GetGlobalLevel();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    CloudClient_Settings_Reset();
    ASSERT_TRUE(server.Open());
    ownID = UUIDValue(s_OwnID);
  }

  void TearDown() override
  {
    CloudClient_DisposeGlobal();
    // Only needed when a test never made the client, which otherwise takes the bus handler with it.
    BridgeHandler_Dispose();
    Voro_DNSClient_Dispose();
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    server.Close();
    if (m_Resolver >= 0)
      close(m_Resolver);
    VLog_SetGlobalLevel(m_Level);
    FilesLogCapture_Uninstall();
  }

  void Start(const char* host = "127.0.0.1")
  {
    ASSERT_EQ(CloudClient_InitializeGlobal(host, server.port, &ownID), 0);
    ASSERT_NE(g_CloudClient, nullptr);
  }

  // One pass of the task worker 10 ms after the last, then the server's turn.
  void Step()
  {
    clock.AdvanceMS(10);
    uint64_t now = clock.MonotonicMS();
    StateMachineWorker_Work(&now);
    server.Poll(now);
    if (m_Resolver >= 0)
      AnswerQueries();
  }

  void Pump(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 10)
      Step();
  }

  bool PumpUntil(const std::function<bool()>& done, uint64_t limitMS)
  {
    for (uint64_t t = 0; t < limitMS; t += 10)
    {
      Step();
      if (done())
        return true;
    }
    return false;
  }

  std::vector<Seen> Heartbeats() const { return server.Find("Heartbeat", ComMessage_Type_Request); }
  std::vector<Seen> DataMessages() const { return server.Find("Data", ComMessage_Type_Ack); }

  // A stand-in DNS resolver on 127.0.0.1 that answers every A query with 127.0.0.1.
  void StartResolver()
  {
    m_Resolver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(m_Resolver, (struct sockaddr*)&address, sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(m_Resolver, (struct sockaddr*)&address, &length);
    ASSERT_EQ(Voro_DNSClient_Initialize(INADDR_LOOPBACK, ntohs(address.sin_port)), 0);
    Voro_DNSClient_InstallResolver();
  }

  void AnswerQueries()
  {
    uint8_t query[512];
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    ssize_t n = recvfrom(m_Resolver, query, sizeof query, 0, (struct sockaddr*)&peer, &length);
    if (n < 17)
      return;
    // The question is the name's labels from offset 12 up to the zero label, then type and class.
    size_t end = 12;
    std::string name;
    while (end < (size_t)n && query[end] != 0)
    {
      if (!name.empty())
        name += '.';
      name.append((const char*)query + end + 1, query[end]);
      end += 1 + query[end];
    }
    queriedNames.push_back(name);
    Bytes reply(query, query + end + 5);
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[7] = 1; // one answer
    reply[9] = reply[10] = reply[11] = 0;
    Bytes answer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 127, 0, 0, 1};
    reply.insert(reply.end(), answer.begin(), answer.end());
    sendto(m_Resolver, reply.data(), reply.size(), 0, (struct sockaddr*)&peer, sizeof peer);
  }

  FakeClock clock{wComNetwork_BuildDayMS() + 86400000ull, 1000000};
  CloudServer server;
  ComValue ownID;
  std::vector<std::string> queriedNames;
  int m_Resolver = -1;
  int32_t m_Level = VLOG_LEVEL_INF;
};

} // namespace

// The heartbeat goes 1 s after the client's first run and then every 10 s, on the central session's
// addressing, and carries 16 zero bytes until the core reported central data.
TEST_F(CloudClientTest, HeartbeatComesAfterOneSecondThenEveryTenWithTheCentralAddressing)
{
  Start();
  uint64_t firstRun = clock.MonotonicMS() + 10;
  Pump(31500);

  std::vector<Seen> beats = Heartbeats();
  ASSERT_EQ(beats.size(), 4u);
  for (size_t i = 0; i < beats.size(); i++)
  {
    uint64_t due = firstRun + 1000 + 10000 * i;
    EXPECT_GE(beats[i].at, due) << "heartbeat " << i;
    EXPECT_LT(beats[i].at, due + 200) << "heartbeat " << i;
    EXPECT_EQ(beats[i].payload, Cat({1}, Bytes(16, 0)));
    EXPECT_EQ(beats[i].connection, 1);
  }
  const ComMessage& h = beats[0].header;
  EXPECT_EQ(h.proto, ComMessage_ProtoType_WCOM);
  EXPECT_TRUE(Same(h.function, Text("Central")));
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetUInt8(&channel, 0);
  EXPECT_TRUE(Same(h.channel, channel));
  EXPECT_TRUE(Same(h.src, ownID));
  EXPECT_TRUE(Same(h.dst, UUIDValue(CloudClient_DefaultServerID)));
  EXPECT_TRUE(Same(h.network, UUIDValue(CloudClient_DefaultNetworkID)));
  // The reply 1, 0, 0 does not ask for the data.
  EXPECT_TRUE(DataMessages().empty());
  EXPECT_EQ(server.accepts, 1);
  EXPECT_EQ(server.closesSeen, 0);
}

// The heartbeat carries the MD5 of the one-line JSON text; a reply of 1, any, 1 brings exactly one
// "Data" with marker, the same MD5 and the text with its NUL, and the heartbeats keep their rhythm.
TEST_F(CloudClientTest, CentralDataMD5AndDataOnDemandByteForByte)
{
  Start();
  json_object_set_new(g_CloudClient->centralData, "network", json_string("n1"));
  json_object_set_new(g_CloudClient->centralData, "name", json_string("QVX22"));
  ASSERT_EQ(CloudClient_CentralData_Updated(g_CloudClient), 0);
  // md5 of {"network": "n1", "name": "QVX22"}, taken outside this code.
  const Bytes md5 = HexBytes("f7f1f7ea24c96f32bdd08e72ebda4550");
  const std::string text = "{\"network\": \"n1\", \"name\": \"QVX22\"}";

  server.heartbeatReply = {1, 5, 1};
  ASSERT_TRUE(PumpUntil([&] { return !Heartbeats().empty(); }, 2000));
  server.heartbeatReply = {1, 0, 0};
  EXPECT_EQ(Heartbeats()[0].payload, Cat({1}, md5));

  ASSERT_TRUE(PumpUntil([&] { return !DataMessages().empty(); }, 500));
  Seen data = DataMessages()[0];
  Bytes textBytes(text.begin(), text.end());
  textBytes.push_back(0);
  EXPECT_EQ(data.payload, Cat(Cat({1}, md5), textBytes));
  EXPECT_TRUE(Same(data.header.function, Text("Central")));
  EXPECT_TRUE(Same(data.header.dst, UUIDValue(CloudClient_DefaultServerID)));
  EXPECT_LE(data.at, Heartbeats()[0].at + 200);

  Pump(21000);
  EXPECT_EQ(DataMessages().size(), 1u);
  std::vector<Seen> beats = Heartbeats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_NEAR((double)beats[1].at, (double)beats[0].at + 10000, 100);
  EXPECT_NEAR((double)beats[2].at, (double)beats[1].at + 10000, 100);
  EXPECT_EQ(g_CloudClient->dataRequested, 0);
}

// Which replies ask for the data: 1, any, 1 only; a short body or any other event changes nothing.
TEST(CloudClientHeartbeatReply, OnlyOneAnyOneAsksForTheData)
{
  struct
  {
    Bytes body;
    ComMessage_Event event;
    uint8_t wantRequested;
  } cases[] = {
      {{1, 0, 1}, ComMessage_Event_RESPONSE, 1}, {{1, 5, 1}, ComMessage_Event_RESPONSE, 1},
      {{1, 1, 0}, ComMessage_Event_RESPONSE, 0}, {{2, 1, 1}, ComMessage_Event_RESPONSE, 0},
      {{1, 0}, ComMessage_Event_RESPONSE, 0},    {{}, ComMessage_Event_RESPONSE, 0},
      {{1, 0, 1}, ComMessage_Event_TIMEOUT, 0},  {{1, 0, 1}, ComMessage_Event_CONFIRMED, 0},
  };
  for (auto& c : cases)
  {
    CloudClient client = {};
    ComMessage reply;
    ComMessage_Clear(&reply);
    uint8_t storage[8] = {};
    Buffer_Set(&reply.body, storage, sizeof storage);
    if (!c.body.empty())
      Buffer_AddBuffer(&reply.body, c.body.data(), (uint32_t)c.body.size());
    EXPECT_EQ(VoroCentralHeartbeat_Callback(&client, c.event, nullptr, &reply, 0), 0);
    EXPECT_EQ(client.dataRequested, c.wantRequested) << "reply of " << c.body.size() << " bytes, event " << c.event;
  }
  // A second reply that does not ask leaves a request standing.
  CloudClient client = {};
  client.dataRequested = 1;
  ComMessage reply;
  ComMessage_Clear(&reply);
  uint8_t storage[3] = {1, 1, 0};
  Buffer_Set(&reply.body, storage, sizeof storage);
  Buffer_ForwardWrite(&reply.body, 3);
  VoroCentralHeartbeat_Callback(&client, ComMessage_Event_RESPONSE, nullptr, &reply, 0);
  EXPECT_EQ(client.dataRequested, 1);
}

// While the data is asked for and cannot be sent, it is tried every 100 ms and no heartbeat goes;
// once it goes out, the heartbeats come back.
TEST_F(CloudClientTest, NoHeartbeatWhileRequestedDataCannotBeSent)
{
  Start();
  ASSERT_TRUE(PumpUntil([&] { return !Heartbeats().empty(); }, 2000));
  json_t* saved = g_CloudClient->centralData;
  g_CloudClient->centralData = nullptr; // the dump fails from now on
  g_CloudClient->dataRequested = 1;
  Pump(25000);
  EXPECT_EQ(Heartbeats().size(), 1u);
  EXPECT_TRUE(DataMessages().empty());
  EXPECT_EQ(g_CloudClient->dataRequested, 1);
  EXPECT_EQ(server.closesSeen, 0) << "the link stays up meanwhile";

  g_CloudClient->centralData = saved;
  ASSERT_TRUE(PumpUntil([&] { return !DataMessages().empty(); }, 150));
  // The MD5 goes with the very text sent (md5 of "{}"), though the core never reported the data; the
  // heartbeats carry it from then on.
  const Bytes md5 = HexBytes("99914b932bd37a50b983c5e7c90ae93b");
  EXPECT_EQ(DataMessages()[0].payload, Cat(Cat({1}, md5), {'{', '}', 0}));
  EXPECT_EQ(g_CloudClient->dataRequested, 0);
  ASSERT_TRUE(PumpUntil([&] { return Heartbeats().size() == 2; }, 10100));
  EXPECT_EQ(Heartbeats()[1].payload, Cat({1}, md5));
}

// A server that closes the connection is noticed at the next read, not after the link's 6 s of
// silence: the client connects again about a second later and goes on with its heartbeats.
TEST_F(CloudClientTest, ServerClosingTheConnectionReconnectsAtOnce)
{
  Start();
  ASSERT_TRUE(PumpUntil([&] { return !Heartbeats().empty(); }, 2000));
  uint64_t dropped = clock.MonotonicMS();
  server.Drop();
  ASSERT_TRUE(PumpUntil([&] { return server.accepts == 2; }, 5000));
  uint64_t back = clock.MonotonicMS() - dropped;
  EXPECT_GE(back, 1000u);
  EXPECT_LT(back, 1500u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "The server closed the connection"));
  ASSERT_TRUE(PumpUntil([&] { return Heartbeats().size() == 2; }, 10100));
  EXPECT_EQ(Heartbeats()[1].connection, 2);
}

// A server that goes silent (the connection stays open) is left after 6 s without a frame; the client
// closes that connection and opens a new one.
TEST_F(CloudClientTest, SilentServerIsLeftAndReconnected)
{
  Start();
  ASSERT_TRUE(PumpUntil([&] { return server.Connected(); }, 500));
  Pump(3000);
  uint64_t silent = clock.MonotonicMS();
  server.beating = false;
  server.answerHeartbeats = false;
  ASSERT_TRUE(PumpUntil([&] { return server.closesSeen == 1; }, 8000));
  uint64_t left = clock.MonotonicMS() - silent;
  // 6 s after the last frame it got (the server sends one at least every second), 100 ms in Timeout,
  // then the disconnect.
  EXPECT_GE(left, 5100u);
  EXPECT_LE(left, 6200u);
  ASSERT_TRUE(PumpUntil([&] { return server.accepts == 2; }, 1500));
  server.beating = true;
  Pump(8000);
  EXPECT_EQ(server.closesSeen, 1) << "the new connection holds";
}

// With nobody listening the client keeps trying, about once a second, and connects once the server
// is back.
TEST_F(CloudClientTest, RefusedConnectionsAreRetriedUntilTheServerListens)
{
  uint16_t port = server.port;
  server.Close();
  ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port, &ownID), 0);
  Pump(5000);
  size_t attempts = 0;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    // A refusal shows either at the connect itself or at the first read after it.
    if (line.tag == "CloudClient" && (line.text.rfind("Connecting to 127.0.0.1:", 0) == 0 ||
                                      line.text.rfind("TCPClient_Connect(127.0.0.1:", 0) == 0))
      attempts++;
  EXPECT_GE(attempts, 4u);
  EXPECT_LE(attempts, 6u);
  ASSERT_TRUE(server.Open(port));
  ASSERT_TRUE(PumpUntil([&] { return server.accepts == 1; }, 1500));
  EXPECT_TRUE(PumpUntil([&] { return !Heartbeats().empty(); }, 10100));
}

// The host goes through the controller's DNS client; the client connects once the answer is in.
TEST_F(CloudClientTest, HostIsResolvedThroughTheDNSClient)
{
  StartResolver();
  Start("cloud.example.test");
  ASSERT_TRUE(PumpUntil([&] { return server.accepts == 1; }, 1000));
  ASSERT_FALSE(queriedNames.empty());
  EXPECT_EQ(queriedNames[0], "cloud.example.test");
  EXPECT_TRUE(PumpUntil([&] { return !Heartbeats().empty(); }, 1500));
}

// The cloud's "UTC" message sets the clock through the cloud client's network layer; a time before
// the program's build date is refused.
TEST_F(CloudClientTest, CloudUTCSetsTheClockOnlyAfterTheBuildDate)
{
  Start();
  ASSERT_TRUE(PumpUntil([&] { return server.Connected(); }, 500));
  auto sendTime = [&](uint64_t ms) {
    ComMessage utc;
    ComMessage_Clear(&utc);
    utc.type = ComMessage_Type_Service;
    utc.proto = ComMessage_ProtoType_WCOM;
    utc.method = Text("UTC");
    Bytes payload = {2};
    for (int shift = 56; shift >= 0; shift -= 8)
      payload.push_back((uint8_t)(ms >> shift));
    server.Send(&utc, payload);
  };
  uint64_t early = wComNetwork_BuildDayMS() - 3600000ull;
  sendTime(early);
  Pump(100);
  EXPECT_EQ(clock.SetCount(), 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "before the build date"));

  uint64_t serverTime = wComNetwork_BuildDayMS() + 5 * 86400000ull + 123;
  sendTime(serverTime);
  Pump(20);
  EXPECT_EQ(clock.SetCount(), 1u);
  EXPECT_GE(clock.WallMS(), serverTime);
  EXPECT_LT(clock.WallMS(), serverTime + 50);
}

// The networks and sessions that the core, the authentication and the file-transfer clients use.
TEST_F(CloudClientTest, NetworksAndSessionsCarryTheirOwnAddressing)
{
  ComValue coreNetwork = UUIDValue("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&coreNetwork), -1) << "no client yet";
  Start();
  EXPECT_EQ(CloudClient_InitializeGlobal("127.0.0.1", server.port, &ownID), 1);
  ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&coreNetwork), 0);
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&coreNetwork), 1);
  ASSERT_NE(g_CloudNetwork, nullptr);
  CloudClientNetwork* found = nullptr;
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &coreNetwork, &found), 1) << "the core's network is not listed";
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &g_CloudClient->defaultNetwork->networkID, &found), 0);
  EXPECT_EQ(found, g_CloudClient->defaultNetwork);

  // A network of its own, as the file-transfer client makes.
  ComValue fishNetwork = UUIDValue("66666666-7777-4888-8999-aaaaaaaaaaaa");
  CloudClientNetwork* fish = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &fishNetwork, &fish), 0);
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &fishNetwork, &found), 0);
  EXPECT_EQ(found, fish);
  ComValue function = Text("Fish");
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetUInt8(&channel, 3);
  ComValue remote = UUIDValue("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(fish, &function, &channel, &remote, &session), 0);
  CloudClientSession* other = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(fish, nullptr, nullptr, nullptr, &other), 0);
  CloudClientSession* got = nullptr;
  EXPECT_EQ(CloudClientNetwork_GetSession(fish, &function, &got), 0);
  EXPECT_EQ(got, session);
  EXPECT_EQ(CloudClientNetwork_GetSession(fish, nullptr, &got), 0);
  EXPECT_EQ(got, session);
  ComValue missing = Text("Nobody");
  EXPECT_EQ(CloudClientNetwork_GetSession(fish, &missing, &got), 1);

  ASSERT_TRUE(PumpUntil([&] { return server.Connected(); }, 500));
  ComMessage* message = nullptr;
  ASSERT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Request, "Ping", 4, &message), 0);
  Buffer_AddUInt32(&message->body, 0xDEADBEEF);
  struct Outcome
  {
    int responses = 0;
    Bytes body;
    static int32_t Callback(void* c, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
    {
      Outcome* self = (Outcome*)c;
      if (event == ComMessage_Event_RESPONSE && reply != nullptr)
      {
        self->responses++;
        self->body.assign(reply->body.readPtr, reply->body.readPtr + reply->body.unread);
      }
      return 0;
    }
  } outcome;
  ASSERT_EQ(CloudClientSession_SendMessage(session, message, 3000, 1, Outcome::Callback, &outcome), 0);
  ASSERT_TRUE(PumpUntil([&] { return !server.Find("Ping", ComMessage_Type_Request).empty(); }, 500));
  Seen ping = server.Find("Ping", ComMessage_Type_Request)[0];
  EXPECT_TRUE(Same(ping.header.network, fishNetwork));
  EXPECT_TRUE(Same(ping.header.function, function));
  EXPECT_TRUE(Same(ping.header.channel, channel));
  EXPECT_TRUE(Same(ping.header.dst, remote));
  EXPECT_TRUE(Same(ping.header.src, ownID));
  EXPECT_EQ(ping.payload, Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
  server.Answer(ping.header, ComMessage_Type_Response, {7, 7});
  ASSERT_TRUE(PumpUntil([&] { return outcome.responses == 1; }, 500));
  EXPECT_EQ(outcome.body, Bytes({7, 7}));

  EXPECT_EQ(CloudClientSession_SetUtilizer(session, "not a uuid"), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "uuid_Parse(not a uuid) failed"));
  EXPECT_EQ(CloudClientSession_SetUtilizer(session, "01234567-89ab-4cde-8f01-23456789abcd"), 0);
  EXPECT_EQ(CloudClientSession_SetUtilizer(nullptr, "01234567-89ab-4cde-8f01-23456789abcd"), 1);

  CloudClientNetwork_CloseSession(fish, other);
  EXPECT_EQ(fish->sessions.count, 1u);
  CloudClient_RemoveNetwork(nullptr, &fish);
  EXPECT_EQ(fish, nullptr);
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &fishNetwork, &found), 1);
  Pump(200);

  // Removing the default network through the client's own pointer to it releases its device too.
  wComTransport* transport = g_BusHandler->defaultBus->transport;
  uint32_t devices = transport->devices.count;
  CloudClient_RemoveNetwork(nullptr, &g_CloudClient->defaultNetwork);
  EXPECT_EQ(g_CloudClient->defaultNetwork, nullptr);
  EXPECT_EQ(g_CloudClient->centralSession, nullptr);
  Pump(200);
  EXPECT_EQ(transport->devices.count, devices - 1);
  size_t beats = Heartbeats().size();
  Pump(11000);
  EXPECT_EQ(Heartbeats().size(), beats) << "no central session, no heartbeat";

  // The client takes the core's network with it.
  CloudClient_DisposeGlobal();
  EXPECT_EQ(g_CloudClient, nullptr);
  EXPECT_EQ(g_CloudNetwork, nullptr);
  EXPECT_EQ(g_BusHandler, nullptr);
}

// The core's session gets the cloud's JSON requests through CloudClientSession_OnMessage and its
// reply goes back as {"code", "data"}.
TEST_F(CloudClientTest, RequestsReachTheSessionHandlerAndItsReplyGoesBack)
{
  Start();
  ComValue coreNetwork = UUIDValue("11111111-2222-4333-8444-555555555555");
  ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&coreNetwork), 0);
  ComValue channel = Text("Core");
  CloudClientSession* core = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudNetwork, nullptr, &channel, nullptr, &core), 0);
  struct Handler
  {
    int calls = 0;
    std::string method;
    static int32_t Handle(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t)
    {
      Handler* self = (Handler*)owner;
      self->calls++;
      self->method = message->method.type == ComValue_Type_STRING ? message->method.value.text : "";
      *reply = json_pack("{s:O?}", "echo", json_object_get(request, "x"));
      return 5;
    }
  } handler;
  CloudClientSession_OnMessage(core, &handler, Handler::Handle);
  ASSERT_TRUE(PumpUntil([&] { return server.Connected(); }, 500));

  ComMessage request;
  ComMessage_Clear(&request);
  request.type = ComMessage_Type_Request;
  request.proto = ComMessage_ProtoType_WCOM;
  request.content = ComMessage_Content_JSON;
  request.id.type = ComValue_Type_UI16;
  request.id.value.u16 = 77;
  request.network = coreNetwork;
  request.src = UUIDValue(CloudClient_DefaultServerID);
  request.dst = ownID;
  request.channel = channel;
  request.method = Text("Read");
  const char json[] = "{\"x\":42}";
  server.Send(&request, Bytes(json, json + sizeof json)); // the plain JSON form: text and its NUL
  ASSERT_TRUE(PumpUntil([&] { return !server.Find("Read", ComMessage_Type_Response).empty(); }, 1000));
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(handler.method, "Read");
  Seen reply = server.Find("Read", ComMessage_Type_Response)[0];
  EXPECT_TRUE(Same(reply.header.id, request.id));
  EXPECT_TRUE(Same(reply.header.src, ownID));
  EXPECT_TRUE(Same(reply.header.dst, request.src));
  EXPECT_TRUE(Same(reply.header.network, coreNetwork));
  ASSERT_FALSE(reply.payload.empty());
  EXPECT_EQ(reply.payload.back(), 0);
  std::string text((const char*)reply.payload.data());
  EXPECT_EQ(text, "{\"code\":5,\"data\":{\"echo\":42}}");
}
