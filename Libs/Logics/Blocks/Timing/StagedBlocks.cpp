/*
 * Implements three blocks that drive on/off outputs through timed phases: a sequence of stages, an
 * output with minimum on and off times, and a position estimate for an actuator moved by increase
 * and decrease signals. Each Initialize allocates a zeroed instance, installs the callbacks and
 * loads the constants; Work then advances a small state machine kept in that instance, in which a
 * time of 0 mostly means "not set". The stages and the actuator run on the `now` they are given.
 * The minimum times use the system clock instead, because their hold end is stored and read back
 * at the next start.
 */
#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{

uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// A decimal constant; absent ones and ones that are not numbers keep the default.
double _Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return value;
}

uint8_t _IsTrue(const uint8_t* slot)
{
  return slot != nullptr && *slot != 0 ? 1 : 0;
}

// The stage number 1..8 that a "Stage%iTime" (input) or "Stage%i" (output) name carries, or 0. The
// whole name must match, so "Stage3Time" is never taken for the output "Stage3".
int32_t _StageNumber(const char* name, bool input)
{
  // %n is not counted in sscanf's result and is reached only when the text before it matched. For
  // the input form, "Stage3" therefore gives matched 1 but leaves used at -1; for the output form,
  // "Stage3Time" stops at used 6 on the "T". Both return 0.
  int32_t number = 0, used = -1;
  int32_t matched = input ? sscanf(name, "Stage%iTime%n", &number, &used) : sscanf(name, "Stage%i%n", &number, &used);
  if (matched != 1 || used < 0 || name[used] != '\0')
    return 0;
  return number >= 1 && number <= LOGICS_MULTISTAGE_STAGES ? number : 0;
}

/* ------------------------------------------------------------ MultiStage */

uint8_t Logics_MultiStage_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MultiStage* self = (Logics_MultiStage*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (_Is(name, "CurrentStage"))
      *out = &self->currentStage;
    else if (_Is(name, "TimeToNext"))
      *out = &self->timeToNext;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Active"))
  {
    *out = &self->active;
    return 1;
  }
  int32_t number = _StageNumber(name, false);
  if (number == 0)
    return 0;
  *out = &self->stage[number - 1];
  return 1;
}

uint8_t Logics_MultiStage_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_MultiStage* self = (Logics_MultiStage*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (_Is(name, "Enabled"))
      *out = (void**)&self->enabled;
    else if (_Is(name, "Pause"))
      *out = (void**)&self->pause;
    else if (_Is(name, "NextStage"))
      *out = (void**)&self->nextStage;
    else if (_Is(name, "Inhibit"))
      *out = (void**)&self->inhibit;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "ForceStage"))
  {
    *out = (void**)&self->forceStage;
    return 1;
  }
  int32_t number = _StageNumber(name, true);
  if (number == 0)
    return 0;
  *out = (void**)&self->stageTimeIn[number - 1];
  return 1;
}

void _MultiStage_AllOff(Logics_MultiStage* self)
{
  memset(self->stage, 0, sizeof self->stage);
}

// The next stage whose time is not 0, at most eight looks; the eighth look always ends on "none".
void _MultiStage_Advance(Logics_MultiStage* self, double now)
{
  self->delayEnd = 0.0;
  int32_t looked = 0;
  for (int32_t look = 1; look <= LOGICS_MULTISTAGE_STAGES; look++)
  {
    self->index = self->stageEnd == 0.0 ? 0 : (self->index + 1) % LOGICS_MULTISTAGE_STAGES;
    looked = self->index;
    // Coming from a running stage, the eighth look is back at that same stage. With only stage 3
    // in use, the looks after it go 4 to 8, 1, 2 and 3, and the index becomes -1: everything is
    // off for as long as stage 3 lasts, and the next advance finds stage 3 again.
    if (look == LOGICS_MULTISTAGE_STAGES)
    {
      self->index = -1;
      break;
    }
    if (self->stageTime[self->index] != 0.0)
      break;
  }
  double wait = self->stageTime[looked];
  // Written as a negation so that a time that is not a number gets the 1 s as well, like zero and
  // negative ones. Without it, stageEnd could never be passed, or would be over at once.
  if (!(wait > 0.0))
    wait = 1.0;
  self->stageEnd = now + wait;
}

void Logics_MultiStage_Work(void* instance, double now, int32_t)
{
  Logics_MultiStage* self = (Logics_MultiStage*)instance;
  if (self->enabled != nullptr && *self->enabled == 0)
  {
    self->active = 0;
    self->currentStage = 0.0;
    self->timeToNext = 0.0;
    _MultiStage_AllOff(self);
    self->stageEnd = 0.0;
    self->index = 0;
    return;
  }
  if (_IsTrue(self->inhibit) || _IsTrue(self->pause))
  {
    // The first held pass saves the time left, and later ones push stageEnd ahead of now by that
    // amount. With stageEnd 130 and a pause from 100, 30 s are saved; at 150 stageEnd becomes 180,
    // and after the release the stage runs out from there.
    if (self->remainder != 0.0)
      self->stageEnd = now + self->remainder;
    else
      self->remainder = self->stageEnd - now;
  }
  else
    self->remainder = 0.0;
  for (int32_t i = 0; i < LOGICS_MULTISTAGE_STAGES; i++)
  {
    if (self->stageTimeIn[i] != nullptr)
      self->stageTime[i] = *self->stageTimeIn[i];
  }
  if (self->forceStage != nullptr)
  {
    double forced = *self->forceStage;
    // A force only writes the outputs and returns. The index and stageEnd stay as they are, so
    // after the release the sequence goes on from its own clock, which may have run out in the
    // meantime.
    if (forced >= 1.0 && forced <= (double)LOGICS_MULTISTAGE_STAGES)
    {
      for (int32_t i = 0; i < LOGICS_MULTISTAGE_STAGES; i++)
        self->stage[i] = (double)(i + 1) == forced ? 1 : 0;
      self->currentStage = forced;
      self->timeToNext = 0.0;
      return;
    }
  }
  if (self->nextStage != nullptr)
  {
    // A rising edge ends the current stage by moving its end to now, and the check below then acts
    // in this same pass. nextMemory keeps a held input from skipping a stage on every pass.
    if (*self->nextStage == 0)
      self->nextMemory = 0;
    else if (!self->nextMemory)
    {
      self->stageEnd = now;
      self->nextMemory = 1;
    }
  }
  if (now >= self->stageEnd)
  {
    // A finished stage first opens the pause, and only a later pass at or after delayEnd advances.
    // With 10 s stages and a delay of 1 s, a start at 100 ends at 110, the pause lasts until 111,
    // and the next stage then runs to 121. The very first start has stageEnd 0 and goes straight
    // to the advance, without a pause.
    if (self->stageEnd > 0.0 && self->delay > 0.0 && self->delayEnd == 0.0)
    {
      self->delayEnd = now + self->delay;
      _MultiStage_AllOff(self);
    }
    else if (!(self->stageEnd != 0.0 && self->delay != 0.0 && now < self->delayEnd))
      _MultiStage_Advance(self, now);
  }
  if (self->index < 0)
  {
    self->currentStage = 0.0;
    self->timeToNext = 0.0;
  }
  else
  {
    self->currentStage = (double)(self->index + 1);
    // The index moves only when the pause is over, so the pause counts as part of the stage before
    // it. With stageEnd 110 and a delay of 1 s, this gives 7 at 104 and 0.5 at 110.5.
    self->timeToNext = (self->stageEnd - now) + self->delay;
  }
  // "Inhibit" freezes the clock just as "Pause" does, but also takes the outputs away. Under
  // "Pause" alone the current stage stays on.
  if (_IsTrue(self->inhibit))
  {
    self->active = 0;
    self->currentStage = 0.0;
    _MultiStage_AllOff(self);
    return;
  }
  // During the pause between stages every stage is off, also one that a force just released had on.
  _MultiStage_AllOff(self);
  if (self->delayEnd == 0.0 && self->index >= 0)
    self->stage[self->index] = 1;
  self->active = 1;
}

/* ------------------------------------------------------------ MinOnMinOff */

uint8_t Logics_MinOnMinOff_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (!_Is(name, "Time"))
      return 0;
    *out = &self->time;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Output"))
    *out = &self->output;
  else if (_Is(name, "Blocked"))
    *out = &self->blocked;
  else
    return 0;
  return 1;
}

uint8_t Logics_MinOnMinOff_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (!_Is(name, "Input"))
      return 0;
    *out = (void**)&self->input;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "MinOn"))
    *out = (void**)&self->minOnIn;
  else if (_Is(name, "MinOff"))
    *out = (void**)&self->minOffIn;
  else
    return 0;
  return 1;
}

// The output is kept for the next start without a write of its own; the hold end that goes with it
// is written at once, and that write carries both.
void _MinOnMinOff_Store(Logics_MinOnMinOff* self)
{
  // json_boolean yields one of Jansson's shared constants, so there is no reference to release
  // here.
  LogicBlock_SetStorageValue(self->block, "currentOutput", json_boolean(self->output), 0);
  LogicBlock_SetStorage_WLDEC(self->block, "nextTime", self->holdEnd, 1);
}

void Logics_MinOnMinOff_Work(void* instance, double, int32_t)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)instance;
  if (self->input == nullptr)
  {
    self->output = 0;
    self->time = 0.0;
    return;
  }
  // The first pass with a connected input decides nothing, so the output restored from storage
  // stands for that pass.
  if (!self->ran)
  {
    self->ran = 1;
    return;
  }
  double t = (double)SystemTimeMS() / 1000.0;
  double minOn = self->minOnIn != nullptr ? *self->minOnIn : self->minOn;
  double minOff = self->minOffIn != nullptr ? *self->minOffIn : self->minOff;
  // Clearing the hold and following the input are separate passes. With "MinOn" 60, an input that
  // comes on at 1000 sets the hold end to 1060; if it drops at 1010 the output stays on with 50 s
  // left. The pass at 1060 only clears the hold, and the one after it switches off and starts the
  // "MinOff" hold.
  if (self->holdEnd != 0.0 && self->holdEnd <= t)
  {
    self->holdEnd = 0.0;
    _MinOnMinOff_Store(self);
  }
  else if (self->holdEnd == 0.0 && (*self->input != 0) != (self->output != 0))
  {
    self->output = *self->input != 0 ? 1 : 0;
    // The new state picks the hold: after switching on the minimum on time applies, after
    // switching off the minimum off time.
    self->holdEnd = t + (self->output ? minOn : minOff);
    _MinOnMinOff_Store(self);
  }
  if (self->holdEnd > t)
  {
    self->blocked = 1;
    self->time = self->holdEnd - t;
  }
  else
  {
    self->blocked = 0;
    self->time = 0.0;
  }
}

/* ------------------------------------------------------------ IncreaseDecrease */

uint8_t Logics_IncreaseDecrease_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (_Is(name, "Position"))
      *out = &self->position;
    else if (_Is(name, "Startup"))
      *out = &self->startup;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Increase"))
    *out = &self->increase;
  else if (_Is(name, "Decrease"))
    *out = &self->decrease;
  else
    return 0;
  return 1;
}

uint8_t Logics_IncreaseDecrease_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Input"))
    *out = (void**)&self->input;
  else if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Disable"))
    *out = (void**)&self->disable;
  else
    return 0;
  return 1;
}

void Logics_IncreaseDecrease_Work(void* instance, double now, int32_t)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)instance;
  self->increase = 0;
  self->decrease = 0;
  if (_IsTrue(self->disable))
  {
    // Keeps the disabled time from being counted as travel in the next step; the position estimate
    // stays as it is.
    self->lastRun = now;
    return;
  }
  // startupEnd goes through three states: 0 before the first run, then the end time of the homing
  // move, and -1 once that is done. Homing drives down for one full travel time, long enough from
  // wherever the actuator stands, so that the estimate starts from a known position.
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
  // Without an earlier run there is no elapsed time to turn into travel, so this pass only sets
  // the base.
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
  // The dead zone decides only whether a move begins; once begun, moving keeps it going until the
  // target is reached exactly. At position 40 with a dead zone of 0.2, a target of 40.1 starts
  // nothing, while 45 runs all the way to 45.
  if (self->moving || std::fabs(self->position - target) > self->deadZone)
  {
    self->moving = 1;
    // The full range is covered in the travel time: with 0 to 100 in 120 s, a pass 1.2 s after the
    // last one moves the estimate by 1.0.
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
    // With a minimum of 0 and edges of 0.2, a target of 0.1 keeps "Decrease" on pass after pass,
    // even when the estimate has already arrived. The same holds for "Increase" with a target
    // above 99.8.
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

void _Staged_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

} // namespace

int32_t Logics_MultiStage_Initialize(LogicBlock* block, void** instance)
{
  Logics_MultiStage* self = (Logics_MultiStage*)WAllocator_Calloc(sizeof(Logics_MultiStage));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_MultiStage_GetOutputPtr;
  block->GetInputPtr = Logics_MultiStage_GetInputPtr;
  block->Work = Logics_MultiStage_Work;
  block->Dispose = _Staged_Dispose;
  // The constants carry the same names as the decimal inputs. A connected input overwrites its
  // stage time on each enabled pass, so these values matter for the unconnected ones.
  for (int32_t i = 0; i < LOGICS_MULTISTAGE_STAGES; i++)
  {
    char name[16];
    snprintf(name, sizeof name, "Stage%iTime", (int)(i + 1));
    self->stageTime[i] = _Constant(block, name, 10.0);
  }
  self->delay = _Constant(block, "Delay", 1.0);
  *instance = self;
  return 0;
}

int32_t Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)WAllocator_Calloc(sizeof(Logics_MinOnMinOff));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_MinOnMinOff_GetOutputPtr;
  block->GetInputPtr = Logics_MinOnMinOff_GetInputPtr;
  block->Work = Logics_MinOnMinOff_Work;
  block->Dispose = _Staged_Dispose;
  self->minOn = _Constant(block, "MinOn", 60.0);
  self->minOff = _Constant(block, "MinOff", 60.0);
  uint8_t output = 0;
  // The storage getters report success with 0, so the output and the hold end are taken over only
  // when they were found. Together they let a hold that began before a restart run to its end.
  if (LogicBlock_GetStorage_Bool(block, "currentOutput", &output) == 0)
    self->output = output ? 1 : 0;
  double holdEnd = 0.0;
  // A stored hold end that is no number would hold the output for good.
  if (LogicBlock_GetStorage_WLDEC(block, "nextTime", &holdEnd) == 0 && std::isfinite(holdEnd))
    self->holdEnd = holdEnd;
  *instance = self;
  return 0;
}

int32_t Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance)
{
  Logics_IncreaseDecrease* self = (Logics_IncreaseDecrease*)WAllocator_Calloc(sizeof(Logics_IncreaseDecrease));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_IncreaseDecrease_GetOutputPtr;
  block->GetInputPtr = Logics_IncreaseDecrease_GetInputPtr;
  block->Work = Logics_IncreaseDecrease_Work;
  block->Dispose = _Staged_Dispose;
  self->time = _Constant(block, "Time", 120.0);
  // The travel time is a divisor in Logics_IncreaseDecrease_Work, so it must not be 0.
  if (self->time == 0.0)
    self->time = 120.0;
  self->max = _Constant(block, "Max", 100.0);
  self->min = _Constant(block, "Min", 0.0);
  self->edges = _Constant(block, "Edges", 0.2);
  self->deadZone = _Constant(block, "DeadZone", 0.2);
  // With a negative dead zone the start test would hold even with the estimate on target, and
  // "Decrease" would come on again in every pass.
  if (self->deadZone < 0.0)
    self->deadZone = 0.2;
  *instance = self;
  return 0;
}

int32_t Logics_StagedBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_INCREASEDECREASE, "IncreaseDecrease", Logics_IncreaseDecrease_Initialize},
    {LOGICS_TYPE_MULTISTAGE, "MultiStage", Logics_MultiStage_Initialize},
    {LOGICS_TYPE_MINONMINOFF, "MinOnMinOff", Logics_MinOnMinOff_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
