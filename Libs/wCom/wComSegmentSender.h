// wComSegmentSender: carries one message whose body does not fit into a frame to its destination
// device as a segmented transfer: it asks for permission, sends the body in chunks and confirms the
// end, each step a SegmentRequest matched by the transport. The sending device creates and steps it;
// the message stays in the transport queue (state SEGMENTED) until the sender hands it back.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"

#include <cstdint>

struct wComDevice;

constexpr uint64_t wComSegment_ExtraTimeout = 2000;
constexpr uint32_t wComSegment_RequestBodySize = 128;
constexpr uint64_t wComSegment_RetryShort = 100;
constexpr uint64_t wComSegment_RetryLong = 1000;

enum wComSegmentSender_State : int32_t
{
  wComSegmentSender_State_Initiated = 0,
  wComSegmentSender_State_Request = 1,
  wComSegmentSender_State_Requesting = 2,
  wComSegmentSender_State_Transfer = 3,
  wComSegmentSender_State_Transfering = 4,
  wComSegmentSender_State_Confirm = 5,
  wComSegmentSender_State_Confirming = 6,
  wComSegmentSender_State_Done = 7,
  wComSegmentSender_State_Timeout = 8,
  wComSegmentSender_State_Error = 9,
  wComSegmentSender_State_Remove = 10,
  wComSegmentSender_State_Dispose = 11,
};
constexpr uint32_t wComSegmentSender_State_Count = 12;
extern const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_Count];

enum wComSegmentSender_DeniedReason : int32_t
{
  wComSegmentSender_DeniedReason_NoReason = 0,
  wComSegmentSender_DeniedReason_OutOfMemory = 1,
  wComSegmentSender_DeniedReason_TooLarge = 2,
  wComSegmentSender_DeniedReason_UnSupported = 3,
};
constexpr uint32_t wComSegmentSender_DeniedReason_Count = 4;
extern const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count];

struct wComSegmentSender
{
  uint8_t waiting; // a segment message is in the transport and not yet reported REMOVED
  wComDevice* device;
  ComValue segmentID;
  ComMessage* message; // borrowed from the transport queue
  wComSegmentSender_State state;
  uint64_t waitUntil;
  uint64_t deadline; // 0: not yet set
  uint8_t allow;
  uint8_t allocated;
};

// 0; -1 no segment id (or no message).
int32_t wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentID,
                                     ComMessage* message);
// 0; -1 no memory; -2 initialising failed.
int32_t wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                        wComSegmentSender** out);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);
int32_t wComSegmentSender_RequestCallback(void* context, ComMessage_Event event, ComMessage* segment,
                                          ComMessage* answer, uint64_t now);
int32_t wComSegmentSender_TransferCallback(void* context, ComMessage_Event event, ComMessage* segment,
                                           ComMessage* answer, uint64_t now);
int32_t wComSegmentSender_ConfirmCallback(void* context, ComMessage_Event event, ComMessage* segment,
                                          ComMessage* answer, uint64_t now);
void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* context);
void wComSegmentSender_Dispose(wComSegmentSender* sender);
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);
