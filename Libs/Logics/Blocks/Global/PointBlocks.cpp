/*
 * Carries values between a logic application and its surroundings through typed input and output
 * blocks. A table of three kinds supplies type texts, names and numbers, so each direction needs
 * one implementation. Initialization allocates the instance, reads the scope, creates a point
 * where the scope asks for one, then puts the operations on the block. On a pass an input block
 * copies its wired slot or its point into its output; an output block copies its wired input into
 * a mirror and on to its point. A link is made when the input block's output is requested, by
 * handing out the mirror's address.
 */
#include "Libs/Logics/Blocks/Global/PointBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/ComValue.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cstring>

namespace
{

// What sets one value kind apart from the others; the shared functions look it up here instead of
// having a version per type.
struct Kind
{
  const char* typeText;   // the slot type text
  uint8_t comType;        // the point's value type
  uint32_t inputType;     // block type numbers
  uint32_t outputType;
  const char* inputName;  // "BooleanInput", also the tag of its link messages
  const char* outputName;
  const char* linkWord;   // "BOOL" in "Linked block is not a BOOL!"
};

// Indexed by LOGICS_POINTBLOCK_*, so the rows must stay in the order BOOL, DEC, STRING; swapping
// two would pair a slot type with the wrong member of Logics_PointValue.
const Kind s_Kinds[3] = {
  {LOGICBLOCK_TYPE_BOOL, ComValue_Type_BOOL, LOGICS_TYPE_BOOLEANINPUT, LOGICS_TYPE_BOOLEANOUTPUT, "BooleanInput",
   "BooleanOutput", "BOOL"},
  {LOGICBLOCK_TYPE_DEC, ComValue_Type_DOUBLE, LOGICS_TYPE_DECIMALINPUT, LOGICS_TYPE_DECIMALOUTPUT, "DecimalInput",
   "DecimalOutput", "DEC"},
  {LOGICBLOCK_TYPE_STRING, ComValue_Type_STRING, LOGICS_TYPE_STRINGINPUT, LOGICS_TYPE_STRINGOUTPUT, "StringInput",
   "StringOutput", "STRING"},
};

// The kind of a block type number and whether it is an input block; -1 for none of the six.
int32_t _PointBlocks_KindOf(uint32_t type, uint8_t* isInput)
{
  // Type 4 matches the inputType of row 1 and gives kind 1 with isInput 1; type 5 gives the same
  // kind with isInput 0. On -1 isInput is not written.
  for (int32_t kind = 0; kind < 3; kind++)
  {
    if (s_Kinds[kind].inputType == type || s_Kinds[kind].outputType == type)
    {
      *isInput = s_Kinds[kind].inputType == type ? 1 : 0;
      return kind;
    }
  }
  return -1;
}

// The text is set up for every kind, even where only the boolean or the decimal is used, so that
// both Dispose functions can release it without asking for the kind.
int32_t _PointValue_Initialize(Logics_PointValue* value)
{
  value->boolean = 0;
  value->decimal = 0.0;
  return wString_Initialize(&value->text, 16);
}

// Copies what a slot of this kind points to; text only when it differs, so a steady text costs no
// allocation.
void _PointValue_CopyFromSlot(Logics_PointValue* value, uint8_t kind, const void* slot)
{
  // A nonzero byte becomes 1, so later comparisons see just 0 or 1. The slot must point at the
  // type that belongs to the kind: a byte, a double or a wString.
  if (kind == LOGICS_POINTBLOCK_BOOL)
    value->boolean = *(const uint8_t*)slot != 0 ? 1 : 0;
  else if (kind == LOGICS_POINTBLOCK_DEC)
    value->decimal = *(const double*)slot;
  else
  {
    const char* text = BlockKit_Text((const wString*)slot);
    if (wString_Compare(&value->text, text) != 0)
      wString_Set(&value->text, text);
  }
}

// The address lies inside the heap instance and stays the same until Dispose, so whoever is wired
// to it can keep it across passes. For text it is the wString itself, not its characters.
void* _PointValue_Address(Logics_PointValue* value, uint8_t kind)
{
  if (kind == LOGICS_POINTBLOCK_BOOL)
    return &value->boolean;
  if (kind == LOGICS_POINTBLOCK_DEC)
    return &value->decimal;
  return &value->text;
}

void _PointValue_ToComValue(const Logics_PointValue* value, uint8_t kind, ComValue* out)
{
  // Cleared first because the boolean branch fills in only the type and one member.
  ComValue_Clear(out);
  if (kind == LOGICS_POINTBLOCK_BOOL)
  {
    out->type = ComValue_Type_BOOL;
    out->value.boolean = value->boolean;
  }
  else if (kind == LOGICS_POINTBLOCK_DEC)
    ComValue_SetDouble(out, value->decimal, 1);
  else
    ComValue_SetString(out, BlockKit_Text(&value->text), 1); // a point holds 128 characters
}

// The point's value in the block's kind; 1 when it changed the value.
uint8_t _PointValue_FromComValue(Logics_PointValue* value, uint8_t kind, const ComValue* from)
{
  if (kind == LOGICS_POINTBLOCK_BOOL)
  {
    uint8_t next = ComValue_ToBool(from) ? 1 : 0;
    uint8_t changed = next != value->boolean;
    value->boolean = next;
    return changed;
  }
  if (kind == LOGICS_POINTBLOCK_DEC)
  {
    double next = ComValue_ToDouble(from);
    uint8_t changed = next != value->decimal;
    value->decimal = next;
    return changed;
  }
  // A value that is already text is used as it stands; another type is turned into text first.
  const char* text = from->type == ComValue_Type_STRING ? from->value.text : ComValue_ToString_ex(from);
  if (wString_Compare(&value->text, text) == 0)
    return 0;
  wString_Set(&value->text, text);
  return 1;
}

// Whether a point's value of the block's own type differs from the block's value.
uint8_t _PointValue_Differs(const Logics_PointValue* value, uint8_t kind, const ComValue* from)
{
  // A value of another type counts as not differing, which keeps _PointInput_Work from converting
  // it when the point's read returned 1.
  if (from->type != s_Kinds[kind].comType)
    return 0;
  ComValue own;
  _PointValue_ToComValue(value, kind, &own);
  return ComValue_Compare(&own, from) != 0 ? 1 : 0;
}

/* ------------------------------------------------------------ the point description */

int64_t _PointBlocks_LogIntervalMS(LogicBlock* block)
{
  double seconds = 0.0;
  LogicBlock_GetConstant_WLDEC(block, "LogInterval", &seconds);
  // The negated test also catches a NaN, which could not be converted to an integer below. 2.5
  // seconds give 2500; 0.0005 seconds give 0.5, cut to 0.
  if (!(seconds > 0.0))
    return 0;
  double ms = seconds * 1000.0;
  if (ms >= 9.2e18) // a log interval nobody means; keep the conversion defined
    return INT64_MAX;
  return (int64_t)ms;
}

// json_object_set_new takes over the reference to value even when it fails, so callers have
// nothing to release. A null value, as from a failed json_string, gives -1, so a failed creation
// shows in the same result.
int32_t _Set(json_t* object, const char* key, json_t* value)
{
  return json_object_set_new(object, key, value);
}

int32_t _SetValueText(json_t* object, const char* key, const ComValue* value)
{
  return _Set(object, key, json_string(ComValue_ToString(value)));
}

/* ------------------------------------------------------------ input blocks */

uint8_t _PointInput_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  // Another type or name returns 0 and leaves out alone. A matching request returns 1 even when
  // the link fails; the caller then gets the block's own value and the failure shows in error.
  Logics_PointInput* self = (Logics_PointInput*)instance;
  const Kind& kind = s_Kinds[self->kind];
  if (strcmp(type, kind.typeText) != 0 || strcmp(name, "Output") != 0)
    return 0;
  void* own = _PointValue_Address(&self->output, self->kind);
  if (self->scope != LOGICS_POINTBLOCK_SCOPE_LINK)
  {
    *out = own;
    return 1;
  }
  // A linked block hands out the output block's mirrored value itself, so that whoever is wired to
  // it reads the output block directly.
  if (self->linked == nullptr && self->linkUUID != nullptr)
    self->linked = Logic_GetBlockByUUID(self->block->application, self->linkUUID);
  // A block once found stays in linked, so later requests skip the search; a failed search leaves
  // it null and is repeated on the next request. A missing uuid ends here too.
  if (self->linked == nullptr)
    VLOG_ERR(kind.inputName, "Logics_%s: Failed to find linked block!", kind.inputName);
  else if (self->linked->type != kind.outputType)
    VLOG_DBG(kind.inputName, "Logics_%s: Linked block is not a %s!", kind.inputName, kind.linkWord);
  else
  {
    void* value = nullptr;
    if (LogicBlock_GetOutput(self->linked, kind.typeText, "Value", &value) == 1 && value != nullptr)
    {
      // Readers wired through this call see the mirror directly; link lets _PointInput_Work keep
      // the block's own output in step with it.
      self->link = value;
      VLOG_INF(kind.inputName, "Logics_%s: Connected to linked block!", kind.inputName);
      *out = value;
      return 1;
    }
    VLOG_ERR(kind.inputName, "Logics_%s: Failed to get output from linked block!", kind.inputName);
  }
  // From here on _PointInput_Work returns at once, so a reader of the block's own value keeps
  // seeing what it holds now.
  self->error = 1;
  *out = own;
  return 1;
}

// The slot is copied before the point is read, so where a block has both, a value taken from the
// point is the one that stays.
void _PointInput_Work(void* instance, double, int32_t)
{
  Logics_PointInput* self = (Logics_PointInput*)instance;
  if (self->error)
    return;
  if (self->link != nullptr)
    _PointValue_CopyFromSlot(&self->output, self->kind, self->link);
  if (self->point == nullptr)
    return;
  ComValue value;
  ComValue_Clear(&value);
  // On 0 the value is taken whatever its type and converted to the block's kind. On 1 it is taken
  // only while the point is connected and holds the block's own type with a different value. Any
  // other code leaves the output as it was.
  int32_t rc = VirtualPoint_GetValue(self->point, &value);
  if (rc == 0)
    _PointValue_FromComValue(&self->output, self->kind, &value);
  else if (rc == 1 && VirtualPoint_IsConnected(self->point, nullptr) &&
           _PointValue_Differs(&self->output, self->kind, &value))
    _PointValue_FromComValue(&self->output, self->kind, &value);
}

// The device is reached through the block's application, so both must still exist for the point to
// be destroyed; otherwise the pointer is only cleared. A null point is accepted, which is the
// normal case for blocks without one.
void _PointBlocks_DestroyPoint(LogicBlock* block, VirtualPoint** point)
{
  if (*point == nullptr)
    return;
  Logic* application = block != nullptr ? block->application : nullptr;
  if (application != nullptr && application->device != nullptr)
    VirtualDevice_DestroyPoint(application->device, point);
  *point = nullptr;
}

// The point goes first, while the block can still lead to the device. The linked block, its slot
// and the uuid text are borrowed and are not released here.
void _PointInput_Dispose(void* instance)
{
  Logics_PointInput* self = (Logics_PointInput*)instance;
  if (self == nullptr)
    return;
  _PointBlocks_DestroyPoint(self->block, &self->point);
  wString_Dispose(&self->output.text);
  WAllocator_Free(self);
}

// Creates the block's point when its scope asks for one and its application has a device; a
// failure leaves the block without a point.
VirtualPoint* _PointBlocks_CreatePoint(LogicBlock* block, uint32_t scope)
{
  // Scopes 0 to 2 end here, so a plain or linked block does not touch the device.
  if (scope < 3 || scope > LOGICS_POINTBLOCK_SCOPE_MAX)
    return nullptr;
  if (block->application == nullptr || block->application->device == nullptr)
    return nullptr;
  json_t* description = Logics_PointBlocks_Describe(block);
  if (description == nullptr)
    return nullptr;
  VirtualPoint* point = nullptr;
  if (VirtualDevice_CreatePoint(block->application->device, description, &point) != 0)
    return nullptr;
  return point;
}

// The zeroed memory means no error, nothing wired and no linked block yet. The instance is handed
// out only on success; a point that could not be created is no failure, and the block then runs
// without it.
int32_t _PointInput_Initialize(LogicBlock* block, void** instance, uint8_t kind)
{
  Logics_PointInput* self = (Logics_PointInput*)WAllocator_Calloc(sizeof(Logics_PointInput));
  if (self == nullptr)
    return -1;
  if (_PointValue_Initialize(&self->output) != 0)
  {
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  self->kind = kind;
  self->scope = Logics_PointBlocks_Scope(block);
  // The text belongs to the JSON element, which must outlive the instance. A missing "link", or
  // one that is no string, gives null and matters only for the link scope, once the output is
  // requested.
  json_t* link = json_object_get(block->element, "link");
  self->linkUUID = json_is_string(link) ? json_string_value(link) : nullptr;
  // Created after the steps that can fail, so the early returns above have only memory to give
  // back.
  self->point = _PointBlocks_CreatePoint(block, self->scope);
  *instance = self;
  return 0;
}

/* ------------------------------------------------------------ output blocks */

uint8_t _PointOutput_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  // "Value" is the name a linked input block asks for, so this is the other end of
  // _PointInput_GetOutputPtr.
  Logics_PointOutput* self = (Logics_PointOutput*)instance;
  if (strcmp(type, s_Kinds[self->kind].typeText) != 0 || strcmp(name, "Value") != 0)
    return 0;
  *out = _PointValue_Address(&self->mirror, self->kind);
  return 1;
}

// Hands out the address of the input pointer, not of a value: the caller stores there the slot to
// read. Until then the pointer is null and _PointOutput_Work does nothing.
uint8_t _PointOutput_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PointOutput* self = (Logics_PointOutput*)instance;
  if (strcmp(type, s_Kinds[self->kind].typeText) != 0 || strcmp(name, "Input") != 0)
    return 0;
  *out = &self->input;
  return 1;
}

void _PointOutput_Work(void* instance, double, int32_t)
{
  Logics_PointOutput* self = (Logics_PointOutput*)instance;
  if (self->input == nullptr)
    return;
  // The mirror is refreshed ahead of the point, so a linked input block gets the value even where
  // no point exists. The point is then set on each pass, whether the value changed or not.
  _PointValue_CopyFromSlot(&self->mirror, self->kind, self->input);
  if (self->point == nullptr)
    return;
  ComValue value;
  _PointValue_ToComValue(&self->mirror, self->kind, &value);
  VirtualPoint_SetValue(self->point, &value);
}

// The mirror's address may have been handed to linked blocks and wired readers, so none of them
// may read it after this.
void _PointOutput_Dispose(void* instance)
{
  Logics_PointOutput* self = (Logics_PointOutput*)instance;
  if (self == nullptr)
    return;
  _PointBlocks_DestroyPoint(self->block, &self->point);
  wString_Dispose(&self->mirror.text);
  WAllocator_Free(self);
}

// Same order as for input blocks, without the link: memory, text, scope, then the point, with the
// instance handed out at the end.
int32_t _PointOutput_Initialize(LogicBlock* block, void** instance, uint8_t kind)
{
  Logics_PointOutput* self = (Logics_PointOutput*)WAllocator_Calloc(sizeof(Logics_PointOutput));
  if (self == nullptr)
    return -1;
  if (_PointValue_Initialize(&self->mirror) != 0)
  {
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  self->kind = kind;
  self->scope = Logics_PointBlocks_Scope(block);
  self->point = _PointBlocks_CreatePoint(block, self->scope);
  *instance = self;
  return 0;
}

// The operations go on the block only once the instance exists, so a failed initialization leaves
// them untouched.
int32_t _PointBlocks_Install(LogicBlock* block, void** instance, uint8_t kind, uint8_t isInput)
{
  int32_t rc = isInput ? _PointInput_Initialize(block, instance, kind) : _PointOutput_Initialize(block, instance, kind);
  if (rc != 0)
    return rc;
  block->GetOutputPtr = isInput ? _PointInput_GetOutputPtr : _PointOutput_GetOutputPtr;
  block->GetInputPtr = isInput ? BlockKit_NoInputs : _PointOutput_GetInputPtr;
  block->Work = isInput ? _PointInput_Work : _PointOutput_Work;
  block->Dispose = isInput ? _PointInput_Dispose : _PointOutput_Dispose;
  return 0;
}

} // namespace

uint32_t Logics_PointBlocks_Scope(LogicBlock* block)
{
  // A value above the maximum, such as 7, becomes 0: a block with neither point nor link.
  uint32_t scope = 0;
  LogicBlock_GetConstant_ENUM(block, "Scope", &scope);
  return scope <= LOGICS_POINTBLOCK_SCOPE_MAX ? scope : 0;
}

json_t* Logics_PointBlocks_Describe(LogicBlock* block)
{
  uint8_t isInput = 0;
  int32_t kind = block != nullptr ? _PointBlocks_KindOf(block->type, &isInput) : -1;
  if (kind < 0)
    return nullptr;
  json_t* point = json_object();
  if (point == nullptr)
    return nullptr;
  // Each _Set gives 0 or -1, and or-ing them keeps any failure, so one test at the end is enough
  // and a half-filled description is not returned.
  int32_t rc = 0;
  rc |= _Set(point, "name", json_string(BlockKit_ConstantText(block, "Name", "NoName")));
  rc |= _Set(point, "direction", json_integer(isInput ? 0 : 1));
  rc |= _Set(point, "type", json_integer(s_Kinds[kind].comType));
  if (isInput)
  {
    // Only input blocks describe a starting value, taken from the constant "Value"; an output
    // block's value comes from its wired input.
    ComValue value;
    ComValue_Clear(&value);
    if (kind == LOGICS_POINTBLOCK_BOOL)
    {
      uint8_t pulse = 0;
      LogicBlock_GetConstant_BOOL(block, "Pulse", &pulse);
      const char* pulseText = pulse ? "BOOL(True)" : "NONE()";
      rc |= _Set(point, "pulse", json_string(pulseText));
      rc |= _Set(point, "default", json_string(pulse ? "BOOL(False)" : "NONE()"));
      uint8_t initial = 0;
      LogicBlock_GetConstant_BOOL(block, "Value", &initial);
      value.type = ComValue_Type_BOOL;
      value.value.boolean = initial;
    }
    else if (kind == LOGICS_POINTBLOCK_DEC)
    {
      double initial = 0.0;
      LogicBlock_GetConstant_WLDEC(block, "Value", &initial);
      ComValue_SetDouble(&value, initial, 1);
    }
    else
      ComValue_SetString(&value, BlockKit_ConstantText(block, "Value", ""), 1);
    rc |= _SetValueText(point, "value", &value);
  }
  if (kind == LOGICS_POINTBLOCK_DEC)
    rc |= _Set(point, "unit", json_string(BlockKit_ConstantText(block, "Unit", "")));
  rc |= _Set(point, "description", json_string(BlockKit_ConstantText(block, "Description", "")));
  rc |= _Set(point, "logInterval", json_integer(_PointBlocks_LogIntervalMS(block)));
  if (rc != 0)
  {
    // The object owns the members already added, so dropping this one reference releases them too.
    json_decref(point);
    return nullptr;
  }
  return point;
}

/* ------------------------------------------------------------ the six types */

int32_t Logics_BooleanInput_Initialize(LogicBlock* block, void** instance)
{
  // Kind and direction, 1 for input and 0 for output, are all that sets the six initializers
  // apart.
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_BOOL, 1);
}

int32_t Logics_DecimalInput_Initialize(LogicBlock* block, void** instance)
{
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_DEC, 1);
}

int32_t Logics_StringInput_Initialize(LogicBlock* block, void** instance)
{
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_STRING, 1);
}

int32_t Logics_BooleanOutput_Initialize(LogicBlock* block, void** instance)
{
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_BOOL, 0);
}

int32_t Logics_DecimalOutput_Initialize(LogicBlock* block, void** instance)
{
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_DEC, 0);
}

int32_t Logics_StringOutput_Initialize(LogicBlock* block, void** instance)
{
  return _PointBlocks_Install(block, instance, LOGICS_POINTBLOCK_STRING, 0);
}

int32_t Logics_PointBlocks_Register(void)
{
  // Each number must have the same kind and direction in s_Kinds as in its initializer: the
  // point's type is described from the block's number, while the instance converts by the kind it
  // was given.
  const LogicBlockType types[] = {
    {LOGICS_TYPE_BOOLEANINPUT, "BooleanInput", Logics_BooleanInput_Initialize},
    {LOGICS_TYPE_BOOLEANOUTPUT, "BooleanOutput", Logics_BooleanOutput_Initialize},
    {LOGICS_TYPE_DECIMALINPUT, "DecimalInput", Logics_DecimalInput_Initialize},
    {LOGICS_TYPE_DECIMALOUTPUT, "DecimalOutput", Logics_DecimalOutput_Initialize},
    {LOGICS_TYPE_STRINGINPUT, "StringInput", Logics_StringInput_Initialize},
    {LOGICS_TYPE_STRINGOUTPUT, "StringOutput", Logics_StringOutput_Initialize},
  };
  return BlockKit_Register(types);
}

// Stops at the first negative code and leaves the types before it registered. Positive codes count
// as success and an empty table gives 0.
int32_t Logics_PointBlocks_RegisterTable(const LogicBlockType* types, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
  {
    int32_t rc = LogicBlockType_Register(types[i].type, types[i].name, types[i].initialize);
    if (rc < 0)
      return rc;
  }
  return 0;
}
