// The blocks that shape switching in time for plant control: MultiStage (610) steps a plant through
// up to eight timed stages with a pause between them; MinOnMinOff (614) passes a Boolean but holds
// every change for a minimum on or off time, in wall-clock time kept in block storage so that a hold
// runs on across a restart; IncreaseDecrease (607) drives a three-point (open/close) actuator
// towards a target from an estimate of where it stands. All three work on every pass.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_INCREASEDECREASE = 607,
  LOGICS_TYPE_MULTISTAGE = 610,
  LOGICS_TYPE_MINONMINOFF = 614,
};

#define LOGICS_MULTISTAGE_STAGES 8

struct Logics_MultiStage
{
  LogicBlock* block;
  uint8_t* enabled;   // "Enabled"
  uint8_t* pause;     // "Pause"
  uint8_t* nextStage; // "NextStage"
  uint8_t* inhibit;   // "Inhibit"
  double* forceStage; // "ForceStage"
  double* stageTimeIn[LOGICS_MULTISTAGE_STAGES]; // "Stage1Time" ... "Stage8Time"
  uint8_t active;       // "Active"
  double currentStage;  // "CurrentStage"
  double timeToNext;    // "TimeToNext"
  uint8_t stage[LOGICS_MULTISTAGE_STAGES]; // "Stage1" ... "Stage8"
  double stageTime[LOGICS_MULTISTAGE_STAGES]; // seconds
  double delay;      // constant "Delay", seconds
  int32_t index;     // the stage index 0..7, -1 for none
  double stageEnd;   // monotonic seconds; 0 before the first stage
  double delayEnd;   // monotonic seconds; 0 while no pause between stages runs
  double remainder;  // what was left of the stage when a hold began; 0 while not held
  uint8_t nextMemory; // "NextStage" seen true, waiting for it to fall
};

struct Logics_MinOnMinOff
{
  LogicBlock* block;
  uint8_t* input;  // "Input"
  double* minOnIn;  // "MinOn"
  double* minOffIn; // "MinOff"
  uint8_t output;  // "Output", restored from storage "currentOutput"
  uint8_t blocked; // "Blocked"
  double time;     // "Time": seconds left of the hold
  double minOn;    // constant "MinOn", seconds
  double minOff;   // constant "MinOff", seconds
  double holdEnd;  // wall-clock epoch seconds, 0 = no hold; restored from storage "nextTime"
  uint8_t ran;
};

struct Logics_IncreaseDecrease
{
  LogicBlock* block;
  double* input;    // "Input"
  uint8_t* disable; // "Disable"
  double position;  // "Position": the estimate of where the actuator stands
  double startup;   // "Startup": seconds left of the closing run at start
  uint8_t increase; // "Increase"
  uint8_t decrease; // "Decrease"
  double time;      // constant "Time": seconds for a full stroke
  double max;       // constant "Max"
  double min;       // constant "Min"
  double edges;     // constant "Edges"
  double deadZone;  // constant "DeadZone"
  double startupEnd; // monotonic seconds; 0 not started, -1 done
  double lastRun;    // monotonic seconds; 0 none
  uint8_t moving;
};

int32_t Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance);
int32_t Logics_MultiStage_Initialize(LogicBlock* block, void** instance);
int32_t Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance);

// Installs the three types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_StagedBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_INCREASEDECREASE, "IncreaseDecrease", Logics_IncreaseDecrease_Initialize},
    {LOGICS_TYPE_MULTISTAGE, "MultiStage", Logics_MultiStage_Initialize},
    {LOGICS_TYPE_MINONMINOFF, "MinOnMinOff", Logics_MinOnMinOff_Initialize},
  };
  return BlockKit_Register(types);
}
