#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

namespace
{

uint8_t _TimeCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Time", &((Logics_TimeCounter*)instance)->time}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _TimeCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_TimeCounter* self = (Logics_TimeCounter*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _TimeCounter_Work(void* instance, double now, int32_t tick)
{
  Logics_TimeCounter* self = (Logics_TimeCounter*)instance;
  if (self->active != nullptr)
  {
    // The first active run of a stretch only notes its time; the stretch counts from there.
    if (*self->active != 0)
    {
      if (self->lastActive > 0.0)
        self->time += now - self->lastActive;
      self->lastActive = now;
    }
    else
      self->lastActive = 0.0;
  }
  if (self->reset != nullptr && *self->reset != 0)
  {
    self->time = 0.0;
    self->lastActive = 0.0;
  }
  // A deferred write once a tick at most: an unchanged count costs nothing, and a restart loses only
  // what accumulated within the storage interval.
  if (tick != -1)
    LogicBlock_SetStorage_WLDEC(self->block, "time", self->time, 0);
}

} // namespace

int32_t Logics_TimeCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_TimeCounter* self = (Logics_TimeCounter*)WAllocator_Calloc(sizeof(Logics_TimeCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _TimeCounter_GetOutputPtr;
  block->GetInputPtr = _TimeCounter_GetInputPtr;
  block->Work = _TimeCounter_Work;
  block->Dispose = BlockKit_Free;
  // Without a stored count (the storage getter logs why at debug level) the counter starts at 0.
  if (LogicBlock_GetStorage_WLDEC(block, "time", &self->time) != 0)
    self->time = 0.0;
  *instance = self;
  return 0;
}
