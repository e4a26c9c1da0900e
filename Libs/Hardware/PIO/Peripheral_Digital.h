// The per-type objects of the board's digital inputs and outputs: their inversion and the minimum
// and maximum on and off times, and the filter that applies them. The peripheral module creates
// them through its per-type tables and reads and writes their fields in the file, message and JSON
// forms; the peripheral work step filters each digital input the board reports before it reaches
// the input's point, and logic blocks that own an output read and change its settings.
#pragma once

#include <cstdint>

struct Peripheral;

// Both digital types share this layout; a maximum time of 0 means none.
struct Peripheral_DigitalInput
{
  Peripheral* peripheral; // the owner, not owned
  uint8_t inverted;       // only bit 0 counts
  uint64_t minOnTime;
  uint64_t maxOnTime;
  uint64_t minOffTime;
  uint64_t maxOffTime;
  // Runtime filter state, never stored: the first filtered value is taken as it comes.
  uint8_t hasState;
  uint8_t state; // 0 off, 1 on
  uint64_t lastChange; // monotonic ms
};

struct Peripheral_DigitalOutput
{
  Peripheral* peripheral;
  uint8_t inverted;
  uint64_t minOnTime;
  uint64_t maxOnTime;
  uint64_t minOffTime;
  uint64_t maxOffTime;
  uint8_t hasState;
  uint8_t state;
  uint64_t lastChange;
};

/* Digital input. */
// A zeroed object owned by the peripheral: 0, or -1 when no memory (out untouched).
int32_t Peripheral_DigitalInput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalInput** out);
int32_t Peripheral_DigitalInput_Initialize(Peripheral_DigitalInput* object, Peripheral* peripheral);
// The periodic step has nothing to do on the controller's side.
int32_t Peripheral_DigitalInput_Work(Peripheral_DigitalInput* object, uint64_t nowMS);
void Peripheral_DigitalInput_Dispose(Peripheral_DigitalInput* object);
void Peripheral_DigitalInput_DisposePtr(Peripheral_DigitalInput** object);
// The input (inverted first when bit 0 of inverted is set) filtered by the on and off times; no
// object gives the input unchanged. nowMS is monotonic.
uint8_t Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* object, uint8_t input, uint64_t nowMS);

/* Digital output. */
int32_t Peripheral_DigitalOutput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalOutput** out);
int32_t Peripheral_DigitalOutput_Initialize(Peripheral_DigitalOutput* object, Peripheral* peripheral);
int32_t Peripheral_DigitalOutput_Work(Peripheral_DigitalOutput* object, uint64_t nowMS);
void Peripheral_DigitalOutput_Dispose(Peripheral_DigitalOutput* object);
void Peripheral_DigitalOutput_DisposePtr(Peripheral_DigitalOutput** object);
// The same timing on the input as it comes, with the inversion applied to the result (the first
// result too); no object gives the input unchanged.
uint8_t Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* object, uint8_t input, uint64_t nowMS);
