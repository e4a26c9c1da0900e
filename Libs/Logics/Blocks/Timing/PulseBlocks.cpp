/*
 * Implements three signal generators whose outputs follow the `now` passed to each Work call. An
 * Initialize function gets a zeroed instance from _Allocate, which also installs the callbacks on
 * the block, and then reads the constants that serve as starting parameters. The slot lookups hand
 * out addresses inside that instance: of a value field for an output, of a pointer field for an
 * input. Work reads its inputs through those pointers, where null means unconnected, and writes
 * the output fields in place. What a generator must remember between passes, such as its last or
 * next switch time, lives in the same instance.
 */
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace
{

uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// An unconnected slot counts as neither true nor false, since this and _IsFalse both return 0 for
// null. So an unconnected "Enabled" lets a block run, and an unconnected "Pause" does not stop it.
uint8_t _IsTrue(const uint8_t* slot)
{
  return slot != nullptr && *slot != 0 ? 1 : 0;
}

uint8_t _IsFalse(const uint8_t* slot)
{
  return slot != nullptr && *slot == 0 ? 1 : 0;
}

// A decimal constant; absent ones and ones that are not numbers (the getter reads the text "nan"
// as one) keep the default.
double _Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  if (LogicBlock_GetConstant_WLDEC(block, name, &value) == 0 || std::isnan(value))
    return fallback;
  return value;
}

/* ------------------------------------------------------------ Pulser */

double _Pulser_Bound(double period)
{
  // Zero and negative periods are raised to the minimum too, so every switch moves the next switch
  // time forward.
  return period < LOGICS_PULSER_MINIMUM_PERIOD ? LOGICS_PULSER_MINIMUM_PERIOD : period;
}

// A non-number from upstream would make the next switch time a non-number, and the train would
// never switch again even after the input recovered; the stored period stays instead.
void _Pulser_Replace(const double* input, double* period)
{
  if (input != nullptr && !std::isnan(*input))
    *period = _Pulser_Bound(*input);
}

uint8_t Logics_Pulser_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Pulser* self = (Logics_Pulser*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "State"))
    *out = &self->state;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "TimeToOn"))
    *out = &self->timeToOn;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "TimeToOff"))
    *out = &self->timeToOff;
  else
    return 0;
  return 1;
}

// Hands out the address of the pointer field itself, so that the slot can be pointed at a source
// value. Type and name must both match; on 0, *out has not been written.
uint8_t Logics_Pulser_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Pulser* self = (Logics_Pulser*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (_Is(name, "Enabled"))
      *out = (void**)&self->enabled;
    else if (_Is(name, "Reset"))
      *out = (void**)&self->reset;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "OnPeriod"))
    *out = (void**)&self->onPeriodIn;
  else if (_Is(name, "OffPeriod"))
    *out = (void**)&self->offPeriodIn;
  else
    return 0;
  return 1;
}

void Logics_Pulser_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Pulser* self = (Logics_Pulser*)instance;
  // Clearing started and next makes the train begin afresh after re-enabling, with an on phase at
  // once, instead of resuming where it stopped.
  if (_IsFalse(self->enabled))
  {
    self->state = 0;
    self->timeToOn = 0.0;
    self->timeToOff = 0.0;
    self->started = 0;
    self->next = 0.0;
    self->resetMemory = 0;
    return;
  }
  if (self->reset != nullptr)
  {
    // Acts on the rising edge only; resetMemory keeps a held "Reset" from restarting the train on
    // every pass. With started at 0 the switch is due in this same pass, so a reset begins a new
    // on phase and does not hold the output off.
    if (*self->reset && !self->resetMemory)
    {
      self->resetMemory = 1;
      self->state = 0;
      self->started = 0;
      self->next = 0.0;
    }
    else if (!*self->reset)
      self->resetMemory = 0;
  }
  _Pulser_Replace(self->onPeriodIn, &self->onPeriod);
  _Pulser_Replace(self->offPeriodIn, &self->offPeriod);
  // The next switch counts from the last one, not from now, so a slow pass does not shift the
  // train; after a stall it switches on every pass until it has caught up.
  uint8_t due = !self->started || now >= self->next ? 1 : 0;
  // A next of 0 means there is no earlier switch to count from, so now is taken. With 2 s on and 3
  // s off, a start at 100 sets next to 102; if the pass comes at 102.5, the off phase still ends
  // at 102 + 3 = 105, not 105.5.
  double from = self->next != 0.0 ? self->next : now;
  if (self->state && due)
  {
    self->timeToOff = 0.0;
    self->timeToOn = self->offPeriod;
    self->next = self->offPeriod + from;
    self->state = 0;
    self->started = 1;
  }
  else if (self->state)
  {
    self->timeToOn = 0.0;
    self->timeToOff = self->next - now;
    // A period shortened during the phase acts at once: with next at 110 and now at 101, a cut
    // from 10 s to 2 s leaves 2 s instead of 9 and moves next to 103. A lengthened period first
    // counts in the following on phase.
    if (self->timeToOff > self->onPeriod)
    {
      self->timeToOff = self->onPeriod;
      self->next = now + self->onPeriod;
    }
  }
  else if (due)
  {
    self->timeToOn = 0.0;
    self->timeToOff = self->onPeriod;
    self->next = self->onPeriod + from;
    self->state = 1;
    self->started = 1;
  }
  else
  {
    self->timeToOff = 0.0;
    self->timeToOn = self->next - now;
    if (self->timeToOn > self->offPeriod)
    {
      self->timeToOn = self->offPeriod;
      self->next = now + self->offPeriod;
    }
  }
}

/* ------------------------------------------------------------ PWM */

uint8_t Logics_PWM_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_PWM* self = (Logics_PWM*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Output"))
    *out = &self->output;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "TimeToNext"))
    *out = &self->timeToNext;
  else
    return 0;
  return 1;
}

uint8_t Logics_PWM_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PWM* self = (Logics_PWM*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Duty"))
    *out = (void**)&self->duty;
  else if (_Is(name, "Interval"))
    *out = (void**)&self->intervalIn;
  else
    return 0;
  return 1;
}

void Logics_PWM_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_PWM* self = (Logics_PWM*)instance;
  if (self->duty == nullptr)
    return;
  double duty = *self->duty;
  double I = self->intervalIn != nullptr ? *self->intervalIn : self->interval;
  // At the ends of the range there is no cycle to time. The last switch time stays as it was, so
  // once the duty is back in range the phase is measured from that older switch and may be over on
  // the first pass.
  if (duty <= 0.0 || duty >= 100.0)
  {
    self->output = duty > 0.0 ? 1 : 0;
    self->timeToNext = 0.0;
    return;
  }
  double W = self->minWidth;
  double e = duty / 100.0 * I;
  double onTime, offTime;
  // A phase that would fall short of the minimum width is stretched to it at the cost of the
  // other, so both still add up to I. With I = 240 and W = 1, duty 0.2 gives e = 0.48 and so 1 s
  // on, 239 s off; duty 25 gives 60 and 180; duty 99.9 would leave 0.24 s off and becomes 239 on,
  // 1 off.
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
  // The end is worked out again from last on each pass, so a new duty or interval also changes the
  // phase under way: 70 s into an on phase of 120 s, a cut to 48 s ends it on this pass.
  double end = self->last + (self->output ? onTime : offTime);
  double left = end - now;
  self->timeToNext = left > 0.0 ? left : 0.0;
  if (end <= now)
  {
    // The new phase counts from now, not from the computed end. A late pass therefore lengthens
    // the cycle, unlike in the Pulser, but never eats into the next phase and its minimum width.
    self->last = now;
    self->output = self->output ? 0 : 1;
  }
}

/* ------------------------------------------------------------ SineWave */

// M_PI is not in the C++ standard; the gateway's C library only gives it in some modes.
constexpr double kPi = 3.14159265358979323846;

uint8_t Logics_SineWave_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_SineWave* self = (Logics_SineWave*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Output"))
    *out = &self->output;
  else if (_Is(name, "Phase"))
    *out = &self->phase;
  else
    return 0;
  return 1;
}

uint8_t Logics_SineWave_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_SineWave* self = (Logics_SineWave*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (_Is(name, "Enable"))
      *out = (void**)&self->enable;
    else if (_Is(name, "Sync"))
      *out = (void**)&self->sync;
    else if (_Is(name, "Pause"))
      *out = (void**)&self->pause;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Frequency"))
    *out = (void**)&self->frequencyIn;
  else if (_Is(name, "Amplitude"))
    *out = (void**)&self->amplitudeIn;
  else if (_Is(name, "Offset"))
    *out = (void**)&self->offsetIn;
  else
    return 0;
  return 1;
}

void Logics_SineWave_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_SineWave* self = (Logics_SineWave*)instance;
  if (_IsFalse(self->enable))
  {
    self->output = 0.0;
    self->phase = 0.0;
    return;
  }
  if (self->sync != nullptr)
  {
    // Setting last along with the phase makes dt 0 further down, so unless the block is paused,
    // this pass outputs exactly the offset. syncMemory lets a held "Sync" act only once.
    if (*self->sync && !self->syncMemory)
    {
      self->last = now;
      self->phase = 0.0;
      self->syncMemory = 1;
    }
    else if (!*self->sync)
      self->syncMemory = 0;
  }
  if (_IsTrue(self->pause))
  {
    // Moving last along keeps the paused time out of dt, so the wave goes on from the phase at
    // which it stopped. The output holds its value meanwhile.
    self->last = now;
    return;
  }
  if (self->frequencyIn != nullptr)
    self->frequency = *self->frequencyIn;
  if (self->amplitudeIn != nullptr)
    self->amplitude = *self->amplitudeIn;
  if (self->offsetIn != nullptr)
    self->offset = *self->offsetIn;
  // The first run only sets the time base, rounded down to a whole second. Started at 12.3 s, a
  // run at 12.4 s sees dt = 0.4, which at 1 Hz and from phase 0 gives 144 degrees.
  if (self->last == 0.0)
  {
    self->last = floor(now);
    return;
  }
  double dt = now - self->last;
  double x = self->phase + 360.0 * self->frequency * dt;
  // Adding up the phase instead of computing it from the absolute time lets the frequency change
  // without a jump. From 350 degrees, 0.1 s at 0.5 Hz adds 18, and 368 is stored as 8. fmod keeps
  // the sign, so a negative frequency can give a negative phase.
  self->phase = fmod(x, 360.0);
  self->output = self->amplitude * sin(self->phase * kPi / 180.0) + self->offset;
  self->last = now;
}

void _Free(void* instance)
{
  WAllocator_Free(instance);
}

// The Work functions rely on the zeroed memory: null slots read as unconnected, and the flags and
// switch times start at 0. No constructor runs, so T must be valid as all zero bytes. When memory
// is short the block is left untouched.
template <typename T>
T* _Allocate(LogicBlock* block, LogicBlock_GetOutputPtrFn output, LogicBlock_GetInputPtrFn input,
             LogicBlock_WorkFn work)
{
  T* self = (T*)WAllocator_Calloc(sizeof(T));
  if (self == nullptr)
    return nullptr;
  self->block = block;
  block->GetOutputPtr = output;
  block->GetInputPtr = input;
  block->Work = work;
  block->Dispose = _Free;
  return self;
}

} // namespace

int32_t Logics_Pulser_Initialize(LogicBlock* block, void** instance)
{
  Logics_Pulser* self =
    _Allocate<Logics_Pulser>(block, Logics_Pulser_GetOutputPtr, Logics_Pulser_GetInputPtr, Logics_Pulser_Work);
  if (self == nullptr)
    return -1;
  self->onPeriod = _Pulser_Bound(_Constant(block, "OnPeriod", 1.0));
  self->offPeriod = _Pulser_Bound(_Constant(block, "OffPeriod", 1.0));
  *instance = self;
  return 0;
}

int32_t Logics_PWM_Initialize(LogicBlock* block, void** instance)
{
  Logics_PWM* self = _Allocate<Logics_PWM>(block, Logics_PWM_GetOutputPtr, Logics_PWM_GetInputPtr, Logics_PWM_Work);
  if (self == nullptr)
    return -1;
  self->interval = _Constant(block, "Interval", 240.0);
  self->minWidth = _Constant(block, "MinWidth", 1.0);
  LogicBlock_GetConstant_BOOL(block, "StartMode", &self->startMode);
  // The zero from the allocation would read as a switch made at second 0; a negative value selects
  // the first-run branch in Logics_PWM_Work.
  self->last = -1.0;
  *instance = self;
  return 0;
}

int32_t Logics_SineWave_Initialize(LogicBlock* block, void** instance)
{
  Logics_SineWave* self = _Allocate<Logics_SineWave>(block, Logics_SineWave_GetOutputPtr,
                                                     Logics_SineWave_GetInputPtr, Logics_SineWave_Work);
  if (self == nullptr)
    return -1;
  self->frequency = _Constant(block, "Frequency", 1.0);
  self->amplitude = _Constant(block, "Amplitude", 1.0);
  self->offset = _Constant(block, "Offset", 1.0);
  *instance = self;
  return 0;
}

int32_t Logics_PulseBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_PULSER, "Pulser", Logics_Pulser_Initialize},
    {LOGICS_TYPE_PWM, "PWM", Logics_PWM_Initialize},
    {LOGICS_TYPE_SINEWAVE, "SineWave", Logics_SineWave_Initialize},
  };
  // Taking the count from the array keeps it right when a row is added.
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
