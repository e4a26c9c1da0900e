// wComSegmentReceiver: rebuilds one segmented transfer addressed to a device from its request, its
// chunks and its confirmation, answers each of them, and feeds the whole message into the device's
// transport once confirmed. Everything it reads comes from a peer, so the size it reserves, where a
// chunk may land and how long it waits are all bounded.
#pragma once

#include "Libs/Communication/ComMessage.h"

#include <cstdint>

struct wComDevice;

constexpr uint64_t wComSegmentReceiver_DefaultTimeout = 2000;
// A peer's announced wait is held to this, so a transfer that never completes is freed in time.
constexpr uint64_t wComSegmentReceiver_MaxTimeout = 10u * 60 * 1000;
// The largest body rebuilt; a larger announced one is denied as TooLarge.
constexpr uint32_t wComSegmentReceiver_MaxSize = 1024u * 1024;
// A JSON text may inflate to what a transfer carries plain, and no further.
static_assert(ComMessage_JSONMaxLength == wComSegmentReceiver_MaxSize);
// Storage reserved up front; the body grows with the chunks that actually arrive.
constexpr uint32_t wComSegmentReceiver_InitialRoom = 4096;

enum wComSegmentReceiver_State : int32_t
{
  wComSegmentReceiver_State_Initiated = 0,
  wComSegmentReceiver_State_Requested = 1,
  wComSegmentReceiver_State_Receiving = 2,
  wComSegmentReceiver_State_Done = 3,
  wComSegmentReceiver_State_Timeout = 4,
  wComSegmentReceiver_State_Error = 5,
  wComSegmentReceiver_State_Remove = 6,
  wComSegmentReceiver_State_Dispose = 7,
};
constexpr uint32_t wComSegmentReceiver_State_Count = 8;
extern const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count];

struct wComSegmentReceiver
{
  wComDevice* device;
  ComMessage* message; // owned; null until the request arrives
  wComSegmentReceiver_State state;
  wComSegmentReceiver_State previousState;
  uint64_t deadline; // 0: not yet set
  uint64_t waitUntil;
  uint64_t timeout;
  ComMessage* request; // borrowed: the waiting request a transferred Response answers
  // What identifies the transfer: its segment id and its sender.
  ComValue segmentID;
  ComValue src;
  uint32_t size;      // announced body length
  uint32_t received;  // bytes rebuilt without a gap from the start
  uint8_t allocated;
};

// 0; -1 the message is not a transfer request (address 0, size not 0).
int32_t wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, const ComMessage* first);
// 0; -1 no memory; -2 initialising failed.
int32_t wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first, wComSegmentReceiver** out);
// 1; -2 no answer created; -3 the answer not armed.
int32_t wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t now);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* context);
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);
