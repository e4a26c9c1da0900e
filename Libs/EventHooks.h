// Numbered events that a record (a session, a client) raises to whoever hooked in: each hook is a
// callback with a user pointer, for one event id or for all of them. Hooks are called in the order
// they were hooked, and a callback may unhook itself or any other hook of the same record while an
// event is being raised.
#pragma once

#include "Libs/LinkedList.h"

#include <cstdint>

#define EVENTHOOKS_ALL_EVENTS 0x7fffffff

struct EventHooks;
struct EventHook;

typedef int32_t (*EventHook_Callback)(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument);

struct EventHook
{
  int32_t eventId; // EVENTHOOKS_ALL_EVENTS: every event
  void* user;
  EventHook_Callback callback; // null once unhooked while an event is being raised
};

// raising and pendingRemoval let a callback unhook hooks in the middle of a walk: such hooks are
// only marked, and freed when the outermost EventHooks_NewEvent returns.
struct EventHooks
{
  LinkedList list; // of EventHook*
  void* owner;
  int32_t raising;
  uint8_t pendingRemoval;
};

int32_t EventHooks_Initialize(EventHooks* hooks, void* owner);
// The new hook, appended last; null when no memory.
EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t eventId, void* user, EventHook_Callback callback);
EventHook* EventHooks_Hook(EventHooks* hooks, void* user, EventHook_Callback callback);
// 0; the caller forgets the hook. 1 when the hook is not one of these hooks.
int32_t EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
// Calls every matching hook; the largest result, never below 0.
int32_t EventHooks_NewEvent(EventHooks* hooks, int32_t eventId, void* argument);
// Frees every hook. Not to be called from within a callback of the same hooks.
void EventHooks_Dispose(EventHooks* hooks);
