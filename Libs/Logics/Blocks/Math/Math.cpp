/*
 * Applies one configured arithmetic operation to two decimals. Work first refreshes the operands
 * from connected inputs, then runs Logics_Math_Compute, which has no state of its own, and derives
 * the error flag from the fresh result. Operands and output live in the record between passes.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

#include <cmath>

namespace
{

uint8_t Logics_Math_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Math* self = (Logics_Math*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Math_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Math* self = (Logics_Math*)instance;
  const BlockKit_DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

void Logics_Math_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Math* self = (Logics_Math*)instance;
  BlockKit_Follow(self->input1, &self->a);
  BlockKit_Follow(self->input2, &self->b);
  // The old output goes in as previous, so an unlisted type hands it straight back.
  self->output = Logics_Math_Compute(self->type, self->a, self->b, self->output);
  self->error = std::isnan(self->output) ? 1 : 0;
}

} // namespace

double Logics_Math_Compute(uint32_t type, double a, double b, double previous)
{
  switch (type)
  {
  case LOGICS_MATH_ADD: return a + b;
  case LOGICS_MATH_SUBTRACT: return a - b;
  case LOGICS_MATH_MULTIPLY: return a * b;
  // A zero on either side gives 0 instead of an infinity or a NaN, so dividing by 0 does not raise
  // the error flag; 7 and 2 give 3.5.
  case LOGICS_MATH_DIVIDE: return a == 0.0 || b == 0.0 ? 0.0 : a / b;
  // The remainder takes the sign of a: -7 and 3 give -1.
  case LOGICS_MATH_FMOD: return a == 0.0 || b == 0.0 ? 0.0 : std::fmod(a, b);
  case LOGICS_MATH_ABS: return std::fabs(a);
  case LOGICS_MATH_FLOOR: return std::floor(a);
  case LOGICS_MATH_CEIL: return std::ceil(a);
  // The angle is in radians.
  case LOGICS_MATH_SIN: return std::sin(a);
  case LOGICS_MATH_COS: return std::cos(a);
  default: return previous;
  }
}

int32_t Logics_Math_Initialize(LogicBlock* block, void** instance)
{
  Logics_Math* self = BlockKit_Allocate<Logics_Math>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Math_GetOutputPtr;
  block->GetInputPtr = Logics_Math_GetInputPtr;
  block->Work = Logics_Math_Work;
  block->Dispose = BlockKit_Free;
  self->type = BlockKit_Enum(block, "Type", 0);
  self->a = BlockKit_Constant(block, "Input1", 0.0);
  self->b = BlockKit_Constant(block, "Input2", 0.0);
  return 0;
}
