#include "tools/cloud-standin/StandinApp.h"

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/EventHooks.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/base64.h"
#include "Libs/hex.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "tools/cloud-standin/StandinCloud.h"
#include "tools/cloud-standin/StandinFlood.h"
#include "tools/cloud-standin/StandinControl.h"
#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinUtil.h"

#include <jansson.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>

static const char s_Tag[] = "StandinApp";

namespace
{

constexpr uint64_t s_DefaultTimeout = 30000;
// Once the transport has given a request up it reports it; this is only the last resort.
constexpr uint64_t s_GraceAfterDeadline = 3000;

// A client session to one channel of the controller, from one identity, on one connection. Plain and
// encrypted sessions to the same channel are kept apart.
struct AppSession
{
  int32_t connection;
  std::string identity; // UUID text of the device the requests leave from
  std::string networkText;
  std::string remoteText;
  std::string functionText;
  std::string channelText;
  bool encrypt;
  wComDevice* device;
  wComSession* session;
  EventHook* hook;
  std::string state; // the last thing the encryption did, for a request that waited in vain
};

// What a "request" (or a step of "enroll") asks for; the body is owned.
struct Request
{
  std::string tag;
  int32_t connection = 0;
  std::string identity;
  ComValue network = {};
  ComValue remote = {};
  ComValue function = {};
  ComValue channel = {};
  std::string method;
  ComMessage_Type type = ComMessage_Type_Request;
  bool encrypt = false;
  bool sign = false;
  std::string signer; // whose key signs when sign is set; empty: the sender's (as)
  json_t* body = nullptr;
  bool raw = false;          // the body is the bytes below, not JSON (byte-coded methods)
  std::vector<uint8_t> rawBody;
  uint64_t timeout = s_DefaultTimeout;
};

// A request on its way: sent once its session can carry it, finished by its reply or its time.
struct Pending
{
  std::string tag;
  AppSession* session;
  std::string method;
  ComMessage_Type type;
  bool sign;
  std::string signer; // whose key signs
  json_t* body;
  uint64_t deadline;
  bool sent;
  bool raw;
  std::vector<uint8_t> rawBody;
  // Runs after the "reply" line is written, with that line (borrowed).
  std::function<void(json_t* line)> then;
  int32_t channel = -1; // the control channel the request came on: it is told the reply too
};

std::vector<AppSession*> s_Sessions;
std::map<int32_t, Pending> s_Pending; // by number, which is the reply callback's context
int32_t s_NextNumber = 1;
int32_t s_NextTag = 1;
std::map<std::string, ComPrivateKey*> s_Users;
std::string s_Identity; // the default "as"

struct Mail
{
  std::string to;
  std::string body;
};
std::vector<Mail> s_Mails;

/* ------------------------------------------------------------ small helpers */

std::string _Text(const ComValue* value)
{
  return ComValue_ToString(value);
}

bool _ParseValue(const std::string& text, ComValue* out)
{
  ComValue_Clear(out);
  return ComValue_Parse(text.c_str(), out) == (int32_t)text.size();
}

bool _ParseUUIDText(const std::string& text, ComValue* out)
{
  return uuid_Validate(text.c_str()) == 1 && _ParseValue("UUID(" + text + ")", out);
}

const char* _TypeName(ComMessage_Type type)
{
  return type == ComMessage_Type_Request ? "request" : type == ComMessage_Type_Ack ? "ack" : "unack";
}

json_t* _Line(const AppSession* session)
{
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(session->connection));
  json_object_set_new(line, "as", json_string(session->identity.c_str()));
  json_object_set_new(line, "channel", json_string(session->channelText.c_str()));
  return line;
}

// The line a control channel gets when a request of its own ends: "reply tag=<tag>" and the answer's
// code and data (compact JSON), or what else ended it.
std::string _ReplyText(const std::string& tag, json_t* line)
{
  std::string text = "reply tag=" + tag;
  auto member = [&](const char* name) {
    char* dumped = json_dumps(json_object_get(line, name), JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = dumped != nullptr ? dumped : "null";
    free(dumped);
    return out;
  };
  const char* error = json_string_value(json_object_get(line, "error"));
  if (error != nullptr)
    return text + " error=" + error;
  if (json_object_get(line, "code") != nullptr)
  {
    text += " code=" + member("code");
    if (json_object_get(line, "data") != nullptr)
      text += " data=" + member("data");
    return text;
  }
  if (json_object_get(line, "body") != nullptr)
    return text + " body=" + json_string_value(json_object_get(line, "body"));
  if (json_object_get(line, "confirmed") != nullptr)
    return text + " confirmed";
  return text + " sent";
}

void _Finish(int32_t number, json_t* members)
{
  auto found = s_Pending.find(number);
  if (found == s_Pending.end())
  {
    json_decref(members);
    return;
  }
  Pending pending = std::move(found->second);
  s_Pending.erase(found);
  json_t* line = json_object();
  json_object_set_new(line, "tag", json_string(pending.tag.c_str()));
  json_t* head = _Line(pending.session);
  json_object_update(line, head);
  json_decref(head);
  json_object_set_new(line, "method", json_string(pending.method.c_str()));
  json_object_set_new(line, "type", json_string(_TypeName(pending.type)));
  json_object_set_new(line, "encrypted", json_boolean(pending.session->encrypt));
  json_object_set_new(line, "signed", json_boolean(pending.sign));
  json_object_update(line, members);
  json_decref(members);
  json_decref(pending.body);
  json_incref(line);
  StandinRecord_Write("reply", line);
  if (pending.channel >= 0)
    StandinControl_Tell(pending.channel, _ReplyText(pending.tag, line));
  if (pending.then)
    pending.then(line);
  json_decref(line);
}

json_t* _Error(const std::string& text)
{
  json_t* members = json_object();
  json_object_set_new(members, "error", json_string(text.c_str()));
  return members;
}

/* ------------------------------------------------------------ what the controller sends */

int32_t _ReplyCallback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply, uint64_t now)
{
  (void)message;
  (void)now;
  int32_t number = (int32_t)(intptr_t)context;
  if (s_Pending.find(number) == s_Pending.end())
    return 0;
  if (event == ComMessage_Event_RESPONSE && reply != nullptr)
  {
    json_t* members = json_object();
    json_object_set_new(members, "aes", json_boolean(reply->cryptography.AES_Decrypted != 0));
    json_t* json = nullptr;
    bool raw = s_Pending[number].raw;
    int32_t rc = raw ? -1 : ComMessage_ReadJSON_ex(reply, &json);
    if (raw)
      json_object_set_new(members, "body", StandinRecord_Hex(Buffer_GetReadPtr(&reply->body), reply->body.unread));
    else if (rc == 0 && json != nullptr)
    {
      json_t* code = json_object_get(json, "code");
      json_object_set(members, "code", code != nullptr ? code : json_null());
      json_t* data = json_object_get(json, "data");
      if (data != nullptr)
        json_object_set(members, "data", data);
      json_object_set_new(members, "json", json);
    }
    else
    {
      json_object_set_new(members, "error", json_string(("the reply is no JSON (" + std::to_string(rc) + ")").c_str()));
      json_object_set_new(members, "body", StandinRecord_Hex(Buffer_GetReadPtr(&reply->body), reply->body.unread));
    }
    _Finish(number, members);
    return 0;
  }
  if (event == ComMessage_Event_CONFIRMED)
  {
    json_t* members = json_object();
    json_object_set_new(members, "confirmed", json_true());
    _Finish(number, members);
  }
  else if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_DONE)
    _Finish(number, _Error("timeout"));
  else if (event == ComMessage_Event_ERROR || event == ComMessage_Event_REMOVED)
    _Finish(number, _Error("no reply"));
  return 0;
}

json_t* _Incoming(AppSession* session, ComMessage* message)
{
  json_t* line = _Line(session);
  json_object_set_new(line, "type", json_integer(message->type));
  json_object_set_new(line, "method", message->method.type == ComValue_Type_STRING
                                          ? json_string(message->method.value.text)
                                          : json_null());
  json_object_set_new(line, "src", json_string(_Text(&message->src).c_str()));
  json_object_set_new(line, "aes", json_boolean(message->cryptography.AES_Decrypted != 0));
  return line;
}

// Messages the controller sends on its own (log lines of a stream, for one): recorded, not answered.
int32_t _IncomingJSON(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  (void)reply;
  (void)now;
  json_t* line = _Incoming((AppSession*)owner, message);
  json_object_set(line, "json", request != nullptr ? request : json_null());
  StandinRecord_Write("message", line);
  return 0;
}

int32_t _IncomingRaw(void* owner, ComMessage* message, uint64_t now)
{
  (void)now;
  json_t* line = _Incoming((AppSession*)owner, message);
  json_object_set_new(line, "body", StandinRecord_Hex(Buffer_GetReadPtr(&message->body), message->body.unread));
  StandinRecord_Write("message", line);
  return 1;
}

int32_t _SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  (void)hooks;
  (void)argument;
  AppSession* session = (AppSession*)hook->user;
  const char* state = eventId == wComSession_Event_Encrypted                ? "encrypted"
                      : eventId == wComSession_Event_EncryptFailed          ? "encrypt failed"
                      : eventId == wComSession_Event_RemoteMissingPublicKey ? "remote lacks our key"
                      : eventId == wComSession_Event_Uncrypted              ? "unencrypted"
                                                                            : nullptr;
  if (state == nullptr)
    return 0;
  session->state = state;
  json_t* line = _Line(session);
  json_object_set_new(line, "state", json_string(state));
  StandinRecord_Write("session", line);
  return 0;
}

/* ------------------------------------------------------------ sessions and requests */

void _DropSession(AppSession* session)
{
  for (auto it = s_Pending.begin(); it != s_Pending.end();)
  {
    int32_t number = it->first;
    ++it;
    if (s_Pending[number].session == session)
      _Finish(number, _Error("session closed"));
  }
  if (session->session != nullptr)
  {
    if (session->hook != nullptr)
      EventHooks_Unhook(&session->session->hooks, session->hook);
    wComDevice_DestroySession(session->device, session->session);
  }
  delete session;
}

AppSession* _OpenSession(const StandinCloud_Peer& peer, const Request& request, std::string* error)
{
  std::string networkText = _Text(&request.network), remoteText = _Text(&request.remote);
  std::string functionText = _Text(&request.function), channelText = _Text(&request.channel);
  for (AppSession* session : s_Sessions)
    if (session->connection == peer.number && session->identity == request.identity &&
        session->networkText == networkText && session->remoteText == remoteText &&
        session->functionText == functionText && session->channelText == channelText &&
        session->encrypt == request.encrypt)
      return session;
  ComValue id;
  if (!_ParseUUIDText(request.identity, &id))
  {
    *error = "not a UUID: " + request.identity;
    return nullptr;
  }
  wComDevice* device = nullptr;
  if (wComTransport_GetDevice(peer.transport, &id, &request.network, &device) != 0 &&
      wComTransport_CreateDevice(peer.transport, &id, &request.network, &device) != 0)
  {
    *error = "no device";
    return nullptr;
  }
  AppSession* session = new AppSession{peer.number, request.identity, networkText, remoteText, functionText,
                                       channelText, request.encrypt, device, nullptr, nullptr, ""};
  const ComValue* function = request.function.type == ComValue_Type_NONE ? nullptr : &request.function;
  if (wComDevice_CreateSession(device, nullptr, function, &request.channel, &request.remote, &session->session) != 0)
  {
    delete session;
    *error = "no session";
    return nullptr;
  }
  // The callbacks go first: the encrypted child copies them when it is made.
  session->session->owner = session;
  session->session->jsonCallback = _IncomingJSON;
  session->session->messageCallback = _IncomingRaw;
  session->hook = EventHooks_Hook(&session->session->hooks, session, _SessionEvent);
  if (request.encrypt && wComSession_Encrypt(session->session) < 0)
  {
    _DropSession(session);
    *error = "cannot encrypt to " + remoteText;
    return nullptr;
  }
  s_Sessions.push_back(session);
  return session;
}

// Sends a request whose session can carry it. 0; a negative code of the session layer.
int32_t _Transmit(int32_t number, Pending* pending, uint64_t now)
{
  wComSession* session = pending->session->session;
  ComMessage* message = nullptr;
  int32_t rc = 0;
  if (pending->raw)
  {
    rc = wComSession_CreateMessage(session, nullptr, pending->type, pending->method.c_str(),
                                   (int32_t)pending->rawBody.size() + 16, &message);
    if (rc == 0 && !pending->rawBody.empty() &&
        Buffer_AddBuffer(&message->body, pending->rawBody.data(), (uint32_t)pending->rawBody.size()) != 0)
    {
      wComSession_DestroyMessage(session, message);
      return -1;
    }
  }
  else
    rc = wComSession_CreateJSONMessage(session, nullptr, pending->type, pending->method.c_str(), pending->body,
                                       &message);
  if (rc != 0)
    return rc;
  uint64_t timeout = pending->deadline > now + 1000 ? pending->deadline - now : 1000;
  void* context = (void*)(intptr_t)number;
  ComMessage_Callback callback = pending->type == ComMessage_Type_UnAck ? nullptr : _ReplyCallback;
  if (pending->sign)
    rc = wComSession_SendSignedMessage(session, StandinApp_UserKey(pending->signer.c_str()), message,
                                       timeout, 1, callback, context);
  else
    rc = wComSession_SendMessage(session, message, timeout, 1, callback, context);
  if (rc != 0)
  {
    ComMessage_RemoveCallback(message, context);
    wComSession_DestroyMessage(session, message);
  }
  return rc;
}

// Queues the request on its session: the tag, or an empty text and *error.
std::string _Queue(Request* request, std::function<void(json_t*)> then, std::string* error)
{
  StandinCloud_Peer peer;
  json_t* body = request->body;
  request->body = nullptr;
  if (request->signer.empty())
    request->signer = request->identity;
  if (StandinCloud_GetPeer(request->connection, &peer) != 0)
    *error = "no connection";
  else if (request->network.type == ComValue_Type_NONE && (request->network = peer.network).type == ComValue_Type_NONE)
    *error = "the controller's network is not known yet (network=)";
  else if (request->remote.type == ComValue_Type_NONE && (request->remote = peer.controllerID).type == ComValue_Type_NONE)
    *error = "the controller's id is not known yet (to=)";
  else if (request->sign && StandinApp_UserKey(request->signer.c_str()) == nullptr)
    *error = "no key for " + request->signer;
  if (!error->empty())
  {
    json_decref(body);
    return "";
  }
  AppSession* session = _OpenSession(peer, *request, error);
  if (session == nullptr)
  {
    json_decref(body);
    return "";
  }
  if (request->tag.empty())
    request->tag = "r" + std::to_string(s_NextTag++);
  s_Pending[s_NextNumber++] = Pending{request->tag, session, request->method, request->type, request->sign,
                                      request->signer, body != nullptr ? body : json_object(),
                                      SystemMonotonicMS() + request->timeout, false, request->raw, request->rawBody,
                                      std::move(then)};
  // A "request" of a control connection is answered there too; the enrolment's own steps are not.
  if (!s_Pending[s_NextNumber - 1].then)
    s_Pending[s_NextNumber - 1].channel = StandinControl_CurrentChannel();
  // Plain requests leave at once; encrypted ones at the first pass that finds the session encrypted.
  StandinApp_Work(SystemMonotonicMS());
  return request->tag;
}

/* ------------------------------------------------------------ users */

bool _ExportPublic(ComPrivateKey* key, std::vector<uint8_t>* record)
{
  ComPublicKey publicKey;
  if (ComPublicKey_Initialize(&publicKey, nullptr) < 0)
    return false;
  uint8_t bytes[2048];
  uint32_t size = sizeof bytes;
  bool ok = ComPrivateKey_ExportPublicKey(key, &publicKey) == 0 && ComPublicKey_ToBytes(&publicKey, bytes, &size) > 0;
  if (ok)
    record->assign(bytes, bytes + size);
  ComPublicKey_Dispose(&publicKey);
  return ok;
}

void _HoldUser(const std::string& id, ComPrivateKey* key)
{
  auto known = s_Users.find(id);
  if (known != s_Users.end())
    ComPrivateKey_DisposePtr(&known->second);
  s_Users[id] = key;
}

// A user made here is kept in "users/" of the data folder, locked under the stand-in's wrap key, so
// that a user given rights on a controller (its owner) can still sign after a restart.
void _KeepUser(const std::string& id, ComPrivateKey* key)
{
  std::string path = "users/" + id + ".private";
  if (Folder_Create("users") < 0 || ComPrivateKey_Lock(key) != 0 || ComPrivateKey_SaveToFile(key, path.c_str()) != 0)
    fprintf(stderr, "cloud-standin: user %s is not kept for the next start\n", id.c_str());
  // Locking leaves the key only on disk; the user signs on from memory.
  ComPrivateKey_SoftUnlock(key);
}

// A fresh 1024-bit pair (the size the session layer can sign with); its public record goes to the
// authentication service's store, where the controller fetches it to check the user's signatures,
// unless the key is to stay unknown to the controller (a stranger's signature).
std::string _NewUser(const std::string& wanted, std::string* error, bool stored = true)
{
  std::string id = wanted;
  if (id.empty())
  {
    uuid fresh;
    uuid_Generate(&fresh);
    char text[40] = {0};
    uuid_ToString(fresh.data, text);
    id = text;
  }
  if (uuid_Validate(id.c_str()) != 1)
  {
    *error = "not a UUID: " + id;
    return "";
  }
  ComPrivateKey* key = nullptr;
  std::vector<uint8_t> record;
  char storedID[40] = {0};
  if (ComPrivateKey_InitializePtr(nullptr, &key) < 0 || ComPrivateKey_Generate(key, ComKey_Size_1024, id.c_str()) != 0 ||
      !_ExportPublic(key, &record) ||
      (stored && StandinCloud_StorePublicKey(record.data(), (uint32_t)record.size(), storedID) != 0))
  {
    ComPrivateKey_DisposePtr(&key);
    *error = "the key could not be made";
    return "";
  }
  _HoldUser(id, key);
  if (stored)
    _KeepUser(id, key);
  json_t* line = json_object();
  json_object_set_new(line, "id", json_string(id.c_str()));
  json_object_set_new(line, "action", json_string(stored ? "new" : "new unknown"));
  StandinRecord_Write("user", line);
  return id;
}

/* ------------------------------------------------------------ enrolment, as the enrolment app does it */

struct Enrolment
{
  std::string tag;
  std::string uid;
  std::string passphrase;
  int32_t connection;
  ComValue network;
  ComValue device;
  uint64_t timeout;
};

void _EnrolDone(const Enrolment& enrolment, const char* step, const std::string& error, json_t* more)
{
  json_t* line = json_object();
  json_object_set_new(line, "tag", json_string(enrolment.tag.c_str()));
  json_object_set_new(line, "conn", json_integer(enrolment.connection));
  json_object_set_new(line, "uid", json_string(enrolment.uid.c_str()));
  json_object_set_new(line, "step", json_string(step));
  json_object_set_new(line, "ok", json_boolean(error.empty()));
  if (!error.empty())
    json_object_set_new(line, "error", json_string(error.c_str()));
  if (more != nullptr)
  {
    json_object_update(line, more);
    json_decref(more);
  }
  StandinRecord_Write("enroll", line);
}

std::vector<uint8_t> _Base64(const char* text)
{
  std::vector<uint8_t> bytes(text != nullptr ? strlen(text) : 0);
  int32_t count = text != nullptr ? base64_decode_s(text, strlen(text), bytes.data(), (int32_t)bytes.size()) : -1;
  bytes.resize(count > 0 ? (size_t)count : 0);
  return bytes;
}

// The key the link's passphrase locks: derived as the controller's lock does, then the plain DER
// goes into the record's in-memory key, so the stored data stays locked.
bool _UnlockWithPassphrase(ComPrivateKey* record, const std::string& passphrase)
{
  TQX_AESKey lockKey;
  TQX_AESKey_Clear(&lockKey);
  if (record->lockType != ComPrivateKey_Lock_AES_256_CBC ||
      TQX_AESKeyGenerateKeyFromPassphrase(passphrase.c_str(), record->salt, sizeof record->salt,
                                          ComPrivateKey_Iterations, &lockKey) != 0)
    return false;
  memcpy(lockKey.IV, record->IV, sizeof record->IV);
  uint8_t plain[ComPrivateKey_DataMax];
  uint32_t length = sizeof plain;
  bool ok = TQX_AESEncryption_QuickDecrypt(&lockKey, record->data, record->dataLength, plain, &length) == 0;
  TQX_AESKey_Clear(&lockKey);
  ComKey* key = nullptr;
  ok = ok && ComKey_InitializePtr(&key) == 0 && ComKey_FromBytes(key, plain, length) == 0 && ComKey_IsPrivate(key);
  memset(plain, 0, sizeof plain);
  if (!ok)
  {
    ComKey_DisposePtr(&key);
    return false;
  }
  ComKey_DisposePtr(&record->key);
  record->key = key;
  return true;
}

void _EnrolSigned(Enrolment enrolment, json_t* reply)
{
  json_t* more = json_object();
  json_object_set(more, "signCode", json_object_get(reply, "code") ? json_object_get(reply, "code") : json_null());
  if (json_integer_value(json_object_get(reply, "code")) != 0 || json_object_get(reply, "code") == nullptr)
  {
    const char* error = json_string_value(json_object_get(reply, "error"));
    _EnrolDone(enrolment, "sign", error != nullptr ? error : "the signed enroll was refused", more);
    return;
  }
  std::vector<uint8_t> record =
    _Base64(json_string_value(json_object_get(json_object_get(reply, "data"), "publicKey")));
  char id[40] = {0};
  if (record.empty() || StandinCloud_StorePublicKey(record.data(), (uint32_t)record.size(), id) != 0)
  {
    _EnrolDone(enrolment, "sign", "the reply holds no public key record", more);
    return;
  }
  json_object_set_new(more, "publicKeyID", json_string(id));
  json_t* line = json_object();
  json_object_set_new(line, "id", json_string(enrolment.uid.c_str()));
  json_object_set_new(line, "action", json_string("enrolled"));
  StandinRecord_Write("user", line);
  _EnrolDone(enrolment, "sign", strcmp(id, enrolment.uid.c_str()) == 0 ? "" : "the public key names another id",
             more);
}

Request _EnrolRequest(const Enrolment& enrolment, const char* suffix)
{
  Request request;
  request.tag = enrolment.tag + suffix;
  request.connection = enrolment.connection;
  request.identity = enrolment.uid;
  request.network = enrolment.network;
  request.remote = enrolment.device;
  ComValue_SetString(&request.channel, "Core", 0);
  request.method = "enroll";
  request.timeout = enrolment.timeout;
  request.body = json_pack("{ss}", "uid", enrolment.uid.c_str());
  return request;
}

void _EnrolKey(Enrolment enrolment, json_t* reply)
{
  json_t* more = json_object();
  json_object_set(more, "keyCode", json_object_get(reply, "code") ? json_object_get(reply, "code") : json_null());
  std::vector<uint8_t> bytes =
    _Base64(json_string_value(json_object_get(json_object_get(reply, "data"), "privateKey")));
  if (json_object_get(reply, "code") == nullptr || json_integer_value(json_object_get(reply, "code")) != 0 ||
      bytes.empty())
  {
    const char* error = json_string_value(json_object_get(reply, "error"));
    _EnrolDone(enrolment, "key", error != nullptr ? error : "no locked key was served", more);
    return;
  }
  ComPrivateKey* key = nullptr;
  uint32_t size = (uint32_t)bytes.size();
  std::string error;
  if (ComPrivateKey_InitializePtr(nullptr, &key) < 0 || ComPrivateKey_FromBytes(key, bytes.data(), &size) <= 0)
    error = "the served key record does not parse";
  else
  {
    char id[40] = {0};
    uuid_ToString(key->id.data, id);
    // The link carries the passphrase URL-safe; either form may be the one the key was locked with.
    std::vector<char> plain(enrolment.passphrase.size() + 1);
    base64_unescape_url(plain.data(), enrolment.passphrase.c_str());
    if (enrolment.uid != id)
      error = std::string("the served key belongs to ") + id;
    else if (!_UnlockWithPassphrase(key, enrolment.passphrase) && !_UnlockWithPassphrase(key, plain.data()))
      error = "the passphrase does not unlock the key";
  }
  if (!error.empty())
  {
    ComPrivateKey_DisposePtr(&key);
    _EnrolDone(enrolment, "key", error, more);
    return;
  }
  _HoldUser(enrolment.uid, key);
  json_decref(more);
  Request request = _EnrolRequest(enrolment, ".sign");
  request.sign = true;
  if (_Queue(&request, [enrolment](json_t* line) { _EnrolSigned(enrolment, line); }, &error).empty())
    _EnrolDone(enrolment, "sign", error, nullptr);
}

// The link of the newest mail whose recipient holds the text (any, when it is empty).
std::string _LinkFromMail(const std::string& recipient)
{
  for (auto mail = s_Mails.rbegin(); mail != s_Mails.rend(); ++mail)
  {
    size_t at = mail->body.find("?enroll=");
    if (at != std::string::npos && mail->to.find(recipient) != std::string::npos)
    {
      size_t end = mail->body.find_first_of(" \t\r\n", at);
      return mail->body.substr(0, end);
    }
  }
  return "";
}

// "uid=%s&k=%s&net=%s&dev=%s", base64 made URL-safe, behind "?enroll=".
bool _ReadLink(const std::string& link, Enrolment* enrolment, std::string* error)
{
  size_t at = link.find("?enroll=");
  std::string token = at == std::string::npos ? link : link.substr(at + 8);
  std::vector<char> escaped(token.size() + 1);
  base64_unescape_url(escaped.data(), token.c_str());
  std::vector<uint8_t> decoded = _Base64(escaped.data());
  std::string text(decoded.begin(), decoded.end());
  std::map<std::string, std::string> fields;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, '&');)
  {
    size_t equals = part.find('=');
    if (equals != std::string::npos)
      fields[part.substr(0, equals)] = part.substr(equals + 1);
  }
  enrolment->uid = fields["uid"];
  enrolment->passphrase = fields["k"];
  if (uuid_Validate(enrolment->uid.c_str()) != 1 || enrolment->passphrase.empty())
    *error = "the link names no user and passphrase";
  else if (!_ParseValue(fields["net"], &enrolment->network))
    *error = "the link's network does not parse: " + fields["net"];
  else if (!_ParseUUIDText(fields["dev"], &enrolment->device))
    *error = "the link's device does not parse: " + fields["dev"];
  return error->empty();
}

/* ------------------------------------------------------------ commands */

bool _Flag(const std::string& text, bool* out)
{
  if (text != "0" && text != "1" && text != "on" && text != "off")
    return false;
  *out = text == "1" || text == "on";
  return true;
}

// "name=value" words; "body=" takes the rest of the line (a JSON text may hold blanks).
bool _Options(const std::string& line, const std::vector<std::string>& words, std::map<std::string, std::string>* out,
              std::string* error)
{
  size_t body = line.find(" body=");
  for (size_t i = 1; i < words.size(); ++i)
  {
    if (words[i].rfind("body=", 0) == 0)
    {
      (*out)["body"] = line.substr(body + 6);
      return true;
    }
    size_t equals = words[i].find('=');
    if (equals == std::string::npos || equals == 0)
    {
      *error = "not name=value: " + words[i];
      return false;
    }
    (*out)[words[i].substr(0, equals)] = words[i].substr(equals + 1);
  }
  return true;
}

std::string _RequestCommand(const std::map<std::string, std::string>& options)
{
  static const char* const usage =
    "error usage: request channel=<value> method=<name> [tag=..] [conn=<n>] [as=<uuid>] [to=<value>] "
    "[network=<value>] [function=<value>] [type=request|ack|unack] [encrypt=0|1] [sign=0|1] [key=<uuid>] "
    "[timeout=<ms>] [body=<json>|raw=<hex>]";
  Request request;
  request.identity = s_Identity;
  std::string error;
  bool ok = true;
  for (const auto& [name, value] : options)
  {
    uint64_t number = 0;
    if (name == "tag")
      request.tag = value;
    else if (name == "conn")
      ok = StandinCloud_ParseNumber(value, &number) && (request.connection = (int32_t)number) > 0;
    else if (name == "as")
      request.identity = value;
    else if (name == "key")
      request.signer = value;
    else if (name == "to" || name == "network" || name == "function" || name == "channel")
      ok = _ParseValue(value, name == "to"         ? &request.remote
                              : name == "network"  ? &request.network
                              : name == "function" ? &request.function
                                                   : &request.channel);
    else if (name == "method")
      request.method = value;
    else if (name == "type")
    {
      ok = value == "request" || value == "ack" || value == "unack";
      request.type = value == "request" ? ComMessage_Type_Request
                     : value == "ack"   ? ComMessage_Type_Ack
                                        : ComMessage_Type_UnAck;
    }
    else if (name == "encrypt" || name == "sign")
      ok = _Flag(value, name == "encrypt" ? &request.encrypt : &request.sign);
    else if (name == "timeout")
      ok = StandinCloud_ParseNumber(value, &request.timeout);
    else if (name == "raw")
    {
      request.raw = true;
      request.rawBody.assign(value.size() / 2, 0);
      ok = value.size() % 2 == 0 &&
           hex_parse(value.c_str(), (int32_t)value.size(), request.rawBody.data(), (int32_t)request.rawBody.size()) ==
             (int32_t)request.rawBody.size();
    }
    else if (name == "body")
    {
      json_error_t parseError;
      json_decref(request.body);
      request.body = json_loads(value.c_str(), JSON_DECODE_ANY, &parseError);
      if (request.body == nullptr)
        error = std::string("the body is no JSON: ") + parseError.text;
    }
    else
      ok = false;
    if (!ok)
      error = "bad " + name + ": " + value;
    if (!error.empty())
      break;
  }
  if (error.empty() && (request.method.empty() || request.channel.type == ComValue_Type_NONE))
    error = usage;
  if (!error.empty())
  {
    json_decref(request.body);
    return error.rfind("error", 0) == 0 ? error : "error " + error;
  }
  std::string tag = _Queue(&request, nullptr, &error);
  return tag.empty() ? "error " + error : "ok tag=" + tag;
}

std::string _EnrollCommand(const std::map<std::string, std::string>& options)
{
  Enrolment enrolment;
  enrolment.connection = 0;
  enrolment.timeout = s_DefaultTimeout;
  std::string link, mail, error;
  for (const auto& [name, value] : options)
  {
    uint64_t number = 0;
    bool ok = true;
    if (name == "tag")
      enrolment.tag = value;
    else if (name == "conn")
      ok = StandinCloud_ParseNumber(value, &number) && (enrolment.connection = (int32_t)number) > 0;
    else if (name == "mail")
      mail = value;
    else if (name == "link")
      link = value;
    else if (name == "timeout")
      ok = StandinCloud_ParseNumber(value, &enrolment.timeout);
    else
      ok = false;
    if (!ok)
      return "error usage: enroll [tag=..] [mail=<recipient text>] [link=<link>] [conn=<n>] [timeout=<ms>]";
  }
  if (link.empty())
    link = _LinkFromMail(mail);
  if (link.empty())
    return "error no mail with an enrolment link" + (mail.empty() ? std::string() : " to " + mail);
  if (!_ReadLink(link, &enrolment, &error))
    return "error " + error;
  // Its lines name the connection it went out on, also when the newest was meant.
  StandinCloud_Peer peer;
  if (StandinCloud_GetPeer(enrolment.connection, &peer) != 0)
    return "error no connection";
  enrolment.connection = peer.number;
  if (enrolment.tag.empty())
    enrolment.tag = "e" + std::to_string(s_NextTag++);
  Request request = _EnrolRequest(enrolment, ".key");
  if (_Queue(&request, [enrolment](json_t* line) { _EnrolKey(enrolment, line); }, &error).empty())
    return "error " + error;
  return "ok tag=" + enrolment.tag + " uid=" + enrolment.uid;
}

std::string _UserCommand(const std::vector<std::string>& words)
{
  if (words.size() >= 2 && words[1] == "new" && words.size() <= 4)
  {
    std::string id;
    bool stored = true;
    for (size_t i = 2; i < words.size(); i++)
      if (words[i].rfind("id=", 0) == 0)
        id = words[i].substr(3);
      else if (words[i] == "unknown=1")
        stored = false;
      else
        return "error usage: user new [id=<uuid>] [unknown=1]";
    std::string error;
    id = _NewUser(id, &error, stored);
    return id.empty() ? "error " + error : "ok id=" + id;
  }
  if (words.size() == 2 && words[1] == "list")
  {
    std::string answer = "ok";
    for (const auto& entry : s_Users)
      answer += " " + entry.first;
    return answer;
  }
  return "error usage: user new [id=<uuid>] [unknown=1] | user list";
}

std::string _CloseCommand(const std::map<std::string, std::string>& options)
{
  int32_t connection = 0;
  std::string identity, channel;
  for (const auto& [name, value] : options)
  {
    uint64_t number = 0;
    ComValue parsed;
    if (name == "conn" && StandinCloud_ParseNumber(value, &number))
      connection = (int32_t)number;
    else if (name == "as")
      identity = value;
    else if (name == "channel" && _ParseValue(value, &parsed))
      channel = _Text(&parsed);
    else
      return "error usage: close [conn=<n>] [as=<uuid>] [channel=<value>]";
  }
  int32_t closed = 0;
  for (size_t i = 0; i < s_Sessions.size();)
  {
    AppSession* session = s_Sessions[i];
    if ((connection == 0 || session->connection == connection) && (identity.empty() || session->identity == identity) &&
        (channel.empty() || session->channelText == channel))
    {
      s_Sessions.erase(s_Sessions.begin() + (long)i);
      _DropSession(session);
      ++closed;
      continue;
    }
    ++i;
  }
  return "ok closed=" + std::to_string(closed);
}

} // namespace

std::string StandinApp_Command(const std::string& line, const std::vector<std::string>& words)
{
  const std::string& command = words[0];
  if (command == "user")
    return _UserCommand(words);
  if (command != "request" && command != "enroll" && command != "close" && command != "flood")
    return "";
  std::map<std::string, std::string> options;
  std::string error;
  if (!_Options(line, words, &options, &error))
    return "error " + error;
  return command == "request"  ? _RequestCommand(options)
         : command == "enroll" ? _EnrollCommand(options)
         : command == "flood"  ? StandinFlood_Command(options)
                               : _CloseCommand(options);
}

int32_t StandinApp_LoadUsers(void)
{
  DIR* folder = opendir("users");
  if (folder == nullptr)
    return 0;
  int32_t count = 0;
  while (dirent* entry = readdir(folder))
  {
    std::string name = entry->d_name;
    const std::string suffix = ".private";
    if (name.size() != 36 + suffix.size() || name.compare(36, suffix.size(), suffix) != 0)
      continue;
    std::string id = name.substr(0, 36);
    ComPrivateKey* key = nullptr;
    if (uuid_Validate(id.c_str()) != 1 || ComPrivateKey_InitializePtr(nullptr, &key) < 0 ||
        ComPrivateKey_LoadFromFile(key, ("users/" + name).c_str()) != 0 || ComPrivateKey_SoftUnlock(key) == nullptr)
    {
      ComPrivateKey_DisposePtr(&key);
      fprintf(stderr, "cloud-standin: users/%s cannot be used\n", name.c_str());
      continue;
    }
    _HoldUser(id, key);
    count++;
  }
  closedir(folder);
  return count;
}

int32_t StandinApp_SetIdentity(const char* idText, bool needsKey)
{
  std::string error;
  if (idText == nullptr || uuid_Validate(idText) != 1 || (needsKey && _NewUser(idText, &error).empty()))
    return -1;
  s_Identity = idText;
  return 0;
}

ComPrivateKey* StandinApp_UserKey(const char* idText)
{
  auto known = s_Users.find(idText);
  return known != s_Users.end() ? known->second : nullptr;
}

void StandinApp_MailSent(const char* to, const char* body)
{
  // A handful is all "enroll" ever looks back at.
  if (s_Mails.size() >= 64)
    s_Mails.erase(s_Mails.begin());
  s_Mails.push_back({to != nullptr ? to : "", body != nullptr ? body : ""});
}

void StandinApp_ConnectionClosed(int32_t connection)
{
  StandinFlood_ConnectionClosed(connection);
  for (auto it = s_Pending.begin(); it != s_Pending.end();)
  {
    int32_t number = it->first;
    ++it;
    if (s_Pending[number].session->connection == connection)
      _Finish(number, _Error("disconnected"));
  }
  for (size_t i = 0; i < s_Sessions.size();)
  {
    AppSession* session = s_Sessions[i];
    if (session->connection == connection)
    {
      s_Sessions.erase(s_Sessions.begin() + (long)i);
      _DropSession(session);
      continue;
    }
    ++i;
  }
}

void StandinApp_Work(uint64_t now)
{
  StandinFlood_Work(now);
  std::vector<int32_t> numbers;
  for (const auto& entry : s_Pending)
    numbers.push_back(entry.first);
  for (int32_t number : numbers)
  {
    auto found = s_Pending.find(number);
    if (found == s_Pending.end())
      continue;
    Pending* pending = &found->second;
    if (!pending->sent)
    {
      AppSession* session = pending->session;
      if (!session->encrypt || wComSession_IsEncrypted(session->session))
      {
        int32_t rc = _Transmit(number, pending, now);
        if (rc != 0)
          _Finish(number, _Error("send failed: " + std::to_string(rc)));
        else if ((found = s_Pending.find(number)) != s_Pending.end())
        {
          found->second.sent = true;
          if (found->second.type == ComMessage_Type_UnAck)
          {
            json_t* members = json_object();
            json_object_set_new(members, "sent", json_true());
            _Finish(number, members);
          }
        }
      }
      else if (now >= pending->deadline)
        _Finish(number, _Error("no encrypted session" + (session->state.empty() ? "" : " (" + session->state + ")")));
    }
    else if (now >= pending->deadline + s_GraceAfterDeadline)
      _Finish(number, _Error("timeout"));
  }
}

void StandinApp_Stop(void)
{
  StandinFlood_Stop();
  while (!s_Pending.empty())
    _Finish(s_Pending.begin()->first, _Error("stopped"));
  for (AppSession* session : s_Sessions)
    _DropSession(session);
  s_Sessions.clear();
  for (auto& entry : s_Users)
    ComPrivateKey_DisposePtr(&entry.second);
  s_Users.clear();
  (void)s_Tag;
}
