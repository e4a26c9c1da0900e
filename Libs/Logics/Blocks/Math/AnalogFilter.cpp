/*
 * Smooths a decimal signal by moving the output a fraction of the way to the input on each
 * filtered pass. Initialize loads the tuning constants and the stored output; Work then goes
 * through a startup hold, a first pass that sets the clock, and the filter itself. Work stores the
 * result, so the next start can resume from it.
 */
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>

namespace
{

uint8_t Logics_AnalogFilter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "Strength", &self->strength},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_AnalogFilter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Bypass", &self->bypass},
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "Level", &self->levelIn},
    {LOGICBLOCK_TYPE_DEC, "Threshold", &self->thresholdIn},
    {LOGICBLOCK_TYPE_DEC, "Aggression", &self->aggressionIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_AnalogFilter_Work(void* instance, double now, int32_t tick)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  if (self->input == nullptr)
    return;
  // The value is copied into the instance, so without a connected input the constant from
  // Initialize stays in force.
  if (self->levelIn != nullptr)
    self->level = *self->levelIn;
  if (self->thresholdIn != nullptr)
    self->threshold = *self->thresholdIn;
  if (self->aggressionIn != nullptr)
    self->aggression = *self->aggressionIn;
  // The restored output holds while the sources upstream settle after a start.
  if (!self->started)
  {
    self->started = 1;
    self->startupEnd = now + self->startupTime;
    return;
  }
  if (now < self->startupEnd)
    return;
  // Without this the first filtered pass would measure its gap from a lastRun of 0; now that gap
  // is 0.
  if (!self->ran)
  {
    self->ran = 1;
    self->lastRun = now;
  }
  double input = *self->input;
  if (BlockKit_IsTrue(self->bypass))
    self->output = input;
  else if (!std::isnan(input))
  {
    // A non-number that bypass let through would otherwise stick in the filter for good.
    if (std::isnan(self->output))
      self->output = input;
    // The elapsed time counts in seconds: the longer the gap, the stronger the smoothing.
    double dt = now - self->lastRun;
    double e = input - self->output;
    // An error below the threshold is damped harder. With level, threshold and aggression all 10,
    // output 20 and no gap, input 25 gives e 5, strength 20 and output 20 + 5/21, about 20.24;
    // input 42 gives e 22, strength 10 and output 22.
    double level = self->level;
    if (self->threshold > std::fabs(e))
      level = level + self->aggression;
    self->strength = (dt + 1.0) * level;
    self->output = self->output + e / (self->strength + 1.0);
  }
  // Bypassed and non-number passes also move the clock, so their time does not count in the next
  // gap.
  self->lastRun = now;
  if (tick >= 0 && !std::isnan(self->output))
    LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

} // namespace

int32_t Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)WAllocator_Calloc(sizeof(Logics_AnalogFilter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_AnalogFilter_GetOutputPtr;
  block->GetInputPtr = Logics_AnalogFilter_GetInputPtr;
  block->Work = Logics_AnalogFilter_Work;
  block->Dispose = BlockKit_Free;
  self->startupTime = BlockKit_Constant(block, "StartupTime", 10.0);
  self->level = BlockKit_Constant(block, "Level", 10.0);
  self->threshold = BlockKit_Constant(block, "Threshold", 10.0);
  self->aggression = BlockKit_Constant(block, "Aggression", 10.0);
  // If the read fails, the output starts at the 0 left by the zeroed allocation.
  double restored = 0.0;
  if (LogicBlock_GetStorage_WLDEC(block, "output", &restored) == 0)
    self->output = restored;
  *instance = self;
  return 0;
}
