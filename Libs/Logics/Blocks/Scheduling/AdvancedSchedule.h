// The AdvancedSchedule block (801): one calendar schedule in a logic application. It opens the
// schedule by uuid through the schedule manager (making the manager on first use) and on every
// application tick shows its results: whether the current item runs, the seconds to its start and
// end, its start, end and title, and the eight output states. A connected "Disabled" input switches
// the schedule off. The block holds the schedule while it lives and finds it again by uuid on every
// tick, so a schedule closed behind its back is never read; the block then stays idle.
#pragma once

#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_ADVANCEDSCHEDULE = 801,
};

struct Logics_AdvancedSchedule
{
  LogicBlock* block;
  uint8_t* disabled;  // "Disabled"
  uint8_t active;     // "Active"
  double value;       // "Value", always 0
  double timeToNext;  // "TimeToNext"
  double timeToEnd;   // "TimeToEnd"
  double nextStart;   // "NextStart", epoch seconds
  double nextEnd;     // "NextEnd", epoch seconds
  wString nextTitle;  // "NextTitle"
  double nextOutput;  // "NextOutput", always 0
  uint8_t outputs[wScheduleV2_OutputCount]; // "Output1" .. "Output8"
  const char* uuidText; // constant "UUID" (the document's), empty by default
  const char* name;     // constant "Name", "NoName" by default
  char outputNames[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1];
  wScheduleV2* schedule; // held while open; null before opening and after it vanished
  char scheduleId[40];   // the open schedule's uuid text, by which every tick finds it
  uint8_t failed;        // opening failed or the schedule vanished: the block does nothing more
};

int32_t Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** instance);
uint8_t Logics_AdvancedSchedule_GetOutputPtr(void* instance, const char* type, const char* name, void** out);
uint8_t Logics_AdvancedSchedule_GetInputPtr(void* instance, const char* type, const char* name, void*** out);
void Logics_AdvancedSchedule_Work(void* instance, double now, int32_t tick);
void Logics_AdvancedSchedule_Dispose(void* instance);

// Registers the block with the engine: 0.
int32_t Logics_AdvancedSchedule_Register(void);
