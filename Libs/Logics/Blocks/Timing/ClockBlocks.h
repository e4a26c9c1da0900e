// The clock blocks of the Timing family: SystemTime publishes the wall clock, SystemMonotonic and
// TimeSinceBoot the monotonic clock, TimeSinceStart the seconds since the block was created, and
// TimeCounter an operating-hours counter that accumulates while "Active" is true and survives
// restarts through its block storage. All work on every pass; wall time is epoch-based, so no
// time-zone or daylight-saving change moves any of them.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_SYSTEMTIME = 603,
  LOGICS_TYPE_SYSTEMMONOTONIC = 604,
  LOGICS_TYPE_TIMECOUNTER = 611,
  LOGICS_TYPE_TIMESINCEBOOT = 612,
  LOGICS_TYPE_TIMESINCESTART = 613,
};

// SystemTime, SystemMonotonic, TimeSinceBoot and TimeSinceStart share it; none has inputs.
struct Logics_Clock
{
  LogicBlock* block;
  double output; // "Time" ("Monotonic" for SystemMonotonic)
  double start;  // TimeSinceStart: monotonic seconds at creation
};

struct Logics_TimeCounter
{
  LogicBlock* block;
  uint8_t* active; // "Active"
  uint8_t* reset;  // "Reset"
  double time;     // "Time": accumulated seconds, kept in storage under "time"
  double lastActive; // monotonic seconds of the last active run; 0 none
};

int32_t Logics_SystemTime_Initialize(LogicBlock* block, void** instance);
int32_t Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeCounter_Initialize(LogicBlock* block, void** instance);

// Installs the five types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_ClockBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_SYSTEMTIME, "SystemTime", Logics_SystemTime_Initialize},
    {LOGICS_TYPE_SYSTEMMONOTONIC, "SystemMonotonic", Logics_SystemMonotonic_Initialize},
    {LOGICS_TYPE_TIMECOUNTER, "TimeCounter", Logics_TimeCounter_Initialize},
    {LOGICS_TYPE_TIMESINCEBOOT, "TimeSinceBoot", Logics_TimeSinceBoot_Initialize},
    {LOGICS_TYPE_TIMESINCESTART, "TimeSinceStart", Logics_TimeSinceStart_Initialize},
  };
  return BlockKit_Register(types);
}
