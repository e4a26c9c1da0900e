/*
 * Creates and frees an object that holds nothing but its owner pointer, with a work step that does
 * nothing.
 */
#include "Libs/Hardware/PIO/Peripheral_RGB.h"

#include "Libs/WAllocator.h"

#include <cstring>

int32_t Peripheral_RGB_Initialize(Peripheral_RGB* object, Peripheral* peripheral)
{
  memset(object, 0, sizeof *object);
  object->peripheral = peripheral;
  return 0;
}

int32_t Peripheral_RGB_InitializePtr(Peripheral* peripheral, Peripheral_RGB** out)
{
  Peripheral_RGB* object = (Peripheral_RGB*)WAllocator_Alloc(sizeof *object);
  if (object == nullptr)
    return -1;
  Peripheral_RGB_Initialize(object, peripheral);
  *out = object;
  return 0;
}

int32_t Peripheral_RGB_Work(Peripheral_RGB*, uint64_t)
{
  return 0;
}

void Peripheral_RGB_Dispose(Peripheral_RGB*)
{
}

// Clears the caller's pointer after freeing, so a second call with it returns at the null check.
void Peripheral_RGB_DisposePtr(Peripheral_RGB** object)
{
  if (object == nullptr || *object == nullptr)
    return;
  Peripheral_RGB_Dispose(*object);
  WAllocator_Free(*object);
  *object = nullptr;
}
