/*
 * Manages the lifetime of an object that carries a report interval, which is 0 in a new object
 * until other code sets it.
 */
#include "Libs/Hardware/PIO/Peripheral_RTC.h"

#include "Libs/WAllocator.h"

#include <cstring>

int32_t Peripheral_RTC_Initialize(Peripheral_RTC* object, Peripheral* peripheral)
{
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

// An object made here has to be released with Peripheral_RTC_DisposePtr, which returns the memory
// to the same allocator.
int32_t Peripheral_RTC_InitializePtr(Peripheral* peripheral, Peripheral_RTC** out)
{
  Peripheral_RTC* object = (Peripheral_RTC*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_RTC_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_RTC_Work(Peripheral_RTC*, uint64_t)
{
  return 0;
}

void Peripheral_RTC_Dispose(Peripheral_RTC*)
{
}

void Peripheral_RTC_DisposePtr(Peripheral_RTC** object)
{
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_RTC_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}
