#include "Libs/wCom/wComSegmentSender.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"

#include <algorithm>
#include <cstring>

static const char s_Tag[] = "wComSegmentSender";

const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count] = {
  "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
  "Confirming", "Done",   "Timeout",    "Error",    "Remove",      "Dispose",
};

const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count] = {
  "NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

static const char* _wComSegmentSender_StateName(int32_t state)
{
  return state >= 0 && (uint32_t)state < wComSegmentSender_State_Count ? wComSegmentSender_State_PRI[state]
                                                                        : "UNKNOWN";
}

static wComTransport* _wComSegmentSender_Transport(const wComSegmentSender* sender)
{
  return sender->device != nullptr ? sender->device->transport : nullptr;
}

static uint64_t _wComSegmentSender_Window(const wComSegmentSender* sender)
{
  return wComSegment_ExtraTimeout + 2 * sender->message->timeout;
}

// The message may only be used while the transport still holds it as ours.
static bool _wComSegmentSender_HasMessage(wComSegmentSender* sender)
{
  if (sender->message == nullptr)
    return false;
  wComTransport* transport = _wComSegmentSender_Transport(sender);
  if (transport == nullptr || LinkedList_IndexOf(&transport->queue, sender->message) < 0 ||
      sender->message->state != ComMessage_State_SEGMENTED)
  {
    sender->message = nullptr;
    return false;
  }
  return true;
}

// Late answers to a transfer that already ended must not bring it back. The owner may have
// destroyed the message since the last step, so the callbacks check the queue as the step does.
static bool _wComSegmentSender_Active(wComSegmentSender* sender)
{
  return _wComSegmentSender_HasMessage(sender) && sender->state < wComSegmentSender_State_Done;
}

static void _wComSegmentSender_Wait(wComSegmentSender* sender, wComSegmentSender_State state, uint64_t now,
                                    uint64_t delay)
{
  sender->state = state;
  sender->waitUntil = now + delay;
}

// A SegmentRequest carrying the transferred message's header: 0, or 1 when the transport refused.
static int32_t _wComSegmentSender_Create(wComSegmentSender* sender, int32_t bodySize, ComMessage** out)
{
  ComMessage* segment = nullptr;
  int32_t rc = wComTransport_CreateMessage(_wComSegmentSender_Transport(sender), ComMessage_Type_SegmentRequest,
                                           bodySize, &segment);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_CreateMessage: %i", rc);
    return 1;
  }
  const ComMessage* message = sender->message;
  segment->highSpeed = message->highSpeed;
  segment->proto = message->proto;
  segment->content = message->content;
  segment->sequence = message->sequence;
  segment->network = message->network;
  segment->dst = message->dst;
  segment->function = message->function;
  segment->channel = message->channel;
  segment->method = message->method;
  segment->hops = message->hops;
  segment->retry = message->retry;
  segment->cryptography = message->cryptography;
  segment->src = sender->device->deviceID;
  segment->segment.id = sender->segmentID;
  *out = segment;
  return 0;
}

// Gives the segment message its callback and arms it: true when it is on its way.
static bool _wComSegmentSender_Arm(wComSegmentSender* sender, ComMessage* segment, ComMessage_Callback callback,
                                   uint64_t now)
{
  wComTransport* transport = _wComSegmentSender_Transport(sender);
  if (ComMessage_SetCallback(segment, callback, sender) != 0 ||
      wComTransport_SendMessage(transport, segment, sender->message->timeout, sender->message->retries) != 0)
  {
    VLOG_ERR(s_Tag, "wComSegmentSender error! State: %s", _wComSegmentSender_StateName(sender->state));
    ComMessage_RemoveCallback(segment, sender);
    wComTransport_DestroyMessage(transport, segment);
    sender->waitUntil = now + wComSegment_RetryLong;
    return false;
  }
  sender->waiting = 1;
  return true;
}

static void _wComSegmentSender_Request(wComSegmentSender* sender, uint64_t now)
{
  ComMessage* segment = nullptr;
  if (_wComSegmentSender_Create(sender, (int32_t)wComSegment_RequestBodySize, &segment) != 0)
  {
    sender->waitUntil = now + wComSegment_RetryShort;
    return;
  }
  ComMessage* message = sender->message;
  segment->segment.address = 0;
  segment->segment.size = message->body.length;
  uint64_t wait = 2 * (message->timeout + 1000);
  int32_t rc = Buffer_AddUInt8(&segment->body, 1);
  if (rc == 0)
    rc = Buffer_AddUInt8(&segment->body, (uint8_t)message->type);
  if (rc == 0)
    rc = Buffer_AddComValue(&segment->body, &message->id);
  if (rc == 0)
    rc = Buffer_AddUInt32(&segment->body, wait > UINT32_MAX ? UINT32_MAX : (uint32_t)wait);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComSegmentSender error! State: %s", _wComSegmentSender_StateName(sender->state));
    wComTransport_DestroyMessage(_wComSegmentSender_Transport(sender), segment);
    sender->waitUntil = now + wComSegment_RetryLong;
    return;
  }
  if (!_wComSegmentSender_Arm(sender, segment, wComSegmentSender_RequestCallback, now))
    return;
  sender->state = wComSegmentSender_State_Requesting;
  ComMessage_EventCallback(message, ComMessage_Event_REQUESTING, segment, now);
}

static void _wComSegmentSender_Transfer(wComSegmentSender* sender, uint64_t now)
{
  ComMessage* message = sender->message;
  if (message->body.unread == 0)
  {
    sender->state = wComSegmentSender_State_Confirm;
    return;
  }
  ComMessage* segment = nullptr;
  if (_wComSegmentSender_Create(sender, -1, &segment) != 0)
  {
    sender->waitUntil = now + wComSegment_RetryShort;
    return;
  }
  segment->segment.address = Buffer_GetReadAddress(&message->body) + 1;
  segment->segment.size = 0;
  int32_t room = wComTransport_GetMaxSize(_wComSegmentSender_Transport(sender), segment) - 1;
  int32_t rc = -1;
  if (room > 0)
  {
    uint32_t chunk = std::min<uint32_t>(message->body.unread, (uint32_t)room);
    rc = Buffer_AddUInt8(&segment->body, 1);
    if (rc == 0)
      rc = Buffer_AddBuffer(&segment->body, Buffer_GetReadPtr(&message->body), chunk);
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Buffer_AddBuffer: %i", rc);
    wComTransport_DestroyMessage(_wComSegmentSender_Transport(sender), segment);
    sender->waitUntil = now + wComSegment_RetryLong;
    return;
  }
  if (!_wComSegmentSender_Arm(sender, segment, wComSegmentSender_TransferCallback, now))
    return;
  sender->state = wComSegmentSender_State_Transfering;
  ComMessage_EventCallback(message, ComMessage_Event_TRANSFERING, segment, now);
}

static void _wComSegmentSender_Confirm(wComSegmentSender* sender, uint64_t now)
{
  ComMessage* segment = nullptr;
  if (_wComSegmentSender_Create(sender, 1, &segment) != 0)
  {
    sender->waitUntil = now + wComSegment_RetryShort;
    return;
  }
  segment->segment.address = 1;
  segment->segment.size = sender->message->body.length;
  Buffer_AddUInt8(&segment->body, 1);
  if (!_wComSegmentSender_Arm(sender, segment, wComSegmentSender_ConfirmCallback, now))
    return;
  sender->state = wComSegmentSender_State_Confirming;
  ComMessage_EventCallback(sender->message, ComMessage_Event_TRANSFERING, segment, now);
}

static void _wComSegmentSender_HandBack(wComSegmentSender* sender)
{
  if (sender->waiting)
    return;
  ComMessage* message = sender->message;
  if (message != nullptr)
  {
    switch (message->type)
    {
    case ComMessage_Type_ServiceRequest:
    case ComMessage_Type_Ack:
    case ComMessage_Type_Request:
      message->state = ComMessage_State_WAITING;
      // The whole body must never be sent again in one frame, so no further tries.
      message->nextRetry = 0;
      break;
    default:
      message->state = ComMessage_State_REMOVE;
      break;
    }
  }
  sender->message = nullptr;
  sender->state = wComSegmentSender_State_Dispose;
}

/* ------------------------------------------------------------ construction */

int32_t wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentID,
                                     ComMessage* message)
{
  if (sender == nullptr || segmentID == nullptr || segmentID->type == ComValue_Type_NONE || message == nullptr)
    return -1;
  std::memset(sender, 0, sizeof(*sender));
  sender->device = device;
  sender->segmentID = *segmentID;
  sender->message = message;
  message->state = ComMessage_State_SEGMENTED;
  sender->state = wComSegmentSender_State_Initiated;
  return 0;
}

int32_t wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                        wComSegmentSender** out)
{
  if (out == nullptr)
    return -2;
  wComSegmentSender* sender = (wComSegmentSender*)WAllocator_Calloc(sizeof(wComSegmentSender));
  if (sender == nullptr)
    return -1;
  if (wComSegmentSender_Initialize(sender, device, segmentID, message) != 0)
  {
    WAllocator_Free(sender);
    return -2;
  }
  sender->allocated = 1;
  *out = sender;
  return 0;
}

void wComSegmentSender_Dispose(wComSegmentSender* sender)
{
  if (sender != nullptr)
    sender->state = wComSegmentSender_State_Dispose;
}

void wComSegmentSender_DisposePtr(wComSegmentSender** sender)
{
  if (sender == nullptr || *sender == nullptr)
    return;
  wComSegmentSender_Dispose(*sender);
  // Segment messages still queued would otherwise call back into freed storage.
  wComTransport* transport = _wComSegmentSender_Transport(*sender);
  if (transport != nullptr)
    wComTransport_RemoveCallbacks(transport, *sender);
  if ((*sender)->allocated)
    WAllocator_Free(*sender);
  *sender = nullptr;
}

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* context)
{
  if (sender != nullptr && _wComSegmentSender_HasMessage(sender))
    ComMessage_RemoveCallback(sender->message, context);
}

/* ------------------------------------------------------------ step */

void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now)
{
  if (sender == nullptr || sender->state == wComSegmentSender_State_Dispose)
    return;
  bool hasMessage = _wComSegmentSender_HasMessage(sender);
  if (sender->deadline == 0)
  {
    if (hasMessage)
      sender->deadline = now + _wComSegmentSender_Window(sender);
  }
  else if (now < sender->deadline)
  {
    if (sender->waitUntil > now)
      return;
  }
  else if (sender->state != wComSegmentSender_State_Remove)
    sender->state = wComSegmentSender_State_Timeout;
  sender->waitUntil = 0;
  if (!hasMessage && sender->state != wComSegmentSender_State_Remove)
  {
    sender->state = wComSegmentSender_State_Remove;
    return;
  }
  ComMessage* message = sender->message;
  switch (sender->state)
  {
  case wComSegmentSender_State_Initiated:
    sender->deadline = now + _wComSegmentSender_Window(sender);
    Buffer_ResetRead(&message->body);
    ComMessage_EventCallback(message, ComMessage_Event_SEGMENTED, nullptr, now);
    sender->state = wComSegmentSender_State_Request;
    break;
  case wComSegmentSender_State_Request:
    _wComSegmentSender_Request(sender, now);
    break;
  case wComSegmentSender_State_Transfer:
    _wComSegmentSender_Transfer(sender, now);
    break;
  case wComSegmentSender_State_Confirm:
    _wComSegmentSender_Confirm(sender, now);
    break;
  case wComSegmentSender_State_Done:
    ComMessage_EventCallback(message, ComMessage_Event_CONFIRMED, nullptr, now);
    sender->state = wComSegmentSender_State_Remove;
    break;
  case wComSegmentSender_State_Timeout:
    ComMessage_EventCallback(message, ComMessage_Event_TIMEOUT, nullptr, now);
    sender->state = wComSegmentSender_State_Remove;
    break;
  case wComSegmentSender_State_Error:
    ComMessage_EventCallback(message, ComMessage_Event_ERROR, nullptr, now);
    sender->state = wComSegmentSender_State_Remove;
    break;
  case wComSegmentSender_State_Remove:
    _wComSegmentSender_HandBack(sender);
    break;
  default:
    break;
  }
}

/* ------------------------------------------------------------ callbacks */

int32_t wComSegmentSender_RequestCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* answer,
                                          uint64_t now)
{
  wComSegmentSender* sender = (wComSegmentSender*)context;
  if (sender == nullptr)
    return 0;
  if (event == ComMessage_Event_REMOVED)
  {
    sender->waiting = 0;
    return 0;
  }
  if (!_wComSegmentSender_Active(sender))
    return 0;
  if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT)
  {
    if (event == ComMessage_Event_ERROR)
      VLOG_ERR(s_Tag, "wComSegmentSender_RequestCallback: ComMessage_Event_ERROR");
    else
      VLOG_DBG(s_Tag, "wComSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT");
    _wComSegmentSender_Wait(sender, wComSegmentSender_State_Request, now, wComSegment_RetryLong);
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || answer == nullptr)
    return 0;
  uint8_t status = 0;
  uint8_t allow = 0;
  if (Buffer_ReadUInt8(&answer->body, &status) != 0)
    VLOG_ERR(s_Tag, "wComSegment_RequestCallback: Buffer_Read success error!");
  else if (status != 0)
    VLOG_DBG(s_Tag, "wComSegment_RequestCallback: success = %i", (int32_t)status);
  else if (Buffer_ReadUInt8(&answer->body, &allow) != 0)
    VLOG_ERR(s_Tag, "wComSegment_RequestCallback: Buffer_Read allow error!");
  else if (allow >= 2)
    VLOG_DBG(s_Tag, "wComSegment_RequestCallback: allow = %u", (unsigned)allow);
  else if (allow == 0)
  {
    sender->allow = allow;
    sender->deadline = now + _wComSegmentSender_Window(sender);
    sender->state = wComSegmentSender_State_Transfer;
    return 1;
  }
  else
  {
    sender->allow = allow;
    uint8_t reason = 0;
    if (Buffer_ReadUInt8(&answer->body, &reason) != 0)
      VLOG_ERR(s_Tag, "wComSegment_RequestCallback: Buffer_Read reason error!");
    else if (reason < wComSegmentSender_DeniedReason_Count)
      ComMessage_EventCallback(sender->message, ComMessage_Event_ERROR, answer, now);
    else
      VLOG_DBG(s_Tag, "wComSegment_RequestCallback: reason = %u", (unsigned)reason);
  }
  _wComSegmentSender_Wait(sender, wComSegmentSender_State_Request, now, wComSegment_RetryLong);
  return 0;
}

int32_t wComSegmentSender_TransferCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* answer,
                                           uint64_t now)
{
  wComSegmentSender* sender = (wComSegmentSender*)context;
  if (sender == nullptr)
    return 0;
  if (event == ComMessage_Event_REMOVED)
  {
    sender->waiting = 0;
    return 0;
  }
  if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT)
  {
    if (!_wComSegmentSender_Active(sender))
      return 0;
    if (event == ComMessage_Event_ERROR)
      VLOG_ERR(s_Tag, "wComSegmentSender_TransferCallback: ComMessage_Event_ERROR");
    else
      VLOG_DBG(s_Tag, "wComSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT");
    _wComSegmentSender_Wait(sender, wComSegmentSender_State_Transfer, now, wComSegment_RetryShort);
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || answer == nullptr)
    return 0;
  if (!_wComSegmentSender_HasMessage(sender))
  {
    VLOG_DBG(s_Tag, "wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!");
    _wComSegmentSender_Wait(sender, wComSegmentSender_State_Error, now, wComSegment_RetryShort);
    return 0;
  }
  if (!_wComSegmentSender_Active(sender))
    return 0;
  uint8_t status = 0;
  uint32_t written = 0;
  if (Buffer_ReadUInt8(&answer->body, &status) != 0)
    VLOG_ERR(s_Tag, "wComSegmentSender_TransferCallback: Buffer_Read success error!");
  else if (status != 0)
    VLOG_DBG(s_Tag, "wComSegmentSender_TransferCallback: success = %i", (int32_t)status);
  else if (Buffer_ReadUInt32(&answer->body, &written) != 0)
    VLOG_ERR(s_Tag, "wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!");
  else if (written == 0 || written > sender->message->body.unread)
    // A count beyond what is left would move the cursor past the body.
    VLOG_DBG(s_Tag, "wComSegmentSender_TransferCallback: bytesWritten = %u", (unsigned)written);
  else
  {
    Buffer_ForwardRead(&sender->message->body, written);
    sender->deadline = now + _wComSegmentSender_Window(sender);
    sender->state = wComSegmentSender_State_Transfer;
    return 1;
  }
  _wComSegmentSender_Wait(sender, wComSegmentSender_State_Error, now, wComSegment_RetryShort);
  return 0;
}

int32_t wComSegmentSender_ConfirmCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* answer,
                                          uint64_t now)
{
  wComSegmentSender* sender = (wComSegmentSender*)context;
  if (sender == nullptr)
    return 0;
  if (event == ComMessage_Event_REMOVED)
  {
    sender->waiting = 0;
    return 0;
  }
  if (!_wComSegmentSender_Active(sender))
    return 0;
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR)
  {
    if (event == ComMessage_Event_TIMEOUT)
      VLOG_DBG(s_Tag, "wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT");
    _wComSegmentSender_Wait(sender, wComSegmentSender_State_Confirm, now, wComSegment_RetryShort);
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || answer == nullptr)
    return 0;
  uint8_t status = 0;
  if (Buffer_ReadUInt8(&answer->body, &status) != 0)
  {
    VLOG_ERR(s_Tag, "wComSegmentSender_ConfirmCallback: Buffer_Read success error!");
    _wComSegmentSender_Wait(sender, wComSegmentSender_State_Confirm, now, wComSegment_RetryShort);
    return 0;
  }
  if (status == 0)
  {
    sender->state = wComSegmentSender_State_Done;
    return 1;
  }
  VLOG_DBG(s_Tag, "wComSegmentSender_ConfirmCallback: success = %i", (int32_t)status);
  // Starting over means sending the whole body again from its first byte.
  Buffer_ResetRead(&sender->message->body);
  _wComSegmentSender_Wait(sender, wComSegmentSender_State_Request, now, wComSegment_RetryShort);
  return 1;
}
