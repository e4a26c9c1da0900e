// The per-type object of the board's RGB light. It has no settings of its own; it exists so that the
// light takes part in the settings exchange like the other typed peripherals.
#pragma once

#include <cstdint>

struct Peripheral;

struct Peripheral_RGB
{
  Peripheral* peripheral; // the owner, not owned
};

// A zeroed object: 0, or -1 when no memory (out untouched).
int32_t Peripheral_RGB_InitializePtr(Peripheral* peripheral, Peripheral_RGB** out);
int32_t Peripheral_RGB_Initialize(Peripheral_RGB* object, Peripheral* peripheral);
int32_t Peripheral_RGB_Work(Peripheral_RGB* object, uint64_t nowMS);
void Peripheral_RGB_Dispose(Peripheral_RGB* object);
void Peripheral_RGB_DisposePtr(Peripheral_RGB** object);
