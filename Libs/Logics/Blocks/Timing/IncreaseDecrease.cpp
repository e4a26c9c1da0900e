#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>

namespace
{

uint8_t Logics_IncreaseDecrease_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Position", &self->position},
    {LOGICBLOCK_TYPE_DEC, "Startup", &self->startup},
    {LOGICBLOCK_TYPE_BOOL, "Increase", &self->increase},
    {LOGICBLOCK_TYPE_BOOL, "Decrease", &self->decrease},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_IncreaseDecrease_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_BOOL, "Disable", &self->disable},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_IncreaseDecrease_Work(void* instance, double now, int32_t)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  self->increase = 0;
  self->decrease = 0;
  if (BlockKit_IsTrue(self->disable))
  {
    self->lastRun = now;
    return;
  }
  if (self->startupEnd == 0.0)
  {
    self->startupEnd = now + self->time;
    self->startup = self->time;
    return;
  }
  if (self->startupEnd > now)
  {
    self->position = 0.0;
    self->decrease = 1;
    self->startup = self->startupEnd - now;
    return;
  }
  if (self->startupEnd > 0.0)
  {
    self->startup = 0.0;
    self->startupEnd = -1.0;
  }
  if (self->input == nullptr)
    return;
  if (self->lastRun == 0.0)
  {
    self->lastRun = now;
    return;
  }
  double target = *self->input;
  // Against a target that is not a number no comparison holds: a move in progress would run on
  // without end and carry the estimate past the end stops. The actuator stands instead.
  if (std::isnan(target))
  {
    self->moving = 0;
    self->lastRun = now;
    return;
  }
  if (target > self->max)
    target = self->max;
  if (target < self->min)
    target = self->min;
  if (self->moving || std::fabs(self->position - target) > self->deadZone)
  {
    self->moving = 1;
    double step = (self->max - self->min) / self->time * (now - self->lastRun);
    if (self->position >= target)
    {
      self->decrease = 1;
      self->position = self->position - step;
      if (self->position <= target)
      {
        self->position = target;
        self->moving = 0;
      }
    }
    else
    {
      self->increase = 1;
      self->position = self->position + step;
      if (self->position >= target)
      {
        self->position = target;
        self->moving = 0;
      }
    }
  }
  // The end stop holds its direction on so the actuator really gets there, but never against a
  // move of this run: a three-point actuator must not be driven both ways at once.
  if (self->min + self->edges > target)
  {
    if (!self->increase)
      self->decrease = 1;
  }
  else if (self->max - self->edges < target)
  {
    if (!self->decrease)
      self->increase = 1;
  }
  self->lastRun = now;
}

} // namespace

int32_t Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)WAllocator_Calloc(sizeof(Logics_IncreaseDecrease));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_IncreaseDecrease_GetOutputPtr;
  block->GetInputPtr = Logics_IncreaseDecrease_GetInputPtr;
  block->Work = Logics_IncreaseDecrease_Work;
  block->Dispose = BlockKit_Free;
  self->time = BlockKit_Constant(block, "Time", 120.0);
  if (self->time == 0.0)
    self->time = 120.0;
  self->max = BlockKit_Constant(block, "Max", 100.0);
  self->min = BlockKit_Constant(block, "Min", 0.0);
  self->edges = BlockKit_Constant(block, "Edges", 0.2);
  self->deadZone = BlockKit_Constant(block, "DeadZone", 0.2);
  if (self->deadZone < 0.0)
    self->deadZone = 0.2;
  *instance = self;
  return 0;
}
