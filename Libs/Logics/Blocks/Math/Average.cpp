/*
 * Blends two decimal inputs: Percent sets the share of the first, and the second gets the rest.
 * Initialize seeds both values and the weight from constants, so Work has a full set even before
 * an input is connected.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

uint8_t Logics_Average_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_Average*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Average_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Average* self = (Logics_Average*)instance;
  const BlockKit_DecInput inputs[] = {
    {"Input1", &self->input1}, {"Input2", &self->input2}, {"Percent", &self->percent}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

void Logics_Average_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Average* self = (Logics_Average*)instance;
  BlockKit_Follow(self->input1, &self->a);
  BlockKit_Follow(self->input2, &self->b);
  // The weight is kept as a fraction, 25 becoming 0.25; with no Percent input the weight from the
  // constant remains.
  if (self->percent != nullptr)
    self->weight = *self->percent / 100.0;
  // With weight 0.25, a at 10 and b at 20 the result is 2.5 + 15 = 17.5. The weight is not
  // clamped: 150 percent gives 15 - 10 = 5, outside both inputs.
  self->output = self->weight * self->a + (1.0 - self->weight) * self->b;
}

} // namespace

int32_t Logics_Average_Initialize(LogicBlock* block, void** instance)
{
  Logics_Average* self = BlockKit_Allocate<Logics_Average>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Average_GetOutputPtr;
  block->GetInputPtr = Logics_Average_GetInputPtr;
  block->Work = Logics_Average_Work;
  block->Dispose = BlockKit_Free;
  self->a = BlockKit_Constant(block, "Input1", 1.0);
  self->b = BlockKit_Constant(block, "Input2", 1.0);
  self->weight = BlockKit_Constant(block, "Percent", 50.0) / 100.0;
  return 0;
}
