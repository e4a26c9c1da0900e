// CloudClientNetwork: one cloud network of the cloud client, a wComDevice on the bus's transport with
// the controller's id and the network's id, and the cloud sessions opened on it. The core keeps the
// global "Core" network (g_CloudNetwork); the authentication and file-transfer clients each make their
// own with CloudClient_NewNetwork.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"

#include <cstdint>

struct CloudClient;
struct CloudClientSession;
struct wComDevice;

struct CloudClientNetwork
{
  uint8_t initialized;
  CloudClient* client; // owning client
  ComValue networkID;
  wComDevice* device;  // on the transport of the bus handler's default bus
  LinkedList sessions; // of CloudClientSession, disposed with the network
  uint8_t allocated;   // set by CloudClientNetwork_InitializePtr
};

// The core's network; not on the client's list. The client disposes it with itself.
extern CloudClientNetwork* g_CloudNetwork;

/* Construction. */
// 0; -1 the device cannot be created (or no record, client or bus).
int32_t CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkID);
// 0; -1 no memory (or no place); -2 initialisation failed (the record is released).
int32_t CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// g_CloudNetwork on g_CloudClient: 0 created; 1 it exists already; -1 no client; -2 creation failed.
int32_t CloudClientNetwork_InitializeGlobal(const ComValue* networkID);
// Disposes every session and removes the device from its transport.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
void CloudClientNetwork_DisposeGlobal(void);

/* Sessions. */
// Channel and remote id may be null (NONE). 0 and *out listed on the network; -1 failure.
int32_t CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                       const ComValue* remoteID, CloudClientSession** out);
// Unlists and disposes the session and frees its record: the caller forgets its pointer.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// The first session whose function compares equal, or the first session for a null function: 0; 1 none.
int32_t CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out);
// Unlists only; the session stays the caller's.
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
// Replaces the id and sets it on the device. 0; -1 no network.
int32_t CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkID);

/* Working. */
// Each session's CloudClientSession_Work.
void CloudClientNetwork_Work(CloudClientNetwork* network);
