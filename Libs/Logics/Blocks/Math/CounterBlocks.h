// The counter blocks: they accumulate a quantity and keep it across restarts in block storage.
// PulseCounter (706) counts rising edges of a meter's pulse output, each worth a factor (litres,
// kilowatt-hours), and may wrap to 0 at a limit; InstantaneousCounter (712) integrates a rate over
// time (a power into an energy). Both work on every pass; the storage writes are deferred.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_PULSECOUNTER = 706,
  LOGICS_TYPE_INSTANTANEOUSCOUNTER = 712,
};

struct Logics_PulseCounter
{
  LogicBlock* block;
  uint8_t* input; // "Input"
  uint8_t* reset; // "Reset"
  double output;  // "Output", restored from storage "output"
  double factor;  // constant "Factor"
  double autoResetAt; // constant "AutoResetAt"; 0 or less: never
  uint8_t lastLevel;
};

struct Logics_InstantaneousCounter
{
  LogicBlock* block;
  uint8_t* enable;  // "Enable"
  uint8_t* reset;   // "Reset"
  double* value;    // "Value": the rate
  double* factorIn; // "Factor"
  double output;    // "Output", restored from storage "output"
  double timeframe; // constant "Timeframe", seconds per unit of the rate's time
  double factor;    // constant "Factor", replaced by a connected input
  double lastRun;   // monotonic seconds; 0 none
};

int32_t Logics_PulseCounter_Initialize(LogicBlock* block, void** instance);
int32_t Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance);

// Installs the two types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_CounterBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_PULSECOUNTER, "PulseCounter", Logics_PulseCounter_Initialize},
    {LOGICS_TYPE_INSTANTANEOUSCOUNTER, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize},
  };
  return BlockKit_Register(types);
}
