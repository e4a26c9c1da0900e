// The clock blocks of the Timing family: SystemTime publishes the wall clock, SystemMonotonic and
// TimeSinceBoot the monotonic clock, TimeSinceStart the seconds since the block was created, and
// TimeCounter an operating-hours counter that accumulates while "Active" is true and survives
// restarts through its block storage. All work on every pass; wall time is epoch-based, so no
// time-zone or daylight-saving change moves any of them.
#pragma once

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

// Installs the five types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_ClockBlocks_Register(void);

int32_t Logics_SystemTime_Initialize(LogicBlock* block, void** instance);
int32_t Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeCounter_Initialize(LogicBlock* block, void** instance);
