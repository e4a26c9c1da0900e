/*
 * Integrates a rate over time into a running total. While enabled, a pass adds the elapsed time,
 * divided by the timeframe, times the rate and the factor. The field lastRun links one pass to the
 * next, and the total is kept in the block's storage under "output", from which Initialize reads
 * it back.
 */
#include "Libs/Logics/Blocks/Math/CounterBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>

namespace
{

uint8_t Logics_InstantaneousCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_InstantaneousCounter*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_InstantaneousCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_InstantaneousCounter* self = (Logics_InstantaneousCounter*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Enable", &self->enable},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
    {LOGICBLOCK_TYPE_DEC, "Value", &self->value},
    {LOGICBLOCK_TYPE_DEC, "Factor", &self->factorIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_InstantaneousCounter_Work(void* instance, double now, int32_t tick)
{
  Logics_InstantaneousCounter* self = (Logics_InstantaneousCounter*)instance;
  if (self->value == nullptr)
    return;
  // The first pass has no earlier time to measure from, so it only notes now and counts nothing.
  if (self->lastRun <= 0.0)
  {
    self->lastRun = now;
    return;
  }
  if (self->factorIn != nullptr)
    self->factor = *self->factorIn;
  // An unconnected "Enable" counts as on. With a timeframe of 3600, a rate of 1800 and a factor of
  // 1, a step of 2 adds 2 / 3600 * 1800 = 1.
  if (self->enable == nullptr || *self->enable != 0)
  {
    // One rate that is no number (a sensor's glitch) would wipe out everything counted so far;
    // that sample is left out instead.
    double increment = (now - self->lastRun) / self->timeframe * *self->value * self->factor;
    if (!std::isnan(increment))
      self->output = self->output + increment;
  }
  // Moves on even while disabled, so the paused span is not added on resuming.
  self->lastRun = now;
  // Comes after the addition, so a held reset ends the pass at 0.
  if (self->reset != nullptr && *self->reset != 0)
    self->output = 0.0;
  // A negative tick updates the total without storing it.
  if (tick >= 0)
    LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

} // namespace

int32_t Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_InstantaneousCounter* self =
    (Logics_InstantaneousCounter*)WAllocator_Calloc(sizeof(Logics_InstantaneousCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_InstantaneousCounter_GetOutputPtr;
  block->GetInputPtr = Logics_InstantaneousCounter_GetInputPtr;
  block->Work = Logics_InstantaneousCounter_Work;
  block->Dispose = BlockKit_Free;
  self->timeframe = BlockKit_Constant(block, "Timeframe", 3600.0);
  self->factor = BlockKit_Constant(block, "Factor", 1.0);
  self->output = BlockKit_StoredCount(block, "output");
  *instance = self;
  return 0;
}
