/*
 * Computes a light level that is either off or between a minimum and a maximum, steered by a push
 * button, toggles, ramps and direct settings. Each pass rebuilds the limits from constants and
 * wired inputs, applies the controls in a fixed order in which later ones override earlier ones,
 * then clamps the level and derives the flags. The push button, "Up" and "Down" share one ramp
 * clock, and toggling shares its remembered level with "SetLast" and "TempInput".
 */
#include "Libs/Logics/Blocks/Logics/DimmerBlock.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>

namespace
{

// 1 on the pass a connected input turns 1; follows the input in memory.
uint8_t _Rose(const uint8_t* slot, uint8_t* memory)
{
  // The memory changes with each call, so an input may be tested only once per pass; a second call
  // would miss the rise.
  uint8_t now = BlockKit_IsOne(slot);
  uint8_t rose = now && !*memory ? 1 : 0;
  *memory = now;
  return rose;
}

uint8_t Logics_Dimmer_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Dimmer* self = (Logics_Dimmer*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "Delay", &self->delayLeft},
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_BOOL, "AtMax", &self->atMax},
    {LOGICBLOCK_TYPE_BOOL, "AtMin", &self->atMin},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Dimmer_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Dimmer* self = (Logics_Dimmer*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "MaxValue", &self->maxInput},
    {LOGICBLOCK_TYPE_DEC, "MinValue", &self->minInput},
    {LOGICBLOCK_TYPE_DEC, "Speed", &self->speedInput},
    {LOGICBLOCK_TYPE_BOOL, "Push", &self->push},
    {LOGICBLOCK_TYPE_BOOL, "Toogle", &self->toogle},
    {LOGICBLOCK_TYPE_BOOL, "Up", &self->up},
    {LOGICBLOCK_TYPE_BOOL, "Down", &self->down},
    {LOGICBLOCK_TYPE_BOOL, "SetMax", &self->setMax},
    {LOGICBLOCK_TYPE_BOOL, "SetMin", &self->setMin},
    {LOGICBLOCK_TYPE_BOOL, "SetLast", &self->setLast},
    {LOGICBLOCK_TYPE_BOOL, "SetOff", &self->setOff},
    {LOGICBLOCK_TYPE_BOOL, "SetInput", &self->setInput},
    {LOGICBLOCK_TYPE_BOOL, "HoldInput", &self->holdInput},
    {LOGICBLOCK_TYPE_BOOL, "TempInput", &self->tempInput},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// With off at 0, a level of 60 is remembered and becomes 0, and the next toggle brings back 60. A
// remembered level outside the limits is clamped at the end of the pass.
void _Dimmer_Toggle(Logics_Dimmer* self)
{
  if (self->output <= self->off)
  {
    self->output = self->lastLevel;
    return;
  }
  self->lastLevel = self->output;
  self->output = self->off;
}

// The first step after a restart only starts the clock, so a ramp never jumps
// by the time since some earlier ramp.
void _Dimmer_RampStep(Logics_Dimmer* self, double now, uint8_t up)
{
  // A lastStep of 0 means the clock is stopped. Speed is the seconds for the full range: with 10
  // to 100 and speed 5 the rate is 18 per second, so 0.1 seconds move the level by 1.8. Passing a
  // limit is left to the clamp in Logics_Dimmer_Work.
  if (self->lastStep > 0.0)
  {
    double step = (self->max - self->min) / self->effectiveSpeed * (now - self->lastStep);
    self->output = up ? self->output + step : self->output - step;
  }
  self->lastStep = now;
}

// With a delay of 1, a press at 10.0 counts down until 11.0 and then ramps in the direction of
// rampUp. At a limit it rests for another delay and turns round.
void _Dimmer_PushHeld(Logics_Dimmer* self, double now)
{
  if (self->releaseEnd > 0.0)
  {
    // A second press inside the window: no toggle, the ramp turns round.
    self->releaseEnd = 0.0;
    self->rampUp = self->rampUp ? 0 : 1;
  }
  if (self->pressTimer == 0.0)
  {
    self->pressTimer = now + self->effectiveDelay;
    self->dwellEnd = 0.0;
    self->lastStep = 0.0;
    return;
  }
  if (self->pressTimer > now)
  {
    self->delayLeft = self->pressTimer - now;
    return;
  }
  self->delayLeft = 0.0;
  if (!self->rampUp && self->min < self->output)
  {
    _Dimmer_RampStep(self, now, 0);
    self->dwellEnd = 0.0;
    return;
  }
  if (self->rampUp && self->max > self->output)
  {
    _Dimmer_RampStep(self, now, 1);
    self->dwellEnd = 0.0;
    return;
  }
  // At a limit: rest, then ramp back the other way.
  if (self->dwellEnd == 0.0)
    self->dwellEnd = now + self->effectiveDelay;
  else if (self->dwellEnd > now)
    self->delayLeft = self->dwellEnd - now;
  else
  {
    // Without this restart the first step back would also cover the rest, a jump of about 18 at
    // the default settings.
    self->lastStep = 0.0;
    self->rampUp = self->rampUp ? 0 : 1;
  }
}

// Only a press shorter than the delay opens the window. Pressed at 10.0 and released at 10.3 with
// a delay of 1, it runs to 10.8 and then toggles, unless a new press comes first. With a delay of
// 0 no press is short, so the button only ramps.
void _Dimmer_PushReleased(Logics_Dimmer* self, double now)
{
  if (self->releaseEnd == 0.0)
  {
    if (self->pressTimer > 0.0 && self->pressTimer > now)
      self->releaseEnd = now + self->effectiveDelay * 0.5;
    self->delayLeft = 0.0;
  }
  else if (now < self->releaseEnd)
    self->delayLeft = self->releaseEnd - now;
  else
  {
    self->releaseEnd = 0.0;
    _Dimmer_Toggle(self);
  }
  // Cleared after the test above, which needs the old value to tell a short press from a long one.
  self->pressTimer = 0.0;
}

void Logics_Dimmer_Work(void* instance, double now, int32_t)
{
  Logics_Dimmer* self = (Logics_Dimmer*)instance;
  self->max = self->maxValue;
  self->min = self->minValue;
  self->off = self->offValue;
  self->effectiveSpeed = self->speed;
  self->effectiveDelay = self->delay;
  // The remembered level starts at 0 and is lifted to the constant minimum, so a first toggle from
  // off gives 10 by default.
  if (self->minValue > self->lastLevel)
    self->lastLevel = self->minValue;
  if (self->maxInput != nullptr)
    self->max = *self->maxInput;
  if (self->minInput != nullptr)
    self->min = *self->minInput;
  if (self->speedInput != nullptr)
    self->effectiveSpeed = *self->speedInput;
  // The minimum is raised before the maximum is compared with it, which leaves off <= min <= max
  // for the steps below.
  if (self->off > self->min)
    self->min = self->off;
  if (self->max < self->min)
    self->max = self->min;

  if (self->push != nullptr)
  {
    if (BlockKit_IsOne(self->push))
      _Dimmer_PushHeld(self, now);
    else
      _Dimmer_PushReleased(self, now);
  }
  if (self->toogle != nullptr && _Rose(self->toogle, &self->lastToogle))
    _Dimmer_Toggle(self);
  if (self->up != nullptr)
  {
    if (_Rose(self->up, &self->lastUp))
      self->lastStep = 0.0;
    if (BlockKit_IsOne(self->up))
      _Dimmer_RampStep(self, now, 1);
  }
  // With "Up" held as well, its step has already used the elapsed time, so the step down is 0 and
  // the level rises.
  if (self->down != nullptr)
  {
    if (_Rose(self->down, &self->lastDown))
      self->lastStep = 0.0;
    if (BlockKit_IsOne(self->down))
      _Dimmer_RampStep(self, now, 0);
  }
  // These four act as long as they are 1, and the last one wins: "SetOff" beats "SetLast",
  // "SetMin" and "SetMax".
  if (BlockKit_IsOne(self->setMax))
    self->output = self->max;
  if (BlockKit_IsOne(self->setMin))
    self->output = self->min;
  if (BlockKit_IsOne(self->setLast))
    self->output = self->lastLevel;
  if (BlockKit_IsOne(self->setOff))
    self->output = self->off;
  if (self->input != nullptr)
  {
    if (self->setInput != nullptr && _Rose(self->setInput, &self->lastSetInput))
      self->output = *self->input;
    if (BlockKit_IsOne(self->holdInput))
      self->output = *self->input;
    if (self->tempInput != nullptr)
    {
      // Read before _Rose overwrites it, since the fall can be seen only from the old state.
      // "Input" is taken once on the rise, while "HoldInput" follows it on each pass.
      uint8_t was = self->lastTempInput;
      if (_Rose(self->tempInput, &self->lastTempInput))
      {
        self->lastLevel = self->output;
        self->output = *self->input;
      }
      else if (was && !self->lastTempInput)
        self->output = self->lastLevel;
    }
  }

  // A zero speed makes a ramp step infinite or not a number; the limits turn it
  // into max or off.
  if (std::isnan(self->output))
    self->output = 0.0;
  // Off is the one level allowed below the minimum. With 0 and 10, a ramp down from 10 to 8.2
  // returns to 10, and a ramp up from 0 to 1.8 starts at 10.
  if (self->output > self->max)
    self->output = self->max;
  else if (self->output < self->off)
    self->output = self->off;
  else if (self->output != self->off && self->output < self->min)
    self->output = self->min;
  // Exact comparison works because the clamp assigns the limits themselves. Where minimum and off
  // are equal, atMin is 1 while active is 0.
  self->atMax = self->output == self->max ? 1 : 0;
  self->atMin = self->output == self->min ? 1 : 0;
  self->active = self->output != self->off ? 1 : 0;
}

} // namespace

int32_t Logics_Dimmer_Initialize(LogicBlock* block, void** instance)
{
  Logics_Dimmer* self = (Logics_Dimmer*)WAllocator_Calloc(sizeof(Logics_Dimmer));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Dimmer_GetOutputPtr;
  block->GetInputPtr = Logics_Dimmer_GetInputPtr;
  block->Work = Logics_Dimmer_Work;
  block->Dispose = BlockKit_Free;
  // The defaults are stored first and the constants are read over them.
  self->maxValue = 100.0;
  self->minValue = 10.0;
  self->offValue = 0.0;
  self->speed = 5.0;
  self->delay = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "MaxValue", &self->maxValue);
  LogicBlock_GetConstant_WLDEC(block, "MinValue", &self->minValue);
  LogicBlock_GetConstant_WLDEC(block, "OffValue", &self->offValue);
  LogicBlock_GetConstant_WLDEC(block, "Speed", &self->speed);
  LogicBlock_GetConstant_WLDEC(block, "Delay", &self->delay);
  // A negative delay would put the end of each wait in the past.
  if (self->delay < 0.0)
    self->delay = 0.0;
  *instance = self;
  return 0;
}

int32_t Logics_DimmerBlock_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_DIMMER, "Dimmer", Logics_Dimmer_Initialize},
  };
  return BlockKit_Register(types);
}
