// The pre-heat planner block of the Scheduling family: the interface of a planner that is to switch
// heating on ahead of a set time so a room reaches its set point when needed. It has its inputs,
// outputs and constants and holds its data file "PH/<block uuid>.ph" open for its life, but its work
// step does nothing yet: "Active" stays false and "TimeToOn" 0, so applications can wire it freely.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_PREHEATPLANNER = 615,
};

extern const char g_Logics_PreheatPlanner_Folder[]; // "PH"

struct Logics_PreheatPlanner
{
  LogicBlock* block;
  double* indoorTemp;  // "IndoorTemp"
  double* setpoint;    // "Setpoint"
  double* outdoorTemp; // "OutdoorTemp"
  double* leadTimeIn;  // "LeadTime"
  uint8_t active;      // "Active"
  double timeToOn;     // "TimeToOn"
  double leadTime;          // constant "LeadTime", 3600.0 s
  uint8_t useWeatherForecast; // constant "UseWeatherForecast", false
  wString path;     // "PH/<uuid>.ph"
  FileEEPROM file;  // open from creation to disposal
};

// Installs the type in the engine's type registry; 0, or the registration's failure code.
int32_t Logics_PreheatPlanner_Register(void);
// 0; -1 no memory; -2 the data file cannot be opened or created; -3 an unexpected open result.
int32_t Logics_PreheatPlanner_Initialize(LogicBlock* block, void** instance);
