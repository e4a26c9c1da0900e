// Bridge: a message bus that joins the controller's own transport to the networks it reaches. Every
// message that comes in on one of its interfaces is copied to all the others; its own "BUS" interface
// leads to the transport it owns. Other interfaces (the cloud's) are created and destroyed by the
// modules that stack them on their network layer.
#pragma once

#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"

#include <cstdint>

struct wComTransport;

struct Bridge
{
  ComValue name;
  LinkedList interfaces; // of BridgeInterface, not owned by the list
  wCom_FuncOut m_FuncOut; // nothing fills it
  BridgeInterface* busInterface; // "BUS", owned
  wComTransport* transport; // owned
};

/* Construction. */
// Name null: "MainBus". 0; -1 no "BUS" interface; -2 no transport ("BUS" destroyed again).
int32_t Bridge_Initialize(Bridge* bus, const char* name);
// 0; -1 no memory; -2 initialising failed; -3 no place.
int32_t Bridge_InitializePtr(const char* name, Bridge** out);
// Destroys "BUS" and the transport; the other interfaces belong to their creators.
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);

/* Interfaces. */
// 0; -1 not made; -2 not listed (disposed again); -3 no place.
int32_t Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t busSide, BridgeInterface** out);
// Unlists, disposes and frees the interface and clears the pointer. Safe inside a pass of the bus.
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** interface);
// 0 found; 1 no interface holds a route for the message's network and dst.
int32_t Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out);

/* Message flow. */
// The smallest of the interfaces' answers, at most 500.
int32_t Bridge_GetMaxSize(Bridge* bus, ComMessage* message);
// Floods the message to every interface but the one it came from: 1; 0 when it has neither a
// network nor a dst. Every interface sees the same unread payload.
int32_t Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, uint64_t now);
int32_t Bridge_NextMessage(Bridge* bus, ComMessage* message, uint64_t now);
// The transport's step, then every interface's step in list order.
void Bridge_Work(Bridge* bus, uint64_t now);
