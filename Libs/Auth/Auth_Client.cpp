/*
 * Keeps a session with the authentication service and a store of key objects that are refreshed
 * over it. A task opens the network and session, handles one queued key fetch at a time and lets
 * each stored key send "GetKey"; callbacks take the replies and replace the records. Session
 * events set and clear the encrypted child on which the key requests and mails wait. The session
 * layer reaches the store through a function table installed with the global client, so client and
 * table are set up and withdrawn together.
 */
#include "Libs/Auth/Auth_Client.h"

#include "Libs/Auth/Auth_DeviceKey.h"
#include "Libs/Buffer.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSessionKeys.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "Auth_Client";
static const char s_KeyTag[] = "Auth_ClientKey";

// The service's device id is also what the file layer protects; both defaults name the same file.
static const char s_DefaultServerId[] = "53455256-0000-0000-0000-000000000001";
static const char s_DefaultNetworkId[] = "5c1a0d00-0c10-4d0e-8a5e-00000000a075";
static const char s_DefaultCertificateHost[] = "certs.invalid";
static const uint64_t s_DefaultFetchIntervalMS = 1000;
static const uint64_t s_DefaultFetchForgetMS = 600000;

// The downloaded service key lands here and reaches "certs" only once it parsed as that key.
static const char s_StagingFolder[] = "tmp";
static const char s_StagingPath[] = "tmp/Auth_Client.public";

// Assigned only after Auth_Client_Initialize returned 0, so the look-ups do not meet a half-built
// client.
Auth_Client* g_AuthClient = nullptr;

static Auth_Client_Settings _Auth_Client_DefaultSettings(void)
{
  Auth_Client_Settings settings = {};
  snprintf(settings.serverId, sizeof settings.serverId, "%s", s_DefaultServerId);
  snprintf(settings.networkId, sizeof settings.networkId, "%s", s_DefaultNetworkId);
  snprintf(settings.certificateHost, sizeof settings.certificateHost, "%s", s_DefaultCertificateHost);
  settings.fetchIntervalMS = s_DefaultFetchIntervalMS;
  settings.fetchForgetMS = s_DefaultFetchForgetMS;
  return settings;
}

// The two ids are read once, when a client is initialized, so changing them does not reach an
// existing client. The host and the fetch times are read at each use.
Auth_Client_Settings g_Auth_Client_Settings = _Auth_Client_DefaultSettings();

void Auth_Client_Settings_Reset(void)
{
  g_Auth_Client_Settings = _Auth_Client_DefaultSettings();
}

// The link between a running download and its client. The HTTP callback receives this record and
// not the client, so it can arrive after the client is gone and find a null pointer there.
struct Auth_Client_Download
{
  Auth_Client* client; // cleared when the client goes first
};

// One waiting mail with its own copies of the texts. Its address is also the key of its scheduler
// entry, which is how Auth_Client_Dispose cancels the pending attempt.
struct Auth_Client_Mail
{
  Auth_Client* client;
  char* recipient;
  char* subject;
  char* body;
  int32_t tries;
};

/* Small helpers. */

static int32_t _Auth_Client_UUIDValue(const char* text, ComValue* out)
{
  uuid id;
  // Cleared before parsing, so a text that is no UUID does not leave the previous id in the value.
  ComValue_Clear(out);
  if (text == nullptr || uuid_tryParse(&id, text) != 1)
    return -1;
  out->type = ComValue_Type_UUID;
  out->size = 16;
  memcpy(out->value.bytes, id.data, 16);
  return 0;
}

// The text needs 37 bytes: 36 characters and the terminator. A value that holds no UUID gives an
// empty text, which later fails the id checks.
static void _Auth_Client_ValueText(const ComValue* value, char text[37])
{
  if (value->type == ComValue_Type_UUID)
    uuid_ToString(value->value.bytes, text);
  else
    text[0] = '\0';
}

static char* _Auth_Client_StrDup(const char* text)
{
  if (text == nullptr)
    text = "";
  size_t length = strlen(text);
  char* copy = (char*)WAllocator_Alloc(length + 1);
  if (copy != nullptr)
    memcpy(copy, text, length + 1);
  return copy;
}

static wComSession* _Auth_Client_Session(const Auth_Client* client)
{
  // client->session is the cloud client's object and its member the session itself; a null at
  // either level comes out as one null for the caller to test.
  return client != nullptr && client->session != nullptr ? client->session->session : nullptr;
}

// The encrypted child, checked against the session it belongs to: a child that the session has
// already let go (expired, replaced) is never used, even before its event arrived.
static wComSession* _Auth_Client_Online(const Auth_Client* client)
{
  wComSession* session = _Auth_Client_Session(client);
  // client->online is compared here and not read through, because the child it points to may
  // already have been released.
  if (session == nullptr || client->online == nullptr || session->encryptedChild != client->online ||
      !wComSession_IsEncrypted(session))
    return nullptr;
  return client->online;
}

int32_t Auth_Client_IsOnline(const Auth_Client* client)
{
  return _Auth_Client_Online(client) != nullptr ? 1 : 0;
}

/* Key objects. */

int32_t Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* idText, int32_t peerKey)
{
  if (key == nullptr)
    return -1;
  // Zeroed before the id is checked, so a refused id leaves null records and an idle request
  // state.
  memset(key, 0, sizeof *key);
  uuid_Clear(&key->id);
  if (idText == nullptr || uuid_Validate(idText) != 1 || uuid_tryParse(&key->id, idText) != 1)
    return -1;
  int32_t rc = ComPrivateKey_InitializePtr(key->id.text, &key->privateKey);
  // Only a negative code is a failure. Any other result goes on, so a key object can exist with
  // records that are not valid; users of the records test for that.
  if (rc < 0)
  {
    VLOG_ERR(s_KeyTag, "ComPrivateKey_InitializePtr: %i", rc);
    return -1;
  }
  rc = ComPublicKey_InitializePtr(key->id.text, &key->publicKey);
  if (rc < 0)
  {
    VLOG_ERR(s_KeyTag, "ComPublicKey_InitializePtr: %i", rc);
    ComPrivateKey_DisposePtr(&key->privateKey);
    return -2;
  }
  key->client = client;
  key->peerKey = peerKey;
  key->interval = AUTH_CLIENTKEY_INTERVAL_MS;
  return 0;
}

// The new object goes to the caller only on 0; on every failure that has an out pointer, *out is
// null.
int32_t Auth_ClientKey_InitializePtr(Auth_Client* client, const char* idText, int32_t peerKey, Auth_ClientKey** out)
{
  if (out == nullptr)
    return -2;
  *out = nullptr;
  Auth_ClientKey* key = (Auth_ClientKey*)WAllocator_Calloc(sizeof(Auth_ClientKey));
  if (key == nullptr)
    return -1;
  int32_t rc = Auth_ClientKey_Initialize(key, client, idText, peerKey);
  if (rc != 0)
  {
    VLOG_ERR(s_KeyTag, "Auth_ClientKey_Initialize: %i", rc);
    // A plain free is enough, because Auth_ClientKey_Initialize releases the private record itself
    // when the public one fails.
    WAllocator_Free(key);
    return -2;
  }
  *out = key;
  return 0;
}

int32_t Auth_ClientKey_Delete(Auth_ClientKey* key)
{
  if (key == nullptr)
    return -1;
  // Removes the files only. The records in memory last until the object is disposed.
  return Auth_DeviceKey_DeleteFiles(key->id.text);
}

void Auth_ClientKey_Dispose(Auth_ClientKey* key)
{
  if (key == nullptr)
    return;
  // The session covers its encrypted child, its spawns and the device's queue.
  wComSession* session = _Auth_Client_Session(key->client);
  // Requests in flight carry this key as their callback context. They are detached before the
  // records go, or a late reply would write into freed memory. This needs client->session to be
  // still set.
  if (session != nullptr)
    wComSession_RemoveCallbacks(session, key);
  ComPrivateKey_DisposePtr(&key->privateKey);
  ComPublicKey_DisposePtr(&key->publicKey);
  uuid_Clear(&key->id);
  key->requestState = 0;
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** key)
{
  if (key == nullptr || *key == nullptr)
    return;
  Auth_ClientKey_Dispose(*key);
  WAllocator_Free(*key);
  *key = nullptr;
}

static int32_t _Auth_ClientKey_BothValid(Auth_ClientKey* key)
{
  return key->privateKey != nullptr && key->publicKey != nullptr && ComPrivateKey_IsValid(key->privateKey) &&
         ComPublicKey_IsValid(key->publicKey);
}

// "GetKey": u8 2, the id, then u8 1 with the public record's flags and both records' MD5s when both
// local records are valid, else u8 0.
static int32_t _Auth_ClientKey_GetKeyBody(Auth_ClientKey* key, Buffer* body)
{
  int32_t rc = Buffer_AddUInt8(body, 2);
  if (rc == 0)
    rc = Buffer_AddBuffer(body, key->id.data, 16);
  if (rc != 0)
    return -1;
  uint8_t privateHash[16];
  uint8_t publicHash[16];
  // With both records valid the fields add up to 1 + 16 + 1 + 2 + 32 = 52 bytes, otherwise to 1 +
  // 16 + 1 = 18. A hash that cannot be computed counts as having no key and takes the short form.
  if (_Auth_ClientKey_BothValid(key) && ComPrivateKey_GetHash(key->privateKey, privateHash) == 0 &&
      ComPublicKey_GetHash(key->publicKey, publicHash) == 0)
  {
    rc = Buffer_AddUInt8(body, 1);
    if (rc == 0)
      rc = Buffer_AddUInt8(body, key->publicKey->isSigned ? 1 : 0);
    if (rc == 0)
      rc = Buffer_AddUInt8(body, key->publicKey->isSelfSigned ? 1 : 0);
    if (rc == 0)
      rc = Buffer_AddBuffer(body, privateHash, 16);
    if (rc == 0)
      rc = Buffer_AddBuffer(body, publicHash, 16);
    return rc == 0 ? 0 : -1;
  }
  VLOG_DBG(s_KeyTag, ">>>>>>>>>>>>>>>>>>>>>>>>>No valid key! Requesting key from server!<<<<<<<<<<<<<<<<<<<<<");
  return Buffer_AddUInt8(body, 0) == 0 ? 0 : -1;
}

// Creates, fills and sends one request on the encrypted child: 0, or -1 (nothing left behind).
static int32_t _Auth_ClientKey_Send(Auth_ClientKey* key, wComSession* online, const char* method,
                                    int32_t (*fill)(Auth_ClientKey*, Buffer*), ComMessage_Callback callback)
{
  ComMessage* message = nullptr;
  int32_t rc = wComSession_CreateMessage(online, &key->client->serverId, ComMessage_Type_Request, method, -1, &message);
  if (rc != 0)
  {
    VLOG_DBG(s_KeyTag, "wComSession_CreateMessage(%s): %i", method, rc);
    return -1;
  }
  // Until wComSession_SendMessage returns 0 the message is still this function's to destroy, hence
  // the destroy call on both failure paths; after a 0 it is not touched again. A body that failed
  // half-way is thrown away with its message.
  if (fill(key, &message->body) != 0)
  {
    wComSession_DestroyMessage(online, message);
    return -1;
  }
  // The key itself is the callback context, which is why disposing of a key has to remove its
  // callbacks first.
  rc = wComSession_SendMessage(online, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES, callback,
                               key);
  if (rc != 0)
  {
    VLOG_DBG(s_KeyTag, "wComSession_SendMessage(%s): %i", method, rc);
    wComSession_DestroyMessage(online, message);
    return -1;
  }
  return 0;
}

// "SetKey": u8 1, the ".private" record (locked: checked by the caller), the ".public" record.
static int32_t _Auth_ClientKey_SetKeyBody(Auth_ClientKey* key, Buffer* body)
{
  if (Buffer_AddUInt8(body, 1) != 0)
    return -1;
  int32_t rc = ComPrivateKey_ToBuffer(key->privateKey, body, nullptr);
  if (rc != 0)
  {
    VLOG_DBG(s_KeyTag, "ComPrivateKey_ToBuffer: %i", rc);
    return -1;
  }
  rc = ComPublicKey_ToBuffer(key->publicKey, body, nullptr);
  if (rc != 0)
  {
    VLOG_DBG(s_KeyTag, "ComPublicKey_ToBuffer: %i", rc);
    return -1;
  }
  return 0;
}

// One step of a key's request cycle, run at each pass of the task. requestState is 0 when idle, 1
// while "GetKey" is out and 2 while "SetKey" is out; the callbacks bring it back to 0.
void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t nowMS)
{
  if (key == nullptr || key->client == nullptr)
    return;
  if (key->requestState != 0)
  {
    // The state normally ends with a REMOVED event. If that does not come within the stall time,
    // the key would wait for good, so the request is given up here.
    if (nowMS < key->requestStarted + AUTH_CLIENTKEY_STALL_MS)
      return;
    VLOG_DBG(s_KeyTag, "Request for %s never ended; asking again", key->id.text);
    key->requestState = 0;
    // Counting from now makes the retry wait a full interval instead of going out at the next
    // pass.
    key->lastRequest = nowMS;
    // A key that is being fetched holds up the whole fetch queue, so its end has to be reported
    // here as well.
    if (key->client->fetchKey == key)
      key->client->fetchDone = 1;
    return;
  }
  wComSession* online = _Auth_Client_Online(key->client);
  // Leaving before asked and lastRequest change means that the time offline costs nothing: a key
  // whose interval has passed asks at the first pass with an encrypted child.
  if (online == nullptr)
    return;
  // asked lets a new key send at once, even when the clock is still below the interval. After
  // that, with lastRequest 50000 and an interval of 30000, for example, nothing goes out before
  // 80000.
  if (key->asked && nowMS < key->lastRequest + key->interval)
    return;
  // Both are set before the send, so a failed send is also followed by a full interval and not by
  // an attempt at each pass.
  key->asked = 1;
  key->lastRequest = nowMS;
  if (_Auth_ClientKey_Send(key, online, "GetKey", _Auth_ClientKey_GetKeyBody, Auth_ClientKet_GetKey_Callback) != 0)
  {
    if (key->client->fetchKey == key)
      key->client->fetchDone = 1;
    return;
  }
  key->requestState = 1;
  key->requestStarted = nowMS;
}

static int32_t _Auth_ClientKey_IdIs(const uuid* id, const Auth_ClientKey* key)
{
  return memcmp(id->data, key->id.data, 16) == 0;
}

// A ".private" and a ".public" record (either may be absent) read from the reply into fresh records.
// Only a reply that parsed whole, with records of the key object's own id, reaches the files and the
// key object; anything else leaves both as they were.
static void _Auth_ClientKey_TakeRecords(Auth_ClientKey* key, Buffer* body, uint8_t version)
{
  ComPrivateKey* privateKey = nullptr;
  ComPublicKey* publicKey = nullptr;
  // Version 1 has no presence bytes, so both records are expected. In version 2 a byte stands
  // before each record: a body of 0, 1 and one record brings only the public key.
  uint8_t hasPrivate = 1;
  uint8_t hasPublic = 1;
  int32_t rc;
  if (version == 2 && Buffer_ReadUInt8(body, &hasPrivate) != 0)
    return;
  if (hasPrivate)
  {
    if (ComPrivateKey_InitializePtr(nullptr, &privateKey) < 0)
      return;
    rc = ComPrivateKey_FromBuffer(privateKey, body);
    if (rc != 0)
    {
      VLOG_DBG(s_KeyTag, "ComPrivateKey_FromBuffer: %i", rc);
      ComPrivateKey_DisposePtr(&privateKey);
      return;
    }
  }
  if (version == 2 && Buffer_ReadUInt8(body, &hasPublic) != 0)
  {
    ComPrivateKey_DisposePtr(&privateKey);
    return;
  }
  if (hasPublic)
  {
    if (ComPublicKey_InitializePtr(nullptr, &publicKey) < 0)
    {
      ComPrivateKey_DisposePtr(&privateKey);
      return;
    }
    rc = ComPublicKey_FromBuffer(publicKey, body);
    if (rc != 0)
    {
      VLOG_DBG(s_KeyTag, "ComPublicKey_FromBuffer: %i", rc);
      ComPrivateKey_DisposePtr(&privateKey);
      ComPublicKey_DisposePtr(&publicKey);
      return;
    }
  }
  // Checked before anything is saved, because the save works from the record and not from the key
  // that asked.
  if ((privateKey != nullptr && !_Auth_ClientKey_IdIs(&privateKey->id, key)) ||
      (publicKey != nullptr && !_Auth_ClientKey_IdIs(&publicKey->id, key)))
  {
    VLOG_WRN(s_KeyTag, "GetKey: the reply for %s holds another identity's key; ignored", key->id.text);
    ComPrivateKey_DisposePtr(&privateKey);
    ComPublicKey_DisposePtr(&publicKey);
    return;
  }
  if (privateKey != nullptr)
  {
    // The file is written before the record in memory is exchanged, so a failed save keeps the old
    // private record in use.
    rc = ComPrivateKey_Save(privateKey);
    if (rc != 0)
    {
      VLOG_DBG(s_KeyTag, "ComPrivateKey_Save: %i", rc);
      ComPrivateKey_DisposePtr(&privateKey);
      ComPublicKey_DisposePtr(&publicKey);
      return;
    }
    // The new record now belongs to the key object. Pointers to the old one that were handed out
    // through the key table must not be used beyond this point, so callers should look a key up
    // again instead of keeping it.
    ComPrivateKey_DisposePtr(&key->privateKey);
    key->privateKey = privateKey;
  }
  if (publicKey != nullptr)
  {
    rc = ComPublicKey_Save(publicKey);
    if (rc != 0)
    {
      VLOG_DBG(s_KeyTag, "ComPublicKey_Save: %i", rc);
      ComPublicKey_DisposePtr(&publicKey);
      return;
    }
    // The same exchange as for the private key: the old public record ends here, along with
    // pointers to it.
    ComPublicKey_DisposePtr(&key->publicKey);
    key->publicKey = publicKey;
  }
}

static void _Auth_ClientKey_GetKeyReply(Auth_ClientKey* key, ComMessage* reply)
{
  Buffer* body = &reply->body;
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(body, &version) != 0)
    return;
  if (version != 1 && version != 2)
  {
    VLOG_ERR(s_KeyTag, "Received unknown response version! > %u", (unsigned)version);
    return;
  }
  if (Buffer_ReadInt8(body, &code) != 0)
    return;
  // Code 0 brings records and code 1 ends the exchange with nothing to take. Any other code leads
  // to the offer of the local pair below.
  if (code == 0)
  {
    _Auth_ClientKey_TakeRecords(key, body, version);
    return;
  }
  if (code == 1)
    return;
  VLOG_DBG(s_KeyTag, "Auth_ClientKet_GetKey_Callback: server response code = %i", (int)code);
  // Only the controller's own pairs are uploaded, only locked and only under the session key.
  if (key->peerKey || !_Auth_ClientKey_BothValid(key) || key->privateKey->lockType != ComPrivateKey_Lock_AES_256_CBC)
    return;
  // Looked up again, because the reply does not prove that the encrypted child is still the
  // current one.
  wComSession* online = _Auth_Client_Online(key->client);
  if (online == nullptr)
    return;
  // State 2 is set while the "GetKey" message is still in its callback; its REMOVED event, which
  // follows, relies on this.
  if (_Auth_ClientKey_Send(key, online, "SetKey", _Auth_ClientKey_SetKeyBody, Auth_ClientKet_SetKey_Callback) == 0)
    key->requestState = 2;
}

int32_t Auth_ClientKet_GetKey_Callback(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply,
                                       uint64_t now)
{
  Auth_ClientKey* key = (Auth_ClientKey*)context;
  if (key == nullptr)
    return 0;
  if (event == ComMessage_Event_RESPONSE && reply != nullptr)
    _Auth_ClientKey_GetKeyReply(key, reply);
  else if (event == ComMessage_Event_REMOVED)
  {
    // The interval counts from the end of the request, not from its start, so a slow exchange is
    // not followed at once by the next.
    key->lastRequest = now;
    // If the response started a "SetKey", the state is already 2 and belongs to that message;
    // resetting it would let a new "GetKey" start beside the upload.
    if (key->requestState != 2)
      key->requestState = 0;
    // The fetch ends whether or not a key arrived. The task decides at its next pass, so the key
    // is not disposed of inside its own callback.
    if (key->client != nullptr && key->client->fetchKey == key)
      key->client->fetchDone = 1;
  }
  return 0;
}

int32_t Auth_ClientKet_SetKey_Callback(void* context, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t now)
{
  Auth_ClientKey* key = (Auth_ClientKey*)context;
  if (key == nullptr || event != ComMessage_Event_REMOVED)
    return 0;
  key->lastRequest = now;
  // After a stall the key may already have a new "GetKey" out. Its state 1 must survive the late
  // end of the older upload.
  if (key->requestState != 1)
    key->requestState = 0;
  return 0;
}

/* The service key. */

static void _Auth_Client_InstallServiceKey(Auth_Client* client)
{
  char serverText[37];
  _Auth_Client_ValueText(&client->serverId, serverText);
  ComPublicKey* record = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, &record) < 0)
    return;
  int32_t rc = ComPublicKey_LoadFromFile(record, s_StagingPath);
  // Three conditions: the file parses, the key is valid and it carries the configured id. The
  // download address alone does not show whose key arrived.
  if (rc != 0 || !ComPublicKey_IsValid(record) || memcmp(record->id.data, client->serverId.value.bytes, 16) != 0)
  {
    VLOG_ERR(s_Tag, "The downloaded key is not a public key of %s (%i); not installed", serverText, rc);
    ComPublicKey_DisposePtr(&record);
    if (File_Exist(s_StagingPath))
      File_Remove(s_StagingPath);
    return;
  }
  // The record was needed only for the check; what is installed is the staged file itself.
  ComPublicKey_DisposePtr(&record);
  rc = File_Rename(s_StagingPath, ComPublicKey_GetPath(serverText));
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "File_Rename: %i", rc);
    File_Remove(s_StagingPath);
    return;
  }
  VLOG_INF(s_Tag, "Installed the public key of %s", serverText);
}

static void _Auth_Client_DownloadDone(void* userData, int32_t event, SimpleHTTPClient*)
{
  // Progress can be reported many times and must not end the record. Every other event is treated
  // as the last one.
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  Auth_Client_Download* download = (Auth_Client_Download*)userData;
  if (download == nullptr)
    return;
  Auth_Client* client = download->client;
  // The callback owns the record and frees it even when the client has gone, since nobody else
  // holds it by then.
  WAllocator_Free(download);
  if (client == nullptr)
    return; // the client was disposed meanwhile
  // Cleared for a failed download too, which lets the next Auth_Client_FetchServiceKey start
  // another one.
  client->download = nullptr;
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE)
    _Auth_Client_InstallServiceKey(client);
}

// Starts the download of the service's public key if it is needed: 0 started, 1 already on disk or
// under way, -1 failed. Auth_Client_AddKey calls it each time, so a failed download is tried again
// with the next key look-up.
int32_t Auth_Client_FetchServiceKey(Auth_Client* client)
{
  if (client == nullptr)
    return -1;
  char serverText[37];
  _Auth_Client_ValueText(&client->serverId, serverText);
  const char* path = ComPublicKey_GetPath(serverText);
  if (path == nullptr)
    return -1;
  if (File_Exist(path) || client->download != nullptr)
    return 1;
  Folder_Create(s_StagingFolder);
  Auth_Client_Download* download = (Auth_Client_Download*)WAllocator_Calloc(sizeof(Auth_Client_Download));
  if (download == nullptr)
    return -1;
  download->client = client;
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  if (config == nullptr)
  {
    WAllocator_Free(download);
    return -1;
  }
  snprintf(config->url, sizeof config->url, "https://%s/certs/%s.public", g_Auth_Client_Settings.certificateHost,
           serverText);
  snprintf(config->localPath, sizeof config->localPath, "%s", s_StagingPath);
  config->timeoutMS = AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS;
  config->callback = _Auth_Client_DownloadDone;
  config->userData = download;
  int32_t rc = SimpleHTTPClient_DOWNLOAD(config);
  WAllocator_Free(config);
  // After a failed start the record is freed here. After a 0 it belongs to
  // _Auth_Client_DownloadDone, which frees it at the final event.
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "SimpleHTTPClient_DOWNLOAD: %i", rc);
    WAllocator_Free(download);
    return -1;
  }
  client->download = download;
  return 0;
}

/* The session layer's key table. */

static ComPublicKey* _Auth_Client_PeerKey(const char* idText)
{
  Auth_ClientKey* key = nullptr;
  // Going through Auth_Client_AddKey means that asking for an unknown id creates its key object,
  // marked as a peer's. The returned record stays the store's property.
  return Auth_Client_AddKey(idText, 1, &key) == 0 && key != nullptr ? key->publicKey : nullptr;
}

static ComPrivateKey* _Auth_Client_OwnKey(const char* idText)
{
  Auth_ClientKey* key = nullptr;
  // peerKey 0 marks a new object as the controller's own, which is what permits
  // _Auth_ClientKey_GetKeyReply to upload it.
  return Auth_Client_AddKey(idText, 0, &key) == 0 && key != nullptr ? key->privateKey : nullptr;
}

// The first entry looks only at the keys in memory and the second only queues an id. The last two
// go through Auth_Client_AddKey, which may create an object and reads key files again.
static const wComSession_KeyStore s_KeyStore = {Auth_Client_FindPublicKey, Auth_Client_RequestKey,
                                                _Auth_Client_PeerKey, _Auth_Client_OwnKey};

/* Construction. */

int32_t Auth_Client_Initialize(Auth_Client* client)
{
  if (client == nullptr)
    return -1;
  // The zeroed fields and the two lists come before anything that can fail, because
  // Auth_Client_InitializeGlobal runs the full disposal on a client whose initialization returned
  // an error.
  memset(client, 0, sizeof *client);
  LinkedList_Initialize(&client->keys);
  LinkedList_Initialize(&client->mails);
  if (Folder_Create("certs") < 0)
    return -1;
  if (_Auth_Client_UUIDValue(g_Auth_Client_Settings.serverId, &client->serverId) != 0 ||
      _Auth_Client_UUIDValue(g_Auth_Client_Settings.networkId, &client->networkId) != 0)
    return -3;
  char serverText[37];
  _Auth_Client_ValueText(&client->serverId, serverText);
  File_SetProtectedId(serverText);
  // The result is not needed: 1 is the normal case of a key already on disk, and a failure is
  // tried again by Auth_Client_AddKey.
  Auth_Client_FetchServiceKey(client);
  client->task = StateMachineWorker_CreateTask(client, Auth_Client_Work, "Auth_Client", nullptr);
  if (client->task == nullptr)
  {
    // The download may still be running and would report to a client that the caller is about to
    // free.
    if (client->download != nullptr)
      client->download->client = nullptr;
    client->download = nullptr;
    return -2;
  }
  return 0;
}

static void _Auth_Client_FreeMail(Auth_Client_Mail* mail)
{
  if (mail == nullptr)
    return;
  // A mail has its client set only once it is in the list, so one that failed while being built is
  // freed without being unlinked.
  if (mail->client != nullptr)
    LinkedList_Remove(&mail->client->mails, mail);
  WAllocator_Free(mail->recipient);
  WAllocator_Free(mail->subject);
  WAllocator_Free(mail->body);
  WAllocator_Free(mail);
}

// 1 while the cloud client still lists the network this client made: a cloud client disposed (or
// one that dropped the network) takes the network and its sessions with it.
static int32_t _Auth_Client_NetworkListed(Auth_Client* client)
{
  if (client->network == nullptr || g_CloudClient == nullptr)
    return 0;
  // The pointer is only searched for and not read through, since the network it names may be gone.
  return LinkedList_IndexOf(&g_CloudClient->networks, client->network) >= 0 ? 1 : 0;
}

static void _Auth_Client_ForgetSession(Auth_Client* client)
{
  // Drops the pointers without closing anything, for a session that has ended elsewhere or was
  // just closed. The three go together because hook and child both belong to the session.
  client->session = nullptr;
  client->hook = nullptr;
  client->online = nullptr;
}

void Auth_Client_Dispose(Auth_Client* client)
{
  if (client == nullptr)
    return;
  // The table is emptied only while it still holds this file's functions, so one installed by
  // somebody else stays.
  if (client == g_AuthClient && g_wComSession_KeyStore.find == s_KeyStore.find)
    g_wComSession_KeyStore = {nullptr, nullptr, nullptr, nullptr};
  Auth_ClientKey* key;
  // The keys go before the session is closed or forgotten: each one needs client->session to
  // remove its callbacks.
  while ((key = (Auth_ClientKey*)LinkedList_RemoveFirst(&client->keys)) != nullptr)
    Auth_ClientKey_DisposePtr(&key);
  // A key being fetched is not in the list yet and has to be released on its own.
  Auth_ClientKey_DisposePtr(&client->fetchKey);
  Auth_Client_Mail* mail;
  // The mail is only looked at here; _Auth_Client_FreeMail takes it off the list, which is what
  // moves the loop on.
  while ((mail = (Auth_Client_Mail*)LinkedList_GetFirst(&client->mails)) != nullptr)
  {
    // The scheduler entry holds the mail's address, so it is removed before the memory is freed.
    Scheduler_Remove(mail);
    _Auth_Client_FreeMail(mail);
  }
  // The download is not stopped. Its record is cut loose and freed by its own callback.
  if (client->download != nullptr)
    client->download->client = nullptr;
  client->download = nullptr;
  // A network that is no longer listed took its sessions with it, so there is nothing left to
  // unhook or close.
  if (_Auth_Client_NetworkListed(client))
  {
    wComSession* session = _Auth_Client_Session(client);
    // Unhooked before the close, so events from the closing session do not reach a client that is
    // being taken apart.
    if (session != nullptr && client->hook != nullptr)
      EventHooks_Unhook(&session->hooks, client->hook);
    if (client->session != nullptr)
      CloudClientNetwork_CloseSession(client->network, client->session);
    CloudClient_RemoveNetwork(g_CloudClient, &client->network);
  }
  client->network = nullptr;
  _Auth_Client_ForgetSession(client);
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  LinkedList_Dispose(&client->keys);
  LinkedList_Dispose(&client->mails);
  client->fetchCount = 0;
}

void Auth_Client_DisposePtr(Auth_Client** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  Auth_Client_Dispose(*client);
  WAllocator_Free(*client);
  *client = nullptr;
}

int32_t Auth_Client_InitializeGlobal(void)
{
  // An existing client counts as success, which lets Auth_Client_GetKey and Auth_Client_AddKey
  // call this on demand.
  if (g_AuthClient != nullptr)
    return 0;
  Auth_Client* client = (Auth_Client*)WAllocator_Calloc(sizeof(Auth_Client));
  if (client == nullptr)
    return -1;
  int32_t rc = Auth_Client_Initialize(client);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Auth_Client_Initialize: %i", rc);
    Auth_Client_DisposePtr(&client);
    return -2;
  }
  // The client is published before the table, because the functions in the table work on
  // g_AuthClient.
  g_AuthClient = client;
  g_wComSession_KeyStore = s_KeyStore;
  return 0;
}

void Auth_Client_DisposeGlobal(void)
{
  Auth_Client* client = g_AuthClient;
  // Global pointer and table are both withdrawn before the disposal. Otherwise session code that
  // runs during it could look keys up in the dying client, or create a new client through
  // Auth_Client_AddKey.
  g_AuthClient = nullptr;
  if (g_wComSession_KeyStore.find == s_KeyStore.find)
    g_wComSession_KeyStore = {nullptr, nullptr, nullptr, nullptr};
  Auth_Client_DisposePtr(&client);
}

/* The key store. */

static Auth_ClientKey* _Auth_Client_Find(Auth_Client* client, const uuid* id)
{
  for (LinkedListNode* node = client->keys.first; node != nullptr; node = node->next)
  {
    Auth_ClientKey* key = (Auth_ClientKey*)node->value;
    // The 16 id bytes are compared, not the texts.
    if (_Auth_ClientKey_IdIs(id, key))
      return key;
  }
  return nullptr;
}

static int32_t _Auth_Client_ParseId(const char* idText, uuid* id)
{
  return idText != nullptr && uuid_Validate(idText) == 1 && uuid_tryParse(id, idText) == 1 ? 0 : -1;
}

Auth_ClientKey* Auth_Client_FindKey(const char* idText)
{
  uuid id;
  if (g_AuthClient == nullptr || _Auth_Client_ParseId(idText, &id) != 0)
    return nullptr;
  return _Auth_Client_Find(g_AuthClient, &id);
}

// Returns 0 with the key, or 1 when the store has none. It may create the global client but it
// does not create a key.
int32_t Auth_Client_GetKey(const char* idText, Auth_ClientKey** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (g_AuthClient == nullptr && Auth_Client_InitializeGlobal() != 0)
    return 1;
  Auth_ClientKey* key = Auth_Client_FindKey(idText);
  if (key == nullptr)
    return 1;
  if (out != nullptr)
    *out = key;
  return 0;
}

// Finds a key or creates it, and gives 0 with the store's object in *out. peerKey counts only for
// a new object; an existing one keeps the role it was created with.
int32_t Auth_Client_AddKey(const char* idText, int32_t peerKey, Auth_ClientKey** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (g_AuthClient == nullptr && Auth_Client_InitializeGlobal() != 0)
    return -1;
  Auth_Client* client = g_AuthClient;
  Auth_Client_FetchServiceKey(client);
  uuid id;
  // An id that does not parse gives null here and is then refused by Auth_ClientKey_InitializePtr,
  // so the result is -2.
  Auth_ClientKey* key = _Auth_Client_ParseId(idText, &id) == 0 ? _Auth_Client_Find(client, &id) : nullptr;
  if (key != nullptr)
  {
    // A key file replaced on disk is used from the next look-up on; a file that does not load
    // leaves the record as it was.
    ComPrivateKey_Load(key->privateKey);
    ComPublicKey_Load(key->publicKey);
  }
  else
  {
    int32_t rc = Auth_ClientKey_InitializePtr(client, idText, peerKey, &key);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "Auth_ClientKey_InitializePtr: %i", rc);
      return -2;
    }
    // Until the list has taken the key it belongs to this function, which therefore disposes of it
    // on failure.
    if (LinkedList_AddLast(&client->keys, key) != 0)
    {
      Auth_ClientKey_DisposePtr(&key);
      return -2;
    }
  }
  if (out != nullptr)
    *out = key;
  return 0;
}

ComKey* Auth_Client_AddAndUnlockKey(const char* idText, int32_t peerKey)
{
  Auth_ClientKey* key = nullptr;
  // Goes through Auth_Client_AddKey, so a key file replaced on disk is read before the unlock.
  if (Auth_Client_AddKey(idText, peerKey, &key) != 0 || key == nullptr || key->privateKey == nullptr)
    return nullptr;
  return ComPrivateKey_SoftUnlock(key->privateKey);
}

void Auth_Client_RemoveKey(const char* idText)
{
  Auth_ClientKey* key = Auth_Client_FindKey(idText);
  if (key == nullptr)
    return;
  // The order matters: the key leaves the list so no look-up finds it, its files are deleted while
  // the id is still there to name them, and the disposal that clears the id comes last.
  LinkedList_Remove(&g_AuthClient->keys, key);
  Auth_ClientKey_Delete(key);
  Auth_ClientKey_DisposePtr(&key);
}

/* Fetching unknown signers' keys. */

static int32_t _Auth_Client_FetchKnown(Auth_Client* client, const uuid* id, uint64_t now)
{
  // An id is known when it is stored, being fetched, queued or recently failed. This keeps
  // repeated messages from one unknown signer from filling the queue.
  if (_Auth_Client_Find(client, id) != nullptr)
    return 1;
  if (client->fetchKey != nullptr && _Auth_ClientKey_IdIs(id, client->fetchKey))
    return 1;
  for (int32_t i = 0; i < client->fetchCount; i++)
    if (memcmp(client->fetchQueue[i].id.data, id->data, 16) == 0)
      return 1;
  // Unused slots have untilMS 0, which is not above any time, so they do not match.
  for (int32_t i = 0; i < AUTH_CLIENT_FETCH_RECENT; i++)
    if (client->fetchRecent[i].untilMS > now && memcmp(client->fetchRecent[i].id.data, id->data, 16) == 0)
      return 1;
  return 0;
}

// Queues an id for the task and returns at once: 0 queued, 1 already known, -1 no client, -2 bad
// id, -3 queue full. Unlike Auth_Client_AddKey it does not create the global client.
int32_t Auth_Client_RequestKey(const char* idText)
{
  Auth_Client* client = g_AuthClient;
  if (client == nullptr)
    return -1;
  uuid id;
  if (_Auth_Client_ParseId(idText, &id) != 0)
    return -2;
  if (_Auth_Client_FetchKnown(client, &id, SystemMonotonicMS()))
    return 1;
  if (client->fetchCount >= AUTH_CLIENT_FETCH_QUEUE)
    return -3;
  client->fetchQueue[client->fetchCount].id = id;
  client->fetchQueue[client->fetchCount].untilMS = 0;
  client->fetchCount++;
  return 0;
}

ComPublicKey* Auth_Client_FindPublicKey(const char* idText)
{
  Auth_ClientKey* key = Auth_Client_FindKey(idText);
  // An object whose public record is not valid counts as not found. Such objects can exist while
  // their first request is still out.
  if (key == nullptr || key->publicKey == nullptr || !ComPublicKey_IsValid(key->publicKey))
    return nullptr;
  return key->publicKey;
}

static void _Auth_Client_Remember(Auth_Client* client, const uuid* id, uint64_t now)
{
  Auth_Client_FetchEntry* entry = &client->fetchRecent[client->fetchRecentNext];
  entry->id = *id;
  // With the default of 600000 ms, an id that fails at 1000 is refused until 601000 and accepted
  // again from then on.
  entry->untilMS = now + g_Auth_Client_Settings.fetchForgetMS;
  // The slots form a ring: once all are used, the next failure overwrites the oldest, whose id may
  // then be asked for early.
  client->fetchRecentNext = (client->fetchRecentNext + 1) % AUTH_CLIENT_FETCH_RECENT;
}

static void _Auth_Client_PopFetch(Auth_Client* client)
{
  // Needs at least one entry, as the count would turn into a huge size otherwise; the caller has
  // checked it. With 3 queued, 2 move down and the count becomes 2.
  memmove(&client->fetchQueue[0], &client->fetchQueue[1],
          (size_t)(client->fetchCount - 1) * sizeof(Auth_Client_FetchEntry));
  client->fetchCount--;
}

// Settles the fetch whose request ended: a key that arrived joins the store as a peer key.
static void _Auth_Client_FetchSettle(Auth_Client* client, uint64_t now)
{
  Auth_ClientKey* key = client->fetchKey;
  // Detached first: from here the key either joins the store or is disposed of below.
  client->fetchKey = nullptr;
  client->fetchDone = 0;
  // Auth_Client_AddKey may have stored the same id while the request was running. The fetched
  // object is then dropped, so an id appears only once in the list.
  if (key->publicKey != nullptr && ComPublicKey_IsValid(key->publicKey) &&
      _Auth_Client_Find(client, &key->id) == nullptr && LinkedList_AddLast(&client->keys, key) == 0)
  {
    VLOG_DBG(s_Tag, "Fetched the key of %s", key->id.text);
    return;
  }
  _Auth_Client_Remember(client, &key->id, now);
  Auth_ClientKey_DisposePtr(&key);
}

static void _Auth_Client_FetchWork(Auth_Client* client, uint64_t now)
{
  // Only one fetch is out at a time, and nothing leaves the queue until it has been settled.
  if (client->fetchKey != nullptr)
  {
    if (!client->fetchDone && client->fetchKey->requestState != 0)
      Auth_ClientKey_Work(client->fetchKey, now); // only to notice a request that never ends
    if (client->fetchDone)
      _Auth_Client_FetchSettle(client, now);
    return;
  }
  if (client->fetchCount == 0 || now < client->fetchNextMS)
    return;
  uuid id = client->fetchQueue[0].id;
  // The id may have been stored by another path since it was queued, in which case no request is
  // needed.
  if (_Auth_Client_Find(client, &id) != nullptr)
  {
    _Auth_Client_PopFetch(client);
    return;
  }
  // A key already on disk costs one file read; one the disk lacks waits for the service.
  char idText[37];
  memcpy(idText, id.text, sizeof idText);
  const char* path = ComPublicKey_GetPath(idText);
  bool onDisk = path != nullptr && File_Exist(path);
  // The entry stays at the head of the queue until the session is encrypted, and the entries
  // behind it wait too.
  if (!onDisk && _Auth_Client_Online(client) == nullptr)
    return;
  _Auth_Client_PopFetch(client);
  // With the default of 1000 ms, an entry taken at 5000 holds back the next one until 6000.
  client->fetchNextMS = now + g_Auth_Client_Settings.fetchIntervalMS;
  Auth_ClientKey* key = nullptr;
  if (Auth_ClientKey_InitializePtr(client, idText, 1, &key) != 0)
  {
    _Auth_Client_Remember(client, &id, now);
    return;
  }
  // A file that does not hold a valid key is not the end: the code goes on to ask the service.
  if (onDisk && ComPublicKey_IsValid(key->publicKey))
  {
    if (LinkedList_AddLast(&client->keys, key) != 0)
      Auth_ClientKey_DisposePtr(&key);
    return;
  }
  // Set before the call, because Auth_ClientKey_Work recognizes a fetch by comparing the key with
  // client->fetchKey.
  client->fetchKey = key;
  client->fetchDone = 0;
  Auth_ClientKey_Work(key, now);
  // This also covers an unusable file on disk while the session is offline: no request goes out,
  // and the next pass remembers the id as failed.
  if (key->requestState == 0)
    client->fetchDone = 1; // it could not be sent: settled at the next pass
}

/* The task. */

static void _Auth_Client_Setup(Auth_Client* client)
{
  // When the network has gone, its session went with it. Both are dropped here so the steps below
  // build new ones.
  if (client->network != nullptr && !_Auth_Client_NetworkListed(client))
  {
    client->network = nullptr;
    _Auth_Client_ForgetSession(client);
  }
  if (client->network == nullptr)
  {
    int32_t rc = CloudClient_NewNetwork(g_CloudClient, &client->networkId, &client->network);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "CloudClient_NewNetwork: %i", rc);
      client->network = nullptr;
      return;
    }
  }
  // An open session is kept. A new one is opened only after _Auth_Client_ForgetSession, for
  // instance following a Disposed event.
  if (client->session != nullptr)
    return;
  ComValue function;
  ComValue channel;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_SetString(&function, "Core", 0);
  ComValue_SetString(&channel, "Auth", 0);
  CloudClientSession* session = nullptr;
  int32_t rc = CloudClientNetwork_OpenSession(client->network, &function, &channel, &client->serverId, &session);
  if (rc != 0 || session == nullptr || session->session == nullptr)
  {
    VLOG_DBG(s_Tag, "CloudClientNetwork_OpenSession: %i", rc);
    return;
  }
  client->session = session;
  client->online = nullptr;
  // Hooked before the encryption is started, so its Encrypted event finds the handler in place.
  client->hook = EventHooks_Hook(&session->session->hooks, client, Auth_Client_SessionEvent);
  rc = wComSession_Encrypt(session->session);
  // The failure is only logged and the session stays; a later Encrypted event still puts the
  // client online.
  if (rc != 0)
    VLOG_DBG(s_Tag, "wComSession_Encrypt: %i", rc);
}

// The task's pass: network and session first, then the fetch queue, then each stored key. Fetches
// settled in this pass therefore already take part in the key loop.
void Auth_Client_Work(StateMachineTask* task, uint64_t nowMS)
{
  Auth_Client* client = task != nullptr ? (Auth_Client*)task->context : nullptr;
  // The context must be the client that owns this very task, otherwise nothing is touched.
  if (client == nullptr || task->ownerContext != task->context || client->task != task)
  {
    VLOG_ERR(s_Tag, "Auth_Client_Work: Invalid StateMachineTask context!");
    return;
  }
  // nextSetup starts at 0, so the first pass already opens the session; later passes only check it
  // at the setup interval.
  if (nowMS >= client->nextSetup)
  {
    client->nextSetup = nowMS + AUTH_CLIENT_SETUP_INTERVAL_MS;
    _Auth_Client_Setup(client);
  }
  _Auth_Client_FetchWork(client, nowMS);
  for (LinkedListNode* node = client->keys.first; node != nullptr;)
  {
    LinkedListNode* next = node->next;
    Auth_ClientKey_Work((Auth_ClientKey*)node->value, nowMS);
    node = next;
  }
}

/* Session events. */

// "SetPublicKey": u8 1 and the device's ".public" record, self-signed with the device key.
static void _Auth_Client_SendPublicKey(Auth_Client* client)
{
  char deviceText[37] = "";
  // Without a device the text stays empty, and the look-up below fails and ends in the warning.
  if (client->network != nullptr && client->network->device != nullptr)
    _Auth_Client_ValueText(&client->network->device->deviceID, deviceText);
  VLOG_WRN(s_Tag, "Remote auth server wants this device public key. (%s)", deviceText);
  Auth_ClientKey* key = nullptr;
  // Looked up as the controller's own key. Only a valid pair whose private record is locked is
  // used to answer.
  if (Auth_Client_AddKey(deviceText, 0, &key) != 0 || key == nullptr || !_Auth_ClientKey_BothValid(key) ||
      key->privateKey->lockType != ComPrivateKey_Lock_AES_256_CBC)
  {
    VLOG_WRN(s_Tag, "Warning! Remote auth server wants this device public key, but we do not have it!");
    return;
  }
  ComKey* signer = ComPrivateKey_SoftUnlock(key->privateKey);
  ComPublicKey* record = nullptr;
  // The signature goes onto a copy with the expiry of the stored record, so the stored record
  // keeps the signature it has.
  if (signer == nullptr || ComPublicKey_InitializePtr(nullptr, &record) < 0 ||
      ComPublicKey_Copy(record, key->publicKey) != 0 ||
      ComPublicKey_Sign(record, key->publicKey->expires, &key->id, signer) != 0)
  {
    VLOG_WRN(s_Tag, "Warning! Remote auth server wants this device public key, but we do not have it!");
    ComPublicKey_DisposePtr(&record);
    return;
  }
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Ack, "SetPublicKey", -1, &message) != 0)
  {
    ComPublicKey_DisposePtr(&record);
    return;
  }
  bool built = Buffer_AddUInt8(&message->body, 1) == 0 && ComPublicKey_ToBuffer(record, &message->body, nullptr) == 0;
  // The body already holds the record's bytes, so the copy can go before the message is sent.
  ComPublicKey_DisposePtr(&record);
  // A body that failed skips the send, and both failures meet in the one destroy call.
  if (!built || CloudClientSession_SendMessage(client->session, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS,
                                               AUTH_CLIENT_REQUEST_TRIES, Auth_Client_SetPublicKey_Callback,
                                               nullptr) != 0)
    CloudClientSession_DestroyMessage(client->session, message);
}

int32_t Auth_Client_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  Auth_Client* client = hook != nullptr ? (Auth_Client*)hook->user : nullptr;
  wComSession* session = hooks != nullptr ? (wComSession*)hooks->owner : nullptr;
  // Events of a session that this client has already let go are ignored, so they cannot change the
  // state of its successor.
  if (client == nullptr || session == nullptr || _Auth_Client_Session(client) != session)
    return 0;
  switch (eventId)
  {
  case wComSession_Event_Encrypted:
    // Logged only on the change from offline, not when a new child replaces the current one.
    if (client->online == nullptr)
      VLOG_INF(s_Tag, "The core session with the authentication service is encrypted");
    // For this event the argument is the encrypted child, the session that key requests are sent
    // on.
    client->online = (wComSession*)argument;
    break;
  case wComSession_Event_EncryptFailed:
  case wComSession_Event_Uncrypted:
    if (client->online != nullptr)
      VLOG_INF(s_Tag, "The core session with the authentication service is no longer encrypted");
    client->online = nullptr;
    break;
  case wComSession_Event_Disposed:
    if (client->online != nullptr)
      VLOG_INF(s_Tag, "The core session with the authentication service is no longer encrypted");
    EventHooks_Unhook(hooks, hook);
    // With the pointers gone, the next _Auth_Client_Setup opens a new session.
    _Auth_Client_ForgetSession(client);
    break;
  case wComSession_Event_RemoteMissingPublicKey:
    _Auth_Client_SendPublicKey(client);
    break;
  default:
    break;
  }
  return 0;
}

/* Notifications. */

static int32_t _Auth_Client_SendNotification(Auth_Client* client, uint8_t version, const uint8_t id[16],
                                             const char* title, const char* text, const char* const* strings,
                                             int32_t count)
{
  // Returns -1 without a network, -2 without a session, -3 when the message could not be built and
  // -4 when it could not be sent. A 0 means only that the session took it; the service's answer
  // arrives in the callback.
  if (client == nullptr || client->network == nullptr)
    return -1;
  if (client->session == nullptr)
    return -2;
  if (strings == nullptr || count < 0)
    count = 0;
  // Strings beyond the limit are dropped without an error.
  if (count > AUTH_CLIENT_NOTIFICATION_MAX_STRINGS)
    count = AUTH_CLIENT_NOTIFICATION_MAX_STRINGS;
  static const uint8_t s_NoId[16] = {};
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Request, "SendNotification", -1, &message) !=
      0)
    return -3;
  Buffer* body = &message->body;
  // The common part is the version, 16 id bytes, title and text. A null id is sent as 16 zero
  // bytes and a null text as an empty one, so the fields keep their places.
  bool built = Buffer_AddUInt8(body, version) == 0 && Buffer_AddBuffer(body, id != nullptr ? id : s_NoId, 16) == 0 &&
               Buffer_AddString(body, title != nullptr ? title : "") == 0 &&
               Buffer_AddString(body, text != nullptr ? text : "") == 0;
  // Version 2 adds the count and the strings: count 2 with "a" and a null sends 2, "a" and an
  // empty string. The null keeps its position, so the count stays right.
  if (built && version == 2)
  {
    built = Buffer_AddUInt8(body, (uint8_t)count) == 0;
    for (int32_t i = 0; built && i < count; i++)
      built = Buffer_AddString(body, strings[i] != nullptr ? strings[i] : "") == 0;
  }
  if (!built)
  {
    CloudClientSession_DestroyMessage(client->session, message);
    return -3;
  }
  // No context: the outcome is only logged, so a reply after the client is gone touches nothing.
  if (CloudClientSession_SendMessage(client->session, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1,
                                     Auth_Client_SendNotification_Callback, nullptr) != 0)
  {
    CloudClientSession_DestroyMessage(client->session, message);
    return -4;
  }
  return 0;
}

int32_t Auth_Client_SendNotification(Auth_Client* client, const uint8_t id[16], const char* title, const char* text)
{
  return _Auth_Client_SendNotification(client, 1, id, title, text, nullptr, 0);
}

int32_t Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t id[16], const char* title, const char* text,
                                       const char* const* strings, int32_t count)
{
  return _Auth_Client_SendNotification(client, 2, id, title, text, strings, count);
}

int32_t Auth_Client_SendNotification_Callback(void*, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
{
  switch (event)
  {
  case ComMessage_Event_RESPONSE:
  {
    uint8_t ignored = 0;
    // Starts as 255, so an event without a reply is logged as an error and not taken for code 0.
    uint8_t code = 0xFF;
    if (reply != nullptr)
    {
      Buffer_ReadUInt8(&reply->body, &ignored);
      Buffer_ReadUInt8(&reply->body, &code);
    }
    if (code == 0)
      VLOG_INF(s_Tag, "SendNotification: server accepted (code=0)");
    else
      VLOG_ERR(s_Tag, "SendNotification: server returned error (code=%i)", (int)code);
    break;
  }
  case ComMessage_Event_TIMEOUT:
    VLOG_WRN(s_Tag,
             "SendNotification: no server response (timeout) — message did not reach/complete at the server");
    break;
  case ComMessage_Event_ERROR:
    VLOG_ERR(s_Tag, "SendNotification: transport error sending to server");
    break;
  default:
    break;
  }
  return 0;
}

int32_t Auth_Client_SetPublicKey_Callback(void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t)
{
  // The outcome is ignored; a service that still lacks the key causes another
  // RemoteMissingPublicKey event, which sends it again.
  return 0;
}

/* Mail. */

int32_t Auth_Client_SendMail_Callback(void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t)
{
  return 0;
}

// Sends the job now: 0, or a negative code (the message destroyed).
static int32_t _Auth_Client_SendMailNow(Auth_Client* client, Auth_Client_Mail* mail)
{
  ComMessage* message = nullptr;
  // Sends the mail but does not free it: the caller still needs the recipient for its log line.
  if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Request, "SendMail", -1, &message) != 0)
    return -1;
  Buffer* body = &message->body;
  bool built = Buffer_AddUInt8(body, 1) == 0 && Buffer_AddString(body, mail->recipient) == 0 &&
               Buffer_AddString(body, mail->subject) == 0 && Buffer_AddString(body, mail->body) == 0;
  if (!built)
  {
    CloudClientSession_DestroyMessage(client->session, message);
    return -2;
  }
  if (CloudClientSession_SendMessage(client->session, message, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1,
                                     Auth_Client_SendMail_Callback, nullptr) != 0)
  {
    CloudClientSession_DestroyMessage(client->session, message);
    return -3;
  }
  return 0;
}

// The scheduled attempt for one mail. Every path either schedules the mail again or frees it, so
// it does not stay in the list without an entry.
void Auth_Client_SendMail_Deferred(void* key, uint64_t, uint64_t, uint64_t)
{
  Auth_Client_Mail* mail = (Auth_Client_Mail*)key;
  if (mail == nullptr)
    return;
  Auth_Client* client = mail->client;
  // A mail waits for the encrypted child, not merely for an open session.
  if (client->session != nullptr && _Auth_Client_Online(client) != nullptr)
  {
    int32_t rc = _Auth_Client_SendMailNow(client, mail);
    if (rc == 0)
      VLOG_INF(s_Tag, "SendMail: sent to %s", mail->recipient);
    else
      VLOG_ERR(s_Tag, "SendMail: cannot send to %s (%i); mail dropped", mail->recipient, rc);
    // Freed after a failed send as well: retries are for the time offline, not for errors in
    // sending.
    _Auth_Client_FreeMail(mail);
    return;
  }
  // With a limit of 3, for example, the runs at tries 0, 1 and 2 schedule another one and the
  // fourth drops the mail.
  if (mail->tries < AUTH_CLIENT_MAIL_TRIES)
  {
    mail->tries++;
    // When no entry can be made, nothing would call again, so control falls through to the drop.
    if (Scheduler_New(mail, Auth_Client_SendMail_Deferred, AUTH_CLIENT_MAIL_RETRY_MS, 0) != nullptr)
      return;
  }
  VLOG_ERR(s_Tag, "SendMail: auth session not online after 60s, dropping mail to %s", mail->recipient);
  _Auth_Client_FreeMail(mail);
}

// Copies the texts and leaves the sending to the scheduler, so even with the session online the
// first attempt comes after AUTH_CLIENT_MAIL_RETRY_MS. A 0 means queued, not sent. Null texts
// become empty ones.
int32_t Auth_Client_SendMail(Auth_Client* client, const char* recipient, const char* subject, const char* body)
{
  if (client == nullptr || client->network == nullptr)
    return -1;
  if (client->session == nullptr)
    return -2;
  Auth_Client_Mail* mail = (Auth_Client_Mail*)WAllocator_Calloc(sizeof(Auth_Client_Mail));
  if (mail == nullptr)
    return -3;
  mail->recipient = _Auth_Client_StrDup(recipient);
  mail->subject = _Auth_Client_StrDup(subject);
  mail->body = _Auth_Client_StrDup(body);
  if (mail->recipient == nullptr || mail->subject == nullptr || mail->body == nullptr)
  {
    _Auth_Client_FreeMail(mail);
    return -4;
  }
  if (LinkedList_AddLast(&client->mails, mail) != 0)
  {
    _Auth_Client_FreeMail(mail);
    return -3;
  }
  // Set after the list took the mail and before it is scheduled: _Auth_Client_FreeMail unlinks by
  // this pointer, and the deferred call reads it without a test.
  mail->client = client;
  if (Scheduler_New(mail, Auth_Client_SendMail_Deferred, AUTH_CLIENT_MAIL_RETRY_MS, 0) == nullptr)
  {
    _Auth_Client_FreeMail(mail);
    return -5;
  }
  return 0;
}
