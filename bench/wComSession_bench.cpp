// The session layer's costs on the path the cloud traffic takes: two complete wCom stacks (data link,
// network layer, transport, device, sessions) joined by a real TCP connection on 127.0.0.1, each
// with its own RSA-1024 device key. Request/response round trips under the AES session key against
// the same round trips in clear, and a 64 KiB body through the segmented transfer; a bare ping-pong
// of the same frame sizes on the same kind of socket is the kernel's floor beside them.
#include "Libs/wCom/wComSession.h"

#include "Libs/ComValue.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "Libs/wCom/wComTransport.h"
#include "tests/Libs/TCP/LoopbackPeer.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include "bench/BenchOutcome.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace
{

constexpr uint32_t kBulkSize = 64 * 1024;
// A delivered segmented Ack stays queued, body and all, until its time-out (see Outcome); with the
// 5 s of a file transfer about 250 of them fill the transport's 256 places within one time-out and
// the queue-full rule drops every queued message, the transfer under way included. A short time-out
// keeps the queue short; the sender's own deadline (2 s + twice this) is far beyond a transfer.
constexpr uint64_t kBulkTimeoutMS = 200;

/* ------------------------------------------------------------ loopback TCP */

void MakeFast(int fd)
{
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int on = 1;
  // The link writes a frame in pieces of at most 200 bytes: none of them may wait for an ACK.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Both ends of one connection on 127.0.0.1; false when the machine has no loopback.
bool LoopbackConnection(int fds[2])
{
  uint16_t port = 0;
  int listener = loopback::Open(&port);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  fds[0] = listener >= 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  bool ok = fds[0] >= 0 && connect(fds[0], (struct sockaddr*)&address, sizeof address) == 0;
  fds[1] = ok ? loopback::Accept(listener) : -1;
  if (listener >= 0)
    close(listener);
  if (fds[1] < 0)
    return false;
  MakeFast(fds[0]);
  MakeFast(fds[1]);
  return true;
}

// Writes count bytes on one end and reads them all on the other (both non-blocking, spinning as the
// link's polling does); false when the connection failed.
bool Move(int from, int to, const uint8_t* bytes, size_t count)
{
  if (write(from, bytes, count) != (ssize_t)count)
    return false;
  uint8_t in[1024];
  for (size_t got = 0; got < count;)
  {
    ssize_t n = read(to, in, count - got < sizeof in ? count - got : sizeof in);
    if (n > 0)
      got += (size_t)n;
    else if (n == 0 || errno != EAGAIN)
      return false;
  }
  return true;
}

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

// The transport makes its responses with no protocol, and a receiver confirms only WCOM responses,
// while the responder keeps every response queued until its confirmation or its 2 s time-out: at
// more than about 128 answered requests a second the queue reaches its 256 messages and the
// queue-full rule drops everything queued. Responses leave here marked WCOM, as the request they
// answer was, so that the figures are the stack's cost and not that cliff.
int32_t NextAsWCOM(void* transport, ComMessage* message, uint64_t now)
{
  int32_t rc = wComTransport_LayerNext(transport, message, now);
  if (rc == 1 && message->proto == ComMessage_ProtoType_NONE)
    message->proto = ComMessage_ProtoType_WCOM;
  return rc;
}

int32_t LinkMaxSize(void*, ComMessage*)
{
  return CloudClient_LinkMaxSize;
}

/* ------------------------------------------------------------ keys */

struct DeviceKey
{
  uuid id;
  ComPrivateKey priv;
  ComPublicKey pub;
};

DeviceKey s_Keys[2];

bool MakeKey(DeviceKey* key)
{
  uuid_Generate(&key->id);
  return ComPrivateKey_Initialize(&key->priv, nullptr) >= 0 &&
         ComPrivateKey_Generate(&key->priv, ComKey_Size_1024, key->id.text) == 0 &&
         ComPublicKey_Initialize(&key->pub, nullptr) >= 0 && ComPrivateKey_ExportPublicKey(&key->priv, &key->pub) == 0;
}

DeviceKey* KeyOf(const char* id)
{
  for (DeviceKey& key : s_Keys)
    if (strcmp(id, key.id.text) == 0)
      return &key;
  return nullptr;
}

ComPublicKey* StoreFind(const char* id)
{
  DeviceKey* key = KeyOf(id);
  return key != nullptr ? &key->pub : nullptr;
}

int32_t StoreRequest(const char*)
{
  return 0;
}

ComPrivateKey* StoreOwn(const char* id)
{
  DeviceKey* key = KeyOf(id);
  return key != nullptr ? &key->priv : nullptr;
}

int32_t StoreSign(const char* id, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* outLength)
{
  DeviceKey* key = KeyOf(id);
  if (key == nullptr)
    return -1;
  return ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&key->priv), data, length, output, outLength) == 0 ? 0 : -3;
}



/* ------------------------------------------------------------ the stacks */

// One side: the data link on its end of the connection, the network layer, the transport and one
// device. The link's messages point into the record: it is made where it stays.
struct Stack
{
  int fd = -1;
  DataLink link;
  wComNetwork network;
  wComTransport transport;
  wComDevice* device = nullptr;

  bool Start(int socket, const uuid& id, const ComValue& networkID)
  {
    fd = socket;
    DataLink_Initialize(&link);
    // No connect operation: the link is up from its setup on, as on an accepted connection.
    DataLink_SetupRecord setup = {&fd, nullptr, SocketRead, SocketWrite, nullptr, nullptr, nullptr};
    DataLink_Setup(&link, &setup);
    wComNetwork_Initialize(&network);
    wComTransport_Initialize(&transport);
    link.m_FuncOut = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    network.m_FuncIn = {&link, LinkMaxSize};
    network.m_FuncOut = {&transport, NextAsWCOM, wComTransport_LayerReceived};
    transport.m_FuncIn = {&network, wComNetwork_GetMaxSize};
    ComValue deviceID = UuidValue(id);
    return wComTransport_CreateDevice(&transport, &deviceID, &networkID, &device) == 0;
  }

  void Work(uint64_t now)
  {
    DataLink_Work(&link, now);
    wComTransport_Work(&transport, now);
  }
};

// What the server's sessions do with what reaches them: JSON requests are echoed, raw bodies counted.
struct Server
{
  uint64_t bytes = 0;
};

int32_t EchoJSON(void*, ComMessage*, json_t* request, json_t** reply, uint64_t)
{
  *reply = json_pack("{s:O}", "echo", request);
  return 0;
}

int32_t CountRaw(void* context, ComMessage* message, uint64_t)
{
  ((Server*)context)->bytes += message->body.unread;
  return 1;
}

// One message's fate: its first answer, or the failure reported before any. A segmented Ack is
// confirmed while its sender still holds it; handed back, it waits in the queue for a second
// confirmation that never comes and reports TIMEOUT at its deadline, which changes nothing here.
int32_t OnOutcome(void* context, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t)
{
  Outcome* outcome = (Outcome*)context;
  if (outcome->answered || outcome->failed)
    return 0;
  if (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_CONFIRMED)
    outcome->answered = true;
  else if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR ||
           event == ComMessage_Event_DECRYPTION_ERROR)
    outcome->failed = true;
  return 0;
}

// The controller (a) and its peer (b), one plain and one encrypted client session on a, each talking
// to its own server session on b. Built on first use and kept for every benchmark of the run.
struct World
{
  int fds[2] = {-1, -1};
  Stack a, b;
  Server server;
  wComSession* plain = nullptr;
  wComSession* secure = nullptr;
  const char* error = nullptr;
  // Callbacks may come after a benchmark is over: every message's outcome lives as long as the world.
  std::deque<Outcome> outcomes;

  void Turn()
  {
    uint64_t now = SystemMonotonicMS();
    a.Work(now);
    b.Work(now);
  }

  template <typename Done>
  bool Await(const Outcome& outcome, Done done)
  {
    return Bench_Await(outcome, [this] { Turn(); }, done);
  }

  wComSession* Client(const char* function, const ComValue& remote)
  {
    ComValue fn = Str(function);
    wComSession* session = nullptr;
    wComDevice_CreateSession(a.device, nullptr, &fn, nullptr, &remote, &session);
    return session;
  }

  void ServerSession(const char* function)
  {
    ComValue fn = Str(function);
    wComSession* session = nullptr;
    if (wComDevice_CreateSession(b.device, nullptr, &fn, nullptr, nullptr, &session) != 0)
      return;
    session->owner = &server;
    session->jsonCallback = EchoJSON;
    session->messageCallback = CountRaw;
  }

  void Build()
  {
    VLog_Initialize();
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
    for (DeviceKey& key : s_Keys)
      if (!MakeKey(&key))
      {
        error = "key generation failed";
        return;
      }
    g_wComSession_KeyStore = {StoreFind, StoreRequest, StoreFind, StoreOwn};
    g_wComDevice_Sign = StoreSign;
    if (!LoopbackConnection(fds))
    {
      error = "no loopback connection";
      return;
    }
    uuid networkUuid;
    uuid_Generate(&networkUuid);
    ComValue networkID = UuidValue(networkUuid);
    if (!a.Start(fds[0], s_Keys[0].id, networkID) || !b.Start(fds[1], s_Keys[1].id, networkID))
    {
      error = "the stacks cannot be built";
      return;
    }
    ServerSession("Plain");
    ServerSession("Secure");
    ComValue idB = UuidValue(s_Keys[1].id);
    plain = Client("Plain", idB);
    secure = Client("Secure", idB);
    if (plain == nullptr || secure == nullptr || wComSession_Encrypt(secure) != 0)
    {
      error = "the client sessions cannot be made";
      return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (secure->encryptionState != wComSession_EncryptionState_Established &&
           std::chrono::steady_clock::now() < end)
      Turn();
    if (wComSession_IsEncrypted(secure) != 1)
      error = "the key exchange did not finish";
  }
};

World& TheWorld()
{
  static World* world = [] {
    World* w = new World();
    w->Build();
    return w;
  }();
  return *world;
}

bool Ready(benchmark::State& state)
{
  if (TheWorld().error == nullptr)
    return true;
  state.SkipWithError(TheWorld().error);
  return false;
}

/* ------------------------------------------------------------ round trips */

void RoundTrips(benchmark::State& state, bool encrypted)
{
  if (!Ready(state))
    return;
  World& world = TheWorld();
  wComSession* client = encrypted ? world.secure : world.plain;
  json_t* body = json_pack("{s:s,s:i}", "path", "Core/Status/Temperature", "n", 1);
  for (auto _ : state)
  {
    ComMessage* message = nullptr;
    Outcome& outcome = world.outcomes.emplace_back();
    if (wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Read", body, &message) != 0 ||
        wComSession_SendMessage(client, message, 2000, 1, OnOutcome, &outcome) != 0 || !world.Await(outcome, [&] { return outcome.answered; }))
    {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  json_decref(body);
  state.counters["round_trips_per_s"] =
    benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RoundTrip_Encrypted(benchmark::State& state)
{
  RoundTrips(state, true);
}
BENCHMARK(BM_RoundTrip_Encrypted)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RoundTrip_Plain(benchmark::State& state)
{
  RoundTrips(state, false);
}
BENCHMARK(BM_RoundTrip_Plain)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Reference: the same connection's bare cost, a request-sized and a reply-sized write answered in
// turn on a fresh loopback connection, with no framing, sessions or keys.
void BM_RoundTrip_Reference_BareTCP(benchmark::State& state)
{
  int fds[2];
  if (!LoopbackConnection(fds))
  {
    state.SkipWithError("no loopback connection");
    return;
  }
  uint8_t request[160] = {}, reply[176] = {};
  for (auto _ : state)
    if (!Move(fds[0], fds[1], request, sizeof request) || !Move(fds[1], fds[0], reply, sizeof reply))
    {
      state.SkipWithError("the bare connection failed");
      break;
    }
  state.counters["round_trips_per_s"] =
    benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RoundTrip_Reference_BareTCP)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

/* ------------------------------------------------------------ segmented transfer */

void Bulk(benchmark::State& state, bool encrypted)
{
  if (!Ready(state))
    return;
  World& world = TheWorld();
  wComSession* client = encrypted ? world.secure : world.plain;
  std::vector<uint8_t> payload(kBulkSize);
  for (uint32_t i = 0; i < kBulkSize; i++)
    payload[i] = (uint8_t)(i * 131u);
  uint64_t delivered = world.server.bytes;
  for (auto _ : state)
  {
    ComMessage* message = nullptr;
    uint64_t target = world.server.bytes + kBulkSize;
    Outcome& outcome = world.outcomes.emplace_back();
    // An Ack message: the transfer ends with the receiver's confirmation of the whole body.
    if (wComSession_CreateMessage(client, nullptr, ComMessage_Type_Ack, "Put", (int32_t)kBulkSize, &message) != 0)
    {
      state.SkipWithError("the message cannot be made");
      break;
    }
    Buffer_AddBuffer(&message->body, payload.data(), kBulkSize);
    if (wComSession_SendMessage(client, message, kBulkTimeoutMS, 1, OnOutcome, &outcome) != 0 ||
        !world.Await(outcome, [&] { return world.server.bytes >= target; }))
    {
      state.SkipWithError("a transfer failed");
      break;
    }
  }
  delivered = world.server.bytes - delivered;
  if (delivered != (uint64_t)state.iterations() * kBulkSize && !state.error_occurred())
    state.SkipWithError("the receiver got another number of bytes");
  state.SetBytesProcessed((int64_t)delivered);
}

void BM_Segmented64KiB_Plain(benchmark::State& state)
{
  Bulk(state, false);
}
BENCHMARK(BM_Segmented64KiB_Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Segmented64KiB_Encrypted(benchmark::State& state)
{
  Bulk(state, true);
}
BENCHMARK(BM_Segmented64KiB_Encrypted)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Reference: 64 KiB in frame-sized writes, each acknowledged before the next, with no framing or
// sessions: what stop-and-wait over this connection costs by itself.
void BM_Segmented64KiB_Reference_BareTCPStopAndWait(benchmark::State& state)
{
  int fds[2];
  if (!LoopbackConnection(fds))
  {
    state.SkipWithError("no loopback connection");
    return;
  }
  constexpr size_t kChunk = 450;
  std::vector<uint8_t> payload(kBulkSize, 0x5A);
  uint8_t ack[16] = {};
  for (auto _ : state)
    for (size_t at = 0; at < kBulkSize; at += kChunk)
    {
      size_t count = kBulkSize - at < kChunk ? kBulkSize - at : kChunk;
      if (!Move(fds[0], fds[1], payload.data() + at, count) || !Move(fds[1], fds[0], ack, sizeof ack))
      {
        state.SkipWithError("the bare connection failed");
        break;
      }
    }
  state.SetBytesProcessed((int64_t)state.iterations() * kBulkSize);
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_Segmented64KiB_Reference_BareTCPStopAndWait)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The device's own RSA-1024 key, made once at enrolment inside one worker pass: its time is the
// longest single piece of work the controller does that is not split over passes. Each iteration
// makes a fresh key; the spread is wide (the prime search is random), so the counters give the
// slowest seen beside the mean.
void BM_DeviceKeyGeneration_RSA1024(benchmark::State& state)
{
  double slowest = 0;
  for (auto _ : state)
  {
    uuid id;
    uuid_Generate(&id);
    ComPrivateKey key;
    auto start = std::chrono::steady_clock::now();
    bool made = ComPrivateKey_Initialize(&key, nullptr) >= 0 && ComPrivateKey_Generate(&key, ComKey_Size_1024, id.text) == 0;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ComPrivateKey_Dispose(&key);
    if (!made)
    {
      state.SkipWithError("the key could not be made");
      break;
    }
    slowest = std::max(slowest, ms);
  }
  state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_DeviceKeyGeneration_RSA1024)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace
