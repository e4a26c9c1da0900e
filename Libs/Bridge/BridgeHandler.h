// BridgeHandler: the process-wide registry of message buses. The core creates it at start-up, which
// also creates the default bus "MainBus"; its normal task "BridgeHandler" steps every bus (transport
// time-outs and retries, devices, sessions, interfaces). The cloud client disposes it when it stops.
#pragma once

#include "Libs/Bridge/Bridge.h"
#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

#include <cstdint>

struct BridgeHandler
{
  ComValue name;
  Bridge* defaultBus;
  StateMachineTask* task;
  LinkedList buses; // of Bridge, owned
};

extern BridgeHandler* g_BusHandler;

// 0; 1 exists already (nothing created); -1 no memory; -2 no task; -3 no default bus.
int32_t BridgeHandler_Initialize(void);
// 0 found; 1 none (or no registry).
int32_t BridgeHandler_GetBus(const char* name, Bridge** out);
// 0 created; 1 found; -1 the bus is not made; -2 not listed ("FAILED7!", the bus is disposed);
// -3 no registry or no place.
int32_t BridgeHandler_GetOrCreateBus(const char* name, Bridge** out);
// Unlists, disposes and frees the bus and clears the pointer.
void BridgeHandler_DestroyBus(Bridge** bus);
LinkedList* BridgeHandler_GetList(void);
void BridgeHandler_TaskWork(StateMachineTask* task, uint64_t now);
// One step of every bus in list order.
void BridgeHandler_Work(uint64_t now);
// 0, also without a registry; 1 when buses remain listed.
int32_t BridgeHandler_Dispose(void);
