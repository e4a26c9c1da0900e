/*
 * Creates and frees the conversion objects of analog inputs and outputs and turns values from one
 * range into another. Both kinds share one life cycle, in which the work and dispose steps have
 * nothing to do, so the real work is in the two convert functions. These keep no state between
 * calls and read the object's current fields each time, so a changed setting takes effect at the
 * next value.
 */
#include "Libs/Hardware/PIO/Peripheral_Analog.h"

#include "Libs/Hardware/SensorCurve.h"
#include "Libs/WAllocator.h"

#include <cstring>

/* Analog input. */

int32_t Peripheral_AnalogInput_Initialize(Peripheral_AnalogInput* object, Peripheral* peripheral)
{
  // Zeroing leaves the sensor name empty, so a new input passes readings through unchanged until
  // it is configured.
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

int32_t Peripheral_AnalogInput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogInput** out)
{
  Peripheral_AnalogInput* object = (Peripheral_AnalogInput*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_AnalogInput_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_AnalogInput_Work(Peripheral_AnalogInput*, uint64_t)
{
  return 0;
}

void Peripheral_AnalogInput_Dispose(Peripheral_AnalogInput*)
{
}

void Peripheral_AnalogInput_DisposePtr(Peripheral_AnalogInput** object)
{
  // Accepts a null handle and one already cleared. The handle is set to null after the free, so a
  // second call does nothing.
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_AnalogInput_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}

float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* object, double value)
{
  float x = (float)value;
  if (object == nullptr)
    return x;

  // Logic blocks write the sensor field directly, so it is not trusted to be terminated.
  char sensor[PERIPHERAL_ANALOG_SENSOR_MAX + 1];
  size_t length = strnlen(object->sensor, PERIPHERAL_ANALOG_SENSOR_MAX);
  memcpy(sensor, object->sensor, length);
  sensor[length] = '\0';

  if (length == 0 || strcmp(sensor, "None") == 0)
    return x;
  if (strcmp(sensor, "Linear") == 0)
  {
    // With input 4 to 20 and output 0 to 100, a reading of 12 gives 0 + 100 * 8 / 16 = 50. Nothing
    // is clamped, so 24 gives 125.
    float d = object->inMax - object->inMin;
    if (d == 0.0f)
      return object->outMin;
    return object->outMin + ((object->outMax - object->outMin) * (x - object->inMin)) / d;
  }
  const SensorCurve* curve = SensorCurve_GetByName(sensor);
  if (curve == nullptr)
    return x;
  return SensorCurve_Lookup(curve, x);
}

/* Analog output. */

int32_t Peripheral_AnalogOutput_Initialize(Peripheral_AnalogOutput* object, Peripheral* peripheral)
{
  // Zeroing also sets the conversion to none, so a new output passes its value through.
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

int32_t Peripheral_AnalogOutput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogOutput** out)
{
  Peripheral_AnalogOutput* object = (Peripheral_AnalogOutput*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_AnalogOutput_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_AnalogOutput_Work(Peripheral_AnalogOutput*, uint64_t)
{
  return 0;
}

void Peripheral_AnalogOutput_Dispose(Peripheral_AnalogOutput*)
{
}

void Peripheral_AnalogOutput_DisposePtr(Peripheral_AnalogOutput** object)
{
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_AnalogOutput_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}

float Peripheral_AnalogOutput_Convert(const Peripheral_AnalogOutput* object, double value)
{
  float x = (float)value;
  if (object == nullptr || object->conversion != PERIPHERAL_CONVERSION_LINEAR)
    return x;
  // The limits are sorted for clamping only. With inMin 10, inMax 0 and output 0 to 100, 12 is
  // clamped to 10 and gives 0.
  float lo = object->inMin < object->inMax ? object->inMin : object->inMax;
  float hi = object->inMin < object->inMax ? object->inMax : object->inMin;
  if (x < lo)
    x = lo;
  if (x > hi)
    x = hi;
  // Uses the unsorted limits, so the sign keeps a reversed range reversed: in that example 2.5
  // gives -7.5 * 100 / -10 = 75.
  float d = object->inMax - object->inMin;
  if (d == 0.0f)
    return object->outMin;
  return ((x - object->inMin) * (object->outMax - object->outMin)) / d + object->outMin;
}
