/*
 * Offers one configured text as a Boolean, a decimal and a string. All conversion happens in
 * Initialize; there is no Work and there are no inputs, so the block itself does not change its
 * outputs afterwards.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cstdio>

namespace
{

uint8_t Logics_Constant_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Constant* self = (Logics_Constant*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Boolean", &self->boolean},
    {LOGICBLOCK_TYPE_DEC, "Decimal", &self->decimal},
    {LOGICBLOCK_TYPE_STRING, "String", &self->text},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

void Logics_Constant_Dispose(void* instance)
{
  Logics_Constant* self = (Logics_Constant*)instance;
  // The string goes first, because its record lies inside the instance freed next.
  wString_Dispose(&self->text);
  WAllocator_Free(self);
}

} // namespace

int32_t Logics_Constant_Initialize(LogicBlock* block, void** instance)
{
  Logics_Constant* self = (Logics_Constant*)WAllocator_Calloc(sizeof(Logics_Constant));
  if (self == nullptr)
    return -1;
  // Only a JSON string is a value here; a number or a Boolean counts as absent.
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, "Value", &text);
  if (wString_Initialize(&self->text, 32) != 0 || wString_Set(&self->text, text) != 0)
  {
    wString_Dispose(&self->text);
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  // Just these three spellings are tested, so the text 1 gives Boolean 0 although its decimal is
  // 1.
  self->boolean = BlockKit_Is(text, "true") || BlockKit_Is(text, "True") || BlockKit_Is(text, "TRUE") ? 1 : 0;
  // sscanf takes a leading number and ignores what follows, so 12.5 kW gives 12.5; a text that
  // does not begin with a number, such as true, gives 0.
  if (sscanf(text, "%lf", &self->decimal) != 1)
    self->decimal = 0.0;
  block->GetOutputPtr = Logics_Constant_GetOutputPtr;
  block->GetInputPtr = BlockKit_NoInputs;
  block->Work = nullptr;
  block->Dispose = Logics_Constant_Dispose;
  *instance = self;
  return 0;
}
