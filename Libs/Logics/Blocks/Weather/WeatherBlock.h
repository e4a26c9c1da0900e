// The Weather block (1601): one figure of the shared forecast in a logic application. "Type" picks
// the variable and "Mode" the slot (current, maximum, mean, minimum, sum); the block also shows the
// precipitation probability of that slot, the forecast's time and interval, whether the value is
// fresh and whether the forecast client reports an error. Its outputs are kept in block storage so
// that after a restart it shows the last values until the forecast answers again. While it lives it
// holds one user reference on the forecast poller, so the controller polls even when the service
// "Weather" is disabled.
#pragma once

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_WEATHER = 1601,
};

struct Logics_Weather
{
  LogicBlock* block;
  void* time;             // "Time": accepted for wiring, not read
  void* timeDisplacement; // "TimeDisplacement": the same
  double output;          // "Output"
  double time_;           // "Time" output: epoch seconds of the forecast data
  double interval;        // "Interval", seconds
  double probability;     // "Probability"
  uint8_t valid;          // "Valid"
  uint8_t error;          // "Error"
  uint32_t type;          // constant "Type", variable 0..10
  uint32_t mode;          // constant "Mode", slot 0..4
};

int32_t Logics_Weather_Initialize(LogicBlock* block, void** instance);
uint8_t Logics_Weather_GetOutputPtr(void* instance, const char* type, const char* name, void** out);
uint8_t Logics_Weather_GetInputPtr(void* instance, const char* type, const char* name, void*** out);
void Logics_Weather_Work(void* instance, double now, int32_t tick);
void Logics_Weather_Dispose(void* instance);

// Registers the block with the engine: 0.
int32_t Logics_WeatherBlock_Register(void);
