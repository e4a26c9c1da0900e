// PeripheralSync: keeps each peripheral's settings equal on the controller and the I/O board (the
// newer save time wins, one "Peripheral" offer in flight per board), moves its value between the
// board, the Peripheral record and the point that mirrors it, and lets one user at a time (a logic
// block, the hardware master) own it. The board link calls it from its prio task through
// Peripheral_HardwareOps; logic blocks and the hardware master call the value and ownership
// functions directly.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"

#include <cstdint>

constexpr uint64_t Peripheral_OfferTimeoutMS = 1000;

// Answer codes of a "Peripheral" offer.
enum
{
  PERIPHERAL_ANSWER_TAKEN = 0,
  PERIPHERAL_ANSWER_NO_CHANGE = 1,
  PERIPHERAL_ANSWER_NEWER = 2, // the answering side's record follows
  PERIPHERAL_ANSWER_NOT_STORED = -1,
};

// The real peripheral operations for the board link (the default of g_Hardware_PeripheralOps).
extern const Hardware_PeripheralOps Peripheral_HardwareOps;

/* Synchronisation. */
// One pass: 1 while an offer is in flight (just sent or waiting), 2 the type's work step failed,
// else 0. offerAllowed: 1 when no other peripheral of the board has an offer in flight.
int32_t Peripheral_Work(Peripheral* peripheral, uint64_t now, uint8_t offerAllowed);
// The board's offer, the request's cursor standing after the index: compares save times and
// answers. 0.
int32_t Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* request);
// The message callback of an offer (context: the peripheral): 1 after handling an answer, else 0.
int32_t Peripheral_Sync_Callback(void* context, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                 uint64_t now);

/* Values. */
// 1 equal to the local value (FLOAT within 0.01); else stored and sent with the next message, 0.
int32_t Peripheral_SetValue(Peripheral* peripheral, const ComValue* value);
// The board's value: stored as the remote value, and as the local one for the board's outputs to
// this side (an input on a master, an output on a slave). 0.
int32_t Peripheral_SetRemote(Peripheral* peripheral, const ComValue* value);
// -1 the remote value is not of that type; else copied out (when out is given), cleared to NONE
// when clear is 1, 0.
int32_t Peripheral_GetValue(Peripheral* peripheral, uint8_t type, ComValue* out, uint8_t clear);

/* Ownership. */
// 0 the token owns it now (the per-type object handed out); 1 it owned it already (out untouched);
// -1 another token owns it, or the token is 0 (which means "no owner").
int32_t Peripheral_TakeOwnership(Peripheral* peripheral, void** object, uintptr_t token);
// 0 released (out cleared); -1 the token is not the owner.
int32_t Peripheral_ReleaseOwnership(Peripheral* peripheral, void** object, uintptr_t token);
