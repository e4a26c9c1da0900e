// The temperature regulators of the Energy family. PIDRegulator (1003) drives a continuous output
// through the PID2 controller, with a manual hand-over (Pilot and Position), a dead zone around the
// set point and a rate limit on the output ("damping"); Thermostat (1001) switches on and off around
// its set point with a hysteresis. Both work on every pass of their application and keep no storage.
#pragma once

#include "Libs/Logics/Blocks/Energy/PID.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_THERMOSTAT = 1001,
  LOGICS_TYPE_PIDREGULATOR = 1003,
};

struct Logics_PIDRegulator
{
  LogicBlock* block;
  double* temperatureIn;  // "Temperature"
  double* setPointIn;     // "SetPoint"
  double* proportionalIn; // "Proportional"
  double* integralIn;     // "Integral"
  double* derivativeIn;   // "Derivative"
  double* lowLimitIn;     // "LowLimit"
  double* highLimitIn;    // "HighLimit"
  double* positionIn;     // "Position"
  uint8_t* pilotIn;       // "Pilot"
  double output;          // "Output": the damped value, shown with two decimals
  double undamped;        // "Undamped": the controller output
  double raw;             // "Raw": the controller's sum before its trapezoidal integral step
  double error;           // "Error": measured minus wanted
  uint8_t integralActive; // "IntegralActive"
  // Settings from the constants, later overwritten by connected inputs.
  double setPoint;
  double proportional; // band, input units
  double integral;     // seconds
  double derivative;
  double lowLimit;
  double highLimit;
  double integralErrorBand;
  double offset;
  double sampleTime; // seconds
  double deadZone;
  double damping; // seconds for the whole range; <= 0 switches damping off
  uint32_t direction; // constant "Direction": 1 reverse-acting, otherwise direct
  double controllerInput;
  double controllerOutput;
  uint8_t computedOnce;
  PID2 pid; // points at controllerInput, controllerOutput and setPoint
  double damped;
  double lastDamping; // monotonic seconds; 0 before the first damping step
  double dampingStep; // per second
};

struct Logics_Thermostat
{
  LogicBlock* block;
  double* temperatureIn; // "Temperature"
  double* setPointIn;    // "SetPoint"
  double* hysteresisIn;  // "Hysteresis"
  uint8_t active;        // "Active"
  uint8_t error;         // "Error": the temperature is not a number
  double setPoint;
  double hysteresis;
  uint8_t cooling;
};

// Installs both types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_RegulatorBlocks_Register(void);

int32_t Logics_PIDRegulator_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Thermostat_Initialize(LogicBlock* block, void** instance);
