// wComLayer: the two records through which stacked wCom layers (links, network layer, bus
// interfaces, transport, devices) reach each other. Each layer keeps one record pointing up and one
// pointing down, so any layer can sit on any other without knowing its type.
#pragma once

#include "Libs/Communication/ComMessage.h"

#include <cstdint>

// 1 when a message was written into the offered one; anything else when there is none.
typedef int32_t (*wCom_NextFn)(void* context, ComMessage* message, uint64_t now);
// A message that came up; valid only during the call.
typedef int32_t (*wCom_ReceivedFn)(void* context, ComMessage* message, uint64_t now);
// The largest body the layer below can carry for the message.
typedef int32_t (*wCom_GetMaxSizeFn)(void* context, ComMessage* message);

// Filled by the layer above. Times are monotonic ms.
struct wCom_FuncOut
{
  void* context;
  wCom_NextFn next;
  wCom_ReceivedFn received;
};

// Points at the layer below.
struct wCom_FuncIn
{
  void* context;
  wCom_GetMaxSizeFn getMaxSize;
};
