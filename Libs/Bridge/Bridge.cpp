#include "Libs/Bridge/Bridge.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComTransport.h"

#include <cstring>

static const char s_Tag[] = "Bridge";
static const char s_DefaultName[] = "MainBus";
static const char s_BusInterfaceName[] = "BUS";

// A pass hands messages to the transport, whose sessions may create or destroy interfaces of this
// very bus; the pass therefore walks a copy of the list and skips whatever left it meanwhile.
static const int32_t s_SnapshotLocal = 8;
struct _Bridge_SnapshotItem
{
  BridgeInterface* interface;
  uint32_t serial;
};
struct _Bridge_Snapshot
{
  _Bridge_SnapshotItem local[s_SnapshotLocal];
  _Bridge_SnapshotItem* items;
  int32_t count;
};

static int32_t _Bridge_TakeSnapshot(Bridge* bus, _Bridge_Snapshot* snapshot)
{
  snapshot->items = snapshot->local;
  snapshot->count = 0;
  int32_t count = bus->interfaces.count;
  if (count > s_SnapshotLocal)
  {
    snapshot->items = (_Bridge_SnapshotItem*)WAllocator_Alloc(sizeof(_Bridge_SnapshotItem) * (size_t)count);
    if (snapshot->items == nullptr)
    {
      snapshot->items = snapshot->local;
      return -1;
    }
  }
  for (LinkedListNode* node = LinkedList_GetFirstNode(&bus->interfaces); node != nullptr && snapshot->count < count;
       node = node->next)
  {
    BridgeInterface* interface = (BridgeInterface*)node->value;
    snapshot->items[snapshot->count++] = {interface, interface->serial};
  }
  return 0;
}

static void _Bridge_ReleaseSnapshot(_Bridge_Snapshot* snapshot)
{
  if (snapshot->items != snapshot->local)
    WAllocator_Free(snapshot->items);
  snapshot->items = snapshot->local;
  snapshot->count = 0;
}

// The serial is read only once the pointer is known to be listed, so never from freed memory.
static BridgeInterface* _Bridge_StillListed(Bridge* bus, const _Bridge_SnapshotItem* item)
{
  if (LinkedList_IndexOf(&bus->interfaces, item->interface) < 0 || item->interface->serial != item->serial)
    return nullptr;
  return item->interface;
}

static int32_t _Bridge_LayerGetMaxSize(void* context, ComMessage* message)
{
  return Bridge_GetMaxSize((Bridge*)context, message);
}

int32_t Bridge_Initialize(Bridge* bus, const char* name)
{
  if (bus == nullptr)
    return -3;
  memset(bus, 0, sizeof(*bus));
  ComValue_SetString(&bus->name, name != nullptr ? name : s_DefaultName, 1);
  LinkedList_Initialize(&bus->interfaces);
  int32_t rc = Bridge_CreateInterface(bus, s_BusInterfaceName, 1, &bus->busInterface);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Bridge_CreateInterface: %i", rc);
    LinkedList_Dispose(&bus->interfaces);
    return -1;
  }
  rc = wComTransport_InitializePtr(&bus->transport);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComTransport_InitializePtr: %i", rc);
    Bridge_DestroyInterface(bus, &bus->busInterface);
    LinkedList_Dispose(&bus->interfaces);
    return -2;
  }
  bus->busInterface->m_FuncOut.context = bus->transport;
  bus->busInterface->m_FuncOut.next = wComTransport_LayerNext;
  bus->busInterface->m_FuncOut.received = wComTransport_LayerReceived;
  bus->transport->m_FuncIn.context = bus;
  bus->transport->m_FuncIn.getMaxSize = _Bridge_LayerGetMaxSize;
  return 0;
}

int32_t Bridge_InitializePtr(const char* name, Bridge** out)
{
  if (out == nullptr)
    return -3;
  *out = nullptr;
  Bridge* bus = (Bridge*)WAllocator_Calloc(sizeof(Bridge));
  if (bus == nullptr)
    return -1;
  int32_t rc = Bridge_Initialize(bus, name);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Bridge_Initialize(): %i", rc);
    WAllocator_Free(bus);
    return -2;
  }
  *out = bus;
  return 0;
}

void Bridge_Dispose(Bridge* bus)
{
  if (bus == nullptr)
    return;
  VLOG_DBG(s_Tag, "Bridge_Dispose: %p", (void*)bus);
  Bridge_DestroyInterface(bus, &bus->busInterface);
  wComTransport_DisposePtr(&bus->transport);
  LinkedList_Dispose(&bus->interfaces);
}

void Bridge_DisposePtr(Bridge** bus)
{
  if (bus == nullptr || *bus == nullptr)
    return;
  Bridge_Dispose(*bus);
  WAllocator_Free(*bus);
  *bus = nullptr;
}

int32_t Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t busSide, BridgeInterface** out)
{
  if (bus == nullptr || out == nullptr)
    return -3;
  BridgeInterface* interface = nullptr;
  if (BridgeInterface_InitializePtr(bus, name, busSide, &interface) != 0)
    return -1;
  if (LinkedList_AddLast(&bus->interfaces, interface) != 0)
  {
    BridgeInterface_DisposePtr(&interface);
    return -2;
  }
  *out = interface;
  return 0;
}

void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** interface)
{
  if (interface == nullptr || *interface == nullptr)
    return;
  if (bus != nullptr)
  {
    LinkedList_Remove(&bus->interfaces, *interface);
    if (bus->busInterface == *interface && interface != &bus->busInterface)
      bus->busInterface = nullptr;
  }
  BridgeInterface_DisposePtr(interface);
}

int32_t Bridge_GetMaxSize(Bridge* bus, ComMessage* message)
{
  int32_t size = BridgeInterface_DefaultMaxSize;
  if (bus == nullptr)
    return size;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&bus->interfaces); node != nullptr; node = node->next)
  {
    int32_t answer = BridgeInterface_GetMaxSize((BridgeInterface*)node->value, message);
    if (answer < size)
      size = answer;
  }
  return size;
}

int32_t Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, uint64_t now)
{
  if (bus == nullptr || message == nullptr)
    return 0;
  if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE)
    return 0;
  _Bridge_Snapshot snapshot;
  if (_Bridge_TakeSnapshot(bus, &snapshot) != 0)
  {
    VLOG_DBG(s_Tag, "Bridge_MessageReceived: message lost! Out of memory!");
    return 0;
  }
  // An offset, not a pointer: a layer above may grow (and so move) the body while it reads.
  uint32_t readAddress = Buffer_GetReadAddress(&message->body);
  for (int32_t i = 0; i < snapshot.count; i++)
  {
    BridgeInterface* interface = _Bridge_StillListed(bus, &snapshot.items[i]);
    if (interface == nullptr || interface == from)
      continue;
    BridgeInterface_QueueMessage(interface, message, now);
    int32_t rc = Buffer_SetReadAddress(&message->body, readAddress);
    if (rc != 0)
      VLOG_DBG(s_Tag, "Buffer_SetReadAddress: %i", rc);
  }
  _Bridge_ReleaseSnapshot(&snapshot);
  return 1;
}

int32_t Bridge_NextMessage(Bridge* bus, ComMessage* message, uint64_t now)
{
  (void)bus;
  (void)message;
  (void)now;
  return 0;
}

void Bridge_Work(Bridge* bus, uint64_t now)
{
  if (bus == nullptr)
    return;
  if (bus->transport != nullptr)
    wComTransport_Work(bus->transport, now);
  _Bridge_Snapshot snapshot;
  if (_Bridge_TakeSnapshot(bus, &snapshot) != 0)
  {
    VLOG_DBG(s_Tag, "Bridge_Work: Out of memory!");
    return;
  }
  for (int32_t i = 0; i < snapshot.count; i++)
  {
    BridgeInterface* interface = _Bridge_StillListed(bus, &snapshot.items[i]);
    if (interface != nullptr)
      BridgeInterface_Work(interface, now);
  }
  _Bridge_ReleaseSnapshot(&snapshot);
}

int32_t Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (bus == nullptr || message == nullptr || out == nullptr)
    return 1;
  BridgeInterface* best = nullptr;
  BridgeInterface_Route* bestRoute = nullptr;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&bus->interfaces); node != nullptr; node = node->next)
  {
    BridgeInterface* interface = (BridgeInterface*)node->value;
    BridgeInterface_Route* route = nullptr;
    if (interface->busSide || BridgeInterface_GetRoute(interface, &message->network, &message->dst, &route) != 0)
      continue;
    if (bestRoute == nullptr || route->hops < bestRoute->hops ||
        (route->hops == bestRoute->hops && route->time < bestRoute->time))
    {
      best = interface;
      bestRoute = route;
    }
  }
  if (best == nullptr)
    return 1;
  *out = best;
  return 0;
}
