#include "Libs/wCom/wComSegmentReceiver.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComTransport.h"

#include <algorithm>
#include <cstring>

static const char s_Tag[] = "wComSegmentReceiver";

const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count] = {
  "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose"};

// Request statuses.
static constexpr uint8_t s_RequestNoMarker = 2;
static constexpr uint8_t s_RequestBadMarker = 3;
static constexpr uint8_t s_RequestBadType = 4;
static constexpr uint8_t s_RequestNoMemory = 5;
static constexpr uint8_t s_RequestNotWaiting = 6;
// Transfer and confirmation statuses.
static constexpr uint8_t s_SegmentNoMarker = 1;
static constexpr uint8_t s_SegmentBadMarker = 2;
static constexpr uint8_t s_SegmentNotWritten = 3;
static constexpr uint8_t s_ConfirmIncomplete = 3;

static const char* _wComSegmentReceiver_StateName(int32_t state)
{
  return state >= 0 && (uint32_t)state < wComSegmentReceiver_State_Count ? wComSegmentReceiver_State_PRI[state]
                                                                          : "UNKNOWN";
}

static wComTransport* _wComSegmentReceiver_Transport(const wComSegmentReceiver* receiver)
{
  return receiver->device != nullptr ? receiver->device->transport : nullptr;
}

static void _wComSegmentReceiver_SetState(wComSegmentReceiver* receiver, wComSegmentReceiver_State state)
{
  receiver->previousState = receiver->state;
  receiver->state = state;
}

// The request is looked up each time: the transport may have freed it since the last chunk.
static ComMessage* _wComSegmentReceiver_WaitingRequest(wComSegmentReceiver* receiver)
{
  receiver->request = nullptr;
  if (receiver->message == nullptr || receiver->message->type != ComMessage_Type_Response)
    return nullptr;
  ComMessage* request = nullptr;
  if (wComTransport_GetRequestMessage(_wComSegmentReceiver_Transport(receiver), receiver->message, &request) != 0 ||
      request->state == ComMessage_State_REMOVE)
    return nullptr;
  receiver->request = request;
  return request;
}

struct _wComSegmentReceiver_Texts
{
  const char* create;
  const char* send;
};

// Answers the segment message with the status byte and, when given, the extra bytes: 1, -2, -3.
static int32_t _wComSegmentReceiver_Answer(wComSegmentReceiver* receiver, ComMessage* segment, uint8_t status,
                                           const uint8_t* extra, uint32_t extraLength,
                                           const _wComSegmentReceiver_Texts& texts)
{
  ComMessage* answer = nullptr;
  int32_t rc = wComDevice_CreateResponseMessage(receiver->device, (int32_t)(1 + extraLength), segment, &answer);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "%s", texts.create);
    return -2;
  }
  answer->src = receiver->device->deviceID;
  rc = Buffer_AddUInt8(&answer->body, status);
  if (rc == 0 && extraLength > 0)
    rc = Buffer_AddBuffer(&answer->body, extra, extraLength);
  if (rc == 0)
    rc = wComTransport_SendMessage(_wComSegmentReceiver_Transport(receiver), answer, wComDevice_AnswerTimeout, 1);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "%s", texts.send);
    wComTransport_DestroyMessage(_wComSegmentReceiver_Transport(receiver), answer);
    return -3;
  }
  return 1;
}

static void _wComSegmentReceiver_DropMessage(wComSegmentReceiver* receiver)
{
  ComMessage_DisposePtr(&receiver->message);
  receiver->request = nullptr;
}

// Builds the rebuilt message from a transfer request: 0 allowed, a request status, or 0x100 + reason
// when the transfer is denied.
static uint32_t _wComSegmentReceiver_Start(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
  uint8_t marker = 0;
  if (Buffer_ReadUInt8(&segment->body, &marker) != 0)
    return s_RequestNoMarker;
  if (marker != 1)
    return s_RequestBadMarker;
  uint8_t type = 0;
  if (Buffer_ReadUInt8(&segment->body, &type) != 0 || type >= ComMessage_Type_Count)
    return s_RequestBadType;
  if (segment->segment.size > wComSegmentReceiver_MaxSize)
  {
    VLOG_WRN(s_Tag, "wComSegmentReceiver: transfer of %u bytes refused", (unsigned)segment->segment.size);
    return 0x100 + wComSegmentSender_DeniedReason_TooLarge;
  }
  ComMessage* message = nullptr;
  if (ComMessage_InitializePtr((ComMessage_Type)type, -1, &message) != 0)
    return s_RequestNoMemory;
  if (Buffer_ExpandTo(&message->body, std::min(segment->segment.size, wComSegmentReceiver_InitialRoom)) != 0)
  {
    ComMessage_DisposePtr(&message);
    return s_RequestNoMemory;
  }
  message->highSpeed = segment->highSpeed;
  message->proto = segment->proto;
  message->content = segment->content;
  message->id = segment->id;
  message->sequence = segment->sequence;
  message->network = segment->network;
  message->src = segment->src;
  message->dst = segment->dst;
  message->function = segment->function;
  message->channel = segment->channel;
  message->method = segment->method;
  message->segment = segment->segment;
  message->hops = segment->hops;
  message->retry = segment->retry;
  message->cryptography = segment->cryptography;
  uint32_t wait = 0;
  // Without the transferred message's id and wait the request is as malformed as one without marker.
  if (Buffer_ReadComValue(&segment->body, &message->id) != 0 || Buffer_ReadUInt32(&segment->body, &wait) != 0)
  {
    ComMessage_DisposePtr(&message);
    return s_RequestNoMarker;
  }
  receiver->timeout = std::clamp<uint64_t>(wait, wComSegmentReceiver_DefaultTimeout, wComSegmentReceiver_MaxTimeout);
  receiver->message = message;
  receiver->size = segment->segment.size;
  receiver->received = 0;
  if (message->type == ComMessage_Type_Response)
  {
    ComMessage* request = _wComSegmentReceiver_WaitingRequest(receiver);
    if (request == nullptr)
    {
      _wComSegmentReceiver_DropMessage(receiver);
      return s_RequestNotWaiting;
    }
    ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, message, now);
  }
  _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Requested);
  return 0;
}

static int32_t _wComSegmentReceiver_Request(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
  uint32_t outcome = 0;
  if (receiver->message == nullptr)
    outcome = _wComSegmentReceiver_Start(receiver, segment, now);
  uint8_t extra[2] = {0, 0};
  uint32_t extraLength = 0;
  uint8_t status = 0;
  if (outcome >= 0x100)
  {
    extra[0] = 1;
    extra[1] = (uint8_t)(outcome - 0x100);
    extraLength = 2;
  }
  else if (outcome == 0)
    extraLength = 1;
  else
    status = (uint8_t)outcome;
  int32_t rc = _wComSegmentReceiver_Answer(
    receiver, segment, status, extra, extraLength,
    {"Failed to initialize wComSegment. Failed to create response message!",
     "Failed to initialize wComSegment. Failed to add response message to queue!"});
  if (rc == 1)
  {
    receiver->deadline = now + receiver->timeout;
    ComMessage* request = receiver->message != nullptr ? _wComSegmentReceiver_WaitingRequest(receiver) : nullptr;
    if (request != nullptr)
      request->time = now;
  }
  return rc;
}

static int32_t _wComSegmentReceiver_Chunk(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
  if (receiver->state != wComSegmentReceiver_State_Requested && receiver->state != wComSegmentReceiver_State_Receiving)
  {
    VLOG_WRN(s_Tag, "Warning! SegmentReceiver received transfer segment when Segment is in state: %s!",
             _wComSegmentReceiver_StateName(receiver->state));
    return 1;
  }
  _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Receiving);
  uint8_t status = 0;
  uint32_t written = 0;
  uint8_t marker = 0;
  if (Buffer_ReadUInt8(&segment->body, &marker) != 0)
    status = s_SegmentNoMarker;
  else if (marker != 1)
    status = s_SegmentBadMarker;
  else
  {
    Buffer* body = &receiver->message->body;
    uint64_t offset = (uint64_t)segment->segment.address - 1;
    uint32_t n = segment->body.unread;
    int32_t rc = 0;
    // A chunk must stay inside the announced length and must not leave a gap behind what is
    // rebuilt; the sender sends in order, so anything else is a peer's fault.
    if (n == 0)
      rc = -1;
    else if (offset + n > receiver->size)
      rc = -2;
    else if (offset > receiver->received)
      rc = -3;
    else if (Buffer_ValidateSize(body, (uint32_t)offset, n) != 0 ||
             Buffer_WriteBuffer(body, (uint32_t)offset, Buffer_GetReadPtr(&segment->body), n) < 0)
      rc = -4;
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "Failed to write received segment into buffer! Errorocode: %i", rc);
      status = s_SegmentNotWritten;
    }
    else
    {
      written = n;
      uint32_t end = (uint32_t)offset + n;
      if (end > body->length)
        Buffer_ForwardWrite(body, end - body->length);
      receiver->received = std::max(receiver->received, end);
    }
  }
  uint8_t count[4] = {(uint8_t)(written >> 24), (uint8_t)(written >> 16), (uint8_t)(written >> 8), (uint8_t)written};
  int32_t rc = _wComSegmentReceiver_Answer(
    receiver, segment, status, count, status == 0 ? 4 : 0,
    {"Failed to initialize wComSegment. Failed to create SegmentTransfer response message!",
     "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!"});
  receiver->deadline = now + receiver->timeout;
  ComMessage* request = _wComSegmentReceiver_WaitingRequest(receiver);
  if (request != nullptr)
  {
    ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, receiver->message, now);
    request->time = now;
  }
  return rc;
}

static int32_t _wComSegmentReceiver_Confirm(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
  uint8_t status = 0;
  uint8_t marker = 0;
  if (Buffer_ReadUInt8(&segment->body, &marker) != 0)
    status = s_SegmentNoMarker;
  else if (marker != 1)
    status = s_SegmentBadMarker;
  else if (receiver->state != wComSegmentReceiver_State_Done)
  {
    uint32_t size = segment->segment.size;
    if (size != receiver->size || receiver->received < size)
    {
      // Delivering now would hand on bytes that never arrived.
      VLOG_ERR(s_Tag, "wComSegmentReceiver: confirmed %u bytes, %u of %u rebuilt", (unsigned)size,
               (unsigned)receiver->received, (unsigned)receiver->size);
      status = s_ConfirmIncomplete;
    }
    else
    {
      ComMessage* message = receiver->message;
      Buffer* body = &message->body;
      if (body->length > size)
        Buffer_ReverseWrite(body, body->length - size);
      Buffer_ResetRead(body);
      message->state = ComMessage_State_RECEIVED;
      message->time = now;
      int32_t rc = wComTransport_MessageReceived(_wComSegmentReceiver_Transport(receiver), message, now);
      if (rc != 1)
        VLOG_DBG(s_Tag, "wComTransport_MessageReceived: %i", rc);
    }
  }
  int32_t rc = _wComSegmentReceiver_Answer(receiver, segment, status, nullptr, 0,
                                           {"Failed to initialize wComSegment. Failed to create confirm message!",
                                            "Failed to initialize wComSegment. Failed to add confirm message to queue!"});
  if (status == 0)
  {
    if (receiver->state != wComSegmentReceiver_State_Done)
      _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Done);
    receiver->deadline = now + receiver->timeout;
  }
  return rc;
}

/* ------------------------------------------------------------ interface */

int32_t wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, const ComMessage* first)
{
  if (receiver == nullptr || first == nullptr || first->segment.address != 0 || first->segment.size == 0)
    return -1;
  std::memset(receiver, 0, sizeof(*receiver));
  receiver->device = device;
  receiver->state = wComSegmentReceiver_State_Initiated;
  receiver->previousState = wComSegmentReceiver_State_Initiated;
  receiver->timeout = wComSegmentReceiver_DefaultTimeout;
  receiver->segmentID = first->segment.id;
  receiver->src = first->src;
  return 0;
}

int32_t wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first, wComSegmentReceiver** out)
{
  if (out == nullptr)
    return -2;
  wComSegmentReceiver* receiver = (wComSegmentReceiver*)WAllocator_Calloc(sizeof(wComSegmentReceiver));
  if (receiver == nullptr)
    return -1;
  if (wComSegmentReceiver_Initialize(receiver, device, first) != 0)
  {
    WAllocator_Free(receiver);
    return -2;
  }
  receiver->allocated = 1;
  *out = receiver;
  return 0;
}

int32_t wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now)
{
  if (receiver == nullptr || segment == nullptr)
    return 1;
  uint32_t address = segment->segment.address;
  uint32_t size = segment->segment.size;
  if (address == 0 && size != 0)
    return _wComSegmentReceiver_Request(receiver, segment, now);
  if (receiver->message == nullptr)
  {
    _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Error);
    return 1;
  }
  if (address == 0)
    return 1;
  if (size == 0)
    return _wComSegmentReceiver_Chunk(receiver, segment, now);
  return _wComSegmentReceiver_Confirm(receiver, segment, now);
}

void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now)
{
  if (receiver == nullptr)
    return;
  if (receiver->deadline == 0)
    receiver->deadline = now + receiver->timeout;
  else if (now >= receiver->deadline && receiver->state != wComSegmentReceiver_State_Remove &&
           receiver->state != wComSegmentReceiver_State_Dispose)
    _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Timeout);
  switch (receiver->state)
  {
  case wComSegmentReceiver_State_Done:
  case wComSegmentReceiver_State_Timeout:
  case wComSegmentReceiver_State_Error:
    _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Remove);
    break;
  case wComSegmentReceiver_State_Remove:
    _wComSegmentReceiver_SetState(receiver, wComSegmentReceiver_State_Dispose);
    break;
  default:
    break;
  }
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* context)
{
  if (receiver != nullptr && receiver->message != nullptr)
    ComMessage_RemoveCallback(receiver->message, context);
}

void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver)
{
  if (receiver != nullptr)
    _wComSegmentReceiver_DropMessage(receiver);
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver)
{
  if (receiver == nullptr || *receiver == nullptr)
    return;
  wComSegmentReceiver_Dispose(*receiver);
  if ((*receiver)->allocated)
    WAllocator_Free(*receiver);
  *receiver = nullptr;
}
