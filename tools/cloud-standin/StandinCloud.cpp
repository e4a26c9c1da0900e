#include "tools/cloud-standin/StandinCloud.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/md5.h"
#include "Libs/uuid.h"
#include "Libs/wrap_key.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "tools/cloud-standin/StandinApp.h"
#include "tools/cloud-standin/StandinHTTP.h"
#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinUtil.h"

#include <jansson.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char s_Tag[] = "StandinCloud";

StandinCloud_Settings g_StandinCloud_Settings;
StandinCloud_Cue g_StandinCloud_Cue = {0, 0, 0, 0, StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto,
                                       StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto};
std::map<std::string, int32_t> g_StandinCloud_NotificationCodes;

namespace
{

struct Connection;

// One service on one connection: its device and, once sessions are linked in, its server session.
struct Service
{
  Connection* connection;
  const char* name; // "central", "auth", "fish"
  wComDevice* device;
  wComSession* session;
  EventHook* hook;
};

// A connection's stack. The data link's slots point into the record: it is allocated once and
// never moved.
struct Connection
{
  int32_t number;
  int32_t descriptor;
  uint8_t closed;
  const char* reason; // why it ended, for the record
  DataLink link;
  wComNetwork network;
  wComTransport transport;
  Service central;
  Service auth;
  Service fish;
  // The controller behind the connection, as its messages tell it (NONE until then).
  ComValue controllerID;
  ComValue controllerNetwork;
};

int32_t s_Listener = -1;
int32_t s_NextNumber = 1;
std::vector<Connection*> s_Connections;
// The MD5 the last "Data" of each controller (by source text) carried: a heartbeat with another asks again.
std::map<std::string, std::string> s_DataMD5;
// The network each controller's central data named, as the cloud keeps it: a controller that comes
// back on a new connection with unchanged data is not asked for it again, and is known all the same.
std::map<std::string, ComValue> s_DataNetwork;

// The session layer's key store, the stand-in's own: its services' private records (loaded once)
// and the public records in "certs", which peers' "SetKey" and "SetPublicKey" add to.
std::map<std::string, ComPrivateKey*> s_OwnKeys;
std::map<std::string, ComPublicKey*> s_PublicKeys;

/* ------------------------------------------------------------ small helpers */

bool _IsMethod(const ComMessage* message, const char* name)
{
  return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.text, name) == 0;
}

json_t* _ValueText(const ComValue* value)
{
  return json_string(ComValue_ToString(value));
}

json_t* _UUIDText(const uint8_t bytes[16])
{
  char text[40] = {0};
  uuid_ToString(bytes, text);
  return json_string(text);
}

// The common members of a line about a received message.
json_t* _Head(const Service* service, const ComMessage* message)
{
  json_t* object = json_object();
  json_object_set_new(object, "conn", json_integer(service->connection->number));
  json_object_set_new(object, "service", json_string(service->name));
  json_object_set_new(object, "type", json_integer(message->type));
  json_object_set_new(object, "method",
                      message->method.type == ComValue_Type_STRING ? json_string(message->method.value.text)
                                                                   : json_null());
  json_object_set_new(object, "src", _ValueText(&message->src));
  json_object_set_new(object, "aes", json_boolean(message->cryptography.AES_Decrypted != 0));
  json_object_set_new(object, "signed", json_boolean(message->cryptography.RSA_Signed != 0 &&
                                                     message->cryptography.RSA_Validated != 0));
  return object;
}

std::string _Hex(const uint8_t* bytes, uint32_t count)
{
  return StandinUtil_Hex(bytes, count);
}

bool _ReadFile(const std::string& path, std::vector<uint8_t>* out)
{
  std::string text;
  if (!StandinUtil_ReadFile(path, &text))
    return false;
  out->assign(text.begin(), text.end());
  return true;
}

bool _WriteFile(const std::string& path, const uint8_t* bytes, uint32_t count)
{
  return StandinUtil_WriteFile(path, bytes, count);
}

// Sends a response with the body to the request, through the service's session when the request
// came through one (so it leaves under the spawn's key), else straight through the device.
void _Answer(Service* service, ComMessage* request, const std::vector<uint8_t>& body, bool viaSession)
{
  if (g_StandinCloud_Cue.mute)
    return;
  ComMessage* response = nullptr;
  int32_t rc;
  if (viaSession && service->session != nullptr)
  {
    rc = wComSession_CreateResponseMessage(service->session, -1, request, &response);
    if (rc == 0 && Buffer_AddBuffer(&response->body, body.data(), (uint32_t)body.size()) == 0)
      rc = wComSession_SendMessage(service->session, response, 2000, 1, nullptr, nullptr);
    else if (rc == 0)
      rc = -100;
    if (rc != 0 && response != nullptr)
      wComSession_DestroyMessage(service->session, response);
    if (rc != 0)
      VLOG_ERR(s_Tag, "%s: answer failed: %i", service->name, rc);
    return;
  }
  (void)viaSession;
  rc = wComDevice_CreateResponseMessage(service->device, -1, request, &response);
  if (rc == 0 && Buffer_AddBuffer(&response->body, body.data(), (uint32_t)body.size()) == 0)
    rc = wComDevice_SendMessage(service->device, response, 2000, 1);
  else if (rc == 0)
    rc = -100;
  if (rc != 0 && response != nullptr)
    wComDevice_DestroyMessage(service->device, response);
  if (rc != 0)
    VLOG_ERR(s_Tag, "%s: answer failed: %i", service->name, rc);
}

/* ------------------------------------------------------------ central server */

// The first time both the controller's id and its network are known, or when either changes, a
// "controller" line tells the tests they may now send requests to it.
void _Learn(Connection* connection, const ComValue* id, const ComValue* network)
{
  bool changed = false;
  if (id != nullptr && id->type == ComValue_Type_UUID && ComValue_Compare(id, &connection->controllerID) != 0)
  {
    connection->controllerID = *id;
    changed = true;
  }
  if (network != nullptr && network->type != ComValue_Type_NONE &&
      ComValue_Compare(network, &connection->controllerNetwork) != 0)
  {
    connection->controllerNetwork = *network;
    changed = true;
  }
  if (!changed || connection->controllerID.type == ComValue_Type_NONE ||
      connection->controllerNetwork.type == ComValue_Type_NONE)
    return;
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(connection->number));
  json_object_set_new(line, "id", _ValueText(&connection->controllerID));
  json_object_set_new(line, "network", _ValueText(&connection->controllerNetwork));
  StandinRecord_Write("controller", line);
}

void _Heartbeat(Service* service, ComMessage* message)
{
  auto network = s_DataNetwork.find(ComValue_ToString(&message->src));
  _Learn(service->connection, &message->src, network != s_DataNetwork.end() ? &network->second : nullptr);
  json_t* line = _Head(service, message);
  uint8_t marker = 0;
  uint8_t md5[16];
  bool valid = Buffer_ReadUInt8(&message->body, &marker) == 0 && marker == 1 &&
               Buffer_ReadBuffer(&message->body, md5, 16) == 16;
  json_object_set_new(line, "valid", json_boolean(valid));
  if (!valid)
  {
    StandinRecord_Write("heartbeat", line);
    return;
  }
  std::string md5Text = _Hex(md5, 16);
  json_object_set_new(line, "md5", json_string(md5Text.c_str()));
  uint8_t flag;
  if (g_StandinCloud_Cue.dataOnce)
    flag = 1;
  else if (g_StandinCloud_Cue.heartbeatFlag != StandinCloud_Auto)
    flag = (uint8_t)g_StandinCloud_Cue.heartbeatFlag;
  else
  {
    auto known = s_DataMD5.find(ComValue_ToString(&message->src));
    flag = known == s_DataMD5.end() || known->second != md5Text ? 1 : 0;
  }
  g_StandinCloud_Cue.dataOnce = 0;
  json_object_set_new(line, "reply", json_integer(flag));
  json_object_set_new(line, "answered", json_boolean(!g_StandinCloud_Cue.mute));
  StandinRecord_Write("heartbeat", line);
  _Answer(service, message, {1, 0, flag}, false);
}

void _Data(Service* service, ComMessage* message)
{
  json_t* line = _Head(service, message);
  uint8_t marker = 0;
  uint8_t md5[16];
  const char* text = nullptr;
  bool valid = Buffer_ReadUInt8(&message->body, &marker) == 0 && marker == 1 &&
               Buffer_ReadBuffer(&message->body, md5, 16) == 16 && Buffer_ReadString(&message->body, &text) == 0;
  json_object_set_new(line, "valid", json_boolean(valid));
  if (valid)
  {
    std::string md5Text = _Hex(md5, 16);
    MD5_Context context;
    uint8_t computed[16];
    MD5_Init(&context);
    MD5_Update(&context, text, strlen(text));
    MD5_Final(computed, &context);
    json_object_set_new(line, "md5", json_string(md5Text.c_str()));
    json_object_set_new(line, "md5Matches", json_boolean(memcmp(md5, computed, 16) == 0));
    json_error_t error;
    json_t* data = json_loads(text, 0, &error);
    ComValue network;
    ComValue_Clear(&network);
    const char* networkText = json_string_value(json_object_get(data, "network"));
    if (networkText != nullptr && ComValue_Parse(networkText, &network) > 0)
    {
      s_DataNetwork[ComValue_ToString(&message->src)] = network;
      _Learn(service->connection, &message->src, &network);
    }
    json_object_set_new(line, "json", data != nullptr ? data : json_string(text));
    s_DataMD5[ComValue_ToString(&message->src)] = md5Text;
  }
  StandinRecord_Write("data", line);
}

int32_t _CentralReceived(void* context, ComMessage* message, uint64_t now)
{
  Service* service = (Service*)context;
  if (message->type == ComMessage_Type_Request && _IsMethod(message, "Heartbeat"))
  {
    _Heartbeat(service, message);
    return 1;
  }
  if (message->type == ComMessage_Type_Ack && _IsMethod(message, "Data"))
  {
    _Data(service, message);
    return 1;
  }
  StandinRecord_Write("unhandled", _Head(service, message));
  return 0;
}

/* ------------------------------------------------------------ key store of the authentication service */

// Raw records as peers sent them (or as the stand-in made them), in "keys/<id>.private" and
// "keys/<id>.public"; the service's own private records are never among them.
std::string _KeyPath(const char* idText, const char* suffix)
{
  return std::string("keys/") + idText + suffix;
}

void _Md5(const std::vector<uint8_t>& bytes, uint8_t out[16])
{
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, bytes.data(), bytes.size());
  MD5_Final(out, &context);
}

// Splits "<.private record><.public record>" at the body's cursor; false when either does not parse.
bool _ReadKeyPair(ComMessage* message, std::vector<uint8_t>* privateRecord, std::vector<uint8_t>* publicRecord,
                  char idText[40], int32_t* lockType)
{
  ComPrivateKey privateKey;
  ComPublicKey publicKey;
  bool ok = false;
  if (ComPrivateKey_Initialize(&privateKey, nullptr) < 0)
    return false;
  if (ComPublicKey_Initialize(&publicKey, nullptr) >= 0)
  {
    const uint8_t* start = Buffer_GetReadPtr(&message->body);
    if (start != nullptr && ComPrivateKey_FromBuffer(&privateKey, &message->body) == 0)
    {
      const uint8_t* middle = Buffer_GetReadPtr(&message->body);
      privateRecord->assign(start, middle);
      if (ComPublicKey_FromBuffer(&publicKey, &message->body) == 0)
      {
        const uint8_t* end = Buffer_GetReadPtr(&message->body);
        publicRecord->assign(middle, end != nullptr ? end : middle);
        uuid_ToString(publicKey.id.data, idText);
        *lockType = privateKey.lockType;
        ok = memcmp(publicKey.id.data, privateKey.id.data, 16) == 0;
      }
    }
    ComPublicKey_Dispose(&publicKey);
  }
  ComPrivateKey_Dispose(&privateKey);
  return ok;
}

// Stores a peer's pair; its public record also goes to "certs" so the session layer can check the
// peer's signatures from now on.
void _StoreKeyPair(const char* idText, const std::vector<uint8_t>& privateRecord,
                   const std::vector<uint8_t>& publicRecord)
{
  if (!privateRecord.empty())
    _WriteFile(_KeyPath(idText, ".private"), privateRecord.data(), (uint32_t)privateRecord.size());
  _WriteFile(_KeyPath(idText, ".public"), publicRecord.data(), (uint32_t)publicRecord.size());
  _WriteFile(std::string("certs/") + idText + ".public", publicRecord.data(), (uint32_t)publicRecord.size());
  auto known = s_PublicKeys.find(idText);
  if (known != s_PublicKeys.end())
  {
    ComPublicKey_DisposePtr(&known->second);
    s_PublicKeys.erase(known);
  }
}

ComPublicKey* _FindKey(const char* idText)
{
  auto known = s_PublicKeys.find(idText);
  if (known != s_PublicKeys.end())
    return known->second;
  ComPublicKey* record = nullptr;
  if (ComPublicKey_InitializePtr(idText, &record) != 1)
  {
    ComPublicKey_DisposePtr(&record);
    return nullptr;
  }
  s_PublicKeys[idText] = record;
  return record;
}

int32_t _RequestKey(const char* idText)
{
  json_t* line = json_object();
  json_object_set_new(line, "id", json_string(idText));
  StandinRecord_Write("unknownsigner", line);
  return 1;
}

// The services' own keys, and the keys of the users the stand-in acts for.
ComPrivateKey* _OwnKey(const char* idText)
{
  auto known = s_OwnKeys.find(idText);
  return known != s_OwnKeys.end() ? known->second : StandinApp_UserKey(idText);
}

void _GetKey(Service* service, ComMessage* message, bool viaSession)
{
  json_t* line = _Head(service, message);
  uint8_t version = 0;
  uint8_t id[16];
  uint8_t hasHashes = 0;
  uint8_t isSigned = 0, isSelfSigned = 0, privateMD5[16] = {0}, publicMD5[16] = {0};
  bool valid = Buffer_ReadUInt8(&message->body, &version) == 0 && version == 2 &&
               Buffer_ReadBuffer(&message->body, id, 16) == 16 && Buffer_ReadUInt8(&message->body, &hasHashes) == 0;
  if (valid && hasHashes == 1)
    valid = Buffer_ReadUInt8(&message->body, &isSigned) == 0 && Buffer_ReadUInt8(&message->body, &isSelfSigned) == 0 &&
            Buffer_ReadBuffer(&message->body, privateMD5, 16) == 16 &&
            Buffer_ReadBuffer(&message->body, publicMD5, 16) == 16;
  json_object_set_new(line, "valid", json_boolean(valid));
  json_object_set_new(line, "version", json_integer(version));
  if (!valid)
  {
    StandinRecord_Write("getkey", line);
    return;
  }
  char idText[40] = {0};
  uuid_ToString(id, idText);
  json_object_set_new(line, "id", json_string(idText));
  json_object_set_new(line, "hashes", json_boolean(hasHashes == 1));
  if (hasHashes == 1)
  {
    json_object_set_new(line, "isSigned", json_integer(isSigned));
    json_object_set_new(line, "isSelfSigned", json_integer(isSelfSigned));
    json_object_set_new(line, "privateMD5", StandinRecord_Hex(privateMD5, 16));
    json_object_set_new(line, "publicMD5", StandinRecord_Hex(publicMD5, 16));
  }

  std::vector<uint8_t> privateRecord, publicRecord;
  bool havePublic = _ReadFile(_KeyPath(idText, ".public"), &publicRecord);
  // A private record goes back only to the identity it belongs to.
  uuid requester;
  bool own = ComValue_ToUUID(&message->src, &requester) == 0 && memcmp(requester.data, id, 16) == 0;
  bool havePrivate = own && _ReadFile(_KeyPath(idText, ".private"), &privateRecord);

  int32_t code;
  if (g_StandinCloud_Cue.getKeyCode != StandinCloud_Auto)
    code = g_StandinCloud_Cue.getKeyCode;
  else if (!havePublic)
    code = 2; // unknown here: the controller answers with "SetKey" for its own keys
  else
  {
    uint8_t md5[16];
    _Md5(publicRecord, md5);
    bool same = hasHashes == 1 && memcmp(md5, publicMD5, 16) == 0;
    if (same && havePrivate)
    {
      _Md5(privateRecord, md5);
      same = memcmp(md5, privateMD5, 16) == 0;
    }
    code = same ? 1 : 0;
  }
  int32_t replyVersion = g_StandinCloud_Cue.getKeyVersion != StandinCloud_Auto ? g_StandinCloud_Cue.getKeyVersion : 2;
  bool sendPrivate = g_StandinCloud_Cue.getKeyPrivate != StandinCloud_Auto ? g_StandinCloud_Cue.getKeyPrivate != 0
                                                                             : havePrivate;
  bool sendPublic = g_StandinCloud_Cue.getKeyPublic != StandinCloud_Auto ? g_StandinCloud_Cue.getKeyPublic != 0
                                                                           : havePublic;
  std::vector<uint8_t> body = {(uint8_t)replyVersion, (uint8_t)(int8_t)code};
  if (code == 0)
  {
    if (replyVersion == 1)
    {
      body.insert(body.end(), privateRecord.begin(), privateRecord.end());
      body.insert(body.end(), publicRecord.begin(), publicRecord.end());
    }
    else
    {
      body.push_back(sendPrivate ? 1 : 0);
      if (sendPrivate)
        body.insert(body.end(), privateRecord.begin(), privateRecord.end());
      body.push_back(sendPublic ? 1 : 0);
      if (sendPublic)
        body.insert(body.end(), publicRecord.begin(), publicRecord.end());
    }
  }
  json_object_set_new(line, "replyVersion", json_integer(replyVersion));
  json_object_set_new(line, "code", json_integer(code));
  if (code == 0)
  {
    json_object_set_new(line, "sentPrivate", json_boolean(replyVersion == 1 ? !privateRecord.empty() : sendPrivate));
    json_object_set_new(line, "sentPublic", json_boolean(replyVersion == 1 ? !publicRecord.empty() : sendPublic));
  }
  StandinRecord_Write("getkey", line);
  _Answer(service, message, body, viaSession);
}

void _SetKey(Service* service, ComMessage* message, bool viaSession, const char* event);

// "SetPublicKey" in the form the controller sends: u8 1 and its ".public" record signed by itself
// (its private record never travels unencrypted). The signature shows the sender holds the key.
bool _ReadSignedPublicKey(ComMessage* message, std::vector<uint8_t>* publicRecord, char idText[40])
{
  ComPublicKey publicKey;
  if (ComPublicKey_Initialize(&publicKey, nullptr) < 0)
    return false;
  bool ok = false;
  const uint8_t* start = Buffer_GetReadPtr(&message->body);
  if (start != nullptr && ComPublicKey_FromBuffer(&publicKey, &message->body) == 0)
  {
    const uint8_t* end = Buffer_GetReadPtr(&message->body);
    publicRecord->assign(start, end != nullptr ? end : start);
    uuid_ToString(publicKey.id.data, idText);
    ok = publicKey.isSigned && memcmp(publicKey.signID.data, publicKey.id.data, 16) == 0 &&
         ComPublicKey_Verify(&publicKey, publicKey.key) == 0;
  }
  ComPublicKey_Dispose(&publicKey);
  return ok;
}

void _SetPublicKey(Service* service, ComMessage* message, bool viaSession)
{
  // Version 2 is the older form with the pair, which _SetKey reads.
  if (message->body.unread == 0 || message->body.readPtr[0] != 1)
  {
    _SetKey(service, message, viaSession, "setpublickey");
    return;
  }
  uint8_t version = 0;
  Buffer_ReadUInt8(&message->body, &version);
  json_t* line = _Head(service, message);
  std::vector<uint8_t> publicRecord;
  char idText[40] = {0};
  bool valid = _ReadSignedPublicKey(message, &publicRecord, idText);
  json_object_set_new(line, "valid", json_boolean(valid));
  json_object_set_new(line, "version", json_integer(version));
  if (valid)
  {
    uint8_t md5[16];
    json_object_set_new(line, "id", json_string(idText));
    _Md5(publicRecord, md5);
    json_object_set_new(line, "publicMD5", StandinRecord_Hex(md5, 16));
    _StoreKeyPair(idText, {}, publicRecord);
  }
  StandinRecord_Write("setpublickey", line);
  if (message->type == ComMessage_Type_Request)
    _Answer(service, message, {1, (uint8_t)(valid ? 0 : (uint8_t)(int8_t)-1)}, viaSession);
}

void _SetKey(Service* service, ComMessage* message, bool viaSession, const char* event)
{
  json_t* line = _Head(service, message);
  uint8_t version = 0;
  std::vector<uint8_t> privateRecord, publicRecord;
  char idText[40] = {0};
  int32_t lockType = -1;
  uint8_t want = strcmp(event, "setkey") == 0 ? 1 : 2;
  bool valid = Buffer_ReadUInt8(&message->body, &version) == 0 && version == want &&
               _ReadKeyPair(message, &privateRecord, &publicRecord, idText, &lockType);
  json_object_set_new(line, "valid", json_boolean(valid));
  json_object_set_new(line, "version", json_integer(version));
  if (valid)
  {
    uint8_t md5[16];
    json_object_set_new(line, "id", json_string(idText));
    _Md5(privateRecord, md5);
    json_object_set_new(line, "privateMD5", StandinRecord_Hex(md5, 16));
    _Md5(publicRecord, md5);
    json_object_set_new(line, "publicMD5", StandinRecord_Hex(md5, 16));
    // The service must only ever see the locked form of a private key.
    json_object_set_new(line, "locked", json_boolean(lockType == ComPrivateKey_Lock_AES_256_CBC));
    _StoreKeyPair(idText, privateRecord, publicRecord);
  }
  StandinRecord_Write(event, line);
  if (message->type == ComMessage_Type_Request)
    _Answer(service, message, {1, (uint8_t)(valid ? 0 : (uint8_t)(int8_t)-1)}, viaSession);
}

json_t* _ReadStrings(Buffer* body, int count, bool* valid)
{
  json_t* list = json_array();
  for (int i = 0; i < count && *valid; ++i)
  {
    const char* text = nullptr;
    *valid = Buffer_ReadString(body, &text) == 0;
    if (*valid)
      json_array_append_new(list, json_string(text));
  }
  return list;
}

void _Notification(Service* service, ComMessage* message, bool viaSession)
{
  json_t* line = _Head(service, message);
  uint8_t version = 0;
  uint8_t id[16];
  bool valid = Buffer_ReadUInt8(&message->body, &version) == 0 && (version == 1 || version == 2) &&
               Buffer_ReadBuffer(&message->body, id, 16) == 16;
  json_object_set_new(line, "version", json_integer(version));
  if (valid)
  {
    json_object_set_new(line, "id", _UUIDText(id));
    json_t* texts = _ReadStrings(&message->body, 2, &valid);
    if (valid)
    {
      json_object_set(line, "title", json_array_get(texts, 0));
      json_object_set(line, "text", json_array_get(texts, 1));
    }
    json_decref(texts);
  }
  uint8_t count = 0;
  if (valid && version == 2)
  {
    valid = Buffer_ReadUInt8(&message->body, &count) == 0;
    if (valid)
      json_object_set_new(line, "strings", _ReadStrings(&message->body, count, &valid));
  }
  int32_t code = g_StandinCloud_Cue.notificationCode != StandinCloud_Auto ? g_StandinCloud_Cue.notificationCode : 0;
  const char* recipient = json_string_value(json_object_get(line, "id"));
  auto chosen = recipient != nullptr ? g_StandinCloud_NotificationCodes.find(recipient)
                                     : g_StandinCloud_NotificationCodes.end();
  if (chosen != g_StandinCloud_NotificationCodes.end())
    code = chosen->second;
  json_object_set_new(line, "valid", json_boolean(valid));
  json_object_set_new(line, "code", json_integer(code));
  StandinRecord_Write("notification", line);
  if (message->type == ComMessage_Type_Request)
    _Answer(service, message, {1, (uint8_t)code}, viaSession);
}

void _Mail(Service* service, ComMessage* message, bool viaSession)
{
  json_t* line = _Head(service, message);
  uint8_t version = 0;
  bool valid = Buffer_ReadUInt8(&message->body, &version) == 0 && version == 1;
  if (valid)
  {
    json_t* texts = _ReadStrings(&message->body, 3, &valid);
    if (valid)
    {
      json_object_set(line, "to", json_array_get(texts, 0));
      json_object_set(line, "subject", json_array_get(texts, 1));
      json_object_set(line, "body", json_array_get(texts, 2));
      StandinApp_MailSent(json_string_value(json_array_get(texts, 0)), json_string_value(json_array_get(texts, 2)));
    }
    json_decref(texts);
  }
  json_object_set_new(line, "valid", json_boolean(valid));
  StandinRecord_Write("mail", line);
  if (message->type == ComMessage_Type_Request)
    _Answer(service, message, {1, 0}, viaSession);
}

int32_t _AuthRequest(Service* service, ComMessage* message, bool viaSession)
{
  if (_IsMethod(message, "GetKey"))
    _GetKey(service, message, viaSession);
  else if (_IsMethod(message, "SetKey"))
    _SetKey(service, message, viaSession, "setkey");
  else if (_IsMethod(message, "SetPublicKey"))
    _SetPublicKey(service, message, viaSession);
  else if (_IsMethod(message, "SendNotification"))
    _Notification(service, message, viaSession);
  else if (_IsMethod(message, "SendMail"))
    _Mail(service, message, viaSession);
  else
  {
    StandinRecord_Write("unhandled", _Head(service, message));
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------ file-transfer service */

int32_t _FishRequest(Service* service, ComMessage* message, bool viaSession)
{
  if (!_IsMethod(message, "req") || message->type != ComMessage_Type_Request)
  {
    StandinRecord_Write("unhandled", _Head(service, message));
    return 0;
  }
  json_t* line = _Head(service, message);
  uint8_t first = 0, second = 0;
  uint32_t size = 0;
  uint8_t md5[16];
  const char* path = nullptr;
  bool valid = Buffer_ReadUInt8(&message->body, &first) == 0 && first == 1 &&
               Buffer_ReadUInt32(&message->body, &size) == 0 && Buffer_ReadUInt8(&message->body, &second) == 0 &&
               second == 1 && Buffer_ReadBuffer(&message->body, md5, 16) == 16 &&
               Buffer_ReadString(&message->body, &path) == 0;
  json_object_set_new(line, "valid", json_boolean(valid));
  if (!valid)
  {
    StandinRecord_Write("req", line);
    return 1;
  }
  std::string name = _Hex(md5, 16);
  uint8_t readKey[16], writeKey[16];
  int32_t held = StandinHTTP_OfferTransfer(name.c_str(), readKey, writeKey);
  // Without keys (no random bytes) the transfer is refused.
  int32_t code = g_StandinCloud_Cue.fishCode != StandinCloud_Auto ? g_StandinCloud_Cue.fishCode
                 : held < 0                                       ? -1
                                                                  : held;
  std::string url = g_StandinCloud_Settings.fileBaseURL + "/fish/" + name;
  json_object_set_new(line, "size", json_integer(size));
  json_object_set_new(line, "md5", json_string(name.c_str()));
  json_object_set_new(line, "path", json_string(path));
  json_object_set_new(line, "code", json_integer(code));
  json_object_set_new(line, "url", json_string(url.c_str()));
  json_object_set_new(line, "readKey", StandinRecord_Hex(readKey, 16));
  json_object_set_new(line, "writeKey", StandinRecord_Hex(writeKey, 16));
  StandinRecord_Write("req", line);
  std::vector<uint8_t> body = {1, (uint8_t)(int8_t)code};
  body.insert(body.end(), url.begin(), url.end());
  body.push_back(0);
  body.insert(body.end(), readKey, readKey + 16);
  if (code == 0)
    body.insert(body.end(), writeKey, writeKey + 16);
  _Answer(service, message, body, viaSession);
  return 1;
}

// Without a session (or for what reaches the device past its sessions): the services' plain path.
int32_t _AuthReceived(void* context, ComMessage* message, uint64_t now)
{
  return _AuthRequest((Service*)context, message, false);
}

int32_t _FishReceived(void* context, ComMessage* message, uint64_t now)
{
  return _FishRequest((Service*)context, message, false);
}

// What the server sessions hand over: requests that came through an encrypted spawn (decrypted) and
// the plain ones ("SetPublicKey" is sent plain because encryption failed).
int32_t _AuthSession(void* owner, ComMessage* message, uint64_t now)
{
  _AuthRequest((Service*)owner, message, true);
  return 1;
}

int32_t _FishSession(void* owner, ComMessage* message, uint64_t now)
{
  _FishRequest((Service*)owner, message, true);
  return 1;
}

int32_t _SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  Service* service = (Service*)hook->user;
  if (eventId != wComSession_Event_NewEncryptSpawn && eventId != wComSession_Event_EncryptUnSpawned)
    return 0;
  wComSession* spawn = (wComSession*)argument;
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(service->connection->number));
  json_object_set_new(line, "service", json_string(service->name));
  json_object_set_new(line, "remote", _ValueText(&spawn->remoteID));
  json_object_set_new(line, "function", _ValueText(&spawn->function));
  if (eventId == wComSession_Event_NewEncryptSpawn)
    json_object_set_new(line, "validated", json_boolean(spawn->m_RemoteValidated != 0));
  StandinRecord_Write(eventId == wComSession_Event_NewEncryptSpawn ? "encrypted" : "unencrypted", line);
  return 0;
}

void _OpenSession(Service* service, const char* channel, wComSession_MessageCallback callback)
{
  ComValue function, channelValue;
  ComValue_SetString(&function, "Core", 0);
  ComValue_SetString(&channelValue, channel, 0);
  if (wComDevice_CreateSession(service->device, nullptr, &function, &channelValue, nullptr, &service->session) != 0)
  {
    service->session = nullptr;
    VLOG_ERR(s_Tag, "%s: no session", service->name);
    return;
  }
  service->session->owner = service;
  service->session->messageCallback = callback;
  // A server session serves whoever asks and has no peer to tell it is alive ("CF" would go to every
  // device of the network); its encrypted spawns keep their peers' children alive themselves.
  service->session->keepAliveDue = UINT64_MAX;
  service->hook = EventHooks_Hook(&service->session->hooks, service, _SessionEvent);
}

/* ------------------------------------------------------------ what reaches no device */

int32_t _Unhandled(void* context, ComMessage* message, uint64_t now)
{
  Connection* connection = (Connection*)context;
  // Every session of the controller sends "CF" to its peer; only the ones nobody here serves arrive
  // here, and they are not worth a line each.
  if (_IsMethod(message, "CF"))
    return 0;
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(connection->number));
  json_object_set_new(line, "type", json_integer(message->type));
  json_object_set_new(line, "method", message->method.type == ComValue_Type_STRING
                                          ? json_string(message->method.value.text)
                                          : json_null());
  json_object_set_new(line, "src", _ValueText(&message->src));
  json_object_set_new(line, "dst", _ValueText(&message->dst));
  json_object_set_new(line, "network", _ValueText(&message->network));
  json_object_set_new(line, "function", _ValueText(&message->function));
  json_object_set_new(line, "channel", _ValueText(&message->channel));
  StandinRecord_Write("unhandled", line);
  return 0;
}

/* ------------------------------------------------------------ carrier over the accepted socket */

int32_t _Read(void* context, uint8_t* buffer, uint32_t capacity)
{
  Connection* connection = (Connection*)context;
  if (connection->closed)
    return 0;
  ssize_t got = recv(connection->descriptor, buffer, capacity, MSG_DONTWAIT);
  if (got > 0)
    return (int32_t)got;
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
  {
    connection->closed = 1;
    connection->reason = got == 0 ? "peer closed" : "read failed";
  }
  return 0;
}

int32_t _Write(void* context, const uint8_t* bytes, uint32_t count)
{
  Connection* connection = (Connection*)context;
  if (connection->closed || g_StandinCloud_Cue.silent)
    return 0;
  ssize_t sent = send(connection->descriptor, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0)
    return (int32_t)sent;
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
  {
    connection->closed = 1;
    connection->reason = "write failed";
  }
  return 0;
}

// The link gives up after 6 s without a frame, as the controller's does.
int32_t _Disconnect(void* context)
{
  Connection* connection = (Connection*)context;
  if (!connection->closed)
  {
    connection->closed = 1;
    connection->reason = "link timeout";
  }
  return 0;
}

int32_t _SendUTC(Connection* connection, uint8_t form, uint64_t wallMS)
{
  ComMessage* message = nullptr;
  if (wComTransport_CreateMessage(&connection->transport, ComMessage_Type_Service, -1, &message) != 0)
    return -1;
  message->proto = ComMessage_ProtoType_WCOM;
  ComValue_Clear(&message->src);
  ComValue_Clear(&message->dst);
  ComValue_Clear(&message->network);
  ComMessage_SetMethodString(message, "UTC");
  Buffer_AddUInt8(&message->body, form);
  if (form == 1)
    Buffer_AddDouble(&message->body, (double)wallMS);
  else
    Buffer_AddUInt64(&message->body, wallMS);
  if (wComTransport_SendMessage(&connection->transport, message, 1000, 1) != 0)
  {
    wComTransport_DestroyMessage(&connection->transport, message);
    return -2;
  }
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(connection->number));
  json_object_set_new(line, "form", json_integer(form));
  json_object_set_new(line, "ms", json_integer((json_int_t)wallMS));
  StandinRecord_Write("utc", line);
  return 0;
}

void _CreateService(Connection* connection, Service* service, const char* name, const ComValue* id,
                    const ComValue* network, wCom_ReceivedFn received)
{
  service->connection = connection;
  service->name = name;
  service->device = nullptr;
  if (wComTransport_CreateDevice(&connection->transport, id, network, &service->device) != 0)
  {
    VLOG_ERR(s_Tag, "%s: no device", name);
    service->device = nullptr;
    return;
  }
  service->device->m_FuncOut = {service, nullptr, received};
}

Connection* _Open(int32_t descriptor, const sockaddr_in& peer)
{
  Connection* connection = new Connection();
  ComValue_Clear(&connection->controllerID);
  ComValue_Clear(&connection->controllerNetwork);
  connection->number = s_NextNumber++;
  connection->descriptor = descriptor;
  DataLink_Initialize(&connection->link);
  DataLink_SetupRecord setup = {connection, nullptr, _Read, _Write, nullptr, nullptr, _Disconnect};
  DataLink_Setup(&connection->link, &setup);
  wComNetwork_Initialize(&connection->network);
  wComTransport_Initialize(&connection->transport);
  connection->link.m_FuncOut = {&connection->network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  // The stand-in's clock is its own: acceptTime stays 0, so a "UTC" from the peer is just recorded.
  connection->network.m_FuncOut = {&connection->transport, wComTransport_LayerNext, wComTransport_LayerReceived};
  connection->transport.m_FuncIn = {&connection->network, wComNetwork_GetMaxSize};
  connection->transport.m_FuncOut = {connection, nullptr, _Unhandled};

  const StandinCloud_Settings& settings = g_StandinCloud_Settings;
  _CreateService(connection, &connection->central, "central", &settings.cloudID, &settings.cloudNetwork,
                 _CentralReceived);
  _CreateService(connection, &connection->auth, "auth", &settings.authID, &settings.authNetwork, _AuthReceived);
  _CreateService(connection, &connection->fish, "fish", &settings.fishID, &settings.fishNetwork, _FishReceived);
  connection->auth.session = connection->fish.session = nullptr;
  if (connection->auth.device != nullptr)
    _OpenSession(&connection->auth, "Auth", _AuthSession);
  if (connection->fish.device != nullptr)
    _OpenSession(&connection->fish, "Fish", _FishSession);

  char address[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(connection->number));
  json_object_set_new(line, "peer", json_string(address));
  json_object_set_new(line, "port", json_integer(ntohs(peer.sin_port)));
  StandinRecord_Write("connect", line);
  if (settings.utcOnConnect)
    _SendUTC(connection, 2, SystemTimeMS());
  return connection;
}

void _Close(Connection* connection)
{
  json_t* line = json_object();
  json_object_set_new(line, "conn", json_integer(connection->number));
  json_object_set_new(line, "reason", json_string(connection->reason != nullptr ? connection->reason : "closed"));
  StandinRecord_Write("disconnect", line);
  StandinApp_ConnectionClosed(connection->number);
  for (Service* service : {&connection->auth, &connection->fish})
    if (service->session != nullptr)
    {
      if (service->hook != nullptr)
        EventHooks_Unhook(&service->session->hooks, service->hook);
      wComDevice_DestroySession(service->device, service->session);
      service->session = nullptr;
    }
  // Without a disconnect operation the link's dispose closes nothing; the socket is ours to close.
  connection->link.setup.disconnect = nullptr;
  DataLink_Dispose(&connection->link);
  wComTransport_Dispose(&connection->transport);
  wComNetwork_Dispose(&connection->network);
  if (connection->descriptor >= 0)
    close(connection->descriptor);
  delete connection;
}

void _Accept(void)
{
  for (;;)
  {
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    int32_t descriptor = accept4(s_Listener, (sockaddr*)&peer, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0)
      return;
    if (g_StandinCloud_Cue.refuse)
    {
      json_t* line = json_object();
      json_object_set_new(line, "port", json_integer(ntohs(peer.sin_port)));
      StandinRecord_Write("refused", line);
      close(descriptor);
      continue;
    }
    s_Connections.push_back(_Open(descriptor, peer));
  }
}

/* ------------------------------------------------------------ keys */

int32_t _PrepareKey(const ComValue* id)
{
  uuid value;
  if (ComValue_ToUUID(id, &value) != 0)
    return -1;
  char idText[40] = {0};
  uuid_ToString(value.data, idText);
  ComPrivateKey* ownKey = nullptr;
  ComPublicKey publicKey;
  int32_t loaded = ComPrivateKey_InitializePtr(idText, &ownKey);
  if (loaded < 0)
    return -2;
  ComPrivateKey& privateKey = *ownKey;
  int32_t rc = 0;
  if (ComPublicKey_Initialize(&publicKey, idText) < 0)
    rc = -3;
  else
  {
    if (loaded != 1 || ComPrivateKey_SoftUnlock(&privateKey) == nullptr || !ComPublicKey_IsValid(&publicKey))
    {
      VLOG_INF(s_Tag, "making the key of %s", idText);
      if (ComPrivateKey_Generate(&privateKey, ComKey_Size_1024, idText) != 0)
        rc = -4;
      else if (ComPrivateKey_ExportPublicKey(&privateKey, &publicKey) != 0)
        rc = -5;
      else if (ComPrivateKey_Lock(&privateKey) != 0 || ComPrivateKey_Save(&privateKey) != 0)
        rc = -6;
      else if (ComPublicKey_Save(&publicKey) != 0)
        rc = -7;
    }
    if (rc == 0)
    {
      // What the authentication service hands out for this identity: its public record.
      std::vector<uint8_t> record;
      if (!_ReadFile(std::string("certs/") + idText + ".public", &record) ||
          !_WriteFile(_KeyPath(idText, ".public"), record.data(), (uint32_t)record.size()))
        rc = -8;
    }
    ComPublicKey_Dispose(&publicKey);
  }
  if (rc == 0)
    s_OwnKeys[idText] = ownKey;
  else
  {
    ComPrivateKey_DisposePtr(&ownKey);
    VLOG_ERR(s_Tag, "the key of %s: %i", idText, rc);
  }
  return rc;
}

} // namespace

int32_t StandinCloud_PrepareKeys(void)
{
  if (Folder_CreateRecursive("certs") < 0 || Folder_CreateRecursive("keys") < 0)
    return -1;
  // The private records are locked under a wrap key of the stand-in's own (main points the global
  // wrap-key path into the data folder), made on the first start.
  uint8_t wrapKey[WRAP_KEY_SIZE];
  char cloudText[40] = {0};
  uuid cloud;
  if (ComValue_ToUUID(&g_StandinCloud_Settings.cloudID, &cloud) != 0)
    return -1;
  uuid_ToString(cloud.data, cloudText);
  int32_t made = wrap_key_generate(cloudText, wrapKey);
  if (made < 0 || (made == 1 && wrap_key_write(cloudText, wrapKey) < 0))
    return -2;
  memset(wrapKey, 0, sizeof wrapKey);
  const StandinCloud_Settings& settings = g_StandinCloud_Settings;
  for (const ComValue* id : {&settings.cloudID, &settings.authID, &settings.fishID})
  {
    int32_t rc = _PrepareKey(id);
    if (rc != 0)
      return rc;
  }
  return 0;
}

int32_t StandinCloud_Start(uint16_t port, uint16_t* bound)
{
  g_wComDevice_SessionOps = &g_wComSession_DeviceOps;
  g_wComSession_KeyStore = {_FindKey, _RequestKey, _FindKey, _OwnKey};
  s_Listener = StandinUtil_Listen(SOCK_STREAM, port, bound);
  return s_Listener >= 0 ? 0 : -1;
}

void StandinCloud_Stop(void)
{
  for (Connection* connection : s_Connections)
  {
    connection->reason = "stopped";
    _Close(connection);
  }
  s_Connections.clear();
  if (s_Listener >= 0)
    close(s_Listener);
  s_Listener = -1;
  for (auto& entry : s_OwnKeys)
    ComPrivateKey_DisposePtr(&entry.second);
  s_OwnKeys.clear();
  for (auto& entry : s_PublicKeys)
    ComPublicKey_DisposePtr(&entry.second);
  s_PublicKeys.clear();
}

int32_t StandinCloud_Descriptors(int32_t* out, int32_t capacity)
{
  int32_t count = 0;
  if (s_Listener >= 0 && count < capacity)
    out[count++] = s_Listener;
  for (Connection* connection : s_Connections)
    if (count < capacity)
      out[count++] = connection->descriptor;
  return count;
}

void StandinCloud_Work(uint64_t now)
{
  if (s_Listener >= 0)
    _Accept();
  for (size_t i = 0; i < s_Connections.size();)
  {
    Connection* connection = s_Connections[i];
    // A few link steps a pass, more while frames are still going out (a flood must not be held back
    // by this side's pass rate): each reads at most one frame's worth and writes at most 200 bytes.
    for (int step = 0; step < 64 && !connection->closed; ++step)
    {
      DataLink_Work(&connection->link, now);
      if (step >= 3 && connection->link.tx.message.body.unread == 0)
        break;
    }
    if (!connection->closed)
      wComTransport_Work(&connection->transport, now);
    if (connection->closed)
    {
      _Close(connection);
      s_Connections.erase(s_Connections.begin() + (long)i);
      continue;
    }
    ++i;
  }
}

int32_t StandinCloud_DropAll(void)
{
  int32_t count = 0;
  for (Connection* connection : s_Connections)
    if (!connection->closed)
    {
      connection->closed = 1;
      connection->reason = "dropped";
      ++count;
    }
  return count;
}

int32_t StandinCloud_SendUTC(uint8_t form, uint64_t wallMS)
{
  int32_t count = 0;
  for (Connection* connection : s_Connections)
    if (!connection->closed && _SendUTC(connection, form, wallMS) == 0)
      ++count;
  return count;
}

int32_t StandinCloud_ConnectionCount(void)
{
  return (int32_t)s_Connections.size();
}

int32_t StandinCloud_GetPeer(int32_t number, StandinCloud_Peer* out)
{
  Connection* found = nullptr;
  for (Connection* connection : s_Connections)
    if (!connection->closed && (number == 0 ? found == nullptr || connection->number > found->number
                                            : connection->number == number))
      found = connection;
  if (found == nullptr)
    return -1;
  out->number = found->number;
  out->transport = &found->transport;
  out->controllerID = found->controllerID;
  out->network = found->controllerNetwork;
  return 0;
}

int32_t StandinCloud_StorePublicKey(const uint8_t* record, uint32_t size, char idText[40])
{
  ComPublicKey publicKey;
  if (ComPublicKey_Initialize(&publicKey, nullptr) < 0)
    return -1;
  uint32_t consumed = size;
  bool ok = ComPublicKey_FromBytes(&publicKey, record, &consumed) > 0 && consumed == size;
  if (ok)
    uuid_ToString(publicKey.id.data, idText);
  ComPublicKey_Dispose(&publicKey);
  if (!ok)
    return -1;
  _StoreKeyPair(idText, {}, std::vector<uint8_t>(record, record + size));
  return 0;
}

bool StandinCloud_ParseNumber(const std::string& text, uint64_t* out)
{
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != 0)
    return false;
  *out = value;
  return true;
}
