/*
 * Shapes a Boolean input in time, as a pulse, an on or off delay, or a minimum or maximum
 * duration, by a type read once at initialization. Each run takes the period and input from the
 * links, lets a rising Toggle override the input, and passes the result to one mode function. The
 * modes share running, start, active and time, but each gives running and start its own meaning.
 * Only the pulse and the two delays look at Reset. Expiry is noticed only when Work runs, so a
 * change can come up to one pass late.
 */
#include "Libs/Logics/Blocks/Timing/TimerBlock.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cmath>
#include <cstring>

namespace
{

// "Type" as an unsigned number. Designers' tools write it as an integer or a real; a negative,
// huge or non-number value must not wrap onto a working type, so it saturates onto an inert one.
uint32_t _Timer_TypeConstant(LogicBlock* block)
{
  json_t* value = nullptr;
  if (LogicBlock_GetConstant(block, "Type", &value) == 0)
    return LOGICS_TIMER_PULSE;
  if (json_is_integer(value))
  {
    json_int_t number = json_integer_value(value);
    if (number < 0)
      return 0;
    // A plain cast would turn 4294967297 into 1, the pulse type.
    return number > (json_int_t)UINT32_MAX ? UINT32_MAX : (uint32_t)number;
  }
  if (json_is_real(value))
    return Logics_Timer_SaturateToUInt32(json_real_value(value));
  return LOGICS_TIMER_PULSE;
}

void _Timer_Set(Logics_Timer* self, uint8_t active, double time)
{
  self->active = active;
  self->time = time;
}

// Period 10, start 100 and now 103 give 7. Past the expiry this turns negative, so callers test
// for expiry themselves.
double _Timer_Left(const Logics_Timer* self, double now)
{
  return self->period - (now - self->start);
}

uint8_t _Timer_ResetOn(const Logics_Timer* self)
{
  return BlockKit_IsTrue(self->reset);
}

// Type 1. The retrigger memory is only set by the run after a start, so an input that stays true
// restarts the pulse once; designers' timings rely on that.
void _Timer_Pulse(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (self->running)
  {
    if (_Timer_ResetOn(self))
    {
      _Timer_Set(self, 0, P);
      self->start = 0.0;
      self->running = 0;
      self->resetLatch = 1;
    }
    else if (now > self->start + P)
    {
      _Timer_Set(self, 0, 0.0);
      self->start = 0.0;
      // While the input is held, running stays set, so it must fall before another pulse can
      // start.
      if (!in)
        self->running = 0;
    }
    else if (!in)
    {
      // A fall during the pulse rearms the restart: with a period of 5 begun at 100, low at 102
      // and high again at 103, the pulse lasts until after 108.
      self->retrigger = 0;
      self->time = _Timer_Left(self, now);
    }
    else if (!self->retrigger)
    {
      self->start = now;
      self->active = 1;
      self->resetLatch = 0;
      self->retrigger = 1;
      self->time = P;
    }
    else
      self->time = _Timer_Left(self, now);
    return;
  }
  // After a reset the pulse stays locked until one pass finds both Reset and the input false, so
  // an input held through the reset starts nothing.
  if (self->reset != nullptr && self->resetLatch)
  {
    if (*self->reset || in)
      return;
    _Timer_Set(self, 0, P);
    self->resetLatch = 0;
  }
  else if (in)
  {
    self->start = now;
    _Timer_Set(self, 1, P);
    self->running = 1;
  }
  else
  {
    _Timer_Set(self, 0, P);
    self->resetLatch = 0;
  }
}

// Types 2 and 3.
void _Timer_OnDelay(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (!self->running)
  {
    if (in)
    {
      self->start = now;
      self->running = 1;
    }
    _Timer_Set(self, 0, P);
    return;
  }
  if (_Timer_ResetOn(self))
  {
    _Timer_Set(self, 0, P);
    self->start = 0.0;
    self->running = 0;
  }
  else if (in || self->type == LOGICS_TIMER_ONDELAY_LATCHED)
  {
    if (now > self->start + P)
      _Timer_Set(self, 1, 0.0);
    else
      self->time = _Timer_Left(self, now);
  }
  else
  {
    self->start = 0.0;
    _Timer_Set(self, 0, 0.0);
    self->running = 0;
  }
}

// The start moves along with every pass that sees the input true, so the delay counts from the
// last of them: with a period of 5 and the input last true at 100, the output falls on the first
// pass at or after 105. Running stays set after that, which makes the time read 0 rather than the
// full period.
void _Timer_OffDelay(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (_Timer_ResetOn(self))
  {
    _Timer_Set(self, 0, P);
    self->start = 0.0;
    self->running = 0;
  }
  else if (in)
  {
    self->start = now;
    _Timer_Set(self, 1, P);
    self->running = 1;
  }
  else if (!self->running)
    _Timer_Set(self, 0, P);
  else if (now < self->start + P)
    self->time = _Timer_Left(self, now);
  else
    _Timer_Set(self, 0, 0.0);
}

// The minimum counts from the rise and is not renewed. With a period of 10 and a rise at 100, a
// release at 103 holds the output until 110, while a release at 115 switches it off at once.
void _Timer_MinimumOn(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (!self->running)
  {
    if (in)
    {
      self->start = now;
      self->running = 1;
    }
    _Timer_Set(self, in, P);
  }
  else if (in)
    self->time = now < self->start + P ? _Timer_Left(self, now) : 0.0;
  else
  {
    self->time = _Timer_Left(self, now);
    if (now >= self->start + P)
    {
      _Timer_Set(self, 0, 0.0);
      self->running = 0;
    }
  }
}

// A start above 0 marks a running off time.
void _Timer_MinimumOff(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (!self->running)
  {
    // The first rise passes straight through; an off time is owed only after the output has been
    // on.
    if (in)
    {
      self->start = 0.0;
      self->running = 1;
    }
    _Timer_Set(self, in, P);
  }
  else if (self->start > 0.0 && now < self->start + P)
    _Timer_Set(self, 0, _Timer_Left(self, now));
  else if (self->start > 0.0)
  {
    // The off time is over and the output follows the input again: with a period of 10 and a fall
    // at 100, a rise at 104 takes effect at 110.
    _Timer_Set(self, in, P);
    self->start = 0.0;
    if (!in)
      self->running = 0;
  }
  else
  {
    if (!in)
      self->start = now;
    _Timer_Set(self, in, P);
  }
}

// Running follows the input, not the output. After the limit it stays set with the output off, so
// a held input cannot switch on again until it has fallen for a pass.
void _Timer_MaximumOn(Logics_Timer* self, uint8_t in, double now)
{
  double P = self->period;
  if (!self->running)
  {
    if (in)
    {
      self->start = now;
      _Timer_Set(self, 1, P);
      self->running = 1;
    }
    else
      self->active = 0;
  }
  else if (!in)
  {
    _Timer_Set(self, 0, 0.0);
    self->running = 0;
  }
  else if (self->start + P > now)
    self->time = _Timer_Left(self, now);
  else
    _Timer_Set(self, 0, 0.0);
}

uint8_t Logics_Timer_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Timer* self = (Logics_Timer*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Timer_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Timer* self = (Logics_Timer*)instance;
  // As an input "Time" is the period; the output of the same name is the seconds left.
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Time", &self->timeIn},
    {LOGICBLOCK_TYPE_BOOL, "Enabled", &self->enabled},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
    {LOGICBLOCK_TYPE_BOOL, "Toggle", &self->toggle},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_Timer_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Timer* self = (Logics_Timer*)instance;
  // An unlinked Enabled counts as true.
  uint8_t in = self->enabled == nullptr || *self->enabled != 0 ? 1 : 0;
  // A linked period is read on every run, so a change also moves the end of a time already
  // running.
  if (self->timeIn != nullptr)
    self->period = *self->timeIn;
  if (self->toggle != nullptr)
  {
    // Only the rising edge acts; toggleMemory blocks repeats until Toggle is seen false.
    if (*self->toggle && !self->toggleMemory)
    {
      self->toggleMemory = 1;
      if (self->active)
      {
        _Timer_Set(self, 0, 0.0);
        self->running = 0;
        self->resetLatch = 0;
        self->retrigger = 0;
        self->start = 0.0;
        // Leaving here keeps a true input from switching the output on again in the same pass.
        return;
      }
      in = 1;
    }
    else if (!*self->toggle)
      self->toggleMemory = 0;
  }
  switch (self->type)
  {
  case LOGICS_TIMER_PULSE:
    _Timer_Pulse(self, in, now);
    break;
  case LOGICS_TIMER_ONDELAY:
  case LOGICS_TIMER_ONDELAY_LATCHED:
    _Timer_OnDelay(self, in, now);
    break;
  case LOGICS_TIMER_OFFDELAY:
    _Timer_OffDelay(self, in, now);
    break;
  case LOGICS_TIMER_MINIMUM_ON:
    _Timer_MinimumOn(self, in, now);
    break;
  case LOGICS_TIMER_MINIMUM_OFF:
    _Timer_MinimumOff(self, in, now);
    break;
  case LOGICS_TIMER_MAXIMUM_ON:
    _Timer_MaximumOn(self, in, now);
    break;
  default:
    break;
  }
}

} // namespace

uint32_t Logics_Timer_SaturateToUInt32(double value)
{
  return BlockKit_ToU32(value);
}

int32_t Logics_Timer_Initialize(LogicBlock* block, void** instance)
{
  // The modes rely on the zeroed memory: running, start and the latches must begin clear.
  Logics_Timer* self = (Logics_Timer*)WAllocator_Calloc(sizeof(Logics_Timer));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Timer_GetOutputPtr;
  block->GetInputPtr = Logics_Timer_GetInputPtr;
  block->Work = Logics_Timer_Work;
  block->Dispose = BlockKit_Free;
  self->type = _Timer_TypeConstant(block);
  // The getter reads the text "nan" as a number; a period that is not one never expires.
  double period = 1.0;
  // The getter returns 0 when it has no value, unlike the initializers, where 0 means success.
  if (LogicBlock_GetConstant_WLDEC(block, "Time", &period) == 0 || std::isnan(period))
    period = 1.0;
  self->period = period;
  *instance = self;
  return 0;
}
