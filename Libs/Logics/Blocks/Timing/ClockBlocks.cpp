#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

#include <cstring>
#include <iterator>

namespace
{

uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

/* ------------------------------------------------------------ the clocks */

uint8_t _Clock_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Clock* self = (Logics_Clock*)instance;
  const char* own = self->block->type == LOGICS_TYPE_SYSTEMMONOTONIC ? "Monotonic" : "Time";
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, own))
    return 0;
  *out = &self->output;
  return 1;
}

uint8_t _Clock_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  (void)instance;
  (void)type;
  (void)name;
  (void)out;
  return 0;
}

void _SystemTime_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  ((Logics_Clock*)instance)->output = (double)SystemTimeMS() / 1000.0;
}

void _Monotonic_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  ((Logics_Clock*)instance)->output = now;
}

void _TimeSinceStart_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Clock* self = (Logics_Clock*)instance;
  self->output = now - self->start;
}

void _Clock_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

int32_t _Clock_Initialize(LogicBlock* block, void** instance, LogicBlock_WorkFn work)
{
  Logics_Clock* self = (Logics_Clock*)WAllocator_Calloc(sizeof(Logics_Clock));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _Clock_GetOutputPtr;
  block->GetInputPtr = _Clock_GetInputPtr;
  block->Work = work;
  block->Dispose = _Clock_Dispose;
  *instance = self;
  return 0;
}

/* ------------------------------------------------------------ TimeCounter */

uint8_t _TimeCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Time"))
    return 0;
  *out = &((Logics_TimeCounter*)instance)->time;
  return 1;
}

uint8_t _TimeCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_TimeCounter* self = (Logics_TimeCounter*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Active"))
    *out = (void**)&self->active;
  else if (_Is(name, "Reset"))
    *out = (void**)&self->reset;
  else
    return 0;
  return 1;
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

void _TimeCounter_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

} // namespace

int32_t Logics_SystemTime_Initialize(LogicBlock* block, void** instance)
{
  return _Clock_Initialize(block, instance, _SystemTime_Work);
}

int32_t Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance)
{
  return _Clock_Initialize(block, instance, _Monotonic_Work);
}

int32_t Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance)
{
  return _Clock_Initialize(block, instance, _Monotonic_Work);
}

int32_t Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance)
{
  int32_t rc = _Clock_Initialize(block, instance, _TimeSinceStart_Work);
  if (rc != 0)
    return rc;
  ((Logics_Clock*)*instance)->start = (double)SystemMonotonicMS() / 1000.0;
  return 0;
}

int32_t Logics_TimeCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_TimeCounter* self = (Logics_TimeCounter*)WAllocator_Calloc(sizeof(Logics_TimeCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _TimeCounter_GetOutputPtr;
  block->GetInputPtr = _TimeCounter_GetInputPtr;
  block->Work = _TimeCounter_Work;
  block->Dispose = _TimeCounter_Dispose;
  // Without a stored count (the storage getter logs why at debug level) the counter starts at 0.
  if (LogicBlock_GetStorage_WLDEC(block, "time", &self->time) != 0)
    self->time = 0.0;
  *instance = self;
  return 0;
}

int32_t Logics_ClockBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_SYSTEMTIME, "SystemTime", Logics_SystemTime_Initialize},
    {LOGICS_TYPE_SYSTEMMONOTONIC, "SystemMonotonic", Logics_SystemMonotonic_Initialize},
    {LOGICS_TYPE_TIMECOUNTER, "TimeCounter", Logics_TimeCounter_Initialize},
    {LOGICS_TYPE_TIMESINCEBOOT, "TimeSinceBoot", Logics_TimeSinceBoot_Initialize},
    {LOGICS_TYPE_TIMESINCESTART, "TimeSinceStart", Logics_TimeSinceStart_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
