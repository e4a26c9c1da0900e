/*
 * Turns a duty in percent into an on/off output over a fixed interval. Logics_PWM_Work recomputes
 * both phase lengths on each run and compares them with last, the time the present phase began, so
 * a changed duty already acts on the running phase.
 */
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

uint8_t Logics_PWM_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_PWM* self = (Logics_PWM*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "TimeToNext", &self->timeToNext},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_PWM_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PWM* self = (Logics_PWM*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Duty", &self->duty},
    {LOGICBLOCK_TYPE_DEC, "Interval", &self->intervalIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_PWM_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_PWM* self = (Logics_PWM*)instance;
  if (self->duty == nullptr)
    return;
  double duty = *self->duty;
  double I = self->intervalIn != nullptr ? *self->intervalIn : self->interval;
  // At the ends the output is steady and last is left alone, so the old phase is taken up again
  // when the duty returns to the range between.
  if (duty <= 0.0 || duty >= 100.0)
  {
    self->output = duty > 0.0 ? 1 : 0;
    self->timeToNext = 0.0;
    return;
  }
  double W = self->minWidth;
  double e = duty / 100.0 * I;
  double onTime, offTime;
  // Neither phase gets shorter than MinWidth while the interval has room for both. With 240 and 1:
  // duty 0.2 asks for 0.48 s and gets 1 on, 239 off; 50 gives 120 and 120; 99.8 gives 239 on, 1
  // off.
  if (e < W)
  {
    onTime = W;
    offTime = I - W;
  }
  else if (I - e >= W)
  {
    onTime = e;
    offTime = I - e;
  }
  else
  {
    onTime = I - W;
    offTime = W;
  }
  // The first run in range switches at once, whatever the monotonic seconds are: on, or with
  // "StartMode" into the off phase, so the cycle then begins with its off time.
  if (self->last < 0.0)
  {
    self->last = now;
    self->output = self->startMode ? 0 : 1;
    self->timeToNext = 0.0;
    return;
  }
  double end = self->last + (self->output ? onTime : offTime);
  double left = end - now;
  self->timeToNext = left > 0.0 ? left : 0.0;
  if (end <= now)
  {
    // Counted from now, not from the planned end, so a late run does not shorten the next phase.
    self->last = now;
    self->output = self->output ? 0 : 1;
  }
}

} // namespace

int32_t Logics_PWM_Initialize(LogicBlock* block, void** instance)
{
  Logics_PWM* self =
    BlockKit_Create<Logics_PWM>(block, Logics_PWM_GetOutputPtr, Logics_PWM_GetInputPtr, Logics_PWM_Work);
  if (self == nullptr)
    return -1;
  self->interval = BlockKit_ConstantNotNaN(block, "Interval", 240.0);
  self->minWidth = BlockKit_ConstantNotNaN(block, "MinWidth", 1.0);
  LogicBlock_GetConstant_BOOL(block, "StartMode", &self->startMode);
  // A negative value marks a cycle not yet begun; 0 would pass for a real phase start.
  self->last = -1.0;
  *instance = self;
  return 0;
}
