/*
 * Counts rising edges of a Boolean input. Work compares the input's level with the one remembered
 * in lastLevel, adds the factor on a change from 0 to 1 and writes the total to storage, where
 * Initialize finds it again under the same "output" key.
 */
#include "Libs/Logics/Blocks/Math/CounterBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

static const char s_PulseTag[] = "PulseCounter";

namespace
{

uint8_t Logics_PulseCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_PulseCounter*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_PulseCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Input", &self->input},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_PulseCounter_Work(void* instance, double, int32_t)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)instance;
  if (self->input == nullptr)
    return;
  if (self->reset != nullptr && *self->reset != 0)
  {
    // Only a nonzero total is cleared and stored, so a reset held on does not write to storage on
    // every pass.
    if (self->output != 0.0)
    {
      self->output = 0.0;
      LogicBlock_SetStorage_WLDEC(self->block, "output", 0.0, 0);
    }
    return;
  }
  // Any nonzero byte becomes 1, so a change from 1 to 2 is no edge.
  uint8_t level = *self->input != 0 ? 1 : 0;
  if (level == self->lastLevel)
    return;
  // Must be noted on falling edges as well, or the next rise would look like no change.
  self->lastLevel = level;
  if (!level)
    return;
  self->output = self->output + self->factor;
  // With a factor of 1 and a limit of 3 the output runs 1, 2, 0; a limit of 0 turns this off.
  if (self->autoResetAt > 0.0 && self->output >= self->autoResetAt)
    self->output = 0.0;
  LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

} // namespace

int32_t Logics_PulseCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)WAllocator_Calloc(sizeof(Logics_PulseCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_PulseCounter_GetOutputPtr;
  block->GetInputPtr = Logics_PulseCounter_GetInputPtr;
  block->Work = Logics_PulseCounter_Work;
  block->Dispose = BlockKit_Free;
  self->factor = BlockKit_Constant(block, "Factor", 1.0);
  self->autoResetAt = BlockKit_Constant(block, "AutoResetAt", 0.0);
  self->output = BlockKit_StoredCount(block, "output");
  VLOG_DBG(s_PulseTag, "_PulseCounter->m_AutoResetAt: %2.2f", self->autoResetAt);
  *instance = self;
  return 0;
}
