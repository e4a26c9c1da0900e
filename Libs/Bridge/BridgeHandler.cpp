#include "Libs/Bridge/BridgeHandler.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

static const char s_Tag[] = "BridgeHandler";
static const char s_Name[] = "MainBus";
static const char s_TaskName[] = "BridgeHandler";

BridgeHandler* g_BusHandler = nullptr;

static void _BridgeHandler_Free(BridgeHandler* handler)
{
  LinkedList_Dispose(&handler->buses);
  WAllocator_Free(handler);
}

int32_t BridgeHandler_Initialize(void)
{
  if (g_BusHandler != nullptr)
    return 1;
  BridgeHandler* handler = (BridgeHandler*)WAllocator_Calloc(sizeof(BridgeHandler));
  if (handler == nullptr)
    return -1;
  ComValue_SetString(&handler->name, s_Name, 1);
  LinkedList_Initialize(&handler->buses);
  handler->task = StateMachineWorker_CreateTask(handler, BridgeHandler_TaskWork, s_TaskName, "");
  if (handler->task == nullptr)
  {
    VLOG_ERR(s_Tag, "StateMachineWorker_CreateTask: %i", -1);
    _BridgeHandler_Free(handler);
    return -2;
  }
  g_BusHandler = handler;
  int32_t rc = BridgeHandler_GetOrCreateBus(s_Name, &handler->defaultBus);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "BridgeHandler_GetOrCreateBus: %i", rc);
    BridgeHandler_Dispose();
    return -3;
  }
  return 0;
}

int32_t BridgeHandler_GetBus(const char* name, Bridge** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (g_BusHandler == nullptr || out == nullptr)
    return 1;
  ComValue wanted;
  ComValue_Clear(&wanted);
  ComValue_SetString(&wanted, name != nullptr ? name : s_Name, 1);
  for (LinkedListNode* node = LinkedList_GetFirstNode(&g_BusHandler->buses); node != nullptr; node = node->next)
  {
    Bridge* bus = (Bridge*)node->value;
    if (ComValue_Compare(&bus->name, &wanted) == 0)
    {
      *out = bus;
      return 0;
    }
  }
  return 1;
}

int32_t BridgeHandler_GetOrCreateBus(const char* name, Bridge** out)
{
  if (g_BusHandler == nullptr || out == nullptr)
    return -3;
  if (BridgeHandler_GetBus(name, out) == 0)
    return 1;
  Bridge* bus = nullptr;
  int32_t rc = Bridge_InitializePtr(name, &bus);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Bridge_InitializePtr: %i", rc);
    return -1;
  }
  if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0)
  {
    VLOG_ERR(s_Tag, "FAILED7!");
    Bridge_DisposePtr(&bus);
    return -2;
  }
  *out = bus;
  return 0;
}

void BridgeHandler_DestroyBus(Bridge** bus)
{
  if (bus == nullptr || *bus == nullptr)
    return;
  if (g_BusHandler != nullptr)
  {
    LinkedList_Remove(&g_BusHandler->buses, *bus);
    if (g_BusHandler->defaultBus == *bus)
      g_BusHandler->defaultBus = nullptr;
  }
  Bridge_DisposePtr(bus);
}

LinkedList* BridgeHandler_GetList(void)
{
  return g_BusHandler != nullptr ? &g_BusHandler->buses : nullptr;
}

void BridgeHandler_TaskWork(StateMachineTask* task, uint64_t now)
{
  if (task == nullptr || g_BusHandler == nullptr || task->context != g_BusHandler)
    return;
  BridgeHandler_Work(now);
}

void BridgeHandler_Work(uint64_t now)
{
  BridgeHandler* handler = g_BusHandler;
  if (handler == nullptr)
    return;
  int32_t count = handler->buses.count;
  if (count == 0)
    return;
  // A step runs session handlers that may destroy buses, or the whole registry: walk a copy and
  // check before every bus that both are still there.
  Bridge** buses = (Bridge**)WAllocator_Alloc(sizeof(Bridge*) * (size_t)count);
  if (buses == nullptr)
  {
    VLOG_DBG(s_Tag, "BridgeHandler_Work: Out of memory!");
    return;
  }
  int32_t n = 0;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&handler->buses); node != nullptr && n < count;
       node = node->next)
    buses[n++] = (Bridge*)node->value;
  for (int32_t i = 0; i < n; i++)
  {
    if (g_BusHandler != handler)
      break;
    if (LinkedList_IndexOf(&handler->buses, buses[i]) >= 0)
      Bridge_Work(buses[i], now);
  }
  WAllocator_Free(buses);
}

int32_t BridgeHandler_Dispose(void)
{
  BridgeHandler* handler = g_BusHandler;
  if (handler == nullptr)
    return 0;
  Bridge* bus;
  while ((bus = (Bridge*)LinkedList_RemoveFirst(&handler->buses)) != nullptr)
    Bridge_DisposePtr(&bus);
  handler->defaultBus = nullptr;
  int32_t result = handler->buses.count > 0 ? 1 : 0;
  if (handler->task != nullptr)
    StateMachineWorker_DeleteTask(handler->task);
  handler->task = nullptr;
  g_BusHandler = nullptr;
  _BridgeHandler_Free(handler);
  return result;
}
