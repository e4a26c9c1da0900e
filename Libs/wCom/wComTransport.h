// wComTransport: the delivery layer of a wCom stack. It owns a bounded queue of outgoing messages,
// hands them to the layer below one at a time and repeats them on schedule, matches incoming
// responses and confirmations to what it sent, and reports every outcome through the messages'
// callbacks; everything else that arrives goes to its devices and then to the layer above.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComLayer.h"

#include <cstdint>

struct wComTransport;
// Owned by the device module; the transport reaches it only through wComTransport_DeviceOps.
struct wComDevice;

constexpr int32_t wComTransport_QueueLimit = 256;
// Answers queued at once to requests that came in clear. Anyone may send those, so a crowd of
// strangers could otherwise fill the queue, and a full queue drops everything in it: past this many
// answers a clear request goes unanswered, and the rest of the queue stays for the encrypted
// sessions' answers, keep-alives and the controller's own requests.
constexpr int32_t wComTransport_PlainAnswerLimit = 64;
// Answers in clear leave after what else waits, but not behind a stream that never ends: once this
// many other messages have gone out since the last answer in clear, the oldest one waiting goes
// next. A session's opening answers are in clear, and a steady stream of point updates must not
// keep a new session from opening.
constexpr uint32_t wComTransport_ClearAnswerTurn = 4;
// What the layer below is assumed to carry when nothing is wired beneath the transport.
constexpr int32_t wComTransport_DefaultMaxSize = 500;
// Body offered to the layer above and to the devices when they are asked for a message.
constexpr int32_t wComTransport_OfferSize = 500;
constexpr uint64_t wComTransport_MinTimeout = 100;
constexpr uint64_t wComTransport_ConfirmTimeout = 1000;

// What the transport needs of the devices that live on it. The device module provides one table;
// tests wire stand-ins.
struct wComTransport_DeviceOps
{
  // Allocates and initialises a device on the transport: 0, or a negative code with *out untouched.
  int32_t (*create)(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                    wComDevice** out);
  uint8_t (*isDisposed)(const wComDevice* device);
  void (*markDisposed)(wComDevice* device);
  const ComValue* (*getDeviceID)(const wComDevice* device);
  const ComValue* (*getNetworkID)(const wComDevice* device);
  // 1 when it filled the offered message.
  int32_t (*next)(wComDevice* device, ComMessage* message, uint64_t now);
  // 1 when it took the message.
  int32_t (*received)(wComDevice* device, ComMessage* message, uint64_t now);
  void (*work)(wComDevice* device, uint64_t now);
  void (*cleanup)(wComDevice* device);
  // Frees a cleaned-up record.
  void (*release)(wComDevice* device);
};

// The table every new transport starts with; null until the device module is linked in.
extern const wComTransport_DeviceOps* g_wComTransport_DeviceOps;

struct wComTransport
{
  wCom_FuncOut m_FuncOut; // the layer above
  wCom_FuncIn m_FuncIn;   // the layer below
  LinkedList queue; // owned ComMessage records, oldest first
  int32_t queueLimit;
  int32_t plainAnswerLimit;
  uint32_t sentSinceClearAnswer; // other messages handed below since the last answer in clear
  uint16_t nextID;
  ComValue segmentID; // UI16
  LinkedList devices; // wComDevice records, owned once listed
  wComDevice* deviceCursor; // next device to ask; null = ask the layer above first
  const wComTransport_DeviceOps* deviceOps;
  uint8_t working; // set while the step walks the queue, so a callback cannot free under it
};

/* Construction. */
int32_t wComTransport_Initialize(wComTransport* transport);
// 0; -1 no memory; -2 no place.
int32_t wComTransport_InitializePtr(wComTransport** out);
// Frees every queued message without reporting, and cleans up and frees every device.
void wComTransport_Dispose(wComTransport* transport);
void wComTransport_DisposePtr(wComTransport** transport);

/* Sizes and counters. */
int32_t wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message);
// The first id is UI16 1.
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);
uint16_t wComTransport_GetNextMessageID(wComTransport* transport);

/* Messages. The queue owns what these create; the pointer stays valid until REMOVED is reported. */
// 0; -1 no memory; -2 not listed; 1 queue full (every unsegmented queued message is dropped).
int32_t wComTransport_CreateMessage(wComTransport* transport, ComMessage_Type type, int32_t bodySize,
                                    ComMessage** out);
// 0; -1 no memory; -2 the request is not a ServiceRequest, Request or SegmentRequest; -3 not listed;
// 1 queue full; 2 the request (not a segment's) came in clear and plainAnswerLimit answers to whole
// requests are queued already (the queue is left as it is).
int32_t wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, const ComMessage* request,
                                           ComMessage** out);
// 0; -1 when it cannot be created.
int32_t wComTransport_CopyMessage(wComTransport* transport, const ComMessage* source, ComMessage** out);
// Arms it at the monotonic clock's now: 0; 1 when the message is not in INIT; -1 no message.
int32_t wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int32_t tries);
// REMOVE: the next step reports REMOVED and frees it. A message the queue does not hold is left alone.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);
void wComTransport_RemoveCallbacks(wComTransport* transport, void* context);

/* The operations the layer below calls. */
// 1 when it filled the lower layer's message, else 0.
int32_t wComTransport_NextMessage(wComTransport* transport, ComMessage* message, uint64_t now);
// 1 taken; 0 an answer to nothing waiting; -3 nobody took it.
int32_t wComTransport_MessageReceived(wComTransport* transport, ComMessage* message, uint64_t now);
// The same two with an untyped context, for the layer below's record.
int32_t wComTransport_LayerNext(void* transport, ComMessage* message, uint64_t now);
int32_t wComTransport_LayerReceived(void* transport, ComMessage* message, uint64_t now);
// 0 found; 1 none.
int32_t wComTransport_GetRequestMessage(wComTransport* transport, const ComMessage* answer, ComMessage** out);

/* Step. */
void wComTransport_Work(wComTransport* transport, uint64_t now);

/* Devices. */
// 0; -1 not created; -2 not listed (cleaned up); -3 no device support wired.
int32_t wComTransport_CreateDevice(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                   wComDevice** out);
// Marks it disposed and clears the pointer; the next step unlists and frees it.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);
// 0 found; 1 none.
int32_t wComTransport_GetDevice(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                                wComDevice** out);
