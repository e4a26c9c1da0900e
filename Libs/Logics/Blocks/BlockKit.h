#pragma once

// The small pieces every logic block family is built from: slot names, constants with their
// defaults, how a connected BOOL slot reads, allocation of a block's record, the saturating
// conversions from the engine's doubles to integers, and installing a family's table of types.
// Each family's source includes this instead of carrying its own copies, so a rule such as "a
// non-number delay reads 0" is the same in every block.

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

/* ------------------------------------------------------------ names and constants */

inline uint8_t BlockKit_Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// A decimal constant; an absent one and one that does not convert keep the default, while the
// text "nan" converts and gives a non-number.
inline double BlockKit_Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return value;
}

// As BlockKit_Constant, but a non-number (the getter reads the text "nan" as one) also keeps the
// default, for settings where a non-number would never let the block move again.
inline double BlockKit_ConstantNotNaN(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  if (LogicBlock_GetConstant_WLDEC(block, name, &value) == 0 || std::isnan(value))
    return fallback;
  return value;
}

// An ENUM constant such as "Type"; an absent one keeps the default.
inline uint32_t BlockKit_Enum(LogicBlock* block, const char* name, uint32_t fallback)
{
  uint32_t value = fallback;
  LogicBlock_GetConstant_ENUM(block, name, &value);
  return value;
}

// A number the block keeps in its storage, or 0. A stored text such as "nan" converts, but a count
// that is no number could never count again.
inline double BlockKit_StoredCount(LogicBlock* block, const char* key)
{
  double restored = 0.0;
  if (LogicBlock_GetStorage_WLDEC(block, key, &restored) != 0 || !std::isfinite(restored))
    return 0.0;
  return restored;
}

/* ------------------------------------------------------------ BOOL slots */

// Connected and not 0.
inline uint8_t BlockKit_IsTrue(const uint8_t* slot)
{
  return slot != nullptr && *slot != 0 ? 1 : 0;
}

// Connected and exactly 1: for blocks where a source that leaves any other byte in its BOOL output
// reads false.
inline uint8_t BlockKit_IsOne(const uint8_t* slot)
{
  return slot != nullptr && *slot == 1 ? 1 : 0;
}

// Connected and 0; an unconnected slot is neither true nor false.
inline uint8_t BlockKit_IsFalse(const uint8_t* slot)
{
  return slot != nullptr && *slot == 0 ? 1 : 0;
}

// A text constant; an absent one and one that is not a JSON string keep the default.
inline const char* BlockKit_ConstantText(LogicBlock* block, const char* name, const char* fallback)
{
  const char* text = fallback;
  LogicBlock_GetConstant_STRING(block, name, &text);
  return text;
}

// Fills out with text; 0, or -1 when the text cannot be held.
inline int32_t BlockKit_InitText(wString* out, const char* text)
{
  if (wString_Initialize(out, 16) != 0)
    return -1;
  return wString_Set(out, text) == 0 ? 0 : -1;
}

// Fills out with a text constant, "" when absent; 0, or -1 when the text cannot be held.
inline int32_t BlockKit_InitConstantText(LogicBlock* block, const char* name, wString* out)
{
  return BlockKit_InitText(out, BlockKit_ConstantText(block, name, ""));
}

// A connected DEC input replaces the stored value, so the stored value is the last input seen.
inline void BlockKit_Follow(const double* slot, double* stored)
{
  if (slot != nullptr)
    *stored = *slot;
}

// As BlockKit_Follow, for settings whose change costs work: 1 when the connected input differed
// from the stored value (a non-number always differs), 0 when unconnected or equal.
inline uint8_t BlockKit_FollowChange(const double* slot, double* stored)
{
  if (slot == nullptr || *slot == *stored)
    return 0;
  *stored = *slot;
  return 1;
}

/* ------------------------------------------------------------ slot tables */

// A family's table of "DEC" inputs by name, looked up by BlockKit_FindDecInput.
struct BlockKit_DecInput
{
  const char* name;
  double** slot;
};

template <size_t N>
uint8_t BlockKit_FindDecInput(const char* type, const char* name, const BlockKit_DecInput (&inputs)[N], void*** out)
{
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  for (const BlockKit_DecInput& input : inputs)
  {
    if (BlockKit_Is(name, input.name))
    {
      *out = (void**)input.slot;
      return 1;
    }
  }
  return 0;
}

// A family's table of slots by type and name, for GetOutputPtr (the slot itself) and GetInputPtr
// (the place that holds the pointer to the connected source).
struct BlockKit_Slot
{
  const char* type;
  const char* name;
  void* slot;
};

// The slot of that type and name, or null when the block has none.
template <size_t N> void* BlockKit_FindSlot(const char* type, const char* name, const BlockKit_Slot (&slots)[N])
{
  for (const BlockKit_Slot& slot : slots)
  {
    if (BlockKit_Is(type, slot.type) && BlockKit_Is(name, slot.name))
      return slot.slot;
  }
  return nullptr;
}

template <size_t N>
uint8_t BlockKit_FindOutput(const char* type, const char* name, const BlockKit_Slot (&outputs)[N], void** out)
{
  void* slot = BlockKit_FindSlot(type, name, outputs);
  if (slot == nullptr)
    return 0;
  *out = slot;
  return 1;
}

template <size_t N>
uint8_t BlockKit_FindInput(const char* type, const char* name, const BlockKit_Slot (&inputs)[N], void*** out)
{
  void* slot = BlockKit_FindSlot(type, name, inputs);
  if (slot == nullptr)
    return 0;
  *out = (void**)slot;
  return 1;
}

// For blocks that take no inputs at all.
inline uint8_t BlockKit_NoInputs(void* instance, const char* type, const char* name, void*** out)
{
  (void)instance;
  (void)type;
  (void)name;
  (void)out;
  return 0;
}

/* ------------------------------------------------------------ texts */

inline const char* BlockKit_Text(const wString* text)
{
  return text->text != nullptr ? text->text : "";
}

// A steady text costs no copy; a failed copy leaves the last text and is tried again next time.
inline void BlockKit_SetWhenDiffers(wString* out, const char* text)
{
  if (wString_Compare(out, text) != 0)
    wString_Set(out, text);
}

/* ------------------------------------------------------------ records */

// The Dispose of a block whose record owns nothing else.
inline void BlockKit_Free(void* instance)
{
  WAllocator_Free(instance);
}

// A zeroed record of T that knows its block, or null when there is no memory.
template <typename T> T* BlockKit_Calloc(LogicBlock* block)
{
  T* self = (T*)WAllocator_Calloc(sizeof(T));
  if (self != nullptr)
    self->block = block;
  return self;
}

// As BlockKit_Calloc, with the block's callbacks installed and a Dispose that frees the record; the
// caller hands the record to the engine once its constants are read.
template <typename T>
T* BlockKit_Create(LogicBlock* block, LogicBlock_GetOutputPtrFn output, LogicBlock_GetInputPtrFn input,
                   LogicBlock_WorkFn work)
{
  T* self = BlockKit_Calloc<T>(block);
  if (self != nullptr)
  {
    block->GetOutputPtr = output;
    block->GetInputPtr = input;
    block->Work = work;
    block->Dispose = BlockKit_Free;
  }
  return self;
}

// As BlockKit_Calloc, and hands the record to the engine through instance.
template <typename T> T* BlockKit_Allocate(LogicBlock* block, void** instance)
{
  T* self = BlockKit_Calloc<T>(block);
  if (self != nullptr)
    *instance = self;
  return self;
}

inline void BlockKit_Install(LogicBlock* block, LogicBlock_GetOutputPtrFn output, LogicBlock_GetInputPtrFn input,
                             LogicBlock_WorkFn work, LogicBlock_DisposeFn dispose)
{
  block->GetOutputPtr = output;
  block->GetInputPtr = input;
  block->Work = work;
  block->Dispose = dispose;
}

/* ------------------------------------------------------------ clocks */

// The clocks have no inputs and one DEC output, the record's "output", under the name each type's
// own file gives it. Templates on the record keep this header free of the families' own headers.

template <typename T, const char* Name>
uint8_t BlockKit_Clock_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, Name, &((T*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

// The pass's monotonic seconds as they are.
template <typename T> void BlockKit_Clock_Monotonic(void* instance, double now, int32_t tick)
{
  (void)tick;
  ((T*)instance)->output = now;
}

// The record handed to the engine, or null when there is no memory.
template <typename T, const char* Name>
T* BlockKit_Clock_Initialize(LogicBlock* block, void** instance, LogicBlock_WorkFn work)
{
  T* self = BlockKit_Create<T>(block, BlockKit_Clock_GetOutputPtr<T, Name>, BlockKit_NoInputs, work);
  if (self != nullptr)
    *instance = self;
  return self;
}

/* ------------------------------------------------------------ weighted pairs */

// Min and Max share one record: two inputs, each read as its constant while it is unconnected and
// weighed by its factor, one "Output" and a "Selected" that tells the second product was taken.
// Templates on the record keep this header free of the families' own headers.

template <typename T> uint8_t BlockKit_Pair_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  T* self = (T*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_BOOL, "Selected", &self->selected},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

template <typename T>
uint8_t BlockKit_Pair_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  T* self = (T*)instance;
  const BlockKit_DecInput inputs[] = {{"Input1", &self->input1}, {"Input2", &self->input2}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

template <typename T> void BlockKit_Pair_Products(const T* self, double* p1, double* p2)
{
  *p1 = (self->input1 != nullptr ? *self->input1 : self->constant1) * self->factor1;
  *p2 = (self->input2 != nullptr ? *self->input2 : self->constant2) * self->factor2;
}

template <typename T> int32_t BlockKit_Pair_Initialize(LogicBlock* block, void** instance, LogicBlock_WorkFn work)
{
  T* self = BlockKit_Allocate<T>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = BlockKit_Pair_GetOutputPtr<T>;
  block->GetInputPtr = BlockKit_Pair_GetInputPtr<T>;
  block->Work = work;
  block->Dispose = BlockKit_Free;
  self->constant1 = BlockKit_Constant(block, "Input1", 1.0);
  self->constant2 = BlockKit_Constant(block, "Input2", 1.0);
  self->factor1 = BlockKit_Constant(block, "Factor1", 1.0);
  self->factor2 = BlockKit_Constant(block, "Factor2", 1.0);
  return 0;
}

/* ------------------------------------------------------------ conversions */

// Numbers come in as doubles from constants and wires; a plain cast of a negative, huge or
// non-number one is undefined (and differs between targets), so these truncate toward zero and
// saturate, with a non-number reading 0.

template <typename T> T BlockKit_ToUnsigned(double value)
{
  // One past the top of the range is a power of two, which a double holds exactly.
  constexpr double past = (double)std::numeric_limits<T>::max() + 1.0;
  if (!(value > 0.0))
    return 0;
  if (value >= past)
    return std::numeric_limits<T>::max();
  return (T)value;
}

inline uint32_t BlockKit_ToU32(double value)
{
  return BlockKit_ToUnsigned<uint32_t>(value);
}

inline uint64_t BlockKit_ToU64(double value)
{
  return BlockKit_ToUnsigned<uint64_t>(value);
}

inline int64_t BlockKit_ToI64(double value)
{
  if (std::isnan(value))
    return 0;
  // 2^63 is the first double past the range; -2^63 itself converts exactly.
  if (value >= 9223372036854775808.0)
    return INT64_MAX;
  if (value < -9223372036854775808.0)
    return INT64_MIN;
  return (int64_t)value;
}

inline int32_t BlockKit_ToI32(double value)
{
  int64_t whole = BlockKit_ToI64(value);
  if (whole > INT32_MAX)
    return INT32_MAX;
  if (whole < INT32_MIN)
    return INT32_MIN;
  return (int32_t)whole;
}

/* ------------------------------------------------------------ registration */

// Installs a family's whole table of types; the first failure ends it.
template <size_t N> int32_t BlockKit_Register(const LogicBlockType (&types)[N])
{
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)N);
}
