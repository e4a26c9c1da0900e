/*
 * Runs two complete stacks, a controller and a peer, in one process and checks how sessions behave
 * between them. Frames are carried by hand from one network layer to the other while a fake clock
 * stands still, so an exchange finishes at one known millisecond and time moves on only when a
 * test advances it. Tests drive the controller's sessions from the peer or call the session
 * functions directly. They then judge the result by the owner's call counts, hooked events,
 * collected replies, the recorded wire trace, the captured log and the lengths of the device and
 * transport lists.
 */
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Internal.h"

#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// One controller-side wCom stack: network layer over nothing, transport, one device.
struct Stack
{
  // Build stores pointers to `network` and `transport` inside each other, so a Stack must stay at
  // its address once built.
  wComNetwork network;
  wComTransport transport;
  wComDevice* device = nullptr;
};

// What crossed the wire, header as the receiving network layer parsed it.
struct WireMessage
{
  // 'a' for the controller or 'b' for the peer, as passed by Pump.
  char from;
  // Fake monotonic milliseconds at delivery, the same value the receiving layer was given, so
  // tests may compare it exactly with times the session derived from it.
  uint64_t at;
  ComMessage_Type type;
  // Empty when the header's method is not a STRING.
  std::string method;
  ComValue function;
  ComValue channel;
  ComValue dst;
  bool aes;
};

// The owner of a session under test: counts calls and answers as told.
struct Owner
{
  int jsonCalls = 0;
  int rawCalls = 0;
  // Returned by OnJSON. With `data` unset and 0 here, a request gets no reply at all.
  int32_t code = 0;
  const char* data = nullptr; // JSON text stored as the reply, or none
  std::string request;
  std::function<void()> inside; // runs inside the handler
};

// Records the request, prepares the answer, then runs `inside`. The code is read before `inside`
// runs, so nothing done there can alter the answer under way, even when it ends the session being
// served.
int32_t OnJSON(void* context, ComMessage*, json_t* request, json_t** reply, uint64_t)
{
  Owner* owner = (Owner*)context;
  owner->jsonCalls++;
  // Compact output has no spaces, which lets tests compare the request with a literal such as
  // {"path":"a/b"}. The text is allocated by jansson and must be freed here.
  char* text = json_dumps(request, JSON_COMPACT);
  owner->request = text != nullptr ? text : "";
  free(text);
  // JSON_DECODE_ANY admits a bare value such as "text" at the top level; without it jansson takes
  // only arrays and objects. The new reference passes to the caller through `reply`.
  if (owner->data != nullptr)
    *reply = json_loads(owner->data, JSON_DECODE_ANY, nullptr);
  int32_t code = owner->code;
  if (owner->inside)
    owner->inside();
  return code;
}

int32_t OnRaw(void* context, ComMessage*, uint64_t)
{
  ((Owner*)context)->rawCalls++;
  return 7;
}

// Log of one hooked session's events. `seen` and `arguments` grow together, so index i of both
// describes the same event.
struct Events
{
  std::vector<int32_t> seen;
  std::vector<void*> arguments;
  std::function<void(int32_t)> inside;
};

// Records the event before running `inside`, because `inside` may end the session and so raise a
// further event; `seen` then still lists them in the order they were raised.
int32_t OnEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* argument)
{
  Events* events = (Events*)hook->user;
  events->seen.push_back(event);
  events->arguments.push_back(argument);
  if (events->inside)
    events->inside(event);
  return 0;
}

// Fixture with both stacks, the peer's session and the records the tests read. Sessions made with
// Controller are freed in TearDown, so a test that ends one itself must also call Forget, or it
// would be disposed twice.
class wComSessionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    // Some tests assert that a debug line was not logged. That proves something only if debug
    // lines are let through to the capture.
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    // A process-wide value; TearDown puts it back so that one test's clock cannot influence the
    // next test.
    savedEarliest = g_wComNetwork_EarliestTimeMS;
    Build(a, Uuid(0xA1));
    Build(b, Uuid(0xB2));
    // The peer's end: one plain session addressed to the controller's device.
    ComValue core = Str("Core");
    // Needs both devices: the session lives on b's and is addressed to the ID of a's. Both Build
    // calls therefore come first.
    ASSERT_EQ(wComDevice_CreateSession(b.device, nullptr, &core, nullptr, &a.device->deviceID, &peer), 0);
  }
  // The transports go first, which detaches the remaining sessions from their devices; only then
  // are the sessions disposed one by one. The log capture is removed last, so it covers the whole
  // teardown.
  void TearDown() override
  {
    wComTransport_Dispose(&a.transport);
    wComTransport_Dispose(&b.transport);
    // Detached by the device cleanup; the sessions themselves are the tests' to free.
    for (wComSession* s : owned)
      wComSession_Dispose(s);
    wComSession_Dispose(peer);
    g_wComNetwork_EarliestTimeMS = savedEarliest;
    FilesLogCapture_Uninstall();
  }

  // Wires one stack. The network layer pulls outgoing frames from the transport and hands received
  // ones up to it through m_FuncOut, while the transport asks the network layer for its size limit
  // through m_FuncIn.
  void Build(Stack& s, const ComValue& id)
  {
    ASSERT_EQ(wComNetwork_Initialize(&s.network), 0);
    ASSERT_EQ(wComTransport_Initialize(&s.transport), 0);
    s.network.m_FuncOut = {&s.transport, wComTransport_LayerNext, wComTransport_LayerReceived};
    s.transport.m_FuncIn = {&s.network, wComNetwork_GetMaxSize};
    ComValue net = Str("net");
    ASSERT_EQ(wComTransport_CreateDevice(&s.transport, &id, &net, &s.device), 0);
    // The tests rely on the device driving its sessions through this table, so a device created
    // without it fails here instead of in some later check.
    ASSERT_EQ(s.device->sessionOps, &g_wComSession_DeviceOps);
  }

  // A session on the controller's device that the test frees in TearDown (unless a test ended it).
  wComSession* Controller(const ComValue& function, const ComValue* remote, Owner* owner)
  {
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns a pointer. Sessions made here share one UUID text, so tests tell them
    // apart by function, channel and remote ID.
    wComSession* s = nullptr;
    EXPECT_EQ(wComDevice_CreateSession(a.device, "11111111-2222-3333-4444-555555555555", &function, nullptr, remote,
                                       &s),
              0);
    if (s != nullptr && owner != nullptr)
    {
      // With a null owner the callbacks stay unset, which suits tests that look only at
      // keep-alives, lists or events.
      s->owner = owner;
      s->jsonCallback = OnJSON;
      s->messageCallback = OnRaw;
    }
    owned.push_back(s);
    return s;
  }
  // Compares pointers without following them, so it may be called before or after the session has
  // been ended.
  void Forget(wComSession* s) { std::erase(owned, s); }

  // Moves one frame from one stack to the other: true when there was one.
  bool Move(Stack& from, Stack& to, char name)
  {
    // One stack buffer serves both ends: the sender writes the frame into it and the receiver
    // parses it in place. Its bytes are gone when Move returns.
    uint8_t storage[ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    uint64_t now = clock.MonotonicMS();
    // Anything but 1 means that the sender had no frame ready, which is how Pump learns that this
    // direction is idle.
    if (wComNetwork_NextMessage(&from.network, &frame, now) != 1)
      return false;
    ComMessage in;
    ComMessage_Clear(&in);
    in.state = ComMessage_State_RECEIVED;
    Buffer_Set(&in.body, storage, frame.body.length);
    // Marks the bytes as already written, so that the receiver finds the whole frame waiting to be
    // read.
    Buffer_ForwardWrite(&in.body, frame.body.length);
    wComNetwork_MessageReceived(&to.network, &in, now);
    // Recorded after the receiver has parsed the header into `in`. Handlers have already run by
    // then, and a frame is listed whether or not a session took it.
    wire.push_back({name, now, in.type, in.method.type == ComValue_Type_STRING ? in.method.value.text : "",
                    in.function, in.channel, in.dst, in.cryptography.AES_Encrypted != 0});
    return true;
  }

  // Lets both transports work and moves up to one frame each way per pass, until a pass moves
  // nothing. The clock does not move, so request, reply and confirmation share one timestamp. The
  // limit of 200 passes ends an exchange that would otherwise go on forever.
  void Pump()
  {
    for (int i = 0; i < 200; i++)
    {
      uint64_t now = clock.MonotonicMS();
      wComTransport_Work(&a.transport, now);
      wComTransport_Work(&b.transport, now);
      bool moved = Move(a, b, 'a');
      // The |= makes the second Move run even when the first one moved a frame; a short-circuiting
      // || would starve the peer.
      moved |= Move(b, a, 'b');
      if (!moved)
        return;
    }
  }

  // Steps the clock by 100 ms and pumps after each step. Anything that falls due is thus noticed
  // up to 100 ms late, and an `ms` that is no multiple of 100 is rounded up: 150 advances 200.
  void Advance(uint64_t ms)
  {
    for (uint64_t done = 0; done < ms; done += 100)
    {
      clock.AdvanceMS(100);
      Pump();
    }
  }

  // The peer sends a JSON message to the controller's "Core" session; replies land in `replies`.
  void Request(ComMessage_Type type, const char* json, const ComValue* channel = nullptr)
  {
    // Sends one message and pumps until the wire is quiet, so on return the handler has run and
    // its reply, if there was one, is in `replies`. The body is released as soon as the message
    // has been made from it.
    json_t* body = json_loads(json, 0, nullptr);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(peer, nullptr, type, "read", body, &m), 0);
    json_decref(body);
    // Set on the finished message because the peer's own session has no channel.
    if (channel != nullptr)
      m->channel = *channel;
    ASSERT_EQ(wComSession_SendMessage(peer, m, 2000, 1, OnReply, this), 0);
    Pump();
  }
  // Keeps reply bodies as text. The last byte is the terminator that travels with the JSON:
  // {"code":5} arrives as 11 bytes and 10 are kept. Replies without a body and other events leave
  // `replies` unchanged.
  static int32_t OnReply(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
  {
    auto* self = (wComSessionTest*)context;
    if (event == ComMessage_Event_RESPONSE && reply != nullptr && reply->body.unread > 0)
      self->replies.emplace_back((const char*)Buffer_GetReadPtr(&reply->body), reply->body.unread - 1);
    return 0;
  }

  // Copies the matching frames in the order they crossed the wire.
  std::vector<WireMessage> Sent(char from, const char* method)
  {
    std::vector<WireMessage> out;
    for (auto& w : wire)
      if (w.from == from && w.method == method)
        out.push_back(w);
    return out;
  }

  // Entries in state REMOVE are finished but stay linked until the transport sweeps them, so they
  // are left out of the count.
  size_t QueuedOfType(wComTransport& t, ComMessage_Type type)
  {
    size_t n = 0;
    for (LinkedListNode* node = t.queue.first; node != nullptr; node = node->next)
      n += ((ComMessage*)node->value)->type == type && ((ComMessage*)node->value)->state != ComMessage_State_REMOVE;
    return n;
  }

  FakeClock clock{1700000000000ull, 100000};
  uint64_t savedEarliest = 0;
  Stack a; // the controller
  Stack b; // the peer
  wComSession* peer = nullptr;
  std::vector<wComSession*> owned;
  std::vector<WireMessage> wire;
  std::vector<std::string> replies;
  Events events; // outlives the sessions it hooks into
};

/* ------------------------------------------------------------ requests and replies */

TEST_F(wComSessionTest, ReplyIsCodeThenDataAndOnlyWhenThereIsSomethingToSay)
{
  Owner owner;
  ComValue core = Str("Core");
  Controller(core, nullptr, &owner);
  struct
  {
    // The least int32_t is written as -2147483647 - 1 because 2147483648 does not fit an int. It
    // checks that the code reaches the JSON with sign and full range intact.
    int32_t code;
    const char* data;
    const char* want; // null: no reply at all
  } cases[] = {
    {0, nullptr, nullptr},
    {0, "{\"x\":1}", "{\"code\":0,\"data\":{\"x\":1}}"},
    {5, nullptr, "{\"code\":5}"},
    {-3, nullptr, "{\"code\":-3}"},
    {-2147483647 - 1, "[1,2]", "{\"code\":-2147483648,\"data\":[1,2]}"},
    {1, "\"text\"", "{\"code\":1,\"data\":\"text\"}"},
  };
  for (auto& c : cases)
  {
    replies.clear();
    owner.code = c.code;
    owner.data = c.data;
    // Calls add up over the cases, so each one is measured against the count before it.
    int before = owner.jsonCalls;
    Request(ComMessage_Type_Request, "{\"path\":\"a/b\"}");
    EXPECT_EQ(owner.jsonCalls, before + 1) << c.code;
    EXPECT_EQ(owner.request, "{\"path\":\"a/b\"}");
    if (c.want == nullptr)
      EXPECT_TRUE(replies.empty()) << c.code;
    else
    {
      ASSERT_EQ(replies.size(), 1u) << c.code;
      EXPECT_EQ(replies[0], c.want);
    }
  }
  EXPECT_EQ(owner.rawCalls, 0);
  // The reply left in clear from the receiving session, with the request's address.
  auto responses = Sent('a', "read");
  // Stops here if nothing was sent, since back() on an empty vector is undefined. The search works
  // because a reply carries the request's method.
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back().type, ComMessage_Type_Response);
  EXPECT_FALSE(responses.back().aes);
}

// The owner returns both a code and data, which would produce a reply to a Request. The type alone
// must suppress it.
TEST_F(wComSessionTest, OtherTypesNeverGetAReplyEvenWithData)
{
  Owner owner;
  owner.code = 4;
  owner.data = "{\"dropped\":true}";
  ComValue core = Str("Core");
  Controller(core, nullptr, &owner);
  for (ComMessage_Type type : {ComMessage_Type_UnAck, ComMessage_Type_Ack})
  {
    Request(type, "{}");
  }
  EXPECT_EQ(owner.jsonCalls, 2);
  EXPECT_TRUE(replies.empty());
  // Looks at the queue as well, since a response waiting there would not yet show in `replies`.
  EXPECT_EQ(QueuedOfType(a.transport, ComMessage_Type_Response), 0u);
}

// The peer confirms each reply, so a reply leaves the queue long before its 2 s time-out: more
// requests inside that time than the queue has places are all answered, and none is dropped.
TEST_F(wComSessionTest, ConfirmedRepliesFreeTheirPlacesWellBeforeTheirTimeOut)
{
  Owner owner;
  owner.code = 1;
  ComValue core = Str("Core");
  Controller(core, nullptr, &owner);
  // More requests than the queue has places, yet the run must stay inside the 2000 ms time-out or
  // expiry could free places too. At 5 ms a request that holds for counts below 400: 399 take 1995
  // ms. A larger queue limit needs a shorter step.
  const int count = wComTransport_QueueLimit + 44;
  const uint64_t start = clock.MonotonicMS();
  int32_t mostQueued = 0;
  for (int i = 0; i < count; i++)
  {
    clock.AdvanceMS(5);
    Request(ComMessage_Type_Request, "{}");
    ASSERT_EQ(replies.size(), (size_t)i + 1) << "request " << i;
    // The raw list length, including entries in state REMOVE, because those occupy places too.
    mostQueued = std::max(mostQueued, a.transport.queue.count);
  }
  ASSERT_LT(clock.MonotonicMS() - start, 2000u);
  EXPECT_LE(mostQueued, 2);
  EXPECT_EQ(owner.jsonCalls, count);
  auto confirmations = std::count_if(wire.begin(), wire.end(), [](const WireMessage& w)
                                     { return w.from == 'b' && w.type == ComMessage_Type_ConfirmResponse; });
  EXPECT_EQ(confirmations, count);
  Pump();
  EXPECT_EQ(QueuedOfType(a.transport, ComMessage_Type_Response), 0u);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Transport queue is full!"));
}

TEST_F(wComSessionTest, UnreadableJSONGoesToTheRawCallback)
{
  Owner owner;
  ComValue core = Str("Core");
  Controller(core, nullptr, &owner);
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(peer, nullptr, ComMessage_Type_Request, "read", 0, &m), 0);
  m->content = ComMessage_Content_JSON;
  const char junk[] = "{not json";
  // sizeof includes the terminator, which JSON bodies also carry, so the text itself is the only
  // thing wrong with this message.
  ASSERT_EQ(Buffer_AddBuffer(&m->body, junk, sizeof junk), 0);
  ASSERT_EQ(wComSession_SendMessage(peer, m, 2000, 1, nullptr, nullptr), 0);
  Pump();
  EXPECT_EQ(owner.jsonCalls, 0);
  EXPECT_EQ(owner.rawCalls, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read JSON from message!"));
}

// Three sessions with distinct functions each get one message from the same peer. A session
// without a remote ID takes it, as does the one naming this peer; the one bound to another ID must
// ignore it.
TEST_F(wComSessionTest, RemoteIDSelectsTheSender)
{
  Owner anyone, theirs, others;
  ComValue any = Str("Any"), mine = Str("Core"), other = Str("Other");
  ComValue peerID = b.device->deviceID, stranger = Uuid(0xC3);
  Controller(any, nullptr, &anyone);
  Controller(mine, &peerID, &theirs);
  Controller(other, &stranger, &others);
  for (const ComValue* function : {&any, &mine, &other})
  {
    json_t* body = json_object();
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(peer, nullptr, ComMessage_Type_Request, "read", body, &m), 0);
    json_decref(body);
    m->function = *function;
    ASSERT_EQ(wComSession_SendMessage(peer, m, 2000, 1, nullptr, nullptr), 0);
  }
  Pump();
  EXPECT_EQ(anyone.jsonCalls, 1);
  EXPECT_EQ(theirs.jsonCalls, 1);
  EXPECT_EQ(others.jsonCalls + others.rawCalls, 0);
  // Ignoring a foreign sender is ordinary, so it must not leave a warning or an error in the
  // session's log.
  for (auto& line : FilesLoggedLines())
    EXPECT_FALSE(line.tag == "wComSession" && line.level >= VLOG_LEVEL_WRN) << line.text;
}

// Covers an unknown method, ordinary and known methods under other service types, and a method
// that is no string. None may fall through to the JSON or raw callback, and the ServiceRequest
// must not be answered.
TEST_F(wComSessionTest, ServiceMessagesNeverReachTheOwner)
{
  Owner owner;
  ComValue core = Str("Core");
  Controller(core, nullptr, &owner);
  struct
  {
    ComMessage_Type type;
    const char* method; // null: a method that is not a STRING
  } cases[] = {
    {ComMessage_Type_Service, "Bogus"},
    {ComMessage_Type_ServiceRequest, "read"},
    {ComMessage_Type_ServiceResponse, "CF"},
    {ComMessage_Type_Service, nullptr},
  };
  for (auto& c : cases)
  {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(peer, nullptr, c.type, c.method, 0, &m), 0);
    if (c.method == nullptr)
      ComValue_SetUInt8(&m->method, 9);
    ASSERT_EQ(Buffer_AddUInt8(&m->body, 1), 0);
    ASSERT_EQ(wComSession_SendMessage(peer, m, 1000, 1, nullptr, nullptr), 0);
  }
  Pump();
  EXPECT_EQ(owner.jsonCalls + owner.rawCalls, 0);
  EXPECT_EQ(QueuedOfType(a.transport, ComMessage_Type_ServiceResponse), 0u);
}

TEST_F(wComSessionTest, ChannelsRouteToSpawnedSessions)
{
  Owner parentOwner, serviceOwner;
  ComValue core = Str("Core");
  wComSession* parent = Controller(core, &b.device->deviceID, &parentOwner);
  ComValue svc = Str("Svc");
  wComSession* child = nullptr;
  // The new session is not added to `owned`, because Unspawn ends it at the bottom of the test.
  ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &svc, nullptr, &child), 0);
  child->owner = &serviceOwner;
  child->jsonCallback = OnJSON;
  serviceOwner.code = 2;
  // Function, remote and type come from the parent.
  EXPECT_TRUE(Same(child->function, core));
  EXPECT_TRUE(Same(child->remoteID, b.device->deviceID));
  EXPECT_EQ(uuid_Compare(&child->sessionUUID, &parent->sessionUUID), 0);
  EXPECT_EQ(child->parent, parent);
  EXPECT_EQ(LinkedList_IndexOf(&parent->spawnedSessions, child), 0);

  // Over the wire the device itself finds the spawned session by its channel.
  Request(ComMessage_Type_Request, "{\"to\":\"svc\"}", &svc);
  EXPECT_EQ(serviceOwner.jsonCalls, 1);
  EXPECT_EQ(parentOwner.jsonCalls, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "{\"code\":2}");

  // What reaches the parent itself (as a request relayed from an encrypted spawn, whose channel is
  // none) goes on by channel, or stays with the parent when no spawned session serves the channel.
  ComValue elsewhere = Str("Elsewhere");
  for (const ComValue* channel : {&svc, &elsewhere})
  {
    json_t* body = json_object();
    // Handed straight to the parent, past the device's own lookup by channel, so that the parent
    // has to do the routing. `src` must be the parent's remote ID or the message would be ignored.
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1), 0);
    ASSERT_EQ(ComMessage_SetJSON(&m, body), 0);
    json_decref(body);
    m.src = b.device->deviceID;
    m.function = core;
    m.channel = *channel;
    EXPECT_EQ(wComSession_MessageReceived(parent, &m, clock.MonotonicMS()), 1);
    ComMessage_Dispose(&m);
  }
  // The "Svc" message raised the service's count from 1 to 2; "Elsewhere" had no taker and raised
  // the parent's from 0 to 1.
  EXPECT_EQ(serviceOwner.jsonCalls, 2);
  EXPECT_EQ(parentOwner.jsonCalls, 1);

  int listed = a.device->sessions.count;
  // Takes the child off both lists at once, as no handler or hook is running on it.
  wComSession_Unspawn(parent, child);
  EXPECT_EQ(a.device->sessions.count, listed - 1);
  EXPECT_EQ(parent->spawnedSessions.count, 0);
}

TEST_F(wComSessionTest, SpawnRefusals)
{
  ComValue core = Str("Core");
  wComSession* parent = Controller(core, nullptr, nullptr);
  int listed = a.device->sessions.count;
  // A channel value of type NONE is refused with -3, whereas a null channel pointer is accepted
  // further down. After the refusal neither list may have grown.
  ComValue none = None();
  wComSession* out = nullptr;
  EXPECT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &none, nullptr, &out), -3);
  EXPECT_EQ(a.device->sessions.count, listed);
  EXPECT_EQ(parent->spawnedSessions.count, 0);

  // Initialised without a device, so there is no list that a spawned session could join; hence -2.
  wComSession loose;
  ASSERT_EQ(wComSession_Initialize(&loose, nullptr, nullptr, &core, nullptr, nullptr), 0);
  ComValue svc = Str("Svc");
  EXPECT_EQ(wComSession_Spawn(&loose, nullptr, nullptr, &svc, nullptr, &out), -2);
  wComSession_Dispose(&loose);

  // No channel: the spawn's channel stays none.
  ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, nullptr, nullptr, &out), 0);
  EXPECT_EQ(out->channel.type, ComValue_Type_NONE);
  wComSession_Unspawn(parent, out);
}

// An answer to a request that came in under a key must not leave in clear.
TEST_F(wComSessionTest, DecryptedRequestIsNeverAnsweredInClear)
{
  Owner owner;
  owner.data = "{\"secret\":42}";
  ComValue core = Str("Core");
  wComSession* s = Controller(core, nullptr, &owner);
  json_t* body = json_object();
  ComMessage request;
  ASSERT_EQ(ComMessage_Initialize(&request, ComMessage_Type_Request, -1), 0);
  ASSERT_EQ(ComMessage_SetJSON(&request, body), 0);
  json_decref(body);
  ComValue spawnFunction = Uuid(0x5F);
  request.function = spawnFunction;
  request.src = b.device->deviceID;
  request.dst = a.device->deviceID;
  request.id.type = ComValue_Type_UI16;
  request.id.value.u16 = 3;
  // Marks the request as having arrived under a key although `s` holds no spawn for that function.
  // The handler still runs, but the reply finds no key to leave under and sending it fails with
  // -7.
  request.cryptography.AES_Decrypted = 1;
  wComSession_MessageReceived(s, &request, clock.MonotonicMS());
  ComMessage_Dispose(&request);
  EXPECT_EQ(owner.jsonCalls, 1);
  EXPECT_EQ(QueuedOfType(a.transport, ComMessage_Type_Response), 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to send response message! Errorcode: -7"));
  // An empty queue could also mean that the response had already left, so the wire is checked
  // after a pump as well.
  Pump();
  for (auto& w : wire)
    EXPECT_FALSE(w.from == 'a' && w.type == ComMessage_Type_Response);
}

// The peer talks through an encrypted child to the controller's encrypted spawn, as after an
// "Encrypt" exchange; the handler runs on the spawn's parent (or the spawned session that serves the
// channel), and every answer goes back through the spawn, under its key.
TEST_F(wComSessionTest, RequestsThroughAnEncryptedSpawnAreAnsweredUnderItsKey)
{
  // Both ends get the same key and the same function UUID by hand, which gives the state after a
  // key exchange without running one.
  uint8_t key[32];
  std::memset(key, 0x42, sizeof key);
  ComValue spawnFunction = Uuid(0x5F);
  wComSession* peerChild = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(b.device, nullptr, &spawnFunction, nullptr, &a.device->deviceID, &peerChild),
            0);
  ASSERT_EQ(wComSession_SetEncryptionKey(peerChild, key), 0);
  // From here on messages made on `peer` go out through the child, so Request needs no change to
  // send encrypted.
  peer->encryptedChild = peerChild;
  peer->encryptionState = wComSession_EncryptionState_Established;

  Owner parentOwner, serviceOwner;
  parentOwner.data = "{\"v\":7}";
  serviceOwner.code = -5;
  ComValue core = Str("Core"), svc = Str("Svc");
  wComSession* parent = Controller(core, nullptr, &parentOwner);
  wComSession* service = nullptr;
  ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &svc, nullptr, &service), 0);
  // Ending a parent leaves its spawned sessions alive, so this one needs its own place in `owned`.
  // The encrypted spawn and the peer's child do not: they end with the session that holds them.
  owned.push_back(service);
  service->owner = &serviceOwner;
  service->jsonCallback = OnJSON;
  wComSession* spawn = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &spawnFunction, nullptr, &b.device->deviceID, &spawn), 0);
  ASSERT_EQ(wComSession_SetEncryptionKey(spawn, key), 0);
  // The relay finds the parent through `owner`, so the spawn's decrypted requests reach the parent
  // and are handled or routed by channel there.
  spawn->owner = parent;
  spawn->messageCallback = _wComSession_SpawnRelay;
  spawn->expiry = clock.MonotonicMS() + wComSession_EncryptedLifetime;
  ASSERT_EQ(LinkedList_AddLast(&parent->encryptedSpawns, spawn), 0);

  Request(ComMessage_Type_Request, "{\"q\":1}");
  EXPECT_EQ(parentOwner.jsonCalls, 1);
  EXPECT_EQ(parentOwner.request, "{\"q\":1}");
  Request(ComMessage_Type_Request, "{\"q\":2}", &svc);
  EXPECT_EQ(serviceOwner.jsonCalls, 1);
  EXPECT_EQ(serviceOwner.request, "{\"q\":2}");
  EXPECT_EQ(replies, (std::vector<std::string>{"{\"code\":0,\"data\":{\"v\":7}}", "{\"code\":-5}"}));
  int requests = 0, responses = 0;
  for (auto& w : wire)
  {
    // Other frames, such as keep-alives, may travel in clear and are left out.
    if (w.type != ComMessage_Type_Request && w.type != ComMessage_Type_Response)
      continue;
    EXPECT_TRUE(w.aes) << w.from << " " << ComMessage_Type_ToString(w.type);
    EXPECT_TRUE(Same(w.function, spawnFunction));
    (w.from == 'a' ? responses : requests)++;
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(responses, 2);
}

/* ------------------------------------------------------------ keep-alive */

TEST_F(wComSessionTest, KeepAliveEverySecondThenEveryTenSeconds)
{
  ComValue core = Str("Core");
  uint64_t start = clock.MonotonicMS();
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  Advance(31000);
  std::vector<uint64_t> times;
  for (auto& w : Sent('a', "CF"))
  {
    EXPECT_EQ(w.type, ComMessage_Type_Service);
    EXPECT_FALSE(w.aes);
    EXPECT_TRUE(Same(w.dst, b.device->deviceID));
    EXPECT_TRUE(Same(w.function, core));
    times.push_back(w.at - start);
  }
  // Advance moves the clock before it pumps, so the first CF leaves at 100 ms. One follows each
  // second up to 10100, then one each 10 s: 20100 and 30100 fall within the 31000 ms.
  std::vector<uint64_t> want = {100, 1100, 2100, 3100, 4100, 5100, 6100, 7100, 8100, 9100, 10100, 20100, 30100};
  EXPECT_EQ(times, want);
  EXPECT_EQ(s->expiry, 0u); // the peer's own keep-alives change nothing on a session without expiry
}

// Changes to the address must bring a CF at the next pass, while setting equal values must not.
// SetRemoteID reports the difference as 0 for changed and 1 for unchanged.
TEST_F(wComSessionTest, KeepAliveComesAtTheNextPassAfterAChange)
{
  ComValue core = Str("Core");
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  Advance(12000); // past the first 10 s: one CF every 10 s now
  struct
  {
    const char* what;
    std::function<void()> change;
    bool wantCF;
  } cases[] = {
    {"same remote", [&] { EXPECT_EQ(wComSession_SetRemoteID(s, &b.device->deviceID), 1); }, false},
    {"same values", [&] { wComSession_Set(s, &core, nullptr); }, false},
    {"new channel",
     [&] {
       ComValue ch = Str("Ch");
       wComSession_Set(s, nullptr, &ch);
     },
     true},
    {"network id",
     [&] {
       ComValue net = Str("net2");
       wComDevice_SetNetworkID(a.device, &net);
     },
     true},
    {"new remote",
     [&] {
       ComValue other = Uuid(0xC3);
       EXPECT_EQ(wComSession_SetRemoteID(s, &other), 0);
     },
     true},
  };
  for (auto& c : cases)
  {
    // The pauses keep regular CFs out of the measured window. After a change at t, a CF leaves at
    // t+100 and the next one-second beat is t+1100, but the following window already closes at
    // t+900.
    Advance(500);
    size_t before = Sent('a', "CF").size();
    c.change();
    Advance(200);
    EXPECT_EQ(Sent('a', "CF").size() - before, c.wantCF ? 1u : 0u) << c.what;
  }
}

TEST_F(wComSessionTest, EncryptedSessionsKeepAliveEveryTwoSecondsAndPeersPushTheirExpiry)
{
  ComValue fn = Uuid(0x77);
  wComSession* s = Controller(fn, &b.device->deviceID, nullptr);
  s->encryptionState = wComSession_EncryptionState_Encrypted;
  // Passes the first ten seconds, so the window below measures the steady rate. 6000 ms at one CF
  // every 2 s gives 3 wherever the beat falls; the plain 10 s rate would give at most 1.
  Advance(10500);
  size_t before = Sent('a', "CF").size();
  Advance(6000);
  EXPECT_EQ(Sent('a', "CF").size() - before, 3u);

  // A "CF" from the peer's matching session moves the expiry on.
  ComValue core = Str("Core");
  wComSession* receiver = Controller(core, nullptr, nullptr);
  // Already past at the next pass, but no session holds the receiver as spawn or child, so nothing
  // ends it. Only the new value matters here.
  receiver->expiry = clock.MonotonicMS() + 50;
  wComSession_Set(peer, nullptr, nullptr);
  // The fake clock is far above zero, so this makes the peer's CF due at its next pass.
  peer->keepAliveDue = 0;
  Advance(100);
  auto cfs = Sent('b', "CF");
  ASSERT_FALSE(cfs.empty());
  EXPECT_EQ(receiver->expiry, cfs.back().at + wComSession_EncryptedLifetime);
}

/* ------------------------------------------------------------ encrypted children and spawns */

TEST_F(wComSessionTest, ExpiredSpawnsAndChildrenEnd)
{
  ComValue core = Str("Core");
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  ASSERT_NE(EventHooks_Hook(&s->hooks, &events, OnEvent), nullptr);
  Owner spawnOwner;
  ComValue f1 = Uuid(0x31), f2 = Uuid(0x32);
  wComSession *spawn = nullptr, *child = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &f1, nullptr, &b.device->deviceID, &spawn), 0);
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &f2, nullptr, &b.device->deviceID, &child), 0);
  spawn->owner = &spawnOwner;
  spawn->messageCallback = OnRaw;
  uint64_t now = clock.MonotonicMS();
  // Staggered so that each Advance below crosses one expiry: 1200 ms passes the spawn's, and 2200
  // ms in total passes the child's.
  spawn->expiry = now + 1000;
  child->expiry = now + 2000;
  ASSERT_EQ(LinkedList_AddLast(&s->encryptedSpawns, spawn), 0);
  s->encryptedChild = child;
  s->encryptionState = wComSession_EncryptionState_Established;
  s->proposedKeySet = 1;
  int listed = a.device->sessions.count;

  Advance(1200);
  ASSERT_EQ(events.seen, (std::vector<int32_t>{wComSession_Event_EncryptUnSpawned}));
  EXPECT_EQ(events.arguments[0], spawn);
  EXPECT_EQ(s->encryptedSpawns.count, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "timeout"));
  EXPECT_EQ(a.device->sessions.count, listed - 1); // the spawn disposed itself at its next pass

  Advance(1000);
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[1], wComSession_Event_Uncrypted);
  EXPECT_EQ(events.arguments[1], s);
  EXPECT_EQ(s->encryptedChild, nullptr);
  EXPECT_EQ(s->encryptionState, wComSession_EncryptionState_NotEncrypted);
  EXPECT_EQ(s->proposedKeySet, 0);
  // With the clock 2200 ms after `now`, the next attempt must lie later than 2000 and no later
  // than 3200 ms: set anew, and at most a second away.
  EXPECT_GT(s->encryptionRetry, clock.MonotonicMS() - 200);
  EXPECT_LE(s->encryptionRetry, clock.MonotonicMS() + 1000);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "EncryptedSession"));
  // The child is released first and leaves the device's list at a later pass, hence another
  // advance before counting.
  Advance(200);
  EXPECT_EQ(a.device->sessions.count, listed - 2);
}

TEST_F(wComSessionTest, MessagesAreMadeOnTheEncryptedChild)
{
  ComValue core = Str("Core"), svc = Str("Svc");
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  ComValue childFunction = Uuid(0x44), childRemote = Uuid(0xB2);
  wComSession* child = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &childFunction, nullptr, &childRemote, &child), 0);
  Forget(child);

  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "read", 0, &m), 0);
  EXPECT_TRUE(Same(m->function, core));
  EXPECT_TRUE(Same(m->dst, b.device->deviceID));
  EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
  EXPECT_TRUE(m->body.growable);
  wComSession_DestroyMessage(s, m);

  s->encryptedChild = child;
  ComValue elsewhere = Uuid(0xD4);
  // With a child in place the function comes from the child, but an explicit destination still
  // overrides the child's remote. A null method leaves the header's method at NONE.
  ASSERT_EQ(wComSession_CreateMessage(s, &elsewhere, ComMessage_Type_Request, nullptr, 10, &m), 0);
  EXPECT_TRUE(Same(m->function, childFunction));
  EXPECT_TRUE(Same(m->dst, elsewhere));
  EXPECT_EQ(m->method.type, ComValue_Type_NONE);
  wComSession_DestroyMessage(s, m);

  std::string longMethod(ComMessage_MethodMax + 1, 'm');
  // Messages take a queue place when they are made, and the two destroyed above still hold theirs.
  // Pump sweeps both, and the refused over-long method leaves nothing behind.
  size_t queued = a.transport.queue.count;
  EXPECT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, longMethod.c_str(), 0, &m), -3);
  Pump();
  EXPECT_EQ((size_t)a.transport.queue.count, queued - 2); // every made-but-unsent message is gone
  // Cleared before the child is destroyed, so `s` never points at a session that is gone.
  s->encryptedChild = nullptr;
  wComDevice_DestroySession(a.device, child);

  wComSession loose;
  ASSERT_EQ(wComSession_Initialize(&loose, nullptr, nullptr, &core, &svc, nullptr), 0);
  EXPECT_EQ(wComSession_CreateMessage(&loose, nullptr, ComMessage_Type_Request, "x", 0, &m), -2);
  ComMessage plain;
  ASSERT_EQ(ComMessage_Initialize(&plain, ComMessage_Type_Request, -1), 0);
  EXPECT_EQ(wComSession_SendMessage(&loose, &plain, 1000, 1, nullptr, nullptr), -2);
  EXPECT_EQ(wComSession_CreateResponseMessage(&loose, 0, &plain, &m), -4);
  // The refused send did not take the message over, so it is still disposed here.
  ComMessage_Dispose(&plain);
  wComSession_Dispose(&loose);
}

TEST_F(wComSessionTest, NextMessageStampsTheSessionsAddress)
{
  ComValue core = Str("Core"), svc = Str("Svc");
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  wComSession_Set(s, nullptr, &svc);
  ComMessage m;
  ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1), 0);
  // Without a callback there is nothing to send, and the message must stay unaddressed.
  EXPECT_EQ(wComSession_NextMessage(s, &m, 0), 0);
  EXPECT_EQ(m.function.type, ComValue_Type_NONE);
  // Adds a byte and returns 1 for "there is a message"; the session then fills in function,
  // channel and destination itself.
  s->nextMessageCallback = [](void*, ComMessage* message, uint64_t) -> int32_t {
    return Buffer_AddUInt8(&message->body, 1) == 0 ? 1 : 0;
  };
  EXPECT_EQ(wComSession_NextMessage(s, &m, 0), 1);
  EXPECT_TRUE(Same(m.function, core));
  EXPECT_TRUE(Same(m.channel, svc));
  EXPECT_TRUE(Same(m.dst, b.device->deviceID));
  ComMessage_Dispose(&m);
}

/* ------------------------------------------------------------ disposal */

TEST_F(wComSessionTest, DisposeReportsFirstThenEndsWhatTheSessionHolds)
{
  ComValue core = Str("Core"), svc = Str("Svc");
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  // `s` and the two encrypted sessions end within this test. The plain spawned one survives its
  // parent and is therefore handed to TearDown.
  Forget(s);
  wComSession *spawned = nullptr, *spawn = nullptr, *child = nullptr;
  ASSERT_EQ(wComSession_Spawn(s, nullptr, nullptr, &svc, nullptr, &spawned), 0);
  owned.push_back(spawned);
  ComValue f1 = Uuid(0x31), f2 = Uuid(0x32);
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &f1, nullptr, &b.device->deviceID, &spawn), 0);
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &f2, nullptr, &b.device->deviceID, &child), 0);
  Owner spawnOwner;
  spawn->owner = &spawnOwner;
  spawn->messageCallback = OnRaw;
  ASSERT_EQ(LinkedList_AddLast(&s->encryptedSpawns, spawn), 0);
  s->encryptedChild = child;
  int listed = a.device->sessions.count; // s, spawned, spawn, child and the others

  bool wholeWhenReported = false;
  // Runs while the session is being ended. Spawn, child and spawned session must still be attached
  // at that moment, and the second destroy request from inside the hook must not raise a second
  // event.
  events.inside = [&](int32_t event) {
    wholeWhenReported = event == wComSession_Event_Disposed && s->encryptedChild == child &&
                        s->encryptedSpawns.count == 1 && s->spawnedSessions.count == 1;
    wComDevice_DestroySession(a.device, s); // asking again from the hook changes nothing
  };
  ASSERT_NE(EventHooks_Hook(&s->hooks, &events, OnEvent), nullptr);
  wComDevice_DestroySession(a.device, s);
  EXPECT_EQ(events.seen, (std::vector<int32_t>{wComSession_Event_Disposed}));
  EXPECT_TRUE(wholeWhenReported);
  // Uses the pointer as a search key only; the session behind it may no longer be read.
  EXPECT_EQ(LinkedList_IndexOf(&a.device->sessions, s), -1);
  // The spawned session stays for its owner, without its parent; spawn and child are ended.
  EXPECT_GE(LinkedList_IndexOf(&a.device->sessions, spawned), 0);
  EXPECT_EQ(spawned->parent, nullptr);
  // Both are merely marked and remain readable until the device's next pass. The checks on them
  // must come before Advance below.
  EXPECT_TRUE(spawn->disposePending && child->disposePending);
  EXPECT_EQ(spawn->messageCallback, nullptr);
  EXPECT_EQ(spawn->owner, nullptr);

  // Nothing that arrives for the ended spawn reaches its old owner.
  ComMessage m;
  ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1), 0);
  m.src = b.device->deviceID;
  m.function = f1;
  EXPECT_EQ(wComSession_MessageReceived(spawn, &m, clock.MonotonicMS()), 0);
  ComMessage_Dispose(&m);
  EXPECT_EQ(spawnOwner.rawCalls, 0);

  Advance(100);
  // Gone are `s`, the spawn and the child; the spawned session is still listed.
  EXPECT_EQ(a.device->sessions.count, listed - 3);
  // The peer was told once that the child is gone.
  auto releases = Sent('a', "EncryptRelease");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_FALSE(releases[0].aes);
}

// Ending a session from its own handler must wait until the handler has returned and its answer
// has been sent. The record is gone once the exchange is over, so a second request finds no one.
TEST_F(wComSessionTest, AHandlerMayDisposeItsOwnSession)
{
  Owner owner;
  owner.code = 3;
  ComValue core = Str("Core");
  wComSession* s = Controller(core, nullptr, &owner);
  Forget(s);
  owner.inside = [&] { wComDevice_DestroySession(a.device, s); };
  int listed = a.device->sessions.count;
  Request(ComMessage_Type_Request, "{}");
  EXPECT_EQ(owner.jsonCalls, 1);
  ASSERT_EQ(replies.size(), 1u); // answered before the record went
  EXPECT_EQ(replies[0], "{\"code\":3}");
  EXPECT_EQ(a.device->sessions.count, listed - 1);
  Request(ComMessage_Type_Request, "{}");
  EXPECT_EQ(owner.jsonCalls, 1);

  // A spawned session whose handler unspawns it from its parent.
  Owner parentOwner, childOwner;
  wComSession* parent = Controller(core, nullptr, &parentOwner);
  ComValue svc = Str("Svc");
  wComSession* child = nullptr;
  ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &svc, nullptr, &child), 0);
  child->owner = &childOwner;
  child->jsonCallback = OnJSON;
  childOwner.inside = [&] { wComSession_Unspawn(parent, child); };
  Request(ComMessage_Type_Request, "{}", &svc);
  EXPECT_EQ(childOwner.jsonCalls, 1);
  EXPECT_EQ(parent->spawnedSessions.count, 0);
  // With the child gone the device finds no session for this channel, and the parent is not called
  // in its place. That differs from a message handed to the parent directly, which it keeps.
  Request(ComMessage_Type_Request, "{}", &svc);
  EXPECT_EQ(childOwner.jsonCalls, 1);
  EXPECT_EQ(parentOwner.jsonCalls, 0);
}

// The channel change raises an event whose hook destroys the session while Set is still working on
// it. The session is only marked, so Set can finish and the fields can be read until the next
// pass.
TEST_F(wComSessionTest, AHookMayDisposeItsSessionOutsideAnyReceive)
{
  ComValue core = Str("Core"), ch = Str("Ch");
  wComSession* s = Controller(core, nullptr, nullptr);
  Forget(s);
  events.inside = [&](int32_t event) {
    if (event == wComSession_Event_Reconfigured)
      wComDevice_DestroySession(a.device, s);
  };
  ASSERT_NE(EventHooks_Hook(&s->hooks, &events, OnEvent), nullptr);
  int listed = a.device->sessions.count;
  wComSession_Set(s, nullptr, &ch);
  // Still whole after the hook returned; the device's next pass frees it.
  EXPECT_TRUE(Same(s->channel, ch));
  EXPECT_EQ(s->disposePending, 1);
  Advance(100);
  EXPECT_EQ(a.device->sessions.count, listed - 1);
  EXPECT_EQ(events.seen, (std::vector<int32_t>{wComSession_Event_Reconfigured, wComSession_Event_Disposed}));
}

// While the device walks its sessions, a hook of one ends the session that comes next in the walk.
TEST_F(wComSessionTest, AHookMayDisposeTheNextSessionOfTheDevicesWalk)
{
  ComValue core = Str("Core"), next = Str("Next"), fn = Uuid(0x32);
  // Creation order matters: the victim follows `s` in the device's list, so it is the very session
  // the walk would visit after the hook returns.
  wComSession* s = Controller(core, &b.device->deviceID, nullptr);
  wComSession* victim = Controller(next, nullptr, nullptr);
  Forget(victim);
  wComSession* child = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &fn, nullptr, &b.device->deviceID, &child), 0);
  s->encryptedChild = child;
  s->encryptionState = wComSession_EncryptionState_Established;
  // Expiry of the child is what raises the event during the walk. It falls due at 500 ms, and the
  // passes up to 700 ms leave time for both ended sessions to go.
  child->expiry = clock.MonotonicMS() + 500;
  events.inside = [&](int32_t event) {
    if (event == wComSession_Event_Uncrypted)
      wComDevice_DestroySession(a.device, victim);
  };
  ASSERT_NE(EventHooks_Hook(&s->hooks, &events, OnEvent), nullptr);
  int listed = a.device->sessions.count;
  Advance(700);
  // The hook sits on `s` alone, so the victim's own end is not recorded here.
  EXPECT_EQ(events.seen, (std::vector<int32_t>{wComSession_Event_Uncrypted}));
  EXPECT_EQ(a.device->sessions.count, listed - 2); // the victim and the expired child
}

TEST_F(wComSessionTest, SessionsOutliveTheirDevice)
{
  ComValue core = Str("Core");
  wComSession* s = Controller(core, nullptr, nullptr);
  ComValue f1 = Uuid(0x31);
  wComSession* spawn = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(a.device, nullptr, &f1, nullptr, nullptr, &spawn), 0);
  ASSERT_EQ(LinkedList_AddLast(&s->encryptedSpawns, spawn), 0);
  wComTransport_Dispose(&a.transport);
  EXPECT_EQ(s->device, nullptr);
  EXPECT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "x", 0, nullptr), -2);
  // Disposing the detached session frees its spawn too (nothing else would).
  wComSession_Dispose(s);
  Forget(s);
  // TearDown disposes this transport again, so it must be handed one that is initialised.
  ASSERT_EQ(wComTransport_Initialize(&a.transport), 0);
}

} // namespace
