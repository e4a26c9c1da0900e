/*
 * Steps through up to eight timed stages in a ring, one output on at a time, with an optional
 * pause between them. Logics_MultiStage_Work handles its inputs in a fixed order: Enabled,
 * freezing, stage times, ForceStage, NextStage, and then the step itself through
 * _MultiStage_Advance. The state is index (-1 for no stage), stageEnd (0 for not started) and
 * delayEnd (0 for no pause running), and the outputs are rebuilt from it at the end of a normal
 * run.
 */
#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

namespace
{

// The stage number 1..8 that a "Stage%iTime" (input) or "Stage%i" (output) name carries, or 0. The
// whole name must match, so "Stage3Time" is never taken for the output "Stage3".
int32_t _StageNumber(const char* name, bool input)
{
  // used stays -1 unless the scan reaches %n, so "Stage3" read as an input yields a number but is
  // still refused for its missing "Time".
  int32_t number = 0, used = -1;
  int32_t matched = input ? sscanf(name, "Stage%iTime%n", &number, &used) : sscanf(name, "Stage%i%n", &number, &used);
  if (matched != 1 || used < 0 || name[used] != '\0')
    return 0;
  return number >= 1 && number <= LOGICS_MULTISTAGE_STAGES ? number : 0;
}

uint8_t Logics_MultiStage_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MultiStage* self = (Logics_MultiStage*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (BlockKit_Is(name, "CurrentStage"))
      *out = &self->currentStage;
    else if (BlockKit_Is(name, "TimeToNext"))
      *out = &self->timeToNext;
    else
      return 0;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (BlockKit_Is(name, "Active"))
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
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (BlockKit_Is(name, "Enabled"))
      *out = (void**)&self->enabled;
    else if (BlockKit_Is(name, "Pause"))
      *out = (void**)&self->pause;
    else if (BlockKit_Is(name, "NextStage"))
      *out = (void**)&self->nextStage;
    else if (BlockKit_Is(name, "Inhibit"))
      *out = (void**)&self->inhibit;
    else
      return 0;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (BlockKit_Is(name, "ForceStage"))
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
    // A sequence not yet started looks only at stage 1. After "none" the index -1 steps to 0, so
    // the search begins at stage 1 again.
    self->index = self->stageEnd == 0.0 ? 0 : (self->index + 1) % LOGICS_MULTISTAGE_STAGES;
    looked = self->index;
    if (look == LOGICS_MULTISTAGE_STAGES)
    {
      // looked keeps the real index for the wait below, as -1 cannot index stageTime. With only
      // stage 3 set, to 10 s, its end passes seven other stages and the eighth look falls on
      // itself: no stage is on for 10 s, then stage 3 runs again.
      self->index = -1;
      break;
    }
    if (self->stageTime[self->index] != 0.0)
      break;
  }
  double wait = self->stageTime[looked];
  // Written as a negated test so that NaN, like 0 and negative times, also becomes 1 s.
  if (!(wait > 0.0))
    wait = 1.0;
  self->stageEnd = now + wait;
}

void Logics_MultiStage_Work(void* instance, double now, int32_t)
{
  Logics_MultiStage* self = (Logics_MultiStage*)instance;
  // An unconnected Enabled counts as on. Switching off clears stageEnd, so the sequence starts
  // over at stage 1.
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
  if (BlockKit_IsTrue(self->inhibit) || BlockKit_IsTrue(self->pause))
  {
    // The first frozen run notes the time left, later ones push the end ahead of the clock: with
    // an end of 130 at 100 the remainder is 30, and at 101 the end becomes 131.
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
    // A forced stage returns before the sequence is touched, so index and stageEnd wait unchanged
    // for its release. A value between whole numbers, such as 2.5, matches no stage and turns all
    // off.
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
    // nextMemory makes a held NextStage count once; it must go back to 0 before it can step again.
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
    // The first run past the end starts the pause, and later runs wait for delayEnd. A stage that
    // ends at 100 with a Delay of 1 gives way at 101. The very first start, with stageEnd 0, has
    // no pause.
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
    // Counts the pause in: 5 s of stage and a Delay of 1 show 6, and during the pause the first
    // term is negative.
    self->timeToNext = (self->stageEnd - now) + self->delay;
  }
  // Pause only freezes the time and leaves the stage on; Inhibit also turns it off.
  if (BlockKit_IsTrue(self->inhibit))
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
  block->Dispose = BlockKit_Free;
  for (int32_t i = 0; i < LOGICS_MULTISTAGE_STAGES; i++)
  {
    char name[16];
    snprintf(name, sizeof name, "Stage%iTime", (int)(i + 1));
    // The constants share the names of the inputs, and a connected input overwrites the value on
    // each enabled run.
    self->stageTime[i] = BlockKit_Constant(block, name, 10.0);
  }
  self->delay = BlockKit_Constant(block, "Delay", 1.0);
  *instance = self;
  return 0;
}
