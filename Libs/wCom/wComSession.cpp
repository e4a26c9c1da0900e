// The lifecycle half of the session module: creation, spawning and disposal, the timers (keep-alive
// and the expiry of encrypted children and spawns), the receive pipeline with the JSON request and
// its {"code", "data"} reply, and building and sending messages. The security layers it calls live
// in wComSessionSecurity.cpp.
#include "Libs/wCom/wComSession.h"

#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession_Internal.h"

#include <jansson.h>

#include <cstring>

const char g_wComSession_Tag[] = "wComSession";
static const char* const s_Tag = g_wComSession_Tag;

const char* const wComSession_Event_PRI[wComSession_Event_Count] = {
  "NewEncryptSpawn",        "EncryptUnSpawned", "Encrypted",    "EncryptFailed", "Uncrypted",
  "RemoteMissingPublicKey", "RemoteValidated",  "Reconfigured", "Disposed",      "Signed",
};
const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_Count] = {
  "None", "NotEncrypted", "Requesting", "Established", "Encrypted", "Error",
};
const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_Count] = {
  "None", "Validating", "Validated", "Failed", "Error",
};

const char* wComSession_Event_ToString(int32_t value)
{
  return value >= 0 && (uint32_t)value < wComSession_Event_Count ? wComSession_Event_PRI[value] : "UNKNOWN";
}
const char* wComSession_EncryptionState_ToString(int32_t value)
{
  return value >= 0 && (uint32_t)value < wComSession_EncryptionState_Count ? wComSession_EncryptionState_PRI[value]
                                                                           : "UNKNOWN";
}
const char* wComSession_RemoteValidationState_ToString(int32_t value)
{
  return value >= 0 && (uint32_t)value < wComSession_RemoteValidationState_Count
             ? wComSession_RemoteValidationState_PRI[value]
             : "UNKNOWN";
}

/* ------------------------------------------------------------ shared helpers */

static bool _wComSession_IsSet(const ComValue* value)
{
  return value != nullptr && value->type != ComValue_Type_NONE;
}

static bool _wComSession_Equal(const ComValue* a, const ComValue* b)
{
  return ComValue_Compare(a, b) == 0;
}

// The device messages of this session are made on: its own, else its encrypted child's.
static wComDevice* _wComSession_Device(const wComSession* session)
{
  if (session->device != nullptr)
    return session->device;
  return session->encryptedChild != nullptr ? session->encryptedChild->device : nullptr;
}

static void _wComSession_CopyValue(ComValue* target, const ComValue* source)
{
  if (source != nullptr)
    *target = *source;
  else
    ComValue_Clear(target);
}

void _wComSession_Raise(wComSession* session, wComSession_Event event, void* argument)
{
  if (session == nullptr || session->disposedRaised)
    return;
  // A hook that disposes the session only marks it; whoever entered the session finishes that.
  session->busy++;
  EventHooks_NewEvent(&session->hooks, event, argument);
  session->busy--;
}

bool _wComSession_UUIDText(const ComValue* value, char text[37])
{
  if (value == nullptr || value->type != ComValue_Type_UUID)
    return false;
  uuid_ToString(value->value.bytes, text);
  return true;
}

bool _wComSession_IsMethod(const ComMessage* message, const char* name)
{
  return message != nullptr && message->method.type == ComValue_Type_STRING &&
         std::strcmp(message->method.value.text, name) == 0;
}

int32_t _wComSession_Own(_wComSession_Working* working)
{
  if (working->owned != nullptr)
    return 0;
  const ComMessage* source = working->message;
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(source->type, -1, &copy) != 0)
    return -1;
  uint32_t readOffset = source->body.length - source->body.unread;
  if (ComMessage_Copy(copy, source) != 0 || Buffer_SetReadAddress(&copy->body, readOffset) != 0)
  {
    ComMessage_DisposePtr(&copy);
    return -1;
  }
  copy->time = source->time;
  working->owned = copy;
  working->message = copy;
  return 0;
}

void _wComSession_Replace(_wComSession_Working* working, ComMessage* copy)
{
  if (copy == nullptr)
    return;
  if (working->owned != nullptr && working->owned != copy)
    ComMessage_DisposePtr(&working->owned);
  working->owned = copy;
  working->message = copy;
}

// Leaves the device's list a session it has dropped, so the device's next Work pass finishes the
// disposal; a session off the list would never be reached again.
static void _wComSession_KeepListed(wComSession* session)
{
  if (session->device != nullptr && LinkedList_IndexOf(&session->device->sessions, session) < 0)
    wComDevice_AddSession(session->device, session);
}

// Marks the session for disposal; nothing that arrives for it from now on may reach the owner
// (who may be gone already).
static void _wComSession_Silence(wComSession* session)
{
  session->owner = nullptr;
  session->nextMessageCallback = nullptr;
  session->messageCallback = nullptr;
  session->jsonCallback = nullptr;
  session->disposePending = 1;
}

void _wComSession_End(wComSession* session)
{
  if (session == nullptr)
    return;
  _wComSession_Silence(session);
  // A session without a device gets no further Work pass: the only chance to free it is now.
  if (session->device == nullptr && session->busy == 0 && session->hooks.raising == 0)
    wComSession_Dispose(session);
}

/* ------------------------------------------------------------ creation and lifetime */

int32_t wComSession_Initialize(wComSession* session, wComDevice* device, const char* sessionUUID,
                               const ComValue* function, const ComValue* channel, const ComValue* remoteID)
{
  if (session == nullptr)
    return -1;
  std::memset(session, 0, sizeof(*session));
  session->device = device;
  if (sessionUUID == nullptr || uuid_Parse(&session->sessionUUID, sessionUUID) != 0)
    uuid_Clear(&session->sessionUUID);
  _wComSession_CopyValue(&session->function, function);
  _wComSession_CopyValue(&session->channel, channel);
  _wComSession_CopyValue(&session->remoteID, remoteID);
  session->created = SystemMonotonicMS();
  session->encryptionState = wComSession_EncryptionState_None;
  TQX_AESKey_Clear(&session->proposedKey);
  TQX_AESKey_Clear(&session->sessionKey);
  LinkedList_Initialize(&session->encryptedSpawns);
  session->remoteValidationState = wComSession_RemoteValidationState_None;
  s_read_TQX_ChosenRandomFunc(session->releaseToken, sizeof(session->releaseToken));
  session->tokenState = 1;
  EventHooks_Initialize(&session->hooks, session);
  LinkedList_Initialize(&session->spawnedSessions);
  return 0;
}

int32_t wComSession_InitializePtr(wComDevice* device, const char* sessionUUID, const ComValue* function,
                                  const ComValue* channel, const ComValue* remoteID, wComSession** out)
{
  if (out == nullptr)
    return -2;
  wComSession* session = (wComSession*)WAllocator_Calloc(sizeof(wComSession));
  if (session == nullptr)
    return -1;
  if (wComSession_Initialize(session, device, sessionUUID, function, channel, remoteID) != 0)
  {
    WAllocator_Free(session);
    return -2;
  }
  session->allocated = 1;
  *out = session;
  return 0;
}

// Drops every pointer that other sessions of the device hold to this one as their encrypted child or
// spawn, for a child or spawn disposed by someone other than the session that made it.
static void _wComSession_ForgetHolders(wComSession* session)
{
  if (session->device == nullptr)
    return;
  for (LinkedListNode* node = session->device->sessions.first; node != nullptr; node = node->next)
  {
    wComSession* other = (wComSession*)node->value;
    if (other == session)
      continue;
    if (other->encryptedChild == session)
      other->encryptedChild = nullptr;
    LinkedList_Remove(&other->encryptedSpawns, session);
    LinkedList_Remove(&other->spawnedSessions, session);
  }
}

void wComSession_Dispose(wComSession* session)
{
  if (session == nullptr || (session->disposedRaised && !session->disposeDeferred))
    return;
  if (!session->disposedRaised)
  {
    session->disposedRaised = 1;
    // Hooks see a whole session; one that asks to dispose it again is ignored (disposedRaised).
    EventHooks_NewEvent(&session->hooks, wComSession_Event_Disposed, session);
  }
  // Freed now, the record would pull the ground from under a handler or hook of its own still
  // running.
  if (session->busy > 0 || session->hooks.raising > 0)
  {
    session->disposeDeferred = 1;
    _wComSession_Silence(session);
    _wComSession_KeepListed(session);
    return;
  }
  VLOG_DBG(s_Tag, "wComSession_Dispose(%p): %s", (void*)session, ComValue_ToString(&session->function));

  if (session->encryptedChild != nullptr)
    wComSession_SendEncryptRelease(session, session->encryptedChild);
  while (session->encryptedSpawns.count > 0)
    _wComSession_End((wComSession*)LinkedList_RemoveFirst(&session->encryptedSpawns));
  LinkedList_Dispose(&session->encryptedSpawns);
  if (session->encryptedChild != nullptr)
  {
    wComSession* child = session->encryptedChild;
    session->encryptedChild = nullptr;
    _wComSession_End(child);
  }
  EventHooks_Dispose(&session->hooks);
  // Spawned sessions belong to their owners, who unspawn them; they only lose their parent.
  for (LinkedListNode* node = session->spawnedSessions.first; node != nullptr; node = node->next)
    ((wComSession*)node->value)->parent = nullptr;
  LinkedList_Dispose(&session->spawnedSessions);
  if (session->parent != nullptr)
    LinkedList_Remove(&session->parent->spawnedSessions, session);
  session->parent = nullptr;
  _wComSession_ForgetHolders(session);
  // The key exchange, reply decryption and "Sign" callbacks hold the session: a request of it that
  // leaves the transport later must find nothing to call.
  if (session->device != nullptr)
    wComDevice_RemoveCallbacks(session->device, session);
  if (session->device != nullptr)
    wComDevice_RemoveSession(session->device, session);
  TQX_AESKey_Clear(&session->proposedKey);
  TQX_AESKey_Clear(&session->sessionKey);
  if (session->allocated)
    WAllocator_Free(session);
}

int32_t wComSession_Spawn(wComSession* parent, const char* sessionUUID, const ComValue* function,
                          const ComValue* channel, const ComValue* remoteID, wComSession** out)
{
  if (parent == nullptr || parent->device == nullptr)
    return -2;
  if (channel != nullptr && channel->type == ComValue_Type_NONE)
    return -3;
  if (sessionUUID == nullptr && !uuid_IsEmpty(&parent->sessionUUID))
    sessionUUID = parent->sessionUUID.text;
  if (function == nullptr)
    function = &parent->function;
  if (remoteID == nullptr)
    remoteID = &parent->remoteID;
  wComSession* session = nullptr;
  int32_t rc = wComDevice_CreateSession(parent->device, sessionUUID, function, channel, remoteID, &session);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComDevice_CreateSession: %i", rc);
    return -1;
  }
  if (LinkedList_AddLast(&parent->spawnedSessions, session) != 0)
  {
    wComDevice_DestroySession(parent->device, session);
    return -1;
  }
  session->parent = parent;
  if (out != nullptr)
    *out = session;
  return 0;
}

void wComSession_Unspawn(wComSession* parent, wComSession* session)
{
  if (session == nullptr)
    return;
  wComDevice* device = parent != nullptr ? parent->device : session->device;
  if (parent != nullptr)
    LinkedList_Remove(&parent->spawnedSessions, session);
  session->parent = nullptr;
  if (device != nullptr)
    wComDevice_DestroySession(device, session);
  else
    wComSession_Dispose(session);
}

/* ------------------------------------------------------------ timers */

static void _wComSession_KeepAlive(wComSession* session, uint64_t now)
{
  session->keepAliveDue = now + wComSession_KeepAliveRetry;
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Service, "CF", 0, &message) != 0)
    return;
  // Straight to the device: a keep-alive is never encrypted nor sent through the encrypted child.
  wComDevice* device = _wComSession_Device(session);
  if (wComDevice_SendMessage(device, message, wComSession_KeepAliveTimeout, 1) != 0)
  {
    wComDevice_DestroyMessage(device, message);
    return;
  }
  uint64_t interval = wComSession_KeepAlivePlain;
  if (now - session->created < wComSession_KeepAliveStartupSpan)
    interval = wComSession_KeepAliveStartup;
  else if (session->encryptionState == wComSession_EncryptionState_Encrypted)
    interval = wComSession_KeepAliveEncrypted;
  session->keepAliveDue = now + interval;
}

static wComSession* _wComSession_FirstExpiredSpawn(wComSession* session, uint64_t now)
{
  for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    if (spawn->expiry != 0 && now >= spawn->expiry)
      return spawn;
  }
  return nullptr;
}

static void _wComSession_Timers(wComSession* session, uint64_t now)
{
  if (now >= session->keepAliveDue)
  {
    _wComSession_KeepAlive(session, now);
    return;
  }
  for (wComSession* spawn; !session->disposeDeferred && (spawn = _wComSession_FirstExpiredSpawn(session, now));)
  {
    VLOG_WRN(s_Tag, "%p Spawed session (%p) %s timeout", (void*)session, (void*)spawn,
             ComValue_ToString(&spawn->function));
    spawn->disposePending = 1;
    LinkedList_Remove(&session->encryptedSpawns, spawn);
    _wComSession_Raise(session, wComSession_Event_EncryptUnSpawned, spawn);
    _wComSession_End(spawn);
  }
  wComSession* child = session->encryptedChild;
  if (!session->disposeDeferred && child != nullptr && child->expiry != 0 && now >= child->expiry)
  {
    VLOG_WRN(s_Tag, "EncryptedSession %s timeout", ComValue_ToString(&child->function));
    wComSession_SendEncryptRelease(session, child);
    session->encryptedChild = nullptr;
    _wComSession_End(child);
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    session->proposedKeySet = 0;
    session->encryptionRetry = now + wComSession_EncryptRetryAfterChild;
    _wComSession_Raise(session, wComSession_Event_Uncrypted, session);
  }
  if (!session->disposeDeferred && session->encryptionState == wComSession_EncryptionState_NotEncrypted &&
      now >= session->encryptionRetry)
    _wComSession_EncryptAttempt(session, now);
}

void wComSession_Work(wComSession* session, uint64_t now)
{
  if (session == nullptr)
    return;
  if (session->disposePending)
  {
    wComSession_Dispose(session);
    return;
  }
  session->busy++;
  _wComSession_Timers(session, now);
  if (--session->busy == 0 && session->disposeDeferred)
    wComSession_Dispose(session);
}

/* ------------------------------------------------------------ receive pipeline */

static bool _wComSession_IsServiceType(ComMessage_Type type)
{
  return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
         type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

// 1 taken, 0 dropped.
static int32_t _wComSession_Service(wComSession* session, ComMessage* message, uint64_t now)
{
  if (_wComSession_IsMethod(message, "CF"))
  {
    if (session->expiry != 0)
      session->expiry = now + wComSession_EncryptedLifetime;
    return 1;
  }
  if (_wComSession_IsMethod(message, "Encrypt"))
  {
    _wComSession_ServeEncrypt(session, message, now);
    return 1;
  }
  if (_wComSession_IsMethod(message, "EncryptRelease"))
  {
    _wComSession_ServeEncryptRelease(session, message);
    return 1;
  }
  return 0;
}

void wComSession_SendJSONReply(wComSession* session, const ComMessage* request, int32_t code, json_t* data)
{
  json_t* reply = session != nullptr && request != nullptr ? json_object() : nullptr;
  if (reply == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to create JSON response message! Errorcode: %i", -1);
    json_decref(data);
    return;
  }
  // A reply without its code or its data would read as another answer (no code as success): none
  // goes out then, and the request times out at the sender. The data is taken also on failure.
  int32_t set = json_object_set_new(reply, "code", json_integer((json_int_t)code));
  if (data != nullptr)
    set |= json_object_set_new(reply, "data", data);
  if (set != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create JSON response message! Errorcode: %i", -1);
    json_decref(reply);
    return;
  }
  ComMessage* response = nullptr;
  int32_t rc = wComSession_CreateReponseJSONMessage(session, reply, request, &response);
  if (rc != 0)
    VLOG_ERR(s_Tag, "Failed to create JSON response message! Errorcode: %i", rc);
  else if ((rc = wComSession_SendMessage(session, response, wComSession_ReplyTimeout, 1, nullptr, nullptr)) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to send response message! Errorcode: %i", rc);
    wComSession_DestroyMessage(session, response);
  }
  json_decref(reply);
}

// 1 handled as a JSON request; 0 the body is no JSON.
static int32_t _wComSession_JSONRequest(wComSession* session, ComMessage* message, uint64_t now)
{
  json_t* request = nullptr;
  int32_t rc = ComMessage_ReadJSON_ex(message, &request);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read JSON from message!");
    return 0;
  }
  json_t* data = nullptr;
  int32_t code = session->jsonCallback(session->owner, message, request, &data, now);
  json_decref(request);
  if (code == 0 && data == nullptr)
    return 1;
  if (message->type != ComMessage_Type_Request)
  {
    json_decref(data);
    return 1;
  }
  wComSession_SendJSONReply(session, message, code, data);
  return 1;
}

static int32_t _wComSession_Pipeline(wComSession* session, _wComSession_Working* working, uint64_t now)
{
  if (working->message->cryptography.AES_Encrypted)
  {
    ComMessage* copy = nullptr;
    int32_t rc = wComSession_DecryptMessage(session, working->message, &copy);
    if (rc == 0)
      _wComSession_Replace(working, copy);
    else if (rc != 1)
    {
      VLOG_ERR(s_Tag, "wComSession_DecryptMessage(AES): %i", rc);
      return 0;
    }
  }
  if (working->message->cryptography.RSA_Signed && !working->message->cryptography.RSA_Validated)
  {
    if (_wComSession_Own(working) != 0)
    {
      VLOG_ERR(s_Tag, "_wComSession_Own: %i", -1);
      return 0;
    }
    if (_wComSession_CheckSignature(session, working->message) != 0)
      return 0;
  }
  if (working->message->cryptography.RSA_Encrypted && !working->message->cryptography.RSA_Decrypted)
  {
    ComMessage* copy = nullptr;
    int32_t rc = wComSession_DecryptMessage(session, working->message, &copy);
    if (rc == 0)
      _wComSession_Replace(working, copy);
    else if (rc != 1)
    {
      VLOG_ERR(s_Tag, "wComSession_DecryptMessage(RSA): %i", rc);
      return 0;
    }
  }
  ComMessage* message = working->message;
  if (_wComSession_IsServiceType(message->type))
    return _wComSession_Service(session, message, now);
  if (_wComSession_IsSet(&message->channel))
  {
    for (LinkedListNode* node = session->spawnedSessions.first; node != nullptr; node = node->next)
    {
      wComSession* spawned = (wComSession*)node->value;
      if (_wComSession_Equal(&spawned->channel, &message->channel))
      {
        wComSession_MessageReceived(spawned, message, now);
        return 1;
      }
    }
  }
  if (message->content == ComMessage_Content_JSON && session->jsonCallback != nullptr &&
      _wComSession_JSONRequest(session, message, now) == 1)
    return 1;
  if (session->messageCallback != nullptr)
    return session->messageCallback(session->owner, message, now);
  return 0;
}

int32_t wComSession_MessageReceived(wComSession* session, ComMessage* message, uint64_t now)
{
  if (session == nullptr || message == nullptr || session->disposePending)
    return 0;
  if (_wComSession_IsSet(&session->remoteID) && !_wComSession_Equal(&session->remoteID, &message->src))
    return 0;
  _wComSession_Working working = {message, nullptr};
  session->busy++;
  int32_t result = _wComSession_Pipeline(session, &working, now);
  ComMessage_DisposePtr(&working.owned);
  if (--session->busy == 0 && session->disposeDeferred)
    wComSession_Dispose(session);
  return result;
}

int32_t wComSession_NextMessage(wComSession* session, ComMessage* message, uint64_t now)
{
  if (session == nullptr || session->nextMessageCallback == nullptr || session->disposePending)
    return 0;
  int32_t rc = session->nextMessageCallback(session->owner, message, now);
  if (rc == 1)
  {
    message->function = session->function;
    message->channel = session->channel;
    message->dst = session->remoteID;
  }
  return rc;
}

/* ------------------------------------------------------------ building and sending */

int32_t wComSession_CreateMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                  const char* method, int32_t bodySize, ComMessage** out)
{
  if (session == nullptr)
    return -2;
  if (session->encryptedChild != nullptr)
    return wComSession_CreateMessage(session->encryptedChild, destination, type, method, bodySize, out);
  if (session->device == nullptr)
    return -2;
  ComMessage* message = nullptr;
  if (wComDevice_CreateMessage(session->device, type, bodySize > 0 ? bodySize : -1, &message) != 0)
    return -1;
  message->proto = ComMessage_ProtoType_WCOM;
  if (destination != nullptr)
    message->dst = *destination;
  else if (_wComSession_IsSet(&session->remoteID))
    message->dst = session->remoteID;
  message->function = session->function;
  message->channel = session->channel;
  if (method != nullptr && ComMessage_SetMethodString(message, method) != 0)
  {
    wComDevice_DestroyMessage(session->device, message);
    return -3;
  }
  if (out != nullptr)
    *out = message;
  return 0;
}

// Puts the JSON into a message just made: 0, or -2 with the message destroyed.
static int32_t _wComSession_FillJSON(wComSession* session, ComMessage* message, const json_t* json, ComMessage** out)
{
  int32_t rc = ComMessage_SetJSON(message, json);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComMessage_SetJSON: %i", rc);
    wComSession_DestroyMessage(session, message);
    return -2;
  }
  if (out != nullptr)
    *out = message;
  return 0;
}

int32_t wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                      const char* method, const json_t* json, ComMessage** out)
{
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(session, destination, type, method, -1, &message) != 0)
    return -1;
  return _wComSession_FillJSON(session, message, json, out);
}

int32_t wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, const ComMessage* request,
                                          ComMessage** out)
{
  if (session != nullptr && session->encryptedChild != nullptr)
    session = session->encryptedChild;
  if (session == nullptr || session->device == nullptr)
    return -4;
  ComMessage* response = nullptr;
  int32_t rc = wComDevice_CreateResponseMessage(session->device, bodySize > 0 ? bodySize : -1, request, &response);
  if (rc != 0)
    return rc;
  // The answer to a request that arrived under a key must not leave without one.
  response->cryptography.AES_Decrypted = request->cryptography.AES_Decrypted;
  if (out != nullptr)
    *out = response;
  return 0;
}

int32_t wComSession_CreateReponseJSONMessage(wComSession* session, const json_t* json, const ComMessage* request,
                                             ComMessage** out)
{
  ComMessage* response = nullptr;
  if (wComSession_CreateResponseMessage(session, -1, request, &response) != 0)
    return -1;
  return _wComSession_FillJSON(session, response, json, out);
}

// The encrypted session of the device that a response belongs to: the one the request came in
// through (same function, same peer). Null when there is none.
static wComSession* _wComSession_ReplyKeyHolder(wComSession* session, const ComMessage* message)
{
  for (LinkedListNode* node = session->device->sessions.first; node != nullptr; node = node->next)
  {
    wComSession* other = (wComSession*)node->value;
    if (other == session || other->disposePending ||
        other->encryptionState != wComSession_EncryptionState_Encrypted)
      continue;
    if (_wComSession_Equal(&other->function, &message->function) &&
        (!_wComSession_IsSet(&other->remoteID) || _wComSession_Equal(&other->remoteID, &message->dst)))
      return other;
  }
  return nullptr;
}

int32_t wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                                ComMessage_Callback callback, void* context)
{
  if (session == nullptr || message == nullptr)
    return -1;
  if (message->type == ComMessage_Type_Service && _wComSession_IsMethod(message, "CF"))
  {
    wComDevice* device = _wComSession_Device(session);
    return device != nullptr ? wComDevice_SendMessage(device, message, timeout, tries) : -2;
  }
  if (session->encryptedChild != nullptr)
  {
    int32_t rc = wComSession_SendMessage(session->encryptedChild, message, timeout, tries, callback, context);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "EncryptedSession > wComSession_SendMessage: %i", rc);
      return -1;
    }
    return 0;
  }
  if (session->device == nullptr)
    return -2;
  bool encrypted = session->encryptionState == wComSession_EncryptionState_Encrypted;
  if (!encrypted && message->type == ComMessage_Type_Response)
  {
    wComSession* holder = _wComSession_ReplyKeyHolder(session, message);
    if (holder != nullptr)
      return wComSession_SendMessage(holder, message, timeout, tries, callback, context);
    if (message->cryptography.AES_Decrypted)
    {
      VLOG_ERR(s_Tag, "Refusing to answer an encrypted request in clear: %s", ComValue_ToString(&message->function));
      return -7;
    }
  }
  if (callback != nullptr && ComMessage_SetCallback(message, callback, context) != 0)
    return -1;
  if (encrypted)
  {
    int32_t rc = _wComSession_EncryptBody(session, message);
    if (rc != 0)
    {
      ComMessage_RemoveCallback(message, context);
      return rc == -6 ? -6 : -7;
    }
    message->cryptography.AES_Encrypted = 1;
    if (message->type == ComMessage_Type_Request &&
        ComMessage_SetCallback(message, wComSession_EncryptedMessageCallback, session) != 0)
      return -1;
  }
  message->cryptography.AES_Decrypted = 0;
  int32_t rc = wComDevice_SendMessage(session->device, message, timeout, tries);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComDevice_SendMessage: %i", rc);
    return -7;
  }
  return 0;
}

void wComSession_DestroyMessage(wComSession* session, ComMessage* message)
{
  if (session == nullptr)
    return;
  wComDevice* device = _wComSession_Device(session);
  if (device != nullptr)
    wComDevice_DestroyMessage(device, message);
}

void wComSession_RemoveCallbacks(wComSession* session, void* context)
{
  if (session == nullptr)
    return;
  // Usually one device serves them all; each is cleaned once.
  wComDevice* done[2] = {nullptr, nullptr};
  auto clean = [&](wComDevice* device) {
    if (device == nullptr || device == done[0] || device == done[1])
      return;
    wComDevice_RemoveCallbacks(device, context);
    done[done[0] == nullptr ? 0 : 1] = device;
  };
  clean(session->device);
  if (session->encryptedChild != nullptr)
    clean(session->encryptedChild->device);
  for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
    clean(((wComSession*)node->value)->device);
}

/* ------------------------------------------------------------ setters */

void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel)
{
  if (session == nullptr)
    return;
  bool changed = false;
  if (function != nullptr && !_wComSession_Equal(function, &session->function))
  {
    session->function = *function;
    changed = true;
  }
  if (channel != nullptr && !_wComSession_Equal(channel, &session->channel))
  {
    session->channel = *channel;
    changed = true;
  }
  if (!changed)
    return;
  session->keepAliveDue = 0;
  _wComSession_Raise(session, wComSession_Event_Reconfigured, session);
}

int32_t wComSession_SetRemoteID(wComSession* session, const ComValue* remoteID)
{
  if (session == nullptr)
    return 1;
  ComValue value;
  _wComSession_CopyValue(&value, remoteID);
  if (_wComSession_Equal(&value, &session->remoteID))
    return 1;
  session->remoteID = value;
  session->keepAliveDue = 0;
  return 0;
}

int32_t wComSession_NestedMessage(void)
{
  return 0;
}

/* ------------------------------------------------------------ the device's table */

static const ComValue* _wComSession_OpType(const wComSession* session)
{
  // The device reads the value at once; one shared record is enough.
  static ComValue s_Type;
  ComValue_Clear(&s_Type);
  if (!uuid_IsEmpty(&session->sessionUUID))
  {
    s_Type.type = ComValue_Type_UUID;
    s_Type.size = 16;
    std::memcpy(s_Type.value.bytes, session->sessionUUID.data, 16);
  }
  return &s_Type;
}
static const ComValue* _wComSession_OpFunction(const wComSession* session) { return &session->function; }
static const ComValue* _wComSession_OpChannel(const wComSession* session) { return &session->channel; }
static const ComValue* _wComSession_OpRemoteID(const wComSession* session) { return &session->remoteID; }

static void _wComSession_OpDetach(wComSession* session)
{
  session->device = nullptr;
  // A session that was ended waits for a Work pass that will not come any more.
  if (session->disposePending && session->busy == 0 && session->hooks.raising == 0)
    wComSession_Dispose(session);
}

static void _wComSession_OpAnnounce(wComSession* session)
{
  session->keepAliveDue = 0;
}

const wComDevice_SessionOps g_wComSession_DeviceOps = {
  wComSession_InitializePtr, wComSession_Dispose,         _wComSession_OpType,        _wComSession_OpFunction,
  _wComSession_OpChannel,    _wComSession_OpRemoteID,     wComSession_NextMessage,    wComSession_MessageReceived,
  wComSession_Work,          _wComSession_OpDetach,       _wComSession_OpAnnounce,
};

// Every device made once this module is linked in gets the real sessions.
[[maybe_unused]] static const bool s_Wired = (g_wComDevice_SessionOps = &g_wComSession_DeviceOps, true);
