// Two real wCom stacks, each with its own RSA-1024 device key: the controller's (a core session
// "STRING(Core)" that g_VoroCore points at, so the modules' own starts open their sessions as
// children of it) and a client's (a session to "STRING(Core)" or one of its children that runs the
// key exchange and sends the requests). Frames cross as bytes through network layers; what the
// controller put on the wire is kept for the checks. Used by the tests and benchmarks of the core
// session, the log stream and the remote shell, so it depends on neither GoogleTest nor a clock of
// its own: every call takes the monotonic time, and
// the caller's clock hook (when set) moves the system clock seam along with it.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "Libs/wCom/wComTransport.h"
#include "VoroCore/VoroCore.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace corestacks
{

struct TestKey
{
  uuid id;
  ComPrivateKey priv;
  ComPublicKey pub;
};

inline bool MakeKey(TestKey* key)
{
  uuid_Generate(&key->id);
  return ComPrivateKey_Initialize(&key->priv, nullptr) >= 0 &&
         ComPrivateKey_Generate(&key->priv, ComKey_Size_1024, key->id.text) == 0 &&
         ComPublicKey_Initialize(&key->pub, nullptr) >= 0 && ComPrivateKey_ExportPublicKey(&key->priv, &key->pub) == 0;
}

inline void DisposeKey(TestKey* key)
{
  ComPrivateKey_Dispose(&key->priv);
  ComPublicKey_Dispose(&key->pub);
}

// The keys the sessions' key store knows: the controller's and the client's.
inline TestKey*& KnownKey(int index)
{
  static TestKey* keys[2] = {nullptr, nullptr};
  return keys[index];
}

inline TestKey* KeyOf(const char* id)
{
  for (int i = 0; i < 2; i++)
    if (KnownKey(i) != nullptr && strcmp(id, KnownKey(i)->id.text) == 0)
      return KnownKey(i);
  return nullptr;
}
inline ComPublicKey* StorePublic(const char* id)
{
  TestKey* key = KeyOf(id);
  return key != nullptr ? &key->pub : nullptr;
}
inline int32_t StoreRequest(const char*) { return 0; }
inline ComPrivateKey* StoreOwn(const char* id)
{
  TestKey* key = KeyOf(id);
  return key != nullptr ? &key->priv : nullptr;
}
inline int32_t StoreSign(const char* id, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* outLength)
{
  TestKey* key = KeyOf(id);
  if (key == nullptr)
    return -1;
  return ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&key->priv), data, length, output, outLength) == 0 ? 0 : -3;
}

inline std::string JSONText(const json_t* json)
{
  char* text = json != nullptr ? json_dumps(json, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// The JSON body of a message, leaving its read cursor where it was.
inline json_t* PeekJSON(ComMessage* message)
{
  if (message->content != ComMessage_Content_JSON)
    return nullptr;
  uint32_t cursor = message->body.length - message->body.unread;
  json_t* json = ComMessage_ReadJSON(message);
  Buffer_SetReadAddress(&message->body, cursor);
  return json;
}

// One "line" message as the client's session handed it over.
struct StreamedLine
{
  int64_t seq;
  int64_t level;
  std::string line;
  bool aesDecrypted;
  ComValue function; // the encrypted child it arrived on
};

// The answer to one request of the client's.
struct Answer
{
  int responses = 0;
  bool aesDecrypted = false; // it came back under the session's key
  json_t* json = nullptr; // {"code", "data"}, owned
  ~Answer() { json_decref(json); }
  int64_t Code() const { return json_integer_value(json_object_get(json, "code")); }
  const json_t* Data() const { return json_object_get(json, "data"); }
  int64_t Member(const char* name) const { return json_integer_value(json_object_get(Data(), name)); }
};

struct Client
{
  wComSession* session = nullptr;
  std::vector<StreamedLine> lines;
  bool countOnly = false; // the benchmark only counts
  size_t received = 0;
};

inline int32_t ClientJSON(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  Client* client = (Client*)owner;
  if (message->method.type != ComValue_Type_STRING || strcmp(message->method.value.text, "line") != 0)
    return 0;
  client->received++;
  if (client->countOnly)
    return 0;
  const char* line = json_string_value(json_object_get(request, "line"));
  client->lines.push_back({json_integer_value(json_object_get(request, "seq")),
                           json_integer_value(json_object_get(request, "level")),
                           std::string(line != nullptr ? line : "", json_string_length(json_object_get(request, "line"))),
                           message->cryptography.AES_Decrypted != 0, message->function});
  return 0;
}

inline int32_t AnswerCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  Answer* answer = (Answer*)context;
  answer->responses++;
  answer->aesDecrypted = reply->cryptography.AES_Decrypted != 0;
  json_decref(answer->json);
  answer->json = PeekJSON(reply);
  return 1;
}

// What the controller's stack put on the wire, header parsed back by a network layer of its own.
struct WireFrame
{
  uint64_t at; // monotonic ms of the pass that carried it
  ComMessage header;
  std::vector<uint8_t> body;
};

inline int32_t CaptureFrame(void* context, ComMessage* message, uint64_t)
{
  WireFrame* frame = (WireFrame*)context;
  ComMessage_Set(&frame->header, message);
  frame->body.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
  return 1;
}

struct Stack
{
  wComTransport transport;
  wComNetwork network;
  wComDevice* device = nullptr;

  bool Start(const uuid& id, const ComValue& networkID)
  {
    if (wComTransport_Initialize(&transport) != 0 || wComNetwork_Initialize(&network) != 0)
      return false;
    network.m_FuncOut = {&transport, wComTransport_LayerNext, wComTransport_LayerReceived};
    transport.m_FuncIn = {&network, wComNetwork_GetMaxSize};
    ComValue deviceID = UuidValue(id);
    return wComTransport_CreateDevice(&transport, &deviceID, &networkID, &device) == 0;
  }
  void Stop()
  {
    while (device != nullptr && device->sessions.count > 0)
    {
      wComSession* session = (wComSession*)LinkedList_GetFirst(&device->sessions);
      session->owner = nullptr;
      session->jsonCallback = nullptr;
      wComDevice_DestroySession(device, session);
    }
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&network);
    device = nullptr;
  }
};

class Stacks
{
public:
  // Keys 0 (the controller's) and 1 (the client's) must have been made. The task worker is started
  // here; the caller starts the sink (VLog_Sink_WCom_Start) once the core session exists.
  bool Start(TestKey* controllerKey, TestKey* clientKey)
  {
    KnownKey(0) = controllerKey;
    KnownKey(1) = clientKey;
    g_wComSession_KeyStore = {StorePublic, StoreRequest, StorePublic, StoreOwn};
    savedSign = g_wComDevice_Sign;
    g_wComDevice_Sign = StoreSign;
    uuid networkUuid;
    uuid_Generate(&networkUuid);
    networkID = UuidValue(networkUuid);
    controllerID = UuidValue(controllerKey->id);
    if (!controller.Start(controllerKey->id, networkID) || !client.Start(clientKey->id, networkID))
      return false;
    ComValue core = Str("Core");
    if (wComDevice_CreateSession(controller.device, nullptr, &core, nullptr, nullptr, &coreSession.session) != 0)
      return false;
    coreSession.initialized = 1;
    g_VoroCore.coreSession = &coreSession;
    g_StateMachineWorker_Sleep = [](uint32_t) {};
    return StateMachineWorker_Initialize() == 0;
  }

  void Stop()
  {
    g_VoroCore.coreSession = nullptr;
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    clients.clear();
    controller.Stop();
    client.Stop();
    for (WireFrame& frame : wire)
      ComMessage_Dispose(&frame.header);
    wire.clear();
    g_wComSession_KeyStore = {nullptr, nullptr, nullptr, nullptr};
    g_wComDevice_Sign = savedSign;
    KnownKey(0) = KnownKey(1) = nullptr;
  }

  // A session of the client's to "STRING(Core)", or to its child on the channel when one is named;
  // through its encrypted child unless asked otherwise. Null when it cannot be made or the key
  // exchange does not complete (time runs on meanwhile: see now).
  wComSession* Connect(uint64_t& now, const char* channelName, bool encrypted)
  {
    ComValue core = Str("Core"), channel = Str(channelName != nullptr ? channelName : "");
    wComSession* session = nullptr;
    if (wComDevice_CreateSession(client.device, nullptr, &core, channelName != nullptr ? &channel : nullptr,
                                 &controllerID, &session) != 0)
      return nullptr;
    if (!encrypted)
      return session;
    if (wComSession_Encrypt(session) != 0)
      return nullptr;
    for (int i = 0; i < 500 && session->encryptedChild == nullptr; i++)
      Step(now += 10);
    return session->encryptedChild != nullptr ? session : nullptr;
  }

  // A client session of the log stream on the client's stack; encrypted unless asked otherwise.
  Client* NewClient(uint64_t& now, bool encrypted = true)
  {
    clients.emplace_back();
    Client* c = &clients.back();
    c->session = Connect(now, "VLog", false);
    if (c->session == nullptr)
      return nullptr;
    c->session->owner = c;
    c->session->jsonCallback = ClientJSON;
    if (!encrypted)
      return c;
    if (wComSession_Encrypt(c->session) != 0)
      return nullptr;
    for (int i = 0; i < 200 && c->session->encryptedChild == nullptr; i++)
      Step(now += 10);
    return c->session->encryptedChild != nullptr ? c : nullptr;
  }

  // Sends one request (type Request unless told, an empty body unless given) and runs until it is
  // answered or 3 s have passed.
  Answer* Ask(Client* c, uint64_t& now, const char* method, ComMessage_Type type = ComMessage_Type_Request,
              const json_t* request = nullptr)
  {
    answers.emplace_back();
    Answer* answer = &answers.back();
    json_t* body = request != nullptr ? json_deep_copy(request) : json_object();
    ComMessage* message = nullptr;
    int32_t rc = wComSession_CreateJSONMessage(c->session, nullptr, type, method, body, &message);
    json_decref(body);
    if (rc != 0)
      return answer;
    if (wComSession_SendMessage(c->session, message, 2000, 1, AnswerCallback, answer) != 0)
    {
      wComSession_DestroyMessage(c->session, message);
      return answer;
    }
    for (int i = 0; i < 300 && answer->responses == 0; i++)
      Step(now += 10);
    return answer;
  }

  // One pass at `now`: the task worker (the sink's task), both transports and the wire both ways.
  void Step(uint64_t now)
  {
    if (clock != nullptr)
      clock(now);
    StateMachineWorker_Work(&now);
    wComTransport_Work(&controller.transport, now);
    wComTransport_Work(&client.transport, now);
    Pump(controller, client, now, true);
    Pump(client, controller, now, false);
  }

  // Passes of 10 ms from now to now + ms.
  void Run(uint64_t& now, uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 10)
      Step(now += 10);
  }

  // Frames of the controller's with this method.
  std::vector<const WireFrame*> WireOf(const char* method) const
  {
    std::vector<const WireFrame*> out;
    for (const WireFrame& frame : wire)
      if (frame.header.method.type == ComValue_Type_STRING && strcmp(frame.header.method.value.text, method) == 0)
        out.push_back(&frame);
    return out;
  }

  Stack controller, client;
  CloudClientSession coreSession{};
  ComValue networkID, controllerID;
  std::deque<Client> clients;
  std::deque<Answer> answers;
  std::deque<WireFrame> wire;
  bool captureWire = true;
  // Called with the time of every pass before anything runs: the caller's clock seam.
  void (*clock)(uint64_t now) = nullptr;

private:
  void Pump(Stack& from, Stack& to, uint64_t now, bool fromController)
  {
    for (int n = 0; n < 256; n++)
    {
      ComMessage frame;
      ComMessage_Initialize(&frame, ComMessage_Type_UnAck, 600);
      if (wComNetwork_NextMessage(&from.network, &frame, now) != 1)
      {
        ComMessage_Dispose(&frame);
        return;
      }
      std::vector<uint8_t> bytes(frame.body.data, frame.body.data + frame.body.length);
      ComMessage_Dispose(&frame);
      if (fromController && captureWire)
      {
        wire.emplace_back();
        WireFrame& captured = wire.back();
        captured.at = now;
        ComMessage_Initialize(&captured.header, ComMessage_Type_NONE, 0);
        wComNetwork probe;
        wComNetwork_Initialize(&probe);
        probe.m_FuncOut = {&captured, nullptr, CaptureFrame};
        Deliver(probe, bytes, now);
        wComNetwork_Dispose(&probe);
      }
      Deliver(to.network, bytes, now);
    }
  }

  static void Deliver(wComNetwork& network, const std::vector<uint8_t>& bytes, uint64_t now)
  {
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_UnAck, (int32_t)bytes.size());
    Buffer_AddBuffer(&message.body, bytes.data(), (uint32_t)bytes.size());
    message.state = ComMessage_State_RECEIVED;
    wComNetwork_MessageReceived(&network, &message, now);
    ComMessage_Dispose(&message);
  }

  wComDevice_SignFn savedSign = nullptr;
};

} // namespace corestacks
