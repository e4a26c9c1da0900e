// wComDevice: an addressable endpoint on a transport, with a device id and a network id. It stamps
// outgoing messages with its identity, sends a body too large for one frame through a segment sender,
// rebuilds segmented transfers addressed to it, answers "Discover" and "Sign" itself and hands every
// other incoming message to the session it is addressed to. The cloud client and the I/O board link
// each create their devices through wComTransport_CreateDevice.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdint>

struct ComKey;
struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;

constexpr uint64_t wComDevice_SessionInterval = 100;
// Bytes the layer below adds to a body beyond what its getMaxSize already accounts for.
constexpr int32_t wComDevice_HeaderReserve = 12;
constexpr uint64_t wComDevice_AnswerTimeout = 1000;
constexpr uint32_t wComDevice_SignatureRoom = 1024;
// Transfers rebuilt at once per device; a peer that opens more is refused until one ends.
constexpr int32_t wComDevice_ReceiverLimit = 8;

// What the device needs of its sessions. The session module provides one table; tests wire stand-ins.
struct wComDevice_SessionOps
{
  // Allocates and initialises a session on the device: 0, or a negative code.
  int32_t (*create)(wComDevice* device, const char* typeUUID, const ComValue* function, const ComValue* channel,
                    const ComValue* remoteID, wComSession** out);
  void (*dispose)(wComSession* session);
  // The session's type as a UUID value (NONE when it has none), function, channel and remote id.
  const ComValue* (*getType)(const wComSession* session);
  const ComValue* (*getFunction)(const wComSession* session);
  const ComValue* (*getChannel)(const wComSession* session);
  const ComValue* (*getRemoteID)(const wComSession* session);
  // 1 when it filled the offered message.
  int32_t (*next)(wComSession* session, ComMessage* message, uint64_t now);
  int32_t (*received)(wComSession* session, ComMessage* message, uint64_t now);
  void (*work)(wComSession* session, uint64_t now);
  // Forgets the device (it is going away); the session itself lives on.
  void (*detach)(wComSession* session);
  // Sends its keep-alive at its next step.
  void (*announce)(wComSession* session);
};

// The table every new device starts with; null until the session module is linked in.
extern const wComDevice_SessionOps* g_wComDevice_SessionOps;

// Fills the controller's name and area for the "Discover" answer (empty texts when unknown). The
// core sets it; unset, both are empty.
typedef void (*wComDevice_IdentityFn)(char* name, uint32_t nameSize, char* area, uint32_t areaSize);
extern wComDevice_IdentityFn g_wComDevice_Identity;

// Signs with the private key of the identity (a UUID text): 0 and *outLength the signature length,
// or a negative code (no key, cannot unlock, signing failed: -3 or below for a failed signature,
// -1/-2 for no key). The default loads "certs/<id>.private" and soft-unlocks it.
typedef int32_t (*wComDevice_SignFn)(const char* idText, const uint8_t* data, uint32_t length, uint8_t* output,
                                     uint32_t* outLength);
extern wComDevice_SignFn g_wComDevice_Sign;
int32_t wComDevice_SignWithStoredKey(const char* idText, const uint8_t* data, uint32_t length, uint8_t* output,
                                     uint32_t* outLength);

struct wComDevice
{
  uint8_t disposed;
  wComTransport* transport;
  ComValue networkID;
  ComValue deviceID;
  wCom_FuncOut m_FuncOut;
  LinkedList sessions; // not owned
  wComSession* sessionCursor; // next session to ask; null = ask the layer above first
  uint64_t sessionDue;
  LinkedList receivers; // owned wComSegmentReceiver
  LinkedList senders;   // owned wComSegmentSender
  const wComDevice_SessionOps* sessionOps;
  uint8_t allocated;
};

// The table the transport reaches its devices through.
extern const wComTransport_DeviceOps g_wComDevice_TransportOps;

/* Construction. */
// Device id null or NONE: a new random UUID. Network id null: NONE. 0; -1 no device.
int32_t wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceID,
                              const ComValue* networkID);
// 0; -1 no memory; -2 no place.
int32_t wComDevice_InitializePtr(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                 wComDevice** out);
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* networkID);
// Sets the disposed flag: the transport cleans the device up at its next step.
void wComDevice_Dispose(wComDevice* device);
// Detaches every session and disposes every segment transfer.
void wComDevice_Cleanup(wComDevice* device);
void wComDevice_DisposePtr(wComDevice** device);

/* Messages. */
// 0; -1 the transport refused (also a full queue); -2 no transport.
int32_t wComDevice_CreateMessage(wComDevice* device, ComMessage_Type type, int32_t bodySize, ComMessage** out);
// The transport's result; -2 no transport.
int32_t wComDevice_CreateResponseMessage(wComDevice* device, int32_t bodySize, const ComMessage* request,
                                         ComMessage** out);
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// 0; 1 not in INIT; 2 too large and no device id; 3 too large and no dst; -1 no segment sender;
// -2 no transport; -3 arming failed.
int32_t wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int32_t tries);
int32_t wComDevice_NextMessage(wComDevice* device, ComMessage* message, uint64_t now);
// 1 taken; else 0 or the result of the layer reached.
int32_t wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
void wComDevice_Work(wComDevice* device, uint64_t now);
void wComDevice_RemoveCallbacks(wComDevice* device, void* context);

/* Sessions. */
// 0; -1 not created (or no session support wired); -2 not listed (the session is disposed).
int32_t wComDevice_CreateSession(wComDevice* device, const char* typeUUID, const ComValue* function,
                                 const ComValue* channel, const ComValue* remoteID, wComSession** out);
// Lists a session made elsewhere: 0; -1 no memory.
int32_t wComDevice_AddSession(wComDevice* device, wComSession* session);
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);
void wComDevice_DestroySession(wComDevice* device, wComSession* session);
// 0 found; 1 none. A null type text matches any type.
int32_t wComDevice_GetSession(wComDevice* device, const char* typeUUID, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteID, wComSession** out);

/* Segmented transfers. */
// 0; -1 not created (or the device already rebuilds its limit of transfers); -2 not listed.
int32_t wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* first, wComSegmentReceiver** out);
// 0 found; 1 none.
int32_t wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out);
// Segment id null: the transport's next one. 0; -1 not created; -2 not listed.
int32_t wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                       wComSegmentSender** out);
int32_t wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentID, wComSegmentSender** out);
