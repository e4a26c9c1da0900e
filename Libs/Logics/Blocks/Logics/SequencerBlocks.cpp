/*
 * Turns one number into a set of on/off stages in two ways. Sequencer compares the number with a
 * pair of thresholds per stage, and its work function hands the stages one by one to a step
 * function that also enforces minimum times and the delays shared by the whole block.
 * BinarySequencer keeps no timers: it maps a percentage to a binary number whose bits are the
 * stages. Both expose their stage bytes through the same name lookup, and both leave times and
 * thresholds to constants read once at creation.
 */
#include "Libs/Logics/Blocks/Logics/SequencerBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/BitHelper.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// The stage 1..count that "Stage%i" names; 0 for any other name.
uint32_t _StageOfName(const char* name, uint32_t count)
{
  // Five letters, at most ten digits and the terminator make 16 bytes, so even the largest 32-bit
  // number fits.
  char text[16];
  for (uint32_t i = 1; i <= count; i++)
  {
    snprintf(text, sizeof text, "Stage%u", i);
    if (BlockKit_Is(name, text))
      return i;
  }
  // 0 can mean "no such stage" because stage names count from 1; callers must test for it before
  // subtracting 1 for the index.
  return 0;
}

// The "Stage%i" output among count stage bytes.
uint8_t _StageOutput(uint8_t* stages, uint32_t count, const char* name, void** out)
{
  uint32_t stage = _StageOfName(name, count);
  if (stage == 0)
    return 0;
  *out = &stages[stage - 1];
  return 1;
}

/* ------------------------------------------------------------ Sequencer */

uint8_t Logics_Sequencer_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Sequencer* self = (Logics_Sequencer*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (!BlockKit_Is(name, "StageCount"))
      return 0;
    *out = &self->stageCount;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (BlockKit_Is(name, "Enabled"))
  {
    *out = &self->enabled;
    return 1;
  }
  return _StageOutput(self->stage, LOGICS_SEQUENCER_STAGES, name, out);
}

uint8_t Logics_Sequencer_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Sequencer* self = (Logics_Sequencer*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Enable", &self->enable},
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Switches one stage at most once per call. A running minimum time blocks both directions; after
// it, the thresholds decide what is wanted and the block-wide delay decides whether it may happen
// now. An input that is not a number fails the comparisons, so the stage holds.
void _Sequencer_StageStep(Logics_Sequencer* self, uint32_t i, double v, double now)
{
  Logics_SequencerStage* stage = &self->stages[i];
  if (stage->minEnd > 0.0)
  {
    // The pass on which the minimum time runs out only clears it.
    if (stage->minEnd <= now)
      stage->minEnd = 0.0;
    return;
  }
  uint8_t on = self->stage[i];
  uint8_t wantOn = 0;
  uint8_t wantOff = 0;
  // The gap between the thresholds is the hysteresis. With on = 20 and off = 18 the stage switches
  // on at 20, stays on at 19 and goes off below 18. With on = 18 and off = 20 it switches on below
  // 18 and goes off from 20 upward.
  if (stage->mode == 1)
  {
    wantOn = !on && v >= stage->on ? 1 : 0;
    wantOff = on && v < stage->off ? 1 : 0;
  }
  else
  {
    wantOn = !on && v < stage->on ? 1 : 0;
    wantOff = on && v >= stage->off ? 1 : 0;
  }
  // nextOn is shared by all stages and moves as soon as one switches. With StageDelayOn = 2, a
  // stage switching on at 100 sets it to 102, so later stages in the same pass already have to
  // wait. Lower stage numbers are asked first and so get the first chance, when switching off as
  // well.
  if (wantOn && self->nextOn <= now)
  {
    self->stage[i] = 1;
    stage->minEnd = now + self->minOn;
    self->nextOn = now + self->stageDelayOn;
  }
  else if (wantOff && self->nextOff <= now)
  {
    self->stage[i] = 0;
    stage->minEnd = now + self->minOff;
    self->nextOff = now + self->stageDelayOff;
  }
}

void Logics_Sequencer_Work(void* instance, double now, int32_t)
{
  Logics_Sequencer* self = (Logics_Sequencer*)instance;
  // Without Input there is nothing to stage on, also when Enable is connected
  // and true: the stages stay off rather than follow a value nobody gives.
  uint8_t enabled = self->input != nullptr && (self->enable == nullptr || *self->enable != 0) ? 1 : 0;
  if (enabled)
  {
    // The count is rebuilt from the stage bytes on each enabled pass, after each stage's step, so
    // it includes switchings made in this pass.
    self->enabled = 1;
    self->stageCount = 0.0;
    double v = *self->input;
    for (uint32_t i = 0; i < LOGICS_SEQUENCER_STAGES; i++)
    {
      // Equal thresholds leave no gap between on and off, so such a stage is skipped and stays
      // off. This also covers stages whose two thresholds are both still 0.
      if (self->stages[i].mode == 0)
        continue;
      _Sequencer_StageStep(self, i, v, now);
      if (self->stage[i])
        self->stageCount += 1.0;
    }
    return;
  }
  // The first pass after disabling clears everything; later ones stop here. The stages drop at
  // once, without regard to their minimum on time or the switch-off delay.
  if (!self->enabled)
    return;
  // The block-wide delays keep running, so re-enabling does not switch a stage
  // on sooner than the last switching allows.
  for (uint32_t i = 0; i < LOGICS_SEQUENCER_STAGES; i++)
  {
    self->stage[i] = 0;
    self->stages[i].minEnd = 0.0;
  }
  self->enabled = 0;
  self->stageCount = 0.0;
}

/* ------------------------------------------------------------ BinarySequencer
 */

uint8_t Logics_BinarySequencer_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_BinarySequencer* self = (Logics_BinarySequencer*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (BlockKit_Is(name, "Effective"))
      *out = &self->effective;
    else if (BlockKit_Is(name, "Remaining"))
      *out = &self->remaining;
    else
      return 0;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  return _StageOutput(self->stage, LOGICS_BINARYSEQUENCER_STAGES, name, out);
}

uint8_t Logics_BinarySequencer_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_BinarySequencer* self = (Logics_BinarySequencer*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Disable", &self->disable},
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "StageNumber", &self->stageNumberInput},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Picks the stage combination for the demand, with Stage1 as the lowest bit. An open Input leaves
// the outputs as they were; an open StageNumber falls back to the constant.
void Logics_BinarySequencer_Work(void* instance, double, int32_t)
{
  Logics_BinarySequencer* self = (Logics_BinarySequencer*)instance;
  if (self->input == nullptr)
    return;
  int32_t n =
    Logics_BinarySequencer_StageCount(self->stageNumberInput != nullptr ? *self->stageNumberInput : self->stageNumber);
  // Covers zero, negative and not-a-number counts too, so from here on n is at least 2. One stage
  // would leave nothing to combine, and all stages are switched off.
  if (n <= 1)
  {
    memset(self->stage, 0, sizeof self->stage);
    self->effective = 0.0;
    self->remaining = 0.0;
    return;
  }
  if (n > LOGICS_BINARYSEQUENCER_STAGES)
    n = LOGICS_BINARYSEQUENCER_STAGES;
  double u = *self->input;
  // Full demand is handled apart because the bands below exclude their upper end, so 100 itself
  // would fall in none of them.
  if (u >= 100.0)
  {
    for (int32_t i = 0; i < n; i++)
      self->stage[i] = 1;
    self->effective = 100.0;
    self->remaining = 0.0;
    return;
  }
  // n is 2 to 4 here, so N, the number of combinations, is 4, 8 or 16.
  uint32_t N = 1u << n;
  uint32_t e;
  if (self->type == 1)
  {
    // Rounds the demand up to the next step. With two stages c is 33.3; a demand of 40 lies in
    // band 1, so e = 2, Stage2 is on, Effective is 66.7 and Remaining, here the surplus, is 26.7.
    // A demand of 0 still gives e = 1.
    double c = 100.0 / (double)(N - 1);
    e = N - 1;
    for (uint32_t k = 0; k <= N - 2; k++)
    {
      if ((double)k * c <= u && u < (double)(k + 1) * c)
      {
        e = k + 1;
        break;
      }
    }
    self->effective = (double)e * c;
    self->remaining = self->effective - u;
  }
  else
  {
    // Splits the range into N equal bands and uses the band number as the combination. With two
    // stages c is 25; a demand of 60 lies in band 2, so e = 2. Effective is 2 * 100 / 3 = 66.7, as
    // all stages together make 100, and Remaining is 60 - 66.7 = -6.7: the sign runs opposite to
    // Type 1.
    double c = 100.0 / (double)N;
    e = N;
    for (uint32_t k = 0; k <= N - 1; k++)
    {
      if ((double)k * c <= u && u < (double)(k + 1) * c)
      {
        e = k;
        break;
      }
    }
    self->effective = (double)e * 100.0 / (double)(N - 1);
    self->remaining = u - self->effective;
  }
  // All four bytes are written, not just the first n, so for a band found above, stages beyond n
  // come out off. e = 2 sets Stage2 alone.
  for (uint8_t i = 0; i < LOGICS_BINARYSEQUENCER_STAGES; i++)
    self->stage[i] = BitHelper_GetBit(e, i);
}

} // namespace

// The checks must precede the cast, because converting a value that is not a number or does not
// fit is undefined in C++. 2.9 gives 2 and -0.5 gives 0.
int32_t Logics_BinarySequencer_StageCount(double value)
{
  if (std::isnan(value))
    return 0;
  if (value >= (double)INT32_MAX)
    return INT32_MAX;
  if (value <= (double)INT32_MIN)
    return INT32_MIN;
  return (int32_t)value;
}

int32_t Logics_Sequencer_Initialize(LogicBlock* block, void** instance)
{
  Logics_Sequencer* self = (Logics_Sequencer*)WAllocator_Calloc(sizeof(Logics_Sequencer));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Sequencer_GetOutputPtr;
  block->GetInputPtr = Logics_Sequencer_GetInputPtr;
  block->Work = Logics_Sequencer_Work;
  block->Dispose = BlockKit_Free;
  // The defaults go in before the constants are read, so a constant that is read replaces them.
  self->minOn = 1.0;
  self->minOff = 1.0;
  self->stageDelayOn = 2.0;
  self->stageDelayOff = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "MinOn", &self->minOn);
  LogicBlock_GetConstant_WLDEC(block, "MinOff", &self->minOff);
  LogicBlock_GetConstant_WLDEC(block, "StageDelayOn", &self->stageDelayOn);
  LogicBlock_GetConstant_WLDEC(block, "StageDelayOff", &self->stageDelayOff);
  char name[24];
  for (uint32_t i = 0; i < LOGICS_SEQUENCER_STAGES; i++)
  {
    Logics_SequencerStage* stage = &self->stages[i];
    snprintf(name, sizeof name, "Stage%u_ON", i + 1);
    LogicBlock_GetConstant_WLDEC(block, name, &stage->on);
    snprintf(name, sizeof name, "Stage%u_OFF", i + 1);
    LogicBlock_GetConstant_WLDEC(block, name, &stage->off);
    // The direction is settled once, after both thresholds are known; on = 20 with off = 18 gives
    // 1, the reverse gives 2.
    stage->mode = stage->on > stage->off ? 1 : stage->on < stage->off ? 2 : 0;
  }
  *instance = self;
  return 0;
}

int32_t Logics_BinarySequencer_Initialize(LogicBlock* block, void** instance)
{
  Logics_BinarySequencer* self = (Logics_BinarySequencer*)WAllocator_Calloc(sizeof(Logics_BinarySequencer));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_BinarySequencer_GetOutputPtr;
  block->GetInputPtr = Logics_BinarySequencer_GetInputPtr;
  block->Work = Logics_BinarySequencer_Work;
  block->Dispose = BlockKit_Free;
  // Both fields start at 0 from the allocation. A stage number left at 0 keeps the stages off as
  // long as no StageNumber input is connected, and a type left at 0 selects the equal bands.
  LogicBlock_GetConstant_WLDEC(block, "StageNumber", &self->stageNumber);
  LogicBlock_GetConstant_ENUM(block, "Type", &self->type);
  *instance = self;
  return 0;
}

int32_t Logics_SequencerBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_BINARYSEQUENCER, "BinarySequencer", Logics_BinarySequencer_Initialize},
    {LOGICS_TYPE_SEQUENCER, "Sequencer", Logics_Sequencer_Initialize},
  };
  return BlockKit_Register(types);
}
