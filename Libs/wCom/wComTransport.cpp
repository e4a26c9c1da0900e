/*
 * Keeps one queue of outgoing messages and one list of devices, and moves messages between the
 * layers above and below. wComTransport_CreateMessage queues a message, wComTransport_SendMessage
 * arms it, and the layer below collects it by polling wComTransport_NextMessage, which turns to
 * the layer above and the devices when the queue has nothing to send. Arriving answers are matched
 * to the queued message they answer and reported to its callback; other arrivals go to the devices
 * and, if none takes them, to the layer above. Message states drive all of this: other functions
 * just mark a message REMOVE, and wComTransport_Work reports and frees it. The working counter is
 * raised during each walk, so a nested Work call returns at once and no node vanishes under a walk
 * in progress.
 */
#include "Libs/wCom/wComTransport.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"

#include <string>

static const char s_Tag[] = "wComTransport";

// Read once, by wComTransport_Initialize: pointing it at another table changes only the transports
// initialised afterwards.
const wComTransport_DeviceOps* g_wComTransport_DeviceOps = &g_wComDevice_TransportOps;

/* ------------------------------------------------------------ helpers */

static void _wComTransport_SetUI16(ComValue* value, uint16_t number)
{
  ComValue_Clear(value);
  value->type = ComValue_Type_UI16;
  value->size = 2;
  value->value.u16 = number;
}

static bool _wComTransport_IsSet(const ComValue* value)
{
  return value->type != ComValue_Type_NONE;
}

static bool _wComTransport_Equal(const ComValue* a, const ComValue* b)
{
  return ComValue_Compare(a, b) == 0;
}

// The type that answers a queued message of this type; NONE when nothing answers it.
static ComMessage_Type _wComTransport_AnsweredBy(ComMessage_Type type)
{
  // Answers form chains. A queued Request waits for a Response; the Response, queued on the other
  // side, waits in turn for a ConfirmResponse. Nothing answers a confirmation, so it falls to NONE
  // and the chain ends.
  switch (type)
  {
  case ComMessage_Type_ServiceRequest:
    return ComMessage_Type_ServiceResponse;
  case ComMessage_Type_ServiceResponse:
    return ComMessage_Type_ConfirmServiceResponse;
  case ComMessage_Type_Ack:
    return ComMessage_Type_ConfirmAck;
  case ComMessage_Type_Request:
    return ComMessage_Type_Response;
  case ComMessage_Type_Response:
    return ComMessage_Type_ConfirmResponse;
  case ComMessage_Type_SegmentRequest:
    return ComMessage_Type_SegmentResponse;
  case ComMessage_Type_SegmentResponse:
    return ComMessage_Type_ConfirmSegmentResponse;
  default:
    return ComMessage_Type_NONE;
  }
}

static bool _wComTransport_IsConfirmation(ComMessage_Type type)
{
  return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
         type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

static bool _wComTransport_IsAnswer(ComMessage_Type type)
{
  return _wComTransport_IsConfirmation(type) || type == ComMessage_Type_ServiceResponse ||
         type == ComMessage_Type_Response || type == ComMessage_Type_SegmentResponse;
}

static bool _wComTransport_WaitsForAnswer(ComMessage_Type type)
{
  // True for responses as well as requests, since a response stays queued until its confirmation
  // arrives.
  return _wComTransport_AnsweredBy(type) != ComMessage_Type_NONE;
}

static uint64_t _wComTransport_Deadline(const ComMessage* message)
{
  // Counted from the moment of arming, not from the last resend: all tries share one time-out and
  // a retry never extends it.
  return message->time + message->timeout;
}

static void _wComTransport_Arm(ComMessage* message, uint64_t timeout, int32_t tries, uint64_t now)
{
  message->time = now;
  // Raised to the minimum before the retry interval is worked out, so the interval is a share of
  // the raised value.
  message->timeout = timeout < wComTransport_MinTimeout ? wComTransport_MinTimeout : timeout;
  // retry is eight bits wide: more tries than it can count would never be recognised as done.
  if (tries > 255)
    tries = 255;
  // One try or none is stored as 0, which means send once and never repeat.
  message->retries = tries >= 2 ? tries : 0;
  message->retry = 0;
  // The tries are spread evenly over the time-out. With a time-out of 3000 and 3 tries the sends
  // fall due at 0, 1000 and 2000, and the deadline follows at 3000. 0 means no resend is planned.
  message->nextRetry = message->retries >= 2 ? now + message->timeout / (uint64_t)message->retries : 0;
  // From here on wComTransport_NextMessage may pick the message up, so everything it reads has to
  // be filled in by now.
  message->state = ComMessage_State_ENQUEUED;
}

static void _wComTransport_QueueFull(wComTransport* transport)
{
  VLOG_DBG(s_Tag, "Transport queue is full!");
  for (LinkedListNode* node = transport->queue.first; node != nullptr; node = node->next)
  {
    ComMessage* message = (ComMessage*)node->value;
    // Segmented messages survive a full queue; all others are given up, whether waiting, enqueued
    // or still being filled in by their creator.
    if (message->state == ComMessage_State_SEGMENTED)
      continue;
    // The three texts share one scratch buffer, so each is kept before the next is made.
    std::string function = ComValue_ToString(&message->function);
    std::string channel = ComValue_ToString(&message->channel);
    std::string method = ComValue_ToString(&message->method);
    VLOG_DBG(s_Tag, "function: %s, channel: %s, method: %s", function.c_str(), channel.c_str(), method.c_str());
    // Marked, not freed: this can run inside a callback while a walk holds the node. The places
    // become free at the next Work pass, so the call that found the queue full still fails.
    message->state = ComMessage_State_REMOVE;
  }
}

// An answer that a stranger's request in clear may ask for. A segment's answer is left out: the
// segments of an encrypted request arrive in clear one by one, and holding back their answers
// would make the sender repeat them.
static bool _wComTransport_IsWholeAnswer(ComMessage_Type type)
{
  return type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_Response;
}

// Whether a clear request may have an answer queued: fewer than plainAnswerLimit answers wait.
static bool _wComTransport_PlainAnswerRoom(const wComTransport* transport)
{
  // Every whole answer counts, encrypted or not and in any state, so one already marked REMOVE
  // takes up a place until Work frees it. With a limit of 4 the search stops at the fourth and
  // refuses.
  int32_t answers = 0;
  for (LinkedListNode* node = transport->queue.first; node != nullptr; node = node->next)
    if (_wComTransport_IsWholeAnswer(((ComMessage*)node->value)->type) && ++answers >= transport->plainAnswerLimit)
      return false;
  return true;
}

static bool _wComTransport_IsClearAnswer(const ComMessage* message)
{
  // Judged by how the answer itself leaves, by its Encrypted flags.
  // wComTransport_CreateReponseMessage judges the request instead, by its Decrypted flags.
  return _wComTransport_IsWholeAnswer(message->type) && !message->cryptography.AES_Encrypted &&
         !message->cryptography.RSA_Encrypted;
}

static bool _wComTransport_Holds(wComTransport* transport, const ComMessage* message)
{
  return LinkedList_IndexOf(&transport->queue, message) >= 0;
}

static bool _wComTransport_DeviceDisposed(wComTransport* transport, wComDevice* device)
{
  // isDisposed is optional; with a table that lacks it, no device ever counts as disposed.
  return transport->deviceOps->isDisposed != nullptr && transport->deviceOps->isDisposed(device) != 0;
}

// Queues the confirmation of a received message: 0, or -1 when it could not be created.
static int32_t _wComTransport_Confirm(wComTransport* transport, const ComMessage* source, ComMessage_Type type,
                                      bool withSegment, uint64_t now)
{
  ComMessage* confirm = nullptr;
  int32_t rc = wComTransport_CreateMessage(transport, type, 0, &confirm);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_CreateMessage: %i", rc);
    return -1;
  }
  // Replaces the fresh id given at creation. The peer finds its waiting message by this id, by the
  // type and by the addresses, so a confirmation with an id of its own would match nothing.
  confirm->id = source->id;
  confirm->sequence = source->sequence;
  confirm->network = source->network;
  confirm->function = source->function;
  confirm->channel = source->channel;
  if (withSegment)
  {
    confirm->segment.id = source->segment.id;
    confirm->segment.size = source->segment.size;
    confirm->segment.address = source->segment.address;
  }
  // Swapped, because the peer compares the confirmation's dst with the src of the message it has
  // queued.
  confirm->src = source->dst;
  confirm->dst = source->src;
  if (confirm->state != ComMessage_State_INIT)
    confirm->state = ComMessage_State_REMOVE;
  else
    _wComTransport_Arm(confirm, wComTransport_ConfirmTimeout, 1, now);
  return 0;
}

// Unlists a device, keeping the cursor on a listed device, then frees it.
static void _wComTransport_DropDevice(wComTransport* transport, LinkedListNode* node)
{
  wComDevice* device = (wComDevice*)node->value;
  // Done while the node is still listed, as its next pointer is needed. If the last device goes,
  // the cursor becomes null and the next round starts at the layer above.
  if (transport->deviceCursor == device)
    transport->deviceCursor = node->next != nullptr ? (wComDevice*)node->next->value : nullptr;
  if (transport->deviceOps->cleanup != nullptr)
    transport->deviceOps->cleanup(device);
  // The device pointer is the key for the removal, so release has to come after it.
  LinkedList_Remove(&transport->devices, device);
  if (transport->deviceOps->release != nullptr)
    transport->deviceOps->release(device);
}

/* ------------------------------------------------------------ construction */

int32_t wComTransport_Initialize(wComTransport* transport)
{
  if (transport == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "wComTransport_Initialize: %p", (void*)transport);
  // Both hook tables are emptied, so the layers above and below must be connected after this call,
  // not before.
  transport->m_FuncOut = {};
  transport->m_FuncIn = {};
  LinkedList_Initialize(&transport->queue);
  transport->queueLimit = wComTransport_QueueLimit;
  transport->plainAnswerLimit = wComTransport_PlainAnswerLimit;
  transport->sentSinceClearAnswer = 0;
  transport->nextID = 0;
  _wComTransport_SetUI16(&transport->segmentID, 0);
  LinkedList_Initialize(&transport->devices);
  transport->deviceCursor = nullptr;
  transport->deviceOps = g_wComTransport_DeviceOps;
  transport->working = 0;
  return 0;
}

int32_t wComTransport_InitializePtr(wComTransport** out)
{
  if (out == nullptr)
    return -2;
  wComTransport* transport = (wComTransport*)WAllocator_Alloc(sizeof(wComTransport));
  if (transport == nullptr)
    return -1;
  // The result can be ignored: it fails only for null, which was ruled out just above.
  wComTransport_Initialize(transport);
  *out = transport;
  return 0;
}

void wComTransport_Dispose(wComTransport* transport)
{
  if (transport == nullptr)
    return;
  VLOG_DBG(s_Tag, "wComTransport_Dispose: %p", (void*)transport);
  // Devices go before the queue, so the messages still exist if a device's cleanup reaches for
  // them, for instance to drop its callbacks.
  while (transport->devices.count > 0)
  {
    wComDevice* device = (wComDevice*)LinkedList_RemoveFirst(&transport->devices);
    if (transport->deviceOps != nullptr)
    {
      if (transport->deviceOps->cleanup != nullptr)
        transport->deviceOps->cleanup(device);
      if (transport->deviceOps->release != nullptr)
        transport->deviceOps->release(device);
    }
  }
  LinkedList_Dispose(&transport->devices);
  transport->deviceCursor = nullptr;
  // No REMOVED event is raised here, unlike in Work: whoever waits for that report will not get it
  // once the transport is disposed.
  while (transport->queue.count > 0)
  {
    ComMessage* message = (ComMessage*)LinkedList_RemoveFirst(&transport->queue);
    ComMessage_DisposePtr(&message);
  }
  LinkedList_Dispose(&transport->queue);
}

void wComTransport_DisposePtr(wComTransport** transport)
{
  if (transport == nullptr || *transport == nullptr)
    return;
  wComTransport_Dispose(*transport);
  WAllocator_Free(*transport);
  *transport = nullptr;
}

/* ------------------------------------------------------------ sizes and counters */

int32_t wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message)
{
  // Without a size hook the default limit applies, also for a null transport.
  if (transport == nullptr || transport->m_FuncIn.getMaxSize == nullptr)
    return wComTransport_DefaultMaxSize;
  return transport->m_FuncIn.getMaxSize(transport->m_FuncIn.context, message);
}

void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out)
{
  if (transport == nullptr)
    return;
  // Advanced before use, so the first id handed out is 1, and 65535 is followed by 0. The counter
  // moves on even when out is null.
  _wComTransport_SetUI16(&transport->segmentID, (uint16_t)(transport->segmentID.value.u16 + 1));
  if (out != nullptr)
    *out = transport->segmentID;
}

uint16_t wComTransport_GetNextMessageID(wComTransport* transport)
{
  if (transport == nullptr)
    return 0;
  // Advanced after use: the first message id is 0, while the first segment id is 1.
  return transport->nextID++;
}

/* ------------------------------------------------------------ messages */

int32_t wComTransport_CreateMessage(wComTransport* transport, ComMessage_Type type, int32_t bodySize,
                                    ComMessage** out)
{
  if (transport == nullptr || out == nullptr)
    return -3;
  // The call fails with 1 even though it has just marked messages for removal; a later call can
  // succeed once a Work pass has freed them.
  if (transport->queue.count >= transport->queueLimit)
  {
    _wComTransport_QueueFull(transport);
    return 1;
  }
  ComMessage* message = nullptr;
  if (ComMessage_InitializePtr(type, bodySize, &message) != 0)
    return -1;
  // An INIT message has no deadline and Work passes over it, so the caller must either send or
  // destroy it, or it keeps its place. The queue owns it from the moment it is added; the caller
  // must not free it.
  message->state = ComMessage_State_INIT;
  _wComTransport_SetUI16(&message->id, wComTransport_GetNextMessageID(transport));
  if (LinkedList_AddLast(&transport->queue, message) != 0)
  {
    VLOG_ERR(s_Tag, "FAILED 1!");
    ComMessage_DisposePtr(&message);
    return -2;
  }
  *out = message;
  return 0;
}

int32_t wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, const ComMessage* request,
                                           ComMessage** out)
{
  if (transport == nullptr || request == nullptr || out == nullptr)
    return -4;
  ComMessage_Type type;
  switch (request->type)
  {
  case ComMessage_Type_ServiceRequest:
    type = ComMessage_Type_ServiceResponse;
    break;
  case ComMessage_Type_Request:
    type = ComMessage_Type_Response;
    break;
  case ComMessage_Type_SegmentRequest:
    type = ComMessage_Type_SegmentResponse;
    break;
  default:
    // No other type gets a response here; an Ack, for example, is answered by a confirmation that
    // the transport queues itself.
    return -2;
  }
  // Clear means that the request was decrypted by neither AES nor RSA. Segment responses are never
  // counted as plain and so are not limited here.
  bool plain = _wComTransport_IsWholeAnswer(type) && !request->cryptography.AES_Decrypted &&
               !request->cryptography.RSA_Decrypted;
  // Tested before the queue limit, so a clear request that is refused with 2 does not make a full
  // queue drop the messages waiting in it.
  if (plain && !_wComTransport_PlainAnswerRoom(transport))
  {
    VLOG_DBG(s_Tag, "Transport: %i answers queued, a request in clear goes unanswered", (int)transport->plainAnswerLimit);
    return 2;
  }
  if (transport->queue.count >= transport->queueLimit)
  {
    _wComTransport_QueueFull(transport);
    return 1;
  }
  ComMessage* response = nullptr;
  if (ComMessage_InitializePtr(type, bodySize, &response) != 0)
    return -1;
  response->state = ComMessage_State_INIT;
  // The answer speaks its request's protocol: a wCom peer confirms only a wCom response, and an
  // unconfirmed response holds its place in the queue for its whole time-out.
  response->proto = request->proto;
  // The answer reuses the request's id and takes none from nextID; the requester matches on it.
  response->id = request->id;
  response->src = request->dst;
  response->dst = request->src;
  response->sequence = request->sequence;
  response->network = request->network;
  response->function = request->function;
  response->channel = request->channel;
  response->method = request->method;
  response->segment.id = request->segment.id;
  response->segment.size = request->segment.size;
  response->segment.address = request->segment.address;
  if (LinkedList_AddLast(&transport->queue, response) != 0)
  {
    VLOG_ERR(s_Tag, "FAILED 2!");
    ComMessage_DisposePtr(&response);
    return -3;
  }
  *out = response;
  return 0;
}

int32_t wComTransport_CopyMessage(wComTransport* transport, const ComMessage* source, ComMessage** out)
{
  if (source == nullptr || out == nullptr)
    return -1;
  // A growable body is requested with -1; a fixed one gets the source's full capacity, not just
  // its current length, so the content fits.
  int32_t bodySize = source->body.growable ? -1 : (int32_t)source->body.capacity;
  ComMessage* copy = nullptr;
  if (wComTransport_CreateMessage(transport, source->type, bodySize, &copy) != 0)
    return -1;
  if (ComMessage_Copy(copy, source) != 0)
  {
    // The copy is already in the queue, so it is left for Work to free. Disposing it here would
    // leave a dangling entry behind.
    copy->state = ComMessage_State_REMOVE;
    return -1;
  }
  *out = copy;
  return 0;
}

int32_t wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int32_t tries)
{
  (void)transport;
  if (message == nullptr)
    return -1;
  // Refuses a message that was already sent, and also one that a full queue marked REMOVE while
  // the caller was still filling it in; arming that one would bring it back to life.
  if (message->state != ComMessage_State_INIT)
    return 1;
  // The start time is read here rather than passed in, so the now given to NextMessage,
  // MessageReceived and Work must come from the same monotonic clock in milliseconds.
  _wComTransport_Arm(message, timeout, tries, SystemMonotonicMS());
  return 0;
}

void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message)
{
  if (transport == nullptr || message == nullptr)
    return;
  // A stale pointer to a message already freed must not be written through.
  if (!_wComTransport_Holds(transport, message))
  {
    VLOG_DBG(s_Tag, "wComTransport_DestroyMessage: %p not queued", (void*)message);
    return;
  }
  // Freed at the next Work pass, which first reports REMOVED to the callback.
  message->state = ComMessage_State_REMOVE;
}

void wComTransport_RemoveCallbacks(wComTransport* transport, void* context)
{
  if (transport == nullptr)
    return;
  // Messages in every state are visited, including those marked REMOVE, because these still report
  // to their callbacks when Work frees them.
  for (LinkedListNode* node = transport->queue.first; node != nullptr; node = node->next)
    ComMessage_RemoveCallback((ComMessage*)node->value, context);
}

/* ------------------------------------------------------------ the layer below */

// Asks one source for a message in a fresh offer: 1 when it was copied into the lower message.
template <typename Ask> static int32_t _wComTransport_Offer(ComMessage* lower, Ask ask)
{
  ComMessage offer;
  if (ComMessage_Initialize(&offer, ComMessage_Type_NONE, wComTransport_OfferSize) != 0)
  {
    VLOG_ERR(s_Tag, "ComMessage_Initialize: %i", -1);
    ComMessage_Dispose(&offer);
    return 0;
  }
  int32_t result = 0;
  // Only a result of 1 means that the source filled the offer; with anything else the lower
  // message stays untouched.
  if (ask(&offer) == 1)
  {
    int32_t rc = ComMessage_Copy(lower, &offer);
    if (rc != 0)
      VLOG_ERR(s_Tag, "ComMessage_Copy: %i", rc);
    else
      result = 1;
  }
  ComMessage_Dispose(&offer);
  return result;
}

int32_t wComTransport_NextMessage(wComTransport* transport, ComMessage* message, uint64_t now)
{
  if (transport == nullptr || message == nullptr)
    return 0;
  // Callbacks and devices run below and may call Work; while this is raised, Work returns without
  // freeing the nodes being walked.
  transport->working++;
  int32_t result = 0;
  // Answers in clear go out after everything else that waits: a crowd of strangers asking in clear
  // must not hold back an encrypted session's answers, keep-alives or the controller's own requests.
  // Every wComTransport_ClearAnswerTurn other messages, the oldest answer in clear has its turn.
  bool clearTurn = transport->sentSinceClearAnswer >= wComTransport_ClearAnswerTurn;
  // The first pass considers just the kind whose turn it is, the second takes the first message
  // that is due, of either kind. So a turn is not wasted when nothing of the favoured kind waits.
  for (int pass = 0; pass < 2 && result == 0; pass++)
  {
    for (LinkedListNode* node = transport->queue.first; node != nullptr; node = node->next)
    {
      ComMessage* queued = (ComMessage*)node->value;
      // An expired message is no longer sent. It stays as it is until Work reports its time-out.
      if (queued->state != ComMessage_State_ENQUEUED || now >= _wComTransport_Deadline(queued))
        continue;
      bool clear = _wComTransport_IsClearAnswer(queued);
      if (pass == 0 && clear != clearTurn)
        continue;
      int32_t rc = ComMessage_Copy(message, queued);
      if (rc != 0)
      {
        // It would never fit the layer below: report it rather than offering it on every pass.
        VLOG_ERR(s_Tag, "ComMessage_Copy: %i", rc);
        queued->state = ComMessage_State_ERROR;
        continue;
      }
      message->timeout = queued->timeout;
      // Set before the callback, so that a callback which destroys the message is not overruled. A
      // Request or a Response goes to WAITING; a confirmation, sent once and answered by nothing,
      // goes to REMOVE.
      queued->state = (queued->retries > 0 || _wComTransport_WaitsForAnswer(queued->type)) ? ComMessage_State_WAITING
                                                                                           : ComMessage_State_REMOVE;
      // The counter stops at the limit rather than starting again, so a clear answer that arrives
      // later finds its turn still open.
      if (clear)
        transport->sentSinceClearAnswer = 0;
      else if (transport->sentSinceClearAnswer < wComTransport_ClearAnswerTurn)
        transport->sentSinceClearAnswer++;
      ComMessage_EventCallback(queued, queued->retry == 0 ? ComMessage_Event_SENT : ComMessage_Event_RESENT, nullptr,
                               now);
      result = 1;
      break;
    }
  }
  if (result == 0)
  {
    // A null cursor means it is the turn of the layer above, which keeps it as long as it
    // delivers. With devices A and B and nothing to send, one call asks the layer above and puts
    // the cursor on A, the next asks A and B and sets it back to null.
    if (transport->deviceCursor == nullptr)
    {
      if (transport->m_FuncOut.next != nullptr)
      {
        // Copied, so function and context still belong together if the hooks are changed during
        // the call.
        wCom_FuncOut above = transport->m_FuncOut;
        result = _wComTransport_Offer(message, [&](ComMessage* offer) { return above.next(above.context, offer, now); });
      }
      if (result == 0)
        transport->deviceCursor = (wComDevice*)LinkedList_GetFirst(&transport->devices);
    }
    else
    {
      // The cursor holds a device, not a node, so its node is looked up again. It must name a
      // listed device: otherwise the search ends at null, no device is asked and the cursor stays
      // put. _wComTransport_DropDevice keeps this true.
      LinkedListNode* node = transport->devices.first;
      while (node != nullptr && node->value != transport->deviceCursor)
        node = node->next;
      while (node != nullptr && result == 0)
      {
        wComDevice* device = (wComDevice*)node->value;
        if (transport->deviceOps != nullptr && transport->deviceOps->next != nullptr &&
            !_wComTransport_DeviceDisposed(transport, device))
        {
          const wComTransport_DeviceOps* ops = transport->deviceOps;
          result = _wComTransport_Offer(message, [&](ComMessage* offer) { return ops->next(device, offer, now); });
        }
        // The cursor moves on even when the device delivered, so the next call starts with its
        // neighbour and a busy device cannot hold the turn.
        node = node->next;
        transport->deviceCursor = node != nullptr ? (wComDevice*)node->value : nullptr;
      }
    }
  }
  transport->working--;
  return result;
}

int32_t wComTransport_GetRequestMessage(wComTransport* transport, const ComMessage* answer, ComMessage** out)
{
  if (transport == nullptr || answer == nullptr)
    return 1;
  for (LinkedListNode* node = transport->queue.first; node != nullptr; node = node->next)
  {
    ComMessage* queued = (ComMessage*)node->value;
    // The addresses are compared crosswise: the answer must be directed to the sender of the
    // queued message.
    if (!_wComTransport_Equal(&answer->dst, &queued->src))
      continue;
    if (_wComTransport_AnsweredBy(queued->type) != answer->type)
      continue;
    // Segments of one message need their segment id to tell them apart, so it must be set on both
    // sides and equal; an unset id matches nothing.
    if (queued->type == ComMessage_Type_SegmentRequest || queued->type == ComMessage_Type_SegmentResponse)
    {
      if (!_wComTransport_IsSet(&queued->segment.id) || !_wComTransport_IsSet(&answer->segment.id) ||
          !_wComTransport_Equal(&queued->segment.id, &answer->segment.id))
        continue;
    }
    if (!_wComTransport_Equal(&answer->id, &queued->id))
      continue;
    // A queued message without a destination accepts an answer from any sender; one with a
    // destination only from that peer.
    if (_wComTransport_IsSet(&queued->dst) && !_wComTransport_Equal(&queued->dst, &answer->src))
      continue;
    if (out != nullptr)
      *out = queued;
    return 0;
  }
  return 1;
}

static int32_t _wComTransport_Answer(wComTransport* transport, ComMessage* answer, uint64_t now)
{
  ComMessage* request = nullptr;
  // 0 tells the caller that nobody waits for this answer, for instance because the request timed
  // out and was freed or is marked for removal.
  if (wComTransport_GetRequestMessage(transport, answer, &request) != 0 ||
      request->state == ComMessage_State_REMOVE)
    return 0;
  bool confirmation = _wComTransport_IsConfirmation(answer->type);
  // For a response the callback's verdict decides below what becomes of the request; for a
  // confirmation it is not used.
  int32_t verdict = ComMessage_EventCallback(
    request, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE, answer, now);
  if (confirmation)
  {
    // A segmented message is not finished by one confirmation, so it keeps its state.
    if (request->state != ComMessage_State_SEGMENTED)
      request->state = ComMessage_State_REMOVE;
    return 1;
  }
  // The confirmation is queued whatever the verdict was, so the peer can stop holding its
  // response. It carries the segment fields, which the peer needs to match a SegmentResponse.
  if (answer->proto == ComMessage_ProtoType_WCOM)
    _wComTransport_Confirm(transport, answer, _wComTransport_AnsweredBy(answer->type), true, now);
  // A callback may have destroyed the request (or a full queue dropped it): that stands.
  if (request->state == ComMessage_State_REMOVE)
    return 1;
  // A request to one peer is finished by its first answer unless the verdict is 2, which leaves it
  // as it is, resends included, or 3. A request without a destination may get several answers, so
  // it stays until the verdict is 1 or its deadline passes.
  if (_wComTransport_IsSet(&request->dst))
  {
    if (verdict == 2)
      return 1;
    if (request->state == ComMessage_State_SEGMENTED)
      return 1;
    if (verdict == 3)
    {
      // Verdict 3 keeps the request waiting for another answer but stops the resends; the original
      // deadline still holds.
      request->state = ComMessage_State_WAITING;
      request->nextRetry = 0;
    }
    else
      request->state = ComMessage_State_REMOVE;
  }
  else if (verdict == 1)
    request->state = ComMessage_State_REMOVE;
  return 1;
}

static bool _wComTransport_DeviceWants(wComTransport* transport, wComDevice* device, const ComMessage* message)
{
  const wComTransport_DeviceOps* ops = transport->deviceOps;
  if (ops->received == nullptr || _wComTransport_DeviceDisposed(transport, device))
    return false;
  // Both getters are optional, and a missing one is treated like an unset id.
  const ComValue* network = ops->getNetworkID != nullptr ? ops->getNetworkID(device) : nullptr;
  const ComValue* id = ops->getDeviceID != nullptr ? ops->getDeviceID(device) : nullptr;
  bool hasNetwork = network != nullptr && _wComTransport_IsSet(network);
  bool hasID = id != nullptr && _wComTransport_IsSet(id);
  // The network rules a device out only when both sides name one and they differ.
  if (hasNetwork && _wComTransport_IsSet(&message->network) && !_wComTransport_Equal(network, &message->network))
    return false;
  // A device does not get back the messages it sent itself.
  if (hasID && _wComTransport_Equal(id, &message->src))
    return false;
  // A message with a destination goes only to the device with that id, so a device without an id
  // sees just the messages addressed to nobody in particular.
  if (_wComTransport_IsSet(&message->dst) && (!hasID || !_wComTransport_Equal(id, &message->dst)))
    return false;
  return true;
}

static int32_t _wComTransport_Deliver(wComTransport* transport, ComMessage* message, uint64_t now)
{
  bool taken = false;
  // Kept as an offset: a device may grow the body, which moves its storage.
  uint32_t readAddress = Buffer_GetReadAddress(&message->body);
  if (transport->deviceOps != nullptr)
  {
    for (LinkedListNode* node = transport->devices.first; node != nullptr; node = node->next)
    {
      wComDevice* device = (wComDevice*)node->value;
      if (!_wComTransport_DeviceWants(transport, device, message))
        continue;
      // The loop goes on after a device took the message, so every matching device sees it.
      if (transport->deviceOps->received(device, message, now) == 1)
        taken = true;
      // The read position is set back after each device, so the next one, or the layer above,
      // reads the body from the same place.
      int32_t rc = Buffer_SetReadAddress(&message->body, readAddress);
      if (rc != 0)
      {
        VLOG_DBG(s_Tag, "TR. Buffer_SetReadPtr: %i", rc);
        ComMessage_Print("1. Bridge_MessageReceived", message);
      }
    }
  }
  // The layer above is asked only when no device took the message.
  if (!taken && transport->m_FuncOut.received != nullptr)
    taken = transport->m_FuncOut.received(transport->m_FuncOut.context, message, now) == 1;
  if (!taken)
    return -3;
  // An Ack is confirmed only once somebody took it; an untaken one gets no confirmation, so its
  // sender keeps repeating or times out. If the confirmation cannot be queued the result is -3,
  // although the message was delivered.
  if (message->type == ComMessage_Type_Ack &&
      _wComTransport_Confirm(transport, message, ComMessage_Type_ConfirmAck, false, now) != 0)
    return -3;
  return 1;
}

int32_t wComTransport_MessageReceived(wComTransport* transport, ComMessage* message, uint64_t now)
{
  if (transport == nullptr || message == nullptr)
    return -3;
  transport->working++;
  // Answers never reach the devices or the layer above from here; they go to the callback of the
  // queued message they belong to.
  int32_t result = _wComTransport_IsAnswer(message->type) ? _wComTransport_Answer(transport, message, now)
                                                          : _wComTransport_Deliver(transport, message, now);
  transport->working--;
  return result;
}

int32_t wComTransport_LayerNext(void* transport, ComMessage* message, uint64_t now)
{
  // The void pointer gives this the shape of a next hook, so that another layer can call the
  // transport through its function table.
  return wComTransport_NextMessage((wComTransport*)transport, message, now);
}

int32_t wComTransport_LayerReceived(void* transport, ComMessage* message, uint64_t now)
{
  return wComTransport_MessageReceived((wComTransport*)transport, message, now);
}

/* ------------------------------------------------------------ step */

// Returns the node to visit next.
static LinkedListNode* _wComTransport_Age(wComTransport* transport, LinkedListNode* node, uint64_t now)
{
  ComMessage* message = (ComMessage*)node->value;
  switch (message->state)
  {
  // Neither state has a deadline: INIT still belongs to its creator, and SEGMENTED is left alone
  // until something else changes its state.
  case ComMessage_State_INIT:
  case ComMessage_State_SEGMENTED:
    return node->next;
  case ComMessage_State_REMOVE:
  {
    ComMessage_EventCallback(message, ComMessage_Event_REMOVED, nullptr, now);
    // Read after the report: a callback may have queued messages behind this one.
    LinkedListNode* next = node->next;
    LinkedList_Remove(&transport->queue, message);
    ComMessage_DisposePtr(&message);
    return next;
  }
  case ComMessage_State_ERROR:
    ComMessage_EventCallback(message, ComMessage_Event_ERROR, nullptr, now);
    // Set after the report and freed on the next pass, so the callback sees ERROR first and
    // REMOVED later.
    message->state = ComMessage_State_REMOVE;
    return node->next;
  default:
    break;
  }
  // Applies to enqueued messages as well, so one that the layer below never collected also ends
  // here.
  if (now >= _wComTransport_Deadline(message))
  {
    // DONE is for repeated messages that nothing answers, once every try went out. With 3 tries
    // retry has to be 2, as 2 + 1 >= 3; with retry still at 1 the result is TIMEOUT.
    bool done = !_wComTransport_WaitsForAnswer(message->type) && message->retries > 0 &&
                (int32_t)message->retry + 1 >= message->retries;
    ComMessage_EventCallback(message, done ? ComMessage_Event_DONE : ComMessage_Event_TIMEOUT, nullptr, now);
    message->state = ComMessage_State_REMOVE;
    return node->next;
  }
  if (message->state == ComMessage_State_WAITING && message->nextRetry != 0 && now >= message->nextRetry)
  {
    message->retry++;
    if ((int32_t)message->retry < message->retries)
    {
      // Counted from this pass, not from the planned time, so a late Work call moves the later
      // tries back as well.
      message->nextRetry = now + message->timeout / (uint64_t)message->retries;
      message->state = ComMessage_State_ENQUEUED;
      // Read before the move, which gives the node new neighbours. The walk meets the message
      // again at the end of the queue and passes over it, as it is now ENQUEUED.
      LinkedListNode* next = node->next;
      // A resend lines up behind the messages already waiting.
      LinkedList_MoveToEnd(&transport->queue, message);
      return next;
    }
    // The last try is out: it waits for its answer until the deadline reports TIMEOUT or DONE.
    message->nextRetry = 0;
  }
  return node->next;
}

void wComTransport_Work(wComTransport* transport, uint64_t now)
{
  if (transport == nullptr)
    return;
  // Called from inside a callback of this transport: the outer walk still holds its messages.
  if (transport->working != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_Work: busy");
    return;
  }
  transport->working++;
  // The step returns the successor itself, because the node it was given may be freed or moved.
  for (LinkedListNode* node = transport->queue.first; node != nullptr;)
    node = _wComTransport_Age(transport, node, now);
  if (transport->deviceOps != nullptr)
  {
    for (LinkedListNode* node = transport->devices.first; node != nullptr; node = node->next)
    {
      wComDevice* device = (wComDevice*)node->value;
      if (_wComTransport_DeviceDisposed(transport, device))
      {
        _wComTransport_DropDevice(transport, node);
        // The node is gone, so the walk cannot continue from it. The devices behind it get their
        // work on the next pass, and at most one device is dropped per pass.
        break;
      }
      if (transport->deviceOps->work != nullptr)
        transport->deviceOps->work(device, now);
    }
  }
  transport->working--;
}

/* ------------------------------------------------------------ devices */

int32_t wComTransport_CreateDevice(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                   wComDevice** out)
{
  if (transport == nullptr || out == nullptr)
    return -1;
  if (transport->deviceOps == nullptr || transport->deviceOps->create == nullptr)
  {
    VLOG_ERR(s_Tag, "wComTransport_CreateDevice: no device support");
    return -3;
  }
  wComDevice* device = nullptr;
  int32_t rc = transport->deviceOps->create(transport, deviceID, networkID, &device);
  if (rc != 0 || device == nullptr)
  {
    VLOG_ERR(s_Tag, "wComDevice_InitializePtr: %i", rc);
    return -1;
  }
  // If listing fails, the device is cleaned up and released here, since no list would ever do it;
  // out is left untouched.
  if (LinkedList_AddLast(&transport->devices, device) != 0)
  {
    if (transport->deviceOps->cleanup != nullptr)
      transport->deviceOps->cleanup(device);
    if (transport->deviceOps->release != nullptr)
      transport->deviceOps->release(device);
    return -2;
  }
  VLOG_DBG(s_Tag, "wComTransport_CreateDevice: %p > %p", (void*)transport, (void*)device);
  *out = device;
  return 0;
}

void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device)
{
  if (transport == nullptr || device == nullptr || *device == nullptr)
    return;
  VLOG_DBG(s_Tag, "wComTransport_RemoveDevice: %p > %p", (void*)transport, (void*)*device);
  // Only marked: the device may be running or be held by a walk. Work unlists and frees it later,
  // while the caller's pointer is cleared at once so that it cannot be used again.
  if (transport->deviceOps != nullptr && transport->deviceOps->markDisposed != nullptr)
    transport->deviceOps->markDisposed(*device);
  *device = nullptr;
}

int32_t wComTransport_GetDevice(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                wComDevice** out)
{
  if (transport == nullptr || transport->deviceOps == nullptr || transport->deviceOps->getDeviceID == nullptr ||
      transport->deviceOps->getNetworkID == nullptr)
    return 1;
  for (LinkedListNode* node = transport->devices.first; node != nullptr; node = node->next)
  {
    wComDevice* device = (wComDevice*)node->value;
    // Both ids must match, as devices on different networks may share a device id.
    if (_wComTransport_Equal(transport->deviceOps->getDeviceID(device), deviceID) &&
        _wComTransport_Equal(transport->deviceOps->getNetworkID(device), networkID))
    {
      // With a null out the call just tells whether such a device exists.
      if (out != nullptr)
        *out = device;
      return 0;
    }
  }
  return 1;
}
