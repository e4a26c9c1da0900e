// BridgeInterface: one named port of a message bus. A message that arrives on it from the network
// layer below is flooded to the bus's other ports; a message flooded to it waits in its queue until
// the layer below pulls it, or, when a layer above is wired (the bus's own "BUS" port to the
// transport), goes straight up. It also keeps the route records that best-route selection reads.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComLayer.h"
#include "Libs/wQueue.h"

#include <cstdint>

struct Bridge;

constexpr int32_t BridgeInterface_QueueLimit = 512;
// What an interface with nothing wired below can carry.
constexpr int32_t BridgeInterface_DefaultMaxSize = 500;
// A message that has crossed this many links is not passed on again.
constexpr uint8_t BridgeInterface_MaxHops = 4;

struct BridgeInterface_Route
{
  ComValue network;
  ComValue source;
  uint8_t hops;
  uint64_t sequence;
  uint64_t time; // monotonic ms of the message that set it
};

struct BridgeInterface
{
  Bridge* bus;
  uint8_t busSide; // set for "BUS": never a route
  ComValue networkID;
  char* name; // owned
  int32_t queueLimit;
  uint8_t enabled;
  int32_t debug; // 1: a line per received, queued, dequeued message; 3: also per pull from below
  wCom_FuncOut m_FuncOut;
  wCom_FuncIn m_FuncDown;
  Queue queue; // owned ComMessage copies, oldest first
  ComMessage workMessage; // what the interface pulls from the layer above into
  LinkedList routes; // of BridgeInterface_Route, owned
  ComValue sequence; // UI64 stamp of the next pulled message
  // Unique per process: a pass over the bus tells a new interface that took the memory of one
  // destroyed during the pass from the one it had listed.
  uint32_t serial;
};

/* Construction. */
// Name null or empty: "interface". 0; -1 no memory for the name; -2 no memory for the work message.
int32_t BridgeInterface_Initialize(BridgeInterface* interface, Bridge* bus, const char* name, uint8_t busSide);
// 0; -1 no memory; -2 initialising failed (nothing left allocated); -3 no place.
int32_t BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t busSide, BridgeInterface** out);
// Frees the queued copies, the work message, the routes and the name; clears both layer records.
void BridgeInterface_Dispose(BridgeInterface* interface);
void BridgeInterface_DisposePtr(BridgeInterface** interface);

/* Settings. */
// Null clears it to NONE.
void BridgeInterface_SetNetworkID(BridgeInterface* interface, const ComValue* networkID);
void BridgeInterface_SetEnabled(BridgeInterface* interface, uint8_t enabled);
int32_t BridgeInterface_GetMaxSize(BridgeInterface* interface, ComMessage* message);

/* Message flow. */
// The received operation for the network layer below: 1 when flooded, else 0.
int32_t BridgeInterface_MessageReceived(BridgeInterface* interface, ComMessage* message, uint64_t now);
// The next operation for the network layer below: 1 when the oldest queued copy was written into the
// message, else 0. A copy the message cannot hold is dropped (logged), so it never blocks the queue.
int32_t BridgeInterface_NextMessage(BridgeInterface* interface, ComMessage* message, uint64_t now);
// A flooded message: straight to the layer above when one is wired (its result), else queued (1; 0
// when disabled or it could not be queued). A full queue is emptied first.
int32_t BridgeInterface_QueueMessage(BridgeInterface* interface, ComMessage* message, uint64_t now);
// Pulls at most one message from the layer above, stamps it with the next sequence and floods it.
void BridgeInterface_Work(BridgeInterface* interface, uint64_t now);
void BridgeInterface_ClearQueue(BridgeInterface* interface);

/* Routes. */
// 0 found; 1 none.
int32_t BridgeInterface_GetRoute(BridgeInterface* interface, const ComValue* network, const ComValue* source,
                                 BridgeInterface_Route** out);
// 0 added; 1 known (hops, time and sequence updated when it came over fewer hops); 2 older than the
// route's sequence; -1 no network or no source; -2 no memory.
int32_t BridgeInterface_SetRoute(BridgeInterface* interface, ComMessage* message, BridgeInterface_Route** out);
void BridgeInterface_RemoveRoute(BridgeInterface* interface, BridgeInterface_Route* route);
