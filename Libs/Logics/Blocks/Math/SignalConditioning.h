// The signal conditioning blocks of the Math family: they tame an analog value before a regulator or
// an output sees it. AnalogFilter (714) is an adaptive low-pass that smooths small changes hard and
// follows large ones quickly, keeping its output in block storage across restarts; Damper (709)
// moves its output towards the input at a fixed rate; AnalogScaler (710) maps the input through a
// piecewise-linear curve given as a constant. All three work on every pass of their application.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_DAMPER = 709,
  LOGICS_TYPE_ANALOGSCALER = 710,
  LOGICS_TYPE_ANALOGFILTER = 714,
};

struct Logics_AnalogFilter
{
  LogicBlock* block;
  double* input;      // "Input"
  double* levelIn;    // "Level"
  double* thresholdIn; // "Threshold"
  double* aggressionIn; // "Aggression"
  uint8_t* bypass;    // "Bypass"
  double output;      // "Output", restored from storage "output"
  double strength;    // "Strength"
  double startupTime; // constant "StartupTime"
  double level;
  double threshold;
  double aggression;
  double startupEnd; // monotonic seconds; valid once started
  double lastRun;    // monotonic seconds; valid once ran
  uint8_t started;
  uint8_t ran;
};

struct Logics_Damper
{
  LogicBlock* block;
  double* input;   // "Input"
  double* spanIn;  // "Span"
  double* timeIn;  // "Time"
  uint8_t* set;    // "Set"
  uint8_t* pause;  // "Pause"
  double output;   // "Output"
  double span;
  double time;     // seconds
  double rate;     // per second: span / time
  double lastRun;  // monotonic seconds; valid once ran
  uint8_t ran;
};

struct Logics_ScalerPoint
{
  double x;
  double y;
};

struct Logics_AnalogScaler
{
  LogicBlock* block;
  double* input; // "Input"
  double output; // "Output"
  uint8_t error; // "Error"
  uint8_t saturatedHigh;
  uint8_t saturatedLow;
  uint8_t curveError; // fixed at creation: the curve text had a bad or repeated point, or none
  LinkedList points;  // of Logics_ScalerPoint, owned, ascending x, no two equal
  wString curve;      // the "Curve" text as read
};

int32_t Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Damper_Initialize(LogicBlock* block, void** instance);
int32_t Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance);

// Parses a curve text ("x>y;x>y;...") into the scaler's points; 1 when the curve is in error (an
// empty text, a piece that is not two numbers, or an x already taken; the good points stay).
uint8_t Logics_AnalogScaler_ParseCurve(const char* text, LinkedList* points);

// Installs the three types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_SignalConditioning_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_DAMPER, "Damper", Logics_Damper_Initialize},
    {LOGICS_TYPE_ANALOGSCALER, "AnalogScaler", Logics_AnalogScaler_Initialize},
    {LOGICS_TYPE_ANALOGFILTER, "AnalogFilter", Logics_AnalogFilter_Initialize},
  };
  return BlockKit_Register(types);
}
