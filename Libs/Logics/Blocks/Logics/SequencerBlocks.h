// The sequencer blocks of the Logics family switch the stages of a plant
// (boilers, compressors, heater banks) from one number. Sequencer (310) drives
// up to six stages, each with its own on and off threshold, minimum on and off
// times and a delay between successive switchings; BinarySequencer (306) drives
// two to four stages of binary-weighted power so that their combination follows
// a demand of 0 to 100 percent. Both work on every pass and keep no storage:
// every stage starts off after a restart.
#pragma once

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_BINARYSEQUENCER = 306,
  LOGICS_TYPE_SEQUENCER = 310,

  LOGICS_SEQUENCER_STAGES = 6,
  LOGICS_BINARYSEQUENCER_STAGES = 4,
};

struct Logics_SequencerStage
{
  double on;     // constant "Stage%i_ON"
  double off;    // constant "Stage%i_OFF"
  uint8_t mode;  // 1 on above off, 2 on below off, 0 unused (equal thresholds)
  double minEnd; // end of the stage's minimum on or off time; 0 none
};

struct Logics_Sequencer
{
  LogicBlock* block;
  uint8_t* enable;                        // "Enable"
  double* input;                          // "Input"
  uint8_t enabled;                        // "Enabled"
  uint8_t stage[LOGICS_SEQUENCER_STAGES]; // "Stage1" .. "Stage6"
  double stageCount;                      // "StageCount"
  double minOn;                           // constant "MinOn", seconds
  double minOff;                          // constant "MinOff"
  double stageDelayOn;                    // constant "StageDelayOn"
  double stageDelayOff;                   // constant "StageDelayOff"
  Logics_SequencerStage stages[LOGICS_SEQUENCER_STAGES];
  double nextOn;  // earliest time another stage may switch on
  double nextOff; // earliest time another stage may switch off
};

struct Logics_BinarySequencer
{
  LogicBlock* block;
  double* input;                                // "Input": the demand in percent
  uint8_t* disable;                             // "Disable": accepted, not used
  double* stageNumberInput;                     // "StageNumber"
  uint8_t stage[LOGICS_BINARYSEQUENCER_STAGES]; // "Stage1" .. "Stage4", weights 1, 2, 4, 8
  double effective;                             // "Effective": the power the stages give
  double remaining;                             // "Remaining"
  double stageNumber;                           // constant "StageNumber"
  uint32_t type;                                // constant "Type": 1 keeps the first stage on
};

// Installs both types in the engine's type registry; 0, or the first failing
// registration's code.
int32_t Logics_SequencerBlocks_Register(void);

int32_t Logics_Sequencer_Initialize(LogicBlock* block, void** instance);
int32_t Logics_BinarySequencer_Initialize(LogicBlock* block, void** instance);

// The stage count of a StageNumber value: truncated toward zero, saturating,
// and 0 for a value that is not a number.
int32_t Logics_BinarySequencer_StageCount(double value);
