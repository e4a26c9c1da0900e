/*
 * Turns raw on/off values into filtered ones by holding a state for a minimum time and cutting it
 * off at a maximum time. The Apply functions gather an object's time settings and pointers to its
 * runtime state into one timing record, and a shared step decides the next state and writes it
 * back into the object. An input is inverted before that step, an output after it. No timer runs
 * here: a state can change only during an Apply call, so a limit takes effect at the first call
 * after it has passed.
 */
#include "Libs/Hardware/PIO/Peripheral_Digital.h"

#include "Libs/WAllocator.h"

#include <cstring>

// Compares total sizes only, so swapping two equally sized fields in one of the structs would
// still pass.
static_assert(sizeof(Peripheral_DigitalInput) == sizeof(Peripheral_DigitalOutput),
              "the digital types share one layout");

// The times are copies, while the three pointers lead into the caller's object so that the step
// can update it. Both Apply functions fill this by position, so the field order matters.
struct _Peripheral_DigitalTiming
{
  uint64_t minOnTime;
  uint64_t maxOnTime;
  uint64_t minOffTime;
  uint64_t maxOffTime;
  uint8_t* hasState;
  uint8_t* state;
  uint64_t* lastChange;
};

// One step of the on/off filter shared by inputs and outputs.
static uint8_t _Peripheral_Digital_Step(const _Peripheral_DigitalTiming* timing, uint8_t input, uint64_t nowMS)
{
  if (*timing->hasState == 0)
  {
    *timing->state = input != 0 ? 1 : 0;
    *timing->lastChange = nowMS;
    *timing->hasState = 1;
    return *timing->state;
  }

  uint64_t elapsed = nowMS - *timing->lastChange;
  uint8_t next = *timing->state;
  if (*timing->state != 0)
  {
    // The maximum is tested first and so beats both the input and the minimum. With minOnTime 500,
    // no maximum and a change to on at 1000, input 0 at 1200 (elapsed 200) stays on and at 1500
    // (elapsed 500) goes off.
    if (timing->maxOnTime != 0 && elapsed >= timing->maxOnTime)
      next = 0;
    else if (input != 0)
      next = 1;
    else if (elapsed < timing->minOnTime)
      next = 1;
    else
      next = 0;
  }
  else
  {
    if (timing->maxOffTime != 0 && elapsed >= timing->maxOffTime)
      next = 1;
    else if (input != 1)
      next = 0;
    else if (elapsed < timing->minOffTime)
      next = 0;
    else
      next = 1;
  }

  // lastChange moves only on a real change, so elapsed covers the whole stay in the current state
  // however often the input repeats.
  if (next != *timing->state)
  {
    *timing->state = next;
    *timing->lastChange = nowMS;
  }
  return *timing->state;
}

/* Digital input. */

int32_t Peripheral_DigitalInput_Initialize(Peripheral_DigitalInput* object, Peripheral* peripheral)
{
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

int32_t Peripheral_DigitalInput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalInput** out)
{
  Peripheral_DigitalInput* object = (Peripheral_DigitalInput*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_DigitalInput_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_DigitalInput_Work(Peripheral_DigitalInput*, uint64_t)
{
  return 0;
}

void Peripheral_DigitalInput_Dispose(Peripheral_DigitalInput*)
{
}

void Peripheral_DigitalInput_DisposePtr(Peripheral_DigitalInput** object)
{
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_DigitalInput_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}

uint8_t Peripheral_DigitalInput_Apply(Peripheral_DigitalInput* object, uint8_t input, uint64_t nowMS)
{
  if (object == nullptr)
    return input;
  if ((object->inverted & 1) != 0)
    input = input == 0 ? 1 : 0;
  _Peripheral_DigitalTiming timing = {object->minOnTime, object->maxOnTime, object->minOffTime, object->maxOffTime,
                                      &object->hasState, &object->state, &object->lastChange};
  return _Peripheral_Digital_Step(&timing, input, nowMS);
}

/* Digital output. */

int32_t Peripheral_DigitalOutput_Initialize(Peripheral_DigitalOutput* object, Peripheral* peripheral)
{
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

int32_t Peripheral_DigitalOutput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalOutput** out)
{
  Peripheral_DigitalOutput* object = (Peripheral_DigitalOutput*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_DigitalOutput_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_DigitalOutput_Work(Peripheral_DigitalOutput*, uint64_t)
{
  return 0;
}

void Peripheral_DigitalOutput_Dispose(Peripheral_DigitalOutput*)
{
}

void Peripheral_DigitalOutput_DisposePtr(Peripheral_DigitalOutput** object)
{
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_DigitalOutput_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}

uint8_t Peripheral_DigitalOutput_Apply(Peripheral_DigitalOutput* object, uint8_t input, uint64_t nowMS)
{
  if (object == nullptr)
    return input;
  _Peripheral_DigitalTiming timing = {object->minOnTime, object->maxOnTime, object->minOffTime, object->maxOffTime,
                                      &object->hasState, &object->state, &object->lastChange};
  uint8_t state = _Peripheral_Digital_Step(&timing, input, nowMS);
  // The stored state stays uninverted, so for an inverted output minOnTime guards the time its
  // result is 0.
  if ((object->inverted & 1) != 0)
    return state == 0 ? 1 : 0;
  return state;
}
