/*
 * Lets an output follow a boolean input, but holds it for a minimum time after each switch.
 * Logics_MinOnMinOff_Work does the timing, with holdEnd as its state: 0 means free to switch, any
 * other value is the second at which the hold ends. Output and hold end are stored at each change
 * and read back by Logics_MinOnMinOff_Initialize, so a hold goes on after a restart.
 */
#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cmath>

namespace
{

uint8_t Logics_MinOnMinOff_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time},
    {LOGICBLOCK_TYPE_BOOL, "Output", &self->output},
    {LOGICBLOCK_TYPE_BOOL, "Blocked", &self->blocked},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_MinOnMinOff_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "MinOn", &self->minOnIn},
    {LOGICBLOCK_TYPE_DEC, "MinOff", &self->minOffIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// The output is kept for the next start without a write of its own; the hold end that goes with it
// is written at once, and that write carries both.
void _MinOnMinOff_Store(Logics_MinOnMinOff* self)
{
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
  // The first run with a connected input only marks itself, so the restored output stands until
  // the run after.
  if (!self->ran)
  {
    self->ran = 1;
    return;
  }
  // The stored hold end is in seconds of this clock, so it must be compared with the same one and
  // not with the run's own time argument.
  double t = (double)SystemTimeMS() / 1000.0;
  double minOn = self->minOnIn != nullptr ? *self->minOnIn : self->minOn;
  double minOff = self->minOffIn != nullptr ? *self->minOffIn : self->minOff;
  // Ending a hold and switching take separate runs. With MinOn 60, an output that goes on at 1000
  // is held to 1060; an input that drops at 1010 shows 50 s left, the run at 1060 frees the hold,
  // and the next one switches off.
  if (self->holdEnd != 0.0 && self->holdEnd <= t)
  {
    self->holdEnd = 0.0;
    _MinOnMinOff_Store(self);
  }
  else if (self->holdEnd == 0.0 && (*self->input != 0) != (self->output != 0))
  {
    self->output = *self->input != 0 ? 1 : 0;
    // The new state picks the time: MinOn after switching on, MinOff after switching off. A time
    // of 0 gives no block, yet the next run still goes to clearing the hold.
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

} // namespace

int32_t Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance)
{
  Logics_MinOnMinOff* self = (Logics_MinOnMinOff*)WAllocator_Calloc(sizeof(Logics_MinOnMinOff));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_MinOnMinOff_GetOutputPtr;
  block->GetInputPtr = Logics_MinOnMinOff_GetInputPtr;
  block->Work = Logics_MinOnMinOff_Work;
  block->Dispose = BlockKit_Free;
  self->minOn = BlockKit_Constant(block, "MinOn", 60.0);
  self->minOff = BlockKit_Constant(block, "MinOff", 60.0);
  uint8_t output = 0;
  if (LogicBlock_GetStorage_Bool(block, "currentOutput", &output) == 0)
    self->output = output ? 1 : 0;
  double holdEnd = 0.0;
  // A stored hold end that is no number would hold the output for good.
  if (LogicBlock_GetStorage_WLDEC(block, "nextTime", &holdEnd) == 0 && std::isfinite(holdEnd))
    self->holdEnd = holdEnd;
  *instance = self;
  return 0;
}
