#include "Libs/Bridge/BridgeInterface.h"

#include "Libs/Bridge/Bridge.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

static const char s_Tag[] = "BridgeInterface";
static const char s_DefaultName[] = "interface";
static uint32_t s_NextSerial = 0;

static void _BridgeInterface_ClearRoutes(BridgeInterface* interface)
{
  BridgeInterface_Route* route;
  while ((route = (BridgeInterface_Route*)LinkedList_RemoveFirst(&interface->routes)) != nullptr)
    WAllocator_Free(route);
}

int32_t BridgeInterface_Initialize(BridgeInterface* interface, Bridge* bus, const char* name, uint8_t busSide)
{
  if (interface == nullptr)
    return -3;
  memset(interface, 0, sizeof(*interface));
  const char* text = (name != nullptr && name[0] != '\0') ? name : s_DefaultName;
  size_t length = strlen(text);
  interface->name = (char*)WAllocator_Alloc(length + 1);
  if (interface->name == nullptr)
    return -1;
  memcpy(interface->name, text, length + 1);
  if (ComMessage_Initialize(&interface->workMessage, ComMessage_Type_NONE, -1) != 0)
  {
    WAllocator_Free(interface->name);
    interface->name = nullptr;
    return -2;
  }
  interface->bus = bus;
  interface->busSide = busSide;
  ComValue_Clear(&interface->networkID);
  interface->queueLimit = BridgeInterface_QueueLimit;
  interface->enabled = 1;
  interface->debug = 0;
  Queue_Init(&interface->queue);
  LinkedList_Initialize(&interface->routes);
  ComValue_Clear(&interface->sequence);
  interface->sequence.type = ComValue_Type_UI64;
  interface->sequence.value.u64 = 0;
  interface->serial = ++s_NextSerial;
  VLOG_DBG(s_Tag, "BridgeInterface \"%s\" created on bus", interface->name);
  return 0;
}

int32_t BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t busSide, BridgeInterface** out)
{
  if (out == nullptr)
    return -3;
  *out = nullptr;
  BridgeInterface* interface = (BridgeInterface*)WAllocator_Calloc(sizeof(BridgeInterface));
  if (interface == nullptr)
    return -1;
  int32_t rc = BridgeInterface_Initialize(interface, bus, name, busSide);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "BridgeInterface_Initialize(%s): %i", name != nullptr ? name : "", rc);
    WAllocator_Free(interface);
    return -2;
  }
  *out = interface;
  return 0;
}

void BridgeInterface_ClearQueue(BridgeInterface* interface)
{
  if (interface == nullptr)
    return;
  ComMessage* copy;
  while ((copy = (ComMessage*)Queue_Pop(&interface->queue)) != nullptr)
    ComMessage_DisposePtr(&copy);
}

void BridgeInterface_Dispose(BridgeInterface* interface)
{
  if (interface == nullptr)
    return;
  ComMessage_Dispose(&interface->workMessage);
  BridgeInterface_ClearQueue(interface);
  Queue_Dispose(&interface->queue);
  _BridgeInterface_ClearRoutes(interface);
  LinkedList_Dispose(&interface->routes);
  WAllocator_Free(interface->name);
  interface->name = nullptr;
  memset(&interface->m_FuncOut, 0, sizeof(interface->m_FuncOut));
  memset(&interface->m_FuncDown, 0, sizeof(interface->m_FuncDown));
}

void BridgeInterface_DisposePtr(BridgeInterface** interface)
{
  if (interface == nullptr || *interface == nullptr)
    return;
  BridgeInterface_Dispose(*interface);
  WAllocator_Free(*interface);
  *interface = nullptr;
}

void BridgeInterface_SetNetworkID(BridgeInterface* interface, const ComValue* networkID)
{
  if (interface == nullptr)
    return;
  if (networkID == nullptr)
    ComValue_Clear(&interface->networkID);
  else
    interface->networkID = *networkID;
}

void BridgeInterface_SetEnabled(BridgeInterface* interface, uint8_t enabled)
{
  if (interface == nullptr)
    return;
  uint8_t value = enabled != 0 ? 1 : 0;
  if (interface->enabled == value)
    return;
  interface->enabled = value;
  if (value)
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" enabled", interface->name);
  else
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" disabled", interface->name);
}

int32_t BridgeInterface_GetMaxSize(BridgeInterface* interface, ComMessage* message)
{
  if (interface == nullptr || interface->m_FuncDown.getMaxSize == nullptr)
    return BridgeInterface_DefaultMaxSize;
  return interface->m_FuncDown.getMaxSize(interface->m_FuncDown.context, message);
}

int32_t BridgeInterface_MessageReceived(BridgeInterface* interface, ComMessage* message, uint64_t now)
{
  if (interface == nullptr || message == nullptr)
    return 0;
  if (!interface->enabled)
  {
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" message ignored! Interface disabled.", interface->name);
    return 0;
  }
  if (interface->debug >= 1)
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" MessageReceived called. Hops: %i", interface->name, (int)message->hops);
  if (message->hops >= BridgeInterface_MaxHops)
  {
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" message ignored! Hops: %i", interface->name, (int)message->hops);
    return 0;
  }
  return Bridge_MessageReceived(interface->bus, interface, message, now);
}

int32_t BridgeInterface_NextMessage(BridgeInterface* interface, ComMessage* message, uint64_t now)
{
  (void)now;
  if (interface == nullptr || message == nullptr || !interface->enabled)
    return 0;
  if (interface->debug >= 3)
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" NextMessage called. Queue size: %i", interface->name,
             (int)interface->queue.count);
  ComMessage* copy = (ComMessage*)Queue_Pop(&interface->queue);
  if (copy == nullptr)
    return 0;
  int32_t rc = ComMessage_Copy(message, copy);
  ComMessage_DisposePtr(&copy);
  if (rc != 0)
  {
    // Keeping it would stall everything queued behind a message the link can never carry.
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" message lost! ComMessage_Copy: %i", interface->name, (int)rc);
    return 0;
  }
  if (interface->debug >= 1)
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" NextMessage: Message dequeued. Queue size: %i", interface->name,
             (int)interface->queue.count);
  return 1;
}

int32_t BridgeInterface_QueueMessage(BridgeInterface* interface, ComMessage* message, uint64_t now)
{
  if (interface == nullptr || message == nullptr || !interface->enabled)
    return 0;
  if (interface->debug >= 1)
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" QueueMessage called. Queue size: %i", interface->name,
             (int)interface->queue.count);
  if (interface->m_FuncOut.received != nullptr)
    return interface->m_FuncOut.received(interface->m_FuncOut.context, message, now);

  if (interface->queue.count >= interface->queueLimit)
  {
    VLOG_DBG(s_Tag, "BridgeInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Clearing queue...",
             interface->name, (int)interface->queue.count, (int)interface->queueLimit);
    BridgeInterface_ClearQueue(interface);
  }

  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(message->type, (int32_t)message->body.length, &copy) != 0)
  {
    VLOG_DBG(s_Tag, "BridgeInterface message lost! Out of memory!");
    return 1;
  }
  ComMessage_Set(copy, message);
  if (message->body.unread > 0 &&
      Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), message->body.unread) != 0)
  {
    VLOG_DBG(s_Tag, "BridgeInterface message lost! Out of memory!");
    ComMessage_DisposePtr(&copy);
    return 1;
  }
  if (Queue_Enqueue(&interface->queue, copy) == nullptr)
  {
    VLOG_ERR(s_Tag, "BridgeInput message lost! Failed to queue!");
    ComMessage_DisposePtr(&copy);
    return 0;
  }
  return 1;
}

void BridgeInterface_Work(BridgeInterface* interface, uint64_t now)
{
  if (interface == nullptr || !interface->enabled || interface->m_FuncOut.next == nullptr)
    return;
  ComMessage* work = &interface->workMessage;
  Buffer_Reset(&work->body);
  if (interface->m_FuncOut.next(interface->m_FuncOut.context, work, now) < 1)
    return;
  work->sequence = interface->sequence;
  interface->sequence.value.u64++;
  Bridge_MessageReceived(interface->bus, interface, work, now);
}

int32_t BridgeInterface_GetRoute(BridgeInterface* interface, const ComValue* network, const ComValue* source,
                                 BridgeInterface_Route** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (interface == nullptr || network == nullptr || source == nullptr)
    return 1;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&interface->routes); node != nullptr; node = node->next)
  {
    BridgeInterface_Route* route = (BridgeInterface_Route*)node->value;
    if (ComValue_Compare(&route->network, network) == 0 && ComValue_Compare(&route->source, source) == 0)
    {
      if (out != nullptr)
        *out = route;
      return 0;
    }
  }
  return 1;
}

int32_t BridgeInterface_SetRoute(BridgeInterface* interface, ComMessage* message, BridgeInterface_Route** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (interface == nullptr || message == nullptr || message->network.type == ComValue_Type_NONE ||
      message->src.type == ComValue_Type_NONE)
    return -1;
  uint64_t sequence = message->sequence.type == ComValue_Type_UI64 ? message->sequence.value.u64 : 0;
  BridgeInterface_Route* route = nullptr;
  if (BridgeInterface_GetRoute(interface, &message->network, &message->src, &route) != 0)
  {
    route = (BridgeInterface_Route*)WAllocator_Calloc(sizeof(BridgeInterface_Route));
    if (route == nullptr || LinkedList_AddLast(&interface->routes, route) != 0)
    {
      WAllocator_Free(route);
      VLOG_DBG(s_Tag, "BridgeInterface_SetRoute: Out of memory!");
      return -2;
    }
    route->network = message->network;
    route->source = message->src;
    route->hops = message->hops;
    route->sequence = sequence;
    route->time = message->time;
    ComMessage_Print("Adding route", message);
    if (out != nullptr)
      *out = route;
    return 0;
  }
  if (out != nullptr)
    *out = route;
  if (sequence < route->sequence)
    return 2;
  if (message->hops < route->hops)
  {
    route->hops = message->hops;
    route->time = message->time;
    route->sequence = sequence;
    ComMessage_Print("Updated route", message);
  }
  return 1;
}

void BridgeInterface_RemoveRoute(BridgeInterface* interface, BridgeInterface_Route* route)
{
  if (interface == nullptr || route == nullptr)
    return;
  if (LinkedList_Remove(&interface->routes, route) != nullptr)
    WAllocator_Free(route);
}
