#include "Libs/wCom/wComDevice.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComSegmentSender.h"

#include <cstring>
#include <string>
#include <vector>

static const char s_Tag[] = "wComDevice";

const wComDevice_SessionOps* g_wComDevice_SessionOps = nullptr;
wComDevice_IdentityFn g_wComDevice_Identity = nullptr;
wComDevice_SignFn g_wComDevice_Sign = wComDevice_SignWithStoredKey;

static constexpr uint32_t s_TextMax = 256;

/* ------------------------------------------------------------ helpers */

static bool _wComDevice_IsSet(const ComValue* value)
{
  return value != nullptr && value->type != ComValue_Type_NONE;
}

static bool _wComDevice_Equal(const ComValue* a, const ComValue* b)
{
  return ComValue_Compare(a, b) == 0;
}

static bool _wComDevice_IsMethod(const ComMessage* message, const char* name)
{
  return message->method.type == ComValue_Type_STRING && std::strcmp(message->method.value.text, name) == 0;
}

static const ComValue* _wComDevice_SessionValue(const ComValue* (*get)(const wComSession*), const wComSession* s)
{
  static ComValue s_None = {};
  const ComValue* value = get != nullptr ? get(s) : nullptr;
  return value != nullptr ? value : &s_None;
}

/* ------------------------------------------------------------ transport table */

static int32_t _wComDevice_OpCreate(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                    wComDevice** out)
{
  return wComDevice_InitializePtr(transport, deviceID, networkID, out);
}
static uint8_t _wComDevice_OpIsDisposed(const wComDevice* device) { return device->disposed; }
static void _wComDevice_OpMarkDisposed(wComDevice* device) { wComDevice_Dispose(device); }
static const ComValue* _wComDevice_OpDeviceID(const wComDevice* device) { return &device->deviceID; }
static const ComValue* _wComDevice_OpNetworkID(const wComDevice* device) { return &device->networkID; }
static void _wComDevice_OpRelease(wComDevice* device)
{
  if (device->allocated)
    WAllocator_Free(device);
}

const wComTransport_DeviceOps g_wComDevice_TransportOps = {
  _wComDevice_OpCreate,    _wComDevice_OpIsDisposed, _wComDevice_OpMarkDisposed, _wComDevice_OpDeviceID,
  _wComDevice_OpNetworkID, wComDevice_NextMessage,   wComDevice_MessageReceived, wComDevice_Work,
  wComDevice_Cleanup,      _wComDevice_OpRelease,
};

/* ------------------------------------------------------------ construction */

int32_t wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceID,
                              const ComValue* networkID)
{
  if (device == nullptr)
    return -1;
  std::memset(device, 0, sizeof(*device));
  device->transport = transport;
  ComValue_Clear(&device->networkID);
  if (networkID != nullptr)
    device->networkID = *networkID;
  if (_wComDevice_IsSet(deviceID))
    device->deviceID = *deviceID;
  else
  {
    uuid id;
    uuid_Generate(&id);
    ComValue_Clear(&device->deviceID);
    device->deviceID.type = ComValue_Type_UUID;
    device->deviceID.size = 16;
    uuid_Export(device->deviceID.value.bytes, &id);
  }
  LinkedList_Initialize(&device->sessions);
  LinkedList_Initialize(&device->receivers);
  LinkedList_Initialize(&device->senders);
  device->sessionOps = g_wComDevice_SessionOps;
  return 0;
}

int32_t wComDevice_InitializePtr(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                 wComDevice** out)
{
  if (out == nullptr)
    return -2;
  wComDevice* device = (wComDevice*)WAllocator_Calloc(sizeof(wComDevice));
  if (device == nullptr)
    return -1;
  wComDevice_Initialize(device, transport, deviceID, networkID);
  device->allocated = 1;
  *out = device;
  return 0;
}

void wComDevice_SetNetworkID(wComDevice* device, const ComValue* networkID)
{
  if (device == nullptr)
    return;
  if (networkID != nullptr)
    device->networkID = *networkID;
  else
    ComValue_Clear(&device->networkID);
  if (device->sessionOps == nullptr || device->sessionOps->announce == nullptr)
    return;
  for (LinkedListNode* node = device->sessions.first; node != nullptr; node = node->next)
    device->sessionOps->announce((wComSession*)node->value);
}

void wComDevice_Dispose(wComDevice* device)
{
  if (device != nullptr)
    device->disposed = 1;
}

void wComDevice_Cleanup(wComDevice* device)
{
  if (device == nullptr)
    return;
  VLOG_DBG(s_Tag, "wComDevice_Dispose(%p): %s", (void*)device, ComValue_ToString(&device->deviceID));
  if (device->sessionOps != nullptr && device->sessionOps->detach != nullptr)
    for (LinkedListNode* node = device->sessions.first; node != nullptr; node = node->next)
      device->sessionOps->detach((wComSession*)node->value);
  LinkedList_Clear(&device->sessions);
  device->sessionCursor = nullptr;
  while (device->receivers.count > 0)
  {
    wComSegmentReceiver* receiver = (wComSegmentReceiver*)LinkedList_RemoveFirst(&device->receivers);
    wComSegmentReceiver_DisposePtr(&receiver);
  }
  while (device->senders.count > 0)
  {
    wComSegmentSender* sender = (wComSegmentSender*)LinkedList_RemoveFirst(&device->senders);
    // A sender still holding its message gives it back, so the transport frees it.
    if (sender->message != nullptr && device->transport != nullptr &&
        LinkedList_IndexOf(&device->transport->queue, sender->message) >= 0)
    {
      sender->message->state = ComMessage_State_REMOVE;
      sender->message = nullptr;
    }
    wComSegmentSender_DisposePtr(&sender);
  }
  device->disposed = 0;
}

void wComDevice_DisposePtr(wComDevice** device)
{
  if (device == nullptr || *device == nullptr)
    return;
  wComDevice_Cleanup(*device);
  WAllocator_Free(*device);
  *device = nullptr;
}

/* ------------------------------------------------------------ messages */

int32_t wComDevice_CreateMessage(wComDevice* device, ComMessage_Type type, int32_t bodySize, ComMessage** out)
{
  if (device == nullptr || device->transport == nullptr)
    return -2;
  ComMessage* message = nullptr;
  int32_t rc = wComTransport_CreateMessage(device->transport, type, bodySize, &message);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_CreateMessage: %i", rc);
    return -1;
  }
  message->proto = ComMessage_ProtoType_WCOM;
  message->src = device->deviceID;
  message->network = device->networkID;
  if (out != nullptr)
    *out = message;
  return 0;
}

int32_t wComDevice_CreateResponseMessage(wComDevice* device, int32_t bodySize, const ComMessage* request,
                                         ComMessage** out)
{
  if (device == nullptr || device->transport == nullptr)
    return -2;
  return wComTransport_CreateReponseMessage(device->transport, bodySize, request, out);
}

void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message)
{
  if (device != nullptr && device->transport != nullptr)
    wComTransport_DestroyMessage(device->transport, message);
}

int32_t wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int32_t tries)
{
  if (device == nullptr || device->transport == nullptr)
    return -2;
  if (message == nullptr || message->state != ComMessage_State_INIT)
    return 1;
  message->src = device->deviceID;
  int32_t room = wComTransport_GetMaxSize(device->transport, message) - wComDevice_HeaderReserve;
  if (room <= 0 || message->body.length <= (uint32_t)room)
  {
    int32_t rc = wComTransport_SendMessage(device->transport, message, timeout, tries);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "wComTransport_SendMessage: %i", rc);
      return -3;
    }
    return 0;
  }
  if (!_wComDevice_IsSet(&device->deviceID))
    return 2;
  if (!_wComDevice_IsSet(&message->dst))
  {
    VLOG_DBG(s_Tag, "No segmented broadcast!");
    return 3;
  }
  if (message->type == ComMessage_Type_UnAck)
    message->type = ComMessage_Type_Ack;
  message->time = SystemMonotonicMS();
  message->timeout = timeout < wComTransport_MinTimeout ? wComTransport_MinTimeout : timeout;
  message->retries = tries >= 2 ? tries : 0;
  wComSegmentSender* sender = nullptr;
  int32_t rc = wComDevice_CreateSenderSegment(device, nullptr, message, &sender);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComDevice_CreateSenderSegment: %i", rc);
    return -1;
  }
  return 0;
}

int32_t wComDevice_NextMessage(wComDevice* device, ComMessage* message, uint64_t now)
{
  if (device == nullptr || message == nullptr)
    return 0;
  if (device->sessions.changed)
  {
    // A cursor kept across a change of the list might point at a session that left it.
    if (device->sessionCursor != nullptr && LinkedList_IndexOf(&device->sessions, device->sessionCursor) < 0)
      device->sessionCursor = nullptr;
    device->sessions.changed = 0;
  }
  int32_t given = 0;
  if (device->sessionCursor == nullptr)
  {
    if (device->m_FuncOut.next != nullptr)
      given = device->m_FuncOut.next(device->m_FuncOut.context, message, now) == 1;
    device->sessionCursor = device->sessions.first != nullptr ? (wComSession*)device->sessions.first->value : nullptr;
  }
  else
  {
    LinkedListNode* node = device->sessions.first;
    while (node != nullptr && node->value != device->sessionCursor)
      node = node->next;
    for (; node != nullptr; node = node->next)
    {
      device->sessionCursor = node->next != nullptr ? (wComSession*)node->next->value : nullptr;
      if (device->sessionOps != nullptr && device->sessionOps->next != nullptr &&
          device->sessionOps->next((wComSession*)node->value, message, now) == 1)
      {
        given = 1;
        break;
      }
    }
    if (node == nullptr)
      device->sessionCursor = nullptr;
  }
  if (!given)
    return 0;
  message->src = device->deviceID;
  message->network = device->networkID;
  return 1;
}

/* ------------------------------------------------------------ built-in requests */

static void _wComDevice_Discover(wComDevice* device, ComMessage* request)
{
  ComMessage* response = nullptr;
  int32_t rc = wComDevice_CreateResponseMessage(device, -1, request, &response);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComDevice_CreateResponseMessage: %i", rc);
    return;
  }
  char name[s_TextMax] = "";
  char area[s_TextMax] = "";
  if (g_wComDevice_Identity != nullptr)
  {
    g_wComDevice_Identity(name, sizeof(name), area, sizeof(area));
    name[sizeof(name) - 1] = '\0';
    area[sizeof(area) - 1] = '\0';
  }
  // Every device here has a UUID id; any other id is announced as the zero identity.
  uint8_t identity[16] = {};
  if (device->deviceID.type == ComValue_Type_UUID)
    std::memcpy(identity, device->deviceID.value.bytes, 16);
  Buffer* body = &response->body;
  rc = Buffer_AddUInt8(body, 1);
  if (rc == 0)
    rc = Buffer_AddBuffer(body, identity, 16);
  if (rc == 0)
    rc = Buffer_AddString(body, name);
  if (rc == 0)
    rc = Buffer_AddString(body, area);
  const wComDevice_SessionOps* ops = device->sessionOps;
  for (LinkedListNode* node = device->sessions.first; rc == 0 && ops != nullptr && node != nullptr; node = node->next)
  {
    const wComSession* session = (const wComSession*)node->value;
    const ComValue* remote = _wComDevice_SessionValue(ops->getRemoteID, session);
    if (_wComDevice_IsSet(remote) && !_wComDevice_Equal(remote, &request->src))
      continue;
    const ComValue* type = _wComDevice_SessionValue(ops->getType, session);
    uint8_t typeBytes[16] = {};
    if (type->type == ComValue_Type_UUID)
      std::memcpy(typeBytes, type->value.bytes, 16);
    rc = Buffer_AddBuffer(body, typeBytes, 16);
    if (rc == 0)
      rc = Buffer_AddComValue(body, _wComDevice_SessionValue(ops->getFunction, session));
    if (rc == 0)
      rc = Buffer_AddComValue(body, _wComDevice_SessionValue(ops->getChannel, session));
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Buffer_Add: %i", rc);
    wComDevice_DestroyMessage(device, response);
    return;
  }
  rc = wComTransport_SendMessage(device->transport, response, wComDevice_AnswerTimeout, 1);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_SendMessage: %i", rc);
    wComDevice_DestroyMessage(device, response);
  }
}

int32_t wComDevice_SignWithStoredKey(const char* idText, const uint8_t* data, uint32_t length, uint8_t* output,
                                     uint32_t* outLength)
{
  ComPrivateKey* record = nullptr;
  int32_t rc = ComPrivateKey_InitializePtr(idText, &record);
  if (rc != 1)
  {
    if (rc < 0)
      VLOG_ERR(s_Tag, "ComPrivateKey_InitializePtr: %i", rc);
    ComPrivateKey_DisposePtr(&record);
    return -1;
  }
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (key == nullptr)
  {
    VLOG_ERR(s_Tag, "ComPrivateKey_SoftUnlock: %s", idText);
    ComPrivateKey_DisposePtr(&record);
    return -2;
  }
  rc = ComKey_CreateSignature(key, data, length, output, outLength);
  ComPrivateKey_DisposePtr(&record);
  return rc == 0 ? 0 : -3;
}

// 0 answered or dropped here; 1 go on with the message.
static int32_t _wComDevice_Sign(wComDevice* device, ComMessage* request)
{
  uint8_t marker = 0;
  if (Buffer_ReadUInt8(&request->body, &marker) != 0 || marker != 1)
    return 0;
  uint8_t n = 0;
  if (Buffer_ReadUInt8(&request->body, &n) != 0 || request->body.unread < n)
    return 1;
  uint8_t data[255];
  Buffer_ReadBuffer(&request->body, data, n);
  if (device->deviceID.type != ComValue_Type_UUID || g_wComDevice_Sign == nullptr)
    return 1;
  char idText[40];
  uuid_ToString(device->deviceID.value.bytes, idText);
  uint8_t signature[wComDevice_SignatureRoom];
  uint32_t size = sizeof(signature);
  int32_t signRc = g_wComDevice_Sign(idText, data, n, signature, &size);
  if (signRc == -1 || signRc == -2)
    return 1; // no key for this identity: the requester times out
  ComMessage* response = nullptr;
  int32_t rc = wComDevice_CreateResponseMessage(device, -1, request, &response);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComDevice_CreateResponseMessage: %i", rc);
    return 1;
  }
  VLOG_DBG(s_Tag, "ComKey_CreateSignature(%i): size = %i", signRc, signRc == 0 ? (int32_t)size : 0);
  if (signRc != 0)
    rc = Buffer_AddInt8(&response->body, -3);
  else if (size > 255)
    rc = Buffer_AddInt8(&response->body, -4);
  else
  {
    rc = Buffer_AddInt8(&response->body, 0);
    if (rc == 0)
      rc = Buffer_AddUInt8(&response->body, (uint8_t)size);
    if (rc == 0)
      rc = Buffer_AddBuffer(&response->body, signature, size);
  }
  if (rc == 0)
    rc = wComTransport_SendMessage(device->transport, response, wComDevice_AnswerTimeout, 1);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_SendMessage: %i", rc);
    wComDevice_DestroyMessage(device, response);
  }
  return 1;
}

/* ------------------------------------------------------------ receiving */

int32_t wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now)
{
  if (device == nullptr || message == nullptr)
    return 0;
  if (message->type == ComMessage_Type_ServiceRequest && device->transport != nullptr)
  {
    if (_wComDevice_IsMethod(message, "Discover"))
      _wComDevice_Discover(device, message);
    else if (_wComDevice_IsMethod(message, "Sign"))
    {
      uint8_t* cursor = Buffer_GetReadPtr(&message->body);
      int32_t go = _wComDevice_Sign(device, message);
      Buffer_SetReadPtr(&message->body, cursor);
      if (go == 0)
        return 0;
    }
  }
  if (message->type == ComMessage_Type_SegmentRequest)
  {
    wComSegmentReceiver* receiver = nullptr;
    if (wComDevice_GetReceiverSegment(device, message, &receiver) != 0)
    {
      int32_t rc = wComDevice_CreateReceiverSegment(device, message, &receiver);
      if (rc != 0)
      {
        VLOG_DBG(s_Tag, "wComDevice_CreateReceiverSegment: %i", rc);
        receiver = nullptr;
      }
    }
    if (receiver != nullptr)
      return wComSegmentReceiver_MessageReceived(receiver, message, now);
  }
  const wComDevice_SessionOps* ops = device->sessionOps;
  if (ops != nullptr && ops->received != nullptr)
  {
    wComSession* chosen = nullptr;
    for (LinkedListNode* node = device->sessions.first; node != nullptr && chosen == nullptr; node = node->next)
    {
      const wComSession* session = (const wComSession*)node->value;
      if (!_wComDevice_Equal(_wComDevice_SessionValue(ops->getFunction, session), &message->function))
        continue;
      const ComValue* channel = _wComDevice_SessionValue(ops->getChannel, session);
      if (_wComDevice_Equal(channel, &message->channel) ||
          (message->cryptography.AES_Encrypted && channel->type == ComValue_Type_NONE))
        chosen = (wComSession*)node->value;
    }
    if (chosen != nullptr)
    {
      ops->received(chosen, message, now);
      return 1;
    }
  }
  switch (message->type)
  {
  case ComMessage_Type_Service:
  case ComMessage_Type_ServiceRequest:
  case ComMessage_Type_ServiceResponse:
  case ComMessage_Type_ConfirmServiceResponse:
    return 0;
  default:
    break;
  }
  if (device->m_FuncOut.received != nullptr)
    return device->m_FuncOut.received(device->m_FuncOut.context, message, now);
  return 0;
}

void wComDevice_Work(wComDevice* device, uint64_t now)
{
  if (device == nullptr)
    return;
  if (now >= device->sessionDue)
  {
    device->sessionDue = now + wComDevice_SessionInterval;
    if (device->sessionOps != nullptr && device->sessionOps->work != nullptr)
    {
      // A session's step may end any session (its own hooks, an owner's), which frees that one's
      // node: the walk goes over a snapshot and skips whatever left the list meanwhile.
      std::vector<wComSession*> walk;
      walk.reserve((size_t)device->sessions.count);
      for (LinkedListNode* node = device->sessions.first; node != nullptr; node = node->next)
        walk.push_back((wComSession*)node->value);
      for (wComSession* session : walk)
        if (LinkedList_IndexOf(&device->sessions, session) >= 0)
          device->sessionOps->work(session, now);
    }
  }
  wComSegmentReceiver* doneReceiver = nullptr;
  for (LinkedListNode* node = device->receivers.first; node != nullptr; node = node->next)
  {
    wComSegmentReceiver* receiver = (wComSegmentReceiver*)node->value;
    wComSegmentReceiver_Work(receiver, now);
    if (doneReceiver == nullptr && receiver->state == wComSegmentReceiver_State_Dispose)
      doneReceiver = receiver;
  }
  if (doneReceiver != nullptr)
  {
    LinkedList_Remove(&device->receivers, doneReceiver);
    wComSegmentReceiver_DisposePtr(&doneReceiver);
  }
  wComSegmentSender* doneSender = nullptr;
  for (LinkedListNode* node = device->senders.first; node != nullptr; node = node->next)
  {
    wComSegmentSender* sender = (wComSegmentSender*)node->value;
    wComSegmentSender_Work(sender, now);
    if (doneSender == nullptr && sender->state == wComSegmentSender_State_Dispose)
      doneSender = sender;
  }
  if (doneSender != nullptr)
  {
    LinkedList_Remove(&device->senders, doneSender);
    wComSegmentSender_DisposePtr(&doneSender);
  }
}

void wComDevice_RemoveCallbacks(wComDevice* device, void* context)
{
  if (device == nullptr)
    return;
  for (LinkedListNode* node = device->senders.first; node != nullptr; node = node->next)
    wComSegmentSender_RemoveCallbacks((wComSegmentSender*)node->value, context);
  for (LinkedListNode* node = device->receivers.first; node != nullptr; node = node->next)
    wComSegmentReceiver_RemoveCallbacks((wComSegmentReceiver*)node->value, context);
  if (device->transport != nullptr)
    wComTransport_RemoveCallbacks(device->transport, context);
}

/* ------------------------------------------------------------ sessions */

int32_t wComDevice_CreateSession(wComDevice* device, const char* typeUUID, const ComValue* function,
                                 const ComValue* channel, const ComValue* remoteID, wComSession** out)
{
  if (device == nullptr || device->sessionOps == nullptr || device->sessionOps->create == nullptr)
    return -1;
  wComSession* session = nullptr;
  int32_t rc = device->sessionOps->create(device, typeUUID, function, channel, remoteID, &session);
  if (rc != 0 || session == nullptr)
  {
    VLOG_ERR(s_Tag, "wComSession_InitializePtr: %i", rc);
    return -1;
  }
  if (LinkedList_AddLast(&device->sessions, session) != 0)
  {
    if (device->sessionOps->dispose != nullptr)
      device->sessionOps->dispose(session);
    return -2;
  }
  if (out != nullptr)
    *out = session;
  return 0;
}

int32_t wComDevice_AddSession(wComDevice* device, wComSession* session)
{
  if (device == nullptr || session == nullptr)
    return -1;
  return LinkedList_AddLast(&device->sessions, session) == 0 ? 0 : -1;
}

void wComDevice_RemoveSession(wComDevice* device, wComSession* session)
{
  if (device == nullptr)
    return;
  VLOG_DBG(s_Tag, "wComDevice_RemoveSession(%p)", (void*)session);
  LinkedList_Remove(&device->sessions, session);
  device->sessionCursor = nullptr;
}

void wComDevice_DestroySession(wComDevice* device, wComSession* session)
{
  if (device == nullptr)
    return;
  VLOG_DBG(s_Tag, "wComDevice_DestroySession(%p)", (void*)session);
  wComDevice_RemoveSession(device, session);
  if (session != nullptr && device->sessionOps != nullptr && device->sessionOps->dispose != nullptr)
    device->sessionOps->dispose(session);
}

int32_t wComDevice_GetSession(wComDevice* device, const char* typeUUID, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteID, wComSession** out)
{
  if (device == nullptr || device->sessionOps == nullptr)
    return 1;
  const wComDevice_SessionOps* ops = device->sessionOps;
  ComValue none = {};
  ComValue type = {};
  if (typeUUID != nullptr)
  {
    uuid parsed;
    if (uuid_Parse(&parsed, typeUUID) != 0)
      return 1;
    type.type = ComValue_Type_UUID;
    type.size = 16;
    uuid_Export(type.value.bytes, &parsed);
  }
  for (LinkedListNode* node = device->sessions.first; node != nullptr; node = node->next)
  {
    const wComSession* session = (const wComSession*)node->value;
    if (typeUUID != nullptr && !_wComDevice_Equal(_wComDevice_SessionValue(ops->getType, session), &type))
      continue;
    if (!_wComDevice_Equal(_wComDevice_SessionValue(ops->getFunction, session), function ? function : &none) ||
        !_wComDevice_Equal(_wComDevice_SessionValue(ops->getChannel, session), channel ? channel : &none) ||
        !_wComDevice_Equal(_wComDevice_SessionValue(ops->getRemoteID, session), remoteID ? remoteID : &none))
      continue;
    if (out != nullptr)
      *out = (wComSession*)node->value;
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------ segmented transfers */

int32_t wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* first, wComSegmentReceiver** out)
{
  if (device == nullptr)
    return -1;
  if (device->receivers.count >= wComDevice_ReceiverLimit)
  {
    VLOG_WRN(s_Tag, "wComDevice_CreateReceiverSegment: %i transfers open", device->receivers.count);
    return -1;
  }
  wComSegmentReceiver* receiver = nullptr;
  int32_t rc = wComSegmentReceiver_InitializePtr(device, first, &receiver);
  if (rc != 0)
    return -1;
  if (LinkedList_AddLast(&device->receivers, receiver) != 0)
  {
    wComSegmentReceiver_DisposePtr(&receiver);
    return -2;
  }
  if (out != nullptr)
    *out = receiver;
  return 0;
}

int32_t wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out)
{
  if (device == nullptr || message == nullptr)
    return 1;
  for (LinkedListNode* node = device->receivers.first; node != nullptr; node = node->next)
  {
    wComSegmentReceiver* receiver = (wComSegmentReceiver*)node->value;
    if (receiver->state == wComSegmentReceiver_State_Dispose)
      continue;
    if (_wComDevice_Equal(&receiver->segmentID, &message->segment.id) && _wComDevice_Equal(&receiver->src, &message->src))
    {
      if (out != nullptr)
        *out = receiver;
      return 0;
    }
  }
  return 1;
}

int32_t wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                       wComSegmentSender** out)
{
  if (device == nullptr)
    return -1;
  ComValue id = {};
  if (segmentID != nullptr)
    id = *segmentID;
  else if (device->transport != nullptr)
    wComTransport_GetNextSegmentID(device->transport, &id);
  wComSegmentSender* sender = nullptr;
  int32_t rc = wComSegmentSender_InitializePtr(device, &id, message, &sender);
  if (rc != 0)
    return -1;
  if (LinkedList_AddLast(&device->senders, sender) != 0)
  {
    message->state = ComMessage_State_INIT;
    sender->message = nullptr;
    wComSegmentSender_DisposePtr(&sender);
    return -2;
  }
  if (out != nullptr)
    *out = sender;
  return 0;
}

int32_t wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentID, wComSegmentSender** out)
{
  if (device == nullptr || segmentID == nullptr)
    return 1;
  for (LinkedListNode* node = device->senders.first; node != nullptr; node = node->next)
  {
    wComSegmentSender* sender = (wComSegmentSender*)node->value;
    if (_wComDevice_Equal(&sender->segmentID, segmentID))
    {
      if (out != nullptr)
        *out = sender;
      return 0;
    }
  }
  return 1;
}
