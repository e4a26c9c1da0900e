/*
 * Maps an input linearly from the range X1..X2 to Y1..Y2, with a separate choice for each end of
 * what happens outside it. The limits begin as constants and can be replaced by linked inputs,
 * which each run takes over before it computes.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

uint8_t Logics_Span_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_Span*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Span_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Span* self = (Logics_Span*)instance;
  const BlockKit_DecInput inputs[] = {{"Input", &self->input}, {"X1", &self->x1In}, {"X2", &self->x2In},
                              {"Y1", &self->y1In},     {"Y2", &self->y2In}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

void Logics_Span_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Span* self = (Logics_Span*)instance;
  if (self->input == nullptr)
    return;
  BlockKit_Follow(self->input, &self->value);
  BlockKit_Follow(self->x1In, &self->x1);
  BlockKit_Follow(self->x2In, &self->x2);
  BlockKit_Follow(self->y1In, &self->y1);
  BlockKit_Follow(self->y2In, &self->y2);
  // With X 4..20 and Y 0..100, an input of 12 gives 100 * 8 / 16 + 0 = 50. Beyond an end, a clamp
  // holds that end's Y, and without it the raw input passes through unscaled. X1 must be the
  // smaller limit, or no number reaches the interpolation. Equal limits are kept away from the
  // division.
  double input = self->value;
  if (input < self->x1)
    self->output = self->y1Clamp ? self->y1 : input;
  else if (input > self->x2)
    self->output = self->y2Clamp ? self->y2 : input;
  else if (self->x2 != self->x1)
    self->output = (self->y2 - self->y1) * (input - self->x1) / (self->x2 - self->x1) + self->y1;
  else
    self->output = self->y1Clamp ? self->y1 : input;
}

} // namespace

int32_t Logics_Span_Initialize(LogicBlock* block, void** instance)
{
  Logics_Span* self = BlockKit_Allocate<Logics_Span>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Span_GetOutputPtr;
  block->GetInputPtr = Logics_Span_GetInputPtr;
  block->Work = Logics_Span_Work;
  block->Dispose = BlockKit_Free;
  self->x1 = BlockKit_Constant(block, "X1", 0.0);
  self->x2 = BlockKit_Constant(block, "X2", 0.0);
  self->y1 = BlockKit_Constant(block, "Y1", 0.0);
  self->y2 = BlockKit_Constant(block, "Y2", 0.0);
  // Both clamps are on unless the constants say otherwise, so the defaults have to be set before
  // the reads below.
  self->y1Clamp = 1;
  self->y2Clamp = 1;
  LogicBlock_GetConstant_BOOL(block, "Y1Clamp", &self->y1Clamp);
  LogicBlock_GetConstant_BOOL(block, "Y2Clamp", &self->y2Clamp);
  return 0;
}
