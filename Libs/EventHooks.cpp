#include "Libs/EventHooks.h"

#include "Libs/WAllocator.h"

int32_t EventHooks_Initialize(EventHooks* hooks, void* owner)
{
  LinkedList_Initialize(&hooks->list);
  hooks->owner = owner;
  hooks->raising = 0;
  hooks->pendingRemoval = 0;
  return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t eventId, void* user, EventHook_Callback callback)
{
  EventHook* hook = (EventHook*)WAllocator_Alloc(sizeof(EventHook));
  if (hook == nullptr)
    return nullptr;
  hook->eventId = eventId;
  hook->user = user;
  hook->callback = callback;
  if (LinkedList_AddLast(&hooks->list, hook) != 0)
  {
    WAllocator_Free(hook);
    return nullptr;
  }
  return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* user, EventHook_Callback callback)
{
  return EventHooks_HookEvent(hooks, EVENTHOOKS_ALL_EVENTS, user, callback);
}

int32_t EventHooks_Unhook(EventHooks* hooks, EventHook* hook)
{
  if (hook == nullptr || LinkedList_IndexOf(&hooks->list, hook) < 0)
    return 1;
  // A walk is under way: its nodes must stay where they are until it ends.
  if (hooks->raising > 0)
  {
    hook->callback = nullptr;
    hooks->pendingRemoval = 1;
    return 0;
  }
  LinkedList_Remove(&hooks->list, hook);
  WAllocator_Free(hook);
  return 0;
}

static void _EventHooks_RemoveUnhooked(EventHooks* hooks)
{
  LinkedListNode* node = hooks->list.first;
  while (node != nullptr)
  {
    LinkedListNode* next = node->next;
    EventHook* hook = (EventHook*)node->value;
    if (hook->callback == nullptr)
    {
      LinkedList_Remove(&hooks->list, hook);
      WAllocator_Free(hook);
    }
    node = next;
  }
  hooks->pendingRemoval = 0;
}

int32_t EventHooks_NewEvent(EventHooks* hooks, int32_t eventId, void* argument)
{
  int32_t result = 0;
  hooks->raising++;
  for (LinkedListNode* node = hooks->list.first; node != nullptr; node = node->next)
  {
    EventHook* hook = (EventHook*)node->value;
    if (hook->callback == nullptr || (hook->eventId != EVENTHOOKS_ALL_EVENTS && hook->eventId != eventId))
      continue;
    int32_t rc = hook->callback(hooks, eventId, hook, argument);
    if (rc > result)
      result = rc;
  }
  hooks->raising--;
  if (hooks->raising == 0 && hooks->pendingRemoval)
    _EventHooks_RemoveUnhooked(hooks);
  return result;
}

void EventHooks_Dispose(EventHooks* hooks)
{
  LinkedListNode* node = hooks->list.first;
  while (node != nullptr)
  {
    LinkedListNode* next = node->next;
    EventHook* hook = (EventHook*)node->value;
    LinkedList_Remove(&hooks->list, hook);
    WAllocator_Free(hook);
    node = next;
  }
  LinkedList_Dispose(&hooks->list);
  hooks->raising = 0;
  hooks->pendingRemoval = 0;
}
