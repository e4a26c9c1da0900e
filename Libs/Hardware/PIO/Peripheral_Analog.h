// The per-type objects of the board's analog inputs and outputs: what an input measures, how its
// raw reading becomes the point's value (none, a straight line, or a sensor curve by name) and the
// filter settings the board applies. The peripheral module creates them through its per-type tables
// and carries their fields in the file, message and JSON forms; the peripheral work step converts
// each analog reading from the board before it reaches the input's point.
#pragma once

#include <cstdint>

struct Peripheral;

enum
{
  PERIPHERAL_ANALOG_SENSOR_MAX = 24,
  PERIPHERAL_MEASUREMENT_VOLTAGE = 0,
  PERIPHERAL_MEASUREMENT_OHM = 1,
  PERIPHERAL_MEASUREMENT_MA = 2,
  PERIPHERAL_CONVERSION_NONE = 0,
  PERIPHERAL_CONVERSION_LINEAR = 1,
};

struct Peripheral_AnalogInput
{
  Peripheral* peripheral; // the owner, not owned
  uint8_t measurement;    // 0 voltage, 1 resistance, 2 current
  // "None" or empty: no conversion; "Linear": the line below; anything else names a sensor curve.
  char sensor[PERIPHERAL_ANALOG_SENSOR_MAX + 1];
  uint8_t unit; // ComUnit code
  float inMin;
  float inMax;
  float outMin;
  float outMax;
  // The board's own filter; the controller only carries these.
  uint32_t filterValue;
  uint32_t filterThreshold;
  uint32_t filterAggression;
};

struct Peripheral_AnalogOutput
{
  Peripheral* peripheral;
  uint8_t conversion; // 1 linear, anything else none
  uint8_t unit;
  float inMin;
  float inMax;
  float outMin;
  float outMax;
  uint32_t filterValue;
  uint32_t filterThreshold;
  uint32_t filterAggression;
};

/* Analog input. */
// A zeroed object (empty sensor) owned by the peripheral: 0, or -1 when no memory (out untouched).
int32_t Peripheral_AnalogInput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogInput** out);
int32_t Peripheral_AnalogInput_Initialize(Peripheral_AnalogInput* object, Peripheral* peripheral);
int32_t Peripheral_AnalogInput_Work(Peripheral_AnalogInput* object, uint64_t nowMS);
void Peripheral_AnalogInput_Dispose(Peripheral_AnalogInput* object);
void Peripheral_AnalogInput_DisposePtr(Peripheral_AnalogInput** object);
// The reading in single precision: unchanged without an object, for "None", an empty sensor or a
// curve that cannot be loaded; "Linear" extrapolates beyond [inMin, inMax] and gives outMin for an
// empty range; a curve converts by its lookup.
float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* object, double value);

/* Analog output. */
int32_t Peripheral_AnalogOutput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogOutput** out);
int32_t Peripheral_AnalogOutput_Initialize(Peripheral_AnalogOutput* object, Peripheral* peripheral);
int32_t Peripheral_AnalogOutput_Work(Peripheral_AnalogOutput* object, uint64_t nowMS);
void Peripheral_AnalogOutput_Dispose(Peripheral_AnalogOutput* object);
void Peripheral_AnalogOutput_DisposePtr(Peripheral_AnalogOutput** object);
// With conversion 1 the value clamped into the input range (either order) and scaled onto the output
// range, outMin for an empty range; otherwise the value itself. Single precision.
float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* object, double value);
