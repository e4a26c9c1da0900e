// The per-type object of the board's real-time clock peripheral. It only carries the clock's report
// interval to the board with the peripheral's settings; the hardware master reads and sets the clock
// through the peripheral's value.
#pragma once

#include <cstdint>

struct Peripheral;

struct Peripheral_RTC
{
  Peripheral* peripheral; // the owner, not owned
  uint16_t interval;
};

// A zeroed object: 0, or -1 when no memory (out untouched).
int32_t Peripheral_RTC_InitializePtr(Peripheral* peripheral, Peripheral_RTC** out);
int32_t Peripheral_RTC_Initialize(Peripheral_RTC* object, Peripheral* peripheral);
int32_t Peripheral_RTC_Work(Peripheral_RTC* object, uint64_t nowMS);
void Peripheral_RTC_Dispose(Peripheral_RTC* object);
void Peripheral_RTC_DisposePtr(Peripheral_RTC** object);
