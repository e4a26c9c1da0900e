// The Dimmer block of the Logics family (307): it turns push buttons and
// commands into a light level. A short press toggles between off and the last
// level, a held press ramps up or down and reverses after resting at either
// end, a double press reverses the ramp; further inputs ramp, jump to a limit,
// restore the last level or follow a number. It works on every pass and keeps
// no storage, so the level starts at 0 after a restart.
#pragma once

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_DIMMER = 307,
};

struct Logics_Dimmer
{
  LogicBlock* block;
  uint8_t* push;      // "Push"
  uint8_t* toogle;    // "Toogle"
  uint8_t* up;        // "Up"
  uint8_t* down;      // "Down"
  uint8_t* setMax;    // "SetMax"
  uint8_t* setMin;    // "SetMin"
  uint8_t* setLast;   // "SetLast"
  uint8_t* setOff;    // "SetOff"
  uint8_t* setInput;  // "SetInput"
  uint8_t* holdInput; // "HoldInput"
  uint8_t* tempInput; // "TempInput"
  double* input;      // "Input"
  double* maxInput;   // "MaxValue"
  double* minInput;   // "MinValue"
  double* speedInput; // "Speed"
  double output;      // "Output": the level
  double delayLeft;   // "Delay": seconds left on the running press or dwell timer
  uint8_t active;     // "Active": the level is not the off level
  uint8_t atMax;      // "AtMax"
  uint8_t atMin;      // "AtMin"
  // The constants.
  double maxValue;
  double minValue;
  double offValue;
  double speed; // seconds a ramp takes from the minimum to the maximum
  double delay; // seconds: long-press recognition and the rest at either end
  // The settings of this pass: constants, replaced by connected inputs.
  double max;
  double min;
  double off;
  double effectiveSpeed;
  double effectiveDelay;
  uint8_t rampUp;     // the direction of the next long press; starts down
  double pressTimer;  // end of long-press recognition; 0 while the button is not held
  double releaseEnd;  // end of the double-press window after a short press; 0 none
  double dwellEnd;    // end of the rest at a limit; 0 none
  double lastStep;    // time of the last ramp step; 0 the ramp has not started
  double lastLevel;   // the level a toggle switches back on to
  uint8_t lastToogle; // edge memories: the input was 1 on the previous pass
  uint8_t lastUp;
  uint8_t lastDown;
  uint8_t lastSetInput;
  uint8_t lastTempInput;
};

// Installs the type in the engine's type registry; 0, or the registration's code.
int32_t Logics_DimmerBlock_Register(void);

int32_t Logics_Dimmer_Initialize(LogicBlock* block, void** instance);
