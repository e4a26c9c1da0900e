// Unit codes of point values and their display texts. Points, peripheral records and time series
// carry the code (one byte); the texts are what configuration pages, reports and the front panel show.
#pragma once

#include <cstdint>

enum ComUnit : uint8_t
{
  ComUnit_None = 0,
  ComUnit_Volt = 1,
  ComUnit_Ohm = 2,
  ComUnit_MilliAmpere = 3,
  ComUnit_Ampere = 4,
  ComUnit_Celsius = 5,
  ComUnit_Fahrenheit = 6,
  ComUnit_Percent = 7,
  ComUnit_Lux = 8,
  ComUnit_Watt = 9,
  ComUnit_KiloWatt = 10,
  ComUnit_MegaWatt = 11,
  ComUnit_WattHour = 12,
  ComUnit_KiloWattHour = 13,
  ComUnit_MegaWattHour = 14,
  ComUnit_Hertz = 15,
  ComUnit_PartsPerMillion = 16,
  ComUnit_Pascal = 17,
  ComUnit_KiloPascal = 18,
  ComUnit_Millisecond = 19,
  ComUnit_Second = 20,
  ComUnit_Minute = 21,
  ComUnit_Hour = 22,
  ComUnit_Day = 23,
  ComUnit_Week = 24,
  ComUnit_Month = 25,
  ComUnit_Year = 26,
};

constexpr uint32_t ComUnit_Count = 27;

// UTF-8 texts by code; index only below ComUnit_Count.
extern const char* const ComUnit_PRI[ComUnit_Count];

// The unit's text; the empty text for codes without one.
const char* ComUnit_ToString(uint32_t code);
