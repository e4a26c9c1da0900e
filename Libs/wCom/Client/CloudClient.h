// CloudClient: the controller's one connection to its maker's cloud server, plain TCP on port 8080.
// It stacks the data link, the network layer and the bus interface "Cloud" on the TCP client, so every
// device and session of the controller reaches the cloud through "MainBus", and it keeps the cloud
// networks (one wComDevice each) that the core, the authentication and the file-transfer clients open
// their sessions on. On its own default network it reports the central data: a heartbeat with the
// data's MD5 every 10 s, the data itself whenever the server asks for it.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

#include <cstdint>
#include <jansson.h>

struct TCPClient;
struct DataLink;
struct wComNetwork;
struct BridgeInterface;
struct CloudClientNetwork;
struct CloudClientSession;

constexpr uint16_t CloudClient_DefaultPort = 8080;
constexpr const char* CloudClient_InterfaceName = "Cloud";
// What the data link carries in one frame body; the network layer takes its header from this.
constexpr int32_t CloudClient_LinkMaxSize = 500;
constexpr uint64_t CloudClient_WorkIntervalMS = 100;
constexpr uint64_t CloudClient_FirstHeartbeatMS = 1000;
constexpr uint64_t CloudClient_HeartbeatMS = 10000;
constexpr uint64_t CloudClient_HeartbeatTimeoutMS = 5000;
constexpr uint64_t CloudClient_DataTimeoutMS = 10000;
// u8 1 and the 16-byte MD5.
constexpr int32_t CloudClient_HeartbeatSize = 17;

// The cloud's identities, UUID texts. The server's host and port are the caller's arguments (the core
// keeps them with its own settings); these two belong to the cloud side and change only with it.
struct CloudClient_Settings
{
  char serverID[37];         // device id of the cloud server: remote of the central session
  char defaultNetworkID[37]; // the cloud's default network, on which the central session lies
};
extern CloudClient_Settings g_CloudClient_Settings;
constexpr const char* CloudClient_DefaultServerID = "5c1a0d00-0c10-4d0e-8a5e-000000008080";
constexpr const char* CloudClient_DefaultNetworkID = "5c1a0d00-0c10-4d0e-8a5e-00000000de7a";
// Puts both back to the defaults above.
void CloudClient_Settings_Reset(void);

struct CloudClient
{
  uint8_t initialized;
  TCPClient* tcpClient;          // owned
  DataLink* dataLink;            // owned
  wComNetwork* network;          // owned; the only network layer that takes the cloud's "UTC" time
  BridgeInterface* busInterface; // "Cloud" on the bus handler's default bus
  ComValue ownID;                // the controller's device id
  LinkedList networks;           // of CloudClientNetwork; the client disposes them itself
  StateMachineTask* task;        // prio entry running CloudClient_Work
  uint64_t nextRun;              // monotonic ms
  json_t* centralData;           // owned object; the core fills it
  uint8_t centralDataMD5[16];    // all zero until the first CloudClient_CentralData_Updated
  CloudClientNetwork* defaultNetwork; // also on the list
  CloudClientSession* centralSession; // null when opening it failed
  uint64_t nextHeartbeat;        // monotonic ms; 0 before the first run
  uint8_t dataRequested;         // the server asked for the central data and "Data" is not yet handed on
  // A read found the connection closed by the server or failed: the link is dropped after its step
  // instead of waiting out its receive time-out on a socket that will never deliver again.
  uint8_t carrierLost;
  uint8_t allocated;             // set by CloudClient_InitializePtr
  uint8_t online;                // the central server answered a heartbeat on this connection
};

extern CloudClient* g_CloudClient;

/* Construction. The bus handler (BridgeHandler_Initialize) must exist first: the "Cloud" interface and
   every network's device live on its default bus. */
// 0 created; 1 the client exists already; -1 creation failed.
int32_t CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* ownID);
// 0; -1 no memory (or no place); -2 initialisation failed (the record is released).
int32_t CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* ownID, CloudClient** out);
// Builds the stack, the prio task and the default network with the central session. 0; -1 only for a
// null record. Pieces that cannot be made are left out (and logged); the client runs without them.
int32_t CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* ownID);
// A null client below means g_CloudClient.
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal(void);

/* Networks. */
// 0 and *out listed on the client; -1 no client; -2 the network cannot be created.
int32_t CloudClient_NewNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// Unlists and disposes *network and clears the pointer; nothing when it holds null.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
// 0 found (the first whose id compares equal); 1 none; -1 no client.
int32_t CloudClient_GetNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// The network id of the "Cloud" bus interface. 0; -1 no client or no interface.
int32_t CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkID);

/* Central data. */
// Dumps the central data and keeps its MD5 for the next heartbeat. 0; -1 the dump failed (or no client).
int32_t CloudClient_CentralData_Updated(CloudClient* client);

/* Working. */
// The prio task (context: the client): polls the data link on every pass (a read that finds the
// connection closed by the server or failed drops it at once, and the link connects again a second
// later), and every 100 ms steps the networks and sends the heartbeat or the requested data.
void CloudClient_Work(StateMachineTask* task, uint64_t now);
// The heartbeat's reply handler (context: the client): a Response of u8 1, any u8, u8 1 asks for the
// central data. Always 0.
int32_t VoroCentralHeartbeat_Callback(void* client, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                      uint64_t now);
