// The registry's and the services' sessions as the cloud reaches them: a peer stack sends real
// requests over a second wCom stack to the controller's core session, plainly or through an
// encrypted spawn under an agreed key, and reads the {"code", "data"} replies that come back.
#include "Libs/Services/Services.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Internal.h"
#include "Libs/wCom/wComTransport.h"
#include "VoroCore/VoroCore.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/VoroCore/CoreTestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kIdA[] = "11111111-2222-4333-8444-555555555555";
const char kIdB[] = "22222222-3333-4444-8555-666666666666";
const char kDynamic[] = "33333333-4444-4555-8666-777777777777";

std::string ConfigPath(const std::string& id)
{
  return "apps/" + id + "/config.json";
}

// Turns the text form of a value, such as "STRING(Services)", into a ComValue. The parser must
// return more than 0; otherwise the test is marked failed but runs on with the value as the parser
// left it.
ComValue Parsed(const std::string& text)
{
  ComValue value;
  ComValue_Clear(&value);
  EXPECT_GT(ComValue_Parse(text.c_str(), &value), 0) << text;
  return value;
}

// A service listens on a channel that is its own id as a UUID value, not as a string, so the id's
// text is wrapped in UUID(...) before it is parsed.
ComValue Channel(const char* id)
{
  return Parsed(std::string("UUID(") + id + ")");
}

// A module behind a service: counts its starts and stops, takes what it is offered, echoes "say".
struct Module
{
  int starts = 0;
  int stops = 0;
  // Makes ModuleMessage let its own service go before it builds the answer, to check that the
  // record and the request last until the handler has returned.
  bool unregisterInMessage = false;
  // Set by Attach and not owned: it points at the registry's record and must not be used once that
  // record has been freed.
  Service* self = nullptr;
};

int32_t ModuleStart(void* context)
{
  ((Module*)context)->starts++;
  return 0;
}

int32_t ModuleStop(void* context)
{
  ((Module*)context)->stops++;
  return 0;
}

// Accepts whatever is proposed. The result is a copy and so a new reference for the caller, while
// the proposal itself stays the caller's to release.
json_t* ModuleConfigure(void*, json_t* proposed)
{
  return json_deep_copy(proposed);
}

// Answers with the method's name and the request's "say", if it has one. The result 7 is the
// marker: the registry and the service give 0 or negative codes in these tests, so a reply with
// "code":7 came from the module.
int32_t ModuleMessage(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  Module* module = (Module*)context;
  // This runs before the message and the request are read below, so both have to stay valid while
  // the service is closed and stopped under the handler.
  if (module->unregisterInMessage)
    Services_Unregister(module->self);
  const char* method = message != nullptr && message->method.type == ComValue_Type_STRING ? message->method.value.text : "";
  *reply = json_pack("{s:s}", "method", method);
  // json_object_get only lends its reference and json_object_set takes one of its own, so the
  // echoed value stays alive when the request is released.
  json_t* say = json_object_get(request, "say");
  if (say != nullptr)
    json_object_set(*reply, "echo", say);
  return 7;
}

// Can run only after Services_Register, which makes the record. Registering does not start a
// service, even an enabled one, so the callbacks are in place in time as long as no worker pass
// comes between. No work callback is set here.
void Attach(Service* service, Module* module)
{
  module->self = service;
  service->context = module;
  service->callbacks.start = ModuleStart;
  service->callbacks.stop = ModuleStop;
  service->callbacks.configure = ModuleConfigure;
  service->callbacks.message = ModuleMessage;
}

// Build links the network and the transport to each other by address, so a built Stack must not be
// copied or moved. The device is made by the transport and is not freed separately.
struct Stack
{
  wComNetwork network;
  wComTransport transport;
  wComDevice* device = nullptr;
};

class ServicesSessionTest : public CoreTest
{
protected:
  // Builds both ends by hand: worker and stacks first, then the core session, then the peer's two
  // sessions. The registry is not started here, because a test may first have to write service
  // files or take the core session away.
  void SetUp() override
  {
    CoreTest::SetUp();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    Build(m_Controller, Uuid(0xA1));
    Build(m_Peer, Uuid(0xB2));

    // The controller's core session as the core opens it on the cloud network: channel "Core",
    // open to any sender.
    ComValue core = Str("Core");
    ASSERT_EQ(wComDevice_CreateSession(m_Controller.device, nullptr, nullptr, &core, nullptr, &m_Core), 0);
    // The registry finds the session to spawn from through this global record, so it has to be
    // filled in before Services_InitializeGlobal runs.
    m_CoreRecord.initialized = 1;
    m_CoreRecord.session = m_Core;
    g_VoroCore.coreSession = &m_CoreRecord;

    // The peer's plain end, and its encrypted end with the controller's encrypted spawn, as an
    // "Encrypt" exchange leaves them: both hold the same key under their own function.
    ASSERT_EQ(wComDevice_CreateSession(m_Peer.device, nullptr, nullptr, nullptr, &m_Controller.device->deviceID,
                                       &m_Plain),
              0);
    uint8_t key[32];
    std::memset(key, 0x42, sizeof key);
    // Both encrypted ends are created with this one function value and with each other's device
    // id, which is what pairs them. With different values the two would not address each other.
    ComValue spawnFunction = Uuid(0x5F);
    ASSERT_EQ(wComDevice_CreateSession(m_Peer.device, nullptr, &spawnFunction, nullptr,
                                       &m_Controller.device->deviceID, &m_Secure),
              0);
    ASSERT_EQ(wComSession_SetEncryptionKey(m_Secure, key), 0);
    wComSession* spawn = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(m_Controller.device, nullptr, &spawnFunction, nullptr,
                                       &m_Peer.device->deviceID, &spawn),
              0);
    ASSERT_EQ(wComSession_SetEncryptionKey(spawn, key), 0);
    // The spawn belongs to the core session: what arrives on it is relayed to its owner, so a
    // decrypted request reaches the same channels as a plain one. The expiry is counted from the
    // test's clock, and TearDown has no dispose of its own for the spawn.
    spawn->owner = m_Core;
    spawn->messageCallback = _wComSession_SpawnRelay;
    spawn->expiry = m_Clock->MonotonicMS() + wComSession_EncryptedLifetime;
    ASSERT_EQ(LinkedList_AddLast(&m_Core->encryptedSpawns, spawn), 0);
  }

  void TearDown() override
  {
    // The registry goes first, while the core session that its own sessions were spawned from
    // still exists. A test that has already disposed of it comes through here a second time.
    Services_DisposeGlobal();
    // The record is a member of this fixture, so the global must not keep its address after the
    // test.
    g_VoroCore.coreSession = nullptr;
    wComTransport_Dispose(&m_Controller.transport);
    wComTransport_Dispose(&m_Peer.transport);
    // Detached by the devices' cleanup; the sessions are ours to free.
    wComSession_Dispose(m_Core);
    wComSession_Dispose(m_Plain);
    wComSession_Dispose(m_Secure);
    StateMachineWorker_Dispose();
    CoreTest::TearDown();
  }

  // Initialises both layers before linking them. The network fetches outgoing messages from the
  // transport and hands it incoming ones through m_FuncOut; the transport asks the network for its
  // largest size through m_FuncIn. The device comes last, on a finished pair.
  void Build(Stack& s, const ComValue& id)
  {
    ASSERT_EQ(wComNetwork_Initialize(&s.network), 0);
    ASSERT_EQ(wComTransport_Initialize(&s.transport), 0);
    s.network.m_FuncOut = {&s.transport, wComTransport_LayerNext, wComTransport_LayerReceived};
    s.transport.m_FuncIn = {&s.network, wComNetwork_GetMaxSize};
    ComValue net = Str("net");
    ASSERT_EQ(wComTransport_CreateDevice(&s.transport, &id, &net, &s.device), 0);
  }

  // Carries at most one frame from one stack to the other and returns false when the sender has
  // none. Sender and receiver get the same time.
  bool Move(Stack& from, Stack& to)
  {
    uint8_t storage[ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    uint64_t now = m_Clock->MonotonicMS();
    if (wComNetwork_NextMessage(&from.network, &frame, now) != 1)
      return false;
    ComMessage in;
    ComMessage_Clear(&in);
    in.state = ComMessage_State_RECEIVED;
    // The received message is a view of the bytes the sender has just written, not a copy. Its
    // buffer is exactly as long as the frame, and moving the write position to the end makes those
    // bytes readable: a 90-byte frame gives 90 unread bytes. The storage ends with this call.
    Buffer_Set(&in.body, storage, frame.body.length);
    Buffer_ForwardWrite(&in.body, frame.body.length);
    wComNetwork_MessageReceived(&to.network, &in, now);
    return true;
  }

  // Lets both stacks work and exchanges frames until a round moves none. A request without an
  // answer therefore ends when the line goes quiet, not by a timeout. The bound of 200 rounds ends
  // an exchange that would otherwise go on for good.
  void Pump()
  {
    for (int i = 0; i < 200; i++)
    {
      uint64_t now = m_Clock->MonotonicMS();
      wComTransport_Work(&m_Controller.transport, now);
      wComTransport_Work(&m_Peer.transport, now);
      bool moved = Move(m_Controller, m_Peer);
      // The call stands on the right of |= so that it is made even when the first direction has
      // moved a frame; a short-circuiting || would skip it.
      moved |= Move(m_Peer, m_Controller);
      if (!moved)
        return;
    }
  }

  // Sends one request on the channel, under the key or in clear, and returns the reply's text, or
  // "" when none came.
  std::string Ask(bool secure, const ComValue& channel, const char* method, const char* body = "{}")
  {
    json_t* json = json_loads(body, 0, nullptr);
    EXPECT_NE(json, nullptr) << body;
    wComSession* from = secure ? m_Secure : m_Plain;
    ComMessage* message = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(from, nullptr, ComMessage_Type_Request, method, json, &message), 0);
    // The message holds the request by now, so the JSON tree is released whether or not a message
    // came back.
    json_decref(json);
    if (message == nullptr)
      return "<not sent>";
    // Neither peer session was created with a channel. It is set on each message instead, so the
    // same two sessions can reach the registry and any service.
    message->channel = channel;
    m_Replies.clear();
    EXPECT_EQ(wComSession_SendMessage(from, message, 2000, 1, OnReply, this), 0);
    Pump();
    // One request may bring one reply at most; a second would mean that two sessions serve the
    // channel.
    EXPECT_LE(m_Replies.size(), 1u);
    return m_Replies.empty() ? "" : m_Replies.front();
  }

  static int32_t OnReply(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
  {
    auto* self = (ServicesSessionTest*)context;
    // The body's last byte is left off because it is not part of the JSON text: {"code":-1} is 11
    // characters and arrives as 12 unread bytes. Other events, and replies with an empty body, add
    // nothing, so Ask returns "".
    if (event == ComMessage_Event_RESPONSE && reply != nullptr && reply->body.unread > 0)
      self->m_Replies.emplace_back((const char*)Buffer_GetReadPtr(&reply->body), reply->body.unread - 1);
    return 0;
  }

  void WriteService(const std::string& id, const std::string& text)
  {
    // An existing folder is fine, since the registry or an earlier call may have made it. The
    // folders are made one level at a time because mkdir creates no parents.
    ASSERT_EQ(mkdir(PathOf("apps").c_str(), 0777) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(PathOf("apps/" + id).c_str(), 0777) == 0 || errno == EEXIST, true);
    WriteFileText(ConfigPath(id), text);
  }

  // Compares addresses, not channels or ids, so it proves that this very session hangs on the
  // core.
  bool IsSpawnedFromCore(const wComSession* session) const
  {
    return session != nullptr && LinkedList_IndexOf(&m_Core->spawnedSessions, session) >= 0;
  }

  // The core's children that serve this channel.
  int Serving(const ComValue& channel) const
  {
    int count = 0;
    for (LinkedListNode* node = m_Core->spawnedSessions.first; node != nullptr; node = node->next)
      count += Same(((wComSession*)node->value)->channel, channel);
    return count;
  }

  Stack m_Controller;
  Stack m_Peer;
  wComSession* m_Core = nullptr;
  CloudClientSession m_CoreRecord = {};
  wComSession* m_Plain = nullptr;
  wComSession* m_Secure = nullptr;
  std::vector<std::string> m_Replies;
  CoreTestRights m_Rights;
};

// The rows of the table run in order against one registry, and each starts from the state the row
// before it left behind.
TEST_F(ServicesSessionTest, TheRegistrySessionListsOpenlyAndEnablesAndDisablesOnlyUnderAKey)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_TRUE(IsSpawnedFromCore(g_Services->session));
  EXPECT_TRUE(Same(g_Services->session->channel, Str("Services")));
  // The id is pinned as text, so a change to it fails here.
  EXPECT_STREQ(g_Services->session->sessionUUID.text, "ad12608c-d1be-4e02-bdfc-3ba71151f3c6");
  ComValue registry = Parsed("STRING(Services)");
  EXPECT_EQ(Ask(false, registry, "list"), "{\"code\":0,\"data\":[]}");

  Module alpha, beta;
  Service* a = nullptr;
  Service* b = nullptr;
  // Alpha is registered disabled and Beta enabled, so the list shows both values and each refused
  // request has something it could have changed.
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "5881095", 0, &a), 0);
  Attach(a, &alpha);
  ASSERT_EQ(Services_Register(kIdB, "Beta", "0000000", 1, &b), 0);
  Attach(b, &beta);
  std::string idA = std::string("\"") + kIdA + "\"";
  std::string enableA = "{\"id\":" + idA + "}";

  // A refusal has a code and no "data". A method the registry does not know has result 0 and no
  // reply object, and then nothing is sent, so the row expects "".
  struct Step
  {
    bool secure;
    const char* method;
    std::string body;
    std::string want; // "" no reply at all
    bool enabled;     // Alpha afterwards
  } steps[] = {
    {false, "Discover", "{}", "{\"code\":0,\"data\":{}}", false},
    {false, "list", "{}",
     std::string("{\"code\":0,\"data\":[{\"id\":") + idA +
       ",\"name\":\"Alpha\",\"icon\":\"5881095\",\"enabled\":false},{\"id\":\"" + kIdB +
       "\",\"name\":\"Beta\",\"icon\":\"0000000\",\"enabled\":true}]}",
     false},
    // In clear: refused, whatever the sender claims to be.
    {false, "enable", enableA, "{\"code\":-1}", false},
    {false, "disable", std::string("{\"id\":\"") + kIdB + "\"}", "{\"code\":-1}", false},
    {true, "enable", "{}", "{\"code\":-1}", false},
    {true, "enable", "{\"id\":\"44444444-4444-4444-8444-444444444444\"}", "{\"code\":-2}", false},
    {true, "enable", enableA, "{\"code\":0,\"data\":{\"id\":" + idA + ",\"enabled\":true}}", true},
    {true, "enable", enableA, "{\"code\":0,\"data\":{\"id\":" + idA + ",\"enabled\":true}}", true},
    {true, "frobnicate", enableA, "", true},
    {true, "disable", enableA, "{\"code\":0,\"data\":{\"id\":" + idA + ",\"enabled\":false}}", false},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(std::string(step.secure ? "secure " : "plain ") + step.method + " " + step.body);
    EXPECT_EQ(Ask(step.secure, registry, step.method, step.body.c_str()), step.want);
    EXPECT_EQ(a->enabled, step.enabled);
    // No worker pass runs in this test, so a start or stop seen here was made by the request
    // itself and not by a round of the registry.
    EXPECT_EQ(a->started, step.enabled);
  }
  // One start although "enable" was accepted twice: the second request found Alpha enabled and
  // answered 0 without starting it again.
  EXPECT_EQ(alpha.starts, 1);
  EXPECT_EQ(alpha.stops, 1);
  EXPECT_TRUE(b->enabled);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}");
}

TEST_F(ServicesSessionTest, AServiceSessionReadsAndWritesTheSettingsAndPassesItsOwnMethodsOn)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  // Written before the registration, which reads the file; the stored "enabled" and "app" are what
  // the requests below work on.
  WriteService(kIdA, "{\"version\": 1, \"enabled\": false, \"app\": {\"level\": 1, \"inner\": {\"a\": 1, \"b\": 2}}}");
  Module module;
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 0, &service), 0);
  Attach(service, &module);
  ASSERT_TRUE(IsSpawnedFromCore(service->session));
  EXPECT_TRUE(Same(service->session->channel, Channel(kIdA)));
  EXPECT_STREQ(service->session->sessionUUID.text, "2e52ee94-b3e4-409e-9985-c25f4537de63");
  ComValue channel = Channel(kIdA);

  // In clear nothing is served, not even the module's own methods.
  for (const char* method : {"read_config", "write_config", "ping"})
  {
    SCOPED_TRACE(method);
    // Cleared for each method, so the warning of the method before cannot satisfy the check.
    CoreLoggedLines().clear();
    // The body would set "level" to 9 if write_config were served; the read under the key further
    // down still finds 1.
    EXPECT_EQ(Ask(false, channel, method, "{\"level\": 9}"), "{\"code\":-1}");
    EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, "Service_MessageReceived: Message not decrypted!"));
  }
  EXPECT_EQ(Ask(true, channel, "read_config"), "{\"code\":0,\"data\":{\"level\":1,\"inner\":{\"a\":1,\"b\":2}}}");

  // The merge goes into nested objects: {"c": 3} joins "a" and "b" inside "inner" instead of
  // replacing them, and "level", which the request does not name, stays.
  EXPECT_EQ(Ask(true, channel, "write_config", "{\"inner\": {\"c\": 3}}"),
            "{\"code\":0,\"data\":{\"level\":1,\"inner\":{\"a\":1,\"b\":2,\"c\":3}}}");
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)),
            "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {\n  \"level\": 1,\n  \"inner\": {\n   \"a\": 1,\n"
            "   \"b\": 2,\n   \"c\": 3\n  }\n }\n}");
  // A merge that changes nothing answers -1 and leaves the file alone.
  ino_t before = Inode(ConfigPath(kIdA));
  EXPECT_EQ(Ask(true, channel, "write_config", "{\"level\": 1}"), "{\"code\":-1}");
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, "Service_UpdateConfig: 1"));
  // A save goes through a temporary file, so a rewrite would show as another inode even with the
  // same text.
  EXPECT_EQ(Inode(ConfigPath(kIdA)), before);

  EXPECT_EQ(Ask(true, channel, "ping", "{\"say\": \"hi\"}"), "{\"code\":7,\"data\":{\"method\":\"ping\",\"echo\":\"hi\"}}");
  // Without a message callback another method is taken quietly: 0 and nothing to say, no reply.
  service->callbacks.message = nullptr;
  EXPECT_EQ(Ask(true, channel, "ping", "{\"say\": \"hi\"}"), "");

  // Each service answers on its own channel only.
  Module other;
  Service* b = nullptr;
  ASSERT_EQ(Services_Register(kIdB, "Beta", "1", 0, &b), 0);
  Attach(b, &other);
  // Beta has no file of its own before it registers, so its settings are an empty object.
  EXPECT_EQ(Ask(true, Channel(kIdB), "read_config"), "{\"code\":0,\"data\":{}}");
  EXPECT_EQ(Ask(true, channel, "read_config"), "{\"code\":0,\"data\":{\"level\":1,\"inner\":{\"a\":1,\"b\":2,\"c\":3}}}");
}

TEST_F(ServicesSessionTest, AServiceSessionGoesWithItsRecord)
{
  // The registry looks for dynamic services when it starts, so this file has to exist before
  // Services_InitializeGlobal.
  WriteService(kDynamic, "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"Pump room\"}}");
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  Service* dynamic = nullptr;
  ASSERT_EQ(Services_Get(kDynamic, &dynamic), 0);
  ASSERT_TRUE(IsSpawnedFromCore(dynamic->session));
  // The stand-in has no configure callback: its settings can be read, not written.
  EXPECT_EQ(Ask(true, Channel(kDynamic), "write_config", "{\"x\": 1}"), "{\"code\":-1}");

  // A module that takes the folder over answers on the same channel in its place, once.
  Module module;
  Service* real = nullptr;
  // The dynamic record is replaced by this call, so the pointer taken above is not used from here
  // on.
  ASSERT_EQ(Services_Register(kDynamic, "Real", "1", 1, &real), 0);
  Attach(real, &module);
  ASSERT_EQ(Service_Start(real), 0);
  ASSERT_TRUE(IsSpawnedFromCore(real->session));
  // Exactly one: with the old session still open, two would serve the channel and Ask could
  // receive two replies.
  EXPECT_EQ(Serving(Channel(kDynamic)), 1);
  EXPECT_EQ(m_Core->spawnedSessions.count, 2); // the registry's and the real service's
  EXPECT_EQ(Ask(true, Channel(kDynamic), "ping"), "{\"code\":7,\"data\":{\"method\":\"ping\"}}");

  // A module that lets its service go from inside its own handler: the session closes under it,
  // the handler's answer still goes out, and the registry frees the record on its next round.
  module.unregisterInMessage = true;
  EXPECT_EQ(Ask(true, Channel(kDynamic), "ping"), "{\"code\":7,\"data\":{\"method\":\"ping\"}}");
  EXPECT_EQ(module.stops, 1);
  EXPECT_EQ(Serving(Channel(kDynamic)), 0);
  // Services_Get no longer finds the service, although its record may stay in the list until the
  // next round frees it.
  EXPECT_EQ(Services_Get(kDynamic, nullptr), 1);
  // The registry sleeps 1000 ms between rounds, so the clock has to move before the worker passes
  // can reach its task.
  m_Clock->AdvanceMS(1000);
  for (int i = 0; i < 4; i++)
    StateMachineWorker_Work();
  EXPECT_EQ(g_Services->list.count, 0);
  EXPECT_EQ(Ask(true, Channel(kDynamic), "read_config"), "");

  // Disposed of here and not left to TearDown, to see that the registry's own session leaves the
  // core as well.
  Services_DisposeGlobal();
  EXPECT_EQ(m_Core->spawnedSessions.count, 0);
}

// A missing core session costs the sessions and nothing else: the failed spawn is logged as an
// error, yet the registration succeeds and requests made by direct call are answered.
TEST_F(ServicesSessionTest, WithoutACoreSessionTheRegistryWorksWithoutSessions)
{
  g_VoroCore.coreSession = nullptr;
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  EXPECT_EQ(g_Services->session, nullptr);
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 1, &service), 0);
  EXPECT_EQ(service->session, nullptr);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Service_Initialize(") + kIdA +
                                           "): Failed to spawn session > Errorcode = -2"));
  json_t* reply = nullptr;
  EXPECT_EQ(Services_HandleRequest(nullptr, "list", nullptr, 0, &reply), 0);
  EXPECT_EQ(json_array_size(reply), 1u);
  json_decref(reply);
  // The core session itself still exists and receives the request, but no child of it serves the
  // channel, so nothing answers.
  EXPECT_EQ(Ask(false, Parsed("STRING(Services)"), "list"), "");
}

} // namespace
