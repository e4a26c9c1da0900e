// The signal generators: Pulser (602) gives an on/off train with separate on and off periods that
// keeps its phase across slow passes, PWM (606) turns a duty percentage into an on/off cycle of a
// fixed interval with a minimum pulse width (relays and valves must not chatter), and SineWave
// (713, of the Math family) gives a sine over the pass's monotonic seconds, mostly for test rigs
// and demonstrations. All three work on every pass of their application and keep no storage.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_PULSER = 602,
  LOGICS_TYPE_PWM = 606,
  LOGICS_TYPE_SINEWAVE = 713,
};

// The shortest on or off period: a shorter one would switch on every pass.
#define LOGICS_PULSER_MINIMUM_PERIOD 0.001

struct Logics_Pulser
{
  LogicBlock* block;
  uint8_t* enabled;  // "Enabled"
  uint8_t* reset;    // "Reset"
  double* onPeriodIn;  // "OnPeriod"
  double* offPeriodIn; // "OffPeriod"
  uint8_t state;     // "State"
  double timeToOn;   // "TimeToOn"
  double timeToOff;  // "TimeToOff"
  double onPeriod;   // seconds, never below the minimum
  double offPeriod;
  double next;       // monotonic seconds of the next switch; 0 means none
  uint8_t started;
  uint8_t resetMemory;
};

struct Logics_PWM
{
  LogicBlock* block;
  double* duty;       // "Duty", percent; unconnected the block does nothing
  double* intervalIn; // "Interval"
  uint8_t output;     // "Output"
  double timeToNext;  // "TimeToNext"
  double interval;    // constant "Interval", seconds
  double minWidth;    // constant "MinWidth", seconds
  uint8_t startMode;  // constant "StartMode": true starts the cycle with its off phase
  double last;        // monotonic seconds of the last switch; -1 before the first
};

struct Logics_SineWave
{
  LogicBlock* block;
  uint8_t* enable;     // "Enable"
  uint8_t* sync;       // "Sync"
  uint8_t* pause;      // "Pause"
  double* frequencyIn; // "Frequency"
  double* amplitudeIn; // "Amplitude"
  double* offsetIn;    // "Offset"
  double output;       // "Output"
  double phase;        // "Phase", degrees; also the phase accumulator
  double frequency;    // hertz
  double amplitude;
  double offset;
  double last;         // monotonic seconds of the last run; 0 before the first
  uint8_t syncMemory;
};

int32_t Logics_Pulser_Initialize(LogicBlock* block, void** instance);
int32_t Logics_PWM_Initialize(LogicBlock* block, void** instance);
int32_t Logics_SineWave_Initialize(LogicBlock* block, void** instance);

// Installs the three types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_PulseBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_PULSER, "Pulser", Logics_Pulser_Initialize},
    {LOGICS_TYPE_PWM, "PWM", Logics_PWM_Initialize},
    {LOGICS_TYPE_SINEWAVE, "SineWave", Logics_SineWave_Initialize},
  };
  return BlockKit_Register(types);
}
