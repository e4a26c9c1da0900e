// The Timer block of the Timing family (601): one block that acts as one of seven classic timers,
// chosen once by its "Type" constant: a retriggerable pulse (1), two on-delays (2 resets when the
// input falls, 3 latches until "Reset"), an off-delay (4), a minimum on time (5), a minimum off time
// (6) and a maximum on time (7). It runs on every pass of its application and times on the pass's
// monotonic seconds; nothing is persisted, so a restart starts every timer idle.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_TIMER = 601,
};

enum
{
  LOGICS_TIMER_PULSE = 1,
  LOGICS_TIMER_ONDELAY = 2,
  LOGICS_TIMER_ONDELAY_LATCHED = 3,
  LOGICS_TIMER_OFFDELAY = 4,
  LOGICS_TIMER_MINIMUM_ON = 5,
  LOGICS_TIMER_MINIMUM_OFF = 6,
  LOGICS_TIMER_MAXIMUM_ON = 7,
};

struct Logics_Timer
{
  LogicBlock* block;
  uint8_t* enabled; // "Enabled"; absent counts as true
  uint8_t* reset;   // "Reset"; types 1 to 4 only
  uint8_t* toggle;  // "Toggle"
  double* timeIn;   // "Time"; replaces the period on every run
  uint8_t active;   // "Active"
  double time;      // "Time": seconds left of the running period
  uint32_t type;    // constant "Type"; other numbers leave the outputs alone
  double period;    // seconds
  double start;     // monotonic seconds of the running period; 0 means none
  uint8_t running;
  uint8_t resetLatch;    // type 1: a reset during a pulse holds until "Reset" and the input are false
  uint8_t retrigger;     // type 1: the input has been seen true during the pulse
  uint8_t toggleMemory;  // "Toggle" was true on the last run
};

int32_t Logics_Timer_Initialize(LogicBlock* block, void** instance);

// A double as an unsigned 32-bit number, truncated toward zero: NaN and negatives give 0, values
// past the range give UINT32_MAX (a plain cast of those is undefined).
uint32_t Logics_Timer_SaturateToUInt32(double value);

// Installs the type in the engine's type registry; 0, or the registration's code.
inline int32_t Logics_TimerBlock_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_TIMER, "Timer", Logics_Timer_Initialize},
  };
  return BlockKit_Register(types);
}
