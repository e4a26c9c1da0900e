// The alarm blocks of a logic application: AnalogAlarm (a high or low limit on a number, with a
// differential and a delay), Alarm (a dynamic definition in the alarm registry, so the cloud sees and
// handles the block's alarm like any stored one), BinaryAlarm (counts rising edges inside a time
// window and latches) and MoldRisk (a mould-risk frame whose growth model is empty: it reports that
// through "Error"). All work on every pass of their application and keep no block storage; the
// Alarm block's state lives in the registry's file of its id and comes back when it is made again.
#pragma once

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_BINARYALARM = 305,
  LOGICS_TYPE_ALARM = 502,
  LOGICS_TYPE_ANALOGALARM = 1303,
  LOGICS_TYPE_MOLDRISK = 1304,

  LOGICS_ANALOGALARM_HIGH = 0,
  LOGICS_ANALOGALARM_LOW = 1,
};

struct Logics_AnalogAlarm
{
  LogicBlock* block;
  double* input;          // "Input"
  double* reference;      // "Reference"
  double* referenceShift; // "ReferenceShift"
  double* differential;   // "Differential"
  double* delayTime;      // "DelayTime", seconds
  uint8_t* disable;       // "Disable"
  uint8_t status;         // "Status"
  double timeToAlarm;     // "TimeToAlarm", seconds
  uint32_t type;          // LOGICS_ANALOGALARM_*; any other never raises
  // The settings: the constants of the same names, overwritten by connected inputs.
  double referenceSetting;
  double referenceShiftSetting;
  double differentialSetting;
  double delayTimeSetting;
  double delayStart; // monotonic seconds; 0: no delay running
};

struct Logics_Alarm
{
  LogicBlock* block; // its uuid text is the definition's id
  uint8_t* state;    // "State"
  uint8_t* sign;     // "Sign"
  uint8_t* blockIn;  // "Block"
  double* delayIn;   // "Delay", ms
  uint8_t active;    // "Active"
  uint8_t isSigned;  // "Signed"
  uint8_t blocked;   // "Blocked"
  double counter;    // "Counter"
  double delay;      // "Delay": ms left of a running delay
  char* title;       // owned
  char* description; // owned
  uint32_t delaySetting; // constant "Delay", ms
  // The last Sign and Block seen: the registry is told only of changes.
  uint8_t lastSign;
  uint8_t lastBlock;
};

struct Logics_BinaryAlarm
{
  LogicBlock* block;
  uint8_t* input;      // "Input"
  uint8_t* reset;      // "Reset"
  double* latchTime;   // "LatchTime", seconds
  double* latchCount;  // "LatchCount"
  uint8_t status;      // "Status"
  uint8_t latch;       // "Latch"
  double latchTimer;   // "LatchTimer": whole seconds left in the window
  double latchCounter; // "LatchCounter": rising edges in the window
  // The constants; a connected input stands in for one pass without overwriting it.
  double latchTimeSetting;
  double latchCountSetting;
  uint8_t lastInput;
  double windowStart; // monotonic seconds; 0: no window
};

struct Logics_MoldRisk
{
  LogicBlock* block;
  double* temperature;    // "Temperature"
  double* humidity;       // "Humidity"
  double* speed;          // "Speed"
  double* trigThreshold;  // "TrigThreshold"
  double* trigHysteresis; // "TrigHysteresis"
  double* tempThreshold;  // "TempThreshold"
  double* humidThreshold; // "HumidThreshold"
  uint8_t* reset;         // "Reset"
  uint8_t alarm;          // any BOOL output name but "Error"
  // "Error": there is no mould-growth model, so the risk never grows and the block cannot raise on
  // a real risk; a frame that silently never raises would pass for a healthy room.
  uint8_t error;
  double risk;       // "Risk"
  double cumulative; // "Cumulative"
  // The settings, overwritten by connected inputs.
  double speedSetting;
  double trigThresholdSetting;
  double trigHysteresisSetting;
  double tempThresholdSetting;
  double humidThresholdSetting;
  double accumulated;
  double lastPass; // monotonic seconds; 0: not started
};

// Installs the four types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_AlarmBlocks_Register(void);

int32_t Logics_AnalogAlarm_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Alarm_Initialize(LogicBlock* block, void** instance);
int32_t Logics_BinaryAlarm_Initialize(LogicBlock* block, void** instance);
int32_t Logics_MoldRisk_Initialize(LogicBlock* block, void** instance);
