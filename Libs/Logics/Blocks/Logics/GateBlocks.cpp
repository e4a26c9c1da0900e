/*
 * Each block here follows one pattern: an initializer allocates a zeroed instance, installs
 * lookup, work and dispose functions on the block record, reads the constants and hands the
 * instance back. The lookup functions match a type and name against small slot tables, which tie
 * the named inputs and outputs to fields of the instance. The work functions then read through the
 * input pointers, where null means unconnected, and write the result into the output field.
 * Instances share nothing with each other, so the only state is the last output plus, for the
 * selectors, the constants. The register function at the end ties type numbers and names to the
 * initializers.
 */
#include "Libs/Logics/Blocks/Logics/GateBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cstring>

namespace
{

/* ------------------------------------------------------------ AND, OR, XOR */

uint8_t _Gate_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  // The slot points straight at the field inside the instance, so an address obtained here holds
  // only until the instance is disposed of.
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_BOOL, "Output", &((Logics_Gate*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

// For inputs the slot carries the address of the pointer field, not of a value, so that a
// connection can be made by storing the source's address in it. Until then the field is null from
// the zeroed allocation.
uint8_t _Gate_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Gate* self = (Logics_Gate*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Input1", &self->input1},
    {LOGICBLOCK_TYPE_BOOL, "Input2", &self->input2},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Combines the two inputs after their inversions and inverts the result last. With InvertInput1
// set on an AND, Input1 = 0 and Input2 = 1 give a = 1, b = 1 and output 1; InvertOutput would turn
// that into 0.
void _Gate_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Gate* self = (Logics_Gate*)instance;
  // An unconnected input is false before its inversion, so an inverted open input is true.
  uint8_t a = BlockKit_IsOne(self->input1) ^ self->invertInput1;
  uint8_t b = BlockKit_IsOne(self->input2) ^ self->invertInput2;
  uint8_t output = 0;
  // The operation is looked up in the block record on each pass rather than kept in the instance,
  // so the record must stay valid as long as the gate works. Any type other than AND and OR is
  // treated as XOR.
  if (self->block->type == LOGICS_TYPE_AND)
    output = a & b;
  else if (self->block->type == LOGICS_TYPE_OR)
    output = a | b;
  else
    output = a ^ b;
  // Both sides are exactly 0 or 1, so the XOR flips the result or leaves it. A flag of 2 would
  // yield 2 or 3 here, which is why the initializer normalizes the flags.
  self->output = output ^ self->invertOutput;
}

// Returns -1 with *instance untouched when memory runs out. The zeroed allocation matters: it
// makes both inputs start unconnected, and the output 0 until the first pass.
int32_t _Gate_Initialize(LogicBlock* block, void** instance)
{
  Logics_Gate* self = (Logics_Gate*)WAllocator_Calloc(sizeof(Logics_Gate));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _Gate_GetOutputPtr;
  block->GetInputPtr = _Gate_GetInputPtr;
  block->Work = _Gate_Work;
  // The gate owns no memory beyond its own record, so the common free function is enough. A field
  // that owned a buffer would need a dispose function of its own, as StringSelector has.
  block->Dispose = BlockKit_Free;
  // The getter reads any truthy number as 1; keep the flags to 0 or 1 so the XORs above hold.
  LogicBlock_GetConstant_BOOL(block, "InvertInput1", &self->invertInput1);
  LogicBlock_GetConstant_BOOL(block, "InvertInput2", &self->invertInput2);
  LogicBlock_GetConstant_BOOL(block, "InvertOutput", &self->invertOutput);
  self->invertInput1 = self->invertInput1 != 0 ? 1 : 0;
  self->invertInput2 = self->invertInput2 != 0 ? 1 : 0;
  self->invertOutput = self->invertOutput != 0 ? 1 : 0;
  *instance = self;
  return 0;
}

/* ------------------------------------------------------------ NOT, Inverter */

uint8_t _Inverter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_BOOL, "Output", &((Logics_Inverter*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Inverter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  const BlockKit_Slot inputs[] = {{LOGICBLOCK_TYPE_BOOL, "Input", &((Logics_Inverter*)instance)->input}};
  return BlockKit_FindInput(type, name, inputs, out);
}

// The condition groups as (connected and not 1), so an open input gives 0 and not the inverse of
// false. A connected value of 2 is not 1 and therefore gives 1.
void _NOT_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Inverter* self = (Logics_Inverter*)instance;
  self->output = self->input != nullptr && *self->input != 1 ? 1 : 0;
}

// Differs from NOT only with an open input: the output is then not written and keeps its last
// value, which is 0 if no input was ever connected.
void _Inverter_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Inverter* self = (Logics_Inverter*)instance;
  if (self->input != nullptr)
    self->output = *self->input != 1 ? 1 : 0;
}

// Builds the instance for both inverters; the work function passed in is the only thing that
// distinguishes them, so nothing here needs to look at the block's type.
int32_t _Inverter_Initialize(LogicBlock* block, void** instance, LogicBlock_WorkFn work)
{
  Logics_Inverter* self = (Logics_Inverter*)WAllocator_Calloc(sizeof(Logics_Inverter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _Inverter_GetOutputPtr;
  block->GetInputPtr = _Inverter_GetInputPtr;
  block->Work = work;
  block->Dispose = BlockKit_Free;
  *instance = self;
  return 0;
}

/* ------------------------------------------------------------ DecimalSelector */

uint8_t _DecimalSelector_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_DecimalSelector*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _DecimalSelector_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_DecimalSelector* self = (Logics_DecimalSelector*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Select", &self->select},
    {LOGICBLOCK_TYPE_DEC, "Input1", &self->input1},
    {LOGICBLOCK_TYPE_DEC, "Input2", &self->input2},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Passes on the second value when Select is non-zero and the first when it is zero; here any
// non-zero value counts, while StringSelector asks for exactly 1.
void _DecimalSelector_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_DecimalSelector* self = (Logics_DecimalSelector*)instance;
  // Without Select the output holds, and the settings are not refreshed either. A block whose
  // Select was never connected therefore shows 0, not its "Input1" constant.
  if (self->select == nullptr)
    return;
  // Both inputs are copied on each working pass, also the one not chosen. The copy replaces the
  // constant, so if an input pointer became null again, the last value read would stay in use
  // rather than the constant.
  if (self->input1 != nullptr)
    self->setting1 = *self->input1;
  if (self->input2 != nullptr)
    self->setting2 = *self->input2;
  self->output = *self->select != 0 ? self->setting2 : self->setting1;
}

/* ------------------------------------------------------------ StringSelector */

uint8_t _StringSelector_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_STRING, "Output", &((Logics_StringSelector*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _StringSelector_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_StringSelector* self = (Logics_StringSelector*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Select", &self->select},
    {LOGICBLOCK_TYPE_STRING, "Input1", &self->input1},
    {LOGICBLOCK_TYPE_STRING, "Input2", &self->input2},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Chooses a text per pass without touching the constants: an open input falls back to its constant
// each time, unlike in DecimalSelector, where an input value overwrites the setting. Without
// Select the last text is held.
void _StringSelector_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_StringSelector* self = (Logics_StringSelector*)instance;
  if (self->select == nullptr)
    return;
  const wString* chosen = nullptr;
  if (*self->select == 1)
    chosen = self->input2 != nullptr ? self->input2 : &self->constant2;
  else
    chosen = self->input1 != nullptr ? self->input1 : &self->constant1;
  // A steady choice costs no copy; a failed copy leaves the last text and is tried again next pass.
  const char* text = BlockKit_Text(chosen);
  if (wString_Compare(&self->output, text) != 0)
    wString_Set(&self->output, text);
}

// Releases the three owned texts before the record that contains them. input1 and input2 are left
// alone because they point at texts owned elsewhere. The initializer also calls this for a
// half-built instance.
void _StringSelector_Dispose(void* instance)
{
  Logics_StringSelector* self = (Logics_StringSelector*)instance;
  wString_Dispose(&self->output);
  wString_Dispose(&self->constant1);
  wString_Dispose(&self->constant2);
  WAllocator_Free(self);
}

} // namespace

// The three gates have separate entry points but build identical instances; which gate it becomes
// follows from the type in the block record.
int32_t Logics_AND_Initialize(LogicBlock* block, void** instance)
{
  return _Gate_Initialize(block, instance);
}

int32_t Logics_OR_Initialize(LogicBlock* block, void** instance)
{
  return _Gate_Initialize(block, instance);
}

int32_t Logics_XOR_Initialize(LogicBlock* block, void** instance)
{
  return _Gate_Initialize(block, instance);
}

int32_t Logics_NOT_Initialize(LogicBlock* block, void** instance)
{
  return _Inverter_Initialize(block, instance, _NOT_Work);
}

int32_t Logics_Inverter_Initialize(LogicBlock* block, void** instance)
{
  return _Inverter_Initialize(block, instance, _Inverter_Work);
}

// The constants land in the same fields that connected inputs later overwrite, so they serve as
// the starting values. They reach the output only on a pass with Select connected.
int32_t Logics_DecimalSelector_Initialize(LogicBlock* block, void** instance)
{
  Logics_DecimalSelector* self = (Logics_DecimalSelector*)WAllocator_Calloc(sizeof(Logics_DecimalSelector));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _DecimalSelector_GetOutputPtr;
  block->GetInputPtr = _DecimalSelector_GetInputPtr;
  block->Work = _DecimalSelector_Work;
  block->Dispose = BlockKit_Free;
  LogicBlock_GetConstant_WLDEC(block, "Input1", &self->setting1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &self->setting2);
  *instance = self;
  return 0;
}

int32_t Logics_StringSelector_Initialize(LogicBlock* block, void** instance)
{
  Logics_StringSelector* self = (Logics_StringSelector*)WAllocator_Calloc(sizeof(Logics_StringSelector));
  if (self == nullptr)
    return -1;
  // The steps run in order and stop at the first failure. The functions are installed on the block
  // only after all three succeeded, so a failed creation leaves no pointer to the freed instance
  // behind.
  if (wString_Initialize(&self->output, 16) != 0 ||
      BlockKit_InitConstantText(block, "Input1", &self->constant1) != 0 ||
      BlockKit_InitConstantText(block, "Input2", &self->constant2) != 0)
  {
    // Calloc left the unreached texts empty, which their Dispose takes.
    _StringSelector_Dispose(self);
    return -1;
  }
  self->block = block;
  block->GetOutputPtr = _StringSelector_GetOutputPtr;
  block->GetInputPtr = _StringSelector_GetInputPtr;
  block->Work = _StringSelector_Work;
  block->Dispose = _StringSelector_Dispose;
  *instance = self;
  return 0;
}

// The type numbers listed here must match the ones the gate work function compares with, since it
// picks its operation by them.
int32_t Logics_GateBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_AND, "AND", Logics_AND_Initialize},
    {LOGICS_TYPE_OR, "OR", Logics_OR_Initialize},
    {LOGICS_TYPE_XOR, "XOR", Logics_XOR_Initialize},
    {LOGICS_TYPE_NOT, "NOT", Logics_NOT_Initialize},
    {LOGICS_TYPE_DECIMALSELECTOR, "DecimalSelector", Logics_DecimalSelector_Initialize},
    {LOGICS_TYPE_STRINGSELECTOR, "StringSelector", Logics_StringSelector_Initialize},
    {LOGICS_TYPE_INVERTER, "Inverter", Logics_Inverter_Initialize},
  };
  return BlockKit_Register(types);
}
