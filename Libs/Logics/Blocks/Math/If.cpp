/*
 * Compares two decimals by a configured operator and offers the result as a Boolean. Initialize
 * loads the operator and both operands' constants; on each pass Work refreshes the operands from
 * connected inputs before comparing, so the record carries them from one pass to the next.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

uint8_t Logics_If_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_BOOL, "Output", &((Logics_If*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_If_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_If* self = (Logics_If*)instance;
  const BlockKit_DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

void Logics_If_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_If* self = (Logics_If*)instance;
  BlockKit_Follow(self->input1, &self->a);
  BlockKit_Follow(self->input2, &self->b);
  double a = self->a, b = self->b;
  switch (self->type)
  {
  // The match is exact, without a tolerance: 0.1 + 0.2 against 0.3 gives 0.
  case LOGICS_IF_EQUAL: self->output = a == b ? 1 : 0; break;
  case LOGICS_IF_GREATER: self->output = a > b ? 1 : 0; break;
  case LOGICS_IF_LESS: self->output = a < b ? 1 : 0; break;
  case LOGICS_IF_GREATER_EQUAL: self->output = a >= b ? 1 : 0; break;
  case LOGICS_IF_LESS_EQUAL: self->output = a <= b ? 1 : 0; break;
  default: break;
  }
}

} // namespace

int32_t Logics_If_Initialize(LogicBlock* block, void** instance)
{
  Logics_If* self = BlockKit_Allocate<Logics_If>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_If_GetOutputPtr;
  block->GetInputPtr = Logics_If_GetInputPtr;
  block->Work = Logics_If_Work;
  block->Dispose = BlockKit_Free;
  self->type = BlockKit_Enum(block, "Type", 0);
  // The keys equal the input names, so a configured "Input1" serves as the operand until a
  // connected value replaces it.
  self->a = BlockKit_Constant(block, "Input1", 0.0);
  self->b = BlockKit_Constant(block, "Input2", 0.0);
  return 0;
}
