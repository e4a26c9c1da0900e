// Two real wCom stacks (transport, device, sessions and the network header) joined by a pump that
// carries every frame as bytes, each with its own RSA-1024 device key: the key exchange in both
// roles, the AES and RSA layers, signature blocks and the remote validation, checked on the wire.
#include "Libs/wCom/wComSession.h"

#include "Libs/ComValue.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "Libs/wCom/wComTransport.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

/* ------------------------------------------------------------ keys */

struct TestKey
{
  uuid id;
  ComPrivateKey priv;
  ComPublicKey pub;
};

TestKey* s_Keys[3]; // the two stacks' device keys and a stranger's
enum
{
  KeyA = 0,
  KeyB = 1,
  KeyStranger = 2,
};

void MakeKey(TestKey* key, uint32_t sizeIndex)
{
  uuid_Generate(&key->id);
  ASSERT_GE(ComPrivateKey_Initialize(&key->priv, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&key->priv, sizeIndex, key->id.text), 0);
  ASSERT_GE(ComPublicKey_Initialize(&key->pub, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&key->priv, &key->pub), 0);
}

// The store the sessions see: what it was asked, and which public keys it pretends not to hold.
struct Store
{
  std::set<std::string> hidden;       // find and peer answer as if the key were unknown
  std::set<std::string> withheldOwn;  // own answers null
  std::map<std::string, int> swapped; // peer answers another key for the id
  std::vector<std::string> found, requested, peered;
};
Store* s_Store = nullptr;

TestKey* KeyOf(const std::string& id)
{
  for (TestKey* key : s_Keys)
    if (key != nullptr && id == key->id.text)
      return key;
  return nullptr;
}

ComPublicKey* StoreFind(const char* id)
{
  s_Store->found.push_back(id);
  TestKey* key = KeyOf(id);
  return key == nullptr || s_Store->hidden.count(id) ? nullptr : &key->pub;
}
int32_t StoreRequest(const char* id)
{
  s_Store->requested.push_back(id);
  return 0;
}
ComPublicKey* StorePeer(const char* id)
{
  s_Store->peered.push_back(id);
  auto swap = s_Store->swapped.find(id);
  if (swap != s_Store->swapped.end())
    return &s_Keys[swap->second]->pub;
  TestKey* key = KeyOf(id);
  return key == nullptr || s_Store->hidden.count(id) ? nullptr : &key->pub;
}
ComPrivateKey* StoreOwn(const char* id)
{
  TestKey* key = KeyOf(id);
  return key == nullptr || s_Store->withheldOwn.count(id) ? nullptr : &key->priv;
}

// The device's "Sign" answer with the test keys instead of key files.
int32_t TestSign(const char* id, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* outLength)
{
  TestKey* key = KeyOf(id);
  if (key == nullptr)
    return -1;
  return ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&key->priv), data, length, output, outLength) == 0 ? 0 : -3;
}

/* ------------------------------------------------------------ values */

Bytes Decrypt(TestKey* key, const uint8_t* cipher, uint32_t length)
{
  Bytes plain(length);
  uint32_t plainLength = length;
  if (ComKey_Decrypt(ComPrivateKey_SoftUnlock(&key->priv), cipher, length, plain.data(), &plainLength) != 0)
    return {};
  plain.resize(plainLength);
  return plain;
}

Bytes Encrypt(TestKey* key, const Bytes& plain)
{
  Bytes cipher(308);
  uint32_t length = (uint32_t)cipher.size();
  EXPECT_EQ(ComKey_Encrypt(ComPublicKey_GetKey(&key->pub), plain.data(), (uint32_t)plain.size(), cipher.data(), &length),
            0);
  cipher.resize(length);
  return cipher;
}

Bytes Sign(TestKey* key, const Bytes& payload)
{
  Bytes signature(512);
  uint32_t length = (uint32_t)signature.size();
  EXPECT_EQ(ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&key->priv), payload.data(), (uint32_t)payload.size(),
                                   signature.data(), &length),
            0);
  signature.resize(length);
  return signature;
}

// [signer id][length][signature] in front of the payload.
Bytes SignedBody(TestKey* signer, const Bytes& payload, const Bytes& signature)
{
  Bytes body(signer->id.data, signer->id.data + 16);
  body.push_back((uint8_t)signature.size());
  body.insert(body.end(), signature.begin(), signature.end());
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

Bytes KeyExchange(const Bytes& key, const Bytes& token)
{
  Bytes record = {1, 1, (uint8_t)key.size()};
  record.insert(record.end(), key.begin(), key.end());
  if (!token.empty())
  {
    record.push_back((uint8_t)token.size());
    record.insert(record.end(), token.begin(), token.end());
  }
  return record;
}

/* ------------------------------------------------------------ the wire */

// One frame as the link carried it, and its header parsed back by a network layer of its own.
struct Frame
{
  int from;
  uint64_t at;
  ComMessage header;
  Bytes body;
};

int32_t CaptureReceived(void* context, ComMessage* message, uint64_t)
{
  Frame* frame = (Frame*)context;
  ComMessage_Set(&frame->header, message);
  frame->body.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
  return 1;
}

struct Stack
{
  wComTransport transport;
  wComNetwork network;
  wComDevice* device = nullptr;

  void Start(const uuid& id, const ComValue& networkID)
  {
    ASSERT_EQ(wComTransport_Initialize(&transport), 0);
    ASSERT_EQ(wComNetwork_Initialize(&network), 0);
    network.m_FuncOut = {&transport, wComTransport_LayerNext, wComTransport_LayerReceived};
    transport.m_FuncIn = {&network, wComNetwork_GetMaxSize};
    ComValue deviceID = UuidValue(id);
    ASSERT_EQ(wComTransport_CreateDevice(&transport, &deviceID, &networkID, &device), 0);
  }
  void Stop()
  {
    // Sessions belong to their owners, not to the device: the tests are the owners here.
    // Their owners and hook records were the test's locals, gone by now: silence them first.
    for (LinkedListNode* node = device != nullptr ? device->sessions.first : nullptr; node != nullptr;
         node = node->next)
    {
      wComSession* session = (wComSession*)node->value;
      EventHooks_Dispose(&session->hooks);
      EventHooks_Initialize(&session->hooks, session);
      session->owner = nullptr;
      session->jsonCallback = nullptr;
      session->messageCallback = nullptr;
    }
    while (device != nullptr && device->sessions.count > 0)
      wComDevice_DestroySession(device, (wComSession*)LinkedList_GetFirst(&device->sessions));
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&network);
  }
};

/* ------------------------------------------------------------ what the owners see */

struct Received
{
  std::string method;
  ComMessage_Type type;
  bool aesDecrypted;
  bool rsaSigned;
  bool hasSigner;
  uint8_t signer[16];
  ComValue function;
  Bytes body;
  std::string json;
};

struct Owner
{
  std::vector<Received> got;
  json_t* replyData = nullptr; // handed to the session on the next JSON request
};

Received Record(ComMessage* message)
{
  Received r{};
  r.method = message->method.type == ComValue_Type_STRING ? message->method.value.text : "";
  r.type = message->type;
  r.aesDecrypted = message->cryptography.AES_Decrypted;
  r.rsaSigned = message->cryptography.RSA_Signed;
  r.hasSigner = wComSession_GetSigner(message, r.signer) == 1;
  r.function = message->function;
  r.body.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
  return r;
}

int32_t OwnerJSON(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  Owner* owner = (Owner*)context;
  Received r = Record(message);
  char* text = json_dumps(request, JSON_COMPACT);
  r.json = text != nullptr ? text : "";
  free(text);
  owner->got.push_back(r);
  *reply = json_pack("{s:O}", "echo", request);
  return 0;
}

int32_t OwnerRaw(void* context, ComMessage* message, uint64_t)
{
  ((Owner*)context)->got.push_back(Record(message));
  return 1;
}

struct Hooked
{
  std::vector<std::pair<int32_t, void*>> events;
};

int32_t HookEvent(EventHooks*, int32_t event, EventHook* hook, void* argument)
{
  ((Hooked*)hook->user)->events.push_back({event, argument});
  return 0;
}

struct Reply
{
  int responses = 0;
  bool aesEncrypted = false;
  bool aesDecrypted = false;
  std::string json;
};

int32_t ReplyCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  Reply* r = (Reply*)context;
  r->responses++;
  r->aesEncrypted = reply->cryptography.AES_Encrypted;
  r->aesDecrypted = reply->cryptography.AES_Decrypted;
  if (reply->content == ComMessage_Content_JSON)
  {
    uint32_t cursor = reply->body.length - reply->body.unread;
    json_t* json = ComMessage_ReadJSON(reply);
    Buffer_SetReadAddress(&reply->body, cursor);
    char* text = json != nullptr ? json_dumps(json, JSON_COMPACT) : nullptr;
    r->json = text != nullptr ? text : "";
    free(text);
    json_decref(json);
  }
  return 1;
}

/* ------------------------------------------------------------ fixture */

class wComSessionSecurityTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Key generation is the slow part (much slower under sanitizers): once for every test.
    for (TestKey*& key : s_Keys)
    {
      key = new TestKey();
      MakeKey(key, ComKey_Size_1024);
    }
  }
  static void TearDownTestSuite()
  {
    for (TestKey*& key : s_Keys)
    {
      ComPrivateKey_Dispose(&key->priv);
      ComPublicKey_Dispose(&key->pub);
      delete key;
      key = nullptr;
    }
  }

  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    s_Store = &store;
    store.hidden.insert(s_Keys[KeyStranger]->id.text); // a key nobody has told the stores about
    g_wComSession_KeyStore = {StoreFind, StoreRequest, StorePeer, StoreOwn};
    savedSign = g_wComDevice_Sign;
    g_wComDevice_Sign = TestSign;
    uuid_Generate(&networkUuid);
    networkID = UuidValue(networkUuid);
    a.Start(s_Keys[KeyA]->id, networkID);
    b.Start(s_Keys[KeyB]->id, networkID);
    idA = UuidValue(s_Keys[KeyA]->id);
    idB = UuidValue(s_Keys[KeyB]->id);
  }

  void TearDown() override
  {
    a.Stop();
    b.Stop();
    for (Frame& frame : frames)
      ComMessage_Dispose(&frame.header);
    g_wComSession_KeyStore = {nullptr, nullptr, nullptr, nullptr};
    g_wComDevice_Sign = savedSign;
    s_Store = nullptr;
    FilesLogCapture_Uninstall();
  }

  // A session on a stack with an owner taking JSON and raw messages and a hook recording events.
  wComSession* Session(Stack& stack, const char* function, const ComValue* remote, Owner* owner, Hooked* hooked)
  {
    ComValue fn = Str(function);
    wComSession* session = nullptr;
    EXPECT_EQ(wComDevice_CreateSession(stack.device, nullptr, &fn, nullptr, remote, &session), 0);
    if (session == nullptr)
      return nullptr;
    session->owner = owner;
    session->jsonCallback = OwnerJSON;
    session->messageCallback = OwnerRaw;
    if (hooked != nullptr)
      EventHooks_Hook(&session->hooks, hooked, HookEvent);
    return session;
  }

  void Pump(Stack& from, Stack& to, int index)
  {
    for (int n = 0; n < 64; n++)
    {
      ComMessage frame;
      ComMessage_Initialize(&frame, ComMessage_Type_UnAck, 600);
      if (wComNetwork_NextMessage(&from.network, &frame, clock.MonotonicMS()) != 1)
      {
        ComMessage_Dispose(&frame);
        return;
      }
      Bytes wire(frame.body.data, frame.body.data + frame.body.length);
      ComMessage_Dispose(&frame);
      if (dropFrom == index)
        continue;
      Frame captured{index, clock.MonotonicMS(), {}, {}};
      ComMessage_Initialize(&captured.header, ComMessage_Type_NONE, 0);
      wComNetwork probe;
      wComNetwork_Initialize(&probe);
      probe.m_FuncOut = {&captured, nullptr, CaptureReceived};
      Deliver(probe, wire);
      wComNetwork_Dispose(&probe);
      frames.push_back(captured);
      lastWire[index] = wire;
      Deliver(to.network, wire);
    }
  }

  void Deliver(wComNetwork& network, const Bytes& wire)
  {
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_UnAck, (int32_t)wire.size());
    Buffer_AddBuffer(&message.body, wire.data(), (uint32_t)wire.size());
    message.state = ComMessage_State_RECEIVED;
    wComNetwork_MessageReceived(&network, &message, clock.MonotonicMS());
    ComMessage_Dispose(&message);
  }

  void Run(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 10)
    {
      clock.AdvanceMS(10);
      wComTransport_Work(&a.transport, clock.MonotonicMS());
      wComTransport_Work(&b.transport, clock.MonotonicMS());
      Pump(a, b, 0);
      Pump(b, a, 1);
    }
  }

  std::vector<const Frame*> FramesOf(int from, const char* method, ComMessage_Type type)
  {
    std::vector<const Frame*> out;
    for (const Frame& frame : frames)
      if (frame.from == from && frame.header.type == type &&
          (method == nullptr ||
           (frame.header.method.type == ComValue_Type_STRING && strcmp(frame.header.method.value.text, method) == 0)))
        out.push_back(&frame);
    return out;
  }
  std::vector<const Frame*> Replies(int from, ComMessage_Type type)
  {
    return FramesOf(from, nullptr, type);
  }

  // Sends a message built by hand from stack A's device to stack B's session "Core".
  void SendRaw(ComMessage_Type type, const char* function, const char* method, const Bytes& body, bool rsaEncrypted,
               bool rsaSigned, ComMessage_Content content = ComMessage_Content_RAW)
  {
    ComMessage* message = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(a.device, type, -1, &message), 0);
    message->proto = ComMessage_ProtoType_WCOM;
    message->dst = idB;
    message->function = Str(function);
    if (method != nullptr)
      ComMessage_SetMethodString(message, method);
    message->content = content;
    Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size());
    message->cryptography.RSA_Encrypted = rsaEncrypted;
    message->cryptography.RSA_Signed = rsaSigned;
    ASSERT_EQ(wComDevice_SendMessage(a.device, message, 1000, 1), 0);
  }

  // Runs A's "Encrypt" towards B until A has its encrypted child.
  void Establish(wComSession* client)
  {
    ASSERT_EQ(wComSession_Encrypt(client), 0);
    for (int i = 0; i < 100 && client->encryptionState != wComSession_EncryptionState_Established; i++)
      Run(10);
    ASSERT_EQ(client->encryptionState, wComSession_EncryptionState_Established);
    ASSERT_NE(client->encryptedChild, nullptr);
  }

  FakeClock clock{1700000000000ull, 5000};
  Store store;
  wComDevice_SignFn savedSign = nullptr;
  uuid networkUuid;
  ComValue networkID, idA, idB;
  Stack a, b;
  std::vector<Frame> frames;
  Bytes lastWire[2];
  int dropFrom = -1;
};

/* ------------------------------------------------------------ the key exchange */

TEST_F(wComSessionSecurityTest, EncryptInBothRolesCarriesJSONBothWaysUnderTheKey)
{
  // Each stack is client of one session and server of the other.
  Owner serverOwners[2], clientOwners[2];
  Hooked serverHooks[2], clientHooks[2];
  Stack* stacks[2] = {&a, &b};
  const ComValue* ids[2] = {&idA, &idB};
  wComSession* clients[2];
  wComSession* servers[2];
  const char* functions[2] = {"CoreAB", "CoreBA"};
  for (int c = 0; c < 2; c++)
  {
    int s = 1 - c;
    servers[c] = Session(*stacks[s], functions[c], nullptr, &serverOwners[c], &serverHooks[c]);
    clients[c] = Session(*stacks[c], functions[c], ids[s], &clientOwners[c], &clientHooks[c]);
  }
  for (int c = 0; c < 2; c++)
    Establish(clients[c]);

  for (int c = 0; c < 2; c++)
  {
    SCOPED_TRACE(c == 0 ? "A client of B" : "B client of A");
    int s = 1 - c;
    TestKey* clientKey = s_Keys[c == 0 ? KeyA : KeyB];
    TestKey* serverKey = s_Keys[c == 0 ? KeyB : KeyA];

    // The request: ServiceRequest "Encrypt", signed and RSA-encrypted; the block names the client's
    // key and signs the 128-byte ciphertext, which holds the 52-byte key-exchange record.
    auto requests = FramesOf(c, "Encrypt", ComMessage_Type_ServiceRequest);
    ASSERT_EQ(requests.size(), 1u);
    const Frame* request = requests[0];
    EXPECT_TRUE(request->header.cryptography.RSA_Signed);
    EXPECT_TRUE(request->header.cryptography.RSA_Encrypted);
    EXPECT_FALSE(request->header.cryptography.AES_Encrypted);
    ASSERT_EQ(request->body.size(), 16u + 1 + 128 + 128);
    EXPECT_EQ(0, std::memcmp(request->body.data(), clientKey->id.data, 16));
    EXPECT_EQ(request->body[16], 128);
    Bytes cipher(request->body.begin() + 145, request->body.end());
    EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(&clientKey->pub), cipher.data(), 128, request->body.data() + 17,
                                     128),
              0);
    Bytes record = Decrypt(serverKey, cipher.data(), (uint32_t)cipher.size());
    ASSERT_EQ(record.size(), 52u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[2], 32);
    EXPECT_EQ(0, std::memcmp(record.data() + 3, clients[c]->proposedKey.key, 32));
    EXPECT_EQ(record[35], 16);
    EXPECT_EQ(0, std::memcmp(record.data() + 36, clients[c]->releaseToken, 16));

    // The reply: ServiceResponse [i8 0][UUID value of the spawn's function], in clear.
    ASSERT_EQ(servers[c]->encryptedSpawns.count, 1);
    wComSession* spawn = (wComSession*)LinkedList_GetFirst(&servers[c]->encryptedSpawns);
    bool sawReply = false;
    for (const Frame* reply : Replies(s, ComMessage_Type_ServiceResponse))
      if (reply->body.size() == 18 && reply->body[0] == 0)
      {
        sawReply = true;
        EXPECT_FALSE(reply->header.cryptography.AES_Encrypted);
        EXPECT_EQ(reply->body[1], ComValue_Type_UUID);
        EXPECT_EQ(0, std::memcmp(reply->body.data() + 2, spawn->function.value.bytes, 16));
      }
    EXPECT_TRUE(sawReply);
    EXPECT_TRUE(Same(clients[c]->encryptedChild->function, spawn->function));
    EXPECT_EQ(0, std::memcmp(spawn->sessionKey.key, clients[c]->proposedKey.key, 32));
    EXPECT_EQ(spawn->tokenState, 2);
    EXPECT_EQ(spawn->m_RemoteValidated, 1);
    ASSERT_FALSE(serverHooks[c].events.empty());
    EXPECT_EQ(serverHooks[c].events[0].first, wComSession_Event_NewEncryptSpawn);
    EXPECT_EQ(serverHooks[c].events[0].second, spawn);
    bool raised = false;
    for (auto& event : clientHooks[c].events)
      raised |= event.first == wComSession_Event_Encrypted && event.second == clients[c]->encryptedChild;
    EXPECT_TRUE(raised);
    EXPECT_EQ(wComSession_IsEncrypted(clients[c]), 1);

    // A JSON request both ways: it leaves through the child under AES, reaches the server's owner
    // decrypted and signed by the key that signed the exchange, and the answer comes back under
    // the same key.
    size_t before = frames.size();
    json_t* body = json_pack("{s:s}", "read", c == 0 ? "from A" : "from B");
    ComMessage* message = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(clients[c], nullptr, ComMessage_Type_Request, "Read", body, &message), 0);
    json_decref(body);
    Reply reply;
    ASSERT_EQ(wComSession_SendMessage(clients[c], message, 2000, 1, ReplyCallback, &reply), 0);
    Run(300);
    ASSERT_EQ(serverOwners[c].got.size(), 1u);
    const Received& got = serverOwners[c].got[0];
    EXPECT_TRUE(got.aesDecrypted);
    EXPECT_EQ(got.json, c == 0 ? "{\"read\":\"from A\"}" : "{\"read\":\"from B\"}");
    ASSERT_TRUE(got.hasSigner);
    EXPECT_EQ(0, std::memcmp(got.signer, clientKey->id.data, 16));
    EXPECT_EQ(reply.responses, 1);
    EXPECT_TRUE(reply.aesDecrypted);
    EXPECT_EQ(reply.json, c == 0 ? "{\"code\":0,\"data\":{\"echo\":{\"read\":\"from A\"}}}"
                                 : "{\"code\":0,\"data\":{\"echo\":{\"read\":\"from B\"}}}");
    int sealed = 0;
    for (size_t i = before; i < frames.size(); i++)
    {
      const Frame& frame = frames[i];
      if (frame.header.type != ComMessage_Type_Request && frame.header.type != ComMessage_Type_Response)
        continue;
      sealed++;
      EXPECT_TRUE(frame.header.cryptography.AES_Encrypted) << ComMessage_Type_ToString(frame.header.type);
      EXPECT_TRUE(Same(frame.header.function, spawn->function));
      // IV and whole blocks; the JSON text never shows.
      EXPECT_EQ(frame.body.size() % 16, 0u);
      std::string text(frame.body.begin(), frame.body.end());
      EXPECT_EQ(text.find("from"), std::string::npos);
    }
    EXPECT_EQ(sealed, 2);
  }
}

TEST_F(wComSessionSecurityTest, UnsignedExchangeGivesDecryptedRequestsWithoutSigner)
{
  // Without its own key the client sends the exchange unsigned: the spawn still works, but
  // nobody is named as the sender.
  store.withheldOwn.insert(s_Keys[KeyA]->id.text);
  Owner serverOwner, clientOwner;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);
  auto requests = FramesOf(0, "Encrypt", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]->header.cryptography.RSA_Signed);
  EXPECT_EQ(requests[0]->body.size(), 128u);
  wComSession* spawn = (wComSession*)LinkedList_GetFirst(&server->encryptedSpawns);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->m_RemoteValidated, 0);

  ComMessage* message = nullptr;
  json_t* body = json_pack("{s:i}", "n", 1);
  ASSERT_EQ(wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Read", body, &message), 0);
  json_decref(body);
  Reply reply;
  ASSERT_EQ(wComSession_SendMessage(client, message, 2000, 1, ReplyCallback, &reply), 0);
  Run(300);
  ASSERT_EQ(serverOwner.got.size(), 1u);
  EXPECT_TRUE(serverOwner.got[0].aesDecrypted);
  EXPECT_FALSE(serverOwner.got[0].hasSigner);
  EXPECT_EQ(reply.responses, 1);

  // A plain request sent to the spawn's function is no request "through" the spawn: no signer,
  // not decrypted, and still answered only under the spawn's key.
  serverOwner.got.clear();
  spawn->m_RemoteValidated = 1; // even a validated exchange must not lend its signer to clear text
  std::memcpy(spawn->remoteSigner, s_Keys[KeyA]->id.data, 16);
  ComMessage* plain = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(a.device, ComMessage_Type_Request, -1, &plain), 0);
  plain->proto = ComMessage_ProtoType_WCOM;
  plain->dst = idB;
  plain->function = spawn->function;
  json_t* text = json_pack("{s:i}", "n", 2);
  ComMessage_SetJSON(plain, text);
  json_decref(text);
  size_t before = frames.size();
  ASSERT_EQ(wComDevice_SendMessage(a.device, plain, 2000, 1), 0);
  Run(300);
  ASSERT_EQ(serverOwner.got.size(), 1u);
  EXPECT_FALSE(serverOwner.got[0].aesDecrypted);
  EXPECT_FALSE(serverOwner.got[0].hasSigner);
  for (size_t i = before; i < frames.size(); i++)
  {
    if (frames[i].header.type == ComMessage_Type_Response)
    {
      EXPECT_TRUE(frames[i].header.cryptography.AES_Encrypted);
    }
  }
}

TEST_F(wComSessionSecurityTest, SameTokenAndKeyReuseTheSpawnAnotherKeyGetsANewOne)
{
  Owner serverOwner, clientOwner;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);
  ASSERT_EQ(server->encryptedSpawns.count, 1);
  wComSession* spawn = (wComSession*)LinkedList_GetFirst(&server->encryptedSpawns);

  // The very same request again (as a retry that crossed the first reply would be).
  Bytes token(client->releaseToken, client->releaseToken + 16);
  Bytes key(client->proposedKey.key, client->proposedKey.key + 32);
  auto answerAfter = [&](size_t before) -> const Frame* {
    for (size_t i = before; i < frames.size(); i++)
      if (frames[i].from == 1 && frames[i].header.type == ComMessage_Type_ServiceResponse)
        return &frames[i];
    return nullptr;
  };
  size_t before = frames.size();
  SendRaw(ComMessage_Type_ServiceRequest, "Core", "Encrypt", Encrypt(s_Keys[KeyB], KeyExchange(key, token)), true,
          false);
  Run(100);
  const Frame* answer = answerAfter(before);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->body.size(), 18u);
  EXPECT_EQ(answer->body[0], 0);
  EXPECT_EQ(0, std::memcmp(answer->body.data() + 2, spawn->function.value.bytes, 16));
  EXPECT_EQ(server->encryptedSpawns.count, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Reusing encrypted spawn"));

  // Same token, another key: a new spawn with a new function.
  Bytes other(32, 0x5a);
  before = frames.size();
  SendRaw(ComMessage_Type_ServiceRequest, "Core", "Encrypt", Encrypt(s_Keys[KeyB], KeyExchange(other, token)), true,
          false);
  Run(100);
  answer = answerAfter(before);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->body[0], 0);
  EXPECT_EQ(server->encryptedSpawns.count, 2);
  wComSession* second = (wComSession*)LinkedList_GetLast(&server->encryptedSpawns);
  EXPECT_NE(0, std::memcmp(answer->body.data() + 2, spawn->function.value.bytes, 16));
  EXPECT_EQ(0, std::memcmp(answer->body.data() + 2, second->function.value.bytes, 16));
  EXPECT_EQ(0, std::memcmp(second->sessionKey.key, other.data(), 32));
}

TEST_F(wComSessionSecurityTest, ServerAnswersMalformedOrUnverifiableExchanges)
{
  Owner serverOwner;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, nullptr);
  Bytes key(32, 0x11), token(16, 0x22);
  Bytes valid = KeyExchange(key, token);
  Bytes noToken = KeyExchange(key, {});
  Bytes badLead = valid;
  badLead[1] = 2;
  Bytes shortKeyLength = valid;
  shortKeyLength[2] = 31;
  Bytes shortKey(valid.begin(), valid.begin() + 3 + 10);
  Bytes strangerCipher = Encrypt(s_Keys[KeyB], valid);
  Bytes strangerSigned = SignedBody(s_Keys[KeyStranger], strangerCipher, Sign(s_Keys[KeyStranger], strangerCipher));

  struct Case
  {
    const char* name;
    Bytes body;
    bool rsa;
    bool sign;
    int want; // the reply's code, or 99 for no reply
    int spawns;
  } cases[] = {
    {"lead bytes not 1 1", Encrypt(s_Keys[KeyB], badLead), true, false, 99, 0},
    {"key length 31", Encrypt(s_Keys[KeyB], shortKeyLength), true, false, -1, 0},
    {"key cut short", Encrypt(s_Keys[KeyB], shortKey), true, false, -2, 0},
    {"no RSA layer", valid, false, false, 99, 0},
    {"signed by an unknown key", strangerSigned, true, true, 1, 0},
    {"no token", Encrypt(s_Keys[KeyB], noToken), true, false, 0, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    size_t before = frames.size();
    int spawnsBefore = server->encryptedSpawns.count;
    SendRaw(ComMessage_Type_ServiceRequest, "Core", "Encrypt", c.body, c.rsa, c.sign);
    Run(100);
    const Frame* answer = nullptr;
    for (size_t i = before; i < frames.size(); i++)
      if (frames[i].from == 1 && frames[i].header.type == ComMessage_Type_ServiceResponse)
        answer = &frames[i];
    if (c.want == 99)
      EXPECT_EQ(answer, nullptr);
    else
    {
      ASSERT_NE(answer, nullptr);
      ASSERT_GE(answer->body.size(), 1u);
      EXPECT_EQ((int8_t)answer->body[0], c.want);
      EXPECT_EQ(answer->body.size(), c.want == 0 ? 18u : 1u);
    }
    EXPECT_EQ(server->encryptedSpawns.count - spawnsBefore, c.spawns);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Warning! Received non RSA encrypted message!"));
  wComSession* spawn = (wComSession*)LinkedList_GetLast(&server->encryptedSpawns);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->tokenState, 0);

  // The unknown signer was only looked up and handed to the store's fetch queue: no key object
  // was asked for it.
  std::string stranger = s_Keys[KeyStranger]->id.text;
  EXPECT_NE(std::find(store.found.begin(), store.found.end(), stranger), store.found.end());
  EXPECT_NE(std::find(store.requested.begin(), store.requested.end(), stranger), store.requested.end());
  EXPECT_EQ(std::find(store.peered.begin(), store.peered.end(), stranger), store.peered.end());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "No valid public key for id " + stranger));
}

TEST_F(wComSessionSecurityTest, ClientWhosePeerLacksItsKeyRetriesWithTheSameKey)
{
  store.hidden.insert(s_Keys[KeyA]->id.text); // B cannot verify A's signature
  Owner serverOwner, clientOwner;
  Hooked hooks;
  Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, &hooks);
  ASSERT_EQ(wComSession_Encrypt(client), 0);
  EXPECT_EQ(wComSession_Encrypt(client), 1);
  Run(1000);
  auto attempts = FramesOf(0, "Encrypt", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(attempts.size(), 1u);
  std::vector<int32_t> seen;
  for (auto& event : hooks.events)
    seen.push_back(event.first);
  std::vector<int32_t> want = {wComSession_Event_RemoteMissingPublicKey, wComSession_Event_EncryptFailed};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(client->encryptionState, wComSession_EncryptionState_NotEncrypted);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to establish encrypted session to"));

  Run(7500);
  attempts = FramesOf(0, "Encrypt", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(attempts.size(), 2u);
  uint64_t gap = attempts[1]->at - attempts[0]->at;
  EXPECT_GE(gap, 8000u);
  EXPECT_LE(gap, 8200u);
  Bytes first = Decrypt(s_Keys[KeyB], attempts[0]->body.data() + 145, 128);
  Bytes second = Decrypt(s_Keys[KeyB], attempts[1]->body.data() + 145, 128);
  ASSERT_EQ(first.size(), 52u);
  EXPECT_EQ(first, second);

  // Once B learns A's key the retry succeeds.
  store.hidden.clear();
  Run(8200);
  EXPECT_EQ(client->encryptionState, wComSession_EncryptionState_Established);
}

TEST_F(wComSessionSecurityTest, DisposingTheClientReleasesTheSpawn)
{
  Owner serverOwner, clientOwner;
  Hooked serverHooks;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, &serverHooks);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);
  ComValue function = client->encryptedChild->function;
  Bytes token(client->releaseToken, client->releaseToken + 16);
  wComSession* spawn = (wComSession*)LinkedList_GetFirst(&server->encryptedSpawns);

  // Both sides' keep-alives hold the pair open well past the 10 s lifetime.
  Run(15000);
  ASSERT_EQ(server->encryptedSpawns.count, 1);
  ASSERT_NE(client->encryptedChild, nullptr);
  EXPECT_TRUE(Same(client->encryptedChild->function, function));

  wComDevice_DestroySession(a.device, client);
  Run(300);
  auto releases = FramesOf(0, "EncryptRelease", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(releases.size(), 1u);
  const Frame* release = releases[0];
  EXPECT_FALSE(release->header.cryptography.AES_Encrypted);
  EXPECT_TRUE(Same(release->header.function, Str("Core")));
  Bytes want = {1, ComValue_Type_UUID};
  want.insert(want.end(), function.value.bytes, function.value.bytes + 16);
  want.push_back(16);
  want.insert(want.end(), token.begin(), token.end());
  EXPECT_EQ(release->body, want);

  EXPECT_EQ(server->encryptedSpawns.count, 0);
  ASSERT_FALSE(serverHooks.events.empty());
  EXPECT_EQ(serverHooks.events.back().first, wComSession_Event_EncryptUnSpawned);
  EXPECT_EQ(serverHooks.events.back().second, spawn);
  for (LinkedListNode* node = b.device->sessions.first; node != nullptr; node = node->next)
    EXPECT_FALSE(Same(((wComSession*)node->value)->function, function));
}

TEST_F(wComSessionSecurityTest, PeerSilenceEndsTheChildAndTheNextAttemptOffersAFreshKey)
{
  Owner serverOwner, clientOwner;
  Hooked clientHooks;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, &clientHooks);
  Establish(client);
  Bytes firstKey(client->proposedKey.key, client->proposedKey.key + 32);
  dropFrom = 1; // nothing of B reaches A any more
  Run(10500);
  EXPECT_EQ(client->encryptedChild, nullptr);
  bool uncrypted = false;
  for (auto& event : clientHooks.events)
    uncrypted |= event.first == wComSession_Event_Uncrypted;
  EXPECT_TRUE(uncrypted);
  // The release reached B, which ended its spawn at once.
  EXPECT_EQ(FramesOf(0, "EncryptRelease", ComMessage_Type_ServiceRequest).size(), 1u);
  EXPECT_EQ(server->encryptedSpawns.count, 0);

  dropFrom = -1;
  Run(1500);
  auto attempts = FramesOf(0, "Encrypt", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(attempts.size(), 2u);
  Bytes record = Decrypt(s_Keys[KeyB], attempts[1]->body.data() + 145, 128);
  ASSERT_EQ(record.size(), 52u);
  EXPECT_NE(Bytes(record.begin() + 3, record.begin() + 35), firstKey);
  EXPECT_EQ(client->encryptionState, wComSession_EncryptionState_Established);
}

TEST_F(wComSessionSecurityTest, ReleaseByTokenWhenTheFunctionIsUnknown)
{
  Owner serverOwner, clientOwner;
  wComSession* server = Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);
  Bytes token(client->releaseToken, client->releaseToken + 16);

  // Wrong version byte: ignored.
  Bytes body = {2, ComValue_Type_UI8, 7, 16};
  body.insert(body.end(), token.begin(), token.end());
  SendRaw(ComMessage_Type_ServiceRequest, "Core", "EncryptRelease", body, false, false);
  Run(100);
  EXPECT_EQ(server->encryptedSpawns.count, 1);
  // Another token: ignored.
  body[0] = 1;
  body[4] ^= 0xff;
  SendRaw(ComMessage_Type_ServiceRequest, "Core", "EncryptRelease", body, false, false);
  Run(100);
  EXPECT_EQ(server->encryptedSpawns.count, 1);
  body[4] ^= 0xff;
  SendRaw(ComMessage_Type_ServiceRequest, "Core", "EncryptRelease", body, false, false);
  Run(100);
  EXPECT_EQ(server->encryptedSpawns.count, 0);
}

TEST_F(wComSessionSecurityTest, DisposingWithRequestsUnderWayLeavesNoCallbackBehind)
{
  // The session's own callbacks (key exchange, reply decryption, validation) hold the session as
  // context: once it is gone, the requests leaving the transport must not reach it.
  Owner serverOwner, clientOwner;
  Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);
  dropFrom = 1;
  ComMessage* message = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "Raw", -1, &message), 0);
  Reply reply;
  ASSERT_EQ(wComSession_SendMessage(client, message, 1000, 1, ReplyCallback, &reply), 0);
  EXPECT_EQ(wComSession_ValidateRemote(client, 0, 1000), wComSession_RemoteValidationState_Validating);
  wComSession* requesting = Session(a, "Other", &idB, &clientOwner, nullptr);
  ASSERT_EQ(wComSession_Encrypt(requesting), 0);
  for (int i = 0; i < 50 && requesting->encryptionState != wComSession_EncryptionState_Requesting; i++)
    Run(10);
  ASSERT_EQ(requesting->encryptionState, wComSession_EncryptionState_Requesting);
  wComSession_RemoveCallbacks(client, &reply);
  wComDevice_DestroySession(a.device, client);
  wComDevice_DestroySession(a.device, requesting);
  Run(9000);
  EXPECT_EQ(reply.responses, 0);
}

/* ------------------------------------------------------------ the AES layer */

TEST_F(wComSessionSecurityTest, AESBodiesCarryAFreshIVAndAnEmptyBodyArrivesAsFiller)
{
  Owner serverOwner, clientOwner;
  Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);
  Establish(client);

  auto sendRaw = [&](const Bytes& payload) {
    ComMessage* message = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "Raw", -1, &message), 0);
    Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size());
    ASSERT_EQ(wComSession_SendMessage(client, message, 1000, 1, nullptr, nullptr), 0);
    Run(100);
  };
  sendRaw({});
  Bytes payload(16, 0x42); // a whole block: padding adds one more
  sendRaw(payload);
  sendRaw(payload);
  auto sent = FramesOf(0, "Raw", ComMessage_Type_Request);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]->body.size(), 32u);
  EXPECT_EQ(sent[1]->body.size(), 48u);
  EXPECT_NE(sent[1]->body, sent[2]->body);
  EXPECT_NE(Bytes(sent[1]->body.begin(), sent[1]->body.begin() + 16),
            Bytes(sent[2]->body.begin(), sent[2]->body.begin() + 16));
  for (const Frame* frame : sent)
    EXPECT_TRUE(frame->header.cryptography.AES_Encrypted);

  // The IV followed by AES-256-CBC under the exchanged key, decryptable by anyone holding it.
  TQX_AESKey key;
  TQX_AESKey_Clear(&key);
  std::memcpy(key.key, client->proposedKey.key, 32);
  key.keyLength = 32;
  std::memcpy(key.IV, sent[1]->body.data(), 16);
  Bytes plain(48);
  uint32_t plainLength = (uint32_t)plain.size();
  ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, sent[1]->body.data() + 16, 32, plain.data(), &plainLength), 0);
  plain.resize(plainLength);
  EXPECT_EQ(plain, payload);

  ASSERT_EQ(serverOwner.got.size(), 3u);
  EXPECT_EQ(serverOwner.got[0].body.size(), 15u);
  EXPECT_EQ(serverOwner.got[1].body, payload);
  EXPECT_EQ(serverOwner.got[2].body, payload);
  EXPECT_TRUE(serverOwner.got[1].aesDecrypted);
}

TEST_F(wComSessionSecurityTest, DecryptMessageResults)
{
  Owner owner;
  wComSession* plainSession = Session(a, "Plain", nullptr, &owner, nullptr);
  wComSession* keyed = Session(a, "Keyed", nullptr, &owner, nullptr);
  uint8_t key[32];
  std::memset(key, 7, sizeof key);
  ASSERT_EQ(wComSession_SetEncryptionKey(keyed, key), 0);
  EXPECT_EQ(wComSession_SetEncryptionKey(keyed, key), -1);
  EXPECT_EQ(wComSession_IsEncrypted(keyed), 1);
  EXPECT_EQ(wComSession_IsEncrypted(plainSession), 0);

  struct Case
  {
    const char* name;
    wComSession* session;
    Bytes body;
    bool aes, rsa;
    int want;
  } cases[] = {
    {"nothing to decrypt", keyed, {1, 2, 3}, false, false, 1},
    {"AES at a session without key", plainSession, Bytes(32, 1), true, false, -4},
    {"AES without IV", keyed, Bytes(15, 1), true, false, -5},
    {"AES garbage", keyed, Bytes(32, 1), true, false, -6},
    {"RSA of the wrong length", keyed, Bytes(100, 1), false, true, -3},
    {"RSA under another key", keyed, Encrypt(s_Keys[KeyB], {1, 2, 3}), false, true, -3},
    {"RSA under the own key", keyed, Encrypt(s_Keys[KeyA], {1, 2, 3}), false, true, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_Request, -1);
    Buffer_AddBuffer(&message.body, c.body.data(), (uint32_t)c.body.size());
    message.cryptography.AES_Encrypted = c.aes;
    message.cryptography.RSA_Encrypted = c.rsa;
    ComMessage* out = nullptr;
    EXPECT_EQ(wComSession_DecryptMessage(c.session, &message, &out), c.want);
    if (c.want == 0)
    {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(Bytes(out->body.readPtr, out->body.readPtr + out->body.unread), (Bytes{1, 2, 3}));
      EXPECT_TRUE(out->cryptography.RSA_Decrypted);
      EXPECT_FALSE(out->cryptography.RSA_Encrypted);
      ComMessage_DisposePtr(&out);
    }
    else
      EXPECT_EQ(out, nullptr);
    ComMessage_Dispose(&message);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TQX_AESEncryption_QuickDecrypt(16): "));

  // Without an own key the RSA layer cannot come off.
  store.withheldOwn.insert(s_Keys[KeyA]->id.text);
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, -1);
  Bytes cipher = Encrypt(s_Keys[KeyA], {1});
  Buffer_AddBuffer(&message.body, cipher.data(), (uint32_t)cipher.size());
  message.cryptography.RSA_Encrypted = 1;
  ComMessage* out = nullptr;
  EXPECT_EQ(wComSession_DecryptMessage(keyed, &message, &out), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to SoftUnlock private key!"));
  ComMessage_Dispose(&message);

  ComValue notUuid = Str("peer");
  wComSession* named = Session(a, "Named", &notUuid, &owner, nullptr);
  EXPECT_EQ(wComSession_Encrypt(named), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Cannot create encryped session! RemoteID is not a UUID"));
}

/* ------------------------------------------------------------ signatures */

TEST_F(wComSessionSecurityTest, SignatureBlocksNameOnlyVerifiedSigners)
{
  Owner serverOwner, clientOwner;
  Session(b, "Core", nullptr, &serverOwner, nullptr);
  wComSession* client = Session(a, "Core", &idB, &clientOwner, nullptr);

  // Signed by the real function: the receiver names the signer and sees only the payload.
  Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  ComMessage* message = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "Raw", -1, &message), 0);
  Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size());
  ASSERT_EQ(wComSession_SendSignedMessage(client, &s_Keys[KeyA]->priv, message, 1000, 1, nullptr, nullptr), 0);
  Run(100);
  auto sent = FramesOf(0, "Raw", ComMessage_Type_Request);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->header.cryptography.RSA_Signed);
  Bytes signature(sent[0]->body.begin() + 17, sent[0]->body.begin() + 145);
  EXPECT_EQ(sent[0]->body, SignedBody(s_Keys[KeyA], payload, signature));
  ASSERT_EQ(serverOwner.got.size(), 1u);
  EXPECT_TRUE(serverOwner.got[0].hasSigner);
  EXPECT_EQ(0, std::memcmp(serverOwner.got[0].signer, s_Keys[KeyA]->id.data, 16));
  EXPECT_EQ(serverOwner.got[0].body, payload);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Verifying signature with ") + s_Keys[KeyA]->id.text));

  Bytes good = Sign(s_Keys[KeyA], payload);
  Bytes tampered = payload;
  tampered[0] = 'j';
  Bytes shortSignature(good.begin(), good.begin() + 127);
  Bytes whole = SignedBody(s_Keys[KeyA], {}, good);
  struct Case
  {
    const char* name;
    Bytes body;
    bool delivered;
    bool signer;
  } cases[] = {
    {"valid", SignedBody(s_Keys[KeyA], payload, good), true, true},
    {"payload changed", SignedBody(s_Keys[KeyA], tampered, good), true, false},
    {"unknown signer", SignedBody(s_Keys[KeyStranger], payload, Sign(s_Keys[KeyStranger], payload)), true, false},
    {"signer named falsely", SignedBody(s_Keys[KeyB], payload, good), true, false},
    {"length byte 127", SignedBody(s_Keys[KeyA], payload, shortSignature), false, false},
    {"length byte 0", SignedBody(s_Keys[KeyA], payload, {}), false, false},
    {"cut inside the id", Bytes(10, 1), false, false},
    {"cut inside the signature", Bytes(whole.begin(), whole.begin() + 60), false, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    serverOwner.got.clear();
    SendRaw(ComMessage_Type_Request, "Core", "Raw", c.body, false, true);
    Run(100);
    ASSERT_EQ(serverOwner.got.size(), c.delivered ? 1u : 0u);
    if (!c.delivered)
      continue;
    EXPECT_EQ(serverOwner.got[0].hasSigner, c.signer);
    EXPECT_EQ(serverOwner.got[0].body, c.name == std::string("payload changed") ? tampered : payload);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Invalid signature size: 127"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read signature id data from message!"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read signature from message!"));
  EXPECT_EQ(std::find(store.peered.begin(), store.peered.end(), std::string(s_Keys[KeyStranger]->id.text)),
            store.peered.end());

  // A signer that is no key: nothing to sign with.
  ComMessage* unsignable = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "Raw", -1, &unsignable), 0);
  EXPECT_EQ(wComSession_SendSignedMessage(client, nullptr, unsignable, 1000, 1, nullptr, nullptr), -1);
  ComPrivateKey empty;
  ComPrivateKey_Initialize(&empty, nullptr);
  EXPECT_EQ(wComSession_SendSignedMessage(client, &empty, unsignable, 1000, 1, nullptr, nullptr), -2);
  ComPrivateKey_Dispose(&empty);
  wComSession_DestroyMessage(client, unsignable);
}

TEST_F(wComSessionSecurityTest, A2048BitKeyCannotSignMessages)
{
  TestKey large;
  MakeKey(&large, ComKey_Size_2048);
  Owner owner;
  wComSession* client = Session(a, "Core", &idB, &owner, nullptr);
  ComMessage* message = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "Raw", -1, &message), 0);
  Buffer_AddUInt8(&message->body, 1);
  EXPECT_EQ(wComSession_SendSignedMessage(client, &large.priv, message, 1000, 1, nullptr, nullptr), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "ComKey_CreateSignature(0): size = 256"));
  EXPECT_EQ(message->body.length, 1u);
  EXPECT_FALSE(message->cryptography.RSA_Signed);
  wComSession_DestroyMessage(client, message);
  ComPrivateKey_Dispose(&large.priv);
  ComPublicKey_Dispose(&large.pub);
}

TEST_F(wComSessionSecurityTest, MessageDumpsOnlyAtDebugLevel)
{
  Owner serverOwner;
  Session(b, "Core", nullptr, &serverOwner, nullptr);
  Bytes payload = {'s', 'e', 'c', 'r', 'e', 't'};
  for (int32_t level : {VLOG_LEVEL_INF, VLOG_LEVEL_DBG})
  {
    VLog_SetGlobalLevel(level);
    testing::internal::CaptureStdout();
    SendRaw(ComMessage_Type_Request, "Core", "Raw", SignedBody(s_Keys[KeyA], payload, Sign(s_Keys[KeyA], payload)),
            false, true);
    Run(100);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("cryptography.RSA_Signed") != std::string::npos, level == VLOG_LEVEL_DBG);
  }
  EXPECT_EQ(serverOwner.got.size(), 2u);
}

/* ------------------------------------------------------------ remote validation */

TEST_F(wComSessionSecurityTest, ValidateRemoteChecksTheSignReply)
{
  Owner owner;
  Hooked hooks;
  wComSession* client = Session(a, "Core", &idB, &owner, &hooks);
  EXPECT_EQ(wComSession_ValidateRemote(client, 0, 500), wComSession_RemoteValidationState_Validating);
  EXPECT_EQ(wComSession_ValidateRemote(client, 1, 500), wComSession_RemoteValidationState_Validating);
  Run(300);
  EXPECT_EQ(client->remoteValidationState, wComSession_RemoteValidationState_Validated);
  ASSERT_FALSE(hooks.events.empty());
  EXPECT_EQ(hooks.events.back().first, wComSession_Event_Reconfigured);
  auto signs = FramesOf(0, "Sign", ComMessage_Type_ServiceRequest);
  ASSERT_EQ(signs.size(), 1u);
  Bytes want = {1, 16};
  want.insert(want.end(), client->validationChallenge, client->validationChallenge + 16);
  EXPECT_EQ(signs[0]->body, want);
  EXPECT_EQ(wComSession_ValidateRemote(client, 0, 500), wComSession_RemoteValidationState_Validated);

  // Another key answers for B: the same reply no longer validates.
  store.swapped[s_Keys[KeyB]->id.text] = KeyStranger;
  EXPECT_EQ(wComSession_ValidateRemote(client, 1, 1000), wComSession_RemoteValidationState_Validating);
  Run(300);
  EXPECT_EQ(client->remoteValidationState, wComSession_RemoteValidationState_Failed);

  // No answer at all: Error once the request leaves the transport.
  dropFrom = 1;
  EXPECT_EQ(wComSession_ValidateRemote(client, 1, 1000), wComSession_RemoteValidationState_Validating);
  Run(3000);
  EXPECT_EQ(client->remoteValidationState, wComSession_RemoteValidationState_Error);

  wComSession* open = Session(a, "Open", nullptr, &owner, nullptr);
  EXPECT_EQ(wComSession_ValidateRemote(open, 0, 1000), wComSession_RemoteValidationState_Error);
  EXPECT_EQ(open->remoteValidationState, wComSession_RemoteValidationState_None);
}

} // namespace
