// What the cloud link sustains: the whole client stack (TCP client, data link, network layer,
// "MainBus", transport, device and sessions, run by the task worker) against an in-process cloud on
// 127.0.0.1 that frames and parses with the project's own data link and network layer and answers
// at once. Central heartbeats back to back (in the field one goes every 10 s; this is the link's
// headroom) and JSON requests on a session of a cloud network, one answered before the next, beside
// a bare ping-pong of the same frame sizes on a loopback connection.
#include "Libs/wCom/Client/CloudClient.h"

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Socket.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "tests/Libs/TCP/LoopbackPeer.h"

#include "bench/BenchOutcome.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <netinet/tcp.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const char* const s_OwnID = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
const char* const s_CoreNetworkID = "0a1b2c3d-0000-4000-8000-00000000c0de";

void NoSleep(uint32_t) {}

ComValue UUIDValue(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  uuid parsed;
  uuid_Parse(&parsed, text);
  value.type = ComValue_Type_UUID;
  value.size = 16;
  uuid_Export(value.value.bytes, &parsed);
  return value;
}

/* ------------------------------------------------------------ the cloud */

// The cloud above its network layer: answers every Request at once (a heartbeat with 1, 0, 0, which
// does not ask for the data; anything else with {"code":0}) and confirms every Ack.
struct Responder
{
  struct Reply
  {
    ComMessage header; // body storage cleared
    Bytes payload;
  };
  std::deque<Reply> pending;

  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    Responder* self = (Responder*)context;
    ComMessage_Type type;
    if (message->type == ComMessage_Type_Request)
      type = ComMessage_Type_Response;
    else if (message->type == ComMessage_Type_Ack)
      type = ComMessage_Type_ConfirmAck;
    else
      return 1;
    Reply reply;
    ComMessage_Clear(&reply.header);
    ComMessage& h = reply.header;
    h.type = type;
    h.proto = ComMessage_ProtoType_WCOM;
    h.id = message->id;
    h.sequence = message->sequence;
    h.network = message->network;
    h.src = message->dst;
    h.dst = message->src;
    h.function = message->function;
    h.channel = message->channel;
    h.method = message->method;
    bool heartbeat = message->method.type == ComValue_Type_STRING && strcmp(message->method.value.text, "Heartbeat") == 0;
    if (type == ComMessage_Type_Response && heartbeat)
      reply.payload = {1, 0, 0};
    else if (type == ComMessage_Type_Response)
    {
      static const char s_Answer[] = "{\"code\":0}";
      h.content = ComMessage_Content_JSON;
      reply.payload.assign(s_Answer, s_Answer + sizeof s_Answer);
    }
    self->pending.push_back(reply);
    return 1;
  }

  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    Responder* self = (Responder*)context;
    if (self->pending.empty())
      return 0;
    Reply& reply = self->pending.front();
    Buffer body = message->body;
    ComMessage_Set(message, &reply.header);
    message->body = body;
    int32_t rc = reply.payload.empty()
                   ? 0
                   : Buffer_AddBuffer(&message->body, reply.payload.data(), (uint32_t)reply.payload.size());
    self->pending.pop_front();
    return rc == 0 ? 1 : 0;
  }
};

int32_t SocketRead(void* context, uint8_t* buffer, uint32_t capacity)
{
  ssize_t n = read(*(int*)context, buffer, capacity);
  return n > 0 ? (int32_t)n : 0;
}

int32_t SocketWrite(void* context, const uint8_t* bytes, uint32_t count)
{
  ssize_t n = write(*(int*)context, bytes, count);
  return n > 0 ? (int32_t)n : 0;
}

int32_t LinkMaxSize(void*, ComMessage*)
{
  return CloudClient_LinkMaxSize;
}

// One accepted connection with its own data link and network layer; the link's messages point into
// the record, so it stays where it was made.
struct Cloud
{
  int listener = -1;
  uint16_t port = 0;
  int connection = -1;
  DataLink link;
  wComNetwork network;
  Responder responder;

  bool Open()
  {
    listener = loopback::Open(&port);
    if (listener < 0)
      return false;
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    return true;
  }

  void Work(uint64_t now)
  {
    if (connection < 0)
    {
      connection = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (connection < 0)
        return;
      int on = 1;
      setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      DataLink_Initialize(&link);
      DataLink_SetupRecord setup = {&connection, nullptr, SocketRead, SocketWrite, nullptr, nullptr, nullptr};
      DataLink_Setup(&link, &setup);
      wComNetwork_Initialize(&network);
      link.m_FuncOut = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
      network.m_FuncIn = {&link, LinkMaxSize};
      network.m_FuncOut = {&responder, Responder::Next, Responder::Received};
    }
    DataLink_Work(&link, now);
  }
};

/* ------------------------------------------------------------ the client */

int32_t OnOutcome(void* context, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t)
{
  Outcome* outcome = (Outcome*)context;
  if (event == ComMessage_Event_RESPONSE)
    outcome->answered = true;
  else if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR)
    outcome->failed = true;
  return 0;
}

// The reply goes through the client's own heartbeat handler, as in the field.
int32_t OnHeartbeat(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply, uint64_t now)
{
  VoroCentralHeartbeat_Callback(g_CloudClient, event, message, reply, now);
  return OnOutcome(context, event, message, reply, now);
}

// The client, the cloud and a "Core" session on a cloud network of its own, built on first use and
// kept for the run.
struct Link
{
  Cloud cloud;
  CloudClientNetwork* coreNetwork = nullptr;
  CloudClientSession* core = nullptr;
  const char* error = nullptr;
  std::deque<Outcome> outcomes; // callbacks may outlive a benchmark

  void Turn()
  {
    uint64_t now = StateMachineWorker_Work();
    cloud.Work(now);
  }

  template <typename Done>
  bool Await(const Outcome& outcome, Done done)
  {
    return Bench_Await(outcome, [this] { Turn(); }, done);
  }

  void Build()
  {
    VLog_Initialize();
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
    g_StateMachineWorker_Sleep = NoSleep;
    if (StateMachineWorker_Initialize() != 0 || BridgeHandler_Initialize() != 0)
    {
      error = "the task worker or the bus cannot start";
      return;
    }
    CloudClient_Settings_Reset();
    if (!cloud.Open())
    {
      error = "no loopback listener";
      return;
    }
    ComValue ownID = UUIDValue(s_OwnID);
    ComValue networkID = UUIDValue(s_CoreNetworkID);
    ComValue serverID = UUIDValue(CloudClient_DefaultServerID);
    ComValue function;
    ComValue_Clear(&function);
    ComValue_SetString(&function, "Core", 0);
    if (CloudClient_InitializeGlobal("127.0.0.1", cloud.port, &ownID) != 0 ||
        g_CloudClient->centralSession == nullptr ||
        CloudClient_NewNetwork(g_CloudClient, &networkID, &coreNetwork) != 0 ||
        CloudClientNetwork_OpenSession(coreNetwork, &function, nullptr, &serverID, &core) != 0)
    {
      error = "the cloud client cannot be built";
      return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end &&
           (cloud.connection < 0 || g_CloudClient->dataLink->state != DataLink_State_Connected))
      Turn();
    if (cloud.connection < 0)
      error = "the client did not connect";
  }
};

Link& TheLink()
{
  static Link* link = [] {
    Link* l = new Link();
    l->Build();
    return l;
  }();
  return *link;
}

// Argument 0: the client's socket as the TCP client leaves it, with Nagle's algorithm on, so a small
// frame written while the previous one is unacknowledged waits for the cloud's delayed ACK (about
// 40 ms on Linux); argument 1: TCP_NODELAY set on it here, which the TCP client does not do.
bool Ready(benchmark::State& state)
{
  Link& link = TheLink();
  if (link.error != nullptr)
  {
    state.SkipWithError(link.error);
    return false;
  }
  int noDelay = (int)state.range(0);
  TCPClient* tcp = g_CloudClient->tcpClient;
  if (tcp == nullptr || tcp->socket == nullptr ||
      setsockopt(tcp->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
  {
    state.SkipWithError("the client has no socket");
    return false;
  }
  return true;
}

/* ------------------------------------------------------------ benchmarks */

// The heartbeat exactly as the client sends it: u8 1 and the MD5, a Request with a 5 s time-out.
void BM_CloudLink_Heartbeat(benchmark::State& state)
{
  if (!Ready(state))
    return;
  Link& link = TheLink();
  for (auto _ : state)
  {
    Outcome& outcome = link.outcomes.emplace_back();
    ComMessage* message = nullptr;
    if (CloudClientSession_CreateMessage(g_CloudClient->centralSession, ComMessage_Type_Request, "Heartbeat",
                                         CloudClient_HeartbeatSize, &message) != 0)
    {
      state.SkipWithError("the heartbeat cannot be made");
      break;
    }
    Buffer_AddUInt8(&message->body, 1);
    Buffer_AddBuffer(&message->body, g_CloudClient->centralDataMD5, sizeof g_CloudClient->centralDataMD5);
    if (CloudClientSession_SendMessage(g_CloudClient->centralSession, message, CloudClient_HeartbeatTimeoutMS, 1,
                                       OnHeartbeat, &outcome) != 0)
    {
      CloudClientSession_DestroyMessage(g_CloudClient->centralSession, message);
      state.SkipWithError("the heartbeat cannot be sent");
      break;
    }
    if (!link.Await(outcome, [&] { return outcome.answered; }))
    {
      state.SkipWithError("a heartbeat went unanswered");
      break;
    }
  }
  state.counters["per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloudLink_Heartbeat)->ArgName("nodelay")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A JSON request on the "Core" session of a cloud network, as the core's own requests go.
void BM_CloudLink_SessionRequest(benchmark::State& state)
{
  if (!Ready(state))
    return;
  Link& link = TheLink();
  json_t* body = json_pack("{s:s}", "path", "Core/Status");
  for (auto _ : state)
  {
    Outcome& outcome = link.outcomes.emplace_back();
    ComMessage* message = nullptr;
    if (wComSession_CreateJSONMessage(link.core->session, nullptr, ComMessage_Type_Request, "Read", body, &message) !=
        0)
    {
      state.SkipWithError("the request cannot be made");
      break;
    }
    if (CloudClientSession_SendMessage(link.core, message, 2000, 1, OnOutcome, &outcome) != 0)
    {
      CloudClientSession_DestroyMessage(link.core, message);
      state.SkipWithError("the request cannot be sent");
      break;
    }
    if (!link.Await(outcome, [&] { return outcome.answered; }))
    {
      state.SkipWithError("a request went unanswered");
      break;
    }
  }
  json_decref(body);
  state.counters["per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloudLink_SessionRequest)->ArgName("nodelay")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Reference: a heartbeat-sized frame out and a reply-sized frame back on a bare loopback
// connection, polled without blocking as the link polls.
void BM_CloudLink_Reference_BareTCP(benchmark::State& state)
{
  uint16_t port = 0;
  int listener = loopback::Open(&port);
  int client = listener >= 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int server = client >= 0 && connect(client, (struct sockaddr*)&address, sizeof address) == 0
                 ? loopback::Accept(listener)
                 : -1;
  if (server < 0)
  {
    state.SkipWithError("no loopback connection");
    return;
  }
  for (int fd : {client, server})
  {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  uint8_t out[112] = {}, back[96] = {}, in[512];
  auto move = [&in](int from, int to, const uint8_t* bytes, size_t count) {
    if (write(from, bytes, count) != (ssize_t)count)
      return false;
    for (size_t got = 0; got < count;)
    {
      ssize_t n = read(to, in, sizeof in);
      if (n > 0)
        got += (size_t)n;
      else if (n == 0 || errno != EAGAIN)
        return false;
    }
    return true;
  };
  for (auto _ : state)
    if (!move(client, server, out, sizeof out) || !move(server, client, back, sizeof back))
    {
      state.SkipWithError("the bare connection failed");
      break;
    }
  state.counters["per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  close(client);
  close(server);
  close(listener);
}
BENCHMARK(BM_CloudLink_Reference_BareTCP)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

} // namespace
