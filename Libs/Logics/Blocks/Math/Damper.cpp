/*
 * Limits how fast an output may follow its input: at most Span units per Time seconds, in either
 * direction. Work runs one step and then filters out a non-number. The step depends on lastRun for
 * the elapsed time and on a rate that is recomputed only when Span or Time changes.
 */
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>

namespace
{

uint8_t Logics_Damper_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Damper* self = (Logics_Damper*)instance;
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &self->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Damper_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Damper* self = (Logics_Damper*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Set", &self->set},
    {LOGICBLOCK_TYPE_BOOL, "Pause", &self->pause},
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "Span", &self->spanIn},
    {LOGICBLOCK_TYPE_DEC, "Time", &self->timeIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// A negative span or time would move the output away from the input without end; the rate is a
// speed, so only its size counts.
double _Damper_Rate(double span, double time)
{
  // Span 10 and time 4 give 2.5 units per second, and so does span -10.
  return std::fabs(span / time);
}

void _Damper_Step(Logics_Damper* self, double now)
{
  // The first run only starts the clock; a step measured from a lastRun of 0 could jump straight
  // to the input.
  if (!self->ran)
  {
    self->ran = 1;
    self->lastRun = now;
    return;
  }
  if (self->input == nullptr)
    return;
  double input = *self->input;
  if (BlockKit_IsTrue(self->set))
  {
    self->output = input;
    return;
  }
  if (BlockKit_IsTrue(self->pause))
  {
    // Moving the clock during a pause keeps the paused time out of the next step.
    self->lastRun = now;
    return;
  }
  uint8_t changed = 0;
  if (self->spanIn != nullptr && *self->spanIn != self->span)
  {
    self->span = *self->spanIn;
    changed = 1;
  }
  if (self->timeIn != nullptr && *self->timeIn != self->time)
  {
    self->time = *self->timeIn;
    changed = 1;
  }
  // A zero time would divide by zero and a zero span would never move, so both mean no damping.
  // Leaving this state takes a change of span or time, which also renews the rate.
  if (self->span == 0.0 || self->time == 0.0)
  {
    self->output = input;
    return;
  }
  if (changed)
    self->rate = _Damper_Rate(self->span, self->time);
  // Against a non-number neither comparison holds, so the output would walk off by one step per
  // run; it holds instead, as paused.
  if (std::isnan(input))
  {
    self->lastRun = now;
    return;
  }
  double step = (now - self->lastRun) * self->rate;
  // At rate 2.5 and 0.2 seconds the step is 0.5: from 9.8 towards 10 it reaches 10.3 and is cut
  // back to 10. An output equal to the input takes the other branch, steps down and is set back to
  // the input.
  if (self->output < input)
  {
    self->output = self->output + step;
    if (self->output > input)
      self->output = input;
  }
  else
  {
    self->output = self->output - step;
    if (self->output < input)
      self->output = input;
  }
  self->lastRun = now;
}

void Logics_Damper_Work(void* instance, double now, int32_t)
{
  Logics_Damper* self = (Logics_Damper*)instance;
  // The step has several early returns, and some copy the input unchecked, so the test for a
  // non-number sits here, where all paths meet.
  _Damper_Step(self, now);
  // Whichever way the run ended, a non-number never leaves the block.
  if (std::isnan(self->output))
    self->output = 0.0;
}

} // namespace

int32_t Logics_Damper_Initialize(LogicBlock* block, void** instance)
{
  Logics_Damper* self = (Logics_Damper*)WAllocator_Calloc(sizeof(Logics_Damper));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Damper_GetOutputPtr;
  block->GetInputPtr = Logics_Damper_GetInputPtr;
  block->Work = Logics_Damper_Work;
  block->Dispose = BlockKit_Free;
  self->span = BlockKit_Constant(block, "Span", 1.0);
  self->time = BlockKit_Constant(block, "Time", 1.0);
  // The rate must be set here, since a step without changed inputs uses it as it stands. The
  // output starts at 0 and moves from there.
  self->rate = _Damper_Rate(self->span, self->time);
  *instance = self;
  return 0;
}
