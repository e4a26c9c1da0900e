/*
 * Implements eight calculating blocks and enters them in the type table. Each Initialize allocates
 * a zeroed record, hangs callbacks on the block and loads the constants it has; the pointer
 * lookups expose fields of that record by type and name. Work then reads the connected slots, in
 * several blocks copying them over the stored constants, and writes the output field in place, so
 * results stay readable between passes. Constant differs: it computes its outputs once in
 * Initialize, has no Work and owns a string that needs its own Dispose.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{

// The comparison is case-sensitive and needs two non-null strings.
uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// A decimal constant; absent ones and ones that are not numbers keep the default.
double _Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return value;
}

// Falls back to 0 when no "Type" is read, which means addition for Math and equality for If.
uint32_t _Type(LogicBlock* block)
{
  uint32_t type = 0;
  LogicBlock_GetConstant_ENUM(block, "Type", &type);
  return type;
}

// A connected input replaces the stored value, so the stored value is the last input seen.
void _Follow(const double* slot, double* stored)
{
  if (slot != nullptr)
    *stored = *slot;
}

// Looks a "DEC" input up in the block's own table of names and slots.
struct _DecInput
{
  const char* name;
  double** slot;
};

// The array is taken by reference so that N is deduced from the table, and a new input needs only
// a new row. The caller gets the address of the slot itself, not its content, so it can connect
// the input by storing a source pointer there. With a wrong type or an unknown name, out stays
// untouched.
template <size_t N> uint8_t _FindDecInput(const char* type, const char* name, const _DecInput (&inputs)[N], void*** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  for (const _DecInput& input : inputs)
  {
    if (_Is(name, input.name))
    {
      *out = (void**)input.slot;
      return 1;
    }
  }
  return 0;
}

// Relies on the zeroed allocation: null slots mean unconnected, and outputs start at 0. No
// constructor runs, so T must be a plain record with a block member. On failure instance is left
// unchanged and the caller gets null.
template <typename T> T* _Allocate(LogicBlock* block, void** instance)
{
  T* self = (T*)WAllocator_Calloc(sizeof(T));
  if (self != nullptr)
  {
    self->block = block;
    *instance = self;
  }
  return self;
}

// Enough for records that own nothing beyond their own memory; the one with a wString needs
// Logics_Constant_Dispose.
void _Free(void* instance)
{
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ Math */

uint8_t Logics_Math_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Math* self = (Logics_Math*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Output"))
    *out = &self->output;
  else if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Error"))
    *out = &self->error;
  else
    return 0;
  return 1;
}

uint8_t Logics_Math_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Math* self = (Logics_Math*)instance;
  const _DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return _FindDecInput(type, name, inputs, out);
}

void Logics_Math_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Math* self = (Logics_Math*)instance;
  // Both operands are refreshed before computing; after a disconnect the last value seen stays in
  // use, not the constant.
  _Follow(self->input1, &self->a);
  _Follow(self->input2, &self->b);
  self->output = Logics_Math_Compute(self->type, self->a, self->b, self->output);
  // Set anew on each pass, so the flag clears as soon as the result is a number again.
  self->error = std::isnan(self->output) ? 1 : 0;
}

/* ------------------------------------------------------------ If */

uint8_t Logics_If_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_If*)instance)->output;
  return 1;
}

uint8_t Logics_If_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_If* self = (Logics_If*)instance;
  const _DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return _FindDecInput(type, name, inputs, out);
}

void Logics_If_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_If* self = (Logics_If*)instance;
  _Follow(self->input1, &self->a);
  _Follow(self->input2, &self->b);
  double a = self->a, b = self->b;
  // With a NaN operand all five comparisons are false and give 0.
  switch (self->type)
  {
  case LOGICS_IF_EQUAL: self->output = a == b ? 1 : 0; break;
  case LOGICS_IF_GREATER: self->output = a > b ? 1 : 0; break;
  case LOGICS_IF_LESS: self->output = a < b ? 1 : 0; break;
  case LOGICS_IF_GREATER_EQUAL: self->output = a >= b ? 1 : 0; break;
  case LOGICS_IF_LESS_EQUAL: self->output = a <= b ? 1 : 0; break;
  default: break;
  }
}

/* ------------------------------------------------------------ Span */

uint8_t Logics_Span_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_Span*)instance)->output;
  return 1;
}

uint8_t Logics_Span_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Span* self = (Logics_Span*)instance;
  const _DecInput inputs[] = {{"Input", &self->input}, {"X1", &self->x1In}, {"X2", &self->x2In},
                              {"Y1", &self->y1In},     {"Y2", &self->y2In}};
  return _FindDecInput(type, name, inputs, out);
}

void Logics_Span_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Span* self = (Logics_Span*)instance;
  // Returning here leaves the output at its last value, and new limits are not picked up either.
  if (self->input == nullptr)
    return;
  _Follow(self->input, &self->value);
  _Follow(self->x1In, &self->x1);
  _Follow(self->x2In, &self->x2);
  _Follow(self->y1In, &self->y1);
  _Follow(self->y2In, &self->y2);
  // Outside X1 to X2 the output is that side's Y limit when it is clamped, otherwise the raw input
  // rather than an extension of the line. Inside, 4 to 20 mapped onto 0 to 100 turns 12 into 100 *
  // 8 / 16 + 0 = 50. Equal limits get their own branch because the slope would divide by 0.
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

/* ------------------------------------------------------------ Min and Max */

uint8_t Logics_MinMax_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MinMax* self = (Logics_MinMax*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Output"))
    *out = &self->output;
  else if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Selected"))
    *out = &self->selected;
  else
    return 0;
  return 1;
}

uint8_t Logics_MinMax_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_MinMax* self = (Logics_MinMax*)instance;
  const _DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return _FindDecInput(type, name, inputs, out);
}

// Unlike _Follow, this keeps no copy of a connected value: after a disconnect the constant applies
// again. An input of 10 with a factor of 0.5 and one of 4 with a factor of 2 give 5 and 8.
void _MinMax_Products(Logics_MinMax* self, double* p1, double* p2)
{
  *p1 = (self->input1 != nullptr ? *self->input1 : self->constant1) * self->factor1;
  *p2 = (self->input2 != nullptr ? *self->input2 : self->constant2) * self->factor2;
}

void Logics_Min_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_MinMax* self = (Logics_MinMax*)instance;
  double p1, p2;
  _MinMax_Products(self, &p1, &p2);
  // The weighted products are compared and output, not the raw inputs: 5 and 8 give output 5 and
  // selected 0. On a tie selected is 1.
  self->output = p1 < p2 ? p1 : p2;
  self->selected = p1 >= p2 ? 1 : 0;
}

void Logics_Max_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_MinMax* self = (Logics_MinMax*)instance;
  double p1, p2;
  _MinMax_Products(self, &p1, &p2);
  // Products of 5 and 8 give output 8 and selected 1; a tie also reports the second input, as in
  // Logics_Min_Work.
  self->output = p1 > p2 ? p1 : p2;
  self->selected = p1 <= p2 ? 1 : 0;
}

// The work function is the only difference between Min and Max, so a change here affects both.
int32_t _MinMax_Initialize(LogicBlock* block, void** instance, LogicBlock_WorkFn work)
{
  Logics_MinMax* self = _Allocate<Logics_MinMax>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_MinMax_GetOutputPtr;
  block->GetInputPtr = Logics_MinMax_GetInputPtr;
  block->Work = work;
  block->Dispose = _Free;
  self->constant1 = _Constant(block, "Input1", 1.0);
  self->constant2 = _Constant(block, "Input2", 1.0);
  self->factor1 = _Constant(block, "Factor1", 1.0);
  self->factor2 = _Constant(block, "Factor2", 1.0);
  return 0;
}

/* ------------------------------------------------------------ Dewpoint */

uint8_t Logics_Dewpoint_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_Dewpoint*)instance)->output;
  return 1;
}

uint8_t Logics_Dewpoint_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Dewpoint* self = (Logics_Dewpoint*)instance;
  const _DecInput inputs[] = {{"Temperature", &self->temperature}, {"Humidity", &self->humidity}};
  return _FindDecInput(type, name, inputs, out);
}

void Logics_Dewpoint_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Dewpoint* self = (Logics_Dewpoint*)instance;
  // Both slots must be connected, since this block has no constants to fall back on; until then
  // the output remains 0, and after a disconnect it keeps its last result.
  if (self->temperature == nullptr || self->humidity == nullptr)
    return;
  self->output = Logics_Dewpoint_Compute(*self->temperature, *self->humidity);
}

/* ------------------------------------------------------------ Constant */

uint8_t Logics_Constant_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Constant* self = (Logics_Constant*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Boolean"))
    *out = &self->boolean;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Decimal"))
    *out = &self->decimal;
  else if (_Is(type, LOGICBLOCK_TYPE_STRING) && _Is(name, "String"))
    *out = &self->text;
  else
    return 0;
  return 1;
}

// There are no inputs to connect, so each lookup reports not found and leaves out alone.
uint8_t Logics_Constant_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  (void)instance;
  (void)type;
  (void)name;
  (void)out;
  return 0;
}

void Logics_Constant_Dispose(void* instance)
{
  Logics_Constant* self = (Logics_Constant*)instance;
  // The string goes first, since it lives inside the record that is freed next.
  wString_Dispose(&self->text);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ Average */

uint8_t Logics_Average_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_Average*)instance)->output;
  return 1;
}

uint8_t Logics_Average_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Average* self = (Logics_Average*)instance;
  const _DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}, {"Percent", &self->percent}};
  return _FindDecInput(type, name, inputs, out);
}

void Logics_Average_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Average* self = (Logics_Average*)instance;
  _Follow(self->input1, &self->a);
  _Follow(self->input2, &self->b);
  // A percent of 25 gives a weight of 0.25, so 10 and 20 give 0.25 * 10 + 0.75 * 20 = 17.5. With
  // the slot null, the weight from the constant or from the last connected percent stays.
  if (self->percent != nullptr)
    self->weight = *self->percent / 100.0;
  self->output = self->weight * self->a + (1.0 - self->weight) * self->b;
}

} // namespace

// Keeps no state; the caller supplies previous. The operations from LOGICS_MATH_ABS on use only a
// and ignore b.
double Logics_Math_Compute(uint32_t type, double a, double b, double previous)
{
  switch (type)
  {
  case LOGICS_MATH_ADD: return a + b;
  case LOGICS_MATH_SUBTRACT: return a - b;
  case LOGICS_MATH_MULTIPLY: return a * b;
  // The 0 returned for a zero divisor is an ordinary number, so Logics_Math_Work reports no error
  // for it.
  case LOGICS_MATH_DIVIDE: return a == 0.0 || b == 0.0 ? 0.0 : a / b;
  case LOGICS_MATH_FMOD: return a == 0.0 || b == 0.0 ? 0.0 : std::fmod(a, b);
  case LOGICS_MATH_ABS: return std::fabs(a);
  // Rounds towards minus infinity: -2.5 becomes -3, while LOGICS_MATH_CEIL gives -2.
  case LOGICS_MATH_FLOOR: return std::floor(a);
  case LOGICS_MATH_CEIL: return std::ceil(a);
  case LOGICS_MATH_SIN: return std::sin(a);
  case LOGICS_MATH_COS: return std::cos(a);
  default: return previous;
  }
}

double Logics_Dewpoint_Compute(double temperature, double humidity)
{
  // The coefficient has always been the single-precision 243.04; dew points shown before stay the same.
  const double b = (double)243.04f;
  const double a = 17.625;
  // The logarithm below has no finite value at 0 or under.
  if (humidity <= 0.0)
    return 0.0;
  // At 100 percent the logarithm is 0 and the result is the temperature itself, a handy check
  // after a change; a lower humidity makes g smaller and the dew point lower.
  double g = std::log(humidity / 100.0) + a * temperature / (temperature + b);
  return b * g / (a - g);
}

int32_t Logics_Math_Initialize(LogicBlock* block, void** instance)
{
  Logics_Math* self = _Allocate<Logics_Math>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Math_GetOutputPtr;
  block->GetInputPtr = Logics_Math_GetInputPtr;
  block->Work = Logics_Math_Work;
  block->Dispose = _Free;
  self->type = _Type(block);
  self->a = _Constant(block, "Input1", 0.0);
  self->b = _Constant(block, "Input2", 0.0);
  return 0;
}

int32_t Logics_If_Initialize(LogicBlock* block, void** instance)
{
  Logics_If* self = _Allocate<Logics_If>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_If_GetOutputPtr;
  block->GetInputPtr = Logics_If_GetInputPtr;
  block->Work = Logics_If_Work;
  block->Dispose = _Free;
  self->type = _Type(block);
  self->a = _Constant(block, "Input1", 0.0);
  self->b = _Constant(block, "Input2", 0.0);
  return 0;
}

int32_t Logics_Span_Initialize(LogicBlock* block, void** instance)
{
  Logics_Span* self = _Allocate<Logics_Span>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Span_GetOutputPtr;
  block->GetInputPtr = Logics_Span_GetInputPtr;
  block->Work = Logics_Span_Work;
  block->Dispose = _Free;
  self->x1 = _Constant(block, "X1", 0.0);
  self->x2 = _Constant(block, "X2", 0.0);
  self->y1 = _Constant(block, "Y1", 0.0);
  self->y2 = _Constant(block, "Y2", 0.0);
  // Set to 1 before the reads, because the zeroed record would otherwise leave both ends unclamped
  // when the constants are absent.
  self->y1Clamp = 1;
  self->y2Clamp = 1;
  LogicBlock_GetConstant_BOOL(block, "Y1Clamp", &self->y1Clamp);
  LogicBlock_GetConstant_BOOL(block, "Y2Clamp", &self->y2Clamp);
  return 0;
}

int32_t Logics_Min_Initialize(LogicBlock* block, void** instance)
{
  return _MinMax_Initialize(block, instance, Logics_Min_Work);
}

int32_t Logics_Max_Initialize(LogicBlock* block, void** instance)
{
  return _MinMax_Initialize(block, instance, Logics_Max_Work);
}

int32_t Logics_Dewpoint_Initialize(LogicBlock* block, void** instance)
{
  Logics_Dewpoint* self = _Allocate<Logics_Dewpoint>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Dewpoint_GetOutputPtr;
  block->GetInputPtr = Logics_Dewpoint_GetInputPtr;
  block->Work = Logics_Dewpoint_Work;
  block->Dispose = _Free;
  return 0;
}

// Publishes the record through instance only once everything has succeeded, unlike _Allocate,
// which sets it at once. A failure therefore leaves both the block's callbacks and instance as
// they were.
int32_t Logics_Constant_Initialize(LogicBlock* block, void** instance)
{
  Logics_Constant* self = (Logics_Constant*)WAllocator_Calloc(sizeof(Logics_Constant));
  if (self == nullptr)
    return -1;
  // Only a JSON string is a value here; a number or a Boolean counts as absent.
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, "Value", &text);
  // If the initialization fails, wString_Set is not tried; either failure releases the string
  // before the record that holds it.
  if (wString_Initialize(&self->text, 32) != 0 || wString_Set(&self->text, text) != 0)
  {
    wString_Dispose(&self->text);
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  // Just these three spellings count as true; "1" gives boolean 0 but decimal 1.
  self->boolean = _Is(text, "true") || _Is(text, "True") || _Is(text, "TRUE") ? 1 : 0;
  // A leading number is enough: "12.5 kW" gives 12.5, while "true" gives 0.
  if (sscanf(text, "%lf", &self->decimal) != 1)
    self->decimal = 0.0;
  block->GetOutputPtr = Logics_Constant_GetOutputPtr;
  block->GetInputPtr = Logics_Constant_GetInputPtr;
  // The outputs are final at this point, so there is no work step to run.
  block->Work = nullptr;
  block->Dispose = Logics_Constant_Dispose;
  *instance = self;
  return 0;
}

int32_t Logics_Average_Initialize(LogicBlock* block, void** instance)
{
  Logics_Average* self = _Allocate<Logics_Average>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Average_GetOutputPtr;
  block->GetInputPtr = Logics_Average_GetInputPtr;
  block->Work = Logics_Average_Work;
  block->Dispose = _Free;
  self->a = _Constant(block, "Input1", 1.0);
  self->b = _Constant(block, "Input2", 1.0);
  // Held as a fraction, as Logics_Average_Work does: the default of 50 becomes 0.5, which is the
  // plain mean.
  self->weight = _Constant(block, "Percent", 50.0) / 100.0;
  return 0;
}

int32_t Logics_MathBlocks_Register(void)
{
  static const LogicBlockType types[] = {
    {LOGICS_TYPE_MATH, "Math", Logics_Math_Initialize},
    {LOGICS_TYPE_IF, "If", Logics_If_Initialize},
    {LOGICS_TYPE_SPAN, "Span", Logics_Span_Initialize},
    {LOGICS_TYPE_MIN, "Min", Logics_Min_Initialize},
    {LOGICS_TYPE_MAX, "Max", Logics_Max_Initialize},
    {LOGICS_TYPE_DEWPOINT, "Dewpoint", Logics_Dewpoint_Initialize},
    {LOGICS_TYPE_CONSTANT, "Constant", Logics_Constant_Initialize},
    {LOGICS_TYPE_AVERAGE, "Average", Logics_Average_Initialize},
  };
  // The count is derived from the array, so a new row is registered without touching this call.
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
