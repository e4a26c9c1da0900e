// The Solar block: today's and the next sunset and sunrise at a configured position as epoch
// seconds, the seconds left until them, and whether it is night or day, so that an application can
// switch lights, blinds or heating by the sun. Days are UTC dates of the evaluated instant; the
// comparisons use the wall clock. Once per tick, no storage.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_SOLAR = 609,
};

struct Logics_Solar
{
  LogicBlock* block;
  double* time;          // "Time": the instant to evaluate; unconnected: the wall clock
  double* latitudeIn;    // "Latitude"
  double* longitudeIn;   // "Longitude"
  double* nightOffsetIn; // "IsNightOffset"
  double* dayOffsetIn;   // "IsDayOffset"
  // The stored parameters: seeded from the constants of the same names, replaced by connected inputs.
  double latitude;
  double longitude;
  double nightOffset; // seconds added to the instant for "IsNight"
  double dayOffset;   // seconds added to the instant for "IsDay"
  // Outputs; -1 in a sunset or sunrise triple: no such event that day (polar day or night).
  double systemTime;        // "SystemTime"
  double todaysSunset;      // "TodaysSunset"
  double nextSunset;        // "NextSunset"
  double timeToNextSunset;  // "TimeToNextSunset"
  double todaysSunrise;     // "TodaysSunrise"
  double nextSunrise;       // "NextSunrise"
  double timeToNextSunrise; // "TimeToNextSunrise"
  uint8_t isNight;          // "IsNight"
  uint8_t isDay;            // "IsDay"
};

int32_t Logics_Solar_Initialize(LogicBlock* block, void** instance);

// Installs the type in the engine's type registry; 0, or the registration's code.
inline int32_t Logics_SolarBlock_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_SOLAR, "Solar", Logics_Solar_Initialize},
  };
  return BlockKit_Register(types);
}
