#include "Libs/ComUnit.h"

const char* const ComUnit_PRI[ComUnit_Count] = {
  "",
  "V",
  "\xCE\xA9", // ohm sign as UTF-8
  "mA",
  "A",
  ("\xC2\xB0" "C"), // degree sign as UTF-8
  "F",
  "%",
  "lux",
  "W",
  "kW",
  "MW",
  "Wh",
  "kWh",
  "MWh",
  "Hz",
  "ppm",
  "Pa",
  "kPa",
  "ms",
  "s",
  "m",
  "h",
  "d",
  "w",
  "M",
  "y",
};

const char* ComUnit_ToString(uint32_t code)
{
  if (code >= ComUnit_Count)
    return "";
  return ComUnit_PRI[code];
}
